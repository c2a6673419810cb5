// Tests of the edge-finding core without Python: the three discriminators on
// small pulses worked out by hand, pulse batches on several threads, the
// checks of the inputs, the matching of edges across channels and the edges
// found straight from a VSK file. Exit status 0 when all checks pass.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "edges/edges.hpp"
#include "vsk/batch.hpp"
#include "vsk/file_edges.hpp"
#include "vsk/index.hpp"
#include "vsk_bytes.hpp"

using namespace korvane;
using vsk_test::Bytes;

namespace {

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

bool near(double got, double want) {
    return std::fabs(got - want) <= 1e-12 * (1.0 + std::fabs(want));
}

template <class T>
bool same_bits(const T& a, const T& b) {
    return a.size() == b.size() &&
           (a.empty() ||
            std::memcmp(a.data(), b.data(), a.size() * sizeof(typename T::value_type)) == 0);
}

bool same_columns(const EdgeColumns& a, const EdgeColumns& b) {
    return same_bits(a.event, b.event) && same_bits(a.channel, b.channel) &&
           same_bits(a.time, b.time) && same_bits(a.amplitude, b.amplitude) &&
           same_bits(a.integral, b.integral) && same_bits(a.pulse, b.pulse);
}

// ---- one channel of one event -----------------------------------------------------

// A stored pulse of a test: its first sample and its raw samples.
struct Raw {
    std::int32_t first;
    std::vector<std::int16_t> samples;
};

struct Edge {
    double time, amplitude, integral;
    std::int64_t pulse;
};

constexpr std::int64_t kEvent = 7;
constexpr std::int32_t kChannel = 3;

// The edges of one channel whose pulses (in batch order, row = position) are
// `pulses`. All calls share one scratch, as the calls of a batch do, so that
// what one call leaves in it must not change the next.
EdgeColumns channel_of(const std::vector<Raw>& pulses, const EdgeParams& p,
                       const Calibration& cal = {}, std::int32_t nsamples = 64) {
    static EdgeScratch scratch;
    std::vector<StoredPulse> stored;
    for (std::size_t q = 0; q < pulses.size(); ++q) {
        stored.push_back({pulses[q].first, static_cast<std::int32_t>(pulses[q].samples.size()),
                          pulses[q].samples.data(), static_cast<std::int64_t>(q)});
    }
    EdgeColumns out;
    channel_edges(stored.data(), stored.size(), nsamples, p, cal, kEvent, kChannel, scratch, out);
    return out;
}

// True when `got` holds exactly the edges `want` (times to rounding); prints
// both otherwise.
bool same_edges(const char* name, const EdgeColumns& got, const std::vector<Edge>& want) {
    bool ok = got.size() == want.size() && got.event.size() == want.size() &&
              got.channel.size() == want.size() && got.amplitude.size() == want.size() &&
              got.integral.size() == want.size() && got.pulse.size() == want.size();
    for (std::size_t i = 0; ok && i < want.size(); ++i) {
        ok = got.event[i] == kEvent && got.channel[i] == kChannel &&
             near(got.time[i], want[i].time) && near(got.amplitude[i], want[i].amplitude) &&
             near(got.integral[i], want[i].integral) && got.pulse[i] == want[i].pulse;
    }
    if (!ok) {
        std::fprintf(stderr, "%s:\n  got ", name);
        for (std::size_t i = 0; i < got.size(); ++i) {
            std::fprintf(stderr, " {%.17g, %g, %g, %lld}", got.time[i], got.amplitude[i],
                         got.integral[i], static_cast<long long>(got.pulse[i]));
        }
        std::fprintf(stderr, "\n  want");
        for (const Edge& e : want) {
            std::fprintf(stderr, " {%.17g, %g, %g, %lld}", e.time, e.amplitude, e.integral,
                         static_cast<long long>(e.pulse));
        }
        std::fprintf(stderr, "\n");
    }
    return ok;
}

void test_fraction() {
    // polarity -1, gain 0.5, baseline 100: v = -0.5 * (raw - 100), so raw
    // 100 - 2 v stores v.
    const Calibration cal{0.5, 100.0};
    auto stored = [](std::int32_t first, const std::vector<int>& v) {
        Raw r{first, {}};
        for (int x : v) r.samples.push_back(static_cast<std::int16_t>(100 - 2 * x));
        return r;
    };
    // Level 5 of the peak 10 between v = 2 and v = 8: 3 + 1 + 3 / 6.
    const Raw rising = stored(3, {0, 2, 8, 10, 4});
    // The first sample is at the level already: the time is `first`.
    const Raw at_once = stored(7, {6, 10, 3});
    const std::vector<Raw> spikes{stored(20, {10}), stored(10, {10}), stored(14, {10}),
                                  stored(15, {10})};
    // The ends of the int16 range: v = 16434 - 0.5 * (raw + 32768).
    const Raw extremes{0, {32767, -32768}};
    struct Case {
        const char* name;
        std::vector<Raw> pulses;
        double threshold, dead_time;
        std::vector<Edge> want;
        double gain = 0.5;
    };
    const std::vector<Case> cases{
        {"rising", {rising}, 0.0, 0.0, {{4.5, 10, 24, 0}}},
        {"i == 0", {at_once}, 0.0, 0.0, {{7.0, 10, 19, 0}}},
        {"peak at the threshold", {rising}, 10.0, 0.0, {{4.5, 10, 24, 0}}},
        {"peak below the threshold", {rising, at_once}, 10.5, 0.0, {}},
        {"zero-length pulse", {Raw{5, {}}, rising}, 0.0, 0.0, {{4.5, 10, 24, 1}}},
        // In time order 10, 14, 15, 20: 14 is within 5 of 10 and dropped;
        // 15 and 20 lie 5 after the edge kept before them.
        {"dead time", spikes, 0.0, 5.0, {{10, 10, 10, 1}, {15, 10, 10, 3}, {20, 10, 10, 0}}},
        {"full int16 range",
         {extremes},
         0.0,
         0.0,
         {{(8217.0 + 16333.5) / (16434.0 + 16333.5), 16434, 100.5, 0}}},
        // Every value 0: the peak 0 is at the threshold and every sample at its level.
        {"gain 0", {rising}, 0.0, 0.0, {{3.0, 0, 0, 0}}, 0.0},
    };
    for (const Case& c : cases) {
        EdgeParams p;
        p.method = EdgeMethod::fraction;
        p.fraction = 0.5;
        p.threshold = c.threshold;
        p.dead_time = c.dead_time;
        p.polarity = -1;
        CHECK(same_edges(c.name, channel_of(c.pulses, p, {c.gain, cal.baseline}), c.want));
    }
}

void test_threshold() {
    const Raw climb{10, {1, 3, 7, 9, 5, 2, 6, 1}};
    const Raw ends_high{0, {2, 8, 9}}, next{6, {10, 3}}, touching{3, {7, 2, 8, 1}};
    struct Case {
        const char* name;
        std::vector<Raw> pulses;
        double dead_time;
        std::vector<Edge> want;
    };
    const std::vector<Case> cases{
        // Against the 0 before the pulse: 3 + 5 / 8.
        {"starts above threshold", {{4, {8, 12, 2}}}, 0.0, {{3.625, 12, 22, 0}}},
        {"starts above threshold at sample 0", {{0, {10, 2}}}, 0.0, {{-0.5, 10, 12, 0}}},
        {"reaches the threshold exactly", {{2, {4, 5, 4}}}, 0.0, {{3.0, 5, 13, 0}}},
        // Fires at 11.5 (3 -> 7), falls at 15, fires again at 15.75 (2 ->
        // 6); the integrals split the pulse at the first fall.
        {"re-armed below threshold", {climb}, 0.0, {{11.5, 9, 25, 0}, {15.75, 6, 9, 0}}},
        {"re-armed at time + dead time", {climb}, 3.5, {{11.5, 9, 25, 0}, {15.75, 6, 9, 0}}},
        // Armed again only at 17, past the second rise.
        {"still dead at the second rise", {climb}, 4.0, {{11.5, 9, 34, 0}}},
        // The first pulse ends above threshold; the zeros after it re-arm
        // the channel at sample 5 >= 0.5 + 4.5, before the next pulse at 6.
        {"re-armed in the zeros", {ends_high, next}, 4.5, {{0.5, 9, 19, 0}, {5.5, 10, 13, 1}}},
        // With 4.6 no zero is late enough, and sample 6 is above threshold.
        {"dead across the zeros", {ends_high, next}, 4.6, {{0.5, 9, 19, 0}}},
        // Touching pulses make one run [0, 7): no fall until sample 4, the
        // second edge is the next pulse's, from 2 to 8 at 4.5.
        {"touching pulses", {ends_high, touching}, 0.0, {{0.5, 9, 26, 0}, {4.5, 8, 11, 1}}},
    };
    for (const Case& c : cases) {
        EdgeParams p;
        p.method = EdgeMethod::threshold;
        p.threshold = 5.0;
        p.dead_time = c.dead_time;
        CHECK(same_edges(c.name, channel_of(c.pulses, p), c.want));
    }
}

void test_cfd() {
    // Fraction 0.25, delay 1: s = v[j - 1] - v[j] / 4. Over 4, 12, 4 at
    // 10..12: s[9..13] = 0, -1, 1, 11, 4, crossing 0 at 10.5; twice the
    // height gives the same time.
    const Raw tri{10, {4, 12, 4}};
    const Raw low{10, {1, 1, 1}}, wide{9, {0, 4, 12, 4}}, tail{11, {12, 4, 0}};
    const Raw twin{10, {4, 12, 4, 1, 8, 28, 8}};
    struct Case {
        const char* name;
        std::vector<Raw> pulses;
        double delay, threshold, walk;
        std::vector<Edge> want;
    };
    const std::vector<Case> cases{
        {"integer delay", {tri}, 1.0, 3.0, 0.0, {{10.5, 12, 20, 0}}},
        {"twice the height", {{10, {8, 24, 8}}}, 1.0, 3.0, 0.0, {{10.5, 24, 40, 0}}},
        // Armed at 11 where s >= 0 already: back to the run's start.
        {"armed after the crossing", {tri}, 1.0, 10.0, 0.0, {{10.5, 12, 20, 0}}},
        // vd[j] = v[j-1] / 2 + v[j-2] / 2: s[10..12] = -1, -1, 7.
        {"delay 1.5", {tri}, 1.5, 3.0, 0.0, {{11.125, 12, 20, 0}}},
        // vd[j] = 3/4 v[j-1] + 1/4 v[j-2]: s[10..12] = -1, 0, 9.
        {"delay 1.25", {tri}, 1.25, 3.0, 0.0, {{11.0, 12, 20, 0}}},
        {"walk 0.5", {tri}, 1.0, 3.0, 0.5, {{10.75, 12, 20, 0}}},
        {"walk -0.5", {tri}, 1.0, 3.0, -0.5, {{10.25, 12, 20, 0}}},
        // s = 0 >= walk before the pulse: no upward crossing in the reach.
        {"walk below the zeros", {tri}, 1.0, 3.0, -1.5, {}},
        {"walk above s", {tri}, 1.0, 3.0, 12.0, {}},
        // With delay 1.5 the reach runs 2 samples past the pulse: s[10..14] =
        // -1, 4, -5, 2, 6 crosses 5 only at its last sample; the waveform's
        // end cuts the reach.
        {"crossing at the end of the reach",
         {{10, {4, -8, 12}}},
         1.5,
         3.0,
         5.0,
         {{13.75, 4, 8, 0}}},
        {"reach cut by the waveform's end", {{60, {4, -8, 12}}}, 1.5, 3.0, 5.0, {}},
        // Re-armed at 12 (v = 2), armed at 13 where s = 0 already: the run of
        // s >= 0 holding 13 starts before the re-arm, so there is no edge.
        {"no look back past the re-arm",
         {{10, {4, 12, 2, 8, 2}}},
         1.0,
         3.0,
         0.0,
         {{10.5, 12, 28, 0}}},
        // Overlaps: the later row's samples and row win.
        {"later row overwrites", {low, wide}, 1.0, 3.0, 0.0, {{10.5, 12, 20, 1}}},
        {"later row overwrites the pulse", {wide, low}, 1.0, 3.0, 0.0, {}},
        {"arming sample in the earlier only", {tri, tail}, 1.0, 3.0, 0.0, {{10.5, 12, 20, 0}}},
        {"arming sample in both pulses", {tri, tail}, 1.0, 10.0, 0.0, {{10.5, 12, 20, 1}}},
        // Falls at 13 (v = 1), s[13..15] = 3.75, -1, 1: the shares [10, 13)
        // and [13, 17) of the pulse's sum 65.
        {"two edges in one pulse", {twin}, 1.0, 3.0, 0.0, {{10.5, 12, 20, 0}, {14.5, 28, 45, 0}}},
    };
    for (const Case& c : cases) {
        EdgeParams p;
        p.method = EdgeMethod::cfd;
        p.fraction = 0.25;
        p.delay = c.delay;
        p.threshold = c.threshold;
        p.walk = c.walk;
        const EdgeColumns got = channel_of(c.pulses, p);
        CHECK(same_edges(c.name, got, c.want));
    }
    EdgeParams p;
    p.fraction = 0.25;
    p.delay = 1.0;
    p.threshold = 3.0;
    const EdgeColumns two = channel_of({twin}, p);
    CHECK(two.size() == 2 && two.integral[0] + two.integral[1] == 65.0);
}

// ---- pulse batches ----------------------------------------------------------------

// Pulse columns owned by a test, and their view.
struct Batch {
    std::vector<std::int64_t> event, offset;
    std::vector<std::int32_t> channel, first, length;
    std::vector<std::int16_t> samples;
    std::int32_t nsamples = 0;

