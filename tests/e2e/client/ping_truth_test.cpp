// SPDX-License-Identifier: MIT
// ramblet-ping's figures at the edges, against echoes that hold, damage, cut and relabel replies:
// a reply in time stays in time however late the client reads it, a late reply shows its real
// round trip (or none), a reply is credited only to the probe it provably answers, probes still
// within their wait at a stop are not lost, and an interval the client cannot keep is said.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "pingrun.hpp"

namespace ramblet::test {
namespace {

std::string escaped(const std::string& text) { return std::regex_replace(text, std::regex(R"([\[\]\.])"), R"(\$&)"); }

// The sequence number a probe carries (bytes 8 to 15, little-endian).
std::uint64_t sequenceOf(const std::string& probe) {
    std::uint64_t sequence = 0;
    for (std::size_t i = 0; i < 8 && 8 + i < probe.size(); ++i)
        sequence |= std::uint64_t{static_cast<unsigned char>(probe[8 + i])} << (8 * i);
    return sequence;
}

// The send time a probe carries (bytes 16 to 23, little-endian), on the client's wall clock.
std::int64_t sendTimeOf(const std::string& probe) {
    std::uint64_t nanos = 0;
    for (std::size_t i = 0; i < 8 && 16 + i < probe.size(); ++i)
        nanos |= std::uint64_t{static_cast<unsigned char>(probe[16 + i])} << (8 * i);
    return static_cast<std::int64_t>(nanos);
}

// What an echo sends back for one datagram: these payloads, each after its delay.
struct Answer {
    std::chrono::milliseconds after{0};
    std::string payload;
};

// An echo on 127.0.0.1 served by a thread of the test: for the n-th datagram (from 0) it sends
// what `plan` says, when it says; it records how long each reply really took from its probe's
// send time, so that a probe that waited in a busy echo's queue counts as held that long too.
class ScriptedEcho {
public:
    using Plan = std::function<std::vector<Answer>(std::uint64_t index, const std::string& payload)>;
    explicit ScriptedEcho(Plan plan) : socket_(loopback4(0)), plan_(std::move(plan)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedEcho() {
        stop_ = true;
        thread_.join();
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(portOf(socket_.local())); }
    // A receive buffer of 256 MiB; false where the system refuses it.
    bool holdEverything() const {
        const int bytes = 256 << 20;
        return ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0;
    }
    // Replies sent so far, and how many of them were held longer than `limit`.
    std::pair<std::uint64_t, std::uint64_t> sentAndHeldLonger(std::chrono::milliseconds limit) {
        const std::lock_guard lock(lock_);
        std::uint64_t longer = 0;
        for (const auto held : holds_) longer += held > limit;
        return {holds_.size(), longer};
    }

private:
    struct Due {
        Clock::time_point at, received;
        Endpoint to;
        std::string payload;
    };

    void serve() {
        std::multimap<Clock::time_point, Due> due;
        for (std::uint64_t index = 0; !stop_;) {
            while (!due.empty() && due.begin()->first <= Clock::now()) {
                const Due& d = due.begin()->second;
                socket_.sendTo(d.to, d.payload);
                {
                    const std::lock_guard lock(lock_);
                    const auto sinceSent = std::chrono::system_clock::now().time_since_epoch() -
                                           std::chrono::nanoseconds(sendTimeOf(d.payload));
                    holds_.push_back(d.payload.size() >= 24
                                         ? std::chrono::duration_cast<std::chrono::milliseconds>(sinceSent)
                                         : std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - d.received));
                }
                due.erase(due.begin());
            }
            auto timeout = 5ms;
            if (!due.empty())
                timeout = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(due.begin()->first - Clock::now()),
                                     0ms, 5ms);
            const auto got = socket_.receive(timeout);
            if (!got) continue;
            const auto received = Clock::now();
            for (Answer& answer : plan_(index++, got->payload))
                due.emplace(received + answer.after, Due{received + answer.after, received, got->from, std::move(answer.payload)});
        }
    }

