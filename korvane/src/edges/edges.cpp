#include "edges/edges.hpp"
#include "common/calibration.hpp"
#include "common/parallel.hpp"
#include "edges/simd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane {

std::string check_params(const EdgeParams& p) {
    const int m = static_cast<int>(p.method);
    if (m < 0 || m > 2) return "method: unknown method code " + std::to_string(m);
    if (!(p.fraction > 0.0 && p.fraction <= 1.0)) return "fraction must lie in (0, 1]";
    if (!(p.delay >= 0.0 && p.delay <= 1073741824.0)) return "delay must lie in [0, 2**30]";
    if (!std::isfinite(p.threshold)) return "threshold must be finite";
    if (p.method != EdgeMethod::fraction && !(p.threshold > 0.0)) {
        return "threshold must be positive";
    }
    if (!std::isfinite(p.walk)) return "walk must be finite";
    if (!(p.dead_time >= 0.0 && std::isfinite(p.dead_time))) {
        return "dead_time must be finite and not negative";
    }
    if (p.polarity != 1 && p.polarity != -1) return "polarity must be +1 or -1";
    return "";
}

void EdgeColumns::reserve(std::size_t n) {
    event.reserve(n);
    channel.reserve(n);
    time.reserve(n);
    amplitude.reserve(n);
    integral.reserve(n);
    pulse.reserve(n);
}

void EdgeColumns::resize(std::size_t n) {
    event.resize(n);
    channel.resize(n);
    time.resize(n);
    amplitude.resize(n);
    integral.resize(n);
    pulse.resize(n);
}

namespace {

template <class C>
void copy_into(C& to, std::size_t at, C& from) {
    std::copy(from.begin(), from.end(), to.begin() + static_cast<std::ptrdiff_t>(at));
    C().swap(from);
}

}  // namespace

std::size_t parts_per_thread(std::uint64_t pulses, unsigned threads) {
    constexpr std::size_t most = 8;
    // Pulses that fill an int64 column of the size column_memory takes from
    // huge pages (4 MiB).
    constexpr std::uint64_t large = std::uint64_t{1} << 19;
    if (threads <= 1 || pulses < large) return most;
    const std::uint64_t parts = pulses / large;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(parts / threads, 1, most));
}

EdgeColumns join_parts(std::vector<EdgeColumns>& parts, unsigned threads) {
    if (parts.empty()) return {};
    if (parts.size() == 1) return std::move(parts[0]);
    std::vector<std::size_t> at(parts.size() + 1, 0);
    for (std::size_t r = 0; r < parts.size(); ++r) at[r + 1] = at[r] + parts[r].size();
    EdgeColumns all;
    all.resize(at.back());  // not zeroed: every row is copied in
    parallel_blocks(parts.size(), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            EdgeColumns& part = parts[r];
            copy_into(all.event, at[r], part.event);
            copy_into(all.channel, at[r], part.channel);
            copy_into(all.time, at[r], part.time);
            copy_into(all.amplitude, at[r], part.amplitude);
            copy_into(all.integral, at[r], part.integral);
            copy_into(all.pulse, at[r], part.pulse);
        }
    });
    return all;
}

namespace {

inline void push(EdgeColumns& out, std::int64_t event, std::int32_t channel, double time,
                 double amplitude, double integral, std::int64_t pulse) {
    out.event.push_back(event);
    out.channel.push_back(channel);
    out.time.push_back(time);
    out.amplitude.push_back(amplitude);
    out.integral.push_back(integral);
    out.pulse.push_back(pulse);
}

// The sum of n values in four interleaved partial sums, added at the end:
// the adds of one sum wait on each other, four run side by side. The order
// is fixed, so the result is too.
inline double sum_of(const double* v, std::size_t n) {
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        a0 += v[j];
        a1 += v[j + 1];
        a2 += v[j + 2];
        a3 += v[j + 3];
    }
    for (; j < n; ++j) a0 += v[j];
    return (a0 + a1) + (a2 + a3);
}

