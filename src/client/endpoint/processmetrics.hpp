// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ramblet {

// The standard process figures of a Prometheus client, read from /proc/self: CPU time, memory,
// descriptors and the start time.

// What /proc/self/stat says of the process, in its own units.
struct ProcStat {
    std::uint64_t userTicks = 0, systemTicks = 0;  // clock ticks
    std::uint64_t startTicks = 0;                  // after boot
    std::uint64_t virtualBytes = 0;
    std::uint64_t residentPages = 0;
};

// The line of /proc/PID/stat, whose second field, the command's name in parentheses, may hold
// spaces and parentheses of its own; nothing when it is not such a line.
std::optional<ProcStat> parseProcStat(std::string_view line);

struct ProcessFigures {
    double cpuSeconds = 0;
    std::uint64_t residentBytes = 0;
    std::uint64_t virtualBytes = 0;
    std::uint64_t openFds = 0;
    std::uint64_t maxFds = 0;
    double startTimeSeconds = 0;  // since the epoch
};

// This process's figures; nothing when /proc cannot be read.
std::optional<ProcessFigures> readProcessFigures();

// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds and process_start_time_seconds, each with HELP and TYPE.
std::string processMetricsText(const ProcessFigures& figures);

}  // namespace ramblet
