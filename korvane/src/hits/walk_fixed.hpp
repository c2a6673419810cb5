// The fused selection for a member count R known at compile time (2 to 4),
// over one event whose partial-sum levels fit: positions, level sizes, the
// members' hits and flags in fixed arrays, the levels of one event in one
// buffer sized once, and per level row the key indices chosen so far, packed
// 16 bits per member, so that the winner's keys need no division. The sums
// and the choice rule are those of the general walk: each row's sums are
// formed in member order from +0.0, rows are visited in choice order (the
// first member fastest) and only a strictly smaller sum replaces the one
// kept, a NaN never being smaller. Internal to the engine's sources.
//
// The levels hold each component of the sums in an array of its own, with an
// even number of rows (a NaN row pads the first level, and the rows grown
// from it are NaN too), so that a combination's rows are taken two at a
// time in vector registers: two lanes each keep their smallest sum and the
// first row that gave it, and the lanes are merged by sum, then by row.
// Where the last member has two key entries and the level at most four
// rows, the lanes are those two entries instead: every row of the first lane
// then comes before those of the second, and equal sums need no rows
// compared. Either way that is the same winner as one scan in row order,
// with no branch on the data. The last two members are walked in one loop
// per choice of the members before them.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "hits/hits.hpp"
#include "hits/walk.hpp"