// value(x) >= level as a test on the raw sample x: x >= x0 (`above`) for a
// positive pg, x <= x0 for a negative one, since value is monotonic in x;
// x0 is found with value itself, so the test agrees with it exactly. `none`:
// no int16 sample reaches the level (or, for pg == 0, `above` with x0 at the
// bottom of the range when every sample does).
struct RawLevel {
    bool none;
    bool above;
    int x;
};

inline RawLevel raw_level(double level, double pg, double inv_pg, double b) {
    auto reaches = [&](int x) { return calibrated(x, pg, b) >= level; };
    constexpr int lo = -32768, hi = 32767;
    // A first guess near the answer (inv_pg is 1 / pg), made exact by a few
    // steps; where those do not reach it (a gain so large or small that the
    // guess is off, or not a number), a binary search: never more than 16
    // more tests.
    const double guess = level * inv_pg + b;
    int x = !(guess > lo) ? lo : !(guess < hi) ? hi : static_cast<int>(guess);
    constexpr int steps = 4;
    if (pg > 0.0) {
        // The smallest x that reaches the level (hi + 1: none does).
        for (int i = 0; i < steps && x > lo && reaches(x - 1); ++i) --x;
        for (int i = 0; i < steps && x <= hi && !reaches(x); ++i) ++x;
        if ((x == lo || !reaches(x - 1)) && (x > hi || reaches(x))) return {x > hi, true, x};
        int a = lo, z = hi + 1;
        while (a < z) {
            const int m = a + (z - a) / 2;
            if (reaches(m)) {
                z = m;
            } else {
                a = m + 1;
            }
        }
        return {a > hi, true, a};
    }
    if (pg < 0.0) {
        // The largest x that reaches the level (lo - 1: none does).
        for (int i = 0; i < steps && x < hi && reaches(x + 1); ++i) ++x;
        for (int i = 0; i < steps && x >= lo && !reaches(x); ++i) --x;
        if ((x == hi || !reaches(x + 1)) && (x < lo || reaches(x))) return {x < lo, false, x};
        int a = lo - 1, z = hi;
        while (a < z) {
            const int m = z - (z - a) / 2;
            if (reaches(m)) {
                a = m;
            } else {
                z = m - 1;
            }
        }
        return {a < lo, false, a};
    }
    return {!reaches(0), true, lo};
}

// Time order of fraction edges, a strict weak order even where a time is not
// a number (an infinite gain makes such times): those come last; equal
// times, and NaNs among themselves, by pulse row.
inline bool earlier(double t0, std::int64_t row0, double t1, std::int64_t row1) {
    const bool nan0 = std::isnan(t0), nan1 = std::isnan(t1);
    if (nan0 != nan1) return nan1;
    if (!nan0 && t0 != t1) return t0 < t1;
    return row0 < row1;
}

// ---- fraction of the peak, per stored pulse -------------------------------------
//
// value(x) = pg * (x - b) is monotonic in the raw sample x, so the largest
// value is the value of the largest raw sample (of the smallest for a
// negative pg), bit for bit; the sum of the values is pg times the exact
// integer sum less n * b, rounded once.

