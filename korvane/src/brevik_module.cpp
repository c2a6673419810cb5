// Python module korvane.brevik: the VskReader class over the VSK decoder.
// The binding converts and owns the Python side only; all decoding is in
// vsk_format.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "vsk_format.hpp"

namespace {

// Gives Python a reader for VSK waveform files and an iterator that yields one dictionary per
// event. Constructing a reader opens the file just long enough to take in its header; entering it
// opens a separate stream for the events, and leaving closes that stream. On its first advance an
// iterator seeks the reader's stream to the first event; after that, each event gets an array from
// the module's `zeros`, which the decoder fills in place and whose rows become the channel
// entries. Iterators of one reader share its file position, and the stream counter tells them when
// their stream has been replaced. Module setup must make the interned keys and both types before
// any of this can run.
const char reader_doc[] =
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

const char no_reduce_msg[] =
    "VskReader has no default __reduce__ because its construction is non-trivial";
const char closed_msg[] = "File is closed!";

// ---- module state (single-phase module: one instance per interpreter) --------

PyObject* module_dict = nullptr;                          // globals the decoder calls
// Doubles as the mark that the names exist: module setup makes the keys only while this is null.
PyObject* tag_key = nullptr;                              // "tag"
PyObject* zeros_key = nullptr;                            // "zeros"
PyObject* float64_name = nullptr;                         // "float64"
// Indexed by channel number, not by the channel's place among the used ones.
PyObject* channel_keys[korvane::mask_bits] = {nullptr};   // "channel0" ... "channel31"
// This global holds its own reference, apart from the module's. The dealloc compares against it to
// tell plain readers from subclass instances.
PyTypeObject* reader_type = nullptr;
// Not added to the module; instances come from iterating a reader.
PyTypeObject* iterator_type = nullptr;

// Turns the C++ exception in flight into the Python exception.
void set_error_from_exception() {
    // Rethrowing recovers the exception's type, so this may be called only inside a catch block;
    // with no exception in flight, `throw;` ends the process.
    try {
        throw;
    } catch (const korvane::vsk_io_error& e) {
        PyErr_SetString(PyExc_OSError, e.what());
    } catch (const std::invalid_argument& e) {
        // This type and std::bad_alloc derive from std::exception, so their handlers must stand
        // before the general one, or bad content would surface as RuntimeError.
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        // The last handler lets nothing through: a C++ exception must not unwind into the
        // interpreter's C frames.
        PyErr_SetString(PyExc_RuntimeError, "unknown error in the VSK decoder");
    }
}

// Returns null so that a caller can raise and leave in one statement.
PyObject* set_closed_error() {
    PyErr_SetString(PyExc_OSError, closed_msg);
    return nullptr;
}

// ---- reader ------------------------------------------------------------------

struct reader_state {
    // Null whenever no stream is open, which is how the methods test for a closed reader.
    std::FILE* file = nullptr;
    // Kept because every entry opens the file again by name; the stream used at construction is
    // not kept.
    std::string filename;  // UTF-8
    // Filled once by reader_init and left unchanged, so properties and iterators can read it with
    // no stream open.
    korvane::vsk_header header;
    std::uint64_t stream_id = 0;  // counts the streams opened; tells an iterator its stream is gone
    // Set last in reader_init: a failed __init__ may be tried again, a successful one may not.
    bool constructed = false;
    // The buffer of the streams opened by entering, made at the first entry;
    // it outlives every stream that uses it (each is closed before this goes).
    std::unique_ptr<char[]> stream_buffer;
};

// The C++ state sits behind a pointer because tp_alloc hands out zeroed memory and runs no
// constructors. reader_new attaches it and reader_dealloc deletes it.
struct ReaderObject {
    PyObject_HEAD
    reader_state* st;
};

// Does not check for a null state, so it is valid only once reader_new has attached one; the
// finalizer and the dealloc test the pointer themselves first.
reader_state& state(PyObject* self) { return *reinterpret_cast<ReaderObject*>(self)->st; }

// The state is made here and not in reader_init, so that a subclass that never calls the base
// __init__ still has one for the methods to use.
PyObject* reader_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* st = new (std::nothrow) reader_state;
    if (!st) {
        // This runs the dealloc while st is still null from the zeroed allocation, which is why
        // the teardown code tests it.
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    reinterpret_cast<ReaderObject*>(self)->st = st;
    return self;
}

// Validates the argument, reads the header through a temporary stream and stores the results only
// after that stream has closed without error, so a failed call leaves the reader as it was.
int reader_init(PyObject* self, PyObject* args, PyObject* kwds) {
    // Exactly one argument, `filename`, by position or by keyword.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* filename = nargs > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    Py_ssize_t given = nargs;
    if (kwds) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwds, &pos, &key, &value)) {
            // An unknown keyword is reported before the count is checked: VskReader("a", mode=1)
            // complains about `mode`, not about two arguments.
            if (!PyUnicode_Check(key) || PyUnicode_CompareWithASCIIString(key, "filename") != 0) {
                PyErr_Format(PyExc_TypeError,
                             "VskReader() got an unexpected keyword argument '%S'", key);
                return -1;
            }
            // With VskReader("a", filename="b") this replaces the positional value, but given
            // becomes 2 and the call is refused below.
            filename = value;
            ++given;
        }
    }
    // Passing this check also proves that filename is not null, since the single argument came
    // either from the tuple or from the keyword.
    if (given != 1) {
        PyErr_Format(PyExc_TypeError, "VskReader() takes exactly one argument (%zd given)", given);
        return -1;
    }
    reader_state& st = state(self);
    if (st.constructed) {
        // Iterators rely on the header staying as it was read.
        PyErr_SetString(PyExc_TypeError, "VskReader is already initialized");
        return -1;
    }
    // Subclasses of str are refused too, as are path objects and bytes.
    if (!PyUnicode_CheckExact(filename)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     "filename", "str", Py_TYPE(filename)->tp_name);
        return -1;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(filename, &size);
    // A str with lone surrogates has no UTF-8 form; the conversion has then already set its own
    // error.
    if (!utf8) return -1;
    try {
        // The UTF-8 text belongs to the str object, so it is copied before being kept. Passing the
        // size preserves the whole text even with a null character inside.
        std::string name(utf8, static_cast<std::size_t>(size));
        std::FILE* file = korvane::open_stream(name);
        if (!file) {
            PyErr_Format(PyExc_FileNotFoundError, "No such a file: %U!", filename);
            return -1;
        }
        korvane::vsk_header header;
        try {
            header = korvane::read_header(file);
        } catch (...) {
            std::fclose(file);  // the header error is the one to report
            // Goes on to the outer handler, which sets the Python error.
            throw;
        }
        // Closed before anything is stored, because a failing close throws and must leave the
        // reader unconstructed.
        korvane::close_stream(file);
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
void close_on_destroy(reader_state& st, PyObject* context) {
    // Both the finalizer and the dealloc come here; once one has closed the stream, the other
    // finds null and does nothing.
    if (!st.file) return;
    std::FILE* file = st.file;
    // Cleared before the close because the pointer is invalid after fclose whatever it returns,
    // and reporting a failure may run Python code that reaches this reader.
    st.file = nullptr;
    const int result = std::fclose(file);
    if (result != 0) {
        PyObject *type, *value, *tb;
        // An object can be destroyed while another exception is propagating, so that one is set
        // aside here and put back after the report.
        PyErr_Fetch(&type, &value, &tb);
        PyErr_Format(PyExc_OSError, "Fail to close a file: %d!", result);
        PyErr_WriteUnraisable(context);
        PyErr_Restore(type, value, tb);
    }
}

// Runs while the object is still whole, so a failed close can be reported against the reader
// itself and not just its type.
void reader_finalize(PyObject* self) {
    if (reinterpret_cast<ReaderObject*>(self)->st) close_on_destroy(state(self), self);
}

void reader_dealloc(PyObject* self) {
    // Fetched first and released last: an instance of a heap type owns a reference to its type,
    // and tp_free is still needed after the state is gone.
    PyTypeObject* type = Py_TYPE(self);
    if (type == reader_type) {
        // Subclass instances are finalized by the interpreter before this.
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    }
    auto* obj = reinterpret_cast<ReaderObject*>(self);
    if (obj->st) {
        // A subclass's __del__ replaces the finalizer: close here, naming the type.
        close_on_destroy(*obj->st, reinterpret_cast<PyObject*>(type));
        // Frees the stream buffer along with the state, so it has to follow the close.
        delete obj->st;
        obj->st = nullptr;
    }
    type->tp_free(self);
    Py_DECREF(type);
}

// Goes through the attribute, so a subclass's own `filename` shows. %S applies str(), which adds
// no quotes: the result looks like VskReader(run1.vsk).
PyObject* reader_repr(PyObject* self) {
    PyObject* name = PyObject_GetAttrString(self, "filename");
    if (!name) return nullptr;
    PyObject* text = PyUnicode_FromFormat("VskReader(%S)", name);
    Py_DECREF(name);
    return text;
}

// -- properties, in the documented order --

PyObject* get_filename(PyObject* self, void*) {
    const std::string& name = state(self).filename;
    return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
}

PyObject* get_pos_begin(PyObject* self, void*) {
    // Comes from the stored header and so works on a closed reader, unlike pos_cur.
    return PyLong_FromLongLong(state(self).header.pos_begin);
}

PyObject* get_pos_end(PyObject* self, void*) {
    return PyLong_FromLongLong(state(self).header.pos_end);
}

PyObject* get_pos_cur(PyObject* self, void*) {
    std::FILE* file = state(self).file;
    if (!file) return set_closed_error();
    // ftell gives the logical read position, not how far the buffer has read ahead. It moves with
    // whichever iterator advanced last.
    const long pos = std::ftell(file);
    // PyErr_Format always returns null, so its result can be returned directly.
    if (pos < 0) return PyErr_Format(PyExc_OSError, "Fail to seek a position: %ld!", pos);
    return PyLong_FromLong(pos);
}

PyObject* get_nchannels(PyObject* self, void*) {
    // Also the number of rows in each event's array.
    return PyLong_FromSize_t(state(self).header.channels.size());
}

PyObject* get_nsamples(PyObject* self, void*) { return PyLong_FromLong(state(self).header.nsamples); }

PyObject* get_sample_interval(PyObject* self, void*) {
    return PyFloat_FromDouble(state(self).header.sample_interval);
}

// Builds a fresh list per access, so changing the result does not touch the header that decoding
// relies on.
PyObject* get_channels(PyObject* self, void*) {
    const auto& channels = state(self).header.channels;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(channels.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        PyObject* c = PyLong_FromLong(channels[i]);
        if (!c) {
            // A partly filled list may be dropped: its unset items are null and list destruction
            // skips them.
            Py_DECREF(list);
            return nullptr;
        }
        // Takes over the reference to c, so there is no decref; this is meant only for filling a
        // new list.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), c);
    }
    return list;
}

// Adds key: value to dict and drops the reference to value; false on failure.
bool put(PyObject* dict, const char* key, PyObject* value) {
    // A null value means that creating it failed with the error already set, which lets callers
    // pass the creating call straight in.
    if (!value) return false;
    const int rc = PyDict_SetItemString(dict, key, value);
    // The dictionary takes a reference of its own, so this one is dropped whether or not the
    // insertion worked.
    Py_DECREF(value);
    return rc == 0;
}

PyObject* get_channel_info(PyObject* self, void*) {
    const auto& info = state(self).header.channel_info;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(info.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < info.size(); ++i) {
        const korvane::channel& ch = info[i];
        PyObject* d = PyDict_New();
        // The chain stops at the first failure, so no further value is created while a Python
        // error is pending.
        if (!d || !put(d, "fullscale", PyLong_FromLong(ch.fullscale)) ||
            !put(d, "offset", PyLong_FromLong(ch.offset)) ||
            !put(d, "baseline", PyLong_FromLong(ch.baseline)) ||
            !put(d, "gain", PyFloat_FromDouble(ch.gain))) {
            // d itself may be null here; values already handed to put need no cleanup.
            Py_XDECREF(d);
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), d);
    }
    return list;
}

