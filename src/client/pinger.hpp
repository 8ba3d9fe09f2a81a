// SPDX-License-Identifier: MIT
#pragma once

namespace ramblet {

// The whole client: reads the command line, resolves the target, probes it (or searches for the
// largest payload) and prints what it saw. Returns the exit status: 0 when any probe was
// answered, 1 when none was, 2 after a usage error.
int runPing(int argc, char** argv);

}  // namespace ramblet