namespace korvane {
namespace detail {

// Two doubles side by side (SSE2, NEON), in the vector extensions of GCC and
// Clang; the masks of their comparisons are 64-bit integers, and ?: selects
// per lane.
using Lanes = double __attribute__((vector_size(16)));
using LaneMask = std::int64_t __attribute__((vector_size(16)));

inline Lanes load_lanes(const double* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline Lanes both(double x) { return Lanes{x, x}; }
inline void store_lanes(double* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// Per lane, v where v < m, else m (so m where v is NaN).
inline Lanes lane_min(Lanes v, Lanes m) {
#if defined(__SSE2__)
    return _mm_min_pd(v, m);
#else
    return v < m ? v : m;
#endif
}

// The integer a where pick is 0, b where it is 1, with no branch: which
// one is data.
inline std::uint64_t pick_of(std::uint64_t a, std::uint64_t b, std::uint64_t pick) {
    return a ^ ((a ^ b) & (0u - pick));
}

// Two lanes' smallest sums and their rows merged: the row of the smaller
// sum, the lower row among equals; `number`: whether either is below +inf.
inline std::size_t merged_row(Lanes smallest, LaneMask row, bool& number) {
    const double s0 = smallest[0], s1 = smallest[1];
    const auto r0 = static_cast<std::uint64_t>(row[0]);
    const auto r1 = static_cast<std::uint64_t>(row[1]);
    const std::uint64_t second =
        static_cast<std::uint64_t>(s1 < s0) |
        (static_cast<std::uint64_t>(s1 == s0) & static_cast<std::uint64_t>(r1 < r0));
    number = s0 < std::numeric_limits<double>::infinity() ||
             s1 < std::numeric_limits<double>::infinity();
    return static_cast<std::size_t>(pick_of(r0, r1, second));
}

// The rows of the first level for k key entries: k, padded to even.
constexpr std::size_t first_level_rows(std::size_t k) { return k + (k & 1); }

// Member counts with a walk of their own.
constexpr std::size_t kFixedMost = 4;
inline bool fixed_r(std::size_t r) { return r >= 2 && r <= kFixedMost; }

// Key indices are packed 16 bits per member.
inline bool fixed_keys(std::size_t nkeys) { return nkeys <= 0x10000; }

// One worker's buffers for the fixed walk, reused from event to event, on
// cache lines of their own.
struct alignas(64) FixedScratch {
    std::vector<const double*> at;    // per key entry: its 4 results
    std::vector<std::uint16_t> key;   // per key entry: its key index
    std::vector<const double*> pat;   // the same, padded (pad_entries)
    std::vector<std::uint16_t> pkey;
    std::vector<std::int32_t> flagv;  // per position: flag, or 0
    std::vector<std::uint8_t> flagp;  // per position: 1 where it has a flag
    std::vector<double> sums;         // the levels' rows: per level 4 arrays of sums
    std::vector<std::uint64_t> keys;  // the levels' rows, packed key indices
};

// The larger of flags a and b where each may be absent (and then 0), with
// no branch: which hits have flags is data.
inline std::int32_t merged_flag(bool has_a, std::int32_t a, bool has_b, std::int32_t b) {
    const std::uint32_t ma = 0u - static_cast<std::uint32_t>(has_a);
    const std::uint32_t mb = 0u - static_cast<std::uint32_t>(has_b);
    const auto both = static_cast<std::uint32_t>(std::max(a, b));
    const auto ua = static_cast<std::uint32_t>(a), ub = static_cast<std::uint32_t>(b);
    return static_cast<std::int32_t>((both & ma & mb) | (ua & ma & ~mb) | (ub & ~ma));
}

// The output columns of best from row j on.
struct BestOut {
    std::int64_t* event;
    std::int64_t* members;
    std::int32_t* flag;
    std::uint8_t* flag_mask;
    std::int32_t* choice;
    double* sums;
};

// Event e's taking-part hits for the fixed walk, as gather keeps them, in
// one pass over the mask: ev.hit and ev.kstart (not ev.keys), and in sc the
// key entries' results and key indices and the positions' flags. Returns the
// largest key count of a position.
inline std::size_t gather_fixed(const HitColumns& h, const KeyFilter& filter, std::size_t e,
                                EventHits& ev, FixedScratch& sc) {
    const std::int64_t first = h.offsets[e], stop = h.offsets[e + 1];
    const std::size_t most = static_cast<std::size_t>(stop - first);
    const std::size_t nk = h.nkeys;
    ev.hit.resize(most);
    ev.kstart.resize(most + 1);
    sc.at.resize(most * nk);
    sc.key.resize(most * nk);
    sc.flagv.resize(most);
    sc.flagp.resize(most);
    // The buffers and columns in locals: the stores of bytes below could
    // otherwise alias them, and they would be loaded again for every hit.
    std::int64_t* hit = ev.hit.data();
    std::int32_t* kstart = ev.kstart.data();
    const double** at = sc.at.data();
    std::uint16_t* key = sc.key.data();
    std::int32_t* flagv = sc.flagv.data();
    std::uint8_t* flagp = sc.flagp.data();
    const std::uint8_t* mask = h.mask;
    const double* results = h.results;
    const std::int32_t* flag = h.flag;
    const std::uint8_t* flag_mask = h.flag_mask;
    const bool any_key = !filter.active;
    const std::uint8_t* allowed = filter.active ? filter.allowed.data() : nullptr;
    std::size_t n = 0, largest = 0;
    std::int32_t entries = 0;
    kstart[0] = 0;
    for (std::int64_t i = first; i < stop; ++i) {
        // Each mask byte is read once: the caller's array may change while
        // the call runs, and a hit must not take part with no keys.
        const std::uint8_t* m = mask + static_cast<std::size_t>(i) * nk;
        const double* res = results + static_cast<std::size_t>(i) * nk * 4;
        std::int32_t c = entries;
        unsigned takes_part = 0;
        // Every key's entry is written and counted only where present: no
        // branch on the mask, whose bytes are data (so no || either). The
        // slot written past the last present key lies within this hit's nk
        // slots.
        for (std::size_t k = 0; k < nk; ++k) {
            const unsigned on = m[k] != 0 ? 1u : 0u;
            at[c] = res + k * 4;
            key[c] = static_cast<std::uint16_t>(k);
            c += static_cast<std::int32_t>(on);
            takes_part |= on & (any_key ? 1u : static_cast<unsigned>(allowed[k] != 0));
        }
        if (takes_part == 0) continue;
        largest = std::max(largest, static_cast<std::size_t>(c - entries));
        entries = c;
        hit[n] = i;
        // Without a branch on flag_mask[i], which is data.
        const std::uint32_t flagged = flag ? (flag_mask ? flag_mask[i] != 0 : 1) : 0;
        flagv[n] =
            flag ? static_cast<std::int32_t>(static_cast<std::uint32_t>(flag[i]) & (0u - flagged))
                 : 0;
        flagp[n] = static_cast<std::uint8_t>(flagged);
        kstart[++n] = entries;
    }
    ev.hit.resize(n);
    ev.kstart.resize(n + 1);
    return largest;
}

// The key entries padded to k per position, those past a position's keys
// pointing at NaN results, which no comparison picks: the loops over keys
// then have a count known at compile time.
inline void pad_entries(const EventHits& ev, std::size_t k, FixedScratch& sc) {
    static const double nan4[4] = {
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    const std::size_t n = ev.size();
    sc.pat.resize(n * k);
    sc.pkey.resize(n * k);
    const auto nan_at = reinterpret_cast<std::uintptr_t>(nan4);
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t cnt = ev.count(p), from = static_cast<std::size_t>(ev.kstart[p]);
        // Without a branch on the count, which is data. Slots from + d lie
        // within sc.at and sc.key (gather_fixed sizes them nk per hit, and
        // k <= nk), whatever they hold past the position's entries.
        for (std::size_t d = 0; d < k; ++d) {
            const std::uint64_t past = d >= cnt ? 1 : 0;
            sc.pat[p * k + d] = reinterpret_cast<const double*>(
                pick_of(reinterpret_cast<std::uintptr_t>(sc.at[from + d]), nan_at, past));
            sc.pkey[p * k + d] = static_cast<std::uint16_t>(pick_of(sc.key[from + d], 0, past));
        }
    }
}

// The walk over one event's combinations of R members (gather_fixed). K > 0:
// every position has K key entries (pad_entries with width K); K = 0: each
// its own count, at most `largest`.
template <std::size_t R, std::size_t K>
class FixedBest {
public:
    // Fills rows j .. end of `out` with the combinations of event e.
    FixedBest(const EventHits& ev, FixedScratch& sc, std::size_t largest, const BestOut& out,
              std::size_t e, std::size_t j, std::size_t end, const std::atomic<bool>* stop)
        : ev_(ev),
          sc_(sc),
          at_(K > 0 ? sc.pat.data() : sc.at.data()),
          key_(K > 0 ? sc.pkey.data() : sc.key.data()),
          out_(out),
          e_(static_cast<std::int64_t>(e)),
          j_(j),
          end_(end),
          stop_(stop) {
        // Level 0 holds at most largest + 1 rows (padded to even), level s
        // up to largest times the rows of level s - 1.
        const std::size_t k = K > 0 ? K : largest;
        std::size_t at = 0, most = first_level_rows(k);
        for (std::size_t s = 0; s + 1 < R; ++s) {
            first_[s] = at;
            cap_[s] = most;
            rows_[s] = most;
            at += most;
            most *= k;
        }
        sc.sums.resize(at * 4);
        sc.keys.resize(at);
        sum_rows_ = sc.sums.data();
        key_rows_ = sc.keys.data();
    }

    // The index of the row after the event's last.
    std::size_t run() {
        walk<0>(0);
        return j_;
    }

private:
    // Position p's first key entry and its number of entries.
    std::size_t base(std::size_t p) const {
        return K > 0 ? p * K : static_cast<std::size_t>(ev_.kstart[p]);
    }
    std::size_t entries(std::size_t p) const { return K > 0 ? K : ev_.count(p); }
    // The rows of level s, an even number.
    std::size_t rows(std::size_t s) const { return K > 0 ? padded_rows(s) : rows_[s]; }
    // K > 0: the rows of level s, an even number.
    static constexpr std::size_t padded_rows(std::size_t s) {
        std::size_t m = first_level_rows(K);
        for (std::size_t u = 0; u < s; ++u) m *= K;
        return m;
    }
    // The first row of level s in the buffers, and the rows it has room
    // for: with K > 0, constants.
    std::size_t first(std::size_t s) const { return K > 0 ? padded_first(s) : first_[s]; }
    std::size_t cap(std::size_t s) const { return K > 0 ? padded_rows(s) : cap_[s]; }
    static constexpr std::size_t padded_first(std::size_t s) {
        std::size_t at = 0;
        for (std::size_t u = 0; u < s; ++u) at += padded_rows(u);
        return at;
    }
    // Component c (pz, px, py, ke) of level s's rows.
    double* sums(std::size_t s, std::size_t c) const {
        return sum_rows_ + first(s) * 4 + c * cap(s);
    }
    std::uint64_t* keys(std::size_t s) const { return key_rows_ + first(s); }

    template <std::size_t S>
    void walk(std::size_t from) {
        if constexpr (S + 2 < R) {
            for (std::size_t p = from; p + (R - S) <= ev_.size(); ++p) {
                hit_[S] = ev_.hit[p];
                level<S>(p);
                walk<S + 1>(p + 1);
            }
        } else {
            last_two(from);
        }
    }

    // Level S: the sums of members 0..S for every choice of their keys, the
    // first member fastest, and the largest flag of those members.
    template <std::size_t S>
    void level(std::size_t p) {
        const std::size_t b = base(p), cnt = entries(p);
        std::uint64_t* ok = keys(S);
        double* o[4] = {sums(S, 0), sums(S, 1), sums(S, 2), sums(S, 3)};
        if constexpr (S == 0) {
            for (std::size_t d = 0; d < cnt; ++d) {
                const double* a = at_[b + d];
                for (std::size_t c = 0; c < 4; ++c) o[c][d] = 0.0 + a[c];
                ok[d] = key_[b + d];
            }
            std::size_t n = cnt;
            if (n & 1) {
                for (std::size_t c = 0; c < 4; ++c)
                    o[c][n] = std::numeric_limits<double>::quiet_NaN();
                ok[n++] = 0;
            }
            if (K == 0) rows_[0] = n;
        } else {
            const std::size_t mprev = rows(S - 1);
            const double* q[4] = {sums(S - 1, 0), sums(S - 1, 1), sums(S - 1, 2), sums(S - 1, 3)};
            const std::uint64_t* prev_keys = keys(S - 1);
            for (std::size_t d = 0; d < cnt; ++d) {
                const double* a = at_[b + d];
                const std::uint64_t kd = std::uint64_t{key_[b + d]} << (16 * S);
                if constexpr (K > 0) {
                    // Two rows at a time (mprev is even), each pair loaded
                    // before it is stored: the loops then need no check at
                    // run time of whether the two levels overlap.
                    for (std::size_t c = 0; c < 4; ++c) {
                        const Lanes ac = both(a[c]);
                        double* out = o[c] + d * mprev;
                        const double* in = q[c];
                        for (std::size_t i = 0; i < mprev; i += 2)
                            store_lanes(out + i, load_lanes(in + i) + ac);
                    }
                    std::uint64_t* outk = ok + d * mprev;
                    for (std::size_t i = 0; i < mprev; ++i) outk[i] = prev_keys[i] | kd;
                    continue;
                }
                for (std::size_t c = 0; c < 4; ++c) {
                    const double ac = a[c];
                    double* out = o[c] + d * mprev;
                    const double* in = q[c];
                    for (std::size_t i = 0; i < mprev; ++i) out[i] = in[i] + ac;
                }
                std::uint64_t* outk = ok + d * mprev;
                for (std::size_t i = 0; i < mprev; ++i) outk[i] = prev_keys[i] | kd;
            }
            if (K == 0) rows_[S] = mprev * cnt;
        }
        const bool before = S == 0 ? false : flagged_[S - 1];
        const std::int32_t largest = S == 0 ? 0 : flag_[S - 1];
        const bool has = sc_.flagp[p] != 0;
        flag_[S] = merged_flag(has, sc_.flagv[p], before, largest);
        flagged_[S] = has || before;
    }

    // The last two members: for each position of member R - 2 from `from`
    // on, its level, then the last member at each position after it, its
    // rows taken two at a time and the winner written out. What the loops
    // read is held in locals: the stores to the output could otherwise alias
    // it.
    void last_two(std::size_t from) {
        const std::size_t n = ev_.size();
        std::size_t j = j_;
        const double* pz = sums(R - 2, 0);
        const double* px = sums(R - 2, 1);
        const double* py = sums(R - 2, 2);
        const double* pk = sums(R - 2, 3);
        const std::uint64_t* prev_keys = keys(R - 2);
        const double* const* at_all = at_;
        const std::uint16_t* key_all = key_;
        const std::int32_t* flagv = sc_.flagv.data();
        const std::uint8_t* flagp = sc_.flagp.data();
        const std::int64_t* hits = ev_.hit.data();
        std::int64_t members_before[R - 1];
        for (std::size_t m = 0; m + 2 < R; ++m) members_before[m] = hit_[m];
        const std::int64_t e = e_;
        const BestOut out = out_;
        constexpr double inf = std::numeric_limits<double>::infinity();
        // With K > 0 the last level has M rows, known here, and every row's
        // number is a constant.
        constexpr std::size_t M = K > 0 ? padded_rows(R - 2) : 2;
        constexpr bool by_entry = K == 2 && M <= 4;
        for (std::size_t at_two = from; at_two + 1 < n; ++at_two) {
            level<R - 2>(at_two);
            members_before[R - 2] = hits[at_two];
            const std::size_t mprev = rows(R - 2);
            const bool before = flagged_[R - 2];
            const std::int32_t largest = flag_[R - 2];
            // The flag of a row: the larger of its last member's and
            // `largest` where there are both, one of them where there is
            // one, 0 where there is none (flagv is 0 where there is none).
            // (in integers: which hits have flags is data)
            const std::uint64_t had = before ? 1 : 0;
            const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(
                pick_of(static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::min()),
                        static_cast<std::uint32_t>(largest), had)));
            const auto none =
                static_cast<std::uint32_t>(pick_of(0, static_cast<std::uint32_t>(largest), had));
            const auto flagged = static_cast<std::uint8_t>(had);
            const std::size_t next = at_two + 1;
            if (end_ - j < n - next) throw_changed();
            steps_ += n - next;
            if (steps_ >= 65536) {  // the stop flag is looked at every 65536 combinations
                check_stop(stop_);
                steps_ = 0;
            }
            // K = 2 and at most 4 level rows: the lanes are the last
            // member's two key entries, and each level row is in both; other
            // K > 0: the lanes are two neighbouring level rows. The rows are
            // held in registers where at most 4: more would not stay there.
            constexpr std::size_t L = by_entry ? M : M / 2;
            Lanes lz[L], lx[L], ly[L];
            if constexpr (by_entry) {
                for (std::size_t l = 0; l < L; ++l) {
                    lz[l] = both(pz[l]);
                    lx[l] = both(px[l]);
                    ly[l] = both(py[l]);
                }
            } else if constexpr (K > 0 && M <= 4) {
                for (std::size_t l = 0; l < L; ++l) {
                    lz[l] = load_lanes(pz + 2 * l);
                    lx[l] = load_lanes(px + 2 * l);
                    ly[l] = load_lanes(py + 2 * l);
                }
            }
            for (std::size_t p = next; p < n; ++p, ++j) {
                const std::size_t b = base(p), cnt = entries(p);
                const double* const* at = at_all + b;
                // Row d * mprev + i in the choice order. w: the winner's
                // row; bd, bi: its key entry and level row; a: that entry.
                std::size_t w = 0, bd = 0, bi = 0;
                bool number = false;  // some row's sum is below +inf
                const double* a = at[0];
                if constexpr (by_entry) {
                    // Lane d holds rows d * M to d * M + M - 1, and keeps the
                    // first level row of its smallest sum: every row of
                    // lane 0 comes before those of lane 1.
                    const double* entry0 = at[0];
                    const double* entry1 = at[1];
                    const Lanes ez = {entry0[0], entry1[0]}, ex = {entry0[1], entry1[1]},
                                ey = {entry0[2], entry1[2]};
                    Lanes smallest = both(inf);
                    LaneMask row = {0, 0};
                    for (std::size_t l = 0; l < L; ++l) {
                        const Lanes z = lz[l] + ez, x = lx[l] + ex, y = ly[l] + ey;
                        const Lanes v = (z * z + x * x) + y * y;
                        const LaneMask smaller = v < smallest;
                        const auto i = static_cast<std::int64_t>(l);
                        row = smaller ? LaneMask{i, i} : row;
                        smallest = lane_min(v, smallest);
                    }
                    // The lanes merged: lane 1 only where strictly smaller.
                    // The entry pointer in integers: a ?: here becomes a
                    // branch on the data.
                    const double s0 = smallest[0], s1 = smallest[1];
                    const auto second = static_cast<std::uint64_t>(s1 < s0);
                    const auto r0 = static_cast<std::uint64_t>(row[0]);
                    const auto r1 = static_cast<std::uint64_t>(row[1]);
                    bi = static_cast<std::size_t>(pick_of(r0, r1, second));
                    bd = static_cast<std::size_t>(second);
                    a = reinterpret_cast<const double*>(
                        pick_of(reinterpret_cast<std::uintptr_t>(entry0),
                                reinterpret_cast<std::uintptr_t>(entry1), second));
                    number = s0 < inf || s1 < inf;
                } else if constexpr (K > 0) {
                    // Row d * M + i in lane i % 2: each lane keeps its first
                    // smallest sum and that row's number.
                    Lanes smallest = both(inf);
                    LaneMask row = {0, 0};
                    for (std::size_t d = 0; d < K; ++d) {
                        const double* e = at[d];
                        const Lanes a0 = both(e[0]), a1 = both(e[1]), a2 = both(e[2]);
                        for (std::size_t l = 0; l < M / 2; ++l) {
                            Lanes z = a0, x = a1, y = a2;
                            if constexpr (M <= 4) {
                                z = lz[l] + z;
                                x = lx[l] + x;
                                y = ly[l] + y;
                            } else {
                                z = load_lanes(pz + 2 * l) + z;
                                x = load_lanes(px + 2 * l) + x;
                                y = load_lanes(py + 2 * l) + y;
                            }
                            const Lanes u = (z * z + x * x) + y * y;
                            const LaneMask smaller = u < smallest;
                            const auto row0 = static_cast<std::int64_t>(d * M + 2 * l);
                            row = smaller ? LaneMask{row0, row0 + 1} : row;
                            smallest = lane_min(u, smallest);
                        }
                    }
                    w = merged_row(smallest, row, number);
                    bd = w / M;
                    bi = w % M;
                    a = at[bd];
                } else {
                    // Row d * mprev + i in lane i % 2: each lane keeps its
                    // first smallest sum and that row's number.
                    Lanes smallest = both(inf);
                    LaneMask row = {0, 0};
                    LaneMask number_of = {0, 1};
                    for (std::size_t d = 0; d < cnt; ++d) {
                        const double* e = at[d];
                        const Lanes a0 = both(e[0]), a1 = both(e[1]), a2 = both(e[2]);
                        for (std::size_t i = 0; i < mprev; i += 2) {
                            const Lanes z = load_lanes(pz + i) + a0;
                            const Lanes x = load_lanes(px + i) + a1;
                            const Lanes y = load_lanes(py + i) + a2;
                            const Lanes u = (z * z + x * x) + y * y;
                            const LaneMask smaller = u < smallest;
                            row = smaller ? number_of : row;
                            smallest = lane_min(u, smallest);
                            number_of += LaneMask{2, 2};
                        }
                    }
                    w = merged_row(smallest, row, number);
                    bd = w / mprev;
                    bi = w % mprev;
                    a = at[bd];
                }
                if (!number) {
                    // Every sum is +inf or NaN: the first +inf, or row 0 when all
                    // are NaN (the padding rows and entries are NaN).
                    w = 0;
                    bool found = false;
                    for (std::size_t d = 0; d < cnt && !found; ++d) {
                        const double* e = at[d];
                        for (std::size_t i = 0; i < mprev && !found; ++i) {
                            if (!std::isnan(sqsum(pz[i] + e[0], px[i] + e[1], py[i] + e[2]))) {
                                found = true;
                                w = d * mprev + i;
                            }
                        }
                    }
                    bd = w / mprev;
                    bi = w % mprev;
                    a = at[bd];
                }
                double* sums = out.sums + j * 4;
                sums[0] = pz[bi] + a[0];
                sums[1] = px[bi] + a[1];
                sums[2] = py[bi] + a[2];
                sums[3] = pk[bi] + a[3];
                const std::uint64_t keys = prev_keys[bi] | std::uint64_t{key_all[b + bd]}
                                                               << (16 * (R - 1));
                std::int32_t* choice = out.choice + j * R;
                for (std::size_t m = 0; m < R; ++m)
                    choice[m] = static_cast<std::int32_t>((keys >> (16 * m)) & 0xffff);
                std::int64_t* members = out.members + j * R;
                for (std::size_t m = 0; m + 1 < R; ++m) members[m] = members_before[m];
                members[R - 1] = hits[p];
                out.event[j] = e;
                // The larger of the last member's flag and those before
                // it, where each is present; no branch on flagp[p].
                const std::uint32_t has = 0u - static_cast<std::uint32_t>(flagp[p]);
                const auto larger = static_cast<std::uint32_t>(std::max(flagv[p], low));
                out.flag[j] = static_cast<std::int32_t>((larger & has) | (none & ~has));
                out.flag_mask[j] = flagp[p] | flagged;
            }
        }
        j_ = j;
    }

    const EventHits& ev_;
    FixedScratch& sc_;
    const double* const* at_;
    const std::uint16_t* key_;
    BestOut out_;
    std::int64_t e_;
    std::size_t j_, end_;
    const std::atomic<bool>* stop_;
    std::size_t steps_ = 0;  // combinations since the stop flag was looked at
    std::int64_t hit_[R - 1] = {};
    double* sum_rows_ = nullptr;  // sc_.sums and sc_.keys, once sized
    std::uint64_t* key_rows_ = nullptr;
    std::size_t first_[R - 1] = {};  // first row of each level in the buffers
    std::size_t cap_[R - 1] = {};    // rows each level has room for
    std::size_t rows_[R - 1] = {};   // K = 0: rows of each level
    std::int32_t flag_[R - 1] = {};
    bool flagged_[R - 1] = {};
};

template <std::size_t R, std::size_t K>
std::size_t fixed_run(const EventHits& ev, FixedScratch& sc, std::size_t largest,
                      const BestOut& out, std::size_t e, std::size_t j, std::size_t end,
                      const std::atomic<bool>* stop) {
    if (K > 0) pad_entries(ev, K, sc);
    return FixedBest<R, K>(ev, sc, largest, out, e, j, end, stop).run();
}

// Fills the rows of event e from row j on with the fixed walk of r members
// (fixed_r(r)); returns the row after its last. Where the padding adds few
// rows, each position is padded to the event's largest key count and the
// loops have counts known at compile time.
inline std::size_t fixed_best_event(std::size_t r, const EventHits& ev, FixedScratch& sc,
                                    std::size_t largest, const BestOut& out, std::size_t e,
                                    std::size_t j, std::size_t end, const std::atomic<bool>* stop) {
    // Padding pays where it adds few rows: at most 8 per combination.
    const std::size_t k = largest;
    if (k == 1) {
        switch (r) {
            case 2: return fixed_run<2, 1>(ev, sc, largest, out, e, j, end, stop);
            case 3: return fixed_run<3, 1>(ev, sc, largest, out, e, j, end, stop);
            default: return fixed_run<4, 1>(ev, sc, largest, out, e, j, end, stop);
        }
    }
    if (k == 2 && r == 2) return fixed_run<2, 2>(ev, sc, largest, out, e, j, end, stop);
    if (k == 2 && r == 3) return fixed_run<3, 2>(ev, sc, largest, out, e, j, end, stop);
    if (k == 2 && r == 4) return fixed_run<4, 2>(ev, sc, largest, out, e, j, end, stop);
    switch (r) {
        case 2: return fixed_run<2, 0>(ev, sc, largest, out, e, j, end, stop);
        case 3: return fixed_run<3, 0>(ev, sc, largest, out, e, j, end, stop);
        default: return fixed_run<4, 0>(ev, sc, largest, out, e, j, end, stop);
    }
}

}  // namespace detail
}  // namespace korvane