void fraction_edges(const StoredPulse* pulses, std::size_t npulses, const EdgeParams& p,
                    const Calibration& cal, std::int64_t event, std::int32_t channel,
                    EdgeScratch& scratch, EdgeColumns& out) {
    const double pg = static_cast<double>(p.polarity) * cal.gain;
    const double b = cal.baseline;
    const bool exact = std::isfinite(pg) && std::isfinite(b);
    auto value = [&](std::int16_t x) { return calibrated(x, pg, b); };
    // The edges go straight to `out`, in pulse order; where that is not time
    // order, or a dead time applies, they are put right afterwards.
    const std::size_t begin = out.size();
    bool ordered = true;
    for (std::size_t q = 0; q < npulses; ++q) {
        const StoredPulse& sp = pulses[q];
        const std::size_t n = static_cast<std::size_t>(sp.length);
        if (n == 0) continue;
        const RawStats st = raw_stats(sp.samples, n);
        const double peak = value(static_cast<std::int16_t>(pg < 0.0 ? st.lo : st.hi));
        if (!(peak >= p.threshold)) continue;
        const double level = p.fraction * peak;
        // The first sample at or above the level, found among the raw samples.
        const std::size_t i = first_value_at_least(sp.samples, n, pg, b, level);
        if (i == n) continue;
        double t = static_cast<double>(sp.first);
        if (i > 0) {
            const double v0 = value(sp.samples[i - 1]);
            const double v1 = value(sp.samples[i]);
            t = static_cast<double>(sp.first) + static_cast<double>(i - 1) +
                (level - v0) / (v1 - v0);
        }
        double sum = pg * (static_cast<double>(st.sum) - static_cast<double>(n) * b);
        if (!exact) {
            // An infinite or undefined calibration: the sum of the values as
            // they are (inf - inf is not a number), not of the integers.
            auto& v = scratch.values;
            v.resize(n);
            calibrate(sp.samples, n, pg, b, v.data());
            sum = sum_of(v.data(), n);
        }
        if (out.size() > begin) {
            ordered = ordered && earlier(out.time.back(), out.pulse.back(), t, sp.row);
        }
        push(out, event, channel, t, peak, sum, sp.row);
    }
    if (ordered && p.dead_time == 0.0) return;
    // Time order (ties by row), then the dead time counted from each edge kept.
    auto& found = scratch.found;
    found.clear();
    for (std::size_t r = begin; r < out.size(); ++r) {
        found.push_back({out.time[r], out.amplitude[r], out.integral[r], 0, 0, out.pulse[r]});
    }
    if (!ordered) {
        std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
            return earlier(x.time, x.pulse, y.time, y.pulse);
        });
    }
    out.event.resize(begin);
    out.channel.resize(begin);
    out.time.resize(begin);
    out.amplitude.resize(begin);
    out.integral.resize(begin);
    out.pulse.resize(begin);
    bool any = false;
    double last = 0.0;
    for (const auto& fe : found) {
        if (any && fe.time - last < p.dead_time) continue;
        any = true;
        last = fe.time;
        push(out, event, channel, fe.time, fe.amplitude, fe.integral, fe.pulse);
    }
}

// ---- discriminators over the dense signal ----------------------------------------

// The state of a channel's discriminator between samples.
enum class Mode { ready, dead, wait };

struct Discriminator {
    Mode mode = Mode::ready;
    std::int64_t lo = 0;    // earliest upper sample of a crossing (after a re-arm)
    double last = 0.0;      // time of the last edge (Mode::dead)
    std::int64_t from = 0;  // first sample at which the dead state may end
};

// The first sample in [begin, end) of zeros that ends the dead or wait state,
// or `end` when none does.
std::int64_t rearm_in_zeros(const Discriminator& d, std::int64_t begin, std::int64_t end,
                            double dead_time) {
    if (begin >= end) return end;
    if (d.mode == Mode::wait) return begin;
    std::int64_t j = std::max(begin, d.from);
    const double need = d.last + dead_time;
    if (!(static_cast<double>(j) >= need)) {  // NaN: never
        const double c = std::ceil(need);
        if (!(c < static_cast<double>(end))) return end;
        j = std::max(j, static_cast<std::int64_t>(c));
    }
    return j < end ? j : end;
}

// What dense_edges works with, for lone_pulse.
struct DenseSetup {
    bool cfd;
    double T, W, f, G, pg, b, phi;
    std::int64_t whole;
    int xT;  // value(x) >= T exactly where x >= xT (pg > 0) or x <= xT (pg < 0)
};

// The integer sum of n raw samples.
inline std::int64_t raw_sum(const std::int16_t* raw, std::size_t n) {
    return raw_stats(raw, n).sum;
}

