// Fuzz target of the indexed VSK core (vsk_index, vsk_batch, vsk_edges): any
// bytes, written to a file and read through the index, must give what the
// stream decoder (vsk_format) gives for the same file, or be refused where it
// refuses them; never a crash, a sanitizer report or a hang.
//
// The input is the file. Its last bytes, read backwards, double as the
// settings of the run (the scan budgets, the ranges and channels decoded,
// the edge discriminators and, now and then, the file's events repeated
// until it is large enough for the decoders to take several threads), so
// that the seeds of tests/fuzz_corpus/ are plain VSK files.
//
// What must agree (any disagreement is a __builtin_trap):
// - Header. open_source accepts exactly the files whose header read_header
//   reads and check_header passes, with the same header; where it refuses a
//   header read_header reads, check_header of that header gives the same
//   message (check_header is stricter than the stream decoder by design).
// - Events. The scan (at once or in small budgets; failing at an event
//   cut by the end of the file, or dropping it) indexes the events the
//   stream decoder reads, at the same offsets with the same tags, and stops
//   where it stops: a clean end where it ends cleanly, a VskContentError at
//   the event where read_event throws PulseRangeError, a VskTruncatedError
//   (or with drop_cut, the dropped event) at the event where it throws
//   ReadError. A failed scan keeps nothing of what it read and fails the
//   same when retried.
// - Decoding, over all events, a sub-range and a sub-range with some
//   channels in a shuffled order: the dense waves (float64, float32 as the
//   rounded float64) are the stream decoder's, bit for bit, and the pulses
//   written into a dense block (calibrated, later pulses overwriting earlier
//   ones, as read_event does) are the dense waves; the pulse values are
//   pulse_values of the samples; one thread gives what three give; the edges
//   straight from the file (decode_edges) are find_edges of the pulses.
// - Exceptions. Opening and scanning throw VskContentError (or its
//   VskTruncatedError) only; the stream decoder its VskIoError or
//   PulseRangeError only; the decoders, over a range of a good index of a
//   file that does not change, nothing at all (their VskOsError says the
//   file no longer matches the index), apart from std::invalid_argument for
//   edge settings that check_params refuses.
//
// Build with libFuzzer (clang++ -fsanitize=fuzzer,address,undefined, see
// .ci/fuzz) or with fuzz_driver.cpp for a standalone random-mutation run.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "edges/edges.hpp"
#include "vsk/batch.hpp"
#include "vsk/file_edges.hpp"
#include "vsk/format.hpp"
#include "vsk/index.hpp"
#include "vsk/pulse_columns.hpp"
#include "vsk/scan.hpp"

