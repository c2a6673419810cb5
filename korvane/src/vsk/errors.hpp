// The failures of the VSK core, the stream decoder's and the indexed
// reader's, as one family. Plain C++, independent of Python.
//
// Every failure derives from VskError, which tells a binder what kind of
// failure it is, and from the standard exception of its kind (whose what()
// is the user-facing message), so that code that catches the standard ones
// sees them as before. A binder maps a VskError to a Python exception by its
// fault() in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace korvane {

// What went wrong, which decides the Python exception.
enum class VskFault {
    stream,   // a failed call on a stdio stream (seek, read, close)
    content,  // malformed file content, or an event that does not fit its header
    system,   // a failed system call on a file descriptor, with its errno
    limit,    // more memory than the caller allows
};

// The base of the family: every failure of the VSK core is one.
class VskError {
public:
    VskError() = default;
    VskError(const VskError&) = default;
    VskError& operator=(const VskError&) = default;
    virtual ~VskError() = default;
    virtual VskFault fault() const noexcept = 0;
    // The user-facing message (what() of the standard exception).
    virtual const char* message() const noexcept = 0;
    // The errno of a failed system call; 0 for every other failure.
    virtual int os_error() const noexcept { return 0; }
};

// A failure of fault F that is also a Std (a standard exception).
template <class Std, VskFault F>
class VskFailure : public Std, public VskError {
public:
    explicit VskFailure(const std::string& message) : Std(message) {}
    VskFault fault() const noexcept override { return F; }
    const char* message() const noexcept override { return Std::what(); }
};

// ---- the stream decoder --------------------------------------------------------

// A failed library call on the stream (seek, read or close).
class VskIoError : public VskFailure<std::runtime_error, VskFault::stream> {
public:
    using VskFailure::VskFailure;
};

// "Fail to seek a position: {result}!" (result of fseek, or -1 from ftell)
class SeekError : public VskIoError {
public:
    explicit SeekError(long long result_)
        : VskIoError("Fail to seek a position: " + std::to_string(result_) + "!"),
          result(result_) {}
    long long result;
};

// "Fail to read a block: {items}!" (items actually read)
class ReadError : public VskIoError {
public:
    explicit ReadError(std::size_t items_)
        : VskIoError("Fail to read a block: " + std::to_string(items_) + "!"), items(items_) {}
    std::size_t items;
};

// "Fail to close a file: {result}!" (result of fclose)
class CloseError : public VskIoError {
public:
    explicit CloseError(int result_)
        : VskIoError("Fail to close a file: " + std::to_string(result_) + "!"), result(result_) {}
    int result;
};

// A partial pulse that does not fit in its waveform: length < 0, or length > 0
// with first index < 0 or first index + length > number of samples.
class PulseRangeError : public VskFailure<std::invalid_argument, VskFault::content> {
public:
    PulseRangeError(std::int32_t first_, std::int32_t length_, std::int32_t nsamples_)
        : VskFailure("Partial pulse does not fit in the waveform: first index " +
                     std::to_string(first_) + ", length " + std::to_string(length_) +
                     ", number of samples " + std::to_string(nsamples_) + "!"),
          first(first_),
          length(length_),
          nsamples(nsamples_) {}
    std::int32_t first;
    std::int32_t length;
    std::int32_t nsamples;
};

// A header whose number of samples is negative cannot describe an event.
class NsamplesError : public VskFailure<std::invalid_argument, VskFault::content> {
public:
    explicit NsamplesError(std::int32_t nsamples_)
        : VskFailure("Negative number of samples: " + std::to_string(nsamples_) + "!"),
          nsamples(nsamples_) {}
    std::int32_t nsamples;
};

// ---- the indexed reader --------------------------------------------------------

// Malformed file content. `offset` is the byte offset of what is at fault
// (the event, or the header field); the message names it but not the file,
// which the caller prefixes.
class VskContentError : public VskFailure<std::invalid_argument, VskFault::content> {
public:
    VskContentError(const std::string& message, std::int64_t offset_)
        : VskFailure(message), offset(offset_) {}
    std::int64_t offset;
};

// The last event runs past the end of the file.
class VskTruncatedError : public VskContentError {
public:
    using VskContentError::VskContentError;
};

// An index that would hold more bytes than the caller allows.
class VskIndexTooLarge : public VskFailure<std::length_error, VskFault::limit> {
public:
    using VskFailure::VskFailure;
};

// A failed system call on the file descriptor (message holds strerror).
class VskOsError : public VskFailure<std::runtime_error, VskFault::system> {
public:
    VskOsError(const std::string& message, int errno_)
        : VskFailure(message), error_number(errno_) {}
    int os_error() const noexcept override { return error_number; }
    int error_number;
};

}  // namespace korvane
