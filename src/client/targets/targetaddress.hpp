// SPDX-License-Identifier: MIT
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace ramblet {

// Whether a host as typed (a name, or an address with its zone after '%') may be probed; the
// reason, one line that names it, when it may not: an unspecified address (0.0.0.0, ::,
// ::ffff:0.0.0.0), which the kernel takes for the host itself; a link-local address without its
// interface, which the kernel cannot place on a link; a zone that names no interface, or one
// without a link-local address of its own (lo), on whose link nothing can be reached. A name is
// taken as it is: what it resolves to is checked when it does.
std::expected<void, std::string> checkTargetHost(std::string_view host);

}  // namespace ramblet
