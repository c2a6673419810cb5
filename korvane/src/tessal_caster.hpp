// The pybind11 type casters of the hit module.
//
// Every translation unit that binds includes this header, so that all see the
// same specialisations. Records become plain dicts ("t", "x", "y", "as_",
// "flag"; "comb", "as_", "flag"; "pz", "px", "py", "ke"), vectors any sequence
// in and a new list out, the white list a `set`. Each caster only forwards:
// loading is in tessal/bind/pyload.hpp, casting in tessal/bind/pycast.hpp.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "tessal.hpp"
#include "tessal/bind/pycast.hpp"
#include "tessal/bind/pyload.hpp"

namespace pybind11 {
namespace detail {

template <>
struct type_caster<korvane::AnalyzedHit> {
    PYBIND11_TYPE_CASTER(korvane::AnalyzedHit, const_name("korvane.AnalyzedHit"));
    bool load(handle src, bool convert) {
        return korvane::pyconv::load_analyzed(src.ptr(), convert, value);
    }
    static handle cast(const korvane::AnalyzedHit& v, return_value_policy, handle) {
        return korvane::pyconv::cast_analyzed_result(v);
    }
};

template <>
struct type_caster<korvane::Hit> {
    PYBIND11_TYPE_CASTER(korvane::Hit, const_name("korvane.Hit"));
    bool load(handle src, bool convert) {
        return korvane::pyconv::load_hit(src.ptr(), convert, value);
    }
    static handle cast(const korvane::Hit& v, return_value_policy, handle) {
        return korvane::pyconv::cast_hit_result(v);
    }
};

template <>
struct type_caster<korvane::CombinedHit> {
    PYBIND11_TYPE_CASTER(korvane::CombinedHit, const_name("korvane.CombinedHit"));
    bool load(handle src, bool convert) {
        return korvane::pyconv::load_combined(src.ptr(), convert, value);
    }
    static handle cast(const korvane::CombinedHit& v, return_value_policy, handle) {
        return korvane::pyconv::cast_combined_result(v);
    }
};

template <>
struct type_caster<korvane::Hits> {
    PYBIND11_TYPE_CASTER(korvane::Hits,
                         const_name("List[") + make_caster<korvane::Hit>::name + const_name("]"));
    bool load(handle src, bool convert) {
        return korvane::pyconv::load_hits(src.ptr(), convert, value);
    }
    static handle cast(const korvane::Hits& v, return_value_policy, handle) {
        return korvane::pyconv::cast_records_result(v);
    }
};

template <>
struct type_caster<korvane::CombinedHits> {
    PYBIND11_TYPE_CASTER(korvane::CombinedHits, const_name("List[") +
                                                    make_caster<korvane::CombinedHit>::name +
                                                    const_name("]"));
    bool load(handle src, bool convert) {
        return korvane::pyconv::load_combined_hits(src.ptr(), convert, value);
    }
    static handle cast(const korvane::CombinedHits& v, return_value_policy, handle) {
        return korvane::pyconv::cast_records_result(v);
    }
};

// Arrays of times and positions; input only. Float64 buffers are copied in
// one piece, which the generic sequence caster cannot do.
template <>
struct type_caster<std::vector<double>> {
    PYBIND11_TYPE_CASTER(std::vector<double>,
                         const_name("List[") + make_caster<double>::name + const_name("]"));
    bool load(handle src, bool convert) {
        return korvane::pyconv::load_doubles(src.ptr(), convert, value);
    }
    static handle cast(const std::vector<double>&, return_value_policy, handle) = delete;
};

// Flag values; input only. Loaded as a hit's "flag" is, and interruptible.
template <>
struct type_caster<std::vector<int>> {
    PYBIND11_TYPE_CASTER(std::vector<int>,
                         const_name("List[") + make_caster<int>::name + const_name("]"));
    bool load(handle src, bool convert) {
        return korvane::pyconv::load_ints(src.ptr(), convert, value);
    }
    static handle cast(const std::vector<int>&, return_value_policy, handle) = delete;
};

// The white list: pybind11's set conversion (str or bytes elements), narrowed
// to a `set` or subclass; a frozenset does not convert.
template <>
struct type_caster<korvane::WhiteList> : set_caster<korvane::WhiteList, std::string> {
    static constexpr auto name =
        const_name("Set[") + make_caster<std::string>::name + const_name("]");
    // pybind11 calls load on this type, so hiding the base's load narrows it.
    bool load(handle src, bool convert) {  // NOLINT(bugprone-derived-method-shadowing-base-method)
        return PySet_Check(src.ptr()) &&
               set_caster<korvane::WhiteList, std::string>::load(src, convert);
    }
};

}  // namespace detail
}  // namespace pybind11