    UdpClient socket_;
    Plan plan_;
    std::atomic<bool> stop_ = false;
    std::mutex lock_;
    std::vector<std::chrono::milliseconds> holds_;
    std::thread thread_;
};

ScriptedEcho::Plan holdEvery(std::chrono::milliseconds hold) {
    return [hold](std::uint64_t, const std::string& payload) { return std::vector<Answer>{{hold, payload}}; };
}

// The end of a long output, for a failure's message.
std::string tail(const std::string& out) { return out.substr(out.size() - std::min<std::size_t>(out.size(), 1200)); }

// How many times `pattern` matches in `text`.
std::int64_t matches(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    return std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
}

// A count in the summary: ping's "N received" or our "late N" ("late", "received", ...); 0 when
// our line is left out, having no count that is not zero; -1 without a summary.
std::int64_t summaryCount(const std::string& out, const std::string& what) {
    const std::size_t at = out.find(" ramblet-ping statistics ---\n");
    if (at == std::string::npos) return -1;
    const std::string summary = out.substr(at);
    std::smatch match;
    if (std::regex_search(summary, match, std::regex(R"(\n\d+ packets transmitted, (\d+) )" + what + "[,\n]")) ||
        std::regex_search(summary, match, std::regex("[\n ]" + what + R"( (\d+)[,\n])")))
        return std::stoll(match[1]);
    return 0;
}

// The client's reader stalls: replies the echo sent within the wait wait in the client's socket
// while it is blocked on its output, and must still count as in time when it reads them.
TEST(PingTruth, RepliesThatCameInTimeStayInTimeWhileTheOutputStalls) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the echo thread under ThreadSanitizer is too slow for the timing this test holds it to";
#endif
    ScriptedEcho echo(holdEvery(150ms));
    Process pinger({pingPath(), "-c", "2000", "-i", "1ms", "-W", "200ms", echo.target()});
    std::this_thread::sleep_for(3s);  // the pipe holds 64 KiB: the client blocks long before this
    std::string out;
    std::optional<int> status;
    for (const auto until = Clock::now() + 30s; !status && Clock::now() < until;) {
        out += pinger.stdoutText();
        status = pinger.waitExit(10ms);
    }
    out += pinger.stdoutText();
    ASSERT_TRUE(status.has_value()) << "still running";
    // A reply that left the echo past the wait from its probe's send time (a thread of a busy
    // machine) may be late; none other.
    const auto [sent, heldLonger] = echo.sentAndHeldLonger(195ms);
    const auto lateLines = static_cast<std::uint64_t>(matches(out, R"(\(late\)\n)"));
    EXPECT_LE(lateLines, heldLonger) << tail(out);
    EXPECT_EQ(out.find("time=0.000 ms"), std::string::npos);
    EXPECT_LE(summaryCount(out, "late"), static_cast<std::int64_t>(heldLonger)) << tail(out);
    // Every reply sent within the wait is in time; one held longer may come after the client is
    // gone, when a busy machine slows the echo past the end of the run. None counts twice.
    EXPECT_GE(summaryCount(out, "received"), static_cast<std::int64_t>(sent - heldLonger)) << tail(out);
    EXPECT_LE(summaryCount(out, "received") + summaryCount(out, "late"), static_cast<std::int64_t>(sent))
        << tail(out);
}

// A late reply to a probe still remembered shows its real round trip.
TEST(PingTruth, ALateReplyShowsItsRealRoundTrip) {
    ScriptedEcho echo([](std::uint64_t index, const std::string& payload) {
        return std::vector<Answer>{{index == 0 ? 600ms : 0ms, payload}};
    });
    const Result r = ping({"-c", "8", "-i", "100ms", "-W", "300ms", echo.target()});
    std::smatch late;
    ASSERT_TRUE(std::regex_search(r.out, late, std::regex(R"(: seq=0 time=(\d+\.\d{3}) ms \(late\)\n)"))) << r.out;
    EXPECT_GE(std::stod(late[1]), 600.0) << r.out;  // held that long by the echo
    EXPECT_EQ(summaryCount(r.out, "late"), 1) << r.out;
    EXPECT_EQ(summaryCount(r.out, "received"), 7) << r.out;
}

