// A column the core filled, handed to numpy without a copy: the array owns
// the vector's memory. Shared by the bindings that return columns.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace korvane {

// The array is read-only unless `writeable`: a result is not changed behind
// the back of the objects made from it, nor while a later call reads it
// without the GIL.
template <class V>
pybind11::array_t<typename V::value_type> to_numpy(V v, std::vector<pybind11::ssize_t> shape,
                                                   bool writeable = false) {
    using T = typename V::value_type;
    pybind11::array_t<T> out;
    if (v.empty()) {
        out = pybind11::array_t<T>(shape);
    } else {
        auto* heap = new V(std::move(v));
        pybind11::capsule owner(heap, [](void* p) { delete static_cast<V*>(p); });
        out = pybind11::array_t<T>(shape, heap->data(), owner);
    }
    if (!writeable) out.attr("setflags")(false);
    return out;
}

}  // namespace korvane
