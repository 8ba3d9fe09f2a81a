// SPDX-License-Identifier: MIT
#pragma once
// Standard error and debug mode as a test wants them, put back when it ends.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "fd.hpp"
#include "settings.hpp"

namespace ramblet::test {

// Sends this process's standard error into a pipe for the length of a test.
class CapturedStderr {
public:
    CapturedStderr() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0);
        read_ = UniqueFd(fds[0]);
        saved_ = UniqueFd(::dup(STDERR_FILENO));
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
    }
    ~CapturedStderr() { ::dup2(saved_.get(), STDERR_FILENO); }
    std::string text() {
        std::string out;
        char chunk[4096];
        for (ssize_t n; (n = ::read(read_.get(), chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
        return out;
    }

private:
    UniqueFd read_, saved_;
};

class DebugMode {
public:
    explicit DebugMode(bool on) : saved_(debugMode) { debugMode = on; }
    ~DebugMode() { debugMode = saved_; }

private:
    bool saved_;
};

}  // namespace ramblet::test