namespace {

using namespace korvane;

[[noreturn]] void fail(int line, const char* what) {
    std::fprintf(stderr, "fuzz_vsk_index.cpp:%d: check failed: %s\n", line, what);
    std::fflush(stderr);
    __builtin_trap();
}

#define REQUIRE(cond)                       \
    do {                                    \
        if (!(cond)) fail(__LINE__, #cond); \
    } while (0)

// Largest dense event opened: channels x nsamples <= 2**20 values.
constexpr std::int64_t max_event_values = std::int64_t{1} << 20;
// Most values of a dense batch decoded, and of the stream decoder's waves kept.
constexpr std::size_t dense_cap = std::size_t{1} << 20;
// A repeated file grows to at least this size: above 2 x 256 KiB, so that
// a range of all its events is decoded on two threads (on three from 768 KiB).
constexpr std::size_t tile_bytes = std::size_t{520} * 1024;

// ---- the settings: the input's last bytes, read backwards --------------------

struct Settings {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t operator[](std::size_t i) const { return i < size ? data[size - 1 - i] : 0; }
};

// ---- the file ----------------------------------------------------------------

// One file per process, rewritten for each input: a memfd where there is
// one, else a temporary file removed at exit.
struct ScratchFile {
    int fd = -1;
    std::string name;

    ScratchFile() {
#ifdef MFD_CLOEXEC
        fd = ::memfd_create("fuzz_vsk_index", MFD_CLOEXEC);
        if (fd >= 0) {
            name = "/proc/self/fd/" + std::to_string(fd);
            if (::access(name.c_str(), R_OK) == 0) return;
            ::close(fd);
            fd = -1;
        }
#endif
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_vsk_index_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        fd = ::mkstemp(buf.data());
        if (fd < 0) fail(__LINE__, "no scratch file");
        name = buf.data();
        temp_name() = name;
        std::atexit([] { std::remove(temp_name().c_str()); });
    }

    static std::string& temp_name() {
        static std::string n;
        return n;
    }

    void write(const std::vector<unsigned char>& bytes) const {
        if (::ftruncate(fd, 0) != 0) fail(__LINE__, "ftruncate");
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail(__LINE__, "pwrite");
            done += static_cast<std::size_t>(n);
        }
    }
};

ScratchFile& scratch_file() {
    static ScratchFile f;
    return f;
}

// The bytes of the input; with the setting, its events repeated until the
// file holds about tile_bytes (the header once, then the bytes from the
// first event's offset on, again and again).
std::vector<unsigned char> file_bytes(const std::uint8_t* data, std::size_t size,
                                      const Settings& s) {
    std::vector<unsigned char> bytes(data, data + size);
    if (s[2] != 'T' || size < 4) return bytes;
    const std::int64_t begin =
        static_cast<std::int64_t>(static_cast<std::int32_t>(
            static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
            static_cast<std::uint32_t>(data[2]) << 16 |
            static_cast<std::uint32_t>(data[3]) << 24)) +
        4;
    if (begin < 0 || begin >= static_cast<std::int64_t>(size)) return bytes;
    const std::size_t want = tile_bytes + std::size_t{s[3]} * 1024;
    bytes.reserve(want + size);
    while (bytes.size() < want) {
        bytes.insert(bytes.end(), data + begin, data + size);
    }
    return bytes;
}

// ---- the stream decoder ------------------------------------------------------

struct StreamRun {
    bool header_read = false;
    VskHeader header;
    enum End { clean, content, cut } end = clean;
    std::int64_t fail_offset = -1;      // start of the event it failed in
    std::vector<std::int64_t> offsets;  // of the events read whole
    std::vector<std::int32_t> tags;
    std::vector<double> waves;  // k x nsamples per event, of the first `kept` events
    std::size_t kept = 0;
};

void read_stream_header(const std::string& name, StreamRun& run) {
    std::FILE* f = open_stream(name);
    if (!f) fail(__LINE__, "fopen");
    try {
        run.header = read_header(f);
        run.header_read = true;
    } catch (const VskIoError&) {
        // A file too short for its header.
    }
    std::fclose(f);
}

void read_stream_events(const std::string& name, StreamRun& run) {
    std::FILE* f = open_stream(name);
    if (!f) fail(__LINE__, "fopen");
    const VskHeader& h = run.header;
    const std::size_t per = event_wave_size(h);
    std::vector<double> spare;  // made when first needed: it can be large
    std::int64_t at = -1;
    try {
        seek_first_event(f, h);
        while (event_follows(f)) {
            at = ftello(f);
            REQUIRE(at >= 0);
            // The first events' waves are kept as long as they fit; past
            // them, the rest is decoded into a spare buffer for the outcome
            // (read_event only writes where pulses lie: no need to zero it).
            const bool keep = run.kept == run.offsets.size() && (run.kept + 1) * per <= dense_cap;
            if (!keep && spare.empty()) spare.resize(per);
            double* out = spare.data();
            if (keep) {
                run.waves.resize((run.kept + 1) * per, 0.0);
                out = run.waves.data() + run.kept * per;
            }
            const std::int32_t tag = read_event(f, h, out, per);
            run.offsets.push_back(at);
            run.tags.push_back(tag);
            if (keep) ++run.kept;
        }
    } catch (const PulseRangeError&) {
        run.end = StreamRun::content;
        run.fail_offset = at;
    } catch (const ReadError&) {
        run.end = StreamRun::cut;
        run.fail_offset = at;
    }
    // Other failures (a SeekError, say) have no place here: they reach the
    // fuzzer as an uncaught exception.
    run.waves.resize(run.kept * per);
    std::fclose(f);
}

bool same_header(const VskHeader& a, const VskHeader& b) {
    if (a.pos_begin != b.pos_begin || a.pos_end != b.pos_end || a.nsamples != b.nsamples ||
        std::memcmp(&a.sample_interval, &b.sample_interval, sizeof(double)) != 0 ||
        a.channels != b.channels || a.channel_info.size() != b.channel_info.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.channel_info.size(); ++i) {
        const channel& x = a.channel_info[i];
        const channel& y = b.channel_info[i];
        if (x.fullscale != y.fullscale || x.offset != y.offset || x.baseline != y.baseline ||
            std::memcmp(&x.gain, &y.gain, sizeof(double)) != 0) {
            return false;
        }
    }
    return true;
}

// ---- the index scan ----------------------------------------------------------

struct Scan {
    VskIndex index;
    enum End { clean, content, cut } end = clean;
    std::string message;
    std::int64_t offset = -1;
};

bool same_index(const VskIndex& a, const VskIndex& b) {
    return a.nchannels == b.nchannels && a.file_size == b.file_size && a.next == b.next &&
           a.complete == b.complete && a.offsets == b.offsets && a.tags == b.tags &&
           a.section_pulses == b.section_pulses && a.section_samples == b.section_samples &&
           a.dropped == b.dropped && a.dropped_offset == b.dropped_offset &&
           a.dropped_reason == b.dropped_reason && a.end_of_events == b.end_of_events;
}

// What is known of an index between scan calls; a failed call leaves it so.
struct Mark {
    std::size_t events, sections;
    std::int64_t next, end_of_events;
    bool complete, dropped;
    explicit Mark(const VskIndex& x)
        : events(x.offsets.size()),
          sections(x.section_pulses.size()),
          next(x.next),
          end_of_events(x.end_of_events),
          complete(x.complete),
          dropped(x.dropped) {}
    bool holds(const VskIndex& x) const {
        return x.offsets.size() == events && x.tags.size() == events &&
               x.section_pulses.size() == sections && x.section_samples.size() == sections &&
               x.next == next && x.end_of_events == end_of_events && x.complete == complete &&
               x.dropped == dropped;
    }
};

Scan scan(const VskSource& src, std::int64_t budget, bool drop_cut, bool retry) {
    const int fd = src.fd->get();
    const std::int64_t size = src.header.pos_end;
    // At most 8 calls or so: each call reads up to 1 MiB ahead into a buffer
    // of its own, however small its budget or the file.
    budget = std::max(budget, size / 8 + 1);
    Scan s;
    s.index = start_index(src.header, size);
    while (!s.index.complete) {
        const Mark before(s.index);
        try {
            scan_events(fd, src.header, s.index, budget, drop_cut);
        } catch (const VskContentError& e) {
            REQUIRE(before.holds(s.index));  // nothing kept of the failed call
            const bool cut = dynamic_cast<const VskTruncatedError*>(&e) != nullptr;
            REQUIRE(!(cut && drop_cut));
            s.end = cut ? Scan::cut : Scan::content;
            s.message = e.what();
            s.offset = e.offset;
            if (!retry) return s;
            // A retry fails alike and still keeps nothing.
            bool again = false;
            try {
                scan_events(fd, src.header, s.index, budget, drop_cut);
            } catch (const VskContentError& f) {
                again = std::string(f.what()) == s.message && f.offset == s.offset &&
                        (dynamic_cast<const VskTruncatedError*>(&f) != nullptr) == cut;
            }
            REQUIRE(again);
            REQUIRE(before.holds(s.index));
            return s;
        }
        // Each call passes at least its budget unless the file ends, and
        // stops at the first event that starts past it.
        const std::int64_t stop_after = before.next + budget;
        REQUIRE(s.index.offsets.size() >= before.events);
        if (!s.index.complete) {
            REQUIRE(s.index.offsets.size() > before.events);
            REQUIRE(s.index.next >= stop_after);
            REQUIRE(s.index.offsets.back() < stop_after);
        }
        if (s.index.dropped) REQUIRE(drop_cut && s.index.complete);
    }
    // A complete index stays as it is.
    const VskIndex copy = s.index;
    scan_events(fd, src.header, s.index, budget, drop_cut);
    REQUIRE(same_index(copy, s.index));
    return s;
}

// The index describes its events: contiguous from the first event's offset,
// each as long as its sections say.
void check_index(const VskHeader& h, const VskIndex& x) {
    const std::size_t k = h.channels.size();
    const std::size_t n = x.offsets.size();
    REQUIRE(x.nchannels == k);
    REQUIRE(x.file_size == h.pos_end);
    REQUIRE(x.tags.size() == n);
    REQUIRE(x.section_pulses.size() == n * k && x.section_samples.size() == n * k);
    REQUIRE(x.end_of_events <= x.file_size || n == 0);
    if (n == 0) {
        REQUIRE(x.end_of_events == h.pos_begin);
    } else {
        REQUIRE(x.offsets[0] == h.pos_begin);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t length = x.event_end(i) - x.offsets[i];
        if (k == 0) {
            // The last event may be its tag alone, the file ending in its horpos.
            REQUIRE(length == 12 ||
                    (i + 1 == n && length >= 4 && length < 12 && x.event_end(i) == x.file_size));
            continue;
        }
        std::int64_t want = 12;
        for (std::size_t c = 0; c < k; ++c) {
            const std::int32_t pulses = x.section_pulses[i * k + c];
            const std::int64_t samples = x.section_samples[i * k + c];
            REQUIRE(pulses >= 0 && pulses <= 32767 && samples >= 0 &&
                    samples <= std::int64_t{pulses} * h.nsamples);
            want += 2 + 8 * std::int64_t{pulses} + 2 * samples;
        }
        REQUIRE(length == want);
    }
    if (x.complete && !x.dropped) REQUIRE(x.end_of_events == x.file_size || n == 0);
    if (x.complete && !x.dropped && n == 0) REQUIRE(h.pos_begin >= x.file_size);
    if (x.dropped) {
        REQUIRE(x.dropped_offset == x.end_of_events && x.next == x.dropped_offset);
        REQUIRE(x.dropped_offset < x.file_size);
    }
}

// ---- the decoders ------------------------------------------------------------

template <class T>
bool same_bits(const T* a, const T* b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n * sizeof(T)) == 0;
}

