// Python binding of the VSK writer, part of the _vsk module.
#pragma once

#include <pybind11/pybind11.h>

namespace korvane {

// Adds encode_header, encode_file and write_file to the module.
void bind_write(pybind11::module_& m);

}  // namespace korvane
