// Conversions between the hit records and Python dictionaries and lists.
//
// Every custom caster of the hit module lives here, so that every translation
// unit that binds sees the same specialisations. Records become plain dicts
// ("t", "x", "y", "as_", "flag"; "comb", "as_", "flag"; "pz", "px", "py",
// "ke"), vectors any sequence in and a new list out, the white list a `set`.
//
// The conversions themselves are in tessal_pyload.hpp (Python to records)
// and tessal_pycast.hpp (records to Python), written straight on the CPython
// API: they run once per element of large results.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "tessal.hpp"
#include "tessal_pycast.hpp"
#include "tessal_pyload.hpp"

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
