// Bytes that differ from position to position and do not compress: a resume at the
// wrong place shows in their hash, and a transfer of them takes as long as their size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tamsel::testing {

inline std::string varied_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 2463534242u; // xorshift32: the same bytes every run
    for (auto& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

} // namespace tamsel::testing