// The edges of a reach interval [first, end) that holds one stored pulse and
// the zeros after it (the delayed signal's tail): as the general path of
// dense_edges, with the threshold tests made on the raw samples and the
// values computed only where a crossing is interpolated. Pos: pg > 0.
template <bool Pos>
void lone_pulse(const StoredPulse& sp, std::int64_t end, const DenseSetup& c, Discriminator& d,
                EdgeScratch& scratch) {
    const std::int16_t* raw = sp.samples;
    const std::int64_t A0 = sp.first;
    const std::int64_t P1 = A0 + sp.length;  // covered: [A0, P1); zeros: [P1, end)
    const std::int64_t A1 = end;
    // From sample j on (j < P1): the first sample that reaches the threshold,
    // and the first that does not; P1 when none does.
    auto next_reaching = [&](std::int64_t j) {
        const auto n = static_cast<std::size_t>(P1 - j);
        const std::int16_t* r = raw + (j - A0);
        return j + static_cast<std::int64_t>(Pos ? first_at_least(r, n, c.xT)
                                                 : first_below(r, n, c.xT + 1));
    };
    auto next_below = [&](std::int64_t j) {
        const auto n = static_cast<std::size_t>(P1 - j);
        const std::int16_t* r = raw + (j - A0);
        return j + static_cast<std::int64_t>(Pos ? first_below(r, n, c.xT)
                                                 : first_at_least(r, n, c.xT + 1));
    };
    auto val = [&](std::int64_t j) {
        return j >= A0 && j < P1 ? calibrated(raw[j - A0], c.pg, c.b) : 0.0;
    };
    auto s = [&](std::int64_t j) {
        if (j - c.whole - 1 >= A0 && j < P1) {
            // All of it inside the pulse (the usual case): no range tests.
            const std::int16_t* r = raw + (j - A0);
            const double now = calibrated(r[0], c.pg, c.b);
            const double was = calibrated(r[-c.whole], c.pg, c.b);
            const double vd =
                c.phi == 0.0 ? was
                             : (1.0 - c.phi) * was + c.phi * calibrated(r[-c.whole - 1], c.pg, c.b);
            return vd - c.f * now;
        }
        const double vd = c.phi == 0.0
                              ? val(j - c.whole)
                              : (1.0 - c.phi) * val(j - c.whole) + c.phi * val(j - c.whole - 1);
        return vd - c.f * val(j);
    };
    auto& found = scratch.found;
    found.clear();
    std::int64_t j = A0;
    while (j < A1) {
        if (d.mode == Mode::dead) {
            if (j < d.from) j = d.from;
            const double need = d.last + c.G;
            if (!(static_cast<double>(j) >= need)) {  // NaN: never
                if (!(need <= static_cast<double>(A1 - 1))) break;
                std::int64_t w = static_cast<std::int64_t>(need);
                if (static_cast<double>(w) < need) ++w;
                j = std::max(j, w);
            }
        }
        if (d.mode != Mode::ready) {
            if (j < P1) j = next_below(j);  // the zeros after P1 are all below
            if (j >= A1) break;
            d.mode = Mode::ready;
            d.lo = j + 1;
            ++j;
        }
        if (j < P1) j = next_reaching(j);
        if (j >= P1) break;  // zeros never reach a positive threshold
        const std::int64_t a = j;
        std::int64_t k = a;
        double t = 0.0;
        bool crossing = true;
        if (c.cfd) {
            if (s(a) < c.W) {
                k = a + 1;
                while (k < A1 && !(s(k) >= c.W)) ++k;
                crossing = k < A1;
            } else {
                const std::int64_t bound = std::max(d.lo, A0);
                while (k > bound && s(k - 1) >= c.W) --k;
                crossing = !(s(k - 1) >= c.W);
            }
            if (crossing) {
                const double s0 = s(k - 1);
                t = static_cast<double>(k - 1) + (c.W - s0) / (s(k) - s0);
            }
        } else {
            const double before = val(a - 1);
            const double x = val(a);
            t = static_cast<double>(a - 1) + (c.T - before) / (x - before);
        }
        if (!crossing) {
            d.mode = Mode::wait;
            continue;
        }
        const std::int64_t e = a + 1 < P1 ? next_below(a + 1) : P1;
        const RawStats run = raw_stats(raw + (a - A0), static_cast<std::size_t>(e - a));
        const int extreme = Pos ? run.hi : run.lo;
        const double peak = calibrated(extreme, c.pg, c.b);
        found.push_back({t, peak, 0.0, a, e, sp.row});
        d.mode = Mode::dead;
        d.last = t;
        d.from = std::max(a, k);
        j = d.from;
    }
    // Integrals: the pulse is one run; each edge takes its share of it.
    for (std::size_t q = 0; q < found.size(); ++q) {
        auto& fe = found[q];
        const std::int64_t from = q == 0 ? A0 : found[q - 1].fall;
        const std::int64_t to = q + 1 == found.size() ? P1 : fe.fall;
        const std::int64_t sum = raw_sum(raw + (from - A0), static_cast<std::size_t>(to - from));
        fe.integral = c.pg * (static_cast<double>(sum) - static_cast<double>(to - from) * c.b);
    }
}

