// Combinations and minimum-square-sum selection over columnar hits.
//
// Every event is independent: a first pass counts each event's output, the
// counts are summed into offsets, the columns are allocated once, and a
// second pass fills each event's own slice. The sums of one combination are
// built level by level: level j holds the running sums of members 0..j for
// every choice of their keys (the first member's choice varying fastest), so
// each sum is formed exactly as +0.0 + a0 + a1 + ... in member order, and a
// level stays valid while the members it covers do not change.
#include "hits.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "hits_pool.hpp"
#include "hits_sizes.hpp"

namespace korvane {

// Only the offsets are checked, not the masks, results or flags. A start of 0, no decrease and an
// end at nhits together put every index that gather walks inside [0, nhits). Offsets 0, 2, 2, 5
// over 5 hits pass: the second event is just empty.
void check_hits(const HitColumns& hits) {
    // The array holds nevents + 1 entries, so off[0] is read even when there are no events.
    const std::int64_t* off = hits.offsets;
    if (off[0] != 0)
        throw std::invalid_argument("offsets must start at 0: offsets[0] = " + std::to_string(off[0]));
    for (std::size_t e = 0; e < hits.nevents; ++e)
        if (off[e + 1] < off[e])
            throw std::invalid_argument("offsets must not decrease: offsets[" + std::to_string(e + 1) +
                                        "] = " + std::to_string(off[e + 1]) + " after " +
                                        std::to_string(off[e]));
    // The cast loses nothing: the checks above have shown that the last offset is not negative.
    if (static_cast<std::uint64_t>(off[hits.nevents]) != hits.nhits)
        throw std::invalid_argument("offsets must end at the number of hits " +
                                    std::to_string(hits.nhits) + ": offsets[" +
                                    std::to_string(hits.nevents) + "] = " +
                                    std::to_string(off[hits.nevents]));
}

namespace {

// One event's taking-part hits: global index and present keys per position.
struct EventHits {
    std::vector<std::int64_t> hit;
    // Hits with 2 and 3 present keys give 0, 2, 5; count(p) is the difference of neighbours.
    std::vector<std::int32_t> kstart;  // positions + 1 entries into keys
    // Holds every present key of a hit that takes part, also those the key filter does not allow.
    std::vector<std::int32_t> keys;    // key indices, ascending per hit
    // Filled only when gather is called with `ranks`; otherwise it must not be read.
    std::vector<std::int32_t> rank;    // position * nkeys + k -> digit, or -1

