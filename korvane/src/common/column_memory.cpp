#include "common/column_memory.hpp"

#include <sys/mman.h>

#include <cstdlib>

namespace korvane {

void* column_memory(std::size_t bytes) {
    constexpr std::size_t huge = std::size_t{2} << 20;
    void* p = nullptr;
    if (bytes >= 2 * huge) {
        const std::size_t rounded = (bytes + huge - 1) / huge * huge;
        p = std::aligned_alloc(huge, rounded);
#ifdef MADV_HUGEPAGE
        if (p) madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
    } else {
        p = std::malloc(bytes ? bytes : 1);
    }
    if (!p) throw std::bad_alloc();
    return p;
}

void free_column_memory(void* p) noexcept { std::free(p); }

}  // namespace korvane
