// A column the core filled, handed to numpy without a copy: the array owns
// the vector's memory. Shared by the bindings that return columns.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace korvane {

template <class V>
pybind11::array_t<typename V::value_type> to_numpy(V v, std::vector<pybind11::ssize_t> shape) {
    using T = typename V::value_type;
    if (v.empty()) return pybind11::array_t<T>(shape);
    auto* heap = new V(std::move(v));
    pybind11::capsule owner(heap, [](void* p) { delete static_cast<V*>(p); });
    return pybind11::array_t<T>(shape, heap->data(), owner);
}

}  // namespace korvane
