// SPDX-License-Identifier: MIT
#include "refusallog.hpp"

#include <chrono>

#include "quote.hpp"

namespace ramblet {

namespace {

std::int64_t steadyNanos() {
    // The steady clock does not move when the wall clock is set, and this count is the time base
    // both LogGate and watch() use, turned back into a steady_clock time point there.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string refusalLine(const HttpExchange& exchange) {
    const std::string_view body = exchange.answer.body;
    const std::size_t colon = body.find(": ");
    // The reason is what follows the body's first ": ", or the whole body when it has none.
    std::string why(colon == std::string_view::npos ? body : body.substr(colon + 2));
    if (why.ends_with('\n')) why.pop_back();
    for (char& c : why)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return "refused " + std::to_string(exchange.answer.status) + " to " + endpointText(exchange.client) + ", " +
           quote(exchange.asked) + ": " + why;
}

std::uint64_t LogGate::heldBackBy(std::int64_t now) {
    // A second ends 1e9 ns after its first line; once it has ended, the gate is reset, so the next
    // admit starts a new second at its own time.
    if (!started_ || now - secondStart_ < 1'000'000'000) return 0;
    const std::uint64_t held = heldBack_;
    started_ = false;
    written_ = 0;
    heldBack_ = 0;
    return held;
}

// With 2 a second and lines at 0, 0.1, 0.2 and 1.5 s, the first two are written, the third is
// held, and the fourth reports 1 held back, is written and starts a second at 1.5 s.
LogGate::Verdict LogGate::admit(std::int64_t now) {
    Verdict verdict;
    verdict.heldBack = heldBackBy(now);
    if (!started_) {
        started_ = true;
        secondStart_ = now;
    }
    verdict.write = written_ < perSecond_;
    if (verdict.write)
        ++written_;
    else
        ++heldBack_;
    return verdict;
}

RefusalLog::RefusalLog(std::function<void(const std::string&)> write, std::uint64_t perSecond)
    : write_(std::move(write)), gate_(perSecond), watcher_([this] { watch(); }) {}

RefusalLog::~RefusalLog() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    watcher_.join();
}

void RefusalLog::sayHeldBack(std::uint64_t count) {
    if (count) write_(std::to_string(count) + " more refused requests in that second, not logged one by one");
}

void RefusalLog::note(const std::string& line) {
    const std::lock_guard lock(mutex_);
    const LogGate::Verdict verdict = gate_.admit(steadyNanos());
    // The held-back count comes before the line, so the log stays in order; write_ runs under the
    // mutex, so lines from every thread come out one at a time.
    sayHeldBack(verdict.heldBack);
    if (verdict.write) write_(line);
    // The watcher is woken only when a line was held, since only then does sayHeldBackAt() give it
    // a time to wait for.
    if (!verdict.write) changed_.notify_all();
}

void RefusalLog::watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const std::int64_t due = gate_.sayHeldBackAt();
        // Nothing held: it sleeps until a held line or the destructor wakes it.
        if (due == 0) {
            changed_.wait(lock);
            continue;
        }
        const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due));
        // An early or spurious wake is harmless: heldBackBy says 0 until the second has passed,
        // and the loop then waits again.
        changed_.wait_until(lock, at);
        sayHeldBack(gate_.heldBackBy(steadyNanos()));
    }
}

}  // namespace ramblet