    std::size_t size() const { return hit.size(); }
    std::size_t count(std::size_t p) const { return static_cast<std::size_t>(kstart[p + 1] - kstart[p]); }
};

// The filter decides only whether a hit takes part, not which of its keys compete. With mask 1, 0,
// 1 and only key 2 allowed, the hit is taken and both keys 0 and 2 are recorded. Both passes must
// call this with the same filter, or the slices counted first would not fit what is filled later.
// The buffers are cleared but keep their capacity from event to event.
void gather(const HitColumns& h, const KeyFilter& filter, std::size_t e, EventHits& ev, bool ranks) {
    ev.hit.clear();
    ev.kstart.assign(1, 0);
    ev.keys.clear();
    const std::size_t nk = h.nkeys;
    for (std::int64_t i = h.offsets[e]; i < h.offsets[e + 1]; ++i) {
        const std::uint8_t* m = h.mask + static_cast<std::size_t>(i) * nk;
        bool takes_part = false;
        for (std::size_t k = 0; k < nk && !takes_part; ++k)
            takes_part = m[k] && (!filter.active || filter.allowed[k]);
        // A hit without any present key is dropped here even when no filter is active. So count(p)
        // is at least 1 for every position, which split_choice relies on when it divides by it and
        // best_all when it reads keys[0].
        if (!takes_part) continue;
        ev.hit.push_back(i);
        for (std::size_t k = 0; k < nk; ++k)
            if (m[k]) ev.keys.push_back(static_cast<std::int32_t>(k));
        ev.kstart.push_back(static_cast<std::int32_t>(ev.keys.size()));
    }
    if (ranks) {
        // Turns the key list round, so that a key's digit is found without a search: with 3 keys,
        // a hit holding keys 0 and 2 gets the entries 0, -1, 1.
        ev.rank.assign(ev.size() * nk, -1);
        for (std::size_t p = 0; p < ev.size(); ++p)
            for (std::int32_t d = 0; d < static_cast<std::int32_t>(ev.count(p)); ++d)
                ev.rank[p * nk + static_cast<std::size_t>(ev.keys[ev.kstart[p] + d])] = d;
    }
}

// Combinations and key-choice rows of one event, saturating.
struct Counts {
    std::uint64_t combos = 0;
    std::uint64_t rows = 0;
};

// Counts without listing the combinations. For three hits with 1, 2 and 3 keys and r = 2, dr runs
// through {1,1,0}, {1,3,2} and {1,6,11}: 3 combinations with 1*2 + 1*3 + 2*3 = 11 rows.
Counts count_event(const EventHits& ev, std::size_t r, std::vector<std::uint64_t>& dc,
                   std::vector<std::uint64_t>& dr) {
    const std::size_t n = ev.size();
    if (r > n) return {};
    // dc[j]: j-subsets of the hits so far; dr[j]: their key-choice products.
    dc.assign(r + 1, 0);
    dr.assign(r + 1, 0);
    dc[0] = dr[0] = 1;
    for (std::size_t p = 0; p < n; ++p) {
        const std::uint64_t c = ev.count(p);
        // Downwards, so that dc[j - 1] and dr[j - 1] still describe the hits before p. Upwards,
        // hit p would be combined with itself.
        for (std::size_t j = std::min(p + 1, r); j >= 1; --j) {
            dc[j] = sat_add(dc[j], dc[j - 1]);
            dr[j] = sat_add(dr[j], sat_mul(dr[j - 1], c));
        }
    }
    return {dc[r], dr[r]};
}

// Positions of the current combination; next() steps to the following one in
// lexicographic order and returns the first position that changed, or r at
// the end.
struct ComboWalk {
    // Needs 1 <= r <= n, since n - r is unsigned; the callers skip events with fewer than r hits
    // before they build a walk.
    std::size_t n, r;
    std::vector<std::size_t> pos;

    ComboWalk(std::size_t n_, std::size_t r_) : n(n_), r(r_), pos(r_) {
        std::iota(pos.begin(), pos.end(), std::size_t{0});
    }
    // Slot s - 1 can rise no higher than n - r + (s - 1), which leaves room for the slots after
    // it. With n = 4 and r = 2, {0,3} has its last slot at the limit, so slot 0 moves on, the rest
    // is packed behind it to give {1,2}, and 0 is returned.
    std::size_t next() {
        std::size_t s = r;
        while (s > 0 && pos[s - 1] == n - r + (s - 1)) --s;
        if (s == 0) return r;
        ++pos[s - 1];
        for (std::size_t u = s; u < r; ++u) pos[u] = pos[u - 1] + 1;
        // Slots before this one are unchanged, so Levels::update can take the value as its `from`
        // and keep the lower levels.
        return s - 1;
    }
};

// Running sums of members 0..j for j < r - 1; the last member is added by
// the caller while it visits the rows.
struct Levels {
    // table[j] holds size[j] rows of four doubles. With r = 1 there are no levels at all, and
    // last() then stands in with a single zero row.
    std::vector<std::vector<double>> table;
    std::vector<std::size_t> size;

    explicit Levels(std::size_t r) : table(r > 0 ? r - 1 : 0), size(r > 0 ? r - 1 : 0) {}

    // Rebuilds levels from..r-2 for the current members.
    void update(const HitColumns& h, const EventHits& ev, const std::vector<std::size_t>& pos,
                std::size_t from) {
        // Starting from +0.0 rather than copying the first member matters for a component of -0.0,
        // which becomes +0.0. best_allowed starts its sums the same way, so both routes give the
        // same bits.
        static const double zero[4] = {0.0, 0.0, 0.0, 0.0};
        // Every level from `from` on must be rebuilt, because each is formed from the one below.
        // When only the last member changed, `from` is r - 1, the number of levels, and nothing is
        // done.
        for (std::size_t j = from; j < table.size(); ++j) {
            const double* prev = j == 0 ? zero : table[j - 1].data();
            const std::size_t mprev = j == 0 ? 1 : size[j - 1];
            const std::size_t p = pos[j];
            const std::size_t cnt = ev.count(p);
            std::vector<double>& out = table[j];
            // `prev` points into another level's vector, so it stays valid if this one
            // reallocates.
            out.resize(mprev * cnt * 4);
            const double* res = h.results + static_cast<std::size_t>(ev.hit[p]) * h.nkeys * 4;
            for (std::size_t d = 0; d < cnt; ++d) {
                const double* a = res + static_cast<std::size_t>(ev.keys[ev.kstart[p] + d]) * 4;
                // The row for digit d of this member and row i of the level below is d * mprev +
                // i. With 2 and then 3 keys, row 5 is the second key of the first member and the
                // third key of the second.
                double* o = out.data() + d * mprev * 4;
                for (std::size_t i = 0; i < mprev; ++i) {
                    o[i * 4 + 0] = prev[i * 4 + 0] + a[0];
                    o[i * 4 + 1] = prev[i * 4 + 1] + a[1];
                    o[i * 4 + 2] = prev[i * 4 + 2] + a[2];
                    o[i * 4 + 3] = prev[i * 4 + 3] + a[3];
                }
            }
            size[j] = mprev * cnt;
        }
    }

