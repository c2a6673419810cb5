// Disjoint selection: per event, rows visited in a random order, or in
// ascending score with ties in that random order; a row is kept when none of
// its hits was taken by a row kept before it.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "common/parallel.hpp"
#include "hits/hits.hpp"
#include "hits/random.hpp"

namespace korvane {

namespace {

// Marks of taken hits over one event's range of hit indices, or over the
// sorted distinct hit indices when the range is much larger than the rows.
struct Taken {
    std::vector<std::int64_t> ids;
    std::vector<std::uint8_t> mark;
    std::int64_t low = 0;
    bool dense = true;

    void reset(const std::int64_t* members, std::size_t count) {
        const auto [lo, hi] = std::minmax_element(members, members + count);
        low = *lo;
        const std::uint64_t span =
            static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(*lo) + 1;
        dense = span <= 8 * static_cast<std::uint64_t>(count) + 1024;
        if (dense) {
            mark.assign(static_cast<std::size_t>(span), 0);
        } else {
            ids.assign(members, members + count);
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            mark.assign(ids.size(), 0);
        }
    }
    std::size_t slot(std::int64_t hit) const {
        if (dense)
            return static_cast<std::size_t>(static_cast<std::uint64_t>(hit) -
                                            static_cast<std::uint64_t>(low));
        return static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), hit) -
                                        ids.begin());
    }
};

}  // namespace

Column<std::uint8_t> disjoint(const std::int64_t* event, const std::int64_t* members,
                              std::size_t nrows, std::size_t r, std::uint64_t seed,
                              unsigned threads, std::uint64_t grain, const double* order,
                              const std::atomic<bool>* stop) {
    // Runs of rows of one event, with the event number of each: the arrays
    // may belong to a caller who changes them meanwhile, so each value is
    // read once and what was read is what is used.
    std::vector<std::size_t> run{0};
    std::vector<std::int64_t> run_event;
    if (nrows > 0) run_event.push_back(event[0]);
    for (std::size_t i = 1; i < nrows; ++i) {
        const std::int64_t e = event[i];
        if (e < run_event.back())
            throw std::invalid_argument("event must not decrease: event[" + std::to_string(i) +
                                        "] = " + std::to_string(e) + " after " +
                                        std::to_string(run_event.back()));
        if (e != run_event.back()) {
            run.push_back(i);
            run_event.push_back(e);
        }
    }
    run.push_back(nrows);
    const std::size_t nruns = nrows == 0 ? 0 : run.size() - 1;

    Column<std::uint8_t> keep(nrows);
    const unsigned used = threads_for(static_cast<std::uint64_t>(nrows) * (r + 1), threads, grain);
    const std::size_t nw = worker_count(nruns, used);
    std::vector<std::vector<std::size_t>> orders(nw);
    std::vector<Taken> takens(nw);
    std::vector<std::vector<std::int64_t>> rows(nw);
    std::vector<std::vector<double>> scores(nw);
    parallel_blocks(nruns, used, [&](std::size_t w, std::size_t b, std::size_t end) {
        std::vector<std::size_t>& index = orders[w];
        Taken& taken = takens[w];
        std::vector<std::int64_t>& local = rows[w];
        std::vector<double>& score = scores[w];
        for (std::size_t k = b; k < end; ++k) {
            check_stop(stop);
            const std::size_t first = run[k], n = run[k + 1] - run[k];
            std::fill(keep.begin() + static_cast<std::ptrdiff_t>(first),
                      keep.begin() + static_cast<std::ptrdiff_t>(first + n), 0);
            // The visiting order: a Fisher-Yates shuffle from the event's own stream.
            SplitMix64 rng(seed, static_cast<std::uint64_t>(run_event[k]));
            index.resize(n);
            std::iota(index.begin(), index.end(), std::size_t{0});
            for (std::size_t i = 1; i < n; ++i) std::swap(index[i], index[rng.below(i + 1)]);
            if (order) {
                // Ascending score, ties kept in the shuffled order; a NaN
                // score comes after every number. Scores are read once.
                score.assign(order + first, order + first + n);
                std::stable_sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) {
                    const double x = score[a], y = score[b];
                    return x < y || (!std::isnan(x) && std::isnan(y));
                });
            }
            if (r == 0) {
                for (std::size_t i = 0; i < n; ++i) keep[first + i] = 1;
                continue;
            }
            // The event's members, read once: the marks are sized from them.
            local.assign(members + first * r, members + (first + n) * r);
            const std::int64_t* mem = local.data();
            taken.reset(mem, n * r);
            for (std::size_t i : index) {
                const std::int64_t* row = mem + i * r;
                bool free = true;
                for (std::size_t s = 0; s < r && free; ++s) free = !taken.mark[taken.slot(row[s])];
                if (!free) continue;
                keep[first + i] = 1;
                for (std::size_t s = 0; s < r; ++s) taken.mark[taken.slot(row[s])] = 1;
            }
        }
    });
    return keep;
}

}  // namespace korvane