    void add(std::int64_t e, std::int32_t c, std::int32_t f, const std::vector<std::int16_t>& s) {
        event.push_back(e);
        channel.push_back(c);
        first.push_back(f);
        length.push_back(static_cast<std::int32_t>(s.size()));
        offset.push_back(static_cast<std::int64_t>(samples.size()));
        samples.insert(samples.end(), s.begin(), s.end());
    }
    PulseArrays view() const {
        PulseArrays a;
        a.event = event.data();
        a.channel = channel.data();
        a.first = first.data();
        a.length = length.data();
        a.offset = offset.data();
        a.npulses = event.size();
        a.samples = samples.data();
        a.nsamples_total = samples.size();
        a.nsamples = nsamples;
        return a;
    }
};

// Events with 0 to 3 pulses per channel 0..3 of bumps over noise, some
// overlapping, some of length 0, some at the ends of the waveform.
Batch generated_batch(std::size_t nevents) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> count(0, 3), length(0, 60), noise(-3, 3), height(-400, 400);
    Batch b;
    b.nsamples = 200;
    for (std::size_t e = 0; e < nevents; ++e) {
        for (std::int32_t c = 0; c < 4; ++c) {
            const int m = count(rng);
            for (int q = 0; q < m; ++q) {
                const int n = length(rng);
                const int first = std::uniform_int_distribution<int>(0, 200 - n)(rng);
                const double h = height(rng), mid = n / 3.0, width = 1.0 + n / 8.0;
                std::vector<std::int16_t> s(static_cast<std::size_t>(n));
                for (int j = 0; j < n; ++j) {
                    const double x = (j - mid) / width;
                    s[static_cast<std::size_t>(j)] = static_cast<std::int16_t>(
                        50 + std::lround(h * std::exp(-x * x)) + noise(rng));
                }
                b.add(static_cast<std::int64_t>(e) * 3, c, first, s);
            }
        }
    }
    return b;
}

