// A column of trivially copyable values that grows as a sequential decoder
// appends to it: the room is made first (make_room), then values are written
// straight into it, with no per-value construction. Its memory comes from
// column_memory, so that large columns sit on huge pages. Plain C++.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "common/column_memory.hpp"

namespace korvane {

template <class T>
class GrowColumn {
    static_assert(std::is_trivially_copyable<T>::value, "columns hold plain values");

public:
    // The name the numpy conversion (and the standard containers) use.
    using value_type = T;  // NOLINT(readability-identifier-naming)

    GrowColumn() = default;
    GrowColumn(const GrowColumn&) = delete;
    GrowColumn& operator=(const GrowColumn&) = delete;
    GrowColumn(GrowColumn&& o) noexcept { swap(o); }
    GrowColumn& operator=(GrowColumn&& o) noexcept {
        GrowColumn(std::move(o)).swap(*this);
        return *this;
    }
    ~GrowColumn() { free_column_memory(data_, capacity_ * sizeof(T)); }

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    T* data() { return data_; }
    const T* data() const { return data_; }

    // Room for `capacity` values in all, keeping those there are.
    void reserve(std::size_t capacity) {
        if (capacity <= capacity_) return;
        if (capacity > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        T* fresh = static_cast<T*>(column_memory(capacity * sizeof(T)));
        if (size_) std::memcpy(fresh, data_, size_ * sizeof(T));
        free_column_memory(data_, capacity_ * sizeof(T));
        data_ = fresh;
        capacity_ = capacity;
    }
    // Within the room made: no check.
    void push_back(T v) { data_[size_++] = v; }
    // n more values, to be written by the caller (within the room made).
    T* extend(std::size_t n) {
        T* at = data_ + size_;
        size_ += n;
        return at;
    }
    // Drops the values from n on.
    void shrink_to(std::size_t n) {
        if (n < size_) size_ = n;
    }
    void swap(GrowColumn& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(capacity_, o.capacity_);
    }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace korvane