// The setter column is null throughout, so assigning to one of these attributes raises
// AttributeError.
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
    reader_state& st = state(self);
    if (st.file) {
        // Entering again: the old stream is closed first.
        std::FILE* old = st.file;
        // Cleared first because close_stream may throw; the reader then counts as closed and holds
        // no dead pointer.
        st.file = nullptr;
        try {
            korvane::close_stream(old);
        } catch (...) {
            set_error_from_exception();
            return nullptr;
        }
    }
    if (!st.stream_buffer) {
        // Without it the stream reads through the library's smaller buffer.
        st.stream_buffer.reset(new (std::nothrow) char[korvane::event_stream_buffer_size]);
    }
    // One buffer serves successive entries, which works because the previous stream has been
    // closed by now.
    std::FILE* file = korvane::open_stream(st.filename, st.stream_buffer.get(),
                                           korvane::event_stream_buffer_size);
    if (!file) {
        // Built as bytes, so the message shows the bytes form, such as No such a file:
        // b'run1.vsk'!, while the constructor's message shows the plain name.
        PyObject* name =
            PyBytes_FromStringAndSize(st.filename.data(), static_cast<Py_ssize_t>(st.filename.size()));
        if (!name) return nullptr;
        PyErr_Format(PyExc_FileNotFoundError, "No such a file: %S!", name);
        Py_DECREF(name);
        return nullptr;
    }
    st.file = file;
    // Counted only after a successful open. An iterator bound to stream 1 finds 2 here after a
    // second entry and reports a closed file.
    ++st.stream_id;
    // The interpreter takes over the returned reference, so self needs a new one.
    Py_INCREF(self);
    return self;
}