void test_threads_do_not_change_results() {
    const Batch b = generated_batch(3000);
    CHECK(b.samples.size() > 5 * 65536);  // enough for five threads
    ChannelSetup setup;
    setup.channels = {0, 1, 3};  // 2 is not chosen
    EdgeParams fraction, cfd, threshold;
    fraction.method = EdgeMethod::fraction;
    fraction.threshold = 20.0;
    fraction.dead_time = 2.0;
    cfd.method = EdgeMethod::cfd;
    cfd.delay = 2.5;
    cfd.threshold = 25.0;
    cfd.walk = 0.5;
    cfd.dead_time = 3.0;
    cfd.polarity = -1;
    threshold.method = EdgeMethod::threshold;
    threshold.threshold = 40.0;
    threshold.dead_time = 1.5;
    setup.params = {fraction, cfd, threshold};
    setup.calibration = {{1.0, 50.0}, {0.75, 48.0}, {-1.5, 52.0}};

    const EdgeColumns one = find_edges(b.view(), setup, 1);
    for (unsigned threads : {2u, 5u})
        CHECK(same_columns(find_edges(b.view(), setup, threads), one));
    std::size_t per[4] = {0, 0, 0, 0};
    bool chosen = true;
    for (std::int32_t c : one.channel) {
        chosen = chosen && (c == 0 || c == 1 || c == 3);
        if (c >= 0 && c < 4) ++per[c];
    }
    CHECK(chosen && per[0] > 1600 && per[1] > 500 && per[3] > 500);

    // In the chosen order 3, 0, 1 (which the pulses of an event do not come
    // in) the edges of each event are the same, channel 3's first.
    ChannelSetup turned;
    turned.channels = {3, 0, 1};
    turned.params = {threshold, fraction, cfd};
    turned.calibration = {setup.calibration[2], setup.calibration[0], setup.calibration[1]};
    EdgeColumns want;
    for (std::size_t i = 0; i < one.size();) {
        std::size_t end = i;
        while (end < one.size() && one.event[end] == one.event[i]) ++end;
        for (std::int32_t c : turned.channels) {
            for (std::size_t r = i; r < end; ++r) {
                if (one.channel[r] != c) continue;
                want.event.push_back(one.event[r]);
                want.channel.push_back(c);
                want.time.push_back(one.time[r]);
                want.amplitude.push_back(one.amplitude[r]);
                want.integral.push_back(one.integral[r]);
                want.pulse.push_back(one.pulse[r]);
            }
        }
        i = end;
    }
    for (unsigned threads : {1u, 5u}) {
        CHECK(same_columns(find_edges(b.view(), turned, threads), want));
    }

    // Matching the same edges (ordered by event, channel and time, or it
    // throws) on several threads.
    const MatchColumns m1 = match_edges(one.event.data(), one.channel.data(), one.time.data(),
                                        one.size(), 0, {1, 3}, {-5.0, -2.0}, {5.0, 8.0}, 1);
    const MatchColumns m3 = match_edges(one.event.data(), one.channel.data(), one.time.data(),
                                        one.size(), 0, {1, 3}, {-5.0, -2.0}, {5.0, 8.0}, 3);
    CHECK(m1.reference.size() == per[0]);
    CHECK(m1.reference == m3.reference && m1.event == m3.event && m1.rows == m3.rows);
    std::size_t matched = 0;
    for (std::int64_t r : m1.rows) matched += r >= 0;
    CHECK(matched > 100 && matched < m1.rows.size());
}

