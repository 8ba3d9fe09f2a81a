// SPDX-License-Identifier: MIT
#include "operror.hpp"

#include <cctype>
#include <cstring>

namespace ramblet {

std::string errnoText(int code) {
    // strerrordesc_np returns null for a code it does not know, and that case reads as "errno
    // 999".
    const char* description = ::strerrordesc_np(code);
    std::string text = description ? description : "errno " + std::to_string(code);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string describe(const OpError& error) {
    std::string text(error.op);
    text += " udp";
    if (error.source) {
        text += ' ';
        text += endpointText(*error.source);
    }
    if (error.addr) {
        // With a source, the peer follows an arrow. Without a source, it follows the single space
        // after "udp".
        text += error.source ? "->" : " ";
        text += endpointText(*error.addr);
    }
    text += ": ";
    text += error.syscall;
    text += ": " + errnoText(error.code);
    return text;
}

}  // namespace ramblet