// A reply to a probe pushed out of the memory of 65,536 probes shows no time at all.
TEST(PingTruth, AReplyToAProbeNoLongerRememberedShowsNoTime) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the echo thread under ThreadSanitizer is too slow for the timing this test holds it to";
#endif
    // The reply to probe 0 comes back only after 65,600 more probes left; nothing else does.
    std::atomic<bool> released = false;
    ScriptedEcho echo([&, held = std::string()](std::uint64_t, const std::string& payload) mutable {
        if (held.empty() && sequenceOf(payload) == 0) held = payload;
        if (released || held.empty() || sequenceOf(payload) < 65'600) return std::vector<Answer>{};
        released = true;
        return std::vector<Answer>{{0ms, held}};
    });
    // Room for every probe, so that the echo sees the late ones however slowly it reads.
    if (!echo.holdEverything()) GTEST_SKIP() << "cannot give the echo a large receive buffer (needs root)";
    // A wait long enough for the echo to read its way to probe 65600, however slowly (a thread
    // under ThreadSanitizer on a busy machine reads some ten thousand a second).
    const Result r = ping({"-c", "70000", "-i", "0", "-W", "20s", echo.target()}, 90s);
    ASSERT_TRUE(released) << "the echo never saw probe 65600\n" << tail(r.out);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n64 bytes from " + escaped(echo.target()) + R"(: seq=0 \(late\)\n)")))
        << tail(r.out);
    EXPECT_EQ(r.out.find("time=0.000 ms"), std::string::npos);
    EXPECT_EQ(summaryCount(r.out, "late"), 1) << tail(r.out);
}

