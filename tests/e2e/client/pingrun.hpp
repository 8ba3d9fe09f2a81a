// SPDX-License-Identifier: MIT
#pragma once
// ramblet-ping run as a user runs it, and the figures read back from its JSON summary.
#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace ramblet::test {

inline std::string pingPath() { return RAMBLET_PING_BINARY; }

// ramblet-ping with `args`, to its exit or the timeout.
inline Result ping(std::vector<std::string> args, std::chrono::milliseconds timeout = 20s, SpawnOptions options = {}) {
    args.insert(args.begin(), pingPath());
    return runToExit(args, options, timeout);
}

// The value after "key": in a JSON summary, as text; "(missing)" when there is none.
inline std::string jsonText(const std::string& json, const std::string& key) {
    std::smatch match;
    if (!std::regex_search(json, match, std::regex("\"" + key + "\":([^,}]+)"))) return "(missing)";
    return match[1];
}

// The value of a count in a JSON summary; -1 when it is missing or no count.
inline std::int64_t jsonCount(const std::string& json, const std::string& key) {
    const std::string text = jsonText(json, key);
    return std::regex_match(text, std::regex(R"(\d+)")) ? std::stoll(text) : -1;
}

// How many times `needle` occurs in `text`, overlapping ones too.
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// A run's JSON output parsed; a failure of the test, and a discarded value, when it is no JSON.
inline nlohmann::json parsedJson(const std::string& text) {
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) ADD_FAILURE() << "not JSON: " << text;
    return json;
}

}  // namespace ramblet::test
