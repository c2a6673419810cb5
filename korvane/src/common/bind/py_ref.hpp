// Owning references to Python objects and a guard for buffer views, on the
// plain CPython API. Every C++ path that holds a Python object, the error
// paths included, releases it through one of these.
#pragma once

#include <Python.h>

#include <utility>

namespace korvane {

// One owned reference, or none. Moving transfers it; copying takes another.
class OwnedRef {
public:
    OwnedRef() noexcept = default;

    // Takes over a new reference (a null result of a failed call gives none).
    static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
    // Takes a reference of its own to a borrowed object.
    static OwnedRef borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return OwnedRef(object);
    }

    OwnedRef(const OwnedRef& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
    OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    OwnedRef& operator=(OwnedRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~OwnedRef() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference to the caller (for APIs that steal one).
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    void reset() noexcept { Py_CLEAR(object_); }

private:
    explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// A buffer view taken with PyObject_GetBuffer, released when the guard goes.
class BufferGuard {
public:
    BufferGuard() noexcept = default;
    BufferGuard(const BufferGuard&) = delete;
    BufferGuard& operator=(const BufferGuard&) = delete;
    ~BufferGuard() { release(); }

    // False with a Python error set when the object offers no such buffer.
    bool acquire(PyObject* object, int flags) noexcept {
        release();
        held_ = PyObject_GetBuffer(object, &view_, flags) == 0;
        return held_;
    }
    void release() noexcept {
        if (held_) {
            PyBuffer_Release(&view_);
            held_ = false;
        }
    }

    bool held() const noexcept { return held_; }
    const Py_buffer& view() const noexcept { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace korvane