void dense_edges(const StoredPulse* pulses, std::size_t npulses, std::int32_t nsamples,
                 const EdgeParams& p, const Calibration& cal, std::int64_t event,
                 std::int32_t channel, EdgeScratch& scratch, EdgeColumns& out) {
    const bool cfd = p.method == EdgeMethod::cfd;
    const double T = p.threshold;
    const double W = p.walk;
    const double f = p.fraction;
    const double G = p.dead_time;
    const double pg = static_cast<double>(p.polarity) * cal.gain;
    const double b = cal.baseline;
    const std::int64_t N = nsamples;
    const std::int64_t whole = cfd ? static_cast<std::int64_t>(std::floor(p.delay)) : 0;
    const double phi = cfd ? p.delay - static_cast<double>(whole) : 0.0;
    const std::int64_t tail = cfd ? whole + (phi > 0.0 ? 1 : 0) : 0;
    // Zeros kept before an interval's values, so that the delayed signal
    // reads them where it reaches before the interval (all of it is 0 there:
    // no other interval lies within the delay); a delay longer than the
    // interval reads only zeros, which `s` then takes without the buffer.

    // Pulses by first sample (ties in batch order). Those of a section
    // usually come so already, none empty: then they are taken as they are;
    // else through `order` (a stable sort, which allocates, only if needed).
    bool direct = true;
    for (std::size_t q = 0; q < npulses && direct; ++q) {
        direct = pulses[q].length > 0 && (q == 0 || pulses[q - 1].first <= pulses[q].first);
    }
    auto& order = scratch.order;
    if (!direct) {
        order.clear();
        for (std::size_t q = 0; q < npulses; ++q) {
            if (pulses[q].length > 0) order.push_back(q);
        }
        if (order.empty()) return;
        auto by_first = [&](std::size_t x, std::size_t y) {
            return pulses[x].first < pulses[y].first;
        };
        if (!std::is_sorted(order.begin(), order.end(), by_first)) {
            std::stable_sort(order.begin(), order.end(), by_first);
        }
    }
    const std::size_t count = direct ? npulses : order.size();
    auto pick = [&](std::size_t o) { return direct ? o : order[o]; };
    auto reach_end = [&](const StoredPulse& sp) {
        return std::min<std::int64_t>(N, std::int64_t{sp.first} + sp.length + tail);
    };

    // A finite, nonzero gain makes value(x) strictly monotonic in x: lone
    // pulses are then read on their raw samples.
    const bool lone = std::isfinite(pg) && pg != 0.0 && std::isfinite(b);
    DenseSetup setup{cfd, T, W, f, G, pg, b, phi, whole, 0};
    if (lone) {
        const RawLevel at = raw_level(T, pg, 1.0 / pg, b);
        setup.xT = at.none ? (pg > 0.0 ? 32768 : -32769) : at.x;
    }
    Discriminator d;
    std::int64_t done = 0;  // samples before this are dealt with
    auto& found = scratch.found;
    auto& cluster = scratch.cluster;
    std::size_t o = 0;
    while (o < count) {
        // The next reach interval [A0, A1) and the pulses in it.
        const std::size_t head = pick(o);
        const std::int64_t A0 = pulses[head].first;
        std::int64_t A1 = reach_end(pulses[head]);
        std::size_t members = 1;
        for (++o; o < count && pulses[pick(o)].first <= A1; ++o, ++members) {
            A1 = std::max(A1, reach_end(pulses[pick(o)]));
        }
        if (members > 1 || !lone) {
            cluster.clear();
            for (std::size_t m = o - members; m < o; ++m) cluster.push_back(pick(m));
        }
        // Zeros before the interval.
        if (d.mode != Mode::ready) {
            const std::int64_t j = rearm_in_zeros(d, done, A0, G);
            if (j < A0) {
                d.mode = Mode::ready;
                d.lo = j + 1;
            }
        }
        if (members == 1 && lone) {
            const StoredPulse& sp = pulses[head];
            if (pg > 0.0) {
                lone_pulse<true>(sp, A1, setup, d, scratch);
            } else {
                lone_pulse<false>(sp, A1, setup, d, scratch);
            }
            for (const auto& fe : found) {
                push(out, event, channel, fe.time, fe.amplitude, fe.integral, fe.pulse);
            }
            done = A1;
            continue;
        }
        // Runs of covered samples within the interval (cluster is by first).
        auto& runs = scratch.runs;
        runs.clear();
        for (std::size_t q : cluster) {
            const std::int64_t s0 = pulses[q].first;
            const std::int64_t s1 = s0 + pulses[q].length;
            if (!runs.empty() && s0 <= runs.back().end) {
                runs.back().end = std::max(runs.back().end, s1);
            } else {
                runs.push_back({s0, s1});
            }
        }
        // The dense values of the interval, with `pad` zeros in front:
        // value of sample j at values[j - A0 + pad].
        auto& values = scratch.values;
        const std::int64_t width = A1 - A0;
        const std::int64_t pad = std::min(tail, width + 1) + 1;
        if (values.size() < static_cast<std::size_t>(width + pad)) {
            values.resize(static_cast<std::size_t>(width + pad));
        }
        double* vbuf = values.data() + pad;
        // Zeros where no pulse writes: the front pad, the tail and any gaps.
        std::fill(values.data(), vbuf, 0.0);
        if (cluster.size() == 1) {
            std::fill(vbuf + pulses[cluster[0]].length, vbuf + width, 0.0);
        } else {
            std::fill(vbuf, vbuf + width, 0.0);
        }
        if (cluster.size() == 1) {
            const StoredPulse& sp = pulses[cluster[0]];
            calibrate(sp.samples, static_cast<std::size_t>(sp.length), pg, b, vbuf);
        } else {
            // Batch order, so that the later pulse wins.
            std::vector<std::size_t> by_row(cluster);
            std::sort(by_row.begin(), by_row.end());
            for (std::size_t q : by_row) {
                const StoredPulse& sp = pulses[q];
                calibrate(sp.samples, static_cast<std::size_t>(sp.length), pg, b,
                          vbuf + (sp.first - A0));
            }
        }
        auto v = [&](std::int64_t j) { return vbuf[j - A0]; };
        // Sample A0 + i of the buffer, or of the zeros before it.
        auto at = [&](std::int64_t i) { return i >= -pad ? vbuf[i] : 0.0; };
        auto s = [&](std::int64_t j) {
            // j in [A0 - 1, A1): the delayed signal minus the fraction.
            const std::int64_t i = j - A0 - whole;
            const double vd = phi == 0.0 ? at(i) : (1.0 - phi) * at(i) + phi * at(i - 1);
            return vd - f * vbuf[j - A0];
        };
        // vbuf[-1] is a front zero: s(A0 - 1) reads zeros only (nothing of
        // another interval lies within the delay of it).
        found.clear();
        std::int64_t j = A0;
        while (j < A1) {
            // Each state runs in a loop of its own over the samples.
            if (d.mode == Mode::dead) {
                // Not before `from` and the end of the dead time, then below threshold.
                if (j < d.from) j = d.from;
                const double need = d.last + G;
                if (!(static_cast<double>(j) >= need)) {  // NaN: never
                    if (!(need <= static_cast<double>(A1 - 1))) {
                        j = A1;
                        break;
                    }
                    // The first whole sample at or after `need` (a number in range).
                    std::int64_t c = static_cast<std::int64_t>(need);
                    if (static_cast<double>(c) < need) ++c;
                    j = std::max(j, c);
                }
            }
            if (d.mode != Mode::ready) {
                while (j < A1 && !(v(j) < T)) ++j;
                if (j == A1) break;
                d.mode = Mode::ready;
                d.lo = j + 1;
                ++j;
            }
            while (j < A1 && !(v(j) >= T)) ++j;
            if (j == A1) break;
            const double x = v(j);
            // Armed at a = j.
            const std::int64_t a = j;
            std::int64_t k = a;
            double t = 0.0;
            bool crossing = true;
            if (cfd) {
                if (s(a) < W) {
                    k = a + 1;
                    while (k < A1 && !(s(k) >= W)) ++k;
                    crossing = k < A1;
                } else {
                    const std::int64_t bound = std::max(d.lo, A0);
                    while (k > bound && s(k - 1) >= W) --k;
                    crossing = !(s(k - 1) >= W);
                }
                if (crossing) {
                    const double s0 = s(k - 1);
                    t = static_cast<double>(k - 1) + (W - s0) / (s(k) - s0);
                }
            } else {
                const double before = a > A0 ? v(a - 1) : 0.0;
                t = static_cast<double>(a - 1) + (T - before) / (x - before);
            }
            if (!crossing) {
                d.mode = Mode::wait;
                continue;
            }
            std::int64_t e = a + 1;
            double peak = x;
            while (e < A1 && v(e) >= T) {
                peak = std::max(peak, v(e));
                ++e;
            }
            // The pulse that wrote sample a: the last in batch order covering it.
            std::int64_t row = pulses[cluster[0]].row;
            if (cluster.size() > 1) {
                row = -1;
                for (std::size_t q : cluster) {
                    const StoredPulse& sp = pulses[q];
                    if (sp.first <= a && a < std::int64_t{sp.first} + sp.length) {
                        row = std::max(row, sp.row);
                    }
                }
            }
            found.push_back({t, peak, 0.0, a, e, row});
            d.mode = Mode::dead;
            d.last = t;
            d.from = std::max(a, k);
            j = d.from;
        }
        // Integrals: each edge's share of its run.
        std::size_t r = 0;
        for (std::size_t q = 0; q < found.size(); ++q) {
            const auto& fe = found[q];
            while (runs[r].end <= fe.arm) ++r;
            const bool first_in_run = q == 0 || found[q - 1].arm < runs[r].begin;
            const bool last_in_run = q + 1 == found.size() || found[q + 1].arm >= runs[r].end;
            const std::int64_t from = first_in_run ? runs[r].begin : found[q - 1].fall;
            const std::int64_t to = last_in_run ? runs[r].end : fe.fall;
            const double sum = sum_of(vbuf + (from - A0), static_cast<std::size_t>(to - from));
            push(out, event, channel, fe.time, fe.amplitude, sum, fe.pulse);
        }
        done = A1;
    }
}

}  // namespace

void channel_edges(const StoredPulse* pulses, std::size_t npulses, std::int32_t nsamples,
                   const EdgeParams& params, const Calibration& calibration, std::int64_t event,
                   std::int32_t channel, EdgeScratch& scratch, EdgeColumns& out) {
    if (npulses == 0) return;
    if (params.method == EdgeMethod::fraction) {
        fraction_edges(pulses, npulses, params, calibration, event, channel, scratch, out);
    } else {
        dense_edges(pulses, npulses, nsamples, params, calibration, event, channel, scratch, out);
    }
}

}  // namespace korvane
