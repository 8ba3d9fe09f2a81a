// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <regex>

#include "harness.hpp"

namespace ramblet::test {
namespace {

// The usage text that follows the "Usage of <name>:" line: each flag with its type, then its help
// on a line indented with a tab.
const std::string usage =
    "  -debug\n"
    "    \tEnable debug logging (show per-packet details)\n"
    "  -port int\n"
    "    \tUDP port to listen on (default 9596)\n";

TEST(CommandLine, HelpWritesOnlyTheUsageAndExitsZero) {
    // Every spelling of help, even with a flag before it, an unknown flag after it, or a value
    // attached, must end the run with status 0.
    for (const char* request : {"-h", "-help", "--help", "-help=x", "--h"}) {
        const Result r = runToExit({binaryPath(), "-debug", request, "-bogus"});
        EXPECT_EQ(r.status, 0) << request;
        // The usage line names binaryPath(), the argv[0] passed here.
        EXPECT_EQ(r.err, "Usage of " + binaryPath() + ":\n" + usage) << request;
        EXPECT_EQ(r.out, "");
    }
}

TEST(CommandLine, ErrorsWriteTheirLineAndTheUsageAndExitTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // One case per kind of parse error; each message must match exactly, with the offending value
    // quoted and its non-printable bytes written as escapes.
    const Case cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"-port"}, "flag needs an argument: -port"},
        {{"---port=1"}, "bad flag syntax: ---port=1"},
        {{"-port", "12ab"}, "invalid value \"12ab\" for flag -port: parse error"},
        {{"-port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
        {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
        {{"-port=\x01\xfe"}, "invalid value \"\\x01\\xfe\" for flag -port: parse error"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{binaryPath()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SpawnOptions options;
        // argv0 sets the name the process is started under, and the usage line must use that name
        // rather than the path.
        options.argv0 = "ramblet-under-test";
        const Result r = runToExit(args, options);
        // Status 2 for any parse error, with the message, then the usage, on stderr and nothing on
        // stdout.
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.err, c.message + "\nUsage of ramblet-under-test:\n" + usage);
        EXPECT_EQ(r.out, "");
    }
}

TEST(StartUp, PortOutsideTheRangeFailsAtResolution) {
    // Each value parses as an integer but lies outside 0 to 65535, so the run fails later, when
    // the listen address is resolved, with status 1.
    for (const char* port : {"65536", "-1", "70000", "0x10000"}) {
        const Result r = runToExit({binaryPath(), std::string("-port=") + port});
        EXPECT_EQ(r.status, 1) << port;
        // The error shows the parsed number, so hex 0x10000 appears as 65536 while the others
        // appear as written.
        const std::string shown = std::string(port) == "0x10000" ? "65536" : port;
        EXPECT_TRUE(std::regex_match(r.err, std::regex(stamp + "Failed to resolve listen address: address " + shown +
                                                       ": invalid port\n")))
            << r.err;
    }
}

TEST(StartUp, PortInUseIsAFatalListenFailure) {
    UdpClient holder(loopback4(0, "0.0.0.0"));
    const std::uint16_t port = portOf(holder.local());
    const Result r = runToExit({binaryPath(), "-port", std::to_string(port)});
    EXPECT_EQ(r.status, 1);
    const std::string p = std::to_string(port);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(stamp + "Failed to start UDP listener on port " + p +
                                                   ": listen udp 0.0.0.0:" + p + ": bind: address already in use\n")))
        << r.err;
}

TEST(StartUp, PrivilegedPortWithoutTheRightIsPermissionDenied) {
    if (shell("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is not installed";
    std::vector<std::string> args{binaryPath(), "-port=7"};
    SpawnOptions options;
    // As root, setpriv drops to uid and gid 65534 with no groups and no inheritable capabilities,
    // so the bind to port 7 runs without privilege.
    if (::geteuid() == 0) options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"};
    const Result r = runToExit(args, options);
    // Skips only when the denial text is absent and the status is not 1, as when the bind succeeds
    // on this host.
    if (r.err.find("bind: permission denied") == std::string::npos && r.status != 1)
        GTEST_SKIP() << "this host lets unprivileged processes bind port 7";
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(stamp + "Failed to start UDP listener on port 7: listen udp "
                                                   "0.0.0.0:7: bind: permission denied\n")))
        << r.err;
}

TEST(StartUp, AnnouncesTheConfiguredPortAndTheDebugNotice) {
    const std::uint16_t port = freePort();
    // Without -debug the start-up line is the only line written.
    Process plain({binaryPath(), "-port", std::to_string(port)});
    const auto line = plain.nextLine();
    ASSERT_TRUE(line);
    EXPECT_TRUE(std::regex_match(*line, std::regex(stamp + "\\[INFO\\] ramblet started successfully, listening on UDP port " +
                                                   std::to_string(port))))
        << *line;
    EXPECT_TRUE(plain.drainLines().empty());

    // -port=0 is announced as 0, not the port the kernel picks; the two-dash --debug is accepted
    // and adds the second line.
    Process debug({binaryPath(), "-port=0", "--debug"});
    const auto first = debug.nextLine();
    const auto second = debug.nextLine();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(std::regex_match(*first, std::regex(stamp + "\\[INFO\\] ramblet started successfully, listening on UDP port 0")));
    EXPECT_TRUE(std::regex_match(*second, std::regex(stamp + "\\[INFO\\] Debug logging enabled - will show per-packet details")));
    EXPECT_TRUE(debug.drainLines().empty());
    EXPECT_EQ(plain.stdoutText() + debug.stdoutText(), "");
}

TEST(StartUp, EveryPortSpellingListensOnThePort) {
    // Runs in a private network namespace, so the fixed ports here are nobody else's.
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no privilege to create a network namespace";
    // 0x2000 in hex, 0o20000 and 020000 in octal, and 8_192 with an underscore all mean 8192; no
    // flags at all means the default 9596.
    const std::vector<std::vector<std::string>> spellings = {
        {}, {"-port", "0x2000"}, {"-port=0o20000"}, {"-port=020000"}, {"-port=8_192"}, {"-port=65535"}};
    for (const auto& spelling : spellings) {
        std::vector<std::string> args{binaryPath()};
        args.insert(args.end(), spelling.begin(), spelling.end());
        Process service(args);
        const auto port = service.boundPort();
        ASSERT_TRUE(port);
        // The expected port follows from the spelling: none gives 9596, -port=65535 gives 65535,
        // every other spelling 8192.
        const std::uint16_t expected = spelling.empty() ? 9596 : spelling.back() == "-port=65535" ? 65535 : 8192;
        EXPECT_EQ(*port, expected);
        UdpClient client(AF_INET);
        client.sendTo(loopback4(*port), "spelled");
        const auto reply = client.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->payload, "spelled");
        // Without -debug the echo adds no line, so 200 ms of lines hold only the start-up line.
        const auto lines = service.drainLines(200ms);
        ASSERT_EQ(lines.size(), 1u) << "only the start-up line without -debug";
        EXPECT_NE(lines[0].find("listening on UDP port " + std::to_string(expected)), std::string::npos);
    }
}

