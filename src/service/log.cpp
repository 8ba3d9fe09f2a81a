// SPDX-License-Identifier: MIT
#include "log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "timetext.hpp"

namespace ramblet {

namespace {
// One process-wide lock for every thread's log lines. It is held only around the write, never
// while a line is built.
std::mutex logLock;
}

void writeLogLine(std::string_view tag, std::string_view format, std::span<const FormatArg> args) {
    std::string line = logTimestamp(std::time(nullptr));
    line += tag;
    line += expandFormat(format, args);
    // An expansion that already ends with a newline gets no second one, so each call ends its text
    // with exactly one line end.
    if (line.back() != '\n') line += '\n';
    // The lock is taken only after the timestamp, tag and arguments are formatted, so formatting
    // never waits on another thread's write.
    const std::lock_guard guard(logLock);
    // A failed or short write is ignored: the service carries on whoever reads its log.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

FormatArg logArg(const Endpoint& address) {
    // Hands over the address by pointer, with a function that appends its IP text, so the address
    // must still exist when the format is expanded.
    return FormatArg(&address, [](std::string& out, const void* value) { out += ipText(*static_cast<const Endpoint*>(value)); });
}

FormatArg logArg(const OpError& error) {
    return FormatArg(&error, [](std::string& out, const void* value) { out += describe(*static_cast<const OpError*>(value)); });
}

void fatalLine(std::string_view format, std::span<const FormatArg> args) {
    writeLogLine("", format, args);
    // std::_Exit ends the process at once, without atexit handlers or stdio flushing; the line has
    // already gone out through the unbuffered write.
    std::_Exit(1);
}

}  // namespace ramblet
