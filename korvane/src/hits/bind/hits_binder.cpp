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

#include "common/bind/named_tuple.hpp"
#include "common/bind/numpy_column.hpp"
#include "common/bind/py_interrupt.hpp"
#include "hits/bind/pyload.hpp"
#include "hits/hits.hpp"

namespace py = pybind11;
using namespace korvane;

namespace {

// Without forcecast, pybind11 accepts only what numpy converts safely, and an array that is not
// row-major contiguous arrives as a contiguous copy. The code below relies on this when it walks
// data() as one flat block.
template <class T>
using Arr = py::array_t<T, py::array::c_style>;

// Nothing is copied: the returned columns point into the arguments' memory, so the offsets vector
// and the arrays must outlive every use of them. The callers keep them as locals or parameters
// until the core has returned.
HitColumns view_hits(const std::vector<std::int64_t>& offsets, const Arr<double>& results,
                     const Arr<std::uint8_t>& mask, const std::optional<Arr<std::int32_t>>& flag,
                     const std::optional<Arr<std::uint8_t>>& flag_mask) {
    // The ndim tests come first because shape(i) throws for an axis the array does not have. Empty
    // offsets are refused since size() - 1 below would wrap to a huge event count.
    if (results.ndim() != 3 || results.shape(2) != 4 || mask.ndim() != 2 ||
        mask.shape(0) != results.shape(0) || mask.shape(1) != results.shape(1) || offsets.empty())
        throw std::invalid_argument("results must be (nhits, nkeys, 4) and mask (nhits, nkeys)");
    HitColumns h;
    h.offsets = offsets.data();
    // One more offset than events: offsets {0, 3, 5} describe two events, with hits 0 to 2 and 3
    // to 4.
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
        // A flag_mask is accepted only together with a flag column, as it says which of those
        // flags count.
        if (!flag || static_cast<std::size_t>(flag_mask->size()) != h.nhits)
            throw std::invalid_argument("flag_mask must have one value per hit");
        h.flag_mask = flag_mask->data();
    }
    return h;
}

// None leaves the filter inactive, while an array makes it active even when it is empty. The
// values are copied, so the filter does not depend on the array's lifetime.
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
        // The tuples are stored flat in row-major order: {{0, 1}, {2, 2}} becomes 0, 1, 2, 2. The
        // tuple length is not kept here, so the core has to cut the list by its own r.
        f.tuples.assign(tuples->data(), tuples->data() + tuples->size());
    }
    return f;
}

// The results go to Python as named tuples of their columns (struct
// sequences, as os.stat_result is): read-only fields that korvane.hits reads
// by name, made and read at the cost of a tuple's items. Each column is a
// numpy array over the core's memory.
PyStructSequence_Field combo_fields[] = {
    {"event", "int64 (m,): the event of each combination"},
    {"members", "int64 (m, r): its hit indices"},
    {"flag", "int32 (m,): its largest member flag"},
    {"flag_mask", "uint8 (m,): whether a member has a flag"},
    {"row_offsets", "int64 (m + 1,): its key-choice rows"},
    {"choices", "int32 (rows, r): the key index of each member"},
    {"sums", "float64 (rows, 4): pz, px, py, ke summed"},
    {nullptr, nullptr}};
// The 7 counts the entries of combo_fields before the null terminator. It has to change with that
// list and with the values py_combinations passes, which are matched by position.
NamedTuple combo_arrays{
    {"korvane._hits.ComboArrays", "The columns of a combination table.", combo_fields, 7}};

// The order here is the order in which best_arrays hands over its columns; swapping two entries in
// only one place would mislabel the data without an error.
PyStructSequence_Field best_fields[] = {
    {"event", "int64 (m,): the event of each combination"},
    {"members", "int64 (m, r): its hit indices"},
    {"flag", "int32 (m,): its largest member flag"},
    {"flag_mask", "uint8 (m,): whether a member has a flag"},
    {"choice", "int32 (m, r): the chosen key index of each member"},
    {"sums", "float64 (m, 4): pz, px, py, ke summed"},
    {nullptr, nullptr}};
NamedTuple best_arrays_type{{"korvane._hits.BestArrays",
                             "The columns of a table of one key choice per combination.",
                             best_fields, 6}};

