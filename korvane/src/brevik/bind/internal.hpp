// What the parts of korvane.brevik share: the module state, the reader's
// object layout and the error helpers. Internal to the extension.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/bind/py_ref.hpp"
#include "vsk/format.hpp"

namespace korvane::brevik {

// Everything the extension keeps between calls: the keys of the event
// dictionaries (interned), the names the decoder calls through and the two
// types. Made once per process at the first import, every entry checked;
// it lives as long as the process, because readers and their iterators may
// outlive the module object.
struct ModuleState {
    OwnedRef globals;       // the module's dict: the decoder calls `zeros` through it
    OwnedRef zeros_key;     // "zeros"
    OwnedRef float64_name;  // "float64"
    OwnedRef tag_key;       // "tag"
    OwnedRef filename_key;  // "filename", the attribute repr shows
    OwnedRef channel_keys[mask_bits];  // "channel0" ... "channel31"
    OwnedRef reader_type;
    OwnedRef iterator_type;
};

// The state; set up before the module's types exist, so every reader and
// iterator finds it.
ModuleState& state();

// ---- reader ------------------------------------------------------------------

struct ReaderState {
    std::FILE* file = nullptr;
    std::string filename;  // UTF-8
    VskHeader header;
    std::uint64_t stream_id = 0;  // counts the streams opened; tells an iterator its stream is gone
    bool constructed = false;
    // The buffer of the streams opened by entering, made at the first entry;
    // it outlives every stream that uses it (each is closed before this goes).
    std::unique_ptr<char[]> stream_buffer;
};

struct ReaderObject {
    PyObject_HEAD
    ReaderState* st;
};

inline ReaderState& reader_of(PyObject* self) { return *reinterpret_cast<ReaderObject*>(self)->st; }

extern PyType_Spec reader_spec;
extern PyType_Spec iterator_spec;

// tp_iter of the reader: a new event iterator over `reader`.
PyObject* new_iterator(PyObject* reader);

// ---- errors ------------------------------------------------------------------

// Sets the Python exception for the C++ exception in flight (call in a catch).
void set_error_from_exception();

// Sets OSError "File is closed!"; returns nullptr.
PyObject* set_closed_error();

}  // namespace korvane::brevik
