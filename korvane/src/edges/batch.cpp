// Edges of pulse batches given as columns, on several threads, and the
// matching of edges across channels.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/cores.hpp"
#include "common/parallel.hpp"
#include "edges/edges.hpp"

namespace korvane {

namespace {

// Joins column, row and reason into one message, such as "length: row 3 is negative (-2)", so
// callers pass only the tail of the sentence.
[[noreturn]] void bad(const std::string& column, std::size_t row, const std::string& what) {
    throw std::invalid_argument(column + ": row " + std::to_string(row) + " " + what);
}

// Samples of work per thread: fewer and a thread costs more than it saves.
constexpr std::uint64_t auto_grain = std::uint64_t{1} << 18;
constexpr std::uint64_t least_grain = std::uint64_t{1} << 16;

// Zero means choose by cores, with the coarser grain; a given count is a ceiling under the finer
// grain. For 1048576 samples, zero yields at most 4 threads, while a request for 8 yields 8, as 16
// of the finer grains fit.
unsigned edge_threads(std::uint64_t work, unsigned threads) {
    if (threads == 0) {
        const unsigned cores = available_cores();
        return threads_for(work, cores, auto_grain);
    }
    return threads_for(work, threads, least_grain);
}

// Position of each channel number among the chosen ones, -1 if not chosen.
struct ChannelLookup {
    // Keeps a reference to the chosen channels, so they must outlive the lookup. Channels 0 to 255
    // are answered from the table; the others, negative ones included, take the linear search.
    explicit ChannelLookup(const std::vector<std::int32_t>& chosen) : chosen_(chosen) {
        std::fill(small_, small_ + table, -1);
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            const std::int32_t c = chosen[i];
            if (c >= 0 && c < table) small_[c] = static_cast<int>(i);
        }
    }
    int operator()(std::int32_t c) const {
        if (c >= 0 && c < table) return small_[c];
        for (std::size_t i = 0; i < chosen_.size(); ++i) {
            if (chosen_[i] == c) return static_cast<int>(i);
        }
        return -1;
    }

private:
    static constexpr int table = 256;
    const std::vector<std::int32_t>& chosen_;
    int small_[table];
};

}  // namespace

// Throws at the first bad row. Passing means that each pulse's samples lie inside the sample array
// and that event numbers never fall, which find_edges relies on when it starts a new event
// wherever the number changes.
void check_pulse_arrays(const PulseArrays& in) {
    if (in.nsamples < 0) throw std::invalid_argument("nsamples must not be negative");
    for (std::size_t p = 0; p < in.npulses; ++p) {
        const std::int32_t len = in.length[p];
        if (len < 0) bad("length", p, "is negative (" + std::to_string(len) + ")");
        // An empty pulse touches no samples, so its first is not checked and its offset may equal
        // nsamples_total.
        if (len == 0) {
            if (in.offset[p] < 0 || static_cast<std::uint64_t>(in.offset[p]) > in.nsamples_total) {
                bad("offset", p, "lies outside the samples");
            }
        } else {
            // Widened to 64 bits before adding, as the sum of two 32-bit values can exceed their
            // range.
            if (in.first[p] < 0 || std::int64_t{in.first[p]} + len > in.nsamples) {
                bad("first", p,
                    "puts the pulse outside the waveform of " + std::to_string(in.nsamples) +
                        " samples");
            }
            // The sign is tested before the cast, since a negative offset would turn into a huge
            // unsigned number.
            if (in.offset[p] < 0 ||
                static_cast<std::uint64_t>(in.offset[p]) + static_cast<std::uint64_t>(len) >
                    in.nsamples_total) {
                bad("offset", p, "puts the pulse's samples outside the sample array");
            }
        }
        if (p > 0 && in.event[p] < in.event[p - 1]) {
            bad("event", p, "is below the row before it: pulses must be grouped by event in order");
        }
    }
}

