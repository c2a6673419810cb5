// The dict road's records to the columnar engine's arrays: the hits of
// per-event lists of hit dicts, read with the dict road's own loaders
// (tessal/bind/pyload.hpp), so that the same values convert and, of a str and a
// bytes key with the same bytes, the one met first stays. Part of the binding
// of korvane._hits; needs the interpreter lock.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessal/bind/pyload.hpp"

namespace korvane {
namespace pyconv {

// The arrays of korvane.hits.Hits, or nothing when some record does not
// load (the caller then reads the records in Python, which names the first
// bad one).
struct LoadedHits {
    pybind11::array_t<std::int64_t> offsets;
    pybind11::array_t<double> t, x, y, results;
    pybind11::array_t<std::uint8_t> mask;
    pybind11::object flag, flag_mask;  // int32 and uint8 arrays, or None
    std::vector<std::string> keys;
};

// The items of a list or tuple (not str, bytes or dict), held; false for
// anything else.
inline bool items_of(PyObject* seq, std::vector<OwnedRef>& out) {
    out.clear();
    if (!PyList_Check(seq) && !PyTuple_Check(seq)) return false;
    const OwnedRef fast = OwnedRef::steal(PySequence_Fast(seq, "a list"));
    if (!fast) {
        PyErr_Clear();
        return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    PyObject** items = PySequence_Fast_ITEMS(fast.get());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(OwnedRef::borrow(items[i]));
    return true;
}

// A key's text: str as UTF-8, bytes when they are UTF-8 (as the Python face
// decodes them).
inline bool key_text(PyObject* key, std::string& out) {
    if (!load_key(key, out)) return false;
    if (PyBytes_Check(key)) {
        const OwnedRef check = OwnedRef::steal(
            PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "strict"));
        if (!check) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

inline std::optional<LoadedHits> load_run(PyObject* events, PyObject* given_keys) {
    namespace py = pybind11;
    std::vector<OwnedRef> evs;
    if (!items_of(events, evs)) return std::nullopt;
    std::vector<std::vector<OwnedRef>> per(evs.size());
    for (std::size_t e = 0; e < evs.size(); ++e) {
        if (!items_of(evs[e].get(), per[e])) return std::nullopt;
    }
    // The key names: given, or in the order they first appear.
    LoadedHits out;
    std::unordered_map<std::string, std::int32_t> index;
    const Keys& k = keys();
    std::string name;
    if (given_keys != Py_None) {
        std::vector<OwnedRef> ks;
        if (!items_of(given_keys, ks)) return std::nullopt;
        for (const OwnedRef& key : ks) {
            if (!PyUnicode_Check(key.get()) || !key_text(key.get(), name)) return std::nullopt;
            if (!index.emplace(name, static_cast<std::int32_t>(out.keys.size())).second)
                return std::nullopt;
            out.keys.push_back(name);
        }
    } else {
        for (const auto& ev : per) {
            for (const OwnedRef& hit : ev) {
                if (!PyDict_Check(hit.get())) return std::nullopt;
                PyObject* as_ = item(hit.get(), k.as_);
                if (!as_) continue;
                if (!PyDict_Check(as_)) return std::nullopt;
                Py_ssize_t pos = 0;
                PyObject* key = nullptr;
                PyObject* value = nullptr;
                while (PyDict_Next(as_, &pos, &key, &value)) {
                    if (!key_text(key, name)) return std::nullopt;
                    if (index.emplace(name, static_cast<std::int32_t>(out.keys.size())).second)
                        out.keys.push_back(name);
                }
            }
        }
    }
    std::size_t nhits = 0;
    for (const auto& ev : per) nhits += ev.size();
    const std::size_t nk = out.keys.size();
    const auto n = static_cast<py::ssize_t>(nhits);
    out.offsets = py::array_t<std::int64_t>(static_cast<py::ssize_t>(per.size() + 1));
    out.t = py::array_t<double>(n);
    out.x = py::array_t<double>(n);
    out.y = py::array_t<double>(n);
    out.results = py::array_t<double>({n, static_cast<py::ssize_t>(nk), py::ssize_t{4}});
    out.mask = py::array_t<std::uint8_t>({n, static_cast<py::ssize_t>(nk)});
    std::int64_t* off = out.offsets.mutable_data();
    double* t = out.t.mutable_data();
    double* x = out.x.mutable_data();
    double* y = out.y.mutable_data();
    double* res = out.results.mutable_data();
    std::uint8_t* mask = out.mask.mutable_data();
    if (nhits > 0 && nk > 0) {
        std::memset(res, 0, nhits * nk * 4 * sizeof(double));
        std::memset(mask, 0, nhits * nk);
    }
    std::vector<std::int32_t> flags(nhits, 0);
    std::vector<std::uint8_t> has_flag(nhits, 0);
    std::size_t with_flag = 0;
    std::size_t i = 0;
    off[0] = 0;
    Hit h;
    for (std::size_t e = 0; e < per.size(); ++e) {
        for (const OwnedRef& hit : per[e]) {
            h.as_.clear();
            h.flag.reset();
            // A bool is no flag here, though Python counts it as an int.
            if (!PyDict_Check(hit.get())) return std::nullopt;
            if (PyObject* f = item(hit.get(), k.flag); f && PyBool_Check(f)) return std::nullopt;
            if (!load_hit(hit.get(), true, h)) return std::nullopt;
            t[i] = h.t;
            x[i] = h.x;
            y[i] = h.y;
            for (const auto& [key, a] : h.as_) {
                const auto it = index.find(key);
                if (it == index.end()) return std::nullopt;
                const std::size_t c = static_cast<std::size_t>(it->second);
                double* r = res + (i * nk + c) * 4;
                r[0] = a.pz;
                r[1] = a.px;
                r[2] = a.py;
                r[3] = a.ke;
                mask[i * nk + c] = 1;
            }
            if (h.flag) {
                flags[i] = *h.flag;
                has_flag[i] = 1;
                ++with_flag;
            }
            ++i;
        }
        off[e + 1] = static_cast<std::int64_t>(i);
    }
    out.flag = py::none();
    out.flag_mask = py::none();
    if (with_flag > 0) {
        py::array_t<std::int32_t> f(n);
        if (nhits) std::memcpy(f.mutable_data(), flags.data(), nhits * sizeof(std::int32_t));
        out.flag = f;
        if (with_flag < nhits) {
            py::array_t<std::uint8_t> m(n);
            std::memcpy(m.mutable_data(), has_flag.data(), nhits);
            out.flag_mask = m;
        }
    }
    return out;
}

}  // namespace pyconv
}  // namespace korvane
