#include "vsk/index.hpp"
#include "common/le_fields.hpp"
#include "vsk/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

namespace korvane {

namespace {

std::string at_event(std::size_t i, std::int64_t offset) {
    return "event " + std::to_string(i) + " at byte " + with_commas(offset) + ": ";
}

std::string shortest(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", value);
    return buf;
}

// Buffer of the index scan: large reads, few system calls.
constexpr std::size_t scan_buffer_size = std::size_t{1} << 20;

// The buffer of a scan of `budget` bytes: a small budget reads little more
// than it scans, so that a scan in many small steps does not read (and, in
// a fresh buffer, zero) a whole large buffer at every step.
std::size_t scan_buffer_for(std::int64_t budget) {
    constexpr std::size_t least = std::size_t{4} << 10;
    if (budget >= static_cast<std::int64_t>(scan_buffer_size)) return scan_buffer_size;
    return std::max(least, static_cast<std::size_t>(std::max<std::int64_t>(budget, 0)));
}

}  // namespace

std::string with_commas(std::int64_t value) {
    const bool negative = value < 0;
    const std::uint64_t magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                             : static_cast<std::uint64_t>(value);
    const std::string digits = std::to_string(magnitude);
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return negative ? "-" + out : out;
}

// ---- file ------------------------------------------------------------------------

VskFd::~VskFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<VskFd> open_fd(const std::string& name) {
    if (name.find('\0') != std::string::npos) {
        throw VskOsError("file name holds a NUL byte", EINVAL);
    }
    int fd;
    do {
        // Non-blocking, so that opening a FIFO does not wait for a writer;
        // it makes no difference to reading a regular file.
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        throw VskOsError(std::strerror(err), err);
    }
    return std::make_shared<VskFd>(fd);
}

std::int64_t file_size(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        throw VskOsError(std::strerror(err), err);
    }
    return static_cast<std::int64_t>(st.st_size);
}