PyObject* reader_exit(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"exc_type", "exc_val", "exc_tb", nullptr};
    PyObject *exc_type, *exc_val, *exc_tb;
    // All three arguments are required, but their values go unused: the file is closed the same
    // way with or without an exception.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:__exit__", const_cast<char**>(kwlist),
                                     &exc_type, &exc_val, &exc_tb)) {
        return nullptr;
    }
    reader_state& st = state(self);
    // A second __exit__ without a new entry therefore raises OSError.
    if (!st.file) return set_closed_error();
    std::FILE* file = st.file;
    st.file = nullptr;  // a failed close still counts as closing
    try {
        korvane::close_stream(file);
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Pickling and the copy module both reach an overridden __reduce__, so this one refusal stops them
// both.
PyObject* reader_reduce(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, no_reduce_msg);
    return nullptr;
}

PyObject* reader_setstate(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, no_reduce_msg);
    return nullptr;
}

PyObject* reader_iter(PyObject* self);

// __exit__ takes a third parameter for keywords, which PyCFunction lacks, hence the cast through a
// neutral function type. Its flags tell the interpreter to call it with all three.
PyMethodDef reader_methods[] = {
    {"__enter__", reader_enter, METH_NOARGS, "Open the file for reading; return the reader."},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_exit)),
     METH_VARARGS | METH_KEYWORDS, "Close the file; exceptions of the with block propagate."},
    {"__reduce__", reader_reduce, METH_NOARGS, "Refused: a reader cannot be pickled or copied."},
    {"__setstate__", reader_setstate, METH_O, "Refused: a reader cannot be pickled or copied."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- iterator ----------------------------------------------------------------

enum class iter_phase { fresh, running, finished };

// Allocated without running constructors, so reader_iter must set each field by hand. The iterator
// owns references to reader and zeros_args; holding the reader keeps the header and stream state
// alive.
struct IteratorObject {
    PyObject_HEAD
    PyObject* reader;
    // Meaningful only from the first advance on, when it is copied from the reader.
    std::uint64_t stream_id;
    // Moves from fresh to running to finished, and finished is never left.
    iter_phase phase;
    PyObject* zeros_args;  // ((k, nsamples), "float64"), made at the first event
};

// Does not look at the stream, so an iterator may be made before the reader is entered; the file
// has to be open only at the first advance.
PyObject* reader_iter(PyObject* self) {
    auto* it = PyObject_GC_New(IteratorObject, iterator_type);
    if (!it) return nullptr;
    Py_INCREF(self);
    it->reader = self;
    it->stream_id = 0;
    it->phase = iter_phase::fresh;
    it->zeros_args = nullptr;
    // Tracking starts last because the collector may traverse the object from here on and must
    // find its fields set.
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject*>(it);
}

// A subclass instance may keep its own iterator, so iterators take part in
// garbage collection.
int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
#if PY_VERSION_HEX >= 0x03090000
    // From Python 3.9 on, instances of heap types must report their type to the collector.
    Py_VISIT(Py_TYPE(self));
#endif
    // zeros_args is not visited: it holds just integers, a string and the tuples around them,
    // which cannot be part of a cycle.
    Py_VISIT(reinterpret_cast<IteratorObject*>(self)->reader);
    return 0;
}

