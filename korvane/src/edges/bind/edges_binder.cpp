// The module korvane._edges: numpy columns in, numpy columns out. The Python
// face (korvane.edges) checks and converts every argument; this layer only
// views the arrays and runs the core without the interpreter lock.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <tuple>
#include <vector>

#include "common/bind/named_tuple.hpp"
#include "edges/bind/pycast.hpp"
#include "edges/edges.hpp"

namespace py = pybind11;
using namespace korvane;

namespace {

// Turns numpy columns into the pointers and sizes the edge core takes, and its result columns back
// into numpy arrays. Both entry points, find and match, check that lengths agree, call the core
// with the interpreter lock released, and build Python objects only once the lock is held again.
// An argument of another dtype or memory layout is converted to a contiguous array of the wanted
// type rather than refused, so data() can be walked as a plain C array.
template <class T>
using Arr = py::array_t<T, py::array::c_style | py::array::forcecast>;

py::dict find(const Arr<std::int64_t>& event, const Arr<std::int32_t>& channel,
              const Arr<std::int32_t>& first, const Arr<std::int32_t>& length,
              const Arr<std::int64_t>& offset, const Arr<std::int16_t>& samples,
              std::int32_t nsamples, const std::vector<std::int32_t>& channels,
              const std::vector<ParamTuple>& params,
              const std::vector<std::tuple<double, double>>& calibration, unsigned threads) {
    const auto n = event.size();
    // The core gets one count, taken from event, for all five columns, so a shorter one would be
    // read past its end. size() counts elements and does not look at the shape.
    if (channel.size() != n || first.size() != n || length.size() != n || offset.size() != n) {
        throw py::value_error("pulses: event, channel, first, length and offset differ in length");
    }
    // Must come before the loop below, which indexes params and calibration by the position in
    // channels.
    if (params.size() != channels.size() || calibration.size() != channels.size()) {
        throw py::value_error("one set of parameters and one calibration per channel");
    }
    PulseArrays in;
    // These pointers borrow from the argument arrays, whose references live until find returns, so
    // they stay good while the lock is released.
    in.event = event.data();
    in.channel = channel.data();
    in.first = first.data();
    in.length = length.data();
    in.offset = offset.data();
    in.npulses = static_cast<std::size_t>(n);
    in.samples = samples.data();
    in.nsamples_total = static_cast<std::size_t>(samples.size());
    in.nsamples = nsamples;
    ChannelSetup setup;
    setup.channels = channels;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        setup.params.push_back(to_params(params[i]));
        setup.calibration.push_back({std::get<0>(calibration[i]), std::get<1>(calibration[i])});
    }
    // Declared outside the block so that the result outlives the release; edge_dict creates Python
    // objects and needs the lock back.
    EdgeColumns out;
    {
        // The destructor takes the lock again even when find_edges throws, so the exception is
        // translated with the lock held.
        py::gil_scoped_release unlocked;
        out = find_edges(in, setup, threads);
    }
    return edge_dict(std::move(out));
}

// The pairs of a match go to Python as a named tuple of columns (a struct
// sequence, as os.stat_result is): read-only fields that korvane.edges reads
// by name, made and read at the cost of a tuple's items.
PyStructSequence_Field match_fields[] = {
    {"reference", "int64 (n,): the row of each reference edge"},
    {"event", "int64 (n,): its event"},
    {"rows", "int64 (n, others): the matched row per other channel, -1 where none is"},
    {nullptr, nullptr}};
// The 3 counts the entries of match_fields before its null terminator; a new field changes both,
// and the list that match passes.
NamedTuple match_arrays{{"korvane._edges.MatchArrays", "The pairs of a match.", match_fields, 3}};

py::object match(const Arr<std::int64_t>& event, const Arr<std::int32_t>& channel,
                 const Arr<double>& time, std::int32_t reference,
                 const std::vector<std::int32_t>& others,
                 const std::vector<std::tuple<double, double>>& windows, unsigned threads) {
    const auto n = event.size();
    if (channel.size() != n || time.size() != n) {
        throw py::value_error("edges: event, channel and time differ in length");
    }
    if (windows.size() != others.size()) throw py::value_error("one window per channel");
    // Splits the windows into two columns parallel to others: (-5, 5) and (0, 20) give lo = {-5,
    // 0} and hi = {5, 20}.
    std::vector<double> lo, hi;
    for (const auto& w : windows) {
        lo.push_back(std::get<0>(w));
        hi.push_back(std::get<1>(w));
    }
    MatchColumns m;
    {
        py::gil_scoped_release unlocked;
        m = match_edges(event.data(), channel.data(), time.data(), static_cast<std::size_t>(n),
                        reference, others, lo, hi, threads);
    }
    // Read before the moves below, which may leave m.reference empty.
    const auto nref = static_cast<py::ssize_t>(m.reference.size());
    const auto k = static_cast<py::ssize_t>(others.size());
    // The columns follow the order of match_fields. With 3 reference edges and 2 other channels,
    // rows has shape (3, 2).
    return match_arrays({to_numpy(std::move(m.reference), {nref}),
                         to_numpy(std::move(m.event), {nref}),
                         to_numpy(std::move(m.rows), {nref, k})});
}

}  // namespace

PYBIND11_MODULE(_edges, m) {
    m.doc() = "Edge finding in zero-suppressed pulses: the native part of korvane.edges.";
    // Any exception other than std::invalid_argument leaves the lambda again, and pybind11 hands
    // it to the next translator.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const std::invalid_argument& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });
    match_arrays.add_to(m, "MatchArrays");
    m.def("find", &find, py::arg("event"), py::arg("channel"), py::arg("first"), py::arg("length"),
          py::arg("offset"), py::arg("samples"), py::arg("nsamples"), py::arg("channels"),
          py::arg("params"), py::arg("calibration"), py::arg("threads"));
    m.def("match", &match, py::arg("event"), py::arg("channel"), py::arg("time"),
          py::arg("reference"), py::arg("others"), py::arg("windows"), py::arg("threads"));
}
