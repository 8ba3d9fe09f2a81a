// SPDX-License-Identifier: MIT
// A service file that reaches for the client's counting: the build must refuse it.
#include "stats.hpp"
#include "pingtally.hpp"
