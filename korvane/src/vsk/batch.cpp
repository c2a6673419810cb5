#include "vsk/batch.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/calibration.hpp"
#include "common/le_fields.hpp"
#include "vsk/walk.hpp"

namespace korvane {

namespace {

using walk::changed;
using walk::for_each_run;
using walk::resolve_threads;
using walk::run_cursor;
using walk::sample_at;
using walk::split;
using walk::walk_event;

inline void copy_samples(const unsigned char* raw, std::size_t n, std::int16_t* out) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The stored samples are little-endian 16-bit values, so a host of that byte order takes the
    // bytes as they are, and memcpy needs no alignment of raw.
    std::memcpy(out, raw, 2 * n);
#else
    for (std::size_t j = 0; j < n; ++j) out[j] = le_i16(raw + 2 * j);
#endif
}

template <class T>
void decode_waves_as(int fd, const VskHeader& header, const VskIndex& index, std::size_t start,
                     std::size_t stop, const ChannelRows& pick, T* out, unsigned threads,
                     bool zeroed, const std::atomic<bool>* stop_flag) {
    if (start >= stop) return;
    const std::size_t ns = static_cast<std::size_t>(header.nsamples);
    const std::size_t per_event = pick.nrows * ns;
    // A byte of dense output was measured to cost about a quarter of a byte
    // of the file decoded (zeroing, or faulting in fresh zero pages).
    const auto output_work = static_cast<std::int64_t>((stop - start) * per_event * sizeof(T) / 4);
    const unsigned nthreads = resolve_threads(index, start, stop, threads, output_work);
    const auto cuts = split(index, start, stop, nthreads);
    for_each_run(cuts, nthreads, [&](std::size_t, std::size_t a, std::size_t b) {
        PreadCursor cur = run_cursor(fd, index, a, b);
        for (std::size_t e = a; e < b; ++e) {
            check_stop(stop_flag);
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
                               dst[j] =
                                   static_cast<T>(calibrated(sample_at(raw, j), gain, baseline));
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
                  bool zeroed, const std::atomic<bool>* stop_flag) {
    decode_waves_as(fd, header, index, start, stop, pick, out, threads, zeroed, stop_flag);
}

void decode_waves(int fd, const VskHeader& header, const VskIndex& index, std::size_t start,
                  std::size_t stop, const ChannelRows& pick, float* out, unsigned threads,
                  bool zeroed, const std::atomic<bool>* stop_flag) {
    decode_waves_as(fd, header, index, start, stop, pick, out, threads, zeroed, stop_flag);
}

PulseTotals count_pulses(const VskIndex& index, std::size_t start, std::size_t stop,
                         const ChannelRows& pick) {
    PulseTotals t;
    const std::size_t k = index.nchannels;
    for (std::size_t e = start; e < stop; ++e) {
        for (std::size_t c = 0; c < k; ++c) {
            if (pick.rows[c] < 0) continue;
            // The index tables hold k entries per event, whether a channel is picked or not: with
            // k = 4, channel 1 of event 2 is entry 9.
            t.pulses += index.section_pulses[e * k + c];
            t.samples += index.section_samples[e * k + c];
        }
    }
    return t;
}

void decode_pulses(int fd, const VskHeader& header, const VskIndex& index, std::size_t start,
                   std::size_t stop, const ChannelRows& pick, std::int64_t event_base,
                   const PulseColumns& out, unsigned threads, const std::atomic<bool>* stop_flag) {
    if (start >= stop) return;
    const unsigned nthreads = resolve_threads(index, start, stop, threads);
    const auto cuts = split(index, start, stop, nthreads);
    // Where each run's pulses and samples begin in the columns.
    std::vector<PulseTotals> base(cuts.size());
    // A running sum, so that base[r] and base[r + 1] bound run r: runs of 3 and 5 pulses give 0,
    // 3, 8.
    for (std::size_t r = 0; r + 1 < cuts.size(); ++r) {
        const PulseTotals t = count_pulses(index, cuts[r], cuts[r + 1], pick);
        base[r + 1].pulses = base[r].pulses + t.pulses;
        base[r + 1].samples = base[r].samples + t.samples;
    }
    for_each_run(cuts, nthreads, [&](std::size_t r, std::size_t a, std::size_t b) {
        PreadCursor cur = run_cursor(fd, index, a, b);
        std::int64_t p = base[r].pulses;
        std::int64_t s = base[r].samples;
        const std::int64_t p_end = base[r + 1].pulses;
        const std::int64_t s_end = base[r + 1].samples;
        for (std::size_t e = a; e < b; ++e) {
            check_stop(stop_flag);
            walk_event(cur, header, index, e, pick,
                       [&](std::size_t c, std::int32_t first, std::int32_t length,
                           const unsigned char* raw, std::size_t n, bool head) {
                           if (head) {
                               // Tested before the row is written: a file that no longer matches
                               // the index could hold more than was counted, and this run would
                               // spill into the next one's part. With s 90, length 20 and s_end
                               // 100, the end at 110 is too far.
                               if (p >= p_end || s + length > s_end) changed(e, index.offsets[e]);
                               out.event[p] = event_base + static_cast<std::int64_t>(e);
                               out.channel[p] = header.channels[c];
                               out.first[p] = first;
                               out.length[p] = length;
                               // s moves only as samples arrive, so here it is still the start of
                               // this pulse, even if its samples come in several pieces.
                               out.offset[p] = s;
                               ++p;
                               return;
                           }
                           copy_samples(raw, n, out.samples + s);
                           if (out.values) {
                               const channel& ch = header.channel_info[c];
                               calibrate(out.samples + s, n, ch.gain,
                                         static_cast<double>(ch.baseline), out.values + s);
                           }
                           s += static_cast<std::int64_t>(n);
                       });
        }
        // Too few pulses or samples show only when the run is done; without this test the rest of
        // its rows would be left unwritten unnoticed.
        if (p != p_end || s != s_end) changed(b - 1, index.offsets[b - 1]);
    });
}

}  // namespace korvane
