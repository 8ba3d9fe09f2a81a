// SPDX-License-Identifier: MIT
#pragma once
#include <string>
#include <string_view>

namespace ramblet {

// The value in double quotes, with \" and \\ escaped, control and other non-printable
// characters as \a \b \f \n \r \t \v, \xNN, \uNNNN or \UNNNNNNNN, and every byte that is not
// part of valid UTF-8 as \xNN.
std::string quote(std::string_view value);

// The text itself when it is printable ASCII, else quote(text): a message shows what was typed
// without letting it draw on the terminal.
std::string shownText(std::string_view text);

}  // namespace ramblet