void test_pulse_checks() {
    // Rows: event 0 [2, 5) and [5, 7), event 1 [0, 4), of 16 samples.
    Batch base;
    base.nsamples = 16;
    base.add(0, 0, 2, {1, 2, 3});
    base.add(0, 0, 5, {4, 5});
    base.add(1, 0, 0, {6, 7, 8, 9});
    struct Case {
        const char* name;
        void (*change)(Batch&);
        const char* message;  // "" when the arrays are sound
    };
    const std::vector<Case> cases{
        {"sound", [](Batch&) {}, ""},
        {"last sample of the waveform", [](Batch& b) { b.first[1] = 14; }, ""},
        {"first before the waveform", [](Batch& b) { b.first[1] = -1; },
         "first: row 1 puts the pulse outside the waveform of 16 samples"},
        {"past the waveform", [](Batch& b) { b.first[1] = 15; },
         "first: row 1 puts the pulse outside the waveform of 16 samples"},
        {"negative length", [](Batch& b) { b.length[1] = -2; }, "length: row 1 is negative (-2)"},
        {"samples past the array", [](Batch& b) { b.offset[1] = 8; },
         "offset: row 1 puts the pulse's samples outside the sample array"},
        {"negative offset", [](Batch& b) { b.offset[1] = -1; },
         "offset: row 1 puts the pulse's samples outside the sample array"},
        {"zero length anywhere in the waveform",
         [](Batch& b) {
             b.length[1] = 0;
             b.first[1] = 1000;
             b.offset[1] = 9;
         },
         ""},
        {"zero length past the array",
         [](Batch& b) {
             b.length[1] = 0;
             b.offset[1] = 10;
         },
         "offset: row 1 lies outside the samples"},
        {"events out of order", [](Batch& b) { b.event[2] = -1; },
         "event: row 2 is below the row before it"},
        {"negative nsamples", [](Batch& b) { b.nsamples = -1; }, "nsamples must not be negative"},
    };
    ChannelSetup setup;
    setup.channels = {0};
    setup.params = {EdgeParams{}};
    setup.params[0].threshold = 1.0;
    setup.calibration = {Calibration{}};
    for (const Case& c : cases) {
        Batch b = base;
        c.change(b);
        const std::string checked =
            thrown<std::invalid_argument>([&] { check_pulse_arrays(b.view()); });
        const std::string found =
            thrown<std::invalid_argument>([&] { find_edges(b.view(), setup, 1); });
        bool ok = c.message[0] ? contains(checked, c.message) : checked.empty();
        ok = ok && found == checked;
        if (!ok) {
            std::fprintf(stderr, "%s: \"%s\" / \"%s\", want \"%s\"\n", c.name, checked.c_str(),
                         found.c_str(), c.message);
        }
        CHECK(ok);
    }
    // Bad parameters name their channel.
    setup.channels = {9};
    setup.params[0].fraction = 0.0;
    CHECK_EQ_STR(thrown<std::invalid_argument>([&] { find_edges(base.view(), setup, 1); }),
                 "fraction must lie in (0, 1] (channel 9)");
}

