// SPDX-License-Identifier: MIT
#pragma once
#include <string>

namespace ramblet {

// Why something could not be done: the step that failed, as the words after "cannot" ("bind to
// port 80 (--source-port)"), and the errno; with no errno the step says whole why a run is
// refused ("probe 127.0.0.1:9 twice: a target is listed once").
struct Failure {
    std::string step;
    int error = 0;
};

// "cannot bind to port 80 (--source-port): Permission denied", or the step alone without an errno.
std::string failureText(const Failure& failure);

}  // namespace ramblet
