// SPDX-License-Identifier: MIT
#include "writeall.hpp"

#include <unistd.h>

#include <cerrno>

namespace ramblet {

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        // An interrupted write is simply retried.
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write also counts as failure, which keeps the loop from spinning without
        // progress.
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace ramblet