std::size_t pread_full(int fd, unsigned char* buf, std::size_t size, std::int64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, buf + done, size - done,
                                    static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            throw VskOsError(std::string("read failed at byte ") +
                                 with_commas(offset + static_cast<std::int64_t>(done)) + ": " +
                                 std::strerror(err),
                             err);
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// ---- header checks -------------------------------------------------------------

void check_header(const VskHeader& header, std::int64_t size, std::int64_t max_event_bytes) {
    const std::string bad = "not a VSK file, or a damaged header: ";
    const std::size_t k = header.channels.size();
    const std::int64_t needed = header_bytes(k);
    if (size < needed) {
        throw VskContentError("not a VSK file: its header with " + std::to_string(k) +
                                  " channel record" + (k == 1 ? "" : "s") + " needs " +
                                  with_commas(needed) + " bytes, the file has " + with_commas(size),
                              0);
    }
    if (header.pos_begin < needed) {
        throw VskContentError(bad + "header size " + with_commas(header.pos_begin) +
                                  " (length field at byte 0) is too "
                                  "small for the general record and " +
                                  std::to_string(k) + " channel record" + (k == 1 ? "" : "s") +
                                  " (" + with_commas(needed) + " bytes)",
                              0);
    }
    if (header.nsamples < 0) {
        throw VskContentError(
            bad + "negative number of samples " + std::to_string(header.nsamples) + " (at byte 16)",
            16);
    }
    // The waveform of one channel must fit too when no channel is used: a
    // header is not taken on trust because it describes nothing to decode.
    // k <= 32 and nsamples < 2**31: the product fits easily.
    const std::size_t rows = std::max<std::size_t>(k, 1);
    const std::int64_t dense = static_cast<std::int64_t>(rows) * header.nsamples * 8;
    if (dense > max_event_bytes) {
        throw VskContentError(
            bad +
                (k > 0 ? "a dense event of " + std::to_string(k) + " channel" +
                             (k == 1 ? "" : "s") + " x "
                       : std::string("a waveform of ")) +
                with_commas(header.nsamples) + " samples (number of samples at byte 16) takes " +
                with_commas(dense) +
                " bytes, more than max_event_bytes = " + with_commas(max_event_bytes),
            16);
    }
    if (!(std::isfinite(header.sample_interval) && header.sample_interval > 0.0)) {
        throw VskContentError(bad + "sample interval " + shortest(header.sample_interval) +
                                  " (at byte 8) is not a positive number",
                              8);
    }
}

// ---- buffered positioned reads ---------------------------------------------------

PreadCursor::PreadCursor(int fd, std::int64_t end, std::size_t buffer_size)
    : fd_(fd), end_(end), own_(buffer_size), buf_(own_.data()), size_(buffer_size) {}

PreadCursor::PreadCursor(int fd, std::int64_t end, unsigned char* buffer, std::size_t buffer_size)
    : fd_(fd), end_(end), buf_(buffer), size_(buffer_size) {}

void PreadCursor::seek(std::int64_t pos) {
    if (pos >= base_ && pos <= base_ + static_cast<std::int64_t>(filled_)) {
        at_ = static_cast<std::size_t>(pos - base_);
        return;
    }
    base_ = pos;
    at_ = 0;
    filled_ = 0;
}

const unsigned char* PreadCursor::refill(std::size_t n) {
    const std::int64_t pos = position();
    if (end_ - pos < static_cast<std::int64_t>(n)) return nullptr;
    // Keep the unread bytes, fill the rest of the buffer after them.
    const std::size_t keep = filled_ - at_;
    std::memmove(buf_, buf_ + at_, keep);
    base_ = pos;
    at_ = 0;
    const std::int64_t room = std::min<std::int64_t>(static_cast<std::int64_t>(size_ - keep),
                                                     end_ - pos - static_cast<std::int64_t>(keep));
    const std::size_t got = pread_full(fd_, buf_ + keep, static_cast<std::size_t>(room),
                                       pos + static_cast<std::int64_t>(keep));
    filled_ = keep + got;
    if (filled_ < n) {
        throw VskOsError("the file became shorter while it was read (at byte " +
                             with_commas(pos + static_cast<std::int64_t>(filled_)) + ")",
                         0);
    }
    return buf_;
}

bool PreadCursor::skip_far(std::int64_t n) {
    // Past the buffered bytes: move on without reading what lies between.
    if (n > left()) return false;
    base_ = position() + n;
    at_ = 0;
    filled_ = 0;
    return true;
}

// ---- index -------------------------------------------------------------------------

VskIndex start_index(const VskHeader& header, std::int64_t size) {
    VskIndex index;
    index.nchannels = header.channels.size();
    index.file_size = size;
    index.next = header.pos_begin;
    index.end_of_events = header.pos_begin;
    if (header.pos_begin >= size) index.complete = true;
    return index;
}

namespace {

// Room for the events still to come, when the index is full: as many as the
// file holds at the rate seen so far (a little more), at least a quarter
// more than now, and no more than max_bytes allows. One reservation then
// usually serves the whole scan, so the index does not double and copy its
// way up to twice its size.
void reserve_events(VskIndex& index, std::int64_t pos_begin, std::int64_t start,
                    std::int64_t per_event) {
    const std::size_t i = index.offsets.size();
    if (i < index.offsets.capacity()) return;
    const std::size_t most = static_cast<std::size_t>(index.max_bytes / per_event) + 1;
    std::size_t want = 1024;
    if (i > 0) {
        const double rate = static_cast<double>(i) / static_cast<double>(start - pos_begin);
        const double ahead = static_cast<double>(index.file_size - start) * rate * 1.02;
        want = static_cast<std::size_t>(std::min(ahead, 9e18 / static_cast<double>(per_event)));
        want = i + std::max({want, i / 4, std::size_t{1024}});
    }
    want = std::min(want, std::max(most, i + 1));
    const std::size_t k = index.nchannels;
    index.offsets.reserve(want);
    index.tags.reserve(want);
    index.section_pulses.reserve(want * k);
    index.section_samples.reserve(want * k);
}

// The scan's default: every event is only indexed, its samples skipped.
struct IndexOnly {
    bool wants(std::size_t, std::size_t) const { return false; }
    void event_start(std::size_t) {}
    void pulse(std::size_t, std::size_t, std::int32_t, std::int32_t) {}
    void take_samples(const unsigned char*, std::size_t) {}
    void event_cut() {}
    void budget_left(std::int64_t) {}
};

template <class Sink>
void scan_some(int fd, const VskHeader& header, VskIndex& index, std::int64_t budget, bool drop_cut,
               std::size_t until, Sink& sink, PreadCursor* cursor) {
    const std::size_t k = index.nchannels;
    const std::int64_t size = index.file_size;
    const std::int64_t ns = header.nsamples;
    std::optional<PreadCursor> own;
    PreadCursor& cur = cursor ? *cursor : own.emplace(fd, size, scan_buffer_for(budget));
    const std::size_t buffer = cur.buffer_size();
    cur.seek(index.next);
    const std::int64_t stop_after = index.next + std::max<std::int64_t>(budget, 1);
    std::vector<std::int32_t> pulses(k);
    std::vector<std::int64_t> samples(k);
    const std::int64_t per_event = index_bytes_per_event(k);

    while (cur.position() < size && cur.position() < stop_after && index.offsets.size() < until) {
        const std::int64_t start = cur.position();
        const std::size_t i = index.offsets.size();
        sink.budget_left(size - start);
        sink.event_start(i);
        std::string cut;  // what of the event the end of the file cuts, if anything
        bool tag_only = false;
        std::int32_t tag = 0;

        if (const unsigned char* b = cur.peek(4)) {
            tag = le_i32(b);
            cur.advance(4);
            if (!cur.skip(8)) {
                // Nothing after horpos is read when there are no channel
                // sections, so such an event is its tag and the file ends.
                if (k == 0) {
                    tag_only = true;
                } else {
                    cut = "its horpos";
                }
            }
        } else {
            cut = "its tag";
        }

        for (std::size_t c = 0; cut.empty() && !tag_only && c < k; ++c) {
            const auto channel = [&] { return "channel " + std::to_string(header.channels[c]); };
            const unsigned char* b = cur.peek(2);
            if (!b) {
                cut = "the pulse count of " + channel();
                break;
            }
            const std::int32_t m = le_i16(b);
            cur.advance(2);
            std::int64_t nsamp = 0;
            const bool wanted = sink.wants(i, c);  // the same for every pulse of the section
            for (std::int32_t p = 0; p < m; ++p) {
                const unsigned char* h = cur.peek(8);
                if (!h) {
                    cut = "pulse " + std::to_string(p) + " of " + std::to_string(m) + " of " +
                          channel();
                    break;
                }
                const std::int32_t first = le_i32(h);
                const std::int32_t length = le_i32(h + 4);
                cur.advance(8);
                if (length < 0) {
                    throw VskContentError(at_event(i, start) + "pulse of " + channel() +
                                              " with negative length " + std::to_string(length),
                                          start);
                }
                const std::int64_t end = static_cast<std::int64_t>(first) + length;
                if (length > 0 && (first < 0 || end > ns)) {
                    throw VskContentError(at_event(i, start) + "pulse [" + std::to_string(first) +
                                              ", " + std::to_string(end) + ") of " + channel() +
                                              " outside " + with_commas(ns) + " samples",
                                          start);
                }
                bool whole = true;
                if (wanted) {
                    sink.pulse(i, c, first, length);
                    std::size_t left = static_cast<std::size_t>(length);
                    while (left > 0 && whole) {
                        const std::size_t piece = std::min(left, buffer / 2);
                        const unsigned char* raw = cur.peek(2 * piece);
                        whole = raw != nullptr;
                        if (!whole) break;
                        sink.take_samples(raw, piece);
                        cur.advance(2 * piece);
                        left -= piece;
                    }
                } else {
                    whole = cur.skip(2 * static_cast<std::int64_t>(length));
                }
                if (!whole) {
                    cut = "the " + with_commas(length) + " samples of pulse [" +
                          std::to_string(first) + ", " + std::to_string(end) + ") of " + channel();
                    break;
                }
                nsamp += length;
            }
            pulses[c] = m > 0 ? m : 0;
            samples[c] = nsamp;
        }

        if (!cut.empty()) {
            const std::string reason = at_event(i, start) + cut +
                                       " runs past the end of the file (" + with_commas(size) +
                                       " bytes)";
            sink.event_cut();
            if (!drop_cut) throw VskTruncatedError(reason, start);
            index.dropped = true;
            index.dropped_offset = start;
            index.dropped_reason = reason;
            index.complete = true;
            index.next = start;
            return;
        }

        if (static_cast<std::int64_t>(i) >= index.max_bytes / per_event) {
            // The size the whole file's index would have at this rate.
            const double events = i == 0 ? 1.0
                                         : static_cast<double>(i) *
                                               static_cast<double>(size - header.pos_begin) /
                                               static_cast<double>(start - header.pos_begin);
            const double whole = std::min(events * static_cast<double>(per_event), 9e18);
            throw VskIndexTooLarge(
                at_event(i, start) + "the index would grow beyond max_index_bytes = " +
                with_commas(index.max_bytes) + " bytes (" + std::to_string(per_event) +
                " bytes per event; about " + with_commas(static_cast<std::int64_t>(whole)) +
                " bytes for the whole file): open it with a larger max_index_bytes");
        }
        reserve_events(index, header.pos_begin, start, per_event);
        index.offsets.push_back(start);
        index.tags.push_back(tag);
        if (tag_only) {
            index.section_pulses.insert(index.section_pulses.end(), k, 0);
            index.section_samples.insert(index.section_samples.end(), k, 0);
            index.end_of_events = size;
            index.next = size;
            index.complete = true;
            return;
        }
        index.section_pulses.insert(index.section_pulses.end(), pulses.begin(), pulses.end());
        index.section_samples.insert(index.section_samples.end(), samples.begin(), samples.end());
        index.end_of_events = cur.position();
    }
    index.next = cur.position();
    if (index.next >= size) index.complete = true;
}

// Runs one scan step; a step that fails keeps nothing of what it read.
template <class Sink>
void scan_step(int fd, const VskHeader& header, VskIndex& index, std::int64_t budget, bool drop_cut,
               std::size_t until, Sink& sink, PreadCursor* cursor = nullptr) {
    if (index.complete) return;
    // A scan that fails keeps nothing of what it read: the events it appended
    // before the failure are taken back, so that a retry (after the file is
    // mended, say) scans them once, from where the last good scan ended.
    const std::size_t events = index.offsets.size();
    const std::size_t sections = index.section_pulses.size();
    const std::int64_t end_of_events = index.end_of_events;
    try {
        scan_some(fd, header, index, budget, drop_cut, until, sink, cursor);
    } catch (...) {
        index.offsets.resize(events);
        index.tags.resize(events);
        index.section_pulses.resize(sections);
        index.section_samples.resize(sections);
        index.end_of_events = end_of_events;
        throw;
    }
}

}  // namespace

void scan_events(int fd, const VskHeader& header, VskIndex& index, std::int64_t budget,
                 bool drop_cut, std::size_t until) {
    IndexOnly sink;
    scan_step(fd, header, index, budget, drop_cut, until, sink);
}

void scan_pulses(int fd, const VskHeader& header, VskIndex& index, std::int64_t budget,
                 bool drop_cut, PulseSink& sink) {
    // Rows of a failed step are taken back with its events.
    const PulseSink::Sizes before = sink.sizes();
    try {
        scan_step(fd, header, index, budget, drop_cut, sink.stop, sink);
    } catch (...) {
        sink.resize(before);
        throw;
    }
}

template <class T>
void scan_waves(int fd, const VskHeader& header, VskIndex& index, bool drop_cut,
                PreadCursor& cursor, WaveSink<T>& sink) {
    if (sink.stop <= sink.start) return;
    // No byte budget: the scan stops at sink.stop events or the end of the file.
    scan_step(fd, header, index, index.file_size, drop_cut, sink.stop, sink, &cursor);
}

template void scan_waves<double>(int, const VskHeader&, VskIndex&, bool, PreadCursor&,
                                 WaveSink<double>&);
template void scan_waves<float>(int, const VskHeader&, VskIndex&, bool, PreadCursor&,
                                WaveSink<float>&);

}  // namespace korvane

