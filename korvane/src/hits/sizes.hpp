// Counting output sizes before anything is allocated: saturating arithmetic,
// and the checks against the caller's row limit and the machine's memory.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace korvane {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > kSaturated - b ? kSaturated : a + b;
}

inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kSaturated / b ? kSaturated : a * b;
}

// A count for a message: a saturated count reads as "more than 2**64 - 1".
inline std::string count_text(std::uint64_t n) {
    return n == kSaturated ? "more than 18446744073709551615" : std::to_string(n);
}

// Total physical memory of the machine in bytes (0 when unknown).
std::uint64_t physical_memory();

// Throws TooManyRows when rows > max_rows and OutOfMemory when bytes exceed
// the machine's memory; `what` describes the result for the message.
void check_result_size(const char* operation, std::uint64_t rows, const std::string& what,
                       std::uint64_t max_rows, std::uint64_t bytes);

}  // namespace korvane