void test_check_params() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        EdgeMethod method;
        double EdgeParams::* field;  // null: change the polarity instead
        double value;
        int polarity;
        const char* message;  // "" when sound
    };
    const EdgeMethod fr = EdgeMethod::fraction, cf = EdgeMethod::cfd, th = EdgeMethod::threshold;
    const std::vector<Case> cases{
        {cf, &EdgeParams::fraction, 1.0, 1, ""},
        {cf, &EdgeParams::delay, 1073741824.0, -1, ""},
        {fr, &EdgeParams::threshold, 0.0, 1, ""},
        {fr, &EdgeParams::threshold, -5.0, 1, ""},
        {cf, &EdgeParams::walk, -3.0, 1, ""},
        {th, &EdgeParams::dead_time, 0.0, 1, ""},
        {static_cast<EdgeMethod>(3), nullptr, 0, 1, "method: unknown method code 3"},
        {static_cast<EdgeMethod>(-1), nullptr, 0, 1, "method: unknown method code -1"},
        {cf, &EdgeParams::fraction, 0.0, 1, "fraction must lie in (0, 1]"},
        {fr, &EdgeParams::fraction, 1.5, 1, "fraction must lie in (0, 1]"},
        {cf, &EdgeParams::fraction, nan, 1, "fraction must lie in (0, 1]"},
        {cf, &EdgeParams::delay, -0.5, 1, "delay must lie in [0, 2**30]"},
        {cf, &EdgeParams::delay, 1073741825.0, 1, "delay must lie in [0, 2**30]"},
        {cf, &EdgeParams::delay, nan, 1, "delay must lie in [0, 2**30]"},
        {cf, &EdgeParams::threshold, 0.0, 1, "threshold must be positive"},
        {th, &EdgeParams::threshold, -1.0, 1, "threshold must be positive"},
        {fr, &EdgeParams::threshold, nan, 1, "threshold must be finite"},
        {th, &EdgeParams::threshold, inf, 1, "threshold must be finite"},
        {cf, &EdgeParams::walk, -inf, 1, "walk must be finite"},
        {cf, &EdgeParams::dead_time, -1.0, 1, "dead_time must be finite and not negative"},
        {fr, &EdgeParams::dead_time, inf, 1, "dead_time must be finite and not negative"},
        {cf, nullptr, 0, 0, "polarity must be +1 or -1"},
        {fr, nullptr, 0, 2, "polarity must be +1 or -1"},
    };
    for (const Case& c : cases) {
        EdgeParams p;
        p.method = c.method;
        p.threshold = 1.0;
        if (c.field) p.*c.field = c.value;
        p.polarity = c.polarity;
        CHECK_EQ_STR(check_params(p), c.message);
    }
}

