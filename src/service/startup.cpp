// SPDX-License-Identifier: MIT
#include "startup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "commandline.hpp"
#include "echo.hpp"
#include "log.hpp"
#include "options.hpp"
#include "reporter.hpp"
#include "settings.hpp"
#include "udpsizes.hpp"
#include "udpsocket.hpp"

namespace ramblet {

namespace {

// With a standard stream closed, the socket could land on descriptor 2 and receive the log.
void keepStandardStreamsOpen() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
}

// As process 1 (the first process of a container) the kernel ignores any signal left at its
// default action, so nothing short of SIGKILL could stop the service. There SIGTERM and SIGINT end
// it at once, with the status a shell reports for death by that signal; elsewhere they keep
// their default action.
void endOnStopSignalsAsInit() {
    if (::getpid() != 1) return;
    struct sigaction action {};
    action.sa_handler = [](int signo) { ::_exit(128 + signo); };
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// The listen address is every local address at the port, so only the port can be wrong.
std::expected<std::uint16_t, std::string> checkListenPort(std::int64_t port) {
    if (!isPortNumber(port)) return std::unexpected("address " + std::to_string(port) + ": invalid port");
    return static_cast<std::uint16_t>(port);
}

}  // namespace

int runService(int argc, char** argv) {
    keepStandardStreamsOpen();
    // A log reader that goes away must not take the service with it; a failed write is ignored.
    ::signal(SIGPIPE, SIG_IGN);
    endOnStopSignalsAsInit();
    ::tzset();

    const auto parsed = parseCommandLine(
        argc, argv, "ramblet", [](std::span<const std::string_view> args) { return parseFlags(args, Settings{listenPort, debugMode}); },
        usageText);
    if (!parsed) return parsed.error();
    listenPort = parsed->listenPort;
    debugMode = parsed->debugMode;

    const auto listenAddr = checkListenPort(listenPort);
    if (!listenAddr) fatalLog("Failed to resolve listen address: %v", listenAddr.error());
    const auto conn = listenUDP(*listenAddr);
    if (!conn) fatalLog("Failed to start UDP listener on port %d: %v", listenPort, conn.error());

    infoLog("ramblet started successfully, listening on UDP port %d", listenPort);
    if (debugMode) {
        infoLog("Debug logging enabled - will show per-packet details");
        std::thread(reportStats).detach();
    }
    // Bound and announced: the loop tells the service manager it is ready before it serves.
    handleUDP(conn->get());
}

}  // namespace ramblet