// Filled by position in py_from_records, so both lists must keep the same order.
PyStructSequence_Field hit_fields[] = {{"offsets", "int64 (nevents + 1,)"},
                                       {"t", "float64 (nhits,)"},
                                       {"x", "float64 (nhits,)"},
                                       {"y", "float64 (nhits,)"},
                                       {"results", "float64 (nhits, nkeys, 4)"},
                                       {"mask", "uint8 (nhits, nkeys)"},
                                       {"flag", "int32 (nhits,), or None: no hit has a flag"},
                                       {"flag_mask", "uint8 (nhits,), or None: every hit has one"},
                                       {"keys", "tuple of str: the key names"},
                                       {nullptr, nullptr}};
NamedTuple hit_arrays{
    {"korvane._hits.HitArrays", "The arrays of a run read from hit dicts.", hit_fields, 9}};

// Shared by py_best and py_min_sqsum, which both yield one row per combination. It takes the table
// as an rvalue because its columns are moved into the numpy arrays and it is used up afterwards.
py::object best_arrays(BestTable&& b) {
    // The length is read before the moves below, which empty the columns. As r comes from the
    // table and not from a column's size, an empty table still gets the shape (0, r).
    const auto m = static_cast<py::ssize_t>(b.event.size());
    const auto r = static_cast<py::ssize_t>(b.r);
    return best_arrays_type(
        {to_numpy(std::move(b.event), {m}), to_numpy(std::move(b.members), {m, r}),
         to_numpy(std::move(b.flag), {m}), to_numpy(std::move(b.flag_mask), {m}),
         to_numpy(std::move(b.choice), {m, r}), to_numpy(std::move(b.sums), {m, 4})});
}

// Work from which on a call is made interruptible (see common/bind/py_interrupt.hpp):
// some milliseconds of it.
constexpr std::uint64_t interruptible_work = std::uint64_t{1} << 17;

// Whether the r-combinations of the events' hits, each with up to nkeys**r
// key choices, reach interruptible_work, counted up to it.
bool large_run(const std::vector<std::int64_t>& offsets, int r, std::size_t nkeys) {
    // No estimate is made for such an r; the caller still passes it on to the core.
    if (r < 1) return false;
    std::uint64_t choices = 1;  // nkeys**r, stopped once it passes the threshold
    // The bound is tested before each multiplication, so the product passes it by at most one
    // factor. With 10 keys and r = 8 it runs 10, 100 and so on to 100000, then 1000000, and stops.
    // With one key the power stays 1 and the loop is skipped.
    for (int i = 0; nkeys > 1 && i < r && choices <= interruptible_work; ++i) choices *= nkeys;
    // Capped at 131073, one above the threshold, so the product with the equally capped c below is
    // about 2**34 and cannot overflow.
    choices = std::min(choices, interruptible_work + 1);
    std::uint64_t work = 0;
    for (std::size_t e = 0; e + 1 < offsets.size(); ++e) {
        const std::int64_t n = offsets[e + 1] - offsets[e];
        // The hits themselves count as work too, so many events with fewer than r hits can still
        // reach the threshold. The offsets have not been through the core yet: a decreasing pair
        // adds 0 instead of wrapping to a huge unsigned number.
        work += static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
        if (n >= r) {
            // C(n, r), stopped once it passes the threshold.
            const std::int64_t k = std::min<std::int64_t>(r, n - r);
            // After step i, c equals C(n - k + i, i), so each division is exact. For n = 5 and r =
            // 3, k is 2 and c goes 1, 4, 10. Using the smaller of r and n - r keeps the loop
            // short.
            std::uint64_t c = 1;
            for (std::int64_t i = 1; i <= k && c <= interruptible_work; ++i)
                c = c * static_cast<std::uint64_t>(n - k + i) / static_cast<std::uint64_t>(i);
            // Ten hits with r = 3 and 4 keys give 120 * 64 = 7680, and 7690 with the hits added
            // above; the 18th such event passes the threshold.
            work += std::min(std::min(c, interruptible_work + 1) * choices, interruptible_work + 1);
        }
        // Leaving here also keeps the sum small: it is at most the threshold when the next event
        // is added.
        if (work > interruptible_work) return true;
    }
    return false;
}

// view_hits stores a pointer into this vector, so a caller must hold the result in a named
// variable for as long as the view is used. The copy also keeps the offsets fixed while the core
// runs without the interpreter lock.
std::vector<std::int64_t> copy_offsets(const Arr<std::int64_t>& offsets) {
    return std::vector<std::int64_t>(offsets.data(), offsets.data() + offsets.size());
}

