// SPDX-License-Identifier: MIT
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "exporterhttp.hpp"

namespace ramblet {

// The endpoint's lines about refused requests, at most so many a second, so that a flood of bad
// requests cannot flood the log: the lines beyond are counted, and the count said in a line of
// its own once their second has passed.

// The rule, on a clock the caller reads (nanoseconds): seconds start at the first line after the
// last one ended.
class LogGate {
public:
    explicit LogGate(std::uint64_t perSecond) : perSecond_(perSecond) {}

    // Whether a line at `now` may be written, and how many lines of a second that has passed were
    // held back (said before it, then forgotten).
    struct Verdict {
        bool write = false;
        std::uint64_t heldBack = 0;
    };
    Verdict admit(std::int64_t now);

    // The lines held back in a second that has passed by `now` (then forgotten); 0 while it runs.
    std::uint64_t heldBackBy(std::int64_t now);

    // When the current second ends, for whoever waits to say what it held back; 0 when nothing is held.
    std::int64_t sayHeldBackAt() const { return heldBack_ ? secondStart_ + 1'000'000'000 : 0; }

private:
    std::uint64_t perSecond_;
    std::int64_t secondStart_ = 0;
    bool started_ = false;
    std::uint64_t written_ = 0;
    std::uint64_t heldBack_ = 0;
};

// One line for the log: the status, who asked, what (quoted), and why (the refusal's body less its
// status), with any control character a request smuggled into the reason made a '?'.
std::string refusalLine(const HttpExchange& exchange);

// The gate over a writer, for every thread, with a thread of its own that says what a second held
// back once it has passed, should no other line come to say it first.
class RefusalLog {
public:
    RefusalLog(std::function<void(const std::string&)> write, std::uint64_t perSecond);
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;
    ~RefusalLog();

    void note(const std::string& line);

private:
    void sayHeldBack(std::uint64_t count);
    void watch();

    std::function<void(const std::string&)> write_;
    std::mutex mutex_;
    std::condition_variable changed_;
    LogGate gate_;
    bool stopping_ = false;
    std::thread watcher_;
};

}  // namespace ramblet
