/*
 * Turns a header and borrowed event columns into VSK bytes, either as one vector in memory or
 * streamed to a file in pieces. Small put helpers append fixed-width fields to a byte vector, and
 * the header and event encoders are built on them. Both output routes share encode_events, with an
 * EventCursor carrying the position in the section and pulse columns from one event to the next.
 * Events must therefore be encoded in ascending order with the same cursor. Once the last event is
 * encoded, the cursor is compared with the column sizes, so leftover rows are an error.
 */
#include "vsk/write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/stop_flag.hpp"
#include "vsk/format.hpp"
#include "vsk/index.hpp"

namespace korvane {

namespace {

// Bytes of events encoded before each write to the file.
constexpr std::size_t piece_bytes = std::size_t{4} << 20;

void put_u16(std::vector<unsigned char>& out, std::uint16_t v) {
    out.push_back(static_cast<unsigned char>(v & 0xffu));
    out.push_back(static_cast<unsigned char>(v >> 8));
}

// Shifting the value, not copying its memory, fixes the order on any host: 0x01020304 is appended
// as 04 03 02 01.
void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (unsigned shift = 0; shift < 32u; shift += 8u) {
        out.push_back(static_cast<unsigned char>((v >> shift) & 0xffu));
    }
}

void put_u64(std::vector<unsigned char>& out, std::uint64_t v) {
    for (unsigned shift = 0; shift < 64u; shift += 8u) {
        out.push_back(static_cast<unsigned char>((v >> shift) & 0xffu));
    }
}

// The cast to unsigned wraps modulo 65536 and keeps the two's complement bits: -2 becomes 0xFFFE,
// written as FE FF.
void put_i16(std::vector<unsigned char>& out, std::int16_t v) {
    put_u16(out, static_cast<std::uint16_t>(v));
}

void put_i32(std::vector<unsigned char>& out, std::int32_t v) {
    put_u32(out, static_cast<std::uint32_t>(v));
}

// The bits go through memcpy because reading a double through an integer pointer is undefined
// behaviour; put_u64 then sets the byte order.
void put_f64(std::vector<unsigned char>& out, double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    put_u64(out, bits);
}

// Appends n int16 samples; on a little-endian host one copy.
void put_samples(std::vector<unsigned char>& out, const std::int16_t* s, std::size_t n) {
    const std::size_t at = out.size();
    out.resize(at + 2 * n);
    // Taken after the resize, which may move the storage.
    unsigned char* dst = out.data() + at;
    // The first byte in memory of a 16-bit 1 is 1 only on a little-endian host.
    const std::uint16_t probe = 1;
    unsigned char low = 0;
    std::memcpy(&low, &probe, 1);
    if (low == 1) {
        // An empty run may come with a null pointer, which memcpy does not accept even for zero
        // bytes.
        if (n != 0) std::memcpy(dst, s, 2 * n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::uint16_t>(s[i]);
        dst[2 * i] = static_cast<unsigned char>(v & 0xffu);
        dst[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
}

// Builds the exception and leaves the throw to the caller. A message reads like "event 3: 5
// sections from 10, but there are 12".
std::invalid_argument past_end(const std::string& what, std::int64_t asked, std::size_t from,
                               std::size_t total, const char* rows) {
    return std::invalid_argument(what + ": " + std::to_string(asked) + " " + rows + " from " +
                                 std::to_string(from) + ", but there are " + std::to_string(total));
}

// A single write may take fewer bytes than asked, so the loop moves on by what was taken. The
// position `at` serves only the error message; the descriptor keeps its own.
void write_all(int fd, const unsigned char* data, std::size_t size, std::int64_t at) {
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            // Saved first, since building the message may change errno.
            const int err = errno;
            throw VskOsError("write failed at byte " + with_commas(at) + ": " + std::strerror(err),
                             err);
        }
        data += done;
        size -= static_cast<std::size_t>(done);
        at += done;
    }
}

// Closes the descriptor when the write ends or fails.
struct WriteFd {
    int fd;
    ~WriteFd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// The order of the calls is the file layout. Length and channel count are written as given in g,
// not derived from the records or the gap.
std::vector<unsigned char> encode_header(const GeneralRecord& g,
                                         const std::vector<ChannelRecord>& records, std::size_t gap,
                                         unsigned char gap_byte) {
    std::vector<unsigned char> out;
    out.reserve(static_cast<std::size_t>(header_bytes(records.size())) + gap);
    put_i32(out, g.header_length);
    put_i16(out, g.nchannels);
    put_i16(out, g.nbytes);
    put_f64(out, g.sample_interval);
    put_i32(out, g.nsamples);
    put_f64(out, g.unnamed_20);
    put_i16(out, g.unnamed_28);
    put_f64(out, g.unnamed_30);
    put_i16(out, g.unnamed_38);
    put_u32(out, g.mask);
    put_u32(out, g.unnamed_44);
    put_i16(out, g.unnamed_48);
    for (const ChannelRecord& c : records) {
        put_i16(out, c.fullscale);
        put_i16(out, c.offset);
        put_f64(out, c.gain);
        put_i16(out, c.baseline);
        put_i16(out, c.unnamed_14);
        put_i32(out, c.unnamed_16);
        put_i32(out, c.unnamed_20);
    }
    out.insert(out.end(), gap, gap_byte);
    return out;
}

// On a throw, `out` keeps the bytes already appended and `at` stays where the walk stopped.
void encode_events(const EventColumns& cols, std::size_t begin, std::size_t end, EventCursor& at,
                   std::vector<unsigned char>& out) {
    for (std::size_t e = begin; e < end; ++e) {
        put_i32(out, cols.tag[e]);
        put_f64(out, cols.horpos != nullptr ? cols.horpos[e] : 0.0);
        const std::int64_t sections = cols.sections[e];
        // Comparing with what remains avoids a sum that could overflow, provided the cursor is not
        // past the end. With 12 sections and the cursor at 10, asking for 5 fails because 5 > 2.
        if (sections < 0 || static_cast<std::uint64_t>(sections) > cols.nsections - at.section) {
            throw past_end("event " + std::to_string(e), sections, at.section, cols.nsections,
                           "sections");
        }
        for (std::int64_t s = 0; s < sections; ++s, ++at.section) {
            const std::size_t j = at.section;
            put_i16(out, cols.count[j]);
            const std::int64_t pulses = cols.pulses[j];
            if (pulses < 0 || static_cast<std::uint64_t>(pulses) > cols.npulses - at.row) {
                throw past_end("event " + std::to_string(e) + ", section " + std::to_string(s),
                               pulses, at.row, cols.npulses, "pulse rows");
            }
            for (std::int64_t i = 0; i < pulses; ++i, ++at.row) {
                const std::size_t row = at.row;
                const std::int64_t offset = cols.sample_offset[row];
                const std::int64_t count = cols.sample_count[row];
                // The offset is tested before it is subtracted, so the difference cannot wrap. Of
                // 100 samples, offset 90 with count 10 passes and count 11 throws; offset 100 with
                // count 0 passes.
                if (offset < 0 || count < 0 || static_cast<std::uint64_t>(offset) > cols.nsamples ||
                    static_cast<std::uint64_t>(count) >
                        cols.nsamples - static_cast<std::size_t>(offset)) {
                    throw std::invalid_argument("pulse row " + std::to_string(row) + ": samples [" +
                                                std::to_string(offset) + ", " +
                                                std::to_string(offset) + " + " +
                                                std::to_string(count) + ") outside the " +
                                                std::to_string(cols.nsamples) + " samples");
                }
                put_i32(out, cols.first[row]);
                put_i32(out, cols.length[row]);
                put_samples(out, cols.samples + offset, static_cast<std::size_t>(count));
            }
        }
    }
}

namespace {

void check_all_used(const EventColumns& cols, const EventCursor& at) {
    if (at.section != cols.nsections) {
        throw std::invalid_argument(std::to_string(cols.nsections - at.section) +
                                    " sections from section " + std::to_string(at.section) +
                                    " belong to no event");
    }
    if (at.row != cols.npulses) {
        throw std::invalid_argument(std::to_string(cols.npulses - at.row) +
                                    " pulse rows from row " + std::to_string(at.row) +
                                    " belong to no section");
    }
}

}  // namespace

std::vector<unsigned char> encode_file(const std::vector<unsigned char>& header,
                                       const EventColumns& cols) {
    std::vector<unsigned char> out(header);
    EventCursor at;
    encode_events(cols, 0, cols.nevents, at, out);
    check_all_used(cols, at);
    return out;
}

std::int64_t write_file(const std::string& name, const std::vector<unsigned char>& header,
                        const EventColumns& cols, const std::atomic<bool>* stop) {
    // c_str() would end at the first NUL, and open would act on a shorter name.
    if (name.find('\0') != std::string::npos) {
        throw VskOsError("file name holds a NUL byte", EINVAL);
    }
    WriteFd out{::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (out.fd < 0) {
        const int err = errno;
        throw VskOsError(std::strerror(err), err);
    }
    std::int64_t written = 0;
    write_all(out.fd, header.data(), header.size(), written);
    written += static_cast<std::int64_t>(header.size());
    std::vector<unsigned char> piece;
    // The quarter on top leaves room for the event that crosses the threshold; a larger one just
    // makes the vector grow.
    piece.reserve(piece_bytes + (piece_bytes >> 2));
    EventCursor at;
    for (std::size_t e = 0; e < cols.nevents;) {
        check_stop(stop);
        piece.clear();
        // Whole events, until the piece holds at least piece_bytes.
        while (e < cols.nevents && piece.size() < piece_bytes) {
            // One event per call lets the size be tested between events; an event larger than
            // piece_bytes is still written whole.
            encode_events(cols, e, e + 1, at, piece);
            ++e;
        }
        write_all(out.fd, piece.data(), piece.size(), written);
        written += static_cast<std::int64_t>(piece.size());
    }
    check_all_used(cols, at);
    const int fd = out.fd;
    // Ownership is given up before closing, so the destructor cannot close the same number a
    // second time.
    out.fd = -1;
    // close can report a write error that was delayed until then, so its result counts as part of
    // the write.
    if (::close(fd) != 0) {
        const int err = errno;
        throw VskOsError(std::string("close failed: ") + std::strerror(err), err);
    }
    return written;
}

}  // namespace korvane