// Gives every key choice of each combination as a row of its own, so there are two lengths: m
// combinations and q rows, tied together by row_offsets.
py::object py_combinations(const Arr<std::int64_t>& offsets, const Arr<double>& results,
                           const Arr<std::uint8_t>& mask,
                           const std::optional<Arr<std::int32_t>>& flag,
                           const std::optional<Arr<std::uint8_t>>& flag_mask, int r,
                           const std::optional<Arr<std::uint8_t>>& allowed, unsigned threads,
                           std::uint64_t max_rows) {
    const std::vector<std::int64_t> off = copy_offsets(offsets);
    const HitColumns h = view_hits(off, results, mask, flag, flag_mask);
    const KeyFilter keys = key_filter(allowed);
    // The size estimate decides whether the call is made interruptible. The stop flag handed to
    // the lambda must reach the options, because the core polls it there.
    ComboTable c = interruptible(large_run(off, r, h.nkeys), [&](const std::atomic<bool>* stop) {
        RunOptions o{threads, max_rows};
        o.stop = stop;
        return combinations(h, r, keys, o);
    });
    // All three lengths are taken before the columns are moved out below.
    const auto m = static_cast<py::ssize_t>(c.event.size());
    // Each row holds four sums, so the row count is a quarter of the column's size.
    const auto q = static_cast<py::ssize_t>(c.sums.size() / 4);
    const auto rr = static_cast<py::ssize_t>(c.r);
    // The rows of combination i are row_offsets[i] up to, but not including, row_offsets[i + 1];
    // hence m + 1 entries, the last one closing the final combination.
    return combo_arrays({to_numpy(std::move(c.event), {m}), to_numpy(std::move(c.members), {m, rr}),
                         to_numpy(std::move(c.flag), {m}), to_numpy(std::move(c.flag_mask), {m}),
                         to_numpy(std::move(c.row_offsets), {m + 1}),
                         to_numpy(std::move(c.choices), {q, rr}),
                         to_numpy(std::move(c.sums), {q, 4})});
}

// Unlike py_combinations it returns one key choice per combination, so all its columns have m rows
// and no row_offsets are needed. When tuples are given, only those key choices compete, and a
// combination that fits none of them is left out.
py::object py_best(const Arr<std::int64_t>& offsets, const Arr<double>& results,
                   const Arr<std::uint8_t>& mask, const std::optional<Arr<std::int32_t>>& flag,
                   const std::optional<Arr<std::uint8_t>>& flag_mask, int r,
                   const std::optional<Arr<std::uint8_t>>& allowed,
                   const std::optional<Arr<std::int32_t>>& tuples, unsigned threads,
                   std::uint64_t max_rows) {
    const std::vector<std::int64_t> off = copy_offsets(offsets);
    const HitColumns h = view_hits(off, results, mask, flag, flag_mask);
    const KeyFilter keys = key_filter(allowed);
    const ChoiceFilter choices = choice_filter(tuples);
    // The estimate looks at neither filter, so it may call a run large although the filters leave
    // little of it.
    BestTable b = interruptible(large_run(off, r, h.nkeys), [&](const std::atomic<bool>* stop) {
        RunOptions o{threads, max_rows};
        o.stop = stop;
        return best(h, r, keys, choices, o);
    });
    return best_arrays(std::move(b));
}

// Picks one row per combination from a table that already exists, taking the columns
// py_combinations returns. The key count is a separate argument because the table holds only key
// indices.
py::object py_min_sqsum(const Arr<std::int64_t>& event, const Arr<std::int64_t>& members,
                        const Arr<std::int32_t>& flag, const Arr<std::uint8_t>& flag_mask,
                        const Arr<std::int64_t>& row_offsets, const Arr<std::int32_t>& choices,
                        const Arr<double>& sums, std::size_t nkeys,
                        const std::optional<Arr<std::int32_t>>& tuples, unsigned threads,
                        std::uint64_t max_rows) {
    ComboColumns c;
    c.nkeys = nkeys;
    c.ncombos = static_cast<std::size_t>(event.size());
    // Only shapes are compared; the values inside row_offsets, members and choices are not looked
    // at here. The ndim tests precede the shape calls that need a second axis. An empty table must
    // still bring one row offset.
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
    // The rows are already built, so their number is the measure of work and large_run is not
    // needed.
    BestTable b = interruptible(c.nrows > interruptible_work, [&](const std::atomic<bool>* stop) {
        RunOptions o{threads, max_rows};
        o.stop = stop;
        return min_sqsum(c, f, o);
    });
    return best_arrays(std::move(b));
}

