#include "vsk_batch.hpp"
#include "vsk_le.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

namespace korvane {

namespace {

// Sample j of a run of raw little-endian int16 samples. On a little-endian
// host this is a plain (unaligned) load, which the compiler vectorises.
inline std::int16_t sample_at(const unsigned char* raw, std::size_t j) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::int16_t v;
    std::memcpy(&v, raw + 2 * j, sizeof v);
    return v;
#else
    return le_i16(raw + 2 * j);
#endif
}

inline void copy_samples(const unsigned char* raw, std::size_t n, std::int16_t* out) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(out, raw, 2 * n);
#else
    for (std::size_t j = 0; j < n; ++j) out[j] = le_i16(raw + 2 * j);
#endif
}

// The final-wave values of n samples of a channel.
inline void calibrate(const std::int16_t* in, std::size_t n, const channel& ch, double* out) {
    const double gain = ch.gain;
    const double baseline = static_cast<double>(ch.baseline);
    for (std::size_t j = 0; j < n; ++j) out[j] = gain * (static_cast<double>(in[j]) - baseline);
}

// Per-thread read buffer: an event's fields and samples come from the page
// cache in reads of this size.
constexpr std::size_t decode_buffer_size = std::size_t{1} << 18;

// Samples are taken from the buffer in pieces of at most this many.
constexpr std::size_t sample_piece = decode_buffer_size / 4;

[[noreturn]] void changed(std::size_t event, std::int64_t offset) {
    throw VskOsError("event " + std::to_string(event) + " at byte " + with_commas(offset) +
                         " no longer matches the index: the file changed after it was opened",
                     0);
}

constexpr std::int64_t auto_thread_bytes = std::int64_t{1024} * 1024;
constexpr std::int64_t min_thread_bytes = std::int64_t{256} * 1024;

// A cursor over the events [start, stop) of a run, whose buffer is no
// larger than those events: one read for a small run. The buffer is the
// thread's own and kept from call to call, so that reading into it touches
// no fresh memory.
PreadCursor run_cursor(int fd, const VskIndex& index, std::size_t start, std::size_t stop) {
    thread_local std::unique_ptr<unsigned char[]> scratch(new unsigned char[decode_buffer_size]);
    const std::int64_t end = index.event_end(stop - 1);
    const std::int64_t bytes = end - index.offsets[start];
    return PreadCursor(fd, end, scratch.get(),
                       static_cast<std::size_t>(std::clamp<std::int64_t>(
                           bytes, 64, static_cast<std::int64_t>(decode_buffer_size))));
}

// The number of threads for events [start, stop): as asked, but no more than
// one per min_thread_bytes of events (a thread for less costs more than it
// saves); 0 asks for one per auto_thread_bytes, up to the cores there are.
unsigned resolve_threads(const VskIndex& index, std::size_t start, std::size_t stop,
                         unsigned threads) {
    const std::int64_t bytes = index.event_end(stop - 1) - index.offsets[start];
    if (threads == 0) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        threads = static_cast<unsigned>(std::min<std::int64_t>(cores, bytes / auto_thread_bytes));
    }
    const std::int64_t most =
        std::min<std::int64_t>(static_cast<std::int64_t>(stop - start), bytes / min_thread_bytes);
    return static_cast<unsigned>(std::max<std::int64_t>(1, std::min<std::int64_t>(threads, most)));
}

// Pieces per thread: threads take pieces as they come free, so a thread that
// starts late (or runs on a busy core) leaves its share to the others.
constexpr std::size_t pieces_per_thread = 4;

std::vector<std::size_t> split(const VskIndex& index, std::size_t start, std::size_t stop,
                               unsigned threads) {
    std::vector<std::size_t> cuts{start};
    const std::size_t n = stop - start;
    const std::size_t parts =
        threads <= 1 ? 1 : std::min<std::size_t>(n, threads * pieces_per_thread);
    if (parts > 1) {
        const std::int64_t lo = index.offsets[start];
        const std::int64_t total = index.event_end(stop - 1) - lo;
        for (std::size_t p = 1; p < parts; ++p) {
            const std::int64_t target =
                lo + total * static_cast<std::int64_t>(p) / static_cast<std::int64_t>(parts);
            auto it =
                std::lower_bound(index.offsets.begin() + static_cast<std::ptrdiff_t>(cuts.back()),
                                 index.offsets.begin() + static_cast<std::ptrdiff_t>(stop), target);
            const std::size_t cut = static_cast<std::size_t>(it - index.offsets.begin());
            if (cut > cuts.back() && cut < stop) cuts.push_back(cut);
        }
    }
    cuts.push_back(stop);
    return cuts;
}

