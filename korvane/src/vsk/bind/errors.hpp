// The indexed VSK core's failures as Python exceptions that name the file,
// for the bindings of korvane.vsk.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "vsk/index.hpp"

namespace korvane {

// Runs run() and turns the core's failures into Python exceptions that name
// the file; run() releases the interpreter lock.
template <class Run>
auto translated(const std::string& name, Run&& run) -> decltype(run()) {
    try {
        return run();
    } catch (const VskContentError& e) {
        throw pybind11::value_error(name + ": " + e.what());
    } catch (const VskOsError& e) {
        pybind11::object err =
            e.error_number != 0
                ? pybind11::reinterpret_steal<pybind11::object>(PyObject_CallFunction(
                      PyExc_OSError, "isO", e.error_number, e.what(), pybind11::str(name).ptr()))
                : pybind11::reinterpret_steal<pybind11::object>(
                      PyObject_CallFunction(PyExc_OSError, "s", (name + ": " + e.what()).c_str()));
        if (!err) throw pybind11::error_already_set();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
        throw pybind11::error_already_set();
    } catch (const std::invalid_argument& e) {
        throw pybind11::value_error(name + ": " + e.what());
    } catch (const VskIndexTooLarge& e) {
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
