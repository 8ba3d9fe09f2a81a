// SPDX-License-Identifier: MIT
#pragma once
#include <string>
#include <string_view>

namespace ramblet {

// The value in double quotes, with \" and \\ escaped, control and other non-printable
// characters as \a \b \f \n \r \t \v, \xNN, \uNNNN or \UNNNNNNNN, and every byte that is not
// part of valid UTF-8 as \xNN.
std::string quote(std::string_view value);

// The text itself when it is printable ASCII other than a space, a quotation mark or a backslash,
// else quote(text): a message shows a name as typed without letting it draw on the terminal, and
// where the name ends is never in doubt.
std::string printableHost(std::string_view host);

}  // namespace ramblet
