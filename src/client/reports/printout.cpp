// SPDX-License-Identifier: MIT
#include "printout.hpp"

#include <unistd.h>

#include <cerrno>

#include "errnotext.hpp"
#include "exitstatus.hpp"
#include "writeall.hpp"

namespace ramblet {

void printResult(const std::string& text) {
    // errno is saved before the stderr write can change it. _exit then ends the process at once,
    // without running exit handlers or flushing stdio buffers.
    if (writeAll(STDOUT_FILENO, text)) return;
    const int error = errno;
    writeAll(STDERR_FILENO, "ramblet-ping: cannot write to standard output: " + errnoText(error) + "\n");
    ::_exit(exitError);
}

void printError(const std::string& text) { writeAll(STDERR_FILENO, "ramblet-ping: " + text + "\n"); }

}  // namespace ramblet
