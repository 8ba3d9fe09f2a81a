// SPDX-License-Identifier: MIT
#include "processmetrics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <memory>

#include "fd.hpp"

namespace ramblet {

namespace {

// A small file of /proc whole; nothing when it cannot be read.
std::optional<std::string> procText(const char* path) {
    // O_CLOEXEC keeps the descriptor from a child the process may exec, and UniqueFd closes it on
    // every return below.
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char chunk[4096];
    // /proc files can come in short reads, so reading goes on until read() returns 0; the cap of
    // 64 reads of 4096 bytes returns a longer file cut at 256 KiB.
    for (int reads = 0; reads < 64; ++reads) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        // A read error throws away what was read so far.
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

std::optional<std::uint64_t> numberIn(std::string_view word) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // The whole word must be digits: an empty word, a sign, trailing characters or a value past
    // UINT64_MAX all give nothing.
    if (word.empty() || error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// The seconds since the epoch at which the system booted: /proc/stat's btime.
std::optional<std::uint64_t> bootTime() {
    const auto text = procText("/proc/stat");
    if (!text) return std::nullopt;
    const std::size_t at = text->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    // 7 is the length of "\nbtime ", so start is the first digit.
    const std::size_t start = at + 7;
    // On a last line with no newline, find gives npos, and substr takes the rest of the text.
    return numberIn(std::string_view(*text).substr(start, text->find('\n', start) - start));
}

std::uint64_t openDescriptors() {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
    if (!dir) return 0;
    std::uint64_t count = 0;
    // Bounded by the descriptor limit: each entry is one.
    while (const dirent* entry = ::readdir(dir.get()))
        if (entry->d_name[0] != '.') ++count;
    // The directory stream holds a descriptor of its own while it is listed, so it is taken off
    // the count; the names "." and ".." are already skipped.
    return count > 0 ? count - 1 : 0;  // less the directory's own, open while it is read
}

std::string number(double value) {
    std::array<char, 64> text{};
    const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value);
    // to_chars writes the shortest text that reads back as the same double; it fails only when 64
    // characters are too few.
    return error == std::errc() ? std::string(text.data(), end) : "NaN";
}

// One metric in the text format: a HELP line, a TYPE line, then the sample without labels.
void family(std::string& text, std::string_view name, std::string_view type, std::string_view help, const std::string& value) {
    text.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    text.append(name).append(" ").append(value).append("\n");
}

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view line) {
    // The last ')' ends the name, so a name such as "a) b" still leaves the state as the first
    // field after it.
    const std::size_t close = line.rfind(')');
    if (line.find('(') == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
    // After the name: the state (field 3), then fields 4 onwards, one space apart.
    std::string_view rest = line.substr(close + 1);
    std::array<std::string_view, 22> fields{};  // fields 3 to 24
    for (std::size_t i = 0; i < fields.size(); ++i) {
        while (rest.starts_with(' ')) rest.remove_prefix(1);
        // A field ends at a space or newline; end == 0 means the line ran out before field 24, and
        // the line is refused.
        const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        if (end == 0) return std::nullopt;
        fields[i] = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    // Field n is fields[n - 3]: utime 14, stime 15, starttime 22, vsize 23, rss 24.
    const auto user = numberIn(fields[11]), system = numberIn(fields[12]), start = numberIn(fields[19]),
               size = numberIn(fields[20]), rss = numberIn(fields[21]);
    if (!user || !system || !start || !size || !rss) return std::nullopt;
    return ProcStat{*user, *system, *start, *size, *rss};
}

std::optional<ProcessFigures> readProcessFigures() {
    const auto line = procText("/proc/self/stat");
    const auto stat = line ? parseProcStat(*line) : std::nullopt;
    const auto booted = bootTime();
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    // Any one missing figure makes the whole reading fail, but an unreadable fd directory only
    // gives 0 open descriptors.
    if (!stat || !booted || ticks <= 0 || page <= 0) return std::nullopt;
    ProcessFigures figures;
    // User plus system ticks over ticks per second: 250 + 50 ticks at 100 a second is 3.0 seconds.
    figures.cpuSeconds = static_cast<double>(stat->userTicks + stat->systemTicks) / static_cast<double>(ticks);
    // The resident size comes in pages: 1000 pages of 4096 bytes is 4,096,000 bytes.
    figures.residentBytes = stat->residentPages * static_cast<std::uint64_t>(page);
    figures.virtualBytes = stat->virtualBytes;
    figures.openFds = openDescriptors();
    rlimit files{};
    // The soft limit; maxFds stays 0 when getrlimit fails.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) figures.maxFds = files.rlim_cur;
    // Boot time plus the start ticks as seconds: booted at 1,000,000, started 500 ticks later at
    // 100 a second, gives 1,000,005.0.
    figures.startTimeSeconds = static_cast<double>(*booted) + static_cast<double>(stat->startTicks) / static_cast<double>(ticks);
    return figures;
}

std::string processMetricsText(const ProcessFigures& figures) {
    std::string text;
    family(text, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
           number(figures.cpuSeconds));
    family(text, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           std::to_string(figures.residentBytes));
    family(text, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", std::to_string(figures.virtualBytes));
    family(text, "process_open_fds", "gauge", "Number of open file descriptors.", std::to_string(figures.openFds));
    family(text, "process_max_fds", "gauge", "Maximum number of open file descriptors.", std::to_string(figures.maxFds));
    family(text, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
           number(figures.startTimeSeconds));
    return text;
}

}  // namespace ramblet
