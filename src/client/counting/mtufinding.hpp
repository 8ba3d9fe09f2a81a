// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

namespace ramblet {

// What set the largest payload the search found.
enum class MtuLimit {
    interface,   // the local interface refused to send the next size ("message too long")
    path,        // the next size got no reply, or the path reported it too long
    protocol,    // the largest payload a UDP datagram carries made the round trip
    responder,   // the echo returned the next size cut or changed
    unfinished,  // the search stopped before it knew: Ctrl-C, or errors that persisted
};

struct MtuLimitNames {
    std::string_view json;    // the value of "limited_by"
    std::string_view phrase;  // the end of the text line
};

// One entry per limit, in the enum's order: the JSON name and the words of the text line.
inline constexpr MtuLimitNames mtuLimitNames[] = {
    {"interface", "limited by the local interface"},
    {"path", "limited by the path"},
    {"protocol", "the most a UDP datagram carries"},
    {"responder", "limited by the responder"},
    {"unfinished", "search unfinished"},
};

static_assert(std::size(mtuLimitNames) == static_cast<std::size_t>(MtuLimit::unfinished) + 1,
              "a name for every limit");

constexpr const MtuLimitNames& namesOf(MtuLimit limit) { return mtuLimitNames[static_cast<int>(limit)]; }

struct MtuFinding {
    std::int64_t maxPayload = 0;  // 0: not even the smallest probe came back
    MtuLimit limitedBy = MtuLimit::path;
};

// What this host knows of the MTUs on the way, for the finding's words.
struct KnownMtus {
    std::optional<int> path;       // the path MTU the kernel learned, or the interface's
    std::optional<int> interface;  // the outgoing interface's own
};

// One size tried, and how it went.
struct MtuTrial {
    enum class Outcome {
        fits,          // the reply came back byte for byte
        tooLongHere,   // the local interface refused to send it
        tooLongOnPath, // the path reported it too long
        changed,       // the reply came back cut or changed: the echo does not return this size
        failed,        // any other error: no verdict on the size
        silent,        // no reply within the wait
    };
    std::int64_t size = 0;
    Outcome outcome = Outcome::silent;
    std::int64_t roundTrip = 0;  // nanoseconds, when a reply came
    int error = 0;               // errno, when it failed
    std::size_t replyBytes = 0;  // when it changed
    std::size_t differing = 0;   // when it changed: bytes that differ, apart from the cut
};

}  // namespace ramblet
