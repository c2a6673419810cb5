// Python to records: loading hit records from Python dicts and sequences.
//
// Written straight on the CPython API: these run once per element of large
// inputs. A loader returns false when the object does not convert, with no
// Python error left set; it throws error_already_set only for an exception
// that must end the call (a KeyboardInterrupt raised by a signal handler).
// Converting a value may run Python code (__float__, __index__, a sequence's
// __getitem__), so every object in use meanwhile is held by a reference of
// our own.
//
// The key strings of the record dicts and the signal poll are shared with the
// casting direction, tessal/bind/pycast.hpp.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/bind/py_ref.hpp"
#include "tessal.hpp"

namespace korvane {
namespace pyconv {

namespace py = pybind11;

// The fixed keys of the record dicts, interned once per process.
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

// Called once per element converted, in either direction. Every 4096th call
// runs the pending signal handlers, so that Ctrl-C ends a long conversion
// within a few milliseconds; an exception a handler raises (KeyboardInterrupt)
// ends the call. The count is shared by all calls; it is only touched with the
// interpreter lock held.
inline void poll_signals() {
    static unsigned count = 0;
    if ((++count & 4095u) == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// A float accepts only Python floats without implicit conversion, with it
// anything that has __float__ or __index__.
inline bool load_double(PyObject* o, bool convert, double& out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (!convert && !PyFloat_Check(o)) return false;
    const OwnedRef hold = OwnedRef::borrow(o);
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = v;
    return true;
}

// An int never accepts a Python float; without implicit conversion only ints
// and objects with __index__; always within the signed 32-bit range.
inline bool load_int(PyObject* o, bool convert, int& out) {
    if (PyFloat_Check(o)) return false;
    if (!convert && !PyLong_Check(o) && !PyIndex_Check(o)) return false;
    const OwnedRef hold = OwnedRef::borrow(o);
    const long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

// An analysis key: str (as UTF-8) or bytes.
inline bool load_key(PyObject* o, std::string& out) {
    if (PyUnicode_Check(o)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(o, &size);
        if (!data) {
            PyErr_Clear();
            return false;
        }
        out.assign(data, static_cast<std::size_t>(size));
        return true;
    }
    if (PyBytes_Check(o)) {
        out.assign(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
        return true;
    }
    return false;
}

// Looks a fixed key up; a missing key is reported as nullptr, no error set.
// The value is borrowed from the dict.
inline PyObject* item(PyObject* dict, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v && PyErr_Occurred()) PyErr_Clear();
    return v;
}

inline bool load_double_item(PyObject* dict, PyObject* key, bool convert, double& out) {
    PyObject* v = item(dict, key);
    return v && load_double(v, convert, out);
}

// Any sequence but str and bytes; every element must convert.
template <class T, class LoadElem>
bool load_sequence(PyObject* src, std::vector<T>& out, LoadElem load_elem) {
    if (!PySequence_Check(src) || PyUnicode_Check(src) || PyBytes_Check(src)) return false;
    out.clear();
    if (PyTuple_Check(src)) {
        // A tuple cannot change, and holds its items.
        const Py_ssize_t n = PyTuple_GET_SIZE(src);
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            poll_signals();
            out.emplace_back();
            if (!load_elem(PyTuple_GET_ITEM(src, i), out.back())) return false;
        }
        return true;
    }
    if (PyList_Check(src)) {
        out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(src)));
        // The size is read anew each step: converting an element may run
        // Python code that changes the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(src); ++i) {
            poll_signals();
            const OwnedRef o = OwnedRef::borrow(PyList_GET_ITEM(src, i));
            out.emplace_back();
            if (!load_elem(o.get(), out.back())) return false;
        }
        return true;
    }
    const Py_ssize_t n = PySequence_Size(src);
    if (n < 0) {
        PyErr_Clear();
        return false;
    }
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        poll_signals();
        const OwnedRef o = OwnedRef::steal(PySequence_GetItem(src, i));
        if (!o) {
            PyErr_Clear();
            return false;
        }
        out.emplace_back();
        if (!load_elem(o.get(), out.back())) return false;
    }
    return true;
}

// One-dimensional buffers of native doubles (numpy float64 arrays, typed
// memoryviews) are copied directly. Returns false when the object offers no
// such buffer; the caller then takes the general path.
inline bool load_double_buffer(PyObject* src, std::vector<double>& out) {
    if (!PyObject_CheckBuffer(src)) return false;
    BufferGuard buffer;
    if (!buffer.acquire(src, PyBUF_RECORDS_RO)) {
        PyErr_Clear();
        return false;
    }
    const Py_buffer& view = buffer.view();
    const char* f = view.format ? view.format : "B";
    if (*f == '@' || *f == '=' || (*f == '<' && PY_LITTLE_ENDIAN) || (*f == '>' && PY_BIG_ENDIAN))
        ++f;
    if (view.ndim != 1 || view.itemsize != sizeof(double) || std::strcmp(f, "d") != 0) return false;
    const Py_ssize_t n = view.shape[0];
    const Py_ssize_t stride = view.strides[0];
    out.resize(static_cast<std::size_t>(n));
    const char* p = static_cast<const char*>(view.buf);
    if (stride == static_cast<Py_ssize_t>(sizeof(double))) {
        if (n) std::memcpy(out.data(), p, static_cast<std::size_t>(n) * sizeof(double));
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(&out[i], p + i * stride, sizeof(double));
    }
    return true;
}

