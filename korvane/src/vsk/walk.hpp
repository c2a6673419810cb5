// The walk over indexed VSK events shared by the batch decoders: positioned
// reads into a per-thread buffer, the split of an event range among threads,
// and the visit of every pulse of an event, checked against the index.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/cores.hpp"
#include "common/le_fields.hpp"
#include "common/parallel.hpp"
#include "vsk/batch.hpp"
#include "vsk/index.hpp"

namespace korvane {
namespace walk {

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

// Per-thread read buffer: an event's fields and samples come from the page
// cache in reads of this size.
constexpr std::size_t decode_buffer_size = std::size_t{1} << 18;

// Samples are taken from the buffer in pieces of at most this many.
constexpr std::size_t sample_piece = decode_buffer_size / 4;

[[noreturn]] inline void changed(std::size_t event, std::int64_t offset) {
    throw VskOsError("event " + std::to_string(event) + " at byte " + with_commas(offset) +
                         " no longer matches the index: the file changed after it was opened",
                     0);
}

constexpr std::int64_t auto_thread_bytes = std::int64_t{1024} * 1024;
constexpr std::int64_t min_thread_bytes = std::int64_t{256} * 1024;

// A cursor over the events [start, stop) of a run, whose buffer is no
// larger than those events: one read for a small run. The buffer is the
// thread's own and kept from call to call by the calling thread and by the
// runner's pool workers, which live across calls, so that reading into it
// touches no fresh memory.
inline PreadCursor run_cursor(int fd, const VskIndex& index, std::size_t start, std::size_t stop) {
    thread_local std::unique_ptr<unsigned char[]> scratch(new unsigned char[decode_buffer_size]);
    const std::int64_t end = index.event_end(stop - 1);
    const std::int64_t bytes = end - index.offsets[start];
    return PreadCursor(fd, end, scratch.get(),
                       static_cast<std::size_t>(std::clamp<std::int64_t>(
                           bytes, 64, static_cast<std::int64_t>(decode_buffer_size))));
}

// The number of threads for events [start, stop): as asked, but no more than
// one per min_thread_bytes of work (a thread for less costs more than it
// saves); 0 asks for one per auto_thread_bytes of work, up to the cores there
// are. The work is the events' bytes plus `output_work`: a dense output
// costs its writing (or the system's zeroing of its fresh pages) even where
// the file holds few bytes.
inline unsigned resolve_threads(const VskIndex& index, std::size_t start, std::size_t stop,
                                unsigned threads, std::int64_t output_work = 0) {
    const std::int64_t bytes = index.event_end(stop - 1) - index.offsets[start] + output_work;
    if (threads == 0) {
        const unsigned cores = available_cores();
        threads = static_cast<unsigned>(std::min<std::int64_t>(cores, bytes / auto_thread_bytes));
    }
    const std::int64_t most =
        std::min<std::int64_t>(static_cast<std::int64_t>(stop - start), bytes / min_thread_bytes);
    return static_cast<unsigned>(std::max<std::int64_t>(1, std::min<std::int64_t>(threads, most)));
}

// Pieces per thread: threads take pieces as they come free, so a thread that
// starts late (or runs on a busy core) leaves its share to the others.
constexpr std::size_t pieces_per_thread = 4;

inline std::vector<std::size_t> split(const VskIndex& index, std::size_t start, std::size_t stop,
                                      unsigned threads,
                                      std::size_t per_thread = pieces_per_thread) {
    std::vector<std::size_t> cuts{start};
    const std::size_t n = stop - start;
    const std::size_t parts =
        threads <= 1 ? 1 : std::min<std::size_t>(n, std::size_t{threads} * per_thread);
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

// Runs work(run, a, b) for every run of cuts on up to `threads` threads (the
// calling one among them), each taking the next run not yet taken; the first
// failure is rethrown once all have stopped (see parallel_blocks).
template <class Work>
void for_each_run(const std::vector<std::size_t>& cuts, unsigned threads, Work work) {
    parallel_blocks(cuts.size() - 1, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) work(r, cuts[r], cuts[r + 1]);
    });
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

}  // namespace walk
}  // namespace korvane
