// SPDX-License-Identifier: MIT
#pragma once
#include <string>
#include <string_view>

namespace ramblet {

// The value in double quotes, with \" and \\ escaped, control and other non-printable
// characters as \a \b \f \n \r \t \v, \xNN, \uNNNN or \UNNNNNNNN, and every byte that is not
// part of valid UTF-8 as \xNN.
std::string quote(std::string_view value);

}  // namespace ramblet
