// Python binding of the operations on pulse columns in memory: converts the
// columns and the calibration without copying them and runs the core with
// the interpreter lock released. korvane.vsk.Pulses calls them.
#include "vsk/bind/pulse_binder.hpp"

#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "common/bind/named_tuple.hpp"
#include "vsk/bind/errors.hpp"
#include "vsk/pulse_columns.hpp"

namespace py = pybind11;

namespace korvane {

namespace {

// c_style makes the data one contiguous block that a plain pointer can walk. Leaving out forcecast
// limits conversion to NumPy's safe casts: int32 may become int64, but double is refused for
// int32.
template <class T>
using Column = py::array_t<T, py::array::c_style>;

// The calibration arrays, one entry per calibrated channel number.
PulseCalibration calibration_of(const Column<std::int32_t>& channels, const Column<double>& gain,
                                const Column<double>& baseline) {
    // Entry i of the three arrays describes one channel, and the copies below take each array by
    // its own size, so a mismatch has to be stopped here.
    if (gain.size() != channels.size() || baseline.size() != channels.size()) {
        throw py::value_error("calibration: channels, gain and baseline differ in length");
    }
    // The assign calls copy, so cal owns its entries and does not depend on the arrays.
    PulseCalibration cal;
    cal.channel.assign(channels.data(), channels.data() + channels.size());
    cal.gain.assign(gain.data(), gain.data() + gain.size());
    cal.baseline.assign(baseline.data(), baseline.data() + baseline.size());
    return cal;
}

// Borrows the arrays' memory, so they must outlive the view; the callers hold them as arguments
// until the core returns. event and first are left for the caller to set. samples has a length of
// its own, as it counts samples and not pulses.
PulseView view_of(const Column<std::int32_t>& channel, const Column<std::int64_t>& offset,
                  const Column<std::int32_t>& length, const Column<std::int16_t>& samples) {
    if (offset.size() != channel.size() || length.size() != channel.size()) {
        throw py::value_error("channel, offset and length differ in length");
    }
    PulseView v;
    v.channel = channel.data();
    v.offset = offset.data();
    v.length = length.data();
    v.npulses = static_cast<std::size_t>(channel.size());
    v.samples = samples.data();
    v.nsamples_total = static_cast<std::size_t>(samples.size());
    return v;
}

// Zeroed (and, for a large array, fresh zero pages from the system at no
// cost): a sample no pulse covers reads 0, never stale memory.
py::array_t<double> zeros(const std::vector<py::ssize_t>& shape) {
    py::tuple dims(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) dims[i] = shape[i];
    // Calls into Python, so the interpreter lock must be held. numpy.zeros makes float64 by
    // default, which already fits array_t<double>, so the array is returned without conversion.
    return py::module_::import("numpy").attr("zeros")(dims);
}

py::array_t<double> values(const Column<std::int32_t>& channel, const Column<std::int64_t>& offset,
                           const Column<std::int32_t>& length, const Column<std::int16_t>& samples,
                           const Column<std::int32_t>& channels, const Column<double>& gain,
                           const Column<double>& baseline) {
    const PulseView v = view_of(channel, offset, length, samples);
    const PulseCalibration cal = calibration_of(channels, gain, baseline);
    py::array_t<double> out = zeros({samples.size()});
    // The pointer is taken while the lock is held, so the released part works on plain memory
    // only.
    double* dst = out.mutable_data();
    // The label takes the place of a file name in error texts, which then begin with "values: ".
    released("values", [&] { pulse_values(v, cal, dst); });
    return out;
}

py::array_t<double> waves(const Column<std::int64_t>& event, const Column<std::int32_t>& channel,
                          const Column<std::int32_t>& first, const Column<std::int32_t>& length,
                          const Column<std::int64_t>& offset, const Column<std::int16_t>& samples,
                          const Column<std::int32_t>& channels, const Column<double>& gain,
                          const Column<double>& baseline, std::int64_t event_base,
                          std::size_t nevents, const std::vector<std::int32_t>& rows,
                          std::size_t nsamples) {
    PulseView v = view_of(channel, offset, length, samples);
    // view_of has already matched offset and length to channel, so these two tests make all five
    // pulse columns equally long.
    if (event.size() != channel.size() || first.size() != channel.size()) {
        throw py::value_error("event, channel and first differ in length");
    }
    v.event = event.data();
    v.first = first.data();
    const PulseCalibration cal = calibration_of(channels, gain, baseline);
    DenseLayout layout;
    layout.event_base = event_base;
    layout.nevents = nevents;
    layout.channels = rows;
    layout.nsamples = nsamples;
    // With 2 events, 3 entries in rows and 50 samples the shape is (2, 3, 50), which is 300
    // doubles in row-major order. A zero in any dimension gives an empty array.
    py::array_t<double> out =
        zeros({static_cast<py::ssize_t>(nevents), static_cast<py::ssize_t>(rows.size()),
               static_cast<py::ssize_t>(nsamples)});
    double* dst = out.mutable_data();
    released("to_waves", [&] { pulse_waves(v, cal, layout, dst); });
    return out;
}

// The closing null entry ends the list for CPython. The order must match the values in to_python,
// which are given by position.
PyStructSequence_Field pulse_fields[] = {
    {"event", "int64 (n,): the event of each pulse"},
    {"channel", "int32 (n,): its channel number"},
    {"first", "int32 (n,): its first sample in the waveform"},
    {"length", "int32 (n,): its number of samples"},
    {"offset", "int64 (n,): where its samples start in samples"},
    {"samples", "int16 (total,): the raw samples of every pulse"},
    {nullptr, nullptr}};
// The 6 counts the fields without the null entry; adding a field means changing this number, the
// list and to_python together.
NamedTuple pulse_columns{{"korvane._vsk.PulseColumns",
                          "The columns of a pulse batch as read, one row per stored pulse.",
                          pulse_fields, 6}};

PyStructSequence_Field progress_fields[] = {
    {"complete", "bool: the index holds every event of the file"},
    {"scanned", "int: the bytes of events scanned so far"},
    {nullptr, nullptr}};
NamedTuple scan_progress{{"korvane._vsk.ScanProgress",
                          "How far an index scan got: complete, and the bytes of events scanned.",
                          progress_fields, 2}};

PyStructSequence_Field dropped_fields[] = {{"offset", "int: the byte offset of the event"},
                                           {"reason", "str: why it is incomplete"},
                                           {nullptr, nullptr}};
NamedTuple dropped_event{{"korvane._vsk.DroppedEvent",
                          "The incomplete last event a scan dropped: its byte offset and why.",
                          dropped_fields, 2}};

}  // namespace

py::object to_python(const PulseResult& r) {
    return pulse_columns({r.event, r.channel, r.first, r.length, r.offset, r.samples});
}

py::object to_python(const ScanProgress& p) {
    return scan_progress({py::bool_(p.complete), py::int_(p.scanned)});
}

// The reason must be valid UTF-8, since py::str decodes it and raises otherwise.
py::object to_python(const DroppedEvent& d) {
    return dropped_event({py::int_(d.offset), py::str(d.reason)});
}

void bind_pulses(py::module_& m) {
    pulse_columns.add_to(m, "PulseColumns");
    scan_progress.add_to(m, "ScanProgress");
    dropped_event.add_to(m, "DroppedEvent");
    // The names are paired with the parameters of values by position. None has a default, so a
    // call must give all seven.
    m.def("pulse_values", &values, py::arg("channel"), py::arg("offset"), py::arg("length"),
          py::arg("samples"), py::arg("channels"), py::arg("gain"), py::arg("baseline"));
    // first and length share one type, so swapping their names here would still compile and would
    // mix up the two columns.
    m.def("pulse_waves", &waves, py::arg("event"), py::arg("channel"), py::arg("first"),
          py::arg("length"), py::arg("offset"), py::arg("samples"), py::arg("channels"),
          py::arg("gain"), py::arg("baseline"), py::arg("event_base"), py::arg("nevents"),
          py::arg("rows"), py::arg("nsamples"));
}

}  // namespace korvane
