// The module korvane.tessal: four functions, nine overloads, tried in this
// order. Arguments are converted with the interpreter lock held; the
// operations run without it.
#include <pybind11/pybind11.h>

#include "tessal.hpp"
#include "tessal_caster.hpp"

namespace py = pybind11;
using namespace korvane;

PYBIND11_MODULE(tessal, m) {
    py::list names;
    // Star imports take just the names in this list, so a function added below needs its name here
    // too.
    for (const char* name : {"zip_to_hits", "combine", "as_minsqsum", "filter_duphits"}) names.append(name);
    m.attr("__all__") = names;

    using ReleaseGil = py::call_guard<py::gil_scoped_release>;
    using D = std::vector<double>;

    // overload_cast picks one C++ signature, since the bare name is ambiguous. ReleaseGil spans
    // just the C++ call, after the arguments are loaded and before the result is cast, so the
    // operation must not touch Python objects.
    m.def("zip_to_hits", py::overload_cast<D, D, D>(&zip_to_hits), py::arg("t"), py::arg("x"),
          py::arg("y"), ReleaseGil());
    // flag has no default, so the argument count decides between the two forms.
    m.def("zip_to_hits", py::overload_cast<D, D, D, std::vector<int>>(&zip_to_hits), py::arg("t"),
          py::arg("x"), py::arg("y"), py::arg("flag"), ReleaseGil());

    m.def("combine", py::overload_cast<Hits, int>(&combine), py::arg("hits"), py::arg("r"), ReleaseGil());
    m.def("combine", py::overload_cast<Hits, int, const WhiteList&>(&combine), py::arg("hits"),
          py::arg("r"), py::arg("white_list"), ReleaseGil());

    // A dict can match only the single-record forms and a list only the sequence forms, because
    // load_combined requires a dict and load_sequence refuses one.
    m.def("as_minsqsum", py::overload_cast<CombinedHit>(&as_minsqsum), py::arg("hit"), ReleaseGil());
    m.def("as_minsqsum", py::overload_cast<CombinedHit, const WhiteList&>(&as_minsqsum),
          py::arg("hit"), py::arg("white_list"), ReleaseGil());
    m.def("as_minsqsum", py::overload_cast<CombinedHits>(&as_minsqsum), py::arg("hits"), ReleaseGil());
    m.def("as_minsqsum", py::overload_cast<CombinedHits, const WhiteList&>(&as_minsqsum),
          py::arg("hits"), py::arg("white_list"), ReleaseGil());

    // Not overloaded, so its plain address suffices.
    m.def("filter_duphits", &filter_duphits, py::arg("hits"), ReleaseGil());
}