// Each field that names a probe damaged in turn, a copy of one probe relabelled as another and a
// reply cut to 23 bytes: only a reply that provably answers a probe is credited to it.
TEST(PingTruth, AReplyIsCreditedOnlyToTheProbeItProvablyAnswers) {
    const auto flipped = [](std::string payload, std::size_t at) {
        payload[at] = static_cast<char>(payload[at] ^ 0x02);
        return payload;
    };
    // By the probe's number: the text run and the JSON run each start from 0.
    ScriptedEcho echo([&](std::uint64_t, const std::string& payload) {
        switch (sequenceOf(payload)) {
            case 0: return std::vector<Answer>{{0ms, flipped(payload, 1)}};   // the marker
            case 1: return std::vector<Answer>{};                              // never answered
            case 2: return std::vector<Answer>{{0ms, flipped(payload, 5)}};   // the stream
            case 3: return std::vector<Answer>{{0ms, payload.substr(0, 23)}};  // cut, its name intact
            case 4: {
                std::string relabelled = payload;
                relabelled[8] = 1;  // probe 4 as probe 1, its send time kept
                return std::vector<Answer>{{0ms, payload}, {0ms, relabelled}};
            }
            case 5: return std::vector<Answer>{};                               // never answered
            case 6: return std::vector<Answer>{{0ms, flipped(payload, 20)}};   // the send time
            case 7: return std::vector<Answer>{{0ms, flipped(payload, 8)}};    // the sequence: names 5
            default: return std::vector<Answer>{{0ms, payload}};
        }
    });
    const std::vector<std::string> args{"-c", "9", "-i", "30ms", "-W", "500ms", echo.target()};
    const Result r = ping(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string from = "\n(\\d+) bytes from " + escaped(echo.target()) + ": ";
    const auto lineFor = [&](const std::string& rest) { return std::regex_search(r.out, std::regex(from + rest + "\n")); };
    EXPECT_TRUE(lineFor(R"(seq=0 time=[0-9.]+ ms \(corrupted: 1 byte differs\))")) << r.out;
    EXPECT_TRUE(lineFor(R"(seq=2 time=[0-9.]+ ms \(corrupted: 1 byte differs\))")) << r.out;
    EXPECT_TRUE(lineFor(R"(seq=3 time=[0-9.]+ ms \(truncated: 23 of 64 bytes\))")) << r.out;
    EXPECT_TRUE(lineFor(R"(seq=4 time=[0-9.]+ ms)")) << r.out;
    EXPECT_TRUE(lineFor(R"(seq=8 time=[0-9.]+ ms)")) << r.out;
    for (const int never : {1, 5, 6, 7}) EXPECT_EQ(r.out.find("seq=" + std::to_string(never) + " "), std::string::npos) << r.out;
    EXPECT_EQ(matches(r.out, escaped(echo.target()) + ": corrupted reply to no probe\n"), 3) << r.out;
    EXPECT_NE(r.out.find("\n9 packets transmitted, 5 received, 44.44% packet loss, time "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nreordered 0, corrupted 3, corrupted to no probe 3, late 0, strays 0\n"), std::string::npos)
        << r.out;

    std::vector<std::string> json{"-json"};
    json.insert(json.end(), args.begin(), args.end());
    const Result j = ping(json);
    const std::pair<const char*, std::int64_t> expected[] = {
        {"transmitted", 9}, {"received", 5}, {"lost", 4},          {"corrupted", 3},
        {"strays", 0},      {"late", 0},     {"corrupted_no_probe", 3}, {"duplicates", 0},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(jsonCount(j.out, key), value) << key << "\n" << j.out;
}

// Stopped while a probe is still within its wait: that probe is not lost.
TEST(PingTruth, ProbesWithinTheirWaitAtAStopAreNotLost) {
    // Ctrl-C 100 ms after the second probe left; the echo answers each after 600 ms.
    {
        std::atomic<int> seen = 0;
        ScriptedEcho echo([&](std::uint64_t, const std::string& payload) {
            ++seen;
            return std::vector<Answer>{{600ms, payload}};
        });
        Process pinger({pingPath(), "-i", "1s", "-W", "2s", echo.target()});
        for (const auto until = Clock::now() + 10s; seen < 2 && Clock::now() < until;) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(seen, 2);
        std::this_thread::sleep_for(100ms);
        pinger.signal(SIGINT);
        const auto status = pinger.waitExit(5s);
        ASSERT_TRUE(status.has_value());
        const std::string out = pinger.stdoutText();
        EXPECT_NE(out.find("\n2 packets transmitted, 1 received, 0% packet loss, time "), std::string::npos) << out;
        EXPECT_NE(out.find("\nunanswered when stopped 1\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("\nreordered "), std::string::npos) << out;  // none, nor corrupted or late
    }
    // The same at a deadline, in JSON.
    {
        ScriptedEcho echo(holdEvery(600ms));
        const Result r = ping({"-json", "-w", "1300ms", "-i", "1s", "-W", "2s", echo.target()});
        EXPECT_EQ(jsonCount(r.out, "transmitted"), 2) << r.out;
        EXPECT_EQ(jsonCount(r.out, "received"), 1) << r.out;
        EXPECT_EQ(jsonCount(r.out, "lost"), 0) << r.out;
        EXPECT_EQ(jsonCount(r.out, "unanswered_when_stopped"), 1) << r.out;
    }
}

// An interval too short to keep: the summary says what was asked and what was sent, and the
// figure sent is the count over the time it took.
TEST(PingTruth, AnIntervalTooShortToKeepIsSaid) {
    Service service = startService();
    const std::string target = "127.0.0.1:" + std::to_string(service.port);
    const Result r = ping({"-q", "-i", "1us", "-w", "300ms", target});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch rate, counts;
    ASSERT_TRUE(std::regex_search(r.out, rate, std::regex(R"(\nrate: asked (\d+)/s, sent (\d+)/s over (\d+\.\d{3}) s\n)"))) << r.out;
    ASSERT_TRUE(std::regex_search(r.out, counts, std::regex(R"(\n(\d+) packets transmitted, )"))) << r.out;
    const double asked = std::stod(rate[1]), sent = std::stod(rate[2]), over = std::stod(rate[3]);
    const double transmitted = std::stod(counts[1]);
    EXPECT_EQ(asked, 1'000'000);
    EXPECT_LT(sent, asked);
    EXPECT_NEAR(sent * over, transmitted, transmitted * 0.01 + 1) << r.out;  // over as printed, to a millisecond

    const Result j = ping({"-json", "-i", "1us", "-w", "300ms", target});
    EXPECT_EQ(jsonText(j.out, "asked_per_s"), "1000000") << j.out;
    const double jsonSent = std::stod(jsonText(j.out, "sent_per_s"));
    const double jsonOver = std::stod(jsonText(j.out, "sending_s"));
    EXPECT_NEAR(jsonSent * jsonOver, static_cast<double>(jsonCount(j.out, "transmitted")), 1) << j.out;

    // A rate kept is not remarked on in text, and is both figures in JSON.
    const Result kept = ping({"-c", "3", "-i", "100ms", target});
    EXPECT_EQ(kept.out.find("\nrate:"), std::string::npos) << kept.out;
    const Result keptJson = ping({"-json", "-c", "3", "-i", "100ms", target});
    EXPECT_EQ(jsonText(keptJson.out, "asked_per_s"), "10") << keptJson.out;
    EXPECT_EQ(jsonText(keptJson.out, "sent_per_s"), "10") << keptJson.out;
}

}  // namespace
}  // namespace ramblet::test
