// SPDX-License-Identifier: MIT
#pragma once
#include <string>

namespace ramblet {

// The system's error text, in lower case ("address already in use").
std::string errnoText(int code);

}  // namespace ramblet
