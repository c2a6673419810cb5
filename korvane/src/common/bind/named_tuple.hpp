// Results of the binders as named tuples of their fields (struct sequences,
// as os.stat_result is): read-only fields that the Python faces read by
// name, made and read at the cost of a tuple's items.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace korvane {

// A named-tuple type: a static type made once, when its module first is
// imported (made the same way on every Python version the package supports).
struct NamedTuple {
    PyStructSequence_Desc desc;
    PyTypeObject type{};

    // Makes the type if it is not made yet and adds it to m as `name`.
    void add_to(pybind11::module_& m, const char* name) {
        if (type.tp_name == nullptr && PyStructSequence_InitType2(&type, &desc) != 0)
            throw pybind11::error_already_set();
        m.add_object(name, pybind11::reinterpret_borrow<pybind11::object>(
                               reinterpret_cast<PyObject*>(&type)));
    }

    // A tuple of this type holding `items`, one per field, in field order.
    pybind11::object operator()(std::initializer_list<pybind11::object> items) {
        pybind11::object out =
            pybind11::reinterpret_steal<pybind11::object>(PyStructSequence_New(&type));
        if (!out) throw pybind11::error_already_set();
        Py_ssize_t i = 0;
        for (const pybind11::object& item : items)
            PyStructSequence_SetItem(out.ptr(), i++, item.inc_ref().ptr());
        return out;
    }
};

}  // namespace korvane
