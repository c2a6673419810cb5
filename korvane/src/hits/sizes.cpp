/*
 * Refuses a result by its counted size before its columns are resized, first against the caller's
 * row limit, then against the machine's total memory.
 */
#include "hits/sizes.hpp"

#include <unistd.h>

#include <cstdlib>
#include <new>

#include "hits/hits.hpp"

namespace korvane {

std::uint64_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    // sysconf gives -1 on failure, which the casts below would turn into a huge size.
    if (pages <= 0 || page <= 0) return 0;
    return sat_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
}

void check_result_size(const char* operation, std::uint64_t rows, const std::string& what,
                       std::uint64_t max_rows, std::uint64_t bytes) {
    if (rows > max_rows)
        throw TooManyRows(std::string(operation) + " would give " + what +
                          ", more than max_rows = " + std::to_string(max_rows));
    const std::uint64_t memory = physical_memory();
    // Unknown memory (0) skips this check; otherwise every non-empty result would be refused.
    if (memory != 0 && bytes > memory)
        throw OutOfMemory(std::string(operation) + " would need " + count_text(bytes) +
                          " bytes for " + what + ", more than the " + std::to_string(memory) +
                          " bytes of this machine's memory");
}

}  // namespace korvane
