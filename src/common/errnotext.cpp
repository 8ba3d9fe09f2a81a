// SPDX-License-Identifier: MIT
#include "errnotext.hpp"

#include <cctype>
#include <cstring>

namespace ramblet {

std::string errnoText(int code) {
    // strerrordesc_np returns null for a code without a description; that case reads as "errno
    // 1234" instead.
    const char* description = ::strerrordesc_np(code);
    std::string text = description ? description : "errno " + std::to_string(code);
    // Each byte goes through unsigned char, because tolower on a negative char is undefined.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace ramblet
