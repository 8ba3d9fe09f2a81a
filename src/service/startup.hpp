// SPDX-License-Identifier: MIT
#pragma once

namespace ramblet {

// The whole program: parses the command line, opens the socket, announces the service and
// serves. Returns only the exit status of a help request or a command-line error.
int runService(int argc, char** argv);

}  // namespace ramblet