// Runs work(run, a, b) for every run of cuts on `threads` threads (the
// calling one among them), each taking the next run not yet taken; rethrows
// the exception of the first failing run.
template <class Work>
void run_parallel(const std::vector<std::size_t>& cuts, unsigned threads, Work work) {
    const std::size_t runs = cuts.size() - 1;
    if (runs == 1 || threads <= 1) {
        for (std::size_t r = 0; r < runs; ++r) work(r, cuts[r], cuts[r + 1]);
        return;
    }
    std::vector<std::exception_ptr> errors(runs);
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t r = next++; r < runs; r = next++) {
            try {
                work(r, cuts[r], cuts[r + 1]);
            } catch (...) {
                errors[r] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    try {
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    } catch (const std::system_error&) {
        // Fewer threads than asked (the system would start no more): the
        // ones there are do all the runs.
        pool.shrink_to_fit();
    }
    worker();
    for (auto& t : pool) t.join();
    for (auto& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

// Walks the pulses of event e (at the cursor's position) and calls
// on_pulse(c, first, length, raw) with the raw samples, in pieces:
// on_pulse(c, first + done, piece, bytes) for consecutive pieces of one
// pulse. Sections not picked are skipped. Checks the event against the index.
template <class OnPulse>
void walk_event(PreadCursor& cur, const VskHeader& header, const VskIndex& index, std::size_t e,
                const ChannelRows& pick, OnPulse on_pulse) {
    const std::size_t k = index.nchannels;
    const std::int64_t start = index.offsets[e];
    const std::int64_t ns = header.nsamples;
    cur.seek(start);
    if (!cur.skip(4)) changed(e, start);
    if (k == 0) return;
    if (!cur.skip(8)) changed(e, start);
    for (std::size_t c = 0; c < k; ++c) {
        const unsigned char* b = cur.peek(2);
        if (!b) changed(e, start);
        const std::int32_t m = le_i16(b);
        cur.advance(2);
        const bool wanted = pick.rows[c] >= 0;
        if ((m > 0 ? m : 0) != index.section_pulses[e * k + c]) changed(e, start);
        std::int64_t nsamp = 0;
        for (std::int32_t p = 0; p < m; ++p) {
            const unsigned char* h = cur.peek(8);
            if (!h) changed(e, start);
            const std::int32_t first = le_i32(h);
            const std::int32_t length = le_i32(h + 4);
            cur.advance(8);
            if (length < 0 || (length > 0 && (first < 0 || std::int64_t{first} + length > ns))) {
                changed(e, start);
            }
            nsamp += length;
            if (!wanted) {
                if (!cur.skip(2 * std::int64_t{length})) changed(e, start);
                continue;
            }
            on_pulse(c, first, length, static_cast<const unsigned char*>(nullptr), std::size_t{0},
                     true);
            std::size_t left = static_cast<std::size_t>(length);
            std::size_t done = 0;
            while (left > 0) {
                const std::size_t piece = std::min(left, sample_piece);
                const unsigned char* raw = cur.peek(2 * piece);
                if (!raw) changed(e, start);
                on_pulse(c, first + static_cast<std::int32_t>(done), length, raw, piece, false);
                cur.advance(2 * piece);
                done += piece;
                left -= piece;
            }
        }
        if (nsamp != index.section_samples[e * k + c]) changed(e, start);
    }
}

template <class T>
void decode_waves_as(int fd, const VskHeader& header, const VskIndex& index, std::size_t start,
                     std::size_t stop, const ChannelRows& pick, T* out, unsigned threads,
                     bool zeroed) {
    if (start >= stop) return;
    const std::size_t ns = static_cast<std::size_t>(header.nsamples);
    const std::size_t per_event = pick.nrows * ns;
    const unsigned nthreads = resolve_threads(index, start, stop, threads);
    const auto cuts = split(index, start, stop, nthreads);
    run_parallel(cuts, nthreads, [&](std::size_t, std::size_t a, std::size_t b) {
        PreadCursor cur = run_cursor(fd, index, a, b);
        for (std::size_t e = a; e < b; ++e) {
            T* block = out + (e - start) * per_event;
            if (!zeroed) std::fill(block, block + per_event, T(0));
            walk_event(cur, header, index, e, pick,
                       [&](std::size_t c, std::int32_t at, std::int32_t, const unsigned char* raw,
                           std::size_t n, bool head) {
                           if (head) return;
                           const channel& ch = header.channel_info[c];
                           const double gain = ch.gain;
                           const double baseline = static_cast<double>(ch.baseline);
                           T* dst = block + static_cast<std::size_t>(pick.rows[c]) * ns +
                                    static_cast<std::size_t>(at);
                           for (std::size_t j = 0; j < n; ++j) {
                               dst[j] = static_cast<T>(
                                   gain * (static_cast<double>(sample_at(raw, j)) - baseline));
                           }
                       });
        }
    });
}

}  // namespace

ChannelRows all_channels(std::size_t k) {
    ChannelRows pick;
    pick.rows.resize(k);
    for (std::size_t i = 0; i < k; ++i) pick.rows[i] = static_cast<int>(i);
    pick.nrows = k;
    return pick;
}

void decode_waves(int fd, const VskHeader& header, const VskIndex& index, std::size_t start,
                  std::size_t stop, const ChannelRows& pick, double* out, unsigned threads,
                  bool zeroed) {
    decode_waves_as(fd, header, index, start, stop, pick, out, threads, zeroed);
}

void decode_waves(int fd, const VskHeader& header, const VskIndex& index, std::size_t start,
                  std::size_t stop, const ChannelRows& pick, float* out, unsigned threads,
                  bool zeroed) {
    decode_waves_as(fd, header, index, start, stop, pick, out, threads, zeroed);
}

PulseTotals count_pulses(const VskIndex& index, std::size_t start, std::size_t stop,
                         const ChannelRows& pick) {
    PulseTotals t;
    const std::size_t k = index.nchannels;
    for (std::size_t e = start; e < stop; ++e) {
        for (std::size_t c = 0; c < k; ++c) {
            if (pick.rows[c] < 0) continue;
            t.pulses += index.section_pulses[e * k + c];
            t.samples += index.section_samples[e * k + c];
        }
    }
    return t;
}

void decode_pulses(int fd, const VskHeader& header, const VskIndex& index, std::size_t start,
                   std::size_t stop, const ChannelRows& pick, std::int64_t event_base,
                   const PulseColumns& out, unsigned threads) {
    if (start >= stop) return;
    const unsigned nthreads = resolve_threads(index, start, stop, threads);
    const auto cuts = split(index, start, stop, nthreads);
    // Where each run's pulses and samples begin in the columns.
    std::vector<PulseTotals> base(cuts.size());
    for (std::size_t r = 0; r + 1 < cuts.size(); ++r) {
        const PulseTotals t = count_pulses(index, cuts[r], cuts[r + 1], pick);
        base[r + 1].pulses = base[r].pulses + t.pulses;
        base[r + 1].samples = base[r].samples + t.samples;
    }
    run_parallel(cuts, nthreads, [&](std::size_t r, std::size_t a, std::size_t b) {
        PreadCursor cur = run_cursor(fd, index, a, b);
        std::int64_t p = base[r].pulses;
        std::int64_t s = base[r].samples;
        const std::int64_t p_end = base[r + 1].pulses;
        const std::int64_t s_end = base[r + 1].samples;
        for (std::size_t e = a; e < b; ++e) {
            walk_event(cur, header, index, e, pick,
                       [&](std::size_t c, std::int32_t first, std::int32_t length,
                           const unsigned char* raw, std::size_t n, bool head) {
                           if (head) {
                               if (p >= p_end || s + length > s_end) changed(e, index.offsets[e]);
                               out.event[p] = event_base + static_cast<std::int64_t>(e);
                               out.channel[p] = header.channels[c];
                               out.first[p] = first;
                               out.length[p] = length;
                               out.offset[p] = s;
                               ++p;
                               return;
                           }
                           copy_samples(raw, n, out.samples + s);
                           if (out.values) {
                               calibrate(out.samples + s, n, header.channel_info[c],
                                         out.values + s);
                           }
                           s += static_cast<std::int64_t>(n);
                       });
        }
        if (p != p_end || s != s_end) changed(b - 1, index.offsets[b - 1]);
    });
}

}  // namespace korvane

namespace korvane {

void pulse_values(const VskHeader& header, const std::int32_t* channel_numbers,
                  const std::int64_t* offset, const std::int32_t* length, std::size_t npulses,
                  const std::int16_t* samples, std::size_t nsamples_total, double* values) {
    // Used-channel position of each channel number.
    int position[mask_bits];
    std::fill(position, position + mask_bits, -1);
    for (std::size_t i = 0; i < header.channels.size(); ++i) {
        position[header.channels[i]] = static_cast<int>(i);
    }
    for (std::size_t p = 0; p < npulses; ++p) {
        const std::int32_t c = channel_numbers[p];
        if (c < 0 || c >= mask_bits || position[c] < 0) {
            throw std::invalid_argument("pulse " + std::to_string(p) + ": channel " +
                                        std::to_string(c) + " is not a used channel");
        }
        if (length[p] < 0 || offset[p] < 0 ||
            static_cast<std::uint64_t>(offset[p]) + static_cast<std::uint64_t>(length[p]) >
                nsamples_total) {
            throw std::invalid_argument("pulse " + std::to_string(p) +
                                        ": samples outside the sample array");
        }
        calibrate(samples + offset[p], static_cast<std::size_t>(length[p]),
                  header.channel_info[static_cast<std::size_t>(position[c])], values + offset[p]);
    }
}

}  // namespace korvane
