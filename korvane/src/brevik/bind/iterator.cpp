// The event iterator of korvane.brevik: one event dictionary per advance.
//
// Every iterator of a reader reads from the reader's single stream. Making an
// event's array calls back into Python (the module global `zeros`), which may
// let other threads run and move or close that stream. So the stream is
// looked at only after the array exists: whether it is still the stream this
// iteration started on, and whether an event follows where it stands now.
// From there to the end of the event record no Python code runs, so no other
// thread can come in between and an event is always decoded whole.
#include <cstdint>
#include <cstring>
#include <new>

#include "brevik/bind/internal.hpp"

namespace korvane::brevik {

namespace {

enum class IterPhase { fresh, running, finished };

struct IteratorFields {
    OwnedRef reader;
    OwnedRef zeros_args;  // ((k, nsamples), "float64"), made at the first event
    std::uint64_t stream_id = 0;
    IterPhase phase = IterPhase::fresh;
    // Set while an advance runs: a second advance at that time, from another
    // thread or from code the first one calls, is refused as a generator
    // refuses it.
    bool executing = false;
};

struct IteratorObject {
    PyObject_HEAD
    IteratorFields f;
};

IteratorFields& fields(PyObject* self) { return reinterpret_cast<IteratorObject*>(self)->f; }

// A subclass instance may keep its own iterator, so iterators take part in
// garbage collection.
int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
#if PY_VERSION_HEX >= 0x03090000
    Py_VISIT(Py_TYPE(self));
#endif
    Py_VISIT(fields(self).reader.get());
    return 0;
}

int iterator_clear(PyObject* self) {
    fields(self).reader.reset();
    fields(self).zeros_args.reset();
    return 0;
}

void iterator_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    fields(self).~IteratorFields();
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

bool is_float64_format(const char* format) {
    return format && (std::strcmp(format, "d") == 0 || std::strcmp(format, "<d") == 0 ||
                      std::strcmp(format, "=d") == 0);
}

// The array of one event: zeros((k, nsamples), "float64"), called through the
// module global so that it can be replaced, and checked before C++ writes to
// it. The arguments are made once per iteration (they are immutable).
OwnedRef new_event_array(IteratorFields& it, Py_ssize_t k, Py_ssize_t nsamples, BufferGuard& view) {
    const ModuleState& ms = state();
    OwnedRef zeros = OwnedRef::borrow(PyDict_GetItem(ms.globals.get(), ms.zeros_key.get()));
    if (!zeros) {
        PyErr_SetString(PyExc_NameError, "name 'zeros' is not defined");
        return {};
    }
    if (!it.zeros_args) {
        it.zeros_args = OwnedRef::steal(Py_BuildValue("(nn)O", k, nsamples, ms.float64_name.get()));
        if (!it.zeros_args) return {};
    }
    OwnedRef array = OwnedRef::steal(PyObject_Call(zeros.get(), it.zeros_args.get(), nullptr));
    if (!array) return {};
    if (!view.acquire(array.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE)) {
        PyErr_Clear();
    }
    const Py_buffer& v = view.view();
    const bool fits = view.held() && v.ndim == 2 && v.shape[0] == k && v.shape[1] == nsamples &&
                      v.itemsize == 8 && is_float64_format(v.format);
    if (!fits) {
        view.release();
        PyErr_Format(PyExc_TypeError,
                     "zeros() did not give a C-contiguous float64 array of shape (%zd, %zd)", k,
                     nsamples);
        return {};
    }
    return array;
}

bool stream_is_current(const IteratorFields& it, const ReaderState& st) {
    return st.file && st.stream_id == it.stream_id;
}

// The event dictionary: "tag", then one "channel{c}" key per used channel
// with row i of the event's array.
PyObject* event_dict(const VskHeader& header, std::int32_t tag, PyObject* array) {
    const ModuleState& ms = state();
    OwnedRef event = OwnedRef::steal(PyDict_New());
    if (!event) return nullptr;
    OwnedRef value = OwnedRef::steal(PyLong_FromLong(tag));
    if (!value || PyDict_SetItem(event.get(), ms.tag_key.get(), value.get()) != 0) return nullptr;
    for (std::size_t i = 0; i < header.channels.size(); ++i) {
        OwnedRef row = OwnedRef::steal(PySequence_GetItem(array, static_cast<Py_ssize_t>(i)));
        if (!row || PyDict_SetItem(event.get(), ms.channel_keys[header.channels[i]].get(),
                                   row.get()) != 0) {
            return nullptr;
        }
    }
    return event.release();
}

// One advance: the next event dictionary, or nullptr (with an error set, or
// without one at the end of the data).
PyObject* advance(IteratorFields& it) {
    ReaderState& st = reader_of(it.reader.get());
    const VskHeader& header = st.header;
    try {
        if (it.phase == IterPhase::fresh) {
            it.phase = IterPhase::running;
            if (!st.file) return set_closed_error();
            it.stream_id = st.stream_id;
            seek_first_event(st.file, header);
        } else if (!stream_is_current(it, st)) {
            // The stream this iteration ran on was closed (and maybe another opened).
            return set_closed_error();
        }
        // Checked before the array is made, so that the end of the data costs
        // no array and a header without a valid number of samples fails only
        // when an event is there to decode.
        if (!event_follows(st.file)) return nullptr;
        const std::size_t size = event_wave_size(header);

        BufferGuard view;
        OwnedRef array = new_event_array(it, static_cast<Py_ssize_t>(header.channels.size()),
                                         header.nsamples, view);
        if (!array) return nullptr;
        // Other threads may have run meanwhile: look at the stream again.
        if (!stream_is_current(it, st)) return set_closed_error();
        if (!event_follows(st.file)) return nullptr;
        const std::int32_t tag =
            read_event(st.file, header, static_cast<double*>(view.view().buf), size);
        view.release();
        return event_dict(header, tag, array.get());
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

PyObject* iterator_next(PyObject* self) {
    IteratorFields& it = fields(self);
    if (it.phase == IterPhase::finished || !it.reader) return nullptr;
    if (it.executing) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    it.executing = true;
    PyObject* event = advance(it);
    it.executing = false;
    if (!event) it.phase = IterPhase::finished;  // an error or the end ends the iteration
    return event;
}

PyType_Slot iterator_slots[] = {
    {Py_tp_doc, const_cast<char*>("Iterator over the events of a VskReader.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(iterator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(iterator_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {0, nullptr},
};

}  // namespace

PyType_Spec iterator_spec = {"korvane.brevik.VskReaderIterator", sizeof(IteratorObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, iterator_slots};

PyObject* new_iterator(PyObject* reader) {
    auto* type = reinterpret_cast<PyTypeObject*>(state().iterator_type.get());
    auto* it = PyObject_GC_New(IteratorObject, type);
    if (!it) return nullptr;
#if PY_VERSION_HEX < 0x03080000
    // Before 3.8 an instance allocated this way holds no reference to its
    // heap type; the dealloc gives one back, so one is taken here.
    Py_INCREF(type);
#endif
    new (&it->f) IteratorFields{};
    it->f.reader = OwnedRef::borrow(reader);
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject*>(it);
}

}  // namespace korvane::brevik
