// Casting: hit records to new Python dicts and lists.
//
// Straight on the CPython API: interned key strings, one str object per
// distinct analysis key of a result, lists and large dicts made at their
// final size.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "tessal.hpp"
#include "tessal_pykeys.hpp"

namespace korvane {
namespace pyconv {

namespace py = pybind11;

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
#if !defined(PYPY_VERSION) && PY_VERSION_HEX < 0x030D0000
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
