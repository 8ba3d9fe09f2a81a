// SPDX-License-Identifier: MIT
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace ramblet {

// Where a view writes its text, piece by piece, so that a run of many targets is written a
// target at a time rather than gathered whole first.
using TextSink = std::function<void(std::string_view piece)>;

// Calls `view` with a sink that gathers what it writes, and returns that.
template <class View>
std::string gathered(View&& view) {
    std::string text;
    view([&text](std::string_view piece) { text += piece; });
    return text;
}

}  // namespace ramblet
