// Conversions between the hit records and Python dictionaries and lists.
//
// Every custom caster of the hit module lives here, so that every translation
// unit that binds sees the same specialisations. Records become plain dicts
// ("t", "x", "y", "as_", "flag"; "comb", "as_", "flag"; "pz", "px", "py",
// "ke"), vectors any sequence in and a new list out, the white list a `set`.
//
// The casts run once per element of large results, so they go straight to
// the CPython API: interned key strings made once per process, no temporary
// pybind11 objects per element, lists made at their final size.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessal.hpp"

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

// ---- loading ---------------------------------------------------------------
// A loader returns false when the object does not convert; no Python error is
// left set. Objects that may run Python code while converting are held by a
// reference of our own meanwhile.

// A float accepts only Python floats without implicit conversion, with it
// anything that has __float__ or __index__.
inline bool load_double(PyObject* o, bool convert, double& out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (!convert && !PyFloat_Check(o)) return false;
    Py_INCREF(o);
    const double v = PyFloat_AsDouble(o);
    Py_DECREF(o);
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
    Py_INCREF(o);
    const long long v = PyLong_AsLongLong(o);
    Py_DECREF(o);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

// An analysis key or white-list element: str (as UTF-8) or bytes.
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
        const Py_ssize_t n = PyTuple_GET_SIZE(src);
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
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
            PyObject* o = PyList_GET_ITEM(src, i);
            Py_INCREF(o);
            out.emplace_back();
            const bool ok = load_elem(o, out.back());
            Py_DECREF(o);
            if (!ok) return false;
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
        PyObject* o = PySequence_GetItem(src, i);
        if (!o) {
            PyErr_Clear();
            return false;
        }
        out.emplace_back();
        const bool ok = load_elem(o, out.back());
        Py_DECREF(o);
        if (!ok) return false;
    }
    return true;
}

