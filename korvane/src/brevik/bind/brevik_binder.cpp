// Python module korvane.brevik: the VskReader class over the VSK decoder.
// The binding converts and owns the Python side only; all decoding is in
// vsk_format. This file holds the module state, the error mapping and the
// module's setup; the reader and its iterator have files of their own.
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "brevik/bind/internal.hpp"
#include "vsk/errors.hpp"

namespace korvane::brevik {

namespace {

// Made at the first import and kept for the life of the process (see
// ModuleState); a later import in the same process reuses it.
ModuleState* the_state = nullptr;

#if PY_VERSION_HEX < 0x030A0000
// Before 3.10 PyType_FromSpec keeps a class's doc without its signature line,
// so inspect finds no signature of the class. The spec's whole doc is put
// back; __doc__, made from the shortened copy, stays as it is.
bool keep_signature(PyObject* type, const PyType_Spec& spec) {
    for (const PyType_Slot* slot = spec.slots; slot->slot != 0; ++slot) {
        if (slot->slot != Py_tp_doc) continue;
        const char* doc = static_cast<const char*>(slot->pfunc);
        const std::size_t size = std::strlen(doc) + 1;
        auto* copy = static_cast<char*>(PyObject_Malloc(size));
        if (!copy) {
            PyErr_NoMemory();
            return false;
        }
        std::memcpy(copy, doc, size);
        auto* t = reinterpret_cast<PyTypeObject*>(type);
        PyObject_Free(const_cast<char*>(t->tp_doc));
        t->tp_doc = copy;
    }
    return true;
}
#endif

// Makes every entry of a new state; false with the Python error set when one
// cannot be made.
bool fill(ModuleState& ms) {
    ms.zeros_key = OwnedRef::steal(PyUnicode_InternFromString("zeros"));
    ms.float64_name = OwnedRef::steal(PyUnicode_InternFromString("float64"));
    ms.tag_key = OwnedRef::steal(PyUnicode_InternFromString("tag"));
    ms.filename_key = OwnedRef::steal(PyUnicode_InternFromString("filename"));
    if (!ms.zeros_key || !ms.float64_name || !ms.tag_key || !ms.filename_key) return false;
    for (int c = 0; c < mask_bits; ++c) {
        PyObject* key = PyUnicode_FromFormat("channel%d", c);
        if (!key) return false;
        PyUnicode_InternInPlace(&key);
        ms.channel_keys[c] = OwnedRef::steal(key);
    }
    ms.reader_type = OwnedRef::steal(PyType_FromSpec(&reader_spec));
    if (!ms.reader_type) return false;
#if PY_VERSION_HEX < 0x030A0000
    if (!keep_signature(ms.reader_type.get(), reader_spec)) return false;
#endif
    ms.iterator_type = OwnedRef::steal(PyType_FromSpec(&iterator_spec));
    return static_cast<bool>(ms.iterator_type);
}

// Sets module.name = value; false with the Python error set on failure.
bool add(PyObject* module, const char* name, OwnedRef value) {
    if (!value || PyModule_AddObject(module, name, value.get()) < 0) return false;
    value.release();  // the module took it
    return true;
}

PyModuleDef brevik_def = {
    PyModuleDef_HEAD_INIT,
    "brevik",
    "Reader of VSK waveform files: see VskReader.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* init_module() {
    OwnedRef module = OwnedRef::steal(PyModule_Create(&brevik_def));
    if (!module) return nullptr;
    {
        OwnedRef numpy = OwnedRef::steal(PyImport_ImportModule("numpy"));
        if (!numpy ||
            !add(module.get(), "zeros",
                 OwnedRef::steal(PyObject_GetAttrString(numpy.get(), "zeros"))) ||
            !add(module.get(), "empty",
                 OwnedRef::steal(PyObject_GetAttrString(numpy.get(), "empty")))) {
            return nullptr;
        }
    }
    if (!the_state) {
        std::unique_ptr<ModuleState> ms(new (std::nothrow) ModuleState);
        if (!ms) return PyErr_NoMemory();
        if (!fill(*ms)) return nullptr;
        the_state = ms.release();
    }
    if (!add(module.get(), "VskReader", the_state->reader_type) ||
        !add(module.get(), "__all__", OwnedRef::steal(Py_BuildValue("[s]", "VskReader")))) {
        return nullptr;
    }
    // The decoder looks up `zeros` in the newest module's globals.
    the_state->globals = OwnedRef::borrow(PyModule_GetDict(module.get()));
    return module.release();
}

}  // namespace

ModuleState& state() { return *the_state; }

void set_error_from_exception() {
    try {
        throw;
    } catch (const VskError& e) {
        // A failed call on the stream is an OSError, bad content a ValueError.
        const bool os = e.fault() == VskFault::stream || e.fault() == VskFault::system;
        PyErr_SetString(os ? PyExc_OSError : PyExc_ValueError, e.message());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown error in the VSK decoder");
    }
}

PyObject* set_closed_error() {
    PyErr_SetString(PyExc_OSError, "File is closed!");
    return nullptr;
}

}  // namespace korvane::brevik

PyMODINIT_FUNC PyInit_brevik(void) { return korvane::brevik::init_module(); }
