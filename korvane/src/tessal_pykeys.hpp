// The fixed key strings of the record dicts, interned once per process.
#pragma once

#include <pybind11/pybind11.h>

namespace korvane {
namespace pyconv {

namespace py = pybind11;

struct Keys {
    PyObject* t;
    PyObject* x;
    PyObject* y;
    PyObject* as_;
    PyObject* flag;
    PyObject* comb;
    PyObject* pz;
    PyObject* px;
    PyObject* py;
    PyObject* ke;
};

inline PyObject* interned(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return o;
}

// Made on first use (with the interpreter lock held) and kept for the life
// of the process.
inline const Keys& keys() {
    static const Keys k{interned("t"),    interned("x"),    interned("y"),  interned("as_"),
                        interned("flag"), interned("comb"), interned("pz"), interned("px"),
                        interned("py"),   interned("ke")};
    return k;
}

}  // namespace pyconv
}  // namespace korvane