TEST(StartUp, InterruptAndTerminationEndItByTheSignalWithNoClosingLine) {
    for (const int signo : {SIGINT, SIGTERM}) {
        Service service = startService({"-debug"});
        ASSERT_TRUE(service.process->waitForLine("Debug logging enabled"));
        // Sent once the debug notice is out, so the signal reaches a service that is already
        // running.
        service.process->signal(signo);
        const auto status = service.process->waitExit();
        ASSERT_TRUE(status);
        // The process must end by the signal itself, not through exit, and must write no line
        // afterwards.
        EXPECT_TRUE(WIFSIGNALED(*status));
        EXPECT_EQ(WTERMSIG(*status), signo);
        EXPECT_TRUE(service.process->drainLines(100ms).empty());
    }
}

// As the first process of a PID namespace (a container's init) a signal at its default action
// would be ignored; the service ends at once instead, with 128 + the signal's number.
TEST(StartUp, AsProcessOneTerminationAndInterruptStillEndIt) {
    for (const int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        SpawnOptions options;
        // unshare --fork makes the service process 1 of a new PID namespace, and --mount-proc
        // gives it a matching /proc.
        options.wrapper = {"unshare", "--pid", "--fork", "--mount-proc"};
        Service service = startService({}, options);
        ASSERT_TRUE(service.process->waitForLine("ramblet started successfully"));
        UdpClient client(AF_INET);
        // An echo first shows the service is serving before the signal is sent.
        expectEcho(client, loopback4(service.port), "as init");
        service.process->signal(signo);
        // unshare passes on its child's exit status.
        const auto status = service.process->waitExit(2s);
        ASSERT_TRUE(status) << "still running 2 s after the signal";
        ASSERT_TRUE(WIFEXITED(*status));
        // For example SIGTERM (15) gives 143 and SIGINT (2) gives 130.
        EXPECT_EQ(WEXITSTATUS(*status), 128 + signo);
        EXPECT_TRUE(service.process->drainLines(100ms).empty()) << "no closing line";
    }
}

}  // namespace
}  // namespace ramblet::test
