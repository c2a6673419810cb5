// Memory for output columns that are filled once and handed to numpy: large
// blocks aligned to and advised for huge pages, so that filling them costs
// few page faults, and vectors that do not zero what they allocate. Plain
// C++, independent of Python.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace korvane {

// Memory for output columns: large blocks aligned to and advised for huge
// pages, so that filling them costs few page faults. Freed with
// free_column_memory, given the bytes asked for; a few large blocks freed
// lately are kept for the next columns of about their size.
void* column_memory(std::size_t bytes);
void free_column_memory(void* p, std::size_t bytes) noexcept;

// Allocates without value-initialising: output columns are filled in
// parallel, so zeroing them first on one thread would be wasted work.
template <class T>
struct DefaultInit : std::allocator<T> {
    // The names the allocator interface requires.
    template <class U>
    struct rebind {  // NOLINT(readability-identifier-naming)
        using other = DefaultInit<U>;  // NOLINT(readability-identifier-naming)
    };
    DefaultInit() = default;
    template <class U>
    DefaultInit(const DefaultInit<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(column_memory(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { free_column_memory(p, n * sizeof(T)); }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

template <class T>
using Column = std::vector<T, DefaultInit<T>>;

}  // namespace korvane
