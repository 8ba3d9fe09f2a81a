// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>

#include "commandplan.hpp"
#include "harness.hpp"

namespace ramblet::test {
namespace {

// The command line's -I is an address or an interface by its form, and the rest passes as given.
TEST(CommandPlan, TheCommandLineGivesItsSocketSetup) {
    PingSettings settings;
    settings.source = "eth0";
    settings.ttl = 9;
    settings.tos = 4;
    settings.sourcePort = 5000;
    settings.mtu = true;
    const ProbeSocketSetup fromName = commandSocketSetup(settings);
    EXPECT_EQ(fromName.interfaceName, "eth0");
    EXPECT_EQ(fromName.sourceAddress, "");
    EXPECT_EQ(fromName.ttl, 9);
    EXPECT_EQ(fromName.tos, 4);
    EXPECT_EQ(fromName.sourcePort, 5000);
    EXPECT_TRUE(fromName.forbidFragments);
    for (const std::string address : {"10.0.0.1", "fe80::1%eth0", "::"}) {
        settings.source = address;
        const ProbeSocketSetup fromAddress = commandSocketSetup(settings);
        EXPECT_EQ(fromAddress.sourceAddress, address);
        EXPECT_EQ(fromAddress.interfaceName, "");
        EXPECT_EQ(commandPlan(settings, {}).socket.sourceAddress, address);
    }
}

// One target over one flow runs on one connected socket with the exact tally; a target list, even
// of one, and flows take the many targets' form; a flood at no interval is paced by its replies.
TEST(CommandPlan, TheCommandLineDecidesHowTheLoopCarriesItOut) {
    const RunTarget one{"127.0.0.1:9", loopback4(9)};
    struct Case {
        const char* name;
        void (*configure)(PingSettings&);
        SocketChoice sockets;
        TallyForm tally;
        Pacing pacing;
    };
    const Case cases[] = {
        {"plain", [](PingSettings&) {}, SocketChoice::connected, TallyForm::exact, Pacing::grid},
        {"flood", [](PingSettings& s) { s.flood = true, s.interval = {}; }, SocketChoice::connected, TallyForm::exact, Pacing::byReplies},
        {"flood at an interval", [](PingSettings& s) { s.flood = true; }, SocketChoice::connected, TallyForm::exact, Pacing::grid},
        {"--flows 2", [](PingSettings& s) { s.flows = 2; }, SocketChoice::perFlow, TallyForm::compact, Pacing::spread},
        {"--file", [](PingSettings& s) { s.targetFile = "list"; }, SocketChoice::perFlow, TallyForm::compact, Pacing::spread},
        {"--fresh", [](PingSettings& s) { s.fresh = true; }, SocketChoice::perFlow, TallyForm::compact, Pacing::spread},
    };
    for (const Case& c : cases) {
        PingSettings settings;
        settings.targets = {PingTarget{"127.0.0.1", 9}};
        c.configure(settings);
        const RunPlan plan = commandPlan(settings, {one});
        EXPECT_EQ(plan.sockets, c.sockets) << c.name;
        EXPECT_EQ(plan.tally, c.tally) << c.name;
        EXPECT_EQ(plan.pacing, c.pacing) << c.name;
    }
}

// A list of targets is shown as several whatever it holds; one target typed alone as ping shows
// it, with its flows when it has any.
TEST(CommandPlan, AListIsShownAsSeveralTargetsEvenOfOne) {
    struct Case {
        const char* name;
        void (*configure)(PingSettings&);
        RunShape shape;
    };
    const Case cases[] = {
        {"one typed", [](PingSettings&) {}, RunShape::plain},
        {"one typed, --flows 2", [](PingSettings& s) { s.flows = 2; }, RunShape::oneTarget},
        {"one typed, --fresh", [](PingSettings& s) { s.fresh = true; }, RunShape::oneTarget},
        {"one typed, -a", [](PingSettings& s) { s.alive = true; }, RunShape::plain},
        {"two typed", [](PingSettings& s) { s.targets.push_back(s.targets.front()); }, RunShape::severalTargets},
        {"--file", [](PingSettings& s) { s.targets.clear(), s.targetFile = "list"; }, RunShape::severalTargets},
        {"-g", [](PingSettings& s) { s.targets.clear(), s.prefixes = {"127.0.0.1/32:9"}; }, RunShape::severalTargets},
        {"-m", [](PingSettings& s) { s.allAddresses = true; }, RunShape::severalTargets},
        {"one typed and --file", [](PingSettings& s) { s.targetFile = "list"; }, RunShape::severalTargets},
    };
    for (const Case& c : cases) {
        PingSettings settings;
        settings.targets = {PingTarget{"127.0.0.1", 9}};
        c.configure(settings);
        EXPECT_EQ(commandShape(settings), c.shape) << c.name;
    }
}

// -C N and --retry N set the probes per target; --retry stops each target at its first answer.
TEST(CommandPlan, FpingsCountsBecomeTheProbesPerTarget) {
    PingSettings settings;
    settings.targets = {PingTarget{"127.0.0.1", 9}};
    EXPECT_EQ(commandPlan(settings, {}).count, 0);
    EXPECT_FALSE(commandPlan(settings, {}).untilAnswered);
    settings.vcount = 7;
    EXPECT_EQ(commandPlan(settings, {}).count, 7);
    EXPECT_FALSE(commandPlan(settings, {}).untilAnswered);
    settings.vcount = 0;
    settings.retry = 0;
    EXPECT_EQ(commandPlan(settings, {}).count, 1);
    EXPECT_TRUE(commandPlan(settings, {}).untilAnswered);
    settings.retry = 3;
    EXPECT_EQ(commandPlan(settings, {}).count, 4);
}

// -4, -6 and a source address decide the family; an interface does not.
TEST(CommandPlan, TheFamilyIsAskedByFlagOrSourceAddress) {
    const auto family = [](void (*configure)(PingSettings&)) {
        PingSettings settings;
        configure(settings);
        return familyAsked(settings);
    };
    EXPECT_EQ(family([](PingSettings&) {}), AF_UNSPEC);
    EXPECT_EQ(family([](PingSettings& s) { s.ipv4Only = true; }), AF_INET);
    EXPECT_EQ(family([](PingSettings& s) { s.ipv6Only = true; }), AF_INET6);
    EXPECT_EQ(family([](PingSettings& s) { s.source = "10.0.0.1"; }), AF_INET);
    EXPECT_EQ(family([](PingSettings& s) { s.source = "::1"; }), AF_INET6);
    EXPECT_EQ(family([](PingSettings& s) { s.source = "lo"; }), AF_UNSPEC);
}

}  // namespace
}  // namespace ramblet::test
