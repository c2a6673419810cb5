// Combinations and minimum-square-sum selection over columnar hits.
//
// Every event is independent: a first pass counts each event's output, the
// counts are summed into offsets, the columns are allocated once, and a
// second pass fills each event's own slice. The sums of one combination are
// built level by level: level j holds the running sums of members 0..j for
// every choice of their keys (the first member's choice varying fastest), so
// each sum is formed exactly as +0.0 + a0 + a1 + ... in member order, and a
// level stays valid while the members it covers do not change.
#include "hits/hits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/parallel.hpp"
#include "hits/sizes.hpp"
#include "hits/walk.hpp"

namespace korvane {

void check_hits(const HitColumns& hits) {
    const std::int64_t* off = hits.offsets;
    if (off[0] != 0)
        throw std::invalid_argument("offsets must start at 0: offsets[0] = " +
                                    std::to_string(off[0]));
    for (std::size_t e = 0; e < hits.nevents; ++e)
        if (off[e + 1] < off[e])
            throw std::invalid_argument(
                "offsets must not decrease: offsets[" + std::to_string(e + 1) +
                "] = " + std::to_string(off[e + 1]) + " after " + std::to_string(off[e]));
    if (static_cast<std::uint64_t>(off[hits.nevents]) != hits.nhits)
        throw std::invalid_argument(
            "offsets must end at the number of hits " + std::to_string(hits.nhits) + ": offsets[" +
            std::to_string(hits.nevents) + "] = " + std::to_string(off[hits.nevents]));
}

using namespace detail;

// ---- combinations ----------------------------------------------------------

ComboTable combinations(const HitColumns& h, int r_in, const KeyFilter& filter,
                        const RunOptions& options) {
    const std::size_t r = checked_int(r_in);
    check_hits(h);
    check_filter(filter, h.nkeys);
    const std::size_t ne = h.nevents;
    const unsigned count_threads = threads_for(h.nhits + ne, options.threads, options.grain);
    std::vector<std::uint64_t> ncombos(ne), nrows(ne);
    {
        std::vector<Worker> workers(worker_count(ne, count_threads), Worker(0));
        parallel_blocks(ne, count_threads, [&](std::size_t w, std::size_t b, std::size_t end) {
            Worker& k = workers[w];
            for (std::size_t e = b; e < end; ++e) {
                check_stop(options.stop);
                gather(h, filter, e, k.ev, false);
                const Counts c = count_event(k.ev, r, k.dc, k.dr);
                ncombos[e] = c.combos;
                nrows[e] = c.rows;
            }
        });
    }
    std::vector<std::size_t> cstart, rstart;
    const std::uint64_t m = prefix(ncombos, cstart);
    const std::uint64_t q = prefix(nrows, rstart);
    const std::uint64_t bytes =
        sat_add(sat_mul(m, 8 + 8 * r + 4 + 1 + 8), sat_add(8, sat_mul(q, 4 * r + 32)));
    check_result_size("combinations", q,
                      count_text(q) + " key-choice rows (" + combos_text(m) + ")", options.max_rows,
                      bytes);

    ComboTable out;
    out.r = r;
    out.event.resize(m);
    out.members.resize(m * r);
    out.flag.resize(m);
    out.flag_mask.resize(m);
    out.row_offsets.resize(m + 1);
    out.choices.resize(q * r);
    out.sums.resize(q * 4);
    out.row_offsets[m] = static_cast<std::int64_t>(q);
    if (m == 0) return out;

    const unsigned fill_threads = threads_for(sat_mul(q, r), options.threads, options.grain);
    std::vector<Worker> workers(worker_count(ne, fill_threads), Worker(r));
    parallel_blocks(ne, fill_threads, [&](std::size_t w, std::size_t b, std::size_t end) {
        EventHits& ev = workers[w].ev;
        Levels& lv = workers[w].lv;
        std::vector<std::size_t>& digit = workers[w].digit;
        for (std::size_t e = b; e < end; ++e) {
            check_stop(options.stop);
            if (ncombos[e] == 0) continue;
            gather(h, filter, e, ev, false);
            if (ev.size() < r) throw_changed();
            ComboWalk walk(ev.size(), r);
            std::size_t j = cstart[e];
            std::size_t row = rstart[e];
            std::size_t from = 0;
            std::uint16_t steps = 0;  // the stop flag is looked at every 65536 combinations
            do {
                if (++steps == 0) check_stop(options.stop);
                lv.update(h, ev, walk.pos, from);
                const double* prev = lv.last();
                const std::size_t mprev = lv.last_size();
                const std::size_t p = walk.pos[r - 1];
                const std::size_t cnt = ev.count(p);
                if (j >= cstart[e + 1] || row + mprev * cnt > rstart[e + 1]) throw_changed();
                write_members(h, ev, walk.pos, e, j, out.event.data(), out.members.data(),
                              out.flag.data(), out.flag_mask.data());
                out.row_offsets[j] = static_cast<std::int64_t>(row);
                const double* res = h.results + static_cast<std::size_t>(ev.hit[p]) * h.nkeys * 4;
                double* sums = out.sums.data() + row * 4;
                for (std::size_t d = 0; d < cnt; ++d) {
                    const double* a = res + static_cast<std::size_t>(ev.keys[ev.kstart[p] + d]) * 4;
                    for (std::size_t i = 0; i < mprev; ++i, sums += 4) {
                        sums[0] = prev[i * 4 + 0] + a[0];
                        sums[1] = prev[i * 4 + 1] + a[1];
                        sums[2] = prev[i * 4 + 2] + a[2];
                        sums[3] = prev[i * 4 + 3] + a[3];
                    }
                }
                // Key indices of every row, the first member fastest.
                const std::size_t nr = mprev * cnt;
                digit.assign(r, 0);
                std::int32_t* ch = out.choices.data() + row * r;
                for (std::size_t i = 0; i < nr; ++i, ch += r) {
                    for (std::size_t s = 0; s < r; ++s)
                        ch[s] =
                            ev.keys[ev.kstart[walk.pos[s]] + static_cast<std::int32_t>(digit[s])];
                    for (std::size_t s = 0; s < r; ++s) {
                        if (++digit[s] < ev.count(walk.pos[s])) break;
                        digit[s] = 0;
                    }
                }
                row += nr;
                ++j;
                from = walk.next();
            } while (from < r);
            if (j != cstart[e + 1] || row != rstart[e + 1]) throw_changed();
        }
    });
    return out;
}

// ---- min_sqsum -------------------------------------------------------------

namespace {

// The row of rows lo..hi (lo < hi) that min_sqsum keeps: the first of the
// smallest sums that are numbers, else the first +inf, else lo.
std::size_t smallest_row(const double* sums, std::size_t lo, std::size_t hi) {
    double smallest = std::numeric_limits<double>::infinity();
    bool below_inf = false;
    std::size_t best = lo;
    // Selects, not branches: which row wins is data, and unpredictable.
    for (std::size_t i = lo; i < hi; ++i) {
        const double* s = sums + i * 4;
        const double v = sqsum(s[0], s[1], s[2]);
        const bool smaller = v < smallest;
        smallest = smaller ? v : smallest;
        below_inf = below_inf || smaller;
        best = smaller ? i : best;
    }
    if (below_inf) return best;
    for (std::size_t i = lo; i < hi; ++i) {
        const double* s = sums + i * 4;
        if (!std::isnan(sqsum(s[0], s[1], s[2]))) return i;
    }
    return lo;
}

// Combinations j in [b, end) of min_sqsum without allowed tuples, each
// written to its slot; R > 0 is the member count known at compile time,
// R = 0 reads it from c.
template <std::size_t R>
void min_sqsum_block(const ComboColumns& c, const std::vector<std::size_t>& slot, BestTable& out,
                     std::size_t b, std::size_t end, const std::atomic<bool>* stop) {
    const std::size_t r = R > 0 ? R : c.r;
    for (std::size_t j = b; j < end; ++j) {
        if ((j & 1023) == 0) check_stop(stop);
        // Read once and checked again as read: the offsets may belong to a
        // caller who changes them meanwhile.
        const std::int64_t lo = c.row_offsets[j];
        const std::int64_t hi = c.row_offsets[j + 1];
        if (lo < 0 || hi < lo || static_cast<std::uint64_t>(hi) > c.nrows ||
            (hi > lo) != (slot[j + 1] > slot[j]))
            throw_changed("the combinations");
        if (hi == lo) continue;
        const std::size_t i =
            smallest_row(c.sums, static_cast<std::size_t>(lo), static_cast<std::size_t>(hi));
        const std::size_t k = slot[j];
        out.event[k] = c.event[j];
        for (std::size_t s = 0; s < r; ++s) out.members[k * r + s] = c.members[j * r + s];
        out.flag[k] = c.flag[j];
        out.flag_mask[k] = c.flag_mask[j];
        for (std::size_t s = 0; s < r; ++s) out.choice[k * r + s] = c.choices[i * r + s];
        for (std::size_t s = 0; s < 4; ++s) out.sums[k * 4 + s] = c.sums[i * 4 + s];
    }
}

// min_sqsum where every row competes: a combination is kept when it has a
// row, so the result's slots follow from the offsets alone, and one pass
// over the rows chooses and writes.
BestTable min_sqsum_all(const ComboColumns& c, const RunOptions& options) {
    const std::size_t r = c.r;
    const std::size_t m = c.ncombos;
    std::vector<std::size_t> slot(m + 1);
    std::size_t kept = 0;
    for (std::size_t j = 0; j < m; ++j) {
        slot[j] = kept;
        kept += c.row_offsets[j + 1] > c.row_offsets[j] ? 1 : 0;
    }
    slot[m] = kept;
    BestTable out = sized_best_table("min_sqsum", kept, r, options.max_rows, sat_mul(m, 16));
    const unsigned threads = threads_for(c.nrows + m, options.threads, options.grain);
    parallel_blocks(m, threads, [&](std::size_t, std::size_t b, std::size_t end) {
        switch (r) {
            case 1: return min_sqsum_block<1>(c, slot, out, b, end, options.stop);
            case 2: return min_sqsum_block<2>(c, slot, out, b, end, options.stop);
            case 3: return min_sqsum_block<3>(c, slot, out, b, end, options.stop);
            case 4: return min_sqsum_block<4>(c, slot, out, b, end, options.stop);
            default: return min_sqsum_block<0>(c, slot, out, b, end, options.stop);
        }
    });
    return out;
}

}  // namespace

BestTable min_sqsum(const ComboColumns& c, const ChoiceFilter& filter, const RunOptions& options) {
    const std::size_t r = c.r;
    if (r < 1) throw std::invalid_argument("combinations of no members");
    if (c.row_offsets[0] != 0 || static_cast<std::uint64_t>(c.row_offsets[c.ncombos]) != c.nrows)
        throw std::invalid_argument("row_offsets must run from 0 to the number of rows");
    for (std::size_t j = 0; j < c.ncombos; ++j)
        if (c.row_offsets[j + 1] < c.row_offsets[j])
            throw std::invalid_argument("row_offsets must not decrease: row_offsets[" +
                                        std::to_string(j + 1) +
                                        "] = " + std::to_string(c.row_offsets[j + 1]) + " after " +
                                        std::to_string(c.row_offsets[j]));
    const TupleSet allowed(filter, r, c.nkeys);
    const std::size_t m = c.ncombos;
    if (!filter.active) return min_sqsum_all(c, options);

    // The chosen row of every combination, or -1.
    std::vector<std::int64_t> chosen(m);
    const unsigned scan_threads = threads_for(c.nrows + m, options.threads, options.grain);
    parallel_blocks(m, scan_threads, [&](std::size_t, std::size_t b, std::size_t end) {
        for (std::size_t j = b; j < end; ++j) {
            if ((j & 1023) == 0) check_stop(options.stop);
            std::int64_t found = -1;
            double smallest = 0.0;
            // Read once and checked again as read: the offsets may belong to
            // a caller who changes them meanwhile.
            const std::int64_t lo = c.row_offsets[j];
            const std::int64_t hi = c.row_offsets[j + 1];
            if (lo < 0 || hi < lo || static_cast<std::uint64_t>(hi) > c.nrows)
                throw_changed("the combinations");
            for (std::int64_t i = lo; i < hi; ++i) {
                const std::size_t u = static_cast<std::size_t>(i);
                if (filter.active && !allowed.contains(c.choices + u * r)) continue;
                const double* s = c.sums + u * 4;
                const double v = sqsum(s[0], s[1], s[2]);
                // The first of the smallest sums; a NaN only where no sum
                // is a number.
                if (found < 0 || v < smallest || (std::isnan(smallest) && !std::isnan(v))) {
                    found = i;
                    smallest = v;
                }
            }
            chosen[j] = found;
        }
    });
    std::vector<std::size_t> slot(m + 1);
    std::size_t kept = 0;
    for (std::size_t j = 0; j < m; ++j) {
        slot[j] = kept;
        kept += chosen[j] >= 0 ? 1 : 0;
    }
    // chosen and slot stay alive while the result is filled.
    BestTable out = sized_best_table("min_sqsum", kept, r, options.max_rows, sat_mul(m, 16));
    const unsigned copy_threads = threads_for(sat_mul(kept, r), options.threads, options.grain);
    parallel_blocks(m, copy_threads, [&](std::size_t, std::size_t b, std::size_t end) {
        for (std::size_t j = b; j < end; ++j) {
            if ((j & 1023) == 0) check_stop(options.stop);
            if (chosen[j] < 0) continue;
            const std::size_t k = slot[j];
            const std::size_t i = static_cast<std::size_t>(chosen[j]);
            out.event[k] = c.event[j];
            std::copy(c.members + j * r, c.members + j * r + r, out.members.data() + k * r);
            out.flag[k] = c.flag[j];
            out.flag_mask[k] = c.flag_mask[j];
            std::copy(c.choices + i * r, c.choices + i * r + r, out.choice.data() + k * r);
            std::copy(c.sums + i * 4, c.sums + i * 4 + 4, out.sums.data() + k * 4);
        }
    });
    return out;
}

}  // namespace korvane