// The dicts of the casts, and dict displays written in the documented order,
// begin with their fixed keys, in order, as the interned key objects. For
// them the leading float fields are read in one pass over the entries rather
// than one lookup per key. A value is taken this way only when it is a float
// (or subclass), whose reading runs no Python code, so the dict cannot change
// during the pass. Returns false, having taken nothing for certain, when the
// dict does not begin that way; the caller then looks the keys up. `pos` is
// left after the last entry read.
template <std::size_t N>
inline bool load_leading_floats(PyObject* dict, PyObject* const (&names)[N],
                                double* const (&out)[N], Py_ssize_t& pos) {
    pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (std::size_t i = 0; i < N; ++i) {
        if (!PyDict_Next(dict, &pos, &key, &value) || key != names[i] || !PyFloat_Check(value))
            return false;
        *out[i] = PyFloat_AS_DOUBLE(value);
    }
    return true;
}

inline bool load_analyzed(PyObject* src, bool convert, AnalyzedHit& out) {
    if (!PyDict_Check(src)) return false;
    const Keys& k = keys();
    Py_ssize_t pos = 0;
    if (load_leading_floats(src, {k.pz, k.px, k.py, k.ke}, {&out.pz, &out.px, &out.py, &out.ke},
                            pos))
        return true;
    return load_double_item(src, k.pz, convert, out.pz) &&
           load_double_item(src, k.px, convert, out.px) &&
           load_double_item(src, k.py, convert, out.py) &&
           load_double_item(src, k.ke, convert, out.ke);
}

// A dict of analysis key -> result dict. Of a str and a bytes key with the
// same bytes, the one met first stays.
inline bool load_map(PyObject* src, bool convert, AnalyzedHits& out) {
    if (!PyDict_Check(src)) return false;
    out.clear();
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(src)));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    std::string name;
    while (PyDict_Next(src, &pos, &key, &value)) {
        if (!load_key(key, name)) return false;
        const OwnedRef hold = OwnedRef::borrow(value);
        AnalyzedHit hit;
        if (!load_analyzed(value, convert, hit)) return false;
        out.try_emplace(name, hit);
        // Last: a signal handler may change the dict, and no entry it hands
        // out is in use past this point.
        poll_signals();
    }
    return true;
}

// The optional "as_" and "flag" of a hit or a combined hit. `as_obj` is the
// value under "as_" when the caller has already found it, else nullptr.
inline bool load_optional(PyObject* src, bool convert, AnalyzedHits& as_, Flag& flag,
                          PyObject* as_obj = nullptr) {
    const Keys& k = keys();
    if (PyObject* m = as_obj ? as_obj : item(src, k.as_)) {
        const OwnedRef hold = OwnedRef::borrow(m);
        if (!load_map(m, convert, as_)) return false;
    }
    if (PyObject* f = item(src, k.flag)) {
        int value = 0;
        if (!load_int(f, convert, value)) return false;
        flag = make_flag(static_cast<std::int32_t>(value));
    }
    return true;
}

inline bool load_hit(PyObject* src, bool convert, Hit& out) {
    if (!PyDict_Check(src)) return false;
    const Keys& k = keys();
    Py_ssize_t pos = 0;
    if (load_leading_floats(src, {k.t, k.x, k.y}, {&out.t, &out.x, &out.y}, pos)) {
        // "as_" usually comes next.
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        PyObject* as_obj = PyDict_Next(src, &pos, &key, &value) && key == k.as_ ? value : nullptr;
        return load_optional(src, convert, out.as_, out.flag, as_obj);
    }
    return load_double_item(src, k.t, convert, out.t) &&
           load_double_item(src, k.x, convert, out.x) &&
           load_double_item(src, k.y, convert, out.y) &&
           load_optional(src, convert, out.as_, out.flag);
}

inline bool load_hits(PyObject* src, bool convert, Hits& out) {
    return load_sequence(src, out,
                         [convert](PyObject* o, Hit& h) { return load_hit(o, convert, h); });
}

inline bool load_combined(PyObject* src, bool convert, CombinedHit& out) {
    if (!PyDict_Check(src)) return false;
    PyObject* comb = item(src, keys().comb);
    if (!comb) return false;
    const OwnedRef hold = OwnedRef::borrow(comb);
    return load_hits(comb, convert, out.comb) && load_optional(src, convert, out.as_, out.flag);
}

inline bool load_combined_hits(PyObject* src, bool convert, CombinedHits& out) {
    return load_sequence(
        src, out, [convert](PyObject* o, CombinedHit& c) { return load_combined(o, convert, c); });
}

inline bool load_doubles(PyObject* src, bool convert, std::vector<double>& out) {
    if (!PySequence_Check(src) || PyUnicode_Check(src) || PyBytes_Check(src)) return false;
    if (load_double_buffer(src, out)) return true;
    return load_sequence(src, out,
                         [convert](PyObject* o, double& d) { return load_double(o, convert, d); });
}

inline bool load_ints(PyObject* src, bool convert, std::vector<int>& out) {
    return load_sequence(src, out,
                         [convert](PyObject* o, int& i) { return load_int(o, convert, i); });
}

}  // namespace pyconv
}  // namespace korvane
