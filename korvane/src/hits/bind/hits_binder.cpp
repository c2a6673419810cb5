// The module korvane._hits: numpy arrays in, numpy arrays out. The Python
// face (korvane.hits) checks and converts every argument; this layer only
// views the arrays, runs the core without the interpreter lock and hands the
// core's columns to numpy without copying them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bind/numpy_column.hpp"
#include "common/bind/py_interrupt.hpp"
#include "hits/bind/pyload.hpp"
#include "hits/hits.hpp"

namespace py = pybind11;
using namespace korvane;

namespace {

template <class T>
using Arr = py::array_t<T, py::array::c_style>;

HitColumns view_hits(const std::vector<std::int64_t>& offsets, const Arr<double>& results,
                     const Arr<std::uint8_t>& mask, const std::optional<Arr<std::int32_t>>& flag,
                     const std::optional<Arr<std::uint8_t>>& flag_mask) {
    if (results.ndim() != 3 || results.shape(2) != 4 || mask.ndim() != 2 ||
        mask.shape(0) != results.shape(0) || mask.shape(1) != results.shape(1) || offsets.empty())
        throw std::invalid_argument("results must be (nhits, nkeys, 4) and mask (nhits, nkeys)");
    HitColumns h;
    h.offsets = offsets.data();
    h.nevents = offsets.size() - 1;
    h.nhits = static_cast<std::size_t>(results.shape(0));
    h.nkeys = static_cast<std::size_t>(results.shape(1));
    h.results = results.data();
    h.mask = mask.data();
    if (flag) {
        if (static_cast<std::size_t>(flag->size()) != h.nhits)
            throw std::invalid_argument("flag must have one value per hit");
        h.flag = flag->data();
    }
    if (flag_mask) {
        if (!flag || static_cast<std::size_t>(flag_mask->size()) != h.nhits)
            throw std::invalid_argument("flag_mask must have one value per hit");
        h.flag_mask = flag_mask->data();
    }
    return h;
}

KeyFilter key_filter(const std::optional<Arr<std::uint8_t>>& allowed) {
    KeyFilter f;
    if (allowed) {
        f.active = true;
        f.allowed.assign(allowed->data(), allowed->data() + allowed->size());
    }
    return f;
}

ChoiceFilter choice_filter(const std::optional<Arr<std::int32_t>>& tuples) {
    ChoiceFilter f;
    if (tuples) {
        f.active = true;
        f.tuples.assign(tuples->data(), tuples->data() + tuples->size());
    }
    return f;
}

// The columns of a result, each a numpy array over the core's memory, as
// named read-only fields: korvane.hits takes them by name.
struct ComboArrays {
    py::array event, members, flag, flag_mask, row_offsets, choices, sums;
};

struct BestArrays {
    py::array event, members, flag, flag_mask, choice, sums;
};

// The arrays of a run read from hit dicts; flag and flag_mask are None where
// no hit has a flag or every hit has one.
struct HitArrays {
    py::array offsets, t, x, y, results, mask;
    py::object flag, flag_mask;
    py::tuple keys;
};

BestArrays best_arrays(BestTable&& b) {
    const auto m = static_cast<py::ssize_t>(b.event.size());
    const auto r = static_cast<py::ssize_t>(b.r);
    BestArrays out;
    out.event = to_numpy(std::move(b.event), {m});
    out.members = to_numpy(std::move(b.members), {m, r});
    out.flag = to_numpy(std::move(b.flag), {m});
    out.flag_mask = to_numpy(std::move(b.flag_mask), {m});
    out.choice = to_numpy(std::move(b.choice), {m, r});
    out.sums = to_numpy(std::move(b.sums), {m, 4});
    return out;
}

// Work from which on a call is made interruptible (see common/bind/py_interrupt.hpp):
// some milliseconds of it.
constexpr std::uint64_t interruptible_work = std::uint64_t{1} << 17;

// Whether the r-combinations of the events' hits, each with up to nkeys**r
// key choices, reach interruptible_work, counted up to it.
bool large_run(const std::vector<std::int64_t>& offsets, int r, std::size_t nkeys) {
    if (r < 1) return false;
    std::uint64_t choices = 1;  // nkeys**r, stopped once it passes the threshold
    for (int i = 0; nkeys > 1 && i < r && choices <= interruptible_work; ++i) choices *= nkeys;
    choices = std::min(choices, interruptible_work + 1);
    std::uint64_t work = 0;
    for (std::size_t e = 0; e + 1 < offsets.size(); ++e) {
        const std::int64_t n = offsets[e + 1] - offsets[e];
        work += static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
        if (n >= r) {
            // C(n, r), stopped once it passes the threshold.
            const std::int64_t k = std::min<std::int64_t>(r, n - r);
            std::uint64_t c = 1;
            for (std::int64_t i = 1; i <= k && c <= interruptible_work; ++i)
                c = c * static_cast<std::uint64_t>(n - k + i) / static_cast<std::uint64_t>(i);
            work += std::min(std::min(c, interruptible_work + 1) * choices, interruptible_work + 1);
        }
        if (work > interruptible_work) return true;
    }
    return false;
}

std::vector<std::int64_t> copy_offsets(const Arr<std::int64_t>& offsets) {
    return std::vector<std::int64_t>(offsets.data(), offsets.data() + offsets.size());
}

ComboArrays py_combinations(const Arr<std::int64_t>& offsets, const Arr<double>& results,
                          const Arr<std::uint8_t>& mask,
                          const std::optional<Arr<std::int32_t>>& flag,
                          const std::optional<Arr<std::uint8_t>>& flag_mask, int r,
                          const std::optional<Arr<std::uint8_t>>& allowed, unsigned threads,
                          std::uint64_t max_rows) {
    const std::vector<std::int64_t> off = copy_offsets(offsets);
    const HitColumns h = view_hits(off, results, mask, flag, flag_mask);
    const KeyFilter keys = key_filter(allowed);
    ComboTable c = interruptible(large_run(off, r, h.nkeys), [&](const std::atomic<bool>* stop) {
        RunOptions o{threads, max_rows};
        o.stop = stop;
        return combinations(h, r, keys, o);
    });
    const auto m = static_cast<py::ssize_t>(c.event.size());
    const auto q = static_cast<py::ssize_t>(c.sums.size() / 4);
    const auto rr = static_cast<py::ssize_t>(c.r);
    ComboArrays out;
    out.event = to_numpy(std::move(c.event), {m});
    out.members = to_numpy(std::move(c.members), {m, rr});
    out.flag = to_numpy(std::move(c.flag), {m});
    out.flag_mask = to_numpy(std::move(c.flag_mask), {m});
    out.row_offsets = to_numpy(std::move(c.row_offsets), {m + 1});
    out.choices = to_numpy(std::move(c.choices), {q, rr});
    out.sums = to_numpy(std::move(c.sums), {q, 4});
    return out;
}

BestArrays py_best(const Arr<std::int64_t>& offsets, const Arr<double>& results,
                  const Arr<std::uint8_t>& mask, const std::optional<Arr<std::int32_t>>& flag,
                  const std::optional<Arr<std::uint8_t>>& flag_mask, int r,
                  const std::optional<Arr<std::uint8_t>>& allowed,
                  const std::optional<Arr<std::int32_t>>& tuples, unsigned threads,
                  std::uint64_t max_rows) {
    const std::vector<std::int64_t> off = copy_offsets(offsets);
    const HitColumns h = view_hits(off, results, mask, flag, flag_mask);
    const KeyFilter keys = key_filter(allowed);
    const ChoiceFilter choices = choice_filter(tuples);
    BestTable b = interruptible(large_run(off, r, h.nkeys), [&](const std::atomic<bool>* stop) {
        RunOptions o{threads, max_rows};
        o.stop = stop;
        return best(h, r, keys, choices, o);
    });
    return best_arrays(std::move(b));
}

BestArrays py_min_sqsum(const Arr<std::int64_t>& event, const Arr<std::int64_t>& members,
                       const Arr<std::int32_t>& flag, const Arr<std::uint8_t>& flag_mask,
                       const Arr<std::int64_t>& row_offsets, const Arr<std::int32_t>& choices,
                       const Arr<double>& sums, std::size_t nkeys,
                       const std::optional<Arr<std::int32_t>>& tuples, unsigned threads,
                       std::uint64_t max_rows) {
    ComboColumns c;
    c.nkeys = nkeys;
    c.ncombos = static_cast<std::size_t>(event.size());
    if (members.ndim() != 2 || choices.ndim() != 2 || members.shape(1) != choices.shape(1) ||
        static_cast<std::size_t>(members.shape(0)) != c.ncombos ||
        static_cast<std::size_t>(row_offsets.size()) != c.ncombos + 1 ||
        static_cast<std::size_t>(flag.size()) != c.ncombos ||
        static_cast<std::size_t>(flag_mask.size()) != c.ncombos || sums.ndim() != 2 ||
        sums.shape(1) != 4 || sums.shape(0) != choices.shape(0))
        throw std::invalid_argument("inconsistent combination arrays");
    c.r = static_cast<std::size_t>(members.shape(1));
    c.nrows = static_cast<std::size_t>(choices.shape(0));
    c.event = event.data();
    c.members = members.data();
    c.flag = flag.data();
    c.flag_mask = flag_mask.data();
    c.row_offsets = row_offsets.data();
    c.choices = choices.data();
    c.sums = sums.data();
    const ChoiceFilter f = choice_filter(tuples);
    BestTable b = interruptible(c.nrows > interruptible_work, [&](const std::atomic<bool>* stop) {
        RunOptions o{threads, max_rows};
        o.stop = stop;
        return min_sqsum(c, f, o);
    });
    return best_arrays(std::move(b));
}

py::array_t<std::uint8_t> py_disjoint(const Arr<std::int64_t>& event,
                                      const Arr<std::int64_t>& members, std::uint64_t seed,
                                      unsigned threads, const std::optional<Arr<double>>& order) {
    if (members.ndim() != 2 || members.shape(0) != event.size())
        throw std::invalid_argument("members must be (rows, r)");
    if (order && (order->ndim() != 1 || order->size() != event.size()))
        throw std::invalid_argument("order must hold one score per row");
    const auto n = static_cast<std::size_t>(event.size());
    const auto r = static_cast<std::size_t>(members.shape(1));
    const double* scores = order ? order->data() : nullptr;
    Column<std::uint8_t> keep =
        interruptible(n * (r + 1) > interruptible_work, [&](const std::atomic<bool>* stop) {
            return disjoint(event.data(), members.data(), n, r, seed, threads, 8192, scores, stop);
        });
    return to_numpy(std::move(keep), {static_cast<py::ssize_t>(n)});
}

// The joined key name of every row: member keys in member order with ","
// between them. Rows with the same choice share one str object.
py::array py_joined_keys(const Arr<std::int32_t>& choice, const std::vector<std::string>& keys) {
    if (choice.ndim() != 2) throw std::invalid_argument("choice must be (rows, r)");
    const auto m = static_cast<std::size_t>(choice.shape(0));
    const auto r = static_cast<std::size_t>(choice.shape(1));
    // numpy's own empty object array starts with None in every slot.
    py::array out = py::module_::import("numpy").attr("empty")(m, "object");
    auto** slot = static_cast<PyObject**>(out.mutable_data());
    const std::int32_t* c = choice.data();
    std::unordered_map<std::string, py::object> made;
    std::string row(r * sizeof(std::int32_t), '\0');
    for (std::size_t i = 0; i < m; ++i) {
        std::memcpy(&row[0], c + i * r, row.size());
        auto it = made.find(row);
        if (it == made.end()) {
            std::string joined;
            for (std::size_t s = 0; s < r; ++s) {
                const std::int32_t k = c[i * r + s];
                if (k < 0 || static_cast<std::size_t>(k) >= keys.size())
                    throw std::invalid_argument("choice[" + std::to_string(i) + ", " +
                                                std::to_string(s) + "] = " + std::to_string(k) +
                                                " is not a key index");
                if (s > 0) joined.push_back(',');
                joined += keys[static_cast<std::size_t>(k)];
            }
            it = made.emplace(row, py::str(joined)).first;
        }
        PyObject* old = slot[i];
        slot[i] = it->second.inc_ref().ptr();
        Py_XDECREF(old);
    }
    return out;
}

// The arrays of the hits of per-event lists of hit dicts, or None when some
// record does not load (korvane.hits then reads them in Python, naming the
// first bad one).
py::object py_from_records(const py::object& events, const py::object& keys) {
    std::optional<pyconv::LoadedHits> got = pyconv::load_run(events.ptr(), keys.ptr());
    if (!got) return py::none();
    py::list names;
    for (const std::string& k : got->keys) names.append(py::str(k));
    HitArrays out;
    out.offsets = std::move(got->offsets);
    out.t = std::move(got->t);
    out.x = std::move(got->x);
    out.y = std::move(got->y);
    out.results = std::move(got->results);
    out.mask = std::move(got->mask);
    out.flag = std::move(got->flag);
    out.flag_mask = std::move(got->flag_mask);
    out.keys = py::tuple(names);
    return py::cast(std::move(out));
}

}  // namespace