template <class V>
bool same_vec(const V& a, const V& b) {
    return a.size() == b.size() && same_bits(a.data(), b.data(), a.size());
}

bool same_edges(const EdgeColumns& a, const EdgeColumns& b) {
    return same_vec(a.event, b.event) && same_vec(a.channel, b.channel) &&
           same_vec(a.time, b.time) && same_vec(a.amplitude, b.amplitude) &&
           same_vec(a.integral, b.integral) && same_vec(a.pulse, b.pulse);
}

struct Pulses {
    std::vector<std::int64_t> event, offset;
    std::vector<std::int32_t> channel, first, length;
    std::vector<std::int16_t> samples;
    std::vector<double> values;

    explicit Pulses(const PulseTotals& t)
        : event(static_cast<std::size_t>(t.pulses)),
          offset(event.size()),
          channel(event.size()),
          first(event.size()),
          length(event.size()),
          samples(static_cast<std::size_t>(t.samples)),
          values(samples.size()) {}
    PulseColumns columns(bool with_values) {
        return {event.data(),
                channel.data(),
                first.data(),
                length.data(),
                offset.data(),
                samples.data(),
                with_values ? values.data() : nullptr};
    }
    bool same_rows(const Pulses& o) const {
        return same_vec(event, o.event) && same_vec(offset, o.offset) &&
               same_vec(channel, o.channel) && same_vec(first, o.first) &&
               same_vec(length, o.length) && same_vec(samples, o.samples);
    }
};

