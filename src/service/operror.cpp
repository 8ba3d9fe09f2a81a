// SPDX-License-Identifier: MIT
#include "operror.hpp"

#include "errnotext.hpp"

namespace ramblet {

std::string describe(const OpError& error) {
    std::string text(error.op);
    text += " udp";
    if (error.source) {
        text += ' ';
        text += endpointText(*error.source);
    }
    if (error.addr) {
        // With a source, the two endpoints read "source->addr". With only addr, it follows "udp "
        // directly, as in "read udp B: recvmsg: …".
        text += error.source ? "->" : " ";
        text += endpointText(*error.addr);
    }
    text += ": ";
    text += error.syscall;
    text += ": " + errnoText(error.code);
    return text;
}

}  // namespace ramblet