PYBIND11_MODULE(_hits, m) {
    m.doc() = "The C++ engine of korvane.hits; use korvane.hits, which checks the arguments.";
    py::register_exception<OutOfMemory>(m, "OutOfMemory", PyExc_MemoryError);

    py::class_<ComboArrays>(m, "ComboArrays")
        .def_readonly("event", &ComboArrays::event)
        .def_readonly("members", &ComboArrays::members)
        .def_readonly("flag", &ComboArrays::flag)
        .def_readonly("flag_mask", &ComboArrays::flag_mask)
        .def_readonly("row_offsets", &ComboArrays::row_offsets)
        .def_readonly("choices", &ComboArrays::choices)
        .def_readonly("sums", &ComboArrays::sums);
    py::class_<BestArrays>(m, "BestArrays")
        .def_readonly("event", &BestArrays::event)
        .def_readonly("members", &BestArrays::members)
        .def_readonly("flag", &BestArrays::flag)
        .def_readonly("flag_mask", &BestArrays::flag_mask)
        .def_readonly("choice", &BestArrays::choice)
        .def_readonly("sums", &BestArrays::sums);
    py::class_<HitArrays>(m, "HitArrays")
        .def_readonly("offsets", &HitArrays::offsets)
        .def_readonly("t", &HitArrays::t)
        .def_readonly("x", &HitArrays::x)
        .def_readonly("y", &HitArrays::y)
        .def_readonly("results", &HitArrays::results)
        .def_readonly("mask", &HitArrays::mask)
        .def_readonly("flag", &HitArrays::flag)
        .def_readonly("flag_mask", &HitArrays::flag_mask)
        .def_readonly("keys", &HitArrays::keys);


    m.def("combinations", &py_combinations, py::arg("offsets"), py::arg("results"), py::arg("mask"),
          py::arg("flag"), py::arg("flag_mask"), py::arg("r"), py::arg("allowed"),
          py::arg("threads"), py::arg("max_rows"));
    m.def("best", &py_best, py::arg("offsets"), py::arg("results"), py::arg("mask"),
          py::arg("flag"), py::arg("flag_mask"), py::arg("r"), py::arg("allowed"),
          py::arg("tuples"), py::arg("threads"), py::arg("max_rows"));
    m.def("min_sqsum", &py_min_sqsum, py::arg("event"), py::arg("members"), py::arg("flag"),
          py::arg("flag_mask"), py::arg("row_offsets"), py::arg("choices"), py::arg("sums"),
          py::arg("nkeys"), py::arg("tuples"), py::arg("threads"), py::arg("max_rows"));
    m.def("disjoint", &py_disjoint, py::arg("event"), py::arg("members"), py::arg("seed"),
          py::arg("threads"), py::arg("order") = py::none());
    m.def("joined_keys", &py_joined_keys, py::arg("choice"), py::arg("keys"));
    m.def("from_records", &py_from_records, py::arg("events"), py::arg("keys"));
}
