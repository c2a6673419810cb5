// Python binding of the operations on pulse columns in memory, and the
// typed results of the _vsk module's reads, part of the _vsk module.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace korvane {

// The columns of a pulse batch as read; _vsk.PulseColumns in Python, a named
// tuple of the arrays themselves, not copies.
struct PulseResult {
    pybind11::array_t<std::int64_t> event;
    pybind11::array_t<std::int32_t> channel;
    pybind11::array_t<std::int32_t> first;
    pybind11::array_t<std::int32_t> length;
    pybind11::array_t<std::int64_t> offset;
    pybind11::array_t<std::int16_t> samples;
};

// How far an index scan got; _vsk.ScanProgress in Python.
struct ScanProgress {
    bool complete = false;
    std::int64_t scanned = 0;  // bytes of events scanned so far
};

// The incomplete last event a scan dropped; _vsk.DroppedEvent in Python.
struct DroppedEvent {
    std::int64_t offset = 0;
    std::string reason;
};

// The results as the named tuples of the module.
pybind11::object to_python(const PulseResult& r);
pybind11::object to_python(const ScanProgress& p);
pybind11::object to_python(const DroppedEvent& d);

// Adds the result types, pulse_values and pulse_waves to the module.
void bind_pulses(pybind11::module_& m);

}  // namespace korvane
