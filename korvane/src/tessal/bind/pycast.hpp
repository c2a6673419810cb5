// Records to Python: casting hit records to new Python dicts and lists.
//
// Written straight on the CPython API: interned key strings, one str object
// per distinct analysis key of a result, lists and large dicts made at their
// final size. Every object under construction is held by an OwnedRef, so a
// cast that throws (a UnicodeDecodeError of a key, a failed allocation, a
// KeyboardInterrupt) leaves nothing behind. The cyclic garbage collector is
// paused while a result is built.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/bind/py_ref.hpp"
#include "tessal.hpp"
#include "tessal/bind/pyload.hpp"

namespace korvane {
namespace pyconv {

namespace py = pybind11;

// Pauses the cyclic garbage collector for its lifetime and turns it back on
// afterwards only if this guard turned it off, on every exit path.
//
// Building a result allocates many dicts and lists; each allocation counts
// towards the collector's thresholds, so a large result would set off
// collections of the oldest generation that walk every object the script
// holds, and none of them can free anything: the new objects are all
// reachable, and no Python code runs while they are built. Pausing is only
// done here, never while arguments are loaded, where Python code may run.
class CollectorPause {
public:
    CollectorPause() noexcept {
#if PY_VERSION_HEX >= 0x030A0000
        paused_ = PyGC_Disable() == 1;
#else
        const OwnedRef on = call_gc("isenabled");
        paused_ = on && PyObject_IsTrue(on.get()) == 1 && call_gc("disable");
#endif
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;
    ~CollectorPause() {
#if PY_VERSION_HEX >= 0x030A0000
        if (paused_) PyGC_Enable();
#else
        if (paused_) call_gc("enable");
#endif
    }

private:
#if PY_VERSION_HEX < 0x030A0000
    // Calls a function of the gc module, leaving any pending Python error as
    // it was; a failure gives no result and no error.
    static OwnedRef call_gc(const char* name) noexcept {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        OwnedRef result;
        const OwnedRef gc = OwnedRef::steal(PyImport_ImportModule("gc"));
        if (gc) result = OwnedRef::steal(PyObject_CallMethod(gc.get(), name, nullptr));
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return result;
    }
#endif
    bool paused_ = false;
};

// Takes over a new reference; a null one (a failed call) throws the pending
// Python error.
inline OwnedRef checked(PyObject* o) {
    if (!o) throw py::error_already_set();
    return OwnedRef::steal(o);
}

// The str objects of the analysis keys of one result. A result repeats the
// same few keys many times over (every combination of an event holds copies
// of the same hits, and the same joined keys), so each distinct key is
// decoded once and its one str object, hashed on first use, goes into every
// dict that needs it. The views point into the record being cast, which
// outlives the cache.
class KeyCache {
public:
    // A borrowed reference, valid while the cache lives.
    PyObject* get(const std::string& key) {
        const std::string_view view(key);
        auto it = strs_.find(view);
        if (it != strs_.end()) return it->second.get();
        OwnedRef s =
            checked(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
        return strs_.emplace(view, std::move(s)).first->second.get();
    }

private:
    std::unordered_map<std::string_view, OwnedRef> strs_;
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

inline OwnedRef new_dict(std::size_t n = 0) {
    PyObject* d = n > 5 ? dict_for(n) : PyDict_New();
    if (!d) {
        PyErr_Clear();
        py::pybind11_fail("Could not allocate dict object!");
    }
    return OwnedRef::steal(d);
}

inline OwnedRef new_list(std::size_t n) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(n));
    if (!l) {
        PyErr_Clear();
        py::pybind11_fail("Could not allocate list object!");
    }
    return OwnedRef::steal(l);
}

// Stores value under key. The value is an owner, never a raw new reference:
// whatever order the arguments of a call are evaluated in, a value already
// built is released when the evaluation of another argument throws.
inline void put(const OwnedRef& dict, PyObject* key, const OwnedRef& value) {
    if (PyDict_SetItem(dict.get(), key, value.get()) != 0) throw py::error_already_set();
}

inline OwnedRef new_float(double v) { return checked(PyFloat_FromDouble(v)); }

inline OwnedRef cast_analyzed(const AnalyzedHit& a) {
    const Keys& k = keys();
    OwnedRef d = new_dict();
    put(d, k.pz, new_float(a.pz));
    put(d, k.px, new_float(a.px));
    put(d, k.py, new_float(a.py));
    put(d, k.ke, new_float(a.ke));
    return d;
}

inline OwnedRef cast_map(const AnalyzedHits& as_, KeyCache& strs) {
    OwnedRef d = new_dict(as_.size());
    for (const auto& entry : as_) {
        poll_signals();
        PyObject* key = strs.get(entry.first);
        put(d, key, cast_analyzed(entry.second));
    }
    return d;
}

inline void put_optional(const OwnedRef& d, const AnalyzedHits& as_, const Flag& flag,
                         KeyCache& strs) {
    const Keys& k = keys();
    put(d, k.as_, cast_map(as_, strs));
    if (flag) put(d, k.flag, checked(PyLong_FromLong(*flag)));
}

inline OwnedRef cast_hit(const Hit& h, KeyCache& strs) {
    const Keys& k = keys();
    OwnedRef d = new_dict();
    put(d, k.t, new_float(h.t));
    put(d, k.x, new_float(h.x));
    put(d, k.y, new_float(h.y));
    put_optional(d, h.as_, h.flag, strs);
    return d;
}

template <class T, class CastElem>
OwnedRef cast_list(const std::vector<T>& v, KeyCache& strs, CastElem cast_elem) {
    OwnedRef l = new_list(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        poll_signals();
        // The list owns each item from here; the slots not yet filled are
        // null, which freeing a part-built list allows.
        PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), cast_elem(v[i], strs).release());
    }
    return l;
}

inline OwnedRef cast_combined(const CombinedHit& c, KeyCache& strs) {
    const Keys& k = keys();
    OwnedRef d = new_dict();
    put(d, k.comb,
        cast_list(c.comb, strs, [](const Hit& h, KeyCache& ks) { return cast_hit(h, ks); }));
    put_optional(d, c.as_, c.flag, strs);
    return d;
}

// Top-level casts: a new reference or a thrown error; one key cache per
// result, the collector paused throughout.
inline PyObject* cast_analyzed_result(const AnalyzedHit& a) {
    CollectorPause pause;
    return cast_analyzed(a).release();
}

inline PyObject* cast_hit_result(const Hit& h) {
    CollectorPause pause;
    KeyCache strs;
    return cast_hit(h, strs).release();
}

inline PyObject* cast_combined_result(const CombinedHit& c) {
    CollectorPause pause;
    KeyCache strs;
    return cast_combined(c, strs).release();
}

template <class T>
PyObject* cast_records_result(const std::vector<T>& v) {
    CollectorPause pause;
    KeyCache strs;
    if constexpr (std::is_same_v<T, Hit>) {
        return cast_list(v, strs, [](const Hit& h, KeyCache& ks) { return cast_hit(h, ks); })
            .release();
    } else {
        return cast_list(v, strs,
                         [](const CombinedHit& c, KeyCache& ks) { return cast_combined(c, ks); })
            .release();
    }
}

}  // namespace pyconv
}  // namespace korvane
