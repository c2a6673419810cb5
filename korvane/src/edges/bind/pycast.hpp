// Conversions between the edge core's records and Python objects, shared by
// the modules that hand out edges (korvane._edges and korvane._vsk).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <tuple>
#include <utility>

#include "common/bind/numpy_column.hpp"
#include "edges/edges.hpp"

namespace korvane {

// (method code, fraction, delay, threshold, walk, dead_time, polarity), as
// korvane.edges passes them.
using ParamTuple = std::tuple<int, double, double, double, double, double, int>;

inline EdgeParams to_params(const ParamTuple& t) {
    EdgeParams p;
    p.method = static_cast<EdgeMethod>(std::get<0>(t));
    p.fraction = std::get<1>(t);
    p.delay = std::get<2>(t);
    p.threshold = std::get<3>(t);
    p.walk = std::get<4>(t);
    p.dead_time = std::get<5>(t);
    p.polarity = std::get<6>(t);
    return p;
}

inline pybind11::dict edge_dict(EdgeColumns&& e) {
    const auto n = static_cast<pybind11::ssize_t>(e.size());
    pybind11::dict d;
    d["event"] = to_numpy(std::move(e.event), {n});
    d["channel"] = to_numpy(std::move(e.channel), {n});
    d["time"] = to_numpy(std::move(e.time), {n});
    d["amplitude"] = to_numpy(std::move(e.amplitude), {n});
    d["integral"] = to_numpy(std::move(e.integral), {n});
    d["pulse"] = to_numpy(std::move(e.pulse), {n});
    return d;
}

}  // namespace korvane
