// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <string>

namespace ramblet {

// Where an error about a probe came from, as the socket's error queue says.
enum class ErrorOrigin { local, icmp, icmp6, other };

// An error about a probe: who raised it, the ICMP type and code it carried, and the number that
// goes with some of them (the next hop's MTU, a parameter's offset).
struct ErrorReport {
    ErrorOrigin origin = ErrorOrigin::other;
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    std::uint32_t info = 0;
    int error = 0;  // errno, what the kernel made of it
};

// What the error says, in ping's words: "Destination Port Unreachable", "Packet filtered",
// "Time to live exceeded", "Frag needed and DF set (mtu = 1400)", "Destination unreachable:
// Administratively prohibited", "Packet too big: mtu=1280" ... An error that carries no ICMP
// message is told by its errno.
std::string errorWords(const ErrorReport& report);

}  // namespace ramblet
