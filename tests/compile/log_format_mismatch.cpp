// SPDX-License-Identifier: MIT
// Must not compile: the format has two placeholders and the call gives one value.
#include "log.hpp"

void logWithAMissingValue() { ramblet::infoLog("Received %d bytes from %s", 5); }
