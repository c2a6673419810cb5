// The indexed VSK core's failures as Python exceptions that name the file,
// for the bindings of korvane.vsk.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "vsk/errors.hpp"

namespace korvane {

// Raises the Python exception of a failure of the VSK core, naming the file:
// OSError for a failed call on the file (with its errno when there is one),
// ValueError for bad content and for a limit the file would pass.
[[noreturn]] inline void raise_vsk_error(const std::string& name, const VskError& e) {
    const std::string named = name + ": " + e.message();
    switch (e.fault()) {
        case VskFault::content:
        case VskFault::limit: throw pybind11::value_error(named);
        case VskFault::stream:
        case VskFault::system: break;
    }
    pybind11::object err =
        e.os_error() != 0
            ? pybind11::reinterpret_steal<pybind11::object>(PyObject_CallFunction(
                  PyExc_OSError, "isO", e.os_error(), e.message(), pybind11::str(name).ptr()))
            : pybind11::reinterpret_steal<pybind11::object>(
                  PyObject_CallFunction(PyExc_OSError, "s", named.c_str()));
    if (!err) throw pybind11::error_already_set();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw pybind11::error_already_set();
}

// Runs run() and turns the core's failures into Python exceptions that name
// the file; run() releases the interpreter lock.
template <class Run>
auto translated(const std::string& name, Run&& run) -> decltype(run()) {
    try {
        return run();
    } catch (const VskError& e) {
        raise_vsk_error(name, e);
    } catch (const std::invalid_argument& e) {
        throw pybind11::value_error(name + ": " + e.what());
    }
}

// Runs f with the interpreter lock released (see translated).
template <class F>
auto released(const std::string& name, F&& f) -> decltype(f()) {
    return translated(name, [&] {
        pybind11::gil_scoped_release unlocked;
        return f();
    });
}

}  // namespace korvane