// A garbage pattern, so that a value the decoder fails to write shows.
template <class T>
std::vector<T> garbage(std::size_t n) {
    std::vector<T> v(n);
    if (n) std::memset(v.data(), 0xA5, n * sizeof(T));
    return v;
}

EdgeParams edge_params(const Settings& s, std::size_t at) {
    EdgeParams p;
    p.method = static_cast<EdgeMethod>(s[at] % 3);
    p.fraction = (s[at + 1] % 255 + 1) / 255.0;
    p.delay = (s[at + 2] % 64) / 4.0;
    p.threshold = static_cast<double>(static_cast<std::int8_t>(s[at + 3])) / 2.0;
    p.walk = static_cast<double>(static_cast<std::int8_t>(s[at + 4])) / 4.0;
    p.dead_time = (s[at + 5] % 32) / 2.0;
    p.polarity = s[at + 5] & 0x80 ? -1 : 1;
    return p;
}

struct Range {
    std::size_t start, stop;
    ChannelRows pick;
    std::int64_t event_base;
};

void check_range(const VskSource& src, const VskIndex& x, const StreamRun& ref, const Range& r,
                 const Settings& s) {
    const int fd = src.fd->get();
    const VskHeader& h = src.header;
    const std::size_t k = h.channels.size();
    const std::size_t ns = static_cast<std::size_t>(h.nsamples);
    const std::size_t n = r.stop - r.start;
    const ChannelRows& pick = r.pick;

    // Pulses, on one thread and on three, with values; without, on the threads
    // chosen by the decoder.
    const PulseTotals totals = count_pulses(x, r.start, r.stop, pick);
    Pulses one(totals), three(totals), bare(totals);
    decode_pulses(fd, h, x, r.start, r.stop, pick, r.event_base, one.columns(true), 1);
    decode_pulses(fd, h, x, r.start, r.stop, pick, r.event_base, three.columns(true), 3);
    decode_pulses(fd, h, x, r.start, r.stop, pick, r.event_base, bare.columns(false), 0);
    REQUIRE(one.same_rows(three) && same_vec(one.values, three.values));
    REQUIRE(one.same_rows(bare));

    // The same rows decoded while a new index is built, in steps of a fuzzed
    // budget, with or without a second thread making pages ready; the index
    // it builds is the first events of the complete one.
    {
        VskIndex y = start_index(h, h.pos_end);
        PulseSink sink;
        sink.pick = pick;
        sink.start = r.start;
        // A range to the last event scans on to the end of the file, and so
        // meets (and drops) an event the end of the file cuts.
        const bool to_end = x.complete && r.stop == x.size();
        sink.stop = to_end ? std::numeric_limits<std::size_t>::max() : r.stop;
        sink.event_base = r.event_base;
        sink.channels = &h.channels;
        sink.prefault = s[2] & 1;
        const std::int64_t budget = std::int64_t{1 + s[2] % 16} << (s[6] % 20);
        while (!y.complete && y.size() < sink.stop) scan_pulses(fd, h, y, budget, x.dropped, sink);
        sink.finish();
        REQUIRE(to_end ? same_index(x, y) : y.size() >= r.stop && y.size() <= x.size());
        REQUIRE(std::equal(y.offsets.begin(), y.offsets.end(), x.offsets.begin()));
        REQUIRE(std::equal(y.tags.begin(), y.tags.end(), x.tags.begin()));
        const auto same = [](const auto& grown, const auto& want) {
            return grown.size() == want.size() && same_bits(grown.data(), want.data(), want.size());
        };
        REQUIRE(same(sink.event, one.event) && same(sink.offset, one.offset) &&
                same(sink.channel, one.channel) && same(sink.first, one.first) &&
                same(sink.length, one.length) && same(sink.samples, one.samples));
    }

    // The rows: in event order, then in file order of the channels; each
    // pulse's samples where the one before ended; inside its waveform.
    std::vector<int> position(mask_bits, -1);
    for (std::size_t c = 0; c < k; ++c)
        position[static_cast<std::size_t>(h.channels[c])] = static_cast<int>(c);
    const std::size_t np = one.event.size();
    std::int64_t at = 0;
    for (std::size_t p = 0; p < np; ++p) {
        const std::int64_t e = one.event[p] - r.event_base;
        REQUIRE(e >= static_cast<std::int64_t>(r.start) && e < static_cast<std::int64_t>(r.stop));
        const std::int32_t ch = one.channel[p];
        REQUIRE(ch >= 0 && ch < mask_bits && position[static_cast<std::size_t>(ch)] >= 0);
        const int c = position[static_cast<std::size_t>(ch)];
        REQUIRE(pick.rows[static_cast<std::size_t>(c)] >= 0);
        if (p > 0) {
            REQUIRE(one.event[p] >= one.event[p - 1]);
            if (one.event[p] == one.event[p - 1]) {
                REQUIRE(c >= position[static_cast<std::size_t>(one.channel[p - 1])]);
            }
        }
        REQUIRE(one.offset[p] == at);
        const std::int32_t first = one.first[p], length = one.length[p];
        REQUIRE(length >= 0);
        if (length > 0) REQUIRE(first >= 0 && std::int64_t{first} + length <= h.nsamples);
        at += length;
    }
    REQUIRE(at == totals.samples);
    // The batch's own calibration: that of its chosen channels.
    PulseCalibration cal;
    std::vector<std::int32_t> batch_channels;
    for (std::size_t c = 0; c < k; ++c) {
        if (pick.rows[c] < 0) continue;
        cal.channel.push_back(h.channels[c]);
        cal.gain.push_back(h.channel_info[c].gain);
        cal.baseline.push_back(static_cast<double>(h.channel_info[c].baseline));
    }
    PulseView view;
    view.event = one.event.data();
    view.channel = one.channel.data();
    view.first = one.first.data();
    view.length = one.length.data();
    view.offset = one.offset.data();
    view.npulses = np;
    view.samples = one.samples.data();
    view.nsamples_total = one.samples.size();
    {
        // The values from the columns are those decoded with the samples.
        std::vector<double> values = garbage<double>(one.values.size());
        pulse_values(view, cal, values.data());
        REQUIRE(same_vec(values, one.values));
    }

    // Dense waves, where the batch is small enough.
    const std::size_t per = pick.nrows * ns;
    if (n * per <= dense_cap) {
        // The pulses written into a dense block, later ones overwriting.
        std::vector<double> want(n * per, 0.0);
        for (std::size_t p = 0; p < np; ++p) {
            const std::size_t e = static_cast<std::size_t>(one.event[p] - r.event_base) - r.start;
            const int c = position[static_cast<std::size_t>(one.channel[p])];
            const std::size_t row =
                static_cast<std::size_t>(pick.rows[static_cast<std::size_t>(c)]);
            const std::size_t len = static_cast<std::size_t>(one.length[p]);
            if (len == 0) continue;
            std::memcpy(want.data() + e * per + row * ns + static_cast<std::size_t>(one.first[p]),
                        one.values.data() + one.offset[p], len * sizeof(double));
        }
        // The stream decoder's waves, where it kept those events.
        if (r.stop <= ref.kept) {
            const std::size_t full = k * ns;
            for (std::size_t e = 0; e < n; ++e) {
                for (std::size_t c = 0; c < k; ++c) {
                    const int row = pick.rows[c];
                    if (row < 0) continue;
                    REQUIRE(same_bits(want.data() + e * per + static_cast<std::size_t>(row) * ns,
                                      ref.waves.data() + (r.start + e) * full + c * ns, ns));
                }
            }
        }
        std::vector<double> w1 = garbage<double>(n * per), w3 = garbage<double>(n * per);
        std::vector<double> wz(n * per, 0.0);
        decode_waves(fd, h, x, r.start, r.stop, pick, w1.data(), 1);
        decode_waves(fd, h, x, r.start, r.stop, pick, w3.data(), 3);
        decode_waves(fd, h, x, r.start, r.stop, pick, wz.data(), s[9] % 2 ? 3 : 1, true);
        REQUIRE(same_vec(w1, want));
        REQUIRE(same_vec(w3, want));
        REQUIRE(same_vec(wz, want));
        // The same decoded while a new index is built, batch by batch with
        // one cursor of a fuzzed buffer; the first batch indexes the events
        // before the range without decoding them.
        {
            VskIndex y = start_index(h, h.pos_end);
            PreadCursor cursor(fd, h.pos_end, std::size_t{4096} << (s[6] % 9));
            const bool zeroed = s[2] & 2;
            std::vector<double> ws =
                zeroed ? std::vector<double>(n * per, 0.0) : garbage<double>(n * per);
            const std::size_t step = 1 + s[9] % 5;
            for (std::size_t lo = r.start; lo < r.stop; lo += step) {
                WaveSink<double> sink;
                sink.pick = pick;
                sink.start = lo;
                sink.stop = std::min(lo + step, r.stop);
                sink.nsamples = ns;
                sink.info = &h.channel_info;
                sink.out = ws.data() + (lo - r.start) * per;
                sink.zeroed = zeroed;
                scan_waves(fd, h, y, x.dropped, cursor, sink);
                REQUIRE(y.size() == sink.stop);
            }
            REQUIRE(same_vec(ws, want));
            REQUIRE(std::equal(y.offsets.begin(), y.offsets.end(), x.offsets.begin()));
            REQUIRE(std::equal(y.tags.begin(), y.tags.end(), x.tags.begin()));
        }
        // The dense form from the columns, rows in the order picked.
        DenseLayout layout;
        layout.event_base = r.event_base + static_cast<std::int64_t>(r.start);
        layout.nevents = n;
        layout.channels.assign(pick.nrows, -1);
        for (std::size_t c = 0; c < k; ++c) {
            if (pick.rows[c] >= 0)
                layout.channels[static_cast<std::size_t>(pick.rows[c])] = h.channels[c];
        }
        layout.nsamples = ns;
        std::vector<double> wc(n * per, 0.0);
        pulse_waves(view, cal, layout, wc.data());
        REQUIRE(same_vec(wc, want));
        std::vector<float> want32(n * per);
        for (std::size_t i = 0; i < want.size(); ++i) want32[i] = static_cast<float>(want[i]);
        std::vector<float> f1 = garbage<float>(n * per), f3(n * per, 0.0f);
        decode_waves(fd, h, x, r.start, r.stop, pick, f1.data(), 1);
        decode_waves(fd, h, x, r.start, r.stop, pick, f3.data(), 3, true);
        REQUIRE(same_vec(f1, want32));
        REQUIRE(same_vec(f3, want32));
    }

    // Edges straight from the file, and found in the pulses.
    std::vector<EdgeParams> params(k);
    ChannelSetup setup;
    bool sound = true;
    for (std::size_t c = 0; c < k; ++c) {
        params[c] = edge_params(s, 10 + 6 * (c % 4));
        if (pick.rows[c] < 0) continue;
        sound = sound && check_params(params[c]).empty();
        setup.channels.push_back(h.channels[c]);
        setup.params.push_back(params[c]);
        setup.calibration.push_back(
            {h.channel_info[c].gain, static_cast<double>(h.channel_info[c].baseline)});
    }
    PulseArrays in;
    in.event = one.event.data();
    in.channel = one.channel.data();
    in.first = one.first.data();
    in.length = one.length.data();
    in.offset = one.offset.data();
    in.npulses = np;
    in.samples = one.samples.data();
    in.nsamples_total = one.samples.size();
    in.nsamples = h.nsamples;
    if (!sound) {
        int refused = 0;
        try {
            decode_edges(fd, h, x, r.start, r.stop, pick, r.event_base, params, 1);
        } catch (const std::invalid_argument&) {
            ++refused;
        }
        try {
            find_edges(in, setup, 1);
        } catch (const std::invalid_argument&) {
            ++refused;
        }
        REQUIRE(refused == 2);
        return;
    }
    const EdgeColumns want = find_edges(in, setup, 1);
    REQUIRE(
        same_edges(decode_edges(fd, h, x, r.start, r.stop, pick, r.event_base, params, 1), want));
    REQUIRE(
        same_edges(decode_edges(fd, h, x, r.start, r.stop, pick, r.event_base, params, 3), want));
}