    // For r = 1 the one zero row, with a last_size() of 1, lets the callers add the last member
    // without treating that case apart.
    const double* last() const {
        static const double zero[4] = {0.0, 0.0, 0.0, 0.0};
        return table.empty() ? zero : table.back().data();
    }
    std::size_t last_size() const { return size.empty() ? 1 : size.back(); }
};

// One worker's scratch, on cache lines of its own so that workers growing
// their buffers do not write to each other's lines.
struct alignas(64) Worker {
    EventHits ev;
    Levels lv;
    std::vector<std::uint64_t> dc, dr;
    std::vector<std::size_t> digit;

    // The counting passes build their workers with r = 0, as they need no running sums.
    explicit Worker(std::size_t r) : lv(r) {}
};

// Splits a choice number into the members' digits, the first member
// fastest; 32-bit division where the number allows it.
template <class Digit>
void split_choice(std::size_t choice, const EventHits& ev, const std::vector<std::size_t>& pos,
                  Digit digit) {
    // Undoes choice = d0 + d1 * c0 + d2 * c0 * c1 + ... where c is a member's key count. With
    // counts 2 and 3, choice 5 gives 5 % 2 = 1, then 5 / 2 = 2 and 2 % 3 = 2, so digits 1 and 2.
    if (choice <= 0xffffffffu) {
        auto rest = static_cast<std::uint32_t>(choice);
        for (std::size_t s = 0; s < pos.size(); ++s) {
            const auto cnt = static_cast<std::uint32_t>(ev.count(pos[s]));
            digit(s, rest % cnt);
            rest /= cnt;
        }
        return;
    }
    for (std::size_t s = 0; s < pos.size(); ++s) {
        const std::size_t cnt = ev.count(pos[s]);
        digit(s, choice % cnt);
        choice /= cnt;
    }
}

// Only the first three of the four components enter the selection. The grouping is fixed because
// floating-point addition depends on its order: all selections go through this function so that
// they compare identical values.
inline double sqsum(double pz, double px, double py) { return (pz * pz + px * px) + py * py; }

// Members, event and largest member flag of one combination.
void write_members(const HitColumns& h, const EventHits& ev, const std::vector<std::size_t>& pos,
                   std::size_t e, std::size_t j, std::int64_t* event, std::int64_t* members,
                   std::int32_t* flag, std::uint8_t* flag_mask) {
    const std::size_t r = pos.size();
    bool flagged = false;
    std::int32_t largest = 0;
    for (std::size_t s = 0; s < r; ++s) {
        const std::int64_t i = ev.hit[pos[s]];
        members[j * r + s] = i;
        // Without a flag_mask every flag counts; without a flag column none does, and the
        // combination gets flag 0 with mask 0.
        if (h.flag && (!h.flag_mask || h.flag_mask[i])) {
            const std::int32_t v = h.flag[i];
            // The first flag is taken as it is instead of being compared with the initial 0, so
            // that flags -5 and -3 give -3.
            largest = flagged ? std::max(largest, v) : v;
            flagged = true;
        }
    }
    event[j] = static_cast<std::int64_t>(e);
    flag[j] = largest;
    flag_mask[j] = flagged ? 1 : 0;
}

// The length matters only for an active filter: gather does not read `allowed` otherwise.
void check_filter(const KeyFilter& filter, std::size_t nkeys) {
    if (filter.active && filter.allowed.size() != nkeys)
        throw std::invalid_argument("the key filter must have one entry per key");
}

std::size_t checked_int(int r) {
    // Tested before the cast, which would turn a negative r into a huge count.
    if (r < 1) throw std::invalid_argument("r must be at least 1, got " + std::to_string(r));
    return static_cast<std::size_t>(r);
}

// Exclusive prefix sums of per-item counts; returns the total.
std::uint64_t prefix(const std::vector<std::uint64_t>& counts, std::vector<std::size_t>& start) {
    start.resize(counts.size() + 1);
    std::uint64_t total = 0;
    for (std::size_t e = 0; e < counts.size(); ++e) {
        start[e] = static_cast<std::size_t>(total);
        // Saturates so that an overflowing total reaches the size check as a huge number instead
        // of wrapping round to a small one.
        total = sat_add(total, counts[e]);
    }
    start[counts.size()] = static_cast<std::size_t>(total);
    return total;
}

// Allowed key-choice tuples, sorted for binary search.
struct TupleSet {
    // The tuples are checked, sorted and stripped of duplicates here, so lookups can use them
    // unchecked. r must be at least 1, since it divides the length; both callers test that first.
    // The set is built even when the filter is inactive, so malformed tuples are rejected then
    // too.
    std::size_t r = 0;
    std::size_t n = 0;
    std::vector<std::int32_t> t;

