// The VskReader type of korvane.brevik: construction, properties and the
// context-manager protocol. Decoding is in vsk_format, iteration in
// iterator.cpp.
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "brevik/bind/internal.hpp"

namespace korvane::brevik {

// The first lines are the text signature that inspect.signature reads; the
// interpreter keeps them out of __doc__.
const char reader_doc[] =
    "VskReader(filename)\n"
    "--\n"
    "\n"
    "Deserializer of VSK format\n"
    "\n"
    "Data format:\n"
    "    1. Header part\n"
    "        int32    header size (counted without this field)\n"
    "        int16    number of channels\n"
    "        int16    number of bytes\n"
    "        float64  sample interval\n"
    "        int32    number of samples\n"
    "        float64  unnamed\n"
    "        int16    unnamed\n"
    "        float64  unnamed\n"
    "        int16    unnamed\n"
    "        uint32   used channels (bit c set: channel c is used)\n"
    "        uint32   unnamed\n"
    "        int16    unnamed\n"
    "        n times, n the number of used channels:\n"
    "            int16    full scale\n"
    "            int16    offset\n"
    "            float64  gain\n"
    "            int16    baseline\n"
    "            int16    unnamed\n"
    "            int32    unnamed\n"
    "            int32    unnamed\n"
    "    2. Event part\n"
    "        events up to the end of the file, each:\n"
    "            int32    tag\n"
    "            float64  horpos\n"
    "            n times, once per used channel:\n"
    "                int16    number of partial pulses\n"
    "                for each partial pulse:\n"
    "                    int32    first index\n"
    "                    int32    length\n"
    "                    int16 x length  partial pulse\n"
    "\n"
    "    partial pulse = full pulse[first index:first index + length]\n"
    "    final wave = gain * (full pulse - baseline)\n"
    "\n"
    "Example:\n"
    "    with VskReader(filename) as r:\n"
    "        for d in r:\n"
    "            print(d)\n"
    "            break";

namespace {

const char no_reduce_msg[] =
    "VskReader has no default __reduce__ because its construction is non-trivial";

PyObject* reader_new(PyTypeObject* type, PyObject*, PyObject*) {
    OwnedRef self = OwnedRef::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto* st = new (std::nothrow) ReaderState;
    if (!st) return PyErr_NoMemory();
    reinterpret_cast<ReaderObject*>(self.get())->st = st;
    return self.release();
}

int reader_init(PyObject* self, PyObject* args, PyObject* kwds) {
    // Exactly one argument, `filename`, by position or by keyword.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* filename = nargs > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    Py_ssize_t given = nargs;
    if (kwds) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwds, &pos, &key, &value)) {
            if (!PyUnicode_Check(key) || PyUnicode_CompareWithASCIIString(key, "filename") != 0) {
                PyErr_Format(PyExc_TypeError, "VskReader() got an unexpected keyword argument '%S'",
                             key);
                return -1;
            }
            filename = value;
            ++given;
        }
    }
    if (given != 1) {
        PyErr_Format(PyExc_TypeError, "VskReader() takes exactly one argument (%zd given)", given);
        return -1;
    }
    ReaderState& st = reader_of(self);
    if (st.constructed) {
        // Iterators rely on the header staying as it was read.
        PyErr_SetString(PyExc_TypeError, "VskReader is already initialized");
        return -1;
    }
    if (!PyUnicode_CheckExact(filename)) {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     "filename", "str", Py_TYPE(filename)->tp_name);
        return -1;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(filename, &size);
    if (!utf8) return -1;
    try {
        std::string name(utf8, static_cast<std::size_t>(size));
        std::FILE* file = open_stream(name);
        if (!file) {
            PyErr_Format(PyExc_FileNotFoundError, "No such a file: %U!", filename);
            return -1;
        }
        VskHeader header;
        try {
            header = read_header(file);
        } catch (...) {
            std::fclose(file);  // the header error is the one to report
            throw;
        }
        close_stream(file);
        st.filename = std::move(name);
        st.header = std::move(header);
        st.constructed = true;
    } catch (...) {
        set_error_from_exception();
        return -1;
    }
    return 0;
}