// One-dimensional buffers of native doubles (numpy float64 arrays, typed
// memoryviews) are copied directly. Returns false when the object offers no
// such buffer; the caller then takes the general path.
inline bool load_double_buffer(PyObject* src, std::vector<double>& out) {
    if (!PyObject_CheckBuffer(src)) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(src, &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    const char* f = view.format ? view.format : "B";
    if (*f == '@' || *f == '=' || (*f == '<' && PY_LITTLE_ENDIAN) || (*f == '>' && PY_BIG_ENDIAN)) ++f;
    const bool fits = view.ndim == 1 && view.itemsize == sizeof(double) && std::strcmp(f, "d") == 0;
    if (fits) {
        const Py_ssize_t n = view.shape[0];
        const Py_ssize_t stride = view.strides[0];
        out.resize(static_cast<std::size_t>(n));
        const char* p = static_cast<const char*>(view.buf);
        if (stride == static_cast<Py_ssize_t>(sizeof(double))) {
            if (n) std::memcpy(out.data(), p, static_cast<std::size_t>(n) * sizeof(double));
        } else {
            for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(&out[i], p + i * stride, sizeof(double));
        }
    }
    PyBuffer_Release(&view);
    return fits;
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
inline bool load_leading_floats(PyObject* dict, PyObject* const (&names)[N], double* const (&out)[N],
                                Py_ssize_t& pos) {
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
    if (load_leading_floats(src, {k.pz, k.px, k.py, k.ke}, {&out.pz, &out.px, &out.py, &out.ke}, pos))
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
        Py_INCREF(value);
        AnalyzedHit hit;
        const bool ok = load_analyzed(value, convert, hit);
        Py_DECREF(value);
        if (!ok) return false;
        out.try_emplace(name, hit);
    }
    return true;
}

// The optional "as_" and "flag" of a hit or a combined hit. `as_obj` is the
// value under "as_" when the caller has already found it, else nullptr.
inline bool load_optional(PyObject* src, bool convert, AnalyzedHits& as_, Flag& flag,
                          PyObject* as_obj = nullptr) {
    const Keys& k = keys();
    if (PyObject* m = as_obj ? as_obj : item(src, k.as_)) {
        Py_INCREF(m);
        const bool ok = load_map(m, convert, as_);
        Py_DECREF(m);
        if (!ok) return false;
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
    return load_double_item(src, k.t, convert, out.t) && load_double_item(src, k.x, convert, out.x) &&
           load_double_item(src, k.y, convert, out.y) && load_optional(src, convert, out.as_, out.flag);
}

inline bool load_hits(PyObject* src, bool convert, Hits& out) {
    return load_sequence(src, out, [convert](PyObject* o, Hit& h) { return load_hit(o, convert, h); });
}

inline bool load_combined(PyObject* src, bool convert, CombinedHit& out) {
    if (!PyDict_Check(src)) return false;
    PyObject* comb = item(src, keys().comb);
    if (!comb) return false;
    Py_INCREF(comb);
    const bool ok = load_hits(comb, convert, out.comb);
    Py_DECREF(comb);
    return ok && load_optional(src, convert, out.as_, out.flag);
}

// ---- casting ---------------------------------------------------------------
// A cast returns a new reference or throws; a pending Python error (such as
// a UnicodeDecodeError of a key) travels as error_already_set.

inline PyObject* checked(PyObject* o) {
    if (!o) throw py::error_already_set();
    return o;
}

// The str objects of the analysis keys of one result. A result repeats the
// same few keys many times over (every combination of an event holds copies
// of the same hits, and the same joined keys), so each distinct key is
// decoded once and its one str object, hashed on first use, goes into every
// dict that needs it. The views point into the record being cast, which
// outlives the cache.
class KeyCache {
public:
    KeyCache() = default;
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;
    ~KeyCache() {
        for (auto& entry : strs_) Py_DECREF(entry.second);
    }

    // A borrowed reference, valid while the cache lives.
    PyObject* get(const std::string& key) {
        const std::string_view view(key);
        auto it = strs_.find(view);
        if (it != strs_.end()) return it->second;
        PyObject* s = checked(
            PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
        try {
            strs_.emplace(view, s);
        } catch (...) {
            Py_DECREF(s);
            throw;
        }
        return s;
    }

private:
    std::unordered_map<std::string_view, PyObject*> strs_;
};

// A dict with room for n items, so that filling it never resizes it.
inline PyObject* dict_for(std::size_t n) {
#if !defined(PYPY_VERSION) && PY_VERSION_HEX < 0x030E0000
    return _PyDict_NewPresized(static_cast<Py_ssize_t>(n));
#else
    (void)n;
    return PyDict_New();
#endif
}

inline py::object new_dict(std::size_t n = 0) {
    PyObject* d = n > 5 ? dict_for(n) : PyDict_New();
    if (!d) {
        PyErr_Clear();
        py::pybind11_fail("Could not allocate dict object!");
    }
    return py::reinterpret_steal<py::object>(d);
}

inline py::object new_list(std::size_t n) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(n));
    if (!l) {
        PyErr_Clear();
        py::pybind11_fail("Could not allocate list object!");
    }
    return py::reinterpret_steal<py::object>(l);
}

// Stores a new reference under key; the reference is consumed.
inline void put(const py::object& dict, PyObject* key, PyObject* value) {
    checked(value);
    const int rc = PyDict_SetItem(dict.ptr(), key, value);
    Py_DECREF(value);
    if (rc != 0) throw py::error_already_set();
}

inline PyObject* cast_analyzed(const AnalyzedHit& a) {
    const Keys& k = keys();
    py::object d = new_dict();
    put(d, k.pz, PyFloat_FromDouble(a.pz));
    put(d, k.px, PyFloat_FromDouble(a.px));
    put(d, k.py, PyFloat_FromDouble(a.py));
    put(d, k.ke, PyFloat_FromDouble(a.ke));
    return d.release().ptr();
}

inline PyObject* cast_map(const AnalyzedHits& as_, KeyCache& strs) {
    py::object d = new_dict(as_.size());
    for (const auto& entry : as_) put(d, strs.get(entry.first), cast_analyzed(entry.second));
    return d.release().ptr();
}

inline void put_optional(const py::object& d, const AnalyzedHits& as_, const Flag& flag,
                         KeyCache& strs) {
    const Keys& k = keys();
    put(d, k.as_, cast_map(as_, strs));
    if (flag) put(d, k.flag, PyLong_FromLong(*flag));
}

inline PyObject* cast_hit(const Hit& h, KeyCache& strs) {
    const Keys& k = keys();
    py::object d = new_dict();
    put(d, k.t, PyFloat_FromDouble(h.t));
    put(d, k.x, PyFloat_FromDouble(h.x));
    put(d, k.y, PyFloat_FromDouble(h.y));
    put_optional(d, h.as_, h.flag, strs);
    return d.release().ptr();
}

template <class T, class CastElem>
PyObject* cast_list(const std::vector<T>& v, KeyCache& strs, CastElem cast_elem) {
    py::object l = new_list(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(i), cast_elem(v[i], strs));
    return l.release().ptr();
}

inline PyObject* cast_combined(const CombinedHit& c, KeyCache& strs) {
    py::object d = new_dict();
    put(d, keys().comb, cast_list(c.comb, strs, [](const Hit& h, KeyCache& ks) { return cast_hit(h, ks); }));
    put_optional(d, c.as_, c.flag, strs);
    return d.release().ptr();
}

// Top-level casts: one key cache per result.
inline PyObject* cast_hit(const Hit& h) {
    KeyCache strs;
    return cast_hit(h, strs);
}

inline PyObject* cast_combined(const CombinedHit& c) {
    KeyCache strs;
    return cast_combined(c, strs);
}

template <class T>
PyObject* cast_records(const std::vector<T>& v) {
    KeyCache strs;
    if constexpr (std::is_same_v<T, Hit>) {
        return cast_list(v, strs, [](const Hit& h, KeyCache& ks) { return cast_hit(h, ks); });
    } else {
        return cast_list(v, strs, [](const CombinedHit& c, KeyCache& ks) { return cast_combined(c, ks); });
    }
}

}  // namespace pyconv
}  // namespace korvane