    TupleSet(const ChoiceFilter& f, std::size_t r_, std::size_t nkeys) : r(r_) {
        if (f.tuples.size() % r != 0)
            throw std::invalid_argument("allowed key choices must hold r key indices each");
        for (std::size_t i = 0; i < f.tuples.size(); ++i)
            if (f.tuples[i] < 0 || static_cast<std::size_t>(f.tuples[i]) >= nkeys)
                throw std::invalid_argument("allowed key choice " + std::to_string(i / r) +
                                            " holds " + std::to_string(f.tuples[i]) +
                                            ", not a key index");
        n = f.tuples.size() / r;
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        const std::int32_t* src = f.tuples.data();
        auto less = [&](std::size_t a, std::size_t b) {
            return std::lexicographical_compare(src + a * r, src + a * r + r, src + b * r, src + b * r + r);
        };
        // Sorts row numbers rather than the rows themselves; the tuples are copied in that order
        // afterwards.
        std::sort(order.begin(), order.end(), less);
        t.reserve(n * r);
        for (std::size_t k = 0; k < n; ++k) {
            const std::int32_t* row = src + order[k] * r;
            // Equal tuples are neighbours after the sort, so comparing with the last one kept is
            // enough: (1,0), (0,1), (1,0) leaves (0,1), (1,0) and n = 2.
            if (k > 0 && std::equal(row, row + r, t.end() - static_cast<std::ptrdiff_t>(r))) continue;
            t.insert(t.end(), row, row + r);
        }
        n = t.size() / r;
    }
    const std::int32_t* at(std::size_t k) const { return t.data() + k * r; }
    bool contains(const std::int32_t* row) const {
        // Finds the first tuple not less than `row`. That is position n when all are less or the
        // set is empty, hence the bound test before the comparison.
        std::size_t lo = 0, hi = n;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (std::lexicographical_compare(at(mid), at(mid) + r, row, row + r))
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo < n && std::equal(row, row + r, at(lo));
    }
};

// The arrays are read twice, once to count and once to fill; input that
// another thread changed in between must not make the fill overrun.
[[noreturn]] void throw_changed() {
    throw std::runtime_error("the hits changed while the call was running");
}

std::string combos_text(std::uint64_t combos) { return count_text(combos) + " combinations"; }

}  // namespace

// ---- combinations ----------------------------------------------------------

ComboTable combinations(const HitColumns& h, int r_in, const KeyFilter& filter,
                        const RunOptions& options) {
    const std::size_t r = checked_int(r_in);
    check_hits(h);
    check_filter(filter, h.nkeys);
    const std::size_t ne = h.nevents;
    const std::size_t nw = worker_count(ne, options.threads);
    std::vector<std::uint64_t> ncombos(ne), nrows(ne);
    {
        // This scratch lives only for the counting pass and is released at the end of the block,
        // before the result columns are allocated.
        std::vector<Worker> workers(nw, Worker(0));
        parallel_blocks(ne, options.threads, [&](std::size_t w, std::size_t b, std::size_t end) {
            Worker& k = workers[w];
            for (std::size_t e = b; e < end; ++e) {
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
    // Per combination: event 8, members 8 * r, flag 4, its mask 1 and row offset 8; then 8 for the
    // closing offset; per row 4 * r for the keys and 32 for the sums. With r = 2 that is 37 bytes
    // per combination and 40 per row.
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
    // The workers write only where each combination's rows begin, so the closing entry is set
    // here. Without any combination the column is the single entry 0.
    out.row_offsets[m] = static_cast<std::int64_t>(q);
    if (m == 0) return out;

    std::vector<Worker> workers(nw, Worker(r));
    parallel_blocks(ne, options.threads, [&](std::size_t w, std::size_t b, std::size_t end) {
        EventHits& ev = workers[w].ev;
        Levels& lv = workers[w].lv;
        std::vector<std::size_t>& digit = workers[w].digit;
        for (std::size_t e = b; e < end; ++e) {
            if (ncombos[e] == 0) continue;
            gather(h, filter, e, ev, false);
            ComboWalk walk(ev.size(), r);
            // Each event writes from its own offsets on, so the threads need no locking and the
            // order of the output does not depend on which thread takes which event.
            std::size_t j = cstart[e];
            std::size_t row = rstart[e];
            // The levels still hold the sums of the worker's previous event, so the first
            // combination must rebuild them all.
            std::size_t from = 0;
            do {
                lv.update(h, ev, walk.pos, from);
                const double* prev = lv.last();
                const std::size_t mprev = lv.last_size();
                const std::size_t p = walk.pos[r - 1];
                const std::size_t cnt = ev.count(p);
                // Tested before anything of this combination is written. The combination and row
                // limits are separate, because changed masks can alter the number of rows while
                // the number of combinations stays the same.
                if (j >= cstart[e + 1] || row + mprev * cnt > rstart[e + 1]) throw_changed();
                write_members(h, ev, walk.pos, e, j, out.event.data(), out.members.data(),
                              out.flag.data(), out.flag_mask.data());
                out.row_offsets[j] = static_cast<std::int64_t>(row);
                const double* res = h.results + static_cast<std::size_t>(ev.hit[p]) * h.nkeys * 4;
                double* sums = out.sums.data() + row * 4;
                // The last member is the slowest digit, so its loop is the outer one. This is the
                // row order of the levels, and the key indices below must follow it too.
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
                // Counts like an odometer whose first wheel turns fastest. With key counts 2 and 3
                // the digits run 00, 10, 01, 11, 02, 12, matching the sums row for row.
                digit.assign(r, 0);
                std::int32_t* ch = out.choices.data() + row * r;
                for (std::size_t i = 0; i < nr; ++i, ch += r) {
                    for (std::size_t s = 0; s < r; ++s)
                        ch[s] = ev.keys[ev.kstart[walk.pos[s]] + static_cast<std::int32_t>(digit[s])];
                    for (std::size_t s = 0; s < r; ++s) {
                        // Stops at the first digit that does not overflow; one that does goes back
                        // to 0 and carries into the next member.
                        if (++digit[s] < ev.count(walk.pos[s])) break;
                        digit[s] = 0;
                    }
                }
                row += nr;
                ++j;
                from = walk.next();
            } while (from < r);
        }
    });
    return out;
}

// ---- min_sqsum -------------------------------------------------------------

BestTable min_sqsum(const ComboColumns& c, const ChoiceFilter& filter, const RunOptions& options) {
    const std::size_t r = c.r;
    if (r < 1) throw std::invalid_argument("combinations of no members");
    // row_offsets holds ncombos + 1 entries. Together with the test for decreases below, this
    // keeps every row index within the nrows rows of choices and sums.
    if (c.row_offsets[0] != 0 || static_cast<std::uint64_t>(c.row_offsets[c.ncombos]) != c.nrows)
        throw std::invalid_argument("row_offsets must run from 0 to the number of rows");
    for (std::size_t j = 0; j < c.ncombos; ++j)
        if (c.row_offsets[j + 1] < c.row_offsets[j])
            throw std::invalid_argument("row_offsets must not decrease: row_offsets[" +
                                        std::to_string(j + 1) + "] = " +
                                        std::to_string(c.row_offsets[j + 1]) + " after " +
                                        std::to_string(c.row_offsets[j]));
    const TupleSet allowed(filter, r, c.nkeys);
    const std::size_t m = c.ncombos;

    // The chosen row of every combination, or -1.
    std::vector<std::int64_t> chosen(m);
    parallel_blocks(m, options.threads, [&](std::size_t, std::size_t b, std::size_t end) {
        for (std::size_t j = b; j < end; ++j) {
            std::int64_t found = -1;
            double smallest = 0.0;
            for (std::int64_t i = c.row_offsets[j]; i < c.row_offsets[j + 1]; ++i) {
                const std::size_t u = static_cast<std::size_t>(i);
                if (filter.active && !allowed.contains(c.choices + u * r)) continue;
                const double* s = c.sums + u * 4;
                const double v = sqsum(s[0], s[1], s[2]);
                // The first competing row is taken whatever its value; later ones must be strictly
                // smaller. Values 5, 2, 2 keep the second row, and 5, NaN, 2 the third, but NaN, 2
                // keeps the NaN, since no comparison with it is true.
                if (found < 0 || v < smallest) {
                    found = i;
                    smallest = v;
                }
            }
            chosen[j] = found;
        }
    });
    // Chosen rows 4, -1, 9 give slots 0, 1, 1 and kept = 2. The slot of a dropped combination is
    // not used, as the copying pass skips it.
    std::vector<std::size_t> slot(m + 1);
    std::size_t kept = 0;
    for (std::size_t j = 0; j < m; ++j) {
        slot[j] = kept;
        kept += chosen[j] >= 0 ? 1 : 0;
    }
    check_result_size("min_sqsum", kept, combos_text(kept), options.max_rows,
                      sat_mul(kept, 8 + 8 * r + 4 + 1 + 4 * r + 32));

    BestTable out;
    out.r = r;
    out.event.resize(kept);
    out.members.resize(kept * r);
    out.flag.resize(kept);
    out.flag_mask.resize(kept);
    out.choice.resize(kept * r);
    out.sums.resize(kept * 4);
    parallel_blocks(m, options.threads, [&](std::size_t, std::size_t b, std::size_t end) {
        for (std::size_t j = b; j < end; ++j) {
            if (chosen[j] < 0) continue;
            const std::size_t k = slot[j];
            // A row number of the whole table, not one counted within the combination.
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

// ---- best ------------------------------------------------------------------

namespace {

// The winner of one combination: the row number within the combination
// (choice number) and its sums.
struct Winner {
    // A worker reuses one Winner for all combinations of a block. When `found` is false, the other
    // fields may still hold an earlier winner, so it must be tested first.
    bool found = false;
    std::size_t choice = 0;
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
};

// Every key choice competes: the rows are visited in choice order and only
// the last member's addition is made per row.
void best_all(const HitColumns& h, const EventHits& ev, const std::vector<std::size_t>& pos,
              const Levels& lv, Winner& win) {
    const std::size_t r = pos.size();
    const double* prev = lv.last();
    const std::size_t mprev = lv.last_size();
    const std::size_t p = pos[r - 1];
    const std::size_t cnt = ev.count(p);
    const double* res = h.results + static_cast<std::size_t>(ev.hit[p]) * h.nkeys * 4;
    const std::int32_t* keys = ev.keys.data() + ev.kstart[p];
    // Row 0 is the provisional choice; a later row replaces it only when
    // strictly smaller, so a NaN neither replaces nor, once chosen, yields.
    const double* a0 = res + static_cast<std::size_t>(keys[0]) * 4;
    // Reads the first row of the levels and the last member's first key. Both exist, because
    // gather drops hits without keys.
    double smallest = sqsum(prev[0] + a0[0], prev[1] + a0[1], prev[2] + a0[2]);
    std::size_t bd = 0, bi = 0;
    for (std::size_t d = 0; d < cnt; ++d) {
        const double* a = res + static_cast<std::size_t>(keys[d]) * 4;
        // Row 0 is already in `smallest`, so the scan starts at row 1 for the first key and at 0
        // for the others.
        for (std::size_t i = d == 0 ? 1 : 0; i < mprev; ++i) {
            const double* s = prev + i * 4;
            const double v = sqsum(s[0] + a[0], s[1] + a[1], s[2] + a[2]);
            if (v < smallest) {
                smallest = v;
                bd = d;
                bi = i;
            }
        }
    }
    // Only the winning position was remembered. Adding the same two operands again gives the same
    // bits as in the scan, and now the fourth component as well.
    const double* a = res + static_cast<std::size_t>(keys[bd]) * 4;
    const double* s = prev + bi * 4;
    win.found = true;
    // The row number combinations would give this choice: with mprev = 2, bd = 2 and bi = 1 it is
    // 5.
    win.choice = bd * mprev + bi;
    for (int k = 0; k < 4; ++k) win.sums[k] = s[k] + a[k];
}

// Only the allowed tuples compete: each is looked up in the members' keys,
// and the winner is the one the row-order scan would keep: the first
// allowed choice if its sum is NaN, otherwise the smallest sum, the lowest
// choice number among equals.
void best_allowed(const HitColumns& h, const EventHits& ev, const std::vector<std::size_t>& pos,
                  const TupleSet& allowed, Winner& win) {
    // Needs an event gathered with ranks. The cost grows with the number of allowed tuples rather
    // than with the product of the members' key counts.
    const std::size_t r = pos.size();
    const std::size_t nk = h.nkeys;
    bool any = false, any_number = false;
    std::size_t first = 0, best = 0;
    double first_v = 0.0, best_v = 0.0;
    for (std::size_t w = 0; w < allowed.n; ++w) {
        const std::int32_t* t = allowed.at(w);
        std::size_t choice = 0, scale = 1;
        bool present = true;
        for (std::size_t s = 0; s < r && present; ++s) {
            // Gives the digit that the tuple's key has in this member. The digits add up to the
            // choice number with the first member fastest: counts 2 and 3 with digits 1 and 2 give
            // 1 + 2 * 2 = 5.
            const std::int32_t d = ev.rank[pos[s] * nk + static_cast<std::size_t>(t[s])];
            present = d >= 0;
            choice += static_cast<std::size_t>(d) * scale;
            scale *= ev.count(pos[s]);
        }
        // After a missing key `choice` has no meaning, so the tuple is dropped before the number
        // is used.
        if (!present) continue;
        double pz = 0.0, px = 0.0, py = 0.0;
        for (std::size_t s = 0; s < r; ++s) {
            const double* a = h.results + (static_cast<std::size_t>(ev.hit[pos[s]]) * nk +
                                           static_cast<std::size_t>(t[s])) * 4;
            pz = pz + a[0];
            px = px + a[1];
            py = py + a[2];
        }
        const double v = sqsum(pz, px, py);
        // The tuples come sorted with the first member as the most significant, but choice numbers
        // have it fastest, so the lowest choice may turn up late. With two members of keys 0 and
        // 1, tuple (0,1) is choice 2 and comes before (1,0), which is choice 1.
        if (!any || choice < first) {
            first = choice;
            first_v = v;
        }
        any = true;
        // A NaN sum cannot become `best`. Among equal sums the lower choice number has to be asked
        // for explicitly, because the tuples do not arrive in that order.
        if (!std::isnan(v) && (!any_number || v < best_v || (v == best_v && choice < best))) {
            best = choice;
            best_v = v;
            any_number = true;
        }
    }
    win.found = any;
    if (!any) return;
    // If no sum was a number, the first choice was NaN as well, and it stands.
    win.choice = std::isnan(first_v) || !any_number ? first : best;
    // The sums of the winner, formed in member order from +0.0.
    std::size_t rest = win.choice;
    for (int k = 0; k < 4; ++k) win.sums[k] = 0.0;
    for (std::size_t s = 0; s < r; ++s) {
        const std::size_t cnt = ev.count(pos[s]);
        const std::size_t d = rest % cnt;
        rest /= cnt;
        const double* a = h.results + (static_cast<std::size_t>(ev.hit[pos[s]]) * nk +
                                       static_cast<std::size_t>(ev.keys[ev.kstart[pos[s]] + static_cast<std::int32_t>(d)])) * 4;
        for (int k = 0; k < 4; ++k) win.sums[k] = win.sums[k] + a[k];
    }
}

// Whether any allowed tuple fits the members' keys.
bool any_allowed(const HitColumns& h, const EventHits& ev, const std::vector<std::size_t>& pos,
                 const TupleSet& allowed) {
    // Makes the same presence test as best_allowed but forms no sums and stops at the first fit.
    // The two must agree, since the counts made here size the slices that best_allowed's winners
    // fill.
    for (std::size_t w = 0; w < allowed.n; ++w) {
        const std::int32_t* t = allowed.at(w);
        bool present = true;
        for (std::size_t s = 0; s < pos.size() && present; ++s)
            present = ev.rank[pos[s] * h.nkeys + static_cast<std::size_t>(t[s])] >= 0;
        if (present) return true;
    }
    return false;
}

}  // namespace

// Selects straight from the hits, without storing the key-choice rows, so the output grows with
// the kept combinations and not with the key choices. It counts the kept combinations per event,
// allocates once and then fills each event's slice.
BestTable best(const HitColumns& h, int r_in, const KeyFilter& filter, const ChoiceFilter& choices,
               const RunOptions& options) {
    const std::size_t r = checked_int(r_in);
    check_hits(h);
    check_filter(filter, h.nkeys);
    const TupleSet allowed(choices, r, h.nkeys);
    const bool ranks = choices.active;
    const std::size_t ne = h.nevents;
    const std::size_t nw = worker_count(ne, options.threads);

    // Kept combinations per event: all of them, or with allowed tuples those
    // that fit at least one.
    std::vector<std::uint64_t> nkept(ne);
    {
        std::vector<Worker> workers(nw, Worker(0));
        parallel_blocks(ne, options.threads, [&](std::size_t w, std::size_t b, std::size_t end) {
            Worker& k = workers[w];
            EventHits& ev = k.ev;
            for (std::size_t e = b; e < end; ++e) {
                gather(h, filter, e, ev, ranks);
                if (!choices.active) {
                    // Without allowed tuples every combination has a winner, as each member has at
                    // least one key, so counting is enough and no walk is needed.
                    nkept[e] = count_event(ev, r, k.dc, k.dr).combos;
                    continue;
                }
                nkept[e] = 0;
                // The walk must not be built with fewer than r hits, and an active filter without
                // tuples keeps nothing.
                if (ev.size() < r || allowed.n == 0) continue;
                ComboWalk walk(ev.size(), r);
                do nkept[e] += any_allowed(h, ev, walk.pos, allowed) ? 1 : 0;
                while (walk.next() < r);
            }
        });
    }
    std::vector<std::size_t> start;
    const std::uint64_t m = prefix(nkept, start);
    check_result_size("best", m, combos_text(m), options.max_rows,
                      sat_mul(m, 8 + 8 * r + 4 + 1 + 4 * r + 32));

    BestTable out;
    out.r = r;
    out.event.resize(m);
    out.members.resize(m * r);
    out.flag.resize(m);
    out.flag_mask.resize(m);
    out.choice.resize(m * r);
    out.sums.resize(m * 4);
    if (m == 0) return out;

    std::vector<Worker> workers(nw, Worker(r));
    parallel_blocks(ne, options.threads, [&](std::size_t w, std::size_t b, std::size_t end) {
        EventHits& ev = workers[w].ev;
        Levels& lv = workers[w].lv;
        Winner win;
        for (std::size_t e = b; e < end; ++e) {
            if (nkept[e] == 0) continue;
            gather(h, filter, e, ev, ranks);
            ComboWalk walk(ev.size(), r);
            std::size_t j = start[e];
            // Used by the levels only; with allowed tuples each sum is formed from the hits
            // directly.
            std::size_t from = 0;
            do {
                if (choices.active) {
                    best_allowed(h, ev, walk.pos, allowed, win);
                } else {
                    lv.update(h, ev, walk.pos, from);
                    best_all(h, ev, walk.pos, lv, win);
                }
                // Combinations that no allowed tuple fits leave j where it is, so the kept ones
                // lie without gaps in the event's slice.
                if (win.found) {
                    if (j >= start[e + 1]) throw_changed();
                    write_members(h, ev, walk.pos, e, j, out.event.data(), out.members.data(),
                                  out.flag.data(), out.flag_mask.data());
                    std::int32_t* ch = out.choice.data() + j * r;
                    // The winner is known as a choice number; its digits select each member's key,
                    // which is stored as a key index as in the combination table.
                    split_choice(win.choice, ev, walk.pos, [&](std::size_t s, std::size_t d) {
                        ch[s] = ev.keys[ev.kstart[walk.pos[s]] + static_cast<std::int32_t>(d)];
                    });
                    std::copy(win.sums, win.sums + 4, out.sums.data() + j * 4);
                    ++j;
                }
                from = walk.next();
            } while (from < r);
        }
    });
    return out;
}

}  // namespace korvane