// Closes a stream the reader still holds when it goes away; a failure can only
// be reported, on standard error.
void close_on_destroy(ReaderState& st, PyObject* context) {
    if (!st.file) return;
    std::FILE* file = st.file;
    st.file = nullptr;
    const int result = std::fclose(file);
    if (result != 0) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_Format(PyExc_OSError, "Fail to close a file: %d!", result);
        PyErr_WriteUnraisable(context);
        PyErr_Restore(type, value, tb);
    }
}

void reader_finalize(PyObject* self) {
    if (reinterpret_cast<ReaderObject*>(self)->st) close_on_destroy(reader_of(self), self);
}

void reader_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (type == reinterpret_cast<PyTypeObject*>(state().reader_type.get())) {
        // Subclass instances are finalized by the interpreter before this.
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    }
    auto* obj = reinterpret_cast<ReaderObject*>(self);
    if (obj->st) {
        // A subclass's __del__ replaces the finalizer: close here, naming the type.
        close_on_destroy(*obj->st, reinterpret_cast<PyObject*>(type));
        delete obj->st;
        obj->st = nullptr;
    }
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* reader_repr(PyObject* self) {
    // Through the attribute, so that a subclass's own filename shows; looked
    // up by the interned name, which the interpreter's attribute cache keeps
    // (a new name string per call would fill a cache slot each time).
    OwnedRef name = OwnedRef::steal(PyObject_GetAttr(self, state().filename_key.get()));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("VskReader(%S)", name.get());
}

// -- properties, in the documented order --

PyObject* get_filename(PyObject* self, void*) {
    const std::string& name = reader_of(self).filename;
    return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
}

PyObject* get_pos_begin(PyObject* self, void*) {
    return PyLong_FromLongLong(reader_of(self).header.pos_begin);
}

PyObject* get_pos_end(PyObject* self, void*) {
    return PyLong_FromLongLong(reader_of(self).header.pos_end);
}

PyObject* get_pos_cur(PyObject* self, void*) {
    std::FILE* file = reader_of(self).file;
    if (!file) return set_closed_error();
    const long pos = std::ftell(file);
    if (pos < 0) return PyErr_Format(PyExc_OSError, "Fail to seek a position: %ld!", pos);
    return PyLong_FromLong(pos);
}

PyObject* get_nchannels(PyObject* self, void*) {
    return PyLong_FromSize_t(reader_of(self).header.channels.size());
}

PyObject* get_nsamples(PyObject* self, void*) {
    return PyLong_FromLong(reader_of(self).header.nsamples);
}

PyObject* get_sample_interval(PyObject* self, void*) {
    return PyFloat_FromDouble(reader_of(self).header.sample_interval);
}

PyObject* get_channels(PyObject* self, void*) {
    const auto& channels = reader_of(self).header.channels;
    OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(channels.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        PyObject* c = PyLong_FromLong(channels[i]);
        if (!c) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), c);
    }
    return list.release();
}