int iterator_clear(PyObject* self) {
    // Leaves reader null, a state iterator_next accepts by ending the iteration.
    Py_CLEAR(reinterpret_cast<IteratorObject*>(self)->reader);
    Py_CLEAR(reinterpret_cast<IteratorObject*>(self)->zeros_args);
    return 0;
}

void iterator_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Taken off the collector's list before the fields are released, so that it cannot visit a
    // half-destroyed object.
    PyObject_GC_UnTrack(self);
    iterator_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// The array of one event: zeros((k, nsamples), "float64"), called through the
// module global so that it can be replaced, and checked before C++ writes to it.
// The arguments are made once per iteration (they are immutable).
PyObject* new_event_array(IteratorObject* it, Py_ssize_t k, Py_ssize_t nsamples,
                          Py_buffer* view) {
    PyObject* zeros = PyDict_GetItem(module_dict, zeros_key);
    // PyDict_GetItem reports a missing key without setting an error, so the NameError is raised by
    // hand.
    if (!zeros) {
        PyErr_SetString(PyExc_NameError, "name 'zeros' is not defined");
        return nullptr;
    }
    if (!it->zeros_args) {
        // For 2 used channels and 1000 samples this gives ((2, 1000), "float64"). It can be reused
        // because the reader's header does not change.
        it->zeros_args = Py_BuildValue("(nn)O", k, nsamples, float64_name);
        if (!it->zeros_args) return nullptr;
    }
    // The lookup only borrows the callable; the call may rebind the module's `zeros` and drop the
    // last other reference to it.
    Py_INCREF(zeros);
    PyObject* array = PyObject_Call(zeros, it->zeros_args, nullptr);
    Py_DECREF(zeros);
    if (!array) return nullptr;
    const bool has_buffer =
        PyObject_GetBuffer(array, view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) == 0;
    // The buffer error gives way to the TypeError below, so an array without a suitable buffer and
    // one of the wrong shape fail alike.
    if (!has_buffer) PyErr_Clear();
    // The decoder writes doubles through a raw pointer, so dimensions, item size and format must
    // all match. has_buffer comes first because the view is not filled in otherwise.
    const bool fits = has_buffer && view->ndim == 2 && view->shape[0] == k && view->shape[1] == nsamples &&
                      view->itemsize == 8 && view->format &&
                      (std::strcmp(view->format, "d") == 0 || std::strcmp(view->format, "<d") == 0 ||
                       std::strcmp(view->format, "=d") == 0);
    if (!fits) {
        if (has_buffer) PyBuffer_Release(view);
        Py_DECREF(array);
        PyErr_Format(PyExc_TypeError,
                     "zeros() did not give a C-contiguous float64 array of shape (%zd, %zd)", k,
                     nsamples);
        return nullptr;
    }
    // On success the view is still held and the caller must release it; on the failure paths above
    // there is nothing left to release.
    return array;
}

