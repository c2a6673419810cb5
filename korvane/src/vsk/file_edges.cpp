/*
 * Finds the edges in the stored pulses of chosen channels over a range of events, spreading the
 * file reads over threads. Parameters are checked before anything is read; then the range is cut
 * into runs, and pulse counts from the index tell each run its first pulse row. A run collects one
 * event at a time, hands each channel's pulses to channel_edges and fills columns of its own,
 * which are joined at the end. The index must not change meanwhile, since the cuts, the counts and
 * the reads all rely on it.
 */
#include "vsk/file_edges.hpp"

#include <stdexcept>
#include <string>

#include "vsk/walk.hpp"

namespace korvane {

EdgeColumns decode_edges(int fd, const VskHeader& header, const VskIndex& index, std::size_t start,
                         std::size_t stop, const ChannelRows& pick, std::int64_t event_base,
                         const std::vector<EdgeParams>& params, unsigned threads,
                         const std::atomic<bool>* stop_flag) {
    const std::size_t k = index.nchannels;
    if (params.size() != k) throw std::invalid_argument("one set of parameters per used channel");
    std::vector<Calibration> calibration(k);
    for (std::size_t c = 0; c < k; ++c) {
        // Parameters of channels that were not chosen are neither checked nor used, so their
        // entries may stay at the defaults.
        if (pick.rows[c] < 0) continue;
        const std::string why = check_params(params[c]);
        if (!why.empty()) {
            throw std::invalid_argument(why + " (channel " + std::to_string(header.channels[c]) +
                                        ")");
        }
        calibration[c] = {header.channel_info[c].gain,
                          static_cast<double>(header.channel_info[c].baseline)};
    }
    // Comes after the checks, so bad parameters are reported for an empty range too.
    if (start >= stop) return {};
    const unsigned nthreads = walk::resolve_threads(index, start, stop, threads);
    const PulseTotals totals = count_pulses(index, start, stop, pick);
    const auto cuts =
        walk::split(index, start, stop, nthreads,
                    parts_per_thread(static_cast<std::uint64_t>(totals.pulses), nthreads));
    // The pulse row each run starts at.
    std::vector<std::int64_t> base(cuts.size(), 0);
    // A running sum: runs with 10 and 7 pulses give 0, 10, 17. Runs can then number their rows
    // without waiting for each other, and the difference of two neighbours is the run's own pulse
    // count.
    for (std::size_t r = 0; r + 1 < cuts.size(); ++r) {
        base[r + 1] = base[r] + count_pulses(index, cuts[r], cuts[r + 1], pick).pulses;
    }
    // One result per run, so that threads share no output.
    std::vector<EdgeColumns> outs(cuts.size() - 1);
    const std::int32_t ns = static_cast<std::int32_t>(header.nsamples);

    walk::for_each_run(cuts, nthreads, [&](std::size_t r, std::size_t a, std::size_t b) {
        PreadCursor cur = walk::run_cursor(fd, index, a, b);
        EdgeScratch scratch;
        // The chosen sections of one event: pulses (with sample offsets into
        // `samples` until the event is read) per used channel.
        std::vector<std::vector<StoredPulse>> per(k);
        std::vector<std::vector<std::size_t>> at(k);
        std::vector<std::int16_t> samples;
        std::int64_t row = base[r];
        EdgeColumns& out = outs[r];
        out.reserve(static_cast<std::size_t>(base[r + 1] - base[r]));
        for (std::size_t e = a; e < b; ++e) {
            check_stop(stop_flag);
            for (std::size_t c = 0; c < k; ++c) {
                per[c].clear();
                at[c].clear();
            }
            samples.clear();
            // A head call opens a pulse and gives it the next row; the calls after it append its
            // samples, in one or more pieces.
            walk::walk_event(cur, header, index, e, pick,
                             [&](std::size_t c, std::int32_t first, std::int32_t length,
                                 const unsigned char* raw, std::size_t n, bool head) {
                                 if (head) {
                                     per[c].push_back({first, length, nullptr, row++});
                                     at[c].push_back(samples.size());
                                     return;
                                 }
                                 const std::size_t from = samples.size();
                                 samples.resize(from + n);
                                 for (std::size_t j = 0; j < n; ++j) {
                                     samples[from + j] = walk::sample_at(raw, j);
                                 }
                             });
            const std::int64_t event = event_base + static_cast<std::int64_t>(e);
            for (std::size_t c = 0; c < k; ++c) {
                if (per[c].empty()) continue;
                // Pointers are set only now because samples may move in memory whenever it grows.
                // If an event's first two pulses hold 3 and 5 samples, they start at positions 0
                // and 3.
                for (std::size_t q = 0; q < per[c].size(); ++q) {
                    per[c][q].samples = samples.data() + at[c][q];
                }
                channel_edges(per[c].data(), per[c].size(), ns, params[c], calibration[c], event,
                              header.channels[c], scratch, out);
            }
        }
    });
    return join_parts(outs, nthreads);
}

}  // namespace korvane