// ---- matching ---------------------------------------------------------------------

void test_match() {
    struct Row {
        std::int64_t event;
        std::int32_t channel;
        double time;
    };
    const std::vector<Row> table{
        {0, 0, 10.0},  // 0
        {0, 0, 20.0},  // 1
        {0, 1, 8.0},   // 2
        {0, 1, 12.0},  // 3
        {0, 1, 19.0},  // 4
        {0, 2, 30.0},  // 5
        {1, 0, 5.0},   // 6
        {1, 2, 5.5},   // 7
        {2, 1, 100.0}, // 8: an event without a reference edge
        {3, 0, 0.0},   // 9
        {3, 1, -1.0},  // 10
        {3, 1, -1.0},  // 11
        {3, 1, 1.0},   // 12
    };
    std::vector<std::int64_t> event;
    std::vector<std::int32_t> channel;
    std::vector<double> time;
    for (const Row& r : table) {
        event.push_back(r.event);
        channel.push_back(r.channel);
        time.push_back(r.time);
    }
    auto match = [&](const std::vector<std::int32_t>& others, const std::vector<double>& lo,
                     const std::vector<double>& hi) {
        return match_edges(event.data(), channel.data(), time.data(), event.size(), 0, others, lo,
                           hi, 1);
    };
    struct Case {
        const char* name;
        std::vector<std::int32_t> others;
        std::vector<double> lo, hi;
        std::vector<std::int64_t> rows;  // per reference edge 0, 1, 6, 9
    };
    const std::vector<Case> cases{
        // 8 and 12 equally near 10: the earlier; the edge at 8 of event 0 is
        // no match for 5 of event 1; of -1, -1 and 1 around 0, the first -1.
        {"nearest", {1, 2}, {-3, -1}, {3, 11}, {2, -1, 4, 5, -1, 7, 10, -1}},
        // After the reference only: 12 for 10, though 8 is nearer.
        {"window after", {1}, {1}, {5}, {3, -1, -1, 12}},
        // Nearer edges outside the window do not count.
        {"window far after", {1}, {3}, {10}, {4, -1, -1, -1}},
        {"window far before", {1}, {-12}, {-9}, {-1, 2, -1, -1}},
        // Before: the bounds belong to the window (19 = 20 - 1).
        {"window before", {1}, {-3}, {-1}, {2, 4, -1, 10}},
        {"no others", {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        const MatchColumns m = match(c.others, c.lo, c.hi);
        CHECK(m.reference == (std::vector<std::int64_t>{0, 1, 6, 9}));
        CHECK(m.event == (std::vector<std::int64_t>{0, 0, 1, 3}));
        if (m.rows != c.rows) {
            std::fprintf(stderr, "%s: rows", c.name);
            for (std::int64_t r : m.rows) std::fprintf(stderr, " %lld", static_cast<long long>(r));
            std::fprintf(stderr, "\n");
        }
        CHECK(m.rows == c.rows);
    }
    // The order is checked.
    struct Bad {
        std::size_t row;
        Row value;
        const char* message;
    };
    for (const Bad& b :
         {Bad{3, {0, 1, 7.0}, "edges: row 3 breaks the order by event, channel and time"},
          Bad{6, {0, 0, 5.0}, "edges: row 6 breaks the order by event, channel and time"},
          Bad{8, {0, 1, 100.0}, "edges: row 8 breaks the order by event, channel and time"},
          Bad{2, {0, 1, std::nan("")}, "time: row 2 is NaN"}}) {
        const std::int64_t e = event[b.row];
        const std::int32_t c = channel[b.row];
        const double t = time[b.row];
        event[b.row] = b.value.event;
        channel[b.row] = b.value.channel;
        time[b.row] = b.value.time;
        CHECK_EQ_STR(thrown<std::invalid_argument>([&] { match({1}, {-1}, {1}); }), b.message);
        event[b.row] = e;
        channel[b.row] = c;
        time[b.row] = t;
    }
}

// ---- from a VSK file --------------------------------------------------------------

// A file on disk holding the bytes; removed at the end.
struct DiskFile {
    std::string name;
    explicit DiskFile(const std::vector<unsigned char>& data, const char* tag) {
        name = "edges_core_test_" + std::string(tag) + "_" + std::to_string(::getpid()) + ".vsk";
        std::FILE* f = std::fopen(name.c_str(), "wb");
        if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    ~DiskFile() { std::remove(name.c_str()); }
};

// n = 4, mask 13: channels 0, 2, 3.
Bytes three_channels(std::int32_t nsamples) {
    Bytes b = vsk_test::general(50 + 3 * 24 - 4, 4, 0.5e-9, nsamples, 13);
    vsk_test::channel_record(b, 100, -1, 0.5, 100);
    vsk_test::channel_record(b, 200, -2, -2.0, -7);
    vsk_test::channel_record(b, 300, -3, 1.0, 0);
    return b;
}

void pulse(Bytes& b, std::int32_t first, const std::vector<int>& samples) {
    b.i32(first).i32(static_cast<std::int32_t>(samples.size()));
    for (int s : samples) b.i16(s);
}

// Five events of 24 samples: overlapping and touching pulses, a negative
// count, a pulse of length 0 far outside, an event without pulses and
// pulses at the end of the waveform.
Bytes small_file() {
    Bytes b = three_channels(24);
    b.i32(1).junk(8);
    b.i16(2);
    pulse(b, 2, {100, 90, 60, 70, 96});
    pulse(b, 4, {50, 98});
    b.i16(1);
    pulse(b, 3, {-7, -5, 1, -2, -6, -7});
    b.i16(1);
    pulse(b, 0, {1, 5, 9, 3, 0, 6, 8, 2});
    b.i32(2).junk(8);
    b.i16(-2);
    b.i16(1);
    b.i32(1000).i32(0);
    b.i16(2);
    pulse(b, 10, {0, 7, 2});
    pulse(b, 13, {9, 1});
    b.i32(3).junk(8);
    b.i16(0).i16(0).i16(0);
    b.i32(4).junk(8);
    b.i16(1);
    pulse(b, 20, {80, 40, 99, 100});
    b.i16(2);
    pulse(b, 5, {-7, 3, 9, 0});
    pulse(b, 7, {-7, 8, -1, -7});
    b.i16(0);
    b.i32(5).junk(8);
    b.i16(1);
    pulse(b, 0, {100});
    b.i16(1);
    pulse(b, 18, {-7, 0, 10, 4, -7, -7});
    b.i16(1);
    pulse(b, 21, {5, 6, 7});
    return b;
}

// About 1.6 MB of events of 3000 samples, for several threads.
Bytes large_file() {
    Bytes b = three_channels(3000);
    for (int e = 0; e < 300; ++e) {
        b.i32(e).junk(8);
        for (int c = 0; c < 3; ++c) {
            const int m = (e + c) % 4;
            b.i16(m);
            for (int p = 0; p < m; ++p) {
                std::vector<int> s(static_cast<std::size_t>(300 + 37 * ((e * 7 + p) % 13)));
                for (std::size_t j = 0; j < s.size(); ++j) {
                    const int saw = static_cast<int>((e * 131 + c * 17 + j * (3 + p)) % 400);
                    const int v = saw < 200 ? saw : 400 - saw;
                    // Positive after each channel's calibration and polarity.
                    s[j] = c == 0 ? 100 - v : c == 1 ? v - 7 : v;
                }
                pulse(b, p * 700 + (e % 300), s);
            }
        }
    }
    return b;
}

VskIndex full_index(const VskSource& src) {
    VskIndex idx = start_index(src.header, src.header.pos_end);
    while (!idx.complete) scan_events(src.fd->get(), src.header, idx, 1 << 20, false);
    return idx;
}

// find_edges over decode_pulses of the same events and channels.
EdgeColumns through_pulses(const VskSource& src, const VskIndex& idx, std::size_t start,
                           std::size_t stop, const ChannelRows& pick, std::int64_t event_base,
                           const std::vector<EdgeParams>& params) {
    const PulseTotals t = count_pulses(idx, start, stop, pick);
    Batch b;
    b.nsamples = static_cast<std::int32_t>(src.header.nsamples);
    const std::size_t np = static_cast<std::size_t>(t.pulses);
    b.event.resize(np);
    b.offset.resize(np);
    b.channel.resize(np);
    b.first.resize(np);
    b.length.resize(np);
    b.samples.resize(static_cast<std::size_t>(t.samples));
    decode_pulses(src.fd->get(), src.header, idx, start, stop, pick, event_base,
                  {b.event.data(), b.channel.data(), b.first.data(), b.length.data(),
                   b.offset.data(), b.samples.data(), nullptr},
                  1);
    ChannelSetup setup;
    for (std::size_t c = 0; c < idx.nchannels; ++c) {
        if (pick.rows[c] < 0) continue;
        setup.channels.push_back(src.header.channels[c]);
        setup.params.push_back(params[c]);
        setup.calibration.push_back({src.header.channel_info[c].gain,
                                     static_cast<double>(src.header.channel_info[c].baseline)});
    }
    return find_edges(b.view(), setup, 1);
}

// Per used channel 0, 2, 3: fraction, cfd and threshold.
std::vector<EdgeParams> file_params() {
    std::vector<EdgeParams> p(3);
    p[0].method = EdgeMethod::fraction;
    p[0].fraction = 0.5;
    p[0].polarity = -1;
    p[1].method = EdgeMethod::cfd;
    p[1].fraction = 0.3;
    p[1].delay = 1.5;
    p[1].threshold = 4.0;
    p[1].walk = 0.2;
    p[1].polarity = -1;
    p[2].method = EdgeMethod::threshold;
    p[2].threshold = 4.0;
    p[2].dead_time = 2.0;
    return p;
}

ChannelRows picked(const std::vector<int>& rows) {
    ChannelRows pick;
    pick.rows = rows;
    for (int r : rows) pick.nrows += r >= 0;
    return pick;
}

void test_decode_edges() {
    const std::vector<EdgeParams> params = file_params();
    struct Case {
        const char* file;
        std::size_t start, stop;
        std::vector<int> rows;
        std::int64_t event_base;
        std::size_t least;  // edges at least
    };
    const std::vector<Case> cases{
        {"small", 0, 5, {0, 1, 2}, 0, 11},       // all channels
        {"small", 1, 5, {0, -1, 1}, 100, 4},     // channels 0 and 3
        {"small", 0, 4, {-1, 0, -1}, 0, 2},      // channel 2
        {"small", 2, 3, {0, 1, 2}, 0, 0},        // an event without pulses
        {"large", 10, 290, {0, 1, 2}, 0, 3000},  // several threads
        {"large", 3, 297, {1, 0, -1}, 1000, 800},
    };
    const Bytes small = small_file(), large = large_file();
    CHECK(large.data.size() > 3 * 256 * 1024);  // enough for three threads
    DiskFile small_disk(small.data, "small"), large_disk(large.data, "large");
    for (const Case& c : cases) {
        const DiskFile& f = c.file[0] == 's' ? small_disk : large_disk;
        const VskSource src = open_source(f.name, default_max_event_bytes);
        const VskIndex idx = full_index(src);
        const ChannelRows pick = picked(c.rows);
        const EdgeColumns want =
            through_pulses(src, idx, c.start, c.stop, pick, c.event_base, params);
        CHECK(want.size() >= c.least);
        for (unsigned threads : {1u, 3u, 0u}) {
            const EdgeColumns got = decode_edges(src.fd->get(), src.header, idx, c.start, c.stop,
                                                 pick, c.event_base, params, threads);
            if (!same_columns(got, want)) {
                std::fprintf(stderr, "%s [%zu, %zu) threads %u: %zu edges, want %zu\n", c.file,
                             c.start, c.stop, threads, got.size(), want.size());
            }
            CHECK(same_columns(got, want));
        }
    }

    // Every chosen channel's parameters are checked, and only those.
    const DiskFile& f = small_disk;
    const VskSource src = open_source(f.name, default_max_event_bytes);
    const VskIndex idx = full_index(src);
    std::vector<EdgeParams> bad = params;
    bad[1].threshold = 0.0;
    auto decode = [&](const std::vector<int>& rows, const std::vector<EdgeParams>& p) {
        return thrown<std::invalid_argument>(
            [&] { decode_edges(src.fd->get(), src.header, idx, 0, 5, picked(rows), 0, p, 1); });
    };
    CHECK_EQ_STR(decode({0, 1, 2}, bad), "threshold must be positive (channel 2)");
    CHECK_EQ_STR(decode({0, -1, 1}, bad), "");
    CHECK_EQ_STR(decode({0, 1, 2}, {params[0], params[1]}),
                 "one set of parameters per used channel");
}

}  // namespace

int main() {
    test_fraction();
    test_threshold();
    test_cfd();
    test_threads_do_not_change_results();
    test_pulse_checks();
    test_check_params();
    test_match();
    test_decode_edges();
    return check_status();
}