// Validates the setup and the arrays, cuts the batch into parts made of whole events, collects
// each part's edges in its own columns and joins those in event order. Setup entries are matched
// by position: params[i] and calibration[i] belong to channels[i].
EdgeColumns find_edges(const PulseArrays& in, const ChannelSetup& setup, unsigned threads) {
    if (setup.params.size() != setup.channels.size() ||
        setup.calibration.size() != setup.channels.size()) {
        throw std::invalid_argument("one set of parameters and one calibration per channel");
    }
    for (std::size_t i = 0; i < setup.params.size(); ++i) {
        const std::string why = check_params(setup.params[i]);
        if (!why.empty()) {
            throw std::invalid_argument(why + " (channel " + std::to_string(setup.channels[i]) +
                                        ")");
        }
    }
    check_pulse_arrays(in);
    const ChannelLookup lookup(setup.channels);
    const std::size_t k = setup.channels.size();

    // Events start where the event number changes.
    std::vector<std::size_t> starts;
    for (std::size_t p = 0; p < in.npulses; ++p) {
        if (p == 0 || in.event[p] != in.event[p - 1]) starts.push_back(p);
    }
    // A closing sentinel, so that event e spans rows starts[e] to starts[e + 1] even for the last
    // one. An empty batch leaves the sentinel alone, which makes zero events.
    starts.push_back(in.npulses);
    const std::size_t nevents = starts.size() - 1;
    if (nevents == 0) return {};

    // Parts of about equal samples; each part's edges are its own, joined in order.
    const unsigned nthreads = edge_threads(in.nsamples_total, threads);
    // An event is the smallest unit of work, so there are never more parts than events.
    const std::size_t nparts =
        nthreads <= 1
            ? 1
            : std::min<std::size_t>(nevents, nthreads * parts_per_thread(in.npulses, nthreads));
    std::vector<std::size_t> cut{0};
    for (std::size_t part = 1; part < nparts; ++part) {
        // Each cut moves on to the first event whose samples start at or after the target. With
        // four events of 100 samples and two parts, the target is 200, the starts 0 and 100 are
        // passed, and cut becomes 0, 2, 4.
        const std::uint64_t target = in.nsamples_total * part / nparts;
        std::size_t e = cut.back();
        while (e < nevents && in.npulses > 0 &&
               static_cast<std::uint64_t>(in.offset[starts[e]]) < target) {
            ++e;
        }
        // Keeps the cuts strictly rising, so that no part is empty: one huge event can pass
        // several targets, and the repeats are dropped. That is why outs is sized from cut and not
        // from nparts.
        if (e > cut.back() && e < nevents) cut.push_back(e);
    }
    cut.push_back(nevents);
    std::vector<EdgeColumns> outs(cut.size() - 1);

    // Workers share only inputs they read and write to separate entries of outs, so no lock is
    // needed. The scratch and the vectors are made once per block and reused across its events.
    parallel_blocks(outs.size(), nthreads, [&](std::size_t, std::size_t begin, std::size_t end) {
        EdgeScratch scratch;
        // An event's chosen pulses in batch order, with their channel positions.
        std::vector<StoredPulse> pulses;
        std::vector<int> where;
        std::vector<std::vector<StoredPulse>> per(k);
        for (std::size_t part = begin; part < end; ++part) {
            EdgeColumns& out = outs[part];
            // About one edge per pulse: room for them once.
            out.reserve(starts[cut[part + 1]] - starts[cut[part]]);
            for (std::size_t e = cut[part]; e < cut[part + 1]; ++e) {
                pulses.clear();
                where.clear();
                bool grouped = true;  // channel by channel, in the chosen order
                for (std::size_t p = starts[e]; p < starts[e + 1]; ++p) {
                    const int c = lookup(in.channel[p]);
                    if (c < 0) continue;
                    // Each field is read once and checked again as read: the
                    // arrays may belong to a caller who changes them meanwhile.
                    const std::int32_t first = in.first[p];
                    const std::int32_t length = in.length[p];
                    const std::int64_t offset = in.offset[p];
                    if (length < 0 || offset < 0 ||
                        static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(length) >
                            in.nsamples_total ||
                        (length > 0 && (first < 0 || std::int64_t{first} + length > in.nsamples))) {
                        bad("pulses", p, "changed while its edges were found");
                    }
                    // Positions 0, 0, 2 stay grouped. Positions 0, 2, 0 do not, as channel 0 would
                    // be split between two calls, nor do 2, 0, as the edges would leave the chosen
                    // order.
                    if (!where.empty() && c < where.back()) grouped = false;
                    // The row p travels with the pulse, since its index in pulses differs from the
                    // row once other channels or events come before it.
                    pulses.push_back(
                        {first, length, in.samples + offset, static_cast<std::int64_t>(p)});
                    where.push_back(c);
                }
                const std::int64_t event = in.event[starts[e]];
                if (grouped) {
                    // Each run [i, j) of equal positions is passed straight out of pulses, with no
                    // copy. Channels without a pulse in this event get no call.
                    for (std::size_t i = 0; i < pulses.size();) {
                        std::size_t j = i + 1;
                        while (j < pulses.size() && where[j] == where[i]) ++j;
                        const auto c = static_cast<std::size_t>(where[i]);
                        channel_edges(pulses.data() + i, j - i, in.nsamples, setup.params[c],
                                      setup.calibration[c], event, setup.channels[c], scratch, out);
                        i = j;
                    }
                    continue;
                }
                // Distributes the pulses by channel position, keeping batch order within each
                // channel. Clearing keeps the vectors' capacity for later events.
                for (auto& v : per) v.clear();
                for (std::size_t i = 0; i < pulses.size(); ++i) {
                    per[static_cast<std::size_t>(where[i])].push_back(pulses[i]);
                }
                // Goes by position rather than by arrival, which gives the same channel order as
                // the grouped path.
                for (std::size_t c = 0; c < k; ++c) {
                    channel_edges(per[c].data(), per[c].size(), in.nsamples, setup.params[c],
                                  setup.calibration[c], event, setup.channels[c], scratch, out);
                }
            }
        }
    });
    return join_parts(outs, nthreads);
}

