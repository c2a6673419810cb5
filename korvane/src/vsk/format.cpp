#include "vsk/format.hpp"

#include <algorithm>

#include "common/calibration.hpp"
#include "common/le_fields.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace korvane {

namespace {

// One request for `count` items of `size` bytes; anything less is a failure.
inline void read_items(std::FILE* file, unsigned char* buf, std::size_t size, std::size_t count) {
    const std::size_t got = std::fread(buf, size, count, file);
    if (got != count) throw ReadError(got);
}

template <std::size_t N>
inline void read_field(std::FILE* file, unsigned char (&buf)[N]) {
    read_items(file, buf, N, 1);
}

inline void seek(std::FILE* file, long offset, int whence) {
    const int result = std::fseek(file, offset, whence);
    if (result != 0) throw SeekError(result);
}

// ---- event reads under one stream lock --------------------------------------
//
// Every stdio call takes the stream's lock, which is a real cost when the
// process has threads. An event is decoded under one lock taken for all of it,
// with the calls that leave the locking to the caller where the library has
// them; elsewhere the ordinary calls take the (recursive) lock again.

#if defined(_POSIX_THREAD_SAFE_FUNCTIONS) && _POSIX_THREAD_SAFE_FUNCTIONS > 0
class StreamLock {
public:
    explicit StreamLock(std::FILE* file) : file_(file) { flockfile(file_); }
    ~StreamLock() { funlockfile(file_); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;

private:
    std::FILE* file_;
};
#else
class StreamLock {
public:
    explicit StreamLock(std::FILE*) {}
};
#endif

inline std::size_t fread_locked(void* buf, std::size_t size, std::size_t count, std::FILE* file) {
#if defined(__GLIBC__)
    return fread_unlocked(buf, size, count, file);
#else
    return std::fread(buf, size, count, file);
#endif
}

inline int getc_locked(std::FILE* file) {
#if defined(_POSIX_THREAD_SAFE_FUNCTIONS) && _POSIX_THREAD_SAFE_FUNCTIONS > 0
    return getc_unlocked(file);
#else
    return std::getc(file);
#endif
}

// read_items for a stream whose lock the caller holds. The fields are a few
// bytes each: they are taken byte by byte straight from the stream's buffer,
// with no library call until it runs dry. A field cut by the end of the file
// fails as fread would, with the number of whole items read.
inline void read_items_locked(std::FILE* file, unsigned char* buf, std::size_t size,
                              std::size_t count) {
    const std::size_t n = size * count;
    for (std::size_t i = 0; i < n; ++i) {
        const int c = getc_locked(file);
        if (c == EOF) throw ReadError(i / size);
        buf[i] = static_cast<unsigned char>(c);
    }
}

template <std::size_t N>
inline void read_field_locked(std::FILE* file, unsigned char (&buf)[N]) {
    read_items_locked(file, buf, N, 1);
}

// Passes over the 8 bytes of horpos by reading them, which keeps the stream's
// buffer. Where the file ends inside them, the stream is moved on to where a
// seek over them would have put it, past the end: the cut then shows at the
// next read, as with the seek.
inline void skip_horpos(std::FILE* file) {
    unsigned char b8[8];
    const std::size_t got = fread_locked(b8, 1, sizeof b8, file);
    if (got != sizeof b8) seek(file, static_cast<long>(sizeof b8 - got), SEEK_CUR);
}

// Samples are read in pieces of this many; a pulse of any length costs no
// more memory than this.
constexpr std::size_t sample_chunk = 4096;

}  // namespace

// ---- streams -------------------------------------------------------------------

std::FILE* open_stream(const std::string& name) noexcept {
    if (name.find('\0') != std::string::npos) return nullptr;
    return fopen64(name.c_str(), "rb");
}

std::FILE* open_stream(const std::string& name, char* buffer, std::size_t size) noexcept {
    std::FILE* file = open_stream(name);
    // Nothing has been read yet, so the buffer can still be set; should the
    // library refuse it, the stream keeps its own and works as well.
    if (file && buffer && size > 0) std::setvbuf(file, buffer, _IOFBF, size);
    return file;
}

void close_stream(std::FILE* file) {
    const int result = std::fclose(file);
    if (result != 0) throw CloseError(result);
}

// ---- header --------------------------------------------------------------------

std::vector<std::int32_t> used_channels(std::int32_t n, std::uint32_t mask) {
    std::vector<std::int32_t> used;
    const std::int32_t limit = std::min<std::int32_t>(n, mask_bits);
    for (std::int32_t c = 0; c < limit; ++c) {
        if ((mask >> static_cast<unsigned>(c)) & 1u) used.push_back(c);
    }
    return used;
}

VskHeader read_header(std::FILE* file) {
    VskHeader header;
    unsigned char b2[2], b4[4], b8[8];

    seek(file, 0, SEEK_SET);
    read_field(file, b4);
    header.pos_begin = static_cast<std::int64_t>(le_i32(b4)) + 4;
    read_field(file, b2);
    const std::int32_t n = le_i16(b2);
    seek(file, 2, SEEK_CUR);  // number of bytes
    read_field(file, b8);
    header.sample_interval = le_f64(b8);
    read_field(file, b4);
    header.nsamples = le_i32(b4);
    seek(file, 20, SEEK_CUR);  // four unnamed fields
    read_field(file, b4);
    header.channels = used_channels(n, le_u32(b4));
    seek(file, 6, SEEK_CUR);  // two unnamed fields

    header.channel_info.resize(header.channels.size(), channel{0, 0, 0, 0.0});
    for (channel& ch : header.channel_info) {
        read_field(file, b2);
        ch.fullscale = le_i16(b2);
        read_field(file, b2);
        ch.offset = le_i16(b2);
        read_field(file, b8);
        ch.gain = le_f64(b8);
        read_field(file, b2);
        ch.baseline = le_i16(b2);
        seek(file, 10, SEEK_CUR);  // three unnamed fields
    }

    seek(file, 0, SEEK_END);
    const long end = std::ftell(file);
    if (end < 0) throw SeekError(end);
    header.pos_end = end;
    return header;
}

// ---- events --------------------------------------------------------------------

std::size_t event_wave_size(const VskHeader& header) {
    if (header.nsamples < 0) throw NsamplesError(header.nsamples);
    return header.channels.size() * static_cast<std::size_t>(header.nsamples);
}

void seek_first_event(std::FILE* file, const VskHeader& header) {
    seek(file, static_cast<long>(header.pos_begin), SEEK_SET);
}

bool event_follows(std::FILE* file) {
    const int c = std::fgetc(file);
    if (c == EOF) {
        // A read error must not pass for the end of the data.
        if (std::ferror(file)) throw ReadError(0);
        return false;
    }
    // Pushing back the byte just read cannot fail and, unlike a seek back,
    // keeps the stream's buffer.
    std::ungetc(c, file);
    return true;
}

std::int32_t read_event(std::FILE* file, const VskHeader& header, double* waves, std::size_t size) {
    if (event_wave_size(header) != size)
        throw std::invalid_argument("waveform buffer has the wrong size");
    const std::int32_t ns = header.nsamples;
    unsigned char b2[2], b4[4], b8[8];
    unsigned char raw[sample_chunk * 2];
    const StreamLock lock(file);

    read_field_locked(file, b4);
    const std::int32_t tag = le_i32(b4);
    skip_horpos(file);

    for (std::size_t i = 0; i < header.channel_info.size(); ++i) {
        const channel ch = header.channel_info[i];
        double* row = waves + i * static_cast<std::size_t>(ns);

        read_field_locked(file, b2);
        const std::int32_t npulses = le_i16(b2);
        for (std::int32_t p = 0; p < npulses; ++p) {
            read_items_locked(file, b8, 4, 2);
            const std::int32_t first = le_i32(b8);
            const std::int32_t length = le_i32(b8 + 4);
            if (length == 0) continue;
            if (length < 0 || first < 0 ||
                static_cast<std::int64_t>(first) + length > static_cast<std::int64_t>(ns)) {
                throw PulseRangeError(first, length, ns);
            }
            double* out = row + first;
            std::size_t left = static_cast<std::size_t>(length);
            std::size_t done = 0;
            while (left > 0) {
                const std::size_t want = std::min(left, sample_chunk);
                const std::size_t got = fread_locked(raw, 2, want, file);
                if (got != want) throw ReadError(done + got);
                calibrate_le(raw, want, ch.gain, static_cast<double>(ch.baseline), out);
                out += want;
                done += want;
                left -= want;
            }
        }
    }
    return tag;
}

}  // namespace korvane