// Returns one byte per row of the table, in row order. The scores are optional and, when given,
// must match the rows one to one.
py::array_t<std::uint8_t> py_disjoint(const Arr<std::int64_t>& event,
                                      const Arr<std::int64_t>& members, std::uint64_t seed,
                                      unsigned threads, const std::optional<Arr<double>>& order) {
    if (members.ndim() != 2 || members.shape(0) != event.size())
        throw std::invalid_argument("members must be (rows, r)");
    if (order && (order->ndim() != 1 || order->size() != event.size()))
        throw std::invalid_argument("order must hold one score per row");
    const auto n = static_cast<std::size_t>(event.size());
    const auto r = static_cast<std::size_t>(members.shape(1));
    // A null pointer tells the core that no scores were given.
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
    // The slots hold owned references, so every pointer written here must bring its own reference
    // and the one it replaces must be released.
    auto** slot = static_cast<PyObject**>(out.mutable_data());
    const std::int32_t* c = choice.data();
    // Keyed by the raw bytes of a row of choices. All rows have the same length, so equal bytes
    // mean equal choices.
    std::unordered_map<std::string, py::object> made;
    // One buffer of the row's size, overwritten for each row; the map keeps its own copy of the
    // key.
    std::string row(r * sizeof(std::int32_t), '\0');
    for (std::size_t i = 0; i < m; ++i) {
        std::memcpy(&row[0], c + i * r, row.size());
        auto it = made.find(row);
        // The indices are checked only when a row is new, which is enough: a repeated row has the
        // same bytes as one that already passed.
        if (it == made.end()) {
            std::string joined;
            for (std::size_t s = 0; s < r; ++s) {
                const std::int32_t k = c[i * r + s];
                if (k < 0 || static_cast<std::size_t>(k) >= keys.size())
                    throw std::invalid_argument("choice[" + std::to_string(i) + ", " +
                                                std::to_string(s) + "] = " + std::to_string(k) +
                                                " is not a key index");
                if (s > 0) joined.push_back(',');
                // With keys a and b, the row {1, 0} gives "b,a".
                joined += keys[static_cast<std::size_t>(k)];
            }
            it = made.emplace(row, py::str(joined)).first;
        }
        // The new reference is stored before the old one is dropped, so the slot never points to a
        // released object. The extra reference belongs to the array; the map's own goes away on
        // return, and the strings live on in the array.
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
    // A failed load is reported as None rather than as an exception, which lets the caller fall
    // back to its own reader.
    if (!got) return py::none();
    py::list names;
    for (const std::string& k : got->keys) names.append(py::str(k));
    // The values follow the order of hit_fields, with the key names last as a tuple.
    return hit_arrays({got->offsets, got->t, got->x, got->y, got->results, got->mask, got->flag,
                       got->flag_mask, py::tuple(names)});
}

}  // namespace

PYBIND11_MODULE(_hits, m) {
    m.doc() = "The C++ engine of korvane.hits; use korvane.hits, which checks the arguments.";
    // Derived from MemoryError, so Python code that catches MemoryError catches this as well.
    py::register_exception<OutOfMemory>(m, "OutOfMemory", PyExc_MemoryError);

    // The three result types are added when the module is imported, before any function that
    // returns them can be called.
    combo_arrays.add_to(m, "ComboArrays");
    best_arrays_type.add_to(m, "BestArrays");
    hit_arrays.add_to(m, "HitArrays");
    // No argument has a default, so callers must pass None explicitly for a missing flag,
    // flag_mask or allowed. The names are in the order of the C++ parameters and must stay so.
    m.def("combinations", &py_combinations, py::arg("offsets"), py::arg("results"), py::arg("mask"),
          py::arg("flag"), py::arg("flag_mask"), py::arg("r"), py::arg("allowed"),
          py::arg("threads"), py::arg("max_rows"));
    m.def("best", &py_best, py::arg("offsets"), py::arg("results"), py::arg("mask"),
          py::arg("flag"), py::arg("flag_mask"), py::arg("r"), py::arg("allowed"),
          py::arg("tuples"), py::arg("threads"), py::arg("max_rows"));
    m.def("min_sqsum", &py_min_sqsum, py::arg("event"), py::arg("members"), py::arg("flag"),
          py::arg("flag_mask"), py::arg("row_offsets"), py::arg("choices"), py::arg("sums"),
          py::arg("nkeys"), py::arg("tuples"), py::arg("threads"), py::arg("max_rows"));
    // Here alone an argument may be left out: order then is None and no scores reach the core.
    m.def("disjoint", &py_disjoint, py::arg("event"), py::arg("members"), py::arg("seed"),
          py::arg("threads"), py::arg("order") = py::none());
    m.def("joined_keys", &py_joined_keys, py::arg("choice"), py::arg("keys"));
    m.def("from_records", &py_from_records, py::arg("events"), py::arg("keys"));
}
