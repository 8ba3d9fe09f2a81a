// SPDX-License-Identifier: MIT
#include "pingtarget.hpp"

#include <charconv>

#include "quote.hpp"
#include "udpsizes.hpp"

namespace ramblet {

namespace {

bool needsBrackets(std::string_view host) {
    return host.find(':') != std::string_view::npos || host.starts_with('[');
}

}  // namespace

std::expected<PingTarget, std::string> parseTarget(std::string_view text) {
    PingTarget target;
    std::string_view portText;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("missing ']' in address"));
        target.host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::unexpected(std::string("unexpected text after ']'"));
            portText = rest.substr(1);
            if (portText.empty()) return std::unexpected(std::string("missing port after ':'"));
        }
    } else if (const auto colon = text.find(':'); colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        target.host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (portText.empty()) return std::unexpected(std::string("missing port after ':'"));
    } else {
        target.host = text;  // a name, an IPv4 address or a bare IPv6 address
    }
    if (target.host.empty()) return std::unexpected(std::string("missing host"));
    if (!portText.empty()) {
        // Decimal digits only, unlike the service's -port: a target is typed, not configured. Port 0
        // cannot be sent to.
        std::int64_t port = 0;
        const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (error != std::errc() || end != portText.data() + portText.size() || portText.starts_with('-') || port == 0 ||
            !isPortNumber(port))
            return std::unexpected("invalid port " + printableHost(portText));
        target.port = static_cast<std::uint16_t>(port);
    }
    return target;
}

std::string targetText(const PingTarget& target) {
    const std::string& host = target.host;
    if (!needsBrackets(host)) return host + ":" + std::to_string(target.port);
    if (host.find(']') == std::string::npos) return "[" + host + "]:" + std::to_string(target.port);
    return host;  // a bare address of several colons, which only the default port follows
}

}  // namespace ramblet