namespace pybind11 {
namespace detail {

template <>
struct type_caster<korvane::AnalyzedHit> {
    PYBIND11_TYPE_CASTER(korvane::AnalyzedHit, const_name("korvane.AnalyzedHit"));
    bool load(handle src, bool convert) { return korvane::pyconv::load_analyzed(src.ptr(), convert, value); }
    static handle cast(const korvane::AnalyzedHit& v, return_value_policy, handle) {
        return korvane::pyconv::cast_analyzed(v);
    }
};

template <>
struct type_caster<korvane::Hit> {
    PYBIND11_TYPE_CASTER(korvane::Hit, const_name("korvane.Hit"));
    bool load(handle src, bool convert) { return korvane::pyconv::load_hit(src.ptr(), convert, value); }
    static handle cast(const korvane::Hit& v, return_value_policy, handle) {
        return korvane::pyconv::cast_hit(v);
    }
};

template <>
struct type_caster<korvane::CombinedHit> {
    PYBIND11_TYPE_CASTER(korvane::CombinedHit, const_name("korvane.CombinedHit"));
    bool load(handle src, bool convert) { return korvane::pyconv::load_combined(src.ptr(), convert, value); }
    static handle cast(const korvane::CombinedHit& v, return_value_policy, handle) {
        return korvane::pyconv::cast_combined(v);
    }
};

template <>
struct type_caster<korvane::Hits> {
    PYBIND11_TYPE_CASTER(korvane::Hits, const_name("List[") + make_caster<korvane::Hit>::name + const_name("]"));
    bool load(handle src, bool convert) { return korvane::pyconv::load_hits(src.ptr(), convert, value); }
    static handle cast(const korvane::Hits& v, return_value_policy, handle) {
        return korvane::pyconv::cast_records(v);
    }
};

template <>
struct type_caster<korvane::CombinedHits> {
    PYBIND11_TYPE_CASTER(korvane::CombinedHits,
                         const_name("List[") + make_caster<korvane::CombinedHit>::name + const_name("]"));
    bool load(handle src, bool convert) {
        return korvane::pyconv::load_sequence(src.ptr(), value, [convert](PyObject* o, korvane::CombinedHit& c) {
            return korvane::pyconv::load_combined(o, convert, c);
        });
    }
    static handle cast(const korvane::CombinedHits& v, return_value_policy, handle) {
        return korvane::pyconv::cast_records(v);
    }
};

// Arrays of times and positions; input only.
template <>
struct type_caster<std::vector<double>> {
    PYBIND11_TYPE_CASTER(std::vector<double>, const_name("List[") + make_caster<double>::name + const_name("]"));
    bool load(handle src, bool convert) {
        PyObject* o = src.ptr();
        if (!PySequence_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o)) return false;
        if (korvane::pyconv::load_double_buffer(o, value)) return true;
        return korvane::pyconv::load_sequence(
            o, value, [convert](PyObject* e, double& d) { return korvane::pyconv::load_double(e, convert, d); });
    }
    static handle cast(const std::vector<double>&, return_value_policy, handle) = delete;
};

// Flag values; input only.
template <>
struct type_caster<std::vector<int>> {
    PYBIND11_TYPE_CASTER(std::vector<int>, const_name("List[") + make_caster<int>::name + const_name("]"));
    bool load(handle src, bool convert) {
        return korvane::pyconv::load_sequence(
            src.ptr(), value, [convert](PyObject* e, int& i) { return korvane::pyconv::load_int(e, convert, i); });
    }
    static handle cast(const std::vector<int>&, return_value_policy, handle) = delete;
};

// The white list: a set (or subclass) of str or bytes; a frozenset, list or
// tuple does not convert. Input only.
template <>
struct type_caster<korvane::WhiteList> {
    PYBIND11_TYPE_CASTER(korvane::WhiteList, const_name("Set[") + make_caster<std::string>::name + const_name("]"));
    bool load(handle src, bool) {
        PyObject* o = src.ptr();
        if (!PySet_Check(o)) return false;
        value.clear();
        value.reserve(static_cast<std::size_t>(PySet_GET_SIZE(o)));
        PyObject* it = PyObject_GetIter(o);
        if (!it) {
            PyErr_Clear();
            return false;
        }
        std::string s;
        bool ok = true;
        while (PyObject* e = PyIter_Next(it)) {
            ok = korvane::pyconv::load_key(e, s);
            Py_DECREF(e);
            if (!ok) break;
            value.insert(s);
        }
        Py_DECREF(it);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            ok = false;
        }
        return ok;
    }
    static handle cast(const korvane::WhiteList&, return_value_policy, handle) = delete;
};

}  // namespace detail
}  // namespace pybind11