// Some channels (at least one where there are any), in an order of the settings.
ChannelRows some_channels(std::size_t k, const Settings& s) {
    ChannelRows pick;
    pick.rows.assign(k, -1);
    if (k == 0) return pick;
    const std::uint32_t mask = static_cast<std::uint32_t>(s[6]) | std::uint32_t{s[7]} << 8;
    std::vector<std::size_t> chosen;
    for (std::size_t c = 0; c < k; ++c) {
        if ((mask >> (c % 16)) & 1u) chosen.push_back(c);
    }
    if (chosen.empty()) chosen.push_back(s[6] % k);
    // A shuffle driven by the settings.
    std::uint32_t state = 0x9E3779B9u ^ s[8];
    for (std::size_t i = chosen.size(); i > 1; --i) {
        state = state * 1664525u + 1013904223u;
        std::swap(chosen[i - 1], chosen[(state >> 16) % i]);
    }
    for (std::size_t i = 0; i < chosen.size(); ++i) pick.rows[chosen[i]] = static_cast<int>(i);
    pick.nrows = chosen.size();
    return pick;
}

std::pair<std::size_t, std::size_t> sub_range(std::size_t n, std::uint8_t a, std::uint8_t b) {
    const std::size_t start = n ? a % (n + 1) : 0;
    const std::size_t stop = start + (b % (n - start + 1));
    return {start, stop};
}

