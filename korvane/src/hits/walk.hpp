// The per-event building blocks of the columnar engine: an event's
// taking-part hits, output counting, the walk over combinations, the level
// sums and the allowed key-choice tuples. Internal to the engine's sources.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "hits/hits.hpp"
#include "hits/sizes.hpp"

namespace korvane {
namespace detail {

// One event's taking-part hits: global index and present keys per position.
struct EventHits {
    std::vector<std::int64_t> hit;
    std::vector<std::int32_t> kstart;  // positions + 1 entries into keys
    std::vector<std::int32_t> keys;    // key indices, ascending per hit
    std::vector<std::int32_t> rank;    // position * nkeys + k -> digit, or -1

    std::size_t size() const { return hit.size(); }
    std::size_t count(std::size_t p) const {
        return static_cast<std::size_t>(kstart[p + 1] - kstart[p]);
    }
};

inline void gather(const HitColumns& h, const KeyFilter& filter, std::size_t e, EventHits& ev,
                   bool ranks) {
    ev.hit.clear();
    ev.kstart.assign(1, 0);
    ev.keys.clear();
    const std::size_t nk = h.nkeys;
    for (std::int64_t i = h.offsets[e]; i < h.offsets[e + 1]; ++i) {
        // Each mask byte is read once: the caller's array may change while
        // the call runs, and a hit must not take part with no keys.
        const std::uint8_t* m = h.mask + static_cast<std::size_t>(i) * nk;
        const std::size_t before = ev.keys.size();
        bool takes_part = false;
        for (std::size_t k = 0; k < nk; ++k) {
            if (!m[k]) continue;
            ev.keys.push_back(static_cast<std::int32_t>(k));
            takes_part = takes_part || !filter.active || filter.allowed[k];
        }
        if (!takes_part) {
            ev.keys.resize(before);
            continue;
        }
        ev.hit.push_back(i);
        ev.kstart.push_back(static_cast<std::int32_t>(ev.keys.size()));
    }
    if (ranks) {
        ev.rank.assign(ev.size() * nk, -1);
        for (std::size_t p = 0; p < ev.size(); ++p)
            for (std::int32_t d = 0; d < static_cast<std::int32_t>(ev.count(p)); ++d)
                ev.rank[p * nk + static_cast<std::size_t>(ev.keys[ev.kstart[p] + d])] = d;
    }
}

// The number of event e's taking-part hits (those gather keeps).
inline std::size_t taking_part(const HitColumns& h, const KeyFilter& filter, std::size_t e) {
    std::size_t n = 0;
    const std::size_t nk = h.nkeys;
    if (!filter.active) {
        for (std::int64_t i = h.offsets[e]; i < h.offsets[e + 1]; ++i) {
            const std::uint8_t* m = h.mask + static_cast<std::size_t>(i) * nk;
            std::uint8_t any = 0;
            for (std::size_t k = 0; k < nk; ++k) any |= m[k];
            n += any != 0 ? 1 : 0;
        }
        return n;
    }
    for (std::int64_t i = h.offsets[e]; i < h.offsets[e + 1]; ++i) {
        const std::uint8_t* m = h.mask + static_cast<std::size_t>(i) * nk;
        bool takes_part = false;
        for (std::size_t k = 0; k < nk && !takes_part; ++k)
            takes_part = m[k] && (!filter.active || filter.allowed[k]);
        n += takes_part ? 1 : 0;
    }
    return n;
}

// The number of r-subsets of n items, saturating; dc is scratch.
inline std::uint64_t choose(std::size_t n, std::size_t r, std::vector<std::uint64_t>& dc) {
    if (r > n) return 0;
    if (r <= 4 && n < 0x10000) {
        // Exact: every product below stays under 2**64, each division is exact.
        const std::uint64_t m = n;
        switch (r) {
            case 0: return 1;
            case 1: return m;
            case 2: return m * (m - 1) / 2;
            case 3: return m * (m - 1) / 2 * (m - 2) / 3;
            default: return m * (m - 1) / 2 * (m - 2) / 3 * (m - 3) / 4;
        }
    }
    dc.assign(r + 1, 0);
    dc[0] = 1;
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t j = std::min(p + 1, r); j >= 1; --j) dc[j] = sat_add(dc[j], dc[j - 1]);
    return dc[r];
}

// Combinations and key-choice rows of one event, saturating.
struct Counts {
    std::uint64_t combos = 0;
    std::uint64_t rows = 0;
};

inline Counts count_event(const EventHits& ev, std::size_t r, std::vector<std::uint64_t>& dc,
                          std::vector<std::uint64_t>& dr) {
    const std::size_t n = ev.size();
    if (r > n) return {};
    // dc[j]: j-subsets of the hits so far; dr[j]: their key-choice products.
    dc.assign(r + 1, 0);
    dr.assign(r + 1, 0);
    dc[0] = dr[0] = 1;
    for (std::size_t p = 0; p < n; ++p) {
        const std::uint64_t c = ev.count(p);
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
    std::size_t n, r;
    std::vector<std::size_t> pos;

    ComboWalk(std::size_t n_, std::size_t r_) : n(n_), r(r_), pos(r_) {
        std::iota(pos.begin(), pos.end(), std::size_t{0});
    }
    std::size_t next() {
        std::size_t s = r;
        while (s > 0 && pos[s - 1] == n - r + (s - 1)) --s;
        if (s == 0) return r;
        ++pos[s - 1];
        for (std::size_t u = s; u < r; ++u) pos[u] = pos[u - 1] + 1;
        return s - 1;
    }
};

// Running sums of members 0..j for j < r - 1; the last member is added by
// the caller while it visits the rows.
struct Levels {
    std::vector<std::vector<double>> table;
    std::vector<std::size_t> size;

    explicit Levels(std::size_t r) : table(r > 0 ? r - 1 : 0), size(r > 0 ? r - 1 : 0) {}

    // Rebuilds levels from..r-2 for the current members.
    void update(const HitColumns& h, const EventHits& ev, const std::vector<std::size_t>& pos,
                std::size_t from) {
        static const double zero[4] = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t j = from; j < table.size(); ++j) {
            const double* prev = j == 0 ? zero : table[j - 1].data();
            const std::size_t mprev = j == 0 ? 1 : size[j - 1];
            const std::size_t p = pos[j];
            const std::size_t cnt = ev.count(p);
            std::vector<double>& out = table[j];
            out.resize(mprev * cnt * 4);
            const double* res = h.results + static_cast<std::size_t>(ev.hit[p]) * h.nkeys * 4;
            for (std::size_t d = 0; d < cnt; ++d) {
                const double* a = res + static_cast<std::size_t>(ev.keys[ev.kstart[p] + d]) * 4;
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

    explicit Worker(std::size_t r) : lv(r) {}
};

// Splits a choice number into the members' digits, the first member
// fastest; 32-bit division where the number allows it.
template <class Digit>
void split_choice(std::size_t choice, const EventHits& ev, const std::vector<std::size_t>& pos,
                  Digit digit) {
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

inline double sqsum(double pz, double px, double py) { return (pz * pz + px * px) + py * py; }

// Members, event and largest member flag of one combination.
inline void write_members(const HitColumns& h, const EventHits& ev,
                          const std::vector<std::size_t>& pos, std::size_t e, std::size_t j,
                          std::int64_t* event, std::int64_t* members, std::int32_t* flag,
                          std::uint8_t* flag_mask) {
    const std::size_t r = pos.size();
    bool flagged = false;
    std::int32_t largest = 0;
    for (std::size_t s = 0; s < r; ++s) {
        const std::int64_t i = ev.hit[pos[s]];
        members[j * r + s] = i;
        if (h.flag && (!h.flag_mask || h.flag_mask[i])) {
            const std::int32_t v = h.flag[i];
            largest = flagged ? std::max(largest, v) : v;
            flagged = true;
        }
    }
    event[j] = static_cast<std::int64_t>(e);
    flag[j] = largest;
    flag_mask[j] = flagged ? 1 : 0;
}

inline void check_filter(const KeyFilter& filter, std::size_t nkeys) {
    if (filter.active && filter.allowed.size() != nkeys)
        throw std::invalid_argument("the key filter must have one entry per key");
}

inline std::size_t checked_int(int r) {
    if (r < 1) throw std::invalid_argument("r must be at least 1, got " + std::to_string(r));
    return static_cast<std::size_t>(r);
}

// Exclusive prefix sums of per-item counts; returns the total.
inline std::uint64_t prefix(const std::vector<std::uint64_t>& counts,
                            std::vector<std::size_t>& start) {
    start.resize(counts.size() + 1);
    std::uint64_t total = 0;
    for (std::size_t e = 0; e < counts.size(); ++e) {
        start[e] = static_cast<std::size_t>(total);
        total = sat_add(total, counts[e]);
    }
    start[counts.size()] = static_cast<std::size_t>(total);
    return total;
}

// Allowed key-choice tuples, sorted for binary search.
struct TupleSet {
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
            return std::lexicographical_compare(src + a * r, src + a * r + r, src + b * r,
                                                src + b * r + r);
        };
        std::sort(order.begin(), order.end(), less);
        t.reserve(n * r);
        for (std::size_t k = 0; k < n; ++k) {
            const std::int32_t* row = src + order[k] * r;
            if (k > 0 && std::equal(row, row + r, t.end() - static_cast<std::ptrdiff_t>(r)))
                continue;
            t.insert(t.end(), row, row + r);
        }
        n = t.size() / r;
    }
    const std::int32_t* at(std::size_t k) const { return t.data() + k * r; }
    bool contains(const std::int32_t* row) const {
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
[[noreturn]] inline void throw_changed(const char* what = "the hits") {
    throw std::runtime_error(std::string(what) + " changed while the call was running");
}

inline std::string combos_text(std::uint64_t combos) {
    return count_text(combos) + " combinations";
}

// A table of `rows` kept choices of r members, its size checked first.
// The result table of best or min_sqsum, checked against the row limit and,
// with `working` bytes of the call's own tables, against the memory.
inline BestTable sized_best_table(const char* operation, std::uint64_t rows, std::size_t r,
                                  std::uint64_t max_rows, std::uint64_t working = 0) {
    check_result_size(operation, rows, combos_text(rows), max_rows,
                      sat_add(sat_mul(rows, 8 + 8 * r + 4 + 1 + 4 * r + 32), working));
    BestTable out;
    out.r = r;
    out.event.resize(rows);
    out.members.resize(rows * r);
    out.flag.resize(rows);
    out.flag_mask.resize(rows);
    out.choice.resize(rows * r);
    out.sums.resize(rows * 4);
    return out;
}

}  // namespace detail
}  // namespace korvane
