// SPDX-License-Identifier: MIT
#pragma once
// What every fuzz target needs: a failed check that stops the fuzzer, and values read off the
// input (zero-filled where it runs out).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz {

inline void require(bool condition) {
    if (!condition) __builtin_trap();
}

struct Input {
    const std::uint8_t* data;
    std::size_t size;

    template <class T>
    T take() {
        T value{};
        const std::size_t n = std::min(sizeof value, size);
        std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
};

}  // namespace fuzz
