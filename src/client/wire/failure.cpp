// SPDX-License-Identifier: MIT
#include "failure.hpp"

#include "errnotext.hpp"

namespace ramblet {

std::string failureText(const Failure& failure) {
    // With an errno of zero, the step text alone is the whole message.
    return failure.error ? "cannot " + failure.step + ": " + errnoText(failure.error) : failure.step;
}

}  // namespace ramblet
