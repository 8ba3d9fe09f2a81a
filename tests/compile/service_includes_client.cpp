// SPDX-License-Identifier: MIT
// A service file that reaches for one of the client's headers: the build must refuse it.
#include "stats.hpp"
#include CLIENT_HEADER
