// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "errnotext.hpp"
#include "exitstatus.hpp"
#include "pingargs.hpp"
#include "pinger.hpp"
#include "writeall.hpp"

namespace {

// Help and the version go to standard output, as GNU tools print them; a failed write is an error.
int printOut(const std::string& text) {
    if (ramblet::writeAll(STDOUT_FILENO, text)) return ramblet::exitAnswered;
    ramblet::writeAll(STDERR_FILENO, "ramblet-ping: cannot write to standard output\n");
    return ramblet::exitError;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe on stdout ends the program as it ends ping, even when the parent ignored SIGPIPE.
    ::signal(SIGPIPE, SIG_DFL);
    // A closed stdin or stderr would hand its number to the probe socket, and a line meant for the
    // terminal would go to the target as a datagram: they get /dev/null. A closed stdout is an
    // output that cannot be written.
    for (const int fd : {STDIN_FILENO, STDERR_FILENO})
        if (::fcntl(fd, F_GETFD) == -1 && ::open("/dev/null", O_RDWR) != fd) return ramblet::exitError;
    if (::fcntl(STDOUT_FILENO, F_GETFD) == -1) {
        ramblet::writeAll(STDERR_FILENO, "ramblet-ping: cannot write to standard output: " + ramblet::errnoText(EBADF) + "\n");
        return ramblet::exitError;
    }
    const std::string_view name = argc > 0 ? argv[0] : "ramblet-ping";
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto settings = ramblet::parsePingArgs(args);
    if (settings) return ramblet::runPing(*settings);
    switch (settings.error().kind) {
        case ramblet::ArgsStop::Kind::help: return printOut(ramblet::pingUsageText(name));
        case ramblet::ArgsStop::Kind::version: return printOut("ramblet-ping " RAMBLET_VERSION "\n");
        case ramblet::ArgsStop::Kind::usage: break;
    }
    ramblet::writeAll(STDERR_FILENO, "ramblet-ping: " + settings.error().message + "\n" +
                                         (settings.error().tryHelp ? "try 'ramblet-ping --help'\n" : ""));
    return ramblet::exitError;
}