void check_file(const std::uint8_t* data, std::size_t size) {
    const Settings s{data, size};
    const ScratchFile& file = scratch_file();
    const std::vector<unsigned char> bytes = file_bytes(data, size, s);
    file.write(bytes);

    StreamRun ref;
    read_stream_header(file.name, ref);

    // The header: accepted alike, or refused by check_header's stricter rules.
    VskSource src;
    std::string refused;
    try {
        src = open_source(file.name, max_event_values * 8);
    } catch (const VskContentError& e) {
        refused = e.what();
        REQUIRE(!refused.empty());
    }
    if (!refused.empty()) {
        if (!ref.header_read) return;
        std::string again;
        try {
            check_header(ref.header, static_cast<std::int64_t>(bytes.size()), max_event_values * 8);
        } catch (const VskContentError& e) {
            again = e.what();
        }
        // A file shorter than the general record is refused before its
        // header is looked at (read_header reads one of 44 to 49 bytes
        // when it uses no channel: its last fields are skipped, not read).
        if (bytes.size() < static_cast<std::size_t>(general_record_size)) {
            REQUIRE(!again.empty());
        } else {
            REQUIRE(again == refused);
        }
        return;
    }
    REQUIRE(ref.header_read);
    REQUIRE(same_header(src.header, ref.header));
    read_stream_events(file.name, ref);

    // The scans: at once, and in small budgets keeping or dropping a cut
    // event. (Dropping makes a difference only at a cut event, which the
    // scan at once finds as well as a budgeted one.)
    const std::int64_t budget = std::int64_t{1 + s[1] % 8} << (s[0] % 24);
    const Scan whole = scan(src, std::numeric_limits<std::int64_t>::max() / 2, false, false);
    const Scan steps = scan(src, budget, false, true);
    const Scan drop = scan(src, budget + s[4], true, false);
    REQUIRE(steps.end == whole.end && steps.message == whole.message &&
            steps.offset == whole.offset);
    for (const Scan* y : {&whole, &steps, &drop}) check_index(src.header, y->index);

    // The stream decoder stops where the scan does, in the same way.
    const VskIndex* good = nullptr;  // the events both read
    switch (whole.end) {
        case Scan::clean:
            REQUIRE(ref.end == StreamRun::clean);
            REQUIRE(same_index(steps.index, whole.index));
            REQUIRE(drop.end == Scan::clean && same_index(drop.index, whole.index));
            REQUIRE(same_values(whole.index.offsets, ref.offsets));
            good = &whole.index;
            break;
        case Scan::cut:
            REQUIRE(ref.end == StreamRun::cut && ref.fail_offset == whole.offset);
            REQUIRE(drop.end == Scan::clean && drop.index.dropped);
            REQUIRE(drop.index.dropped_offset == whole.offset);
            REQUIRE(drop.index.dropped_reason == whole.message);
            REQUIRE(same_values(drop.index.offsets, ref.offsets));
            good = &drop.index;
            break;
        case Scan::content: {
            REQUIRE(ref.end == StreamRun::content && ref.fail_offset == whole.offset);
            REQUIRE(drop.end == Scan::content && drop.message == whole.message &&
                    drop.offset == whole.offset);
            const std::string where = "event " + std::to_string(ref.offsets.size()) + " at byte " +
                                      with_commas(whole.offset) + ": ";
            REQUIRE(whole.message.compare(0, where.size(), where) == 0);
            // The events the budgeted scans kept are the stream decoder's first ones.
            for (const Scan* y : {&steps, &drop}) {
                const auto& o = y->index.offsets;
                REQUIRE(o.size() <= ref.offsets.size() &&
                        std::equal(o.begin(), o.end(), ref.offsets.begin()));
            }
            good = &steps.index;
            break;
        }
    }
    const VskIndex& x = *good;
    REQUIRE(std::equal(x.tags.begin(), x.tags.end(), ref.tags.begin()));
    if (whole.end != Scan::content) REQUIRE(same_values(x.tags, ref.tags));
    REQUIRE(ref.kept <= ref.offsets.size());

    // Decoding: all events, a sub-range, a sub-range of some channels; of a
    // repeated file, which is there for the threads, all events only.
    const std::size_t n = x.size();
    const std::size_t k = src.header.channels.size();
    const std::int64_t base = s[5] & 1 ? std::int64_t{1} << 40 : 0;
    if (bytes.size() > size) {
        check_range(src, x, ref, {0, n, s[5] & 2 ? some_channels(k, s) : all_channels(k), base}, s);
        return;
    }
    check_range(src, x, ref, {0, n, all_channels(k), 0}, s);
    const auto [a, b] = sub_range(n, s[3], s[4]);
    check_range(src, x, ref, {a, b, all_channels(k), base}, s);
    const auto [c, d] = s[5] & 2 ? sub_range(n, s[4], s[3]) : std::make_pair(std::size_t{0}, n);
    check_range(src, x, ref, {c, d, some_channels(k, s), base}, s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_file(data, size);
    return 0;
}