// Decodes the event at the stream's position into a new event dictionary.
PyObject* decode_event(IteratorObject* it) {
    reader_state& st = state(it->reader);
    const korvane::vsk_header& header = st.header;
    std::size_t size = 0;
    try {
        // Done before the array is made, so a header the decoder rejects here fails without
        // calling `zeros`.
        size = korvane::event_wave_size(header);
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
    const auto k = static_cast<Py_ssize_t>(header.channels.size());
    Py_buffer view;
    PyObject* array = new_event_array(it, k, header.nsamples, &view);
    if (!array) return nullptr;
    // zeros may be any Python callable: make sure the stream survived it.
    if (!st.file || st.stream_id != it->stream_id) {
        PyBuffer_Release(&view);
        Py_DECREF(array);
        return set_closed_error();
    }
    std::int32_t tag = 0;
    try {
        // Decodes straight into the array's memory; the cast relies on the checks in
        // new_event_array.
        tag = korvane::read_event(st.file, header, static_cast<double*>(view.buf), size);
    } catch (...) {
        PyBuffer_Release(&view);
        Py_DECREF(array);
        set_error_from_exception();
        return nullptr;
    }
    // Decoding is over, so the buffer is given back before the rows are handed to Python.
    PyBuffer_Release(&view);

    PyObject* event = PyDict_New();
    if (!event) {
        Py_DECREF(array);
        return nullptr;
    }
    PyObject* value = PyLong_FromLong(tag);
    bool ok = value && PyDict_SetItem(event, tag_key, value) == 0;
    Py_XDECREF(value);
    for (Py_ssize_t i = 0; ok && i < k; ++i) {
        // Indexing a two-dimensional numpy array gives a view, not a copy: the rows share the
        // event's memory and keep it alive after the local reference is dropped.
        PyObject* row = PySequence_GetItem(array, i);
        // Row i goes under its channel's number: with used channels 0 and 3, the event has the
        // keys tag, channel0 (row 0) and channel3 (row 1).
        ok = row && PyDict_SetItem(event, channel_keys[header.channels[i]], row) == 0;
        Py_XDECREF(row);
    }
    Py_DECREF(array);
    if (!ok) {
        Py_DECREF(event);
        return nullptr;
    }
    return event;
}

// Null without an error set means StopIteration to the interpreter, null with one means failure.
// Either way the phase becomes finished.
PyObject* iterator_next(PyObject* self) {
    auto* it = reinterpret_cast<IteratorObject*>(self);
    // After an error, further calls simply report the end and do not try to resume in the middle
    // of a record.
    if (it->phase == iter_phase::finished || !it->reader) return nullptr;
    reader_state& st = state(it->reader);
    PyObject* event = nullptr;
    if (it->phase == iter_phase::fresh) {
        it->phase = iter_phase::running;
        if (!st.file) {
            it->phase = iter_phase::finished;
            return set_closed_error();
        }
        // The iterator is bound to the stream open at its first advance, not to the one open when
        // it was created.
        it->stream_id = st.stream_id;
        try {
            // This moves the shared stream. If one iterator has yielded two events and a second
            // one starts, the second yields event 1 and the first then continues with event 2.
            korvane::seek_first_event(st.file, st.header);
        } catch (...) {
            it->phase = iter_phase::finished;
            set_error_from_exception();
            return nullptr;
        }
    } else if (!st.file || st.stream_id != it->stream_id) {
        // The stream this iteration ran on was closed (and maybe another opened).
        it->phase = iter_phase::finished;
        return set_closed_error();
    }
    try {
        // Asked before any array is made, so reaching the end of the data costs no allocation.
        if (!korvane::event_follows(st.file)) {
            it->phase = iter_phase::finished;
            return nullptr;
        }
    } catch (...) {
        it->phase = iter_phase::finished;
        set_error_from_exception();
        return nullptr;
    }
    event = decode_event(it);
    if (!event) it->phase = iter_phase::finished;
    return event;
}

// ---- types and module ----------------------------------------------------------

PyType_Slot reader_slots[] = {
    {Py_tp_doc, const_cast<char*>(reader_doc)},
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_init, reinterpret_cast<void*>(reader_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(reader_finalize)},
    {Py_tp_repr, reinterpret_cast<void*>(reader_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(reader_iter)},
    {Py_tp_getset, reader_getset},
    {Py_tp_methods, reader_methods},
    {0, nullptr},
};

// Subclassing is allowed, which is why the teardown code distinguishes subclass instances. There
// is no garbage-collection flag, as the reader's own state holds no Python objects.
PyType_Spec reader_spec = {"korvane.brevik.VskReader", sizeof(ReaderObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, reader_slots};

PyType_Slot iterator_slots[] = {
    {Py_tp_doc, const_cast<char*>("Iterator over the events of a VskReader.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(iterator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(iterator_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {0, nullptr},
};

// The collection flag goes with the PyObject_GC_New and PyObject_GC_Del calls. Without the
// base-type flag Python code cannot subclass the iterator, so its dealloc can free the memory
// directly.
PyType_Spec iterator_spec = {"korvane.brevik.VskReaderIterator", sizeof(IteratorObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, iterator_slots};

// The size of -1 says that the module keeps its state in C globals.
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

// Sets module.name = value, taking over the reference to value.
bool add(PyObject* module, const char* name, PyObject* value) {
    if (!value) return false;
    if (PyModule_AddObject(module, name, value) < 0) {
        // PyModule_AddObject takes over the reference only when it succeeds, so a failure leaves
        // it to be dropped here.
        Py_DECREF(value);
        return false;
    }
    return true;
}

}  // namespace

PyMODINIT_FUNC PyInit_brevik(void) {
    PyObject* module = PyModule_Create(&brevik_def);
    if (!module) return nullptr;
    PyObject* numpy = PyImport_ImportModule("numpy");
    bool ok = numpy != nullptr;
    // Stored as a module attribute because new_event_array looks it up there for each event, so a
    // replacement set from Python takes effect at the next one.
    ok = ok && add(module, "zeros", PyObject_GetAttrString(numpy, "zeros"));
    ok = ok && add(module, "empty", PyObject_GetAttrString(numpy, "empty"));
    Py_XDECREF(numpy);
    // A later setup in the same process keeps the existing keys.
    if (ok && !tag_key) {
        tag_key = PyUnicode_InternFromString("tag");
        zeros_key = PyUnicode_InternFromString("zeros");
        float64_name = PyUnicode_InternFromString("float64");
        ok = tag_key && zeros_key && float64_name;
        for (int c = 0; ok && c < korvane::mask_bits; ++c) {
            channel_keys[c] = PyUnicode_FromFormat("channel%d", c);
            ok = channel_keys[c] != nullptr;
            // Interning may swap the string for an equal one that already exists, so it needs the
            // address of the array entry.
            if (ok) PyUnicode_InternInPlace(&channel_keys[c]);
        }
    }
    if (ok && !reader_type) {
        reader_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&reader_spec));
        iterator_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&iterator_spec));
        ok = reader_type && iterator_type;
    }
    if (ok) {
        // add passes one reference to the module; this extra one lets the global keep its own.
        Py_INCREF(reader_type);
        ok = add(module, "VskReader", reinterpret_cast<PyObject*>(reader_type));
    }
    ok = ok && add(module, "__all__", Py_BuildValue("[s]", "VskReader"));
    if (!ok) {
        Py_DECREF(module);
        return nullptr;
    }
    Py_XDECREF(module_dict);
    module_dict = PyModule_GetDict(module);
    // PyModule_GetDict only borrows. Owning the dictionary lets iterators that outlive the module
    // object still find `zeros`.
    Py_INCREF(module_dict);
    return module;
}
