// SPDX-License-Identifier: MIT
// Address, error, time and placeholder texts from arbitrary bytes.
#include <arpa/inet.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "format.hpp"
#include "fuzzinput.hpp"
#include "log.hpp"
#include "netaddr.hpp"
#include "operror.hpp"
#include "timetext.hpp"

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ramblet;
    // Input::take reads fixed-width values off the front in order and zero-fills any that the
    // input runs out on, so even a short input reaches every check below.
    fuzz::Input in{data, size};
    const auto address = in.take<in6_addr>();
    const auto port = in.take<std::uint16_t>();
    const auto scope = in.take<std::uint8_t>();
    // C++ `%` keeps the sign, so a negative count stays negative and lands before 1970 rather than
    // being folded forward.
    const auto seconds = in.take<std::int64_t>() % 100'000'000'000;  // within years 0 to 5000
    const auto code = in.take<std::uint8_t>();

    // IPv6 text reads back as the same address; mapped IPv4 reads back as IPv4.
    const Endpoint endpoint = ipv6Endpoint(address, port, scope);
    const std::string text = ipText(endpoint);
    // A mapped address is written as dotted IPv4, so it is compared with the last four bytes of
    // the original.
    if (isIPv4Mapped(address)) {
        in_addr v4;
        require(::inet_pton(AF_INET, text.c_str(), &v4) == 1);
        require(std::memcmp(&v4, address.s6_addr + 12, 4) == 0);
    } else {
        in6_addr back;
        require(::inet_pton(AF_INET6, text.c_str(), &back) == 1);
        require(std::memcmp(&back, &address, sizeof back) == 0);
        // A non-mapped address must never come out with a dotted IPv4 tail.
        require(text.find('.') == std::string::npos);
    }
    const std::string withPort = endpointText(endpoint);
    require(withPort.ends_with(":" + std::to_string(port)));

    const OpError error{"write", ipv6Endpoint(in6addr_any, 9596), endpoint, "sendto", code};
    // The local end is fixed at [::]:9596, so the prefix is known whatever the remote endpoint and
    // code are.
    require(describe(error).starts_with("write udp [::]:9596->"));

    const std::string stamp = logTimestamp(static_cast<std::time_t>(seconds));
    require(stamp.size() >= 20 && stamp.back() == ' ');
    const std::string when = rfc3339(seconds);
    // The stamp ends either in Z or in an offset whose last three characters are ":" and two
    // minute digits.
    require(when.back() == 'Z' || when[when.size() - 3] == ':');

    // Whatever the format, expansion terminates and keeps the text around the placeholders.
    const std::string_view format(reinterpret_cast<const char*>(in.data), in.size);
    const FormatArg args[] = {FormatArg(seconds), FormatArg(text), logArg(endpoint), logArg(error)};
    const std::string expanded = expandFormat(format, args);
    // Without a '%' there is nothing to expand, so the text must come back byte for byte.
    if (format.find('%') == std::string_view::npos) require(expanded == format);
    return 0;
}
