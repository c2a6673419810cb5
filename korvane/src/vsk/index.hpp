// VSK files as an indexed table: header checks, positioned reads and the
// event index. Plain C++, independent of Python.
//
// The index is built by one sequential scan that reads each event's tag and,
// per channel section, the pulse count and every pulse's first index and
// length; the samples are skipped. With the index, any event can be decoded
// from its own offset with positioned reads (pread), so several threads and
// several files can be read at once without sharing a stream position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/column_memory.hpp"
#include "vsk/errors.hpp"
#include "vsk/format.hpp"

namespace korvane {

// ---- messages ----------------------------------------------------------------

// "5,678,901": byte offsets and counts in messages.
std::string with_commas(std::int64_t value);

// ---- file --------------------------------------------------------------------

// An open file for positioned reads. Shared by the threads decoding it; the
// descriptor is closed when the last owner lets go.
class VskFd {
public:
    explicit VskFd(int fd) : fd_(fd) {}
    ~VskFd();
    VskFd(const VskFd&) = delete;
    VskFd& operator=(const VskFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens `name` read-only; throws VskOsError (with errno) when it cannot.
std::shared_ptr<VskFd> open_fd(const std::string& name);

// Size of the file in bytes (fstat).
std::int64_t file_size(int fd);

// Reads exactly `size` bytes at `offset`, retrying short reads; returns the
// number of bytes read, less than `size` only at the end of the file.
std::size_t pread_full(int fd, unsigned char* buf, std::size_t size, std::int64_t offset);

// ---- header checks -----------------------------------------------------------

// Largest dense event (k * nsamples float64 values) opened by default.
inline constexpr std::int64_t default_max_event_bytes = std::int64_t{256} * 1024 * 1024;

// The layout of the file's header, checked: the header is complete, leaves
// room for its channel records before the first event, the dense event it
// describes (one channel's waveform when none is used) has a non-negative
// number of samples and at most max_event_bytes bytes, and the sample
// interval is a positive number. Throws VskContentError. The unnamed fields, the number-of-bytes
// field and any bytes between the channel records and the first event are
// not looked at.
void check_header(const VskHeader& header, std::int64_t size, std::int64_t max_event_bytes);

// Bytes of the general record and the channel records of `k` used channels.
inline std::int64_t header_bytes(std::size_t k) {
    return general_record_size + channel_record_size * static_cast<std::int64_t>(k);
}

// ---- buffered positioned reads -----------------------------------------------

// A forward cursor over a file: refills its buffer with pread and can skip
// bytes without reading them. One per thread.
class PreadCursor {
public:
    PreadCursor(int fd, std::int64_t end, std::size_t buffer_size);
    // Over a buffer the caller owns (and keeps for the cursor's lifetime).
    PreadCursor(int fd, std::int64_t end, unsigned char* buffer, std::size_t buffer_size);
    // Moves to `pos`, dropping the buffer unless `pos` lies in it.
    void seek(std::int64_t pos);
    std::int64_t position() const { return base_ + static_cast<std::int64_t>(at_); }
    // Bytes left before the end the cursor was made with.
    std::int64_t left() const { return end_ - position(); }
    // Pointer to the next `n` bytes (n <= buffer size), or nullptr when the
    // file ends before them. Does not advance.
    const unsigned char* peek(std::size_t n) {
        if (filled_ - at_ >= n) return buf_ + at_;
        return refill(n);
    }
    void advance(std::size_t n) { at_ += n; }
    // Skips `n` >= 0 bytes: false (and the cursor unchanged) when fewer are left.
    bool skip(std::int64_t n) {
        if (n <= static_cast<std::int64_t>(filled_ - at_)) {
            at_ += static_cast<std::size_t>(n);
            return true;
        }
        return skip_far(n);
    }
    std::size_t buffer_size() const { return size_; }

private:
    const unsigned char* refill(std::size_t n);
    bool skip_far(std::int64_t n);

    int fd_;
    std::int64_t end_;
    Column<unsigned char> own_;  // left uninitialised: every byte is read before use
    unsigned char* buf_;
    std::size_t size_;
    std::int64_t base_ = 0;    // file offset of buf_[0]
    std::size_t at_ = 0;       // read position in buf_
    std::size_t filled_ = 0;   // valid bytes in buf_
};

// ---- index -------------------------------------------------------------------

// Largest event index built by default: 4 GiB.
inline constexpr std::int64_t default_max_index_bytes = std::int64_t{4} * 1024 * 1024 * 1024;

// Bytes the index holds per event of a file with k used channels: its offset
// and tag, and the pulse and sample counts of each channel section.
inline std::int64_t index_bytes_per_event(std::size_t k) {
    return 12 + 12 * static_cast<std::int64_t>(k);
}

// Where the events of a file start and what they hold, built incrementally by
// scan_events. Sections are per event and used channel, row-major.
struct VskIndex {
    std::size_t nchannels = 0;                 // used channels k
    std::int64_t file_size = 0;
    std::int64_t next = 0;                     // offset of the next event to scan
    // Most events index_bytes_per_event may hold in this many bytes; an event
    // beyond it makes the scan throw VskIndexTooLarge.
    std::int64_t max_bytes = default_max_index_bytes;
    bool complete = false;                     // scanned to the end of the file
    // In column memory: the index of a file closed takes the kept blocks of
    // the one before it, so that a run of files does not fault in new pages
    // for every file's index.
    Column<std::int64_t> offsets;         // start of each event
    Column<std::int32_t> tags;
    Column<std::int32_t> section_pulses;  // pulses of each section (0 for a count <= 0)
    Column<std::int64_t> section_samples; // samples of each section
    // Set when the scan met an event cut by the end of the file and was told
    // to keep the events before it: the cut event's offset and what was cut.
    bool dropped = false;
    std::int64_t dropped_offset = 0;
    std::string dropped_reason;

    std::size_t size() const { return offsets.size(); }
    // One past the last byte of event i.
    std::int64_t event_end(std::size_t i) const {
        return i + 1 < offsets.size() ? offsets[i + 1] : end_of_events;
    }
    std::int64_t end_of_events = 0;            // one past the last complete event
};

// An empty index positioned at the first event.
VskIndex start_index(const VskHeader& header, std::int64_t size);

// Scans events from index.next on, checking every pulse against the
// waveform, until at least `budget` bytes have been passed or the file ends
// (then index.complete is set). An event cut by the end of the file throws
// VskTruncatedError, or with `drop_cut` ends the scan with index.dropped
// set. A pulse outside its waveform throws VskContentError; an event that
// would take the index beyond index.max_bytes throws VskIndexTooLarge. Pulses of
// length 0 are kept whatever their first index; a pulse count of 0 or below
// means no pulses.
// Stops early too once the index holds `until` events.
void scan_events(int fd, const VskHeader& header, VskIndex& index, std::int64_t budget,
                 bool drop_cut, std::size_t until = std::numeric_limits<std::size_t>::max());

}  // namespace korvane

namespace korvane {

// ---- opening -------------------------------------------------------------------

// A VSK file opened for indexed reading: its descriptor and checked header
// (pos_end is the file's size).
struct VskSource {
    std::shared_ptr<VskFd> fd;
    VskHeader header;
};

// Opens `name`, reads its header exactly as the stream decoder does and
// checks it (check_header). A file too short for a header, or one that is
// not a regular file, is refused: VskContentError or VskOsError.
VskSource open_source(const std::string& name, std::int64_t max_event_bytes);

}  // namespace korvane
