// The fused selection: per combination only the kept key choice is built.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "common/parallel.hpp"
#include "hits/hits.hpp"
#include "hits/sizes.hpp"
#include "hits/walk.hpp"
#include "hits/walk_fixed.hpp"

namespace korvane {

using namespace detail;

// ---- best ------------------------------------------------------------------

namespace {

// The winner of one combination: the row number within the combination
// (choice number) and its sums.
struct Winner {
    bool found = false;
    std::size_t choice = 0;
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
};

// The sums of the winner's choice, formed in member order from +0.0.
void winner_sums(const HitColumns& h, const EventHits& ev, const std::vector<std::size_t>& pos,
                 Winner& win) {
    const std::size_t nk = h.nkeys;
    std::size_t rest = win.choice;
    for (int k = 0; k < 4; ++k) win.sums[k] = 0.0;
    for (std::size_t s = 0; s < pos.size(); ++s) {
        const std::size_t cnt = ev.count(pos[s]);
        const std::size_t d = rest % cnt;
        rest /= cnt;
        const double* a =
            h.results +
            (static_cast<std::size_t>(ev.hit[pos[s]]) * nk +
             static_cast<std::size_t>(ev.keys[ev.kstart[pos[s]] + static_cast<std::int32_t>(d)])) *
                4;
        for (int k = 0; k < 4; ++k) win.sums[k] = win.sums[k] + a[k];
    }
}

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
    // Rows are visited in row order and a row replaces the one kept only
    // when strictly smaller: the first of the smallest sums wins. A NaN is
    // never smaller, so it wins only when no row is a number (below).
    double smallest = std::numeric_limits<double>::infinity();
    bool below_inf = false;
    std::size_t bd = 0, bi = 0;
    for (std::size_t d = 0; d < cnt; ++d) {
        const double* a = res + static_cast<std::size_t>(keys[d]) * 4;
        for (std::size_t i = 0; i < mprev; ++i) {
            const double* s = prev + i * 4;
            const double v = sqsum(s[0] + a[0], s[1] + a[1], s[2] + a[2]);
            if (v < smallest) {
                smallest = v;
                below_inf = true;
                bd = d;
                bi = i;
            }
        }
    }
    if (!below_inf) {
        // Every sum is +inf or NaN: the first +inf, or row 0 when all are NaN.
        bool found = false;
        for (std::size_t d = 0; d < cnt && !found; ++d) {
            const double* a = res + static_cast<std::size_t>(keys[d]) * 4;
            for (std::size_t i = 0; i < mprev && !found; ++i) {
                const double* s = prev + i * 4;
                if (!std::isnan(sqsum(s[0] + a[0], s[1] + a[1], s[2] + a[2]))) {
                    found = true;
                    bd = d;
                    bi = i;
                }
            }
        }
    }
    const double* a = res + static_cast<std::size_t>(keys[bd]) * 4;
    const double* s = prev + bi * 4;
    win.found = true;
    win.choice = bd * mprev + bi;
    for (int k = 0; k < 4; ++k) win.sums[k] = s[k] + a[k];
}

// Only the allowed tuples compete: each is looked up in the members' keys,
// and the winner is the one the row-order scan would keep: the smallest sum
// that is a number, the lowest choice number among equals; when every sum
// is NaN, the lowest choice number.
void best_allowed(const HitColumns& h, const EventHits& ev, const std::vector<std::size_t>& pos,
                  const TupleSet& allowed, Winner& win) {
    const std::size_t r = pos.size();
    const std::size_t nk = h.nkeys;
    bool any = false, any_number = false;
    std::size_t first = 0, best = 0;
    double best_v = 0.0;
    for (std::size_t w = 0; w < allowed.n; ++w) {
        const std::int32_t* t = allowed.at(w);
        std::size_t choice = 0, scale = 1;
        bool present = true;
        for (std::size_t s = 0; s < r && present; ++s) {
            const std::int32_t d = ev.rank[pos[s] * nk + static_cast<std::size_t>(t[s])];
            present = d >= 0;
            choice += static_cast<std::size_t>(d) * scale;
            scale *= ev.count(pos[s]);
        }
        if (!present) continue;
        double pz = 0.0, px = 0.0, py = 0.0;
        for (std::size_t s = 0; s < r; ++s) {
            const double* a = h.results + (static_cast<std::size_t>(ev.hit[pos[s]]) * nk +
                                           static_cast<std::size_t>(t[s])) *
                                              4;
            pz = pz + a[0];
            px = px + a[1];
            py = py + a[2];
        }
        const double v = sqsum(pz, px, py);
        if (!any || choice < first) first = choice;
        any = true;
        if (!std::isnan(v) && (!any_number || v < best_v || (v == best_v && choice < best))) {
            best = choice;
            best_v = v;
            any_number = true;
        }
    }
    win.found = any;
    if (!any) return;
    win.choice = any_number ? best : first;
    winner_sums(h, ev, pos, win);
}

// Whether the last partial-sum level of the members (the product of the key
// counts of all but the last) has more than `most` rows.
bool levels_beyond(const EventHits& ev, const std::vector<std::size_t>& pos, std::uint64_t most) {
    std::uint64_t rows = 1;
    for (std::size_t s = 0; s + 1 < pos.size(); ++s) {
        rows *= ev.count(pos[s]);  // no overflow: rows <= most < 2**40 before, a count < 2**31
        if (rows > most) return true;
    }
    return false;
}

// Whether `largest` to the power r - 1 passes `most`.
bool rows_beyond(std::uint64_t largest, std::size_t r, std::uint64_t most) {
    std::uint64_t rows = 1;
    for (std::size_t s = 0; s + 1 < r; ++s) {
        rows *= largest;  // no overflow: rows <= most < 2**40 before, a count < 2**31
        if (rows > most) return true;
    }
    return false;
}

// Whether some r members of the event could have levels beyond `most`: the
// largest key count to the power r - 1 passes it.
bool event_levels_beyond(const EventHits& ev, std::size_t r, std::uint64_t most) {
    std::uint64_t largest = 0;
    for (std::size_t p = 0; p < ev.size(); ++p)
        largest = std::max<std::uint64_t>(largest, ev.count(p));
    return rows_beyond(largest, r, most);
}

// Every key choice competes, as in best_all, but walked one choice at a
// time with the members' digits as an odometer (the first member fastest):
// memory in proportion to r, for combinations whose partial-sum levels
// would be too large to hold. Each row's sums are formed in member order
// from +0.0, as the levels form them, so both walks agree bit for bit.
void best_stack(const HitColumns& h, const EventHits& ev, const std::vector<std::size_t>& pos,
                std::vector<std::size_t>& digit, Winner& win, const std::atomic<bool>* stop) {
    const std::size_t r = pos.size();
    const std::size_t nk = h.nkeys;
    digit.assign(r, 0);
    double smallest = std::numeric_limits<double>::infinity();
    bool below_inf = false, number = false;
    std::size_t best = 0, first_number = 0;
    for (std::size_t choice = 0;; ++choice) {
        if ((choice & 0xffff) == 0xffff) check_stop(stop);
        double pz = 0.0, px = 0.0, py = 0.0;
        for (std::size_t s = 0; s < r; ++s) {
            const double* a =
                h.results +
                (static_cast<std::size_t>(ev.hit[pos[s]]) * nk +
                 static_cast<std::size_t>(
                     ev.keys[ev.kstart[pos[s]] + static_cast<std::int32_t>(digit[s])])) *
                    4;
            pz = pz + a[0];
            px = px + a[1];
            py = py + a[2];
        }
        const double v = sqsum(pz, px, py);
        if (v < smallest) {
            smallest = v;
            below_inf = true;
            best = choice;
        } else if (!number && !std::isnan(v)) {
            number = true;
            first_number = choice;
        }
        std::size_t s = 0;
        while (s < r && ++digit[s] == ev.count(pos[s])) digit[s++] = 0;
        if (s == r) break;
    }
    win.found = true;
    win.choice = below_inf ? best : number ? first_number : 0;
    winner_sums(h, ev, pos, win);
}

// Whether any allowed tuple fits the members' keys.
bool any_allowed(const HitColumns& h, const EventHits& ev, const std::vector<std::size_t>& pos,
                 const TupleSet& allowed) {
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

BestTable best(const HitColumns& h, int r_in, const KeyFilter& filter, const ChoiceFilter& choices,
               const RunOptions& options) {
    const std::size_t r = checked_int(r_in);
    check_hits(h);
    check_filter(filter, h.nkeys);
    const TupleSet allowed(choices, r, h.nkeys);
    const bool ranks = choices.active;
    const std::size_t ne = h.nevents;
    // With allowed tuples the count enumerates every combination.
    const unsigned count_threads =
        threads_for(sat_mul(h.nhits + ne, choices.active ? 64 : 1), options.threads, options.grain);

    // Kept combinations per event: all of them, or with allowed tuples those
    // that fit at least one.
    std::vector<std::uint64_t> nkept(ne);
    {
        // Combinations counted so far by all workers: with allowed tuples
        // the count is a walk, which stops once the limit is passed, so a
        // call over the limit costs time in proportion to the limit.
        std::atomic<std::uint64_t> counted{0};
        const auto over_limit = [&] {
            throw TooManyRows("best would give at least " +
                              combos_text(sat_add(options.max_rows, 1)) +
                              ", more than max_rows = " + std::to_string(options.max_rows));
        };
        std::vector<Worker> workers(worker_count(ne, count_threads), Worker(0));
        parallel_blocks(ne, count_threads, [&](std::size_t w, std::size_t b, std::size_t end) {
            Worker& k = workers[w];
            EventHits& ev = k.ev;
            for (std::size_t e = b; e < end; ++e) {
                check_stop(options.stop);
                if (!choices.active) {
                    nkept[e] = choose(taking_part(h, filter, e), r, k.dc);
                    continue;
                }
                gather(h, filter, e, ev, ranks);
                nkept[e] = 0;
                if (ev.size() < r || allowed.n == 0) continue;
                ComboWalk walk(ev.size(), r);
                std::uint64_t kept = 0;
                std::uint64_t seen = counted.load(std::memory_order_relaxed);
                std::uint16_t steps = 0;  // the stop flag is looked at every 65536 combinations
                do {
                    if (++steps == 0) check_stop(options.stop);
                    if (any_allowed(h, ev, walk.pos, allowed) && ++kept + seen > options.max_rows) {
                        seen = counted.load(std::memory_order_relaxed);
                        if (kept + seen > options.max_rows) over_limit();
                    }
                } while (walk.next() < r);
                nkept[e] = kept;
                if (counted.fetch_add(kept, std::memory_order_relaxed) + kept > options.max_rows) {
                    over_limit();
                }
            }
        });
    }
    std::vector<std::size_t> start;
    const std::uint64_t m = prefix(nkept, start);
    // The per-event counts and starts, and each worker's partial-sum levels
    // (at most level_rows rows of 32 bytes per member but the last).
    const std::uint64_t levels = m == 0 || choices.active
                                     ? 0
                                     : sat_mul(sat_mul(std::min<std::uint64_t>(options.threads, ne),
                                                       std::min<std::uint64_t>(r, h.nhits)),
                                               sat_mul(options.level_rows, 32));
    const std::uint64_t working = sat_add(sat_mul(ne, 16), levels);
    BestTable out = sized_best_table("best", m, r, options.max_rows, working);
    if (m == 0) return out;

    const unsigned fill_threads = threads_for(sat_mul(m, r), options.threads, options.grain);
    const std::size_t nworkers = worker_count(ne, fill_threads);
    std::vector<Worker> workers(nworkers, Worker(r));
    // Every key choice competing and few members: the fixed walk, for the
    // events whose partial-sum levels fit.
    const bool fixed = !choices.active && fixed_r(r) && fixed_keys(h.nkeys);
    std::vector<FixedScratch> scratch(fixed ? nworkers : 0);
    const BestOut to{out.event.data(),     out.members.data(), out.flag.data(),
                     out.flag_mask.data(), out.choice.data(),  out.sums.data()};
    const std::uint64_t most_rows =
        std::min<std::uint64_t>(options.level_rows, std::uint64_t{1} << 40);
    parallel_blocks(ne, fill_threads, [&](std::size_t w, std::size_t b, std::size_t end) {
        EventHits& ev = workers[w].ev;
        Levels& lv = workers[w].lv;
        std::vector<std::size_t>& digit = workers[w].digit;
        Winner win;
        for (std::size_t e = b; e < end; ++e) {
            check_stop(options.stop);
            if (nkept[e] == 0) continue;
            if (fixed) {
                const std::size_t largest = gather_fixed(h, filter, e, ev, scratch[w]);
                if (ev.size() < r) throw_changed();
                // The fixed walk pads its first level: that many rows to the
                // power r - 1 bound its levels.
                if (!rows_beyond(first_level_rows(largest), r, most_rows)) {
                    const std::size_t j = fixed_best_event(r, ev, scratch[w], largest, to, e,
                                                           start[e], start[e + 1], options.stop);
                    if (j != start[e + 1]) throw_changed();
                    continue;
                }
            }
            gather(h, filter, e, ev, ranks);
            if (ev.size() < r) throw_changed();
            const bool big_levels = !choices.active && event_levels_beyond(ev, r, most_rows);
            ComboWalk walk(ev.size(), r);
            std::size_t j = start[e];
            std::size_t from = 0;
            bool levels_stale = false;  // the levels were skipped for a combination
            std::uint16_t steps = 0;  // the stop flag is looked at every 65536 combinations
            do {
                if (++steps == 0) check_stop(options.stop);
                if (choices.active) {
                    best_allowed(h, ev, walk.pos, allowed, win);
                } else if (big_levels && levels_beyond(ev, walk.pos, most_rows)) {
                    best_stack(h, ev, walk.pos, digit, win, options.stop);
                    levels_stale = true;
                } else {
                    lv.update(h, ev, walk.pos, levels_stale ? 0 : from);
                    levels_stale = false;
                    best_all(h, ev, walk.pos, lv, win);
                }
                if (win.found) {
                    if (j >= start[e + 1]) throw_changed();
                    write_members(h, ev, walk.pos, e, j, out.event.data(), out.members.data(),
                                  out.flag.data(), out.flag_mask.data());
                    std::int32_t* ch = out.choice.data() + j * r;
                    split_choice(win.choice, ev, walk.pos, [&](std::size_t s, std::size_t d) {
                        ch[s] = ev.keys[ev.kstart[walk.pos[s]] + static_cast<std::int32_t>(d)];
                    });
                    std::copy(win.sums, win.sums + 4, out.sums.data() + j * 4);
                    ++j;
                }
                from = walk.next();
            } while (from < r);
            if (j != start[e + 1]) throw_changed();
        }
    });
    return out;
}

}  // namespace korvane