namespace korvane {

VskSource open_source(const std::string& name, std::int64_t max_event_bytes) {
    VskSource src;
    src.fd = open_fd(name);
    struct stat st;
    if (::fstat(src.fd->get(), &st) != 0) {
        const int err = errno;
        throw VskOsError(std::strerror(err), err);
    }
    if (S_ISDIR(st.st_mode)) throw VskOsError(std::strerror(EISDIR), EISDIR);
    if (!S_ISREG(st.st_mode)) throw VskContentError("not a VSK file: not a regular file", 0);
    const std::int64_t size = static_cast<std::int64_t>(st.st_size);
    if (size < general_record_size) {
        throw VskContentError(
            size == 0 ? std::string("not a VSK file: the file is empty")
                      : "not a VSK file: " + with_commas(size) + " bytes, shorter than the " +
                            std::to_string(general_record_size) + "-byte general record",
            0);
    }
    std::FILE* stream = open_stream(name);
    if (!stream) {
        const int err = errno;
        throw VskOsError(std::strerror(err), err);
    }
    try {
        src.header = read_header(stream);
    } catch (const VskIoError&) {
        std::fclose(stream);
        // The general record is whole, so the channel records were cut: say
        // how many bytes they need.
        unsigned char general[general_record_size];
        pread_full(src.fd->get(), general, sizeof general, 0);
        VskHeader partial;
        partial.channels =
            used_channels(le_i16(general + 4), static_cast<std::uint32_t>(le_i32(general + 40)));
        partial.pos_begin = size;
        check_header(partial, size, max_event_bytes);
        throw;  // not reached: the header check above fails on the size
    }
    std::fclose(stream);
    src.header.pos_end = size;
    check_header(src.header, size, max_event_bytes);
    return src;
}

}  // namespace korvane