// Adds key: value to dict; false with the Python error set on failure.
bool put(PyObject* dict, const char* key, OwnedRef value) {
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyObject* get_channel_info(PyObject* self, void*) {
    const auto& info = reader_of(self).header.channel_info;
    OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(info.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < info.size(); ++i) {
        const channel& ch = info[i];
        OwnedRef d = OwnedRef::steal(PyDict_New());
        if (!d || !put(d.get(), "fullscale", OwnedRef::steal(PyLong_FromLong(ch.fullscale))) ||
            !put(d.get(), "offset", OwnedRef::steal(PyLong_FromLong(ch.offset))) ||
            !put(d.get(), "baseline", OwnedRef::steal(PyLong_FromLong(ch.baseline))) ||
            !put(d.get(), "gain", OwnedRef::steal(PyFloat_FromDouble(ch.gain)))) {
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
    }
    return list.release();
}

PyGetSetDef reader_getset[] = {
    {"filename", get_filename, nullptr, "file name as given at construction", nullptr},
    {"pos_begin", get_pos_begin, nullptr, "byte offset of the first event", nullptr},
    {"pos_end", get_pos_end, nullptr, "end position: the file size in bytes", nullptr},
    {"pos_cur", get_pos_cur, nullptr, "current byte offset of the open stream", nullptr},
    {"nchannels", get_nchannels, nullptr, "number of used channels", nullptr},
    {"nsamples", get_nsamples, nullptr, "number of samples of a waveform", nullptr},
    {"sample_interval", get_sample_interval, nullptr, "sample interval", nullptr},
    {"channels", get_channels, nullptr, "used channel numbers, ascending (a new list)", nullptr},
    {"channel_info", get_channel_info, nullptr,
     "calibration of each used channel: dicts with fullscale, offset, baseline, gain", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// -- context manager --

PyObject* reader_enter(PyObject* self, PyObject*) {
    ReaderState& st = reader_of(self);
    if (st.file) {
        // Entering again: the old stream is closed first.
        std::FILE* old = st.file;
        st.file = nullptr;
        try {
            close_stream(old);
        } catch (...) {
            set_error_from_exception();
            return nullptr;
        }
    }
    if (!st.stream_buffer) {
        // Without it the stream reads through the library's smaller buffer.
        st.stream_buffer.reset(new (std::nothrow) char[event_stream_buffer_size]);
    }
    std::FILE* file = open_stream(st.filename, st.stream_buffer.get(), event_stream_buffer_size);
    if (!file) {
        OwnedRef name = OwnedRef::steal(PyBytes_FromStringAndSize(
            st.filename.data(), static_cast<Py_ssize_t>(st.filename.size())));
        if (!name) return nullptr;
        return PyErr_Format(PyExc_FileNotFoundError, "No such a file: %S!", name.get());
    }
    st.file = file;
    ++st.stream_id;
    return OwnedRef::borrow(self).release();
}

PyObject* reader_exit(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"exc_type", "exc_val", "exc_tb", nullptr};
    PyObject *exc_type, *exc_val, *exc_tb;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:__exit__", const_cast<char**>(kwlist),
                                     &exc_type, &exc_val, &exc_tb)) {
        return nullptr;
    }
    ReaderState& st = reader_of(self);
    if (!st.file) return set_closed_error();
    std::FILE* file = st.file;
    st.file = nullptr;  // a failed close still counts as closing
    try {
        close_stream(file);
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* reader_reduce(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, no_reduce_msg);
    return nullptr;
}

PyObject* reader_setstate(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, no_reduce_msg);
    return nullptr;
}

// Each docstring opens with the method's text signature, which
// inspect.signature reads. What the C API gives no signature of its own:
// __init__ and __new__ stay the interpreter's generic slot wrappers
// (self, /, *args, **kwargs), inspect.signature(VskReader) takes the class's
// line instead; the properties are not callables; the iterator's __next__ and
// __iter__ are slot wrappers with their fixed signatures.
PyMethodDef reader_methods[] = {
    {"__enter__", reader_enter, METH_NOARGS,
     "__enter__($self, /)\n--\n\nOpen the file for reading; return the reader."},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_exit)),
     METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, /, exc_type, exc_val, exc_tb)\n--\n\n"
     "Close the file; exceptions of the with block propagate."},
    {"__reduce__", reader_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\nRefused: a reader cannot be pickled or copied."},
    {"__setstate__", reader_setstate, METH_O,
     "__setstate__($self, state, /)\n--\n\nRefused: a reader cannot be pickled or copied."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_doc, const_cast<char*>(reader_doc)},
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_init, reinterpret_cast<void*>(reader_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(reader_finalize)},
    {Py_tp_repr, reinterpret_cast<void*>(reader_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(new_iterator)},
    {Py_tp_getset, reader_getset},
    {Py_tp_methods, reader_methods},
    {0, nullptr},
};

}  // namespace

// Before 3.8 the interpreter calls tp_finalize only for types that set
// Py_TPFLAGS_HAVE_FINALIZE; later versions ignore the flag.
PyType_Spec reader_spec = {"korvane.brevik.VskReader", sizeof(ReaderObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_FINALIZE,
                           reader_slots};

}  // namespace korvane::brevik