// For each row of the reference channel, at time t, picks from each other channel the row of the
// same event nearest to t within [t + lo, t + hi]. The vectors others, lo and hi run in parallel.
// In rows, each reference edge has k entries in the order of others, holding input row numbers.
MatchColumns match_edges(const std::int64_t* event, const std::int32_t* channel, const double* time,
                         std::size_t n, std::int32_t reference,
                         const std::vector<std::int32_t>& others, const std::vector<double>& lo,
                         const std::vector<double>& hi, unsigned threads) {
    for (std::size_t i = 0; i < n; ++i) {
        // NaN compares false with everything, which would defeat the order check and the binary
        // searches, so it is refused in row 0 too.
        if (std::isnan(time[i])) bad("time", i, "is NaN");
        if (i == 0) continue;
        // Event first, then channel, then time. Equal times are allowed, and the matching below
        // has to deal with them.
        const bool ordered =
            event[i] > event[i - 1] || (event[i] == event[i - 1] &&
                                        (channel[i] > channel[i - 1] ||
                                         (channel[i] == channel[i - 1] && time[i] >= time[i - 1])));
        if (!ordered) bad("edges", i, "breaks the order by event, channel and time");
    }
    MatchColumns m;
    for (std::size_t i = 0; i < n; ++i) {
        if (channel[i] == reference) {
            m.reference.push_back(static_cast<std::int64_t>(i));
            m.event.push_back(event[i]);
        }
    }
    const std::size_t nref = m.reference.size();
    const std::size_t k = others.size();
    // Prefilled with -1 for no match, so the loop can skip a channel that has no rows in the
    // event.
    m.rows.assign(nref * k, -1);
    if (nref == 0 || k == 0) return m;

    // Each pair of reference and channel counts as 64 units: 4000 references and 4 channels make
    // 1024000, enough for 3 threads at the automatic grain of 262144. Each r writes only its own k
    // entries.
    parallel_blocks(
        nref, edge_threads(nref * k * 64, threads),
        [&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
                const std::size_t i = static_cast<std::size_t>(m.reference[r]);
                const std::int64_t ev = event[i];
                const double t = time[i];
                // The event's rows: [e0, e1).
                const std::size_t e0 =
                    static_cast<std::size_t>(std::lower_bound(event, event + i, ev) - event);
                // Row i itself holds ev, so the event starts at or before i and ends after it;
                // each search needs only its own side of i.
                const std::size_t e1 =
                    static_cast<std::size_t>(std::upper_bound(event + i, event + n, ev) - event);
                for (std::size_t c = 0; c < k; ++c) {
                    const std::int32_t ch = others[c];
                    const std::int32_t* cb = channel + e0;
                    const std::int32_t* ce = channel + e1;
                    // Rows of one event are sorted by channel, so those of ch are contiguous and
                    // sorted by time. Subtracting channel rather than cb gives row numbers of the
                    // whole input.
                    const std::size_t c0 =
                        static_cast<std::size_t>(std::lower_bound(cb, ce, ch) - channel);
                    const std::size_t c1 =
                        static_cast<std::size_t>(std::upper_bound(cb, ce, ch) - channel);
                    if (c0 == c1) continue;
                    const double low = t + lo[c];
                    const double high = t + hi[c];
                    // The point of the window nearest to t. For t = 100, a window of -20 to 30
                    // aims at 100 itself, while one of 10 to 50 aims at 110. The best row is then
                    // one of the two neighbours of aim, q - 1 or q.
                    const double aim = std::min(std::max(t, low), high);
                    const std::size_t q = static_cast<std::size_t>(
                        std::lower_bound(time + c0, time + c1, aim) - time);
                    std::int64_t best = -1;
                    double dist = 0.0;
                    if (q > c0 && time[q - 1] >= low && time[q - 1] <= high) {
                        // The first of equal times.
                        const std::size_t w = static_cast<std::size_t>(
                            std::lower_bound(time + c0, time + q, time[q - 1]) - time);
                        best = static_cast<std::int64_t>(w);
                        dist = std::fabs(time[w] - t);
                    }
                    // Strictly nearer, so a tie goes to the earlier time: around t = 100, times 95
                    // and 105 give 95, but 92 and 105 give 105. Row q is already the first of its
                    // equal times, as lower_bound found it.
                    if (q < c1 && time[q] >= low && time[q] <= high &&
                        (best < 0 || std::fabs(time[q] - t) < dist)) {
                        best = static_cast<std::int64_t>(q);
                    }
                    m.rows[r * k + c] = best;
                }
            }
        });
    return m;
}

}  // namespace korvane
