// The columnar hit engine without Python: against the record-based
// operations on the same hits, the fused selection against the two steps,
// thread-count independence, disjoint selections and the errors.
// Prints every failed check and exits non-zero if there was one.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "hits/hits.hpp"
#include "tessal.hpp"

using namespace korvane;

namespace {

// Checks that f throws E with a message that contains `message`.
template <class E, class F>
void check_throws(F f, const std::string& message, int line) {
    const std::string got = thrown<E>(f);
    // An empty `message` is found at position 0 of any string, so the second test is what makes
    // such a call still demand a non-empty text.
    if (got.find(message) == std::string::npos || (message.empty() && got.empty())) {
        std::fprintf(stderr, "line %d: message \"%s\" lacks \"%s\"\n", line, got.c_str(),
                     message.c_str());
        check_detail::fail();
    }
}

// Compares representations, not values: +0.0 and -0.0 differ, and a NaN equals a NaN with the same
// bits.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A run of events as owned arrays, and its view.
struct Run {
    // Starts with 0 so that there is always one entry more than events; event e owns hits
    // offsets[e] up to, not including, offsets[e + 1].
    std::vector<std::int64_t> offsets{0};
    // Four doubles (pz, px, py, ke) per hit and key, with component c of key k of hit i at (i *
    // nkeys + k) * 4 + c. Slots whose mask is 0 are present too.
    std::vector<double> results;
    // One byte per hit and key, at i * nkeys + k; 0 means that the hit has no result for that key.
    std::vector<std::uint8_t> mask;
    std::vector<std::int32_t> flag;
    std::vector<std::uint8_t> flag_mask;
    std::size_t nkeys = 0;

    // The view borrows the vectors' storage and fixes the counts at the time of the call, so the
    // Run must outlive it and a new view is needed after any vector changes.
    HitColumns view() const {
        HitColumns h;
        h.offsets = offsets.data();
        h.nevents = offsets.size() - 1;
        // Counted from the mask, not from the last offset, so that errors() can build offsets that
        // disagree with the number of hits. The inner test avoids dividing by zero when there are
        // no keys.
        h.nhits = mask.size() / (nkeys ? nkeys : 1);
        h.nkeys = nkeys;
        h.results = results.data();
        h.mask = mask.data();
        h.flag = flag.data();
        h.flag_mask = flag_mask.data();
        return h;
    }
};

const char* const kKeys[] = {"p", "d", "a"};

// Events get 0 to 7 hits, so empty ones occur, where two neighbouring offsets are equal. Each key
// and each flag is present with probability 2/3.
Run random_run(std::mt19937& rng, std::size_t nevents, std::size_t nkeys) {
    Run run;
    run.nkeys = nkeys;
    std::uniform_int_distribution<int> nhits(0, 7), coin(0, 2), flagv(-5, 50);
    std::normal_distribution<double> value(0.0, 4.0);
    for (std::size_t e = 0; e < nevents; ++e) {
        const int n = nhits(rng);
        for (int i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < nkeys; ++k) {
                run.mask.push_back(coin(rng) != 0);
                // Values are written even for a masked-out key, which keeps the layout regular and
                // lets a result that wrongly reads them show up. About a third of the px values
                // are -0.0, so the bitwise comparisons also test the sign of zero.
                for (int c = 0; c < 4; ++c)
                    run.results.push_back(c == 1 && coin(rng) == 0 ? -0.0 : value(rng));
            }
            run.flag.push_back(flagv(rng));
            run.flag_mask.push_back(coin(rng) != 0);
        }
        run.offsets.push_back(run.offsets.back() + n);
    }
    return run;
}

// The same event as records.
Hits event_records(const Run& run, std::size_t e) {
    Hits out;
    for (std::int64_t i = run.offsets[e]; i < run.offsets[e + 1]; ++i) {
        // The time carries the hit's index in the whole run, which against_records later compares
        // with the member columns.
        Hit h{static_cast<double>(i), 0.0, 0.0, {}, {}};
        for (std::size_t k = 0; k < run.nkeys; ++k) {
            if (!run.mask[i * run.nkeys + k]) continue;
            const double* a = &run.results[(i * run.nkeys + k) * 4];
            h.as_[kKeys[k]] = AnalyzedHit{a[0], a[1], a[2], a[3]};
        }
        if (run.flag_mask[i]) h.flag = make_flag(run.flag[i]);
        out.push_back(h);
    }
    return out;
}

// Builds the key under which combine files a choice: {0, 2} gives "p,a".
std::string joined(const std::int32_t* choice, std::size_t r) {
    std::string s;
    for (std::size_t j = 0; j < r; ++j) s += (j ? "," : "") + std::string(kKeys[choice[j]]);
    return s;
}

void against_records() {
    std::mt19937 rng(7);
    const Run run = random_run(rng, 60, 3);
    const HitColumns h = run.view();
    for (int r = 1; r <= 4; ++r) {
        // The table covers all events at once while combine runs event by event, so j walks the
        // table in step with the records and checks the order of combinations too.
        const ComboTable c = combinations(h, r, KeyFilter{}, RunOptions{2, 1000000, 1});
        std::size_t j = 0;
        for (std::size_t e = 0; e < h.nevents; ++e) {
            const CombinedHits want = combine(event_records(run, e), r);
            for (const CombinedHit& w : want) {
                CHECK(j < c.event.size());
                // Stops here because the checks below would read past the end of the columns.
                if (j >= c.event.size()) return;
                CHECK(c.event[j] == static_cast<std::int64_t>(e));
                for (std::size_t s = 0; s < static_cast<std::size_t>(r); ++s)
                    CHECK(c.members[j * r + s] == static_cast<std::int64_t>(w.comb[s].t));
                CHECK(c.flag_mask[j] == (w.flag ? 1 : 0));
                if (w.flag) CHECK(c.flag[j] == *w.flag);
                // The count catches missing rows and the lookup below catches rows that combine
                // doesn't have. The order of rows within a combination is not compared.
                const std::size_t rows =
                    static_cast<std::size_t>(c.row_offsets[j + 1] - c.row_offsets[j]);
                CHECK(rows == w.as_.size());
                for (std::int64_t i = c.row_offsets[j]; i < c.row_offsets[j + 1]; ++i) {
                    const auto it = w.as_.find(joined(&c.choices[i * r], r));
                    CHECK(it != w.as_.end());
                    if (it == w.as_.end()) continue;
                    const double* s = &c.sums[i * 4];
                    // Bitwise equality means the engine must add the members in the same order as
                    // combine, since another order can round differently.
                    CHECK(same_bits(s[0], it->second.pz) && same_bits(s[1], it->second.px) &&
                          same_bits(s[2], it->second.py) && same_bits(s[3], it->second.ke));
                }
                ++j;
            }
        }
        // Catches surplus combinations after the last expected one.
        CHECK(j == c.event.size());
    }
}

// Borrows the table's columns, so c must outlive the view. The row count comes from sums, which
// holds four values per row.
ComboColumns view(const ComboTable& c, std::size_t nkeys) {
    ComboColumns v;
    v.r = c.r;
    v.ncombos = c.event.size();
    v.nrows = c.sums.size() / 4;
    v.nkeys = nkeys;
    v.event = c.event.data();
    v.members = c.members.data();
    v.flag = c.flag.data();
    v.flag_mask = c.flag_mask.data();
    v.row_offsets = c.row_offsets.data();
    v.choices = c.choices.data();
    v.sums = c.sums.data();
    return v;
}

template <class T>
bool same_column(const Column<T>& a, const Column<T>& b) {
    // Bytes are compared so that NaN sums in equal places count as equal. The empty case is
    // settled first, because an empty column's data pointer may be null.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

bool same_best(const BestTable& a, const BestTable& b) {
    return same_column(a.event, b.event) && same_column(a.members, b.members) &&
           same_column(a.flag, b.flag) && same_column(a.flag_mask, b.flag_mask) &&
           same_column(a.choice, b.choice) && same_column(a.sums, b.sums);
}

void fused_and_threads() {
    std::mt19937 rng(11);
    Run run = random_run(rng, 300, 3);
    // Index 5 is (0 * 3 + 1) * 4 + 1: px of key "d" in the first hit.
    run.results[5] = std::nan("");
    // NaN and infinite momenta here and there: the rule for them must agree
    // on every path.
    for (std::size_t i = 0; i < run.results.size(); i += 37) run.results[i] = std::nan("");
    // Both strides share no factor with the 12 values per hit, so over a long run they reach every
    // component of every key. Index 11 is ke of "a", and the next, 64, is pz of "d" in hit 5.
    for (std::size_t i = 11; i < run.results.size(); i += 53) run.results[i] = HUGE_VAL;
    const HitColumns h = run.view();
    KeyFilter keys{true, {0, 1, 0}};
    // r = 2 to 4 have walks of their own, the others the general one.
    for (int r = 1; r <= 5; ++r) {
        // Three allowed choices and one repeated: (t + s) % 3 for member s.
        ChoiceFilter choices{true, {}};
        // The tuples lie flat, r entries each. For r = 3 they are 0,1,2 then 1,2,0 then 2,0,1 and
        // again 1,2,0.
        for (int t : {0, 1, 2, 1})
            for (int s = 0; s < r; ++s) choices.tuples.push_back((t + s) % 3);
        for (const KeyFilter& kf : {KeyFilter{}, keys}) {
            for (const ChoiceFilter& cf : {ChoiceFilter{}, choices}) {
                const ComboTable c = combinations(h, r, kf, RunOptions{1, 10000000});
                const BestTable two = min_sqsum(view(c, 3), cf, RunOptions{1, 10000000});
                const BestTable fused = best(h, r, kf, cf, RunOptions{1, 10000000});
                CHECK(same_best(two, fused));
                // Walked one choice at a time (level_rows 0), or mixed with
                // the partial-sum levels (level_rows 2): the same result.
                for (std::uint64_t lr : {0u, 2u}) {
                    RunOptions o{1, 10000000};
                    o.level_rows = lr;
                    CHECK(same_best(fused, best(h, r, kf, cf, o)));
                }
                // More threads must reproduce the single-threaded results bit for bit, both in the
                // fused call and in the two steps.
                for (unsigned t : {2u, 3u, 8u}) {
                    CHECK(same_best(fused, best(h, r, kf, cf, RunOptions{t, 10000000, 1})));
                    const ComboTable ct = combinations(h, r, kf, RunOptions{t, 10000000, 1});
                    CHECK(same_best(two, min_sqsum(view(ct, 3), cf, RunOptions{t, 10000000, 1})));
                    // The full table is compared as well, because the selection alone would hide a
                    // difference in a row that doesn't win.
                    CHECK(same_column(c.sums, ct.sums) && same_column(c.choices, ct.choices) &&
                          same_column(c.row_offsets, ct.row_offsets));
                }
            }
        }
    }
}

void disjoint_rows() {
    std::mt19937 rng(3);
    const Run run = random_run(rng, 200, 2);
    const BestTable b = best(run.view(), 2, KeyFilter{}, ChoiceFilter{}, RunOptions{1, 10000000});
    const std::size_t m = b.event.size();
    const Column<std::uint8_t> keep = disjoint(b.event.data(), b.members.data(), m, 2, 42, 1);
    // Only the trailing arguments differ from the call above; the kept rows must not.
    CHECK(same_column(keep, disjoint(b.event.data(), b.members.data(), m, 2, 42, 3, 1)));
    // Hits used by kept rows, per event. An insertion that fails means that two kept rows share a
    // hit.
    std::map<std::int64_t, std::set<std::int64_t>> taken;
    for (std::size_t i = 0; i < m; ++i) {
        if (!keep[i]) continue;
        for (std::size_t s = 0; s < 2; ++s)
            CHECK(taken[b.event[i]].insert(b.members[i * 2 + s]).second);
    }
    // A dropped row must share a hit with a kept one, or it could have been kept too. This needs
    // its own pass, since the kept row that blocks it may come later.
    for (std::size_t i = 0; i < m; ++i) {
        if (keep[i]) continue;
        const auto& t = taken[b.event[i]];
        CHECK(t.count(b.members[i * 2]) || t.count(b.members[i * 2 + 1]));
    }
    const std::int64_t bad_event[] = {1, 0};
    const std::int64_t members[] = {0, 1, 2, 3};
    check_throws<std::invalid_argument>([&] { disjoint(bad_event, members, 2, 2, 1, 1); },
                                        "event must not decrease: event[1] = 0 after 1", __LINE__);
}

void errors() {
    Run run;
    run.nkeys = 1;
    // The offsets end at 3, the true number of hits, so the step down from 2 to 1 is the only
    // thing to object to.
    run.offsets = {0, 2, 1, 3};
    run.mask = {1, 1, 1};
    run.results.assign(12, 1.0);
    run.flag = {0, 0, 0};
    run.flag_mask = {0, 0, 0};
    const HitColumns h = run.view();
    check_throws<std::invalid_argument>([&] { best(h, 1, {}, {}, {}); },
                                        "offsets must not decrease: offsets[2] = 1 after 2",
                                        __LINE__);
    // One event with all three hits. The view is taken anew in each call, as h still says three
    // events.
    run.offsets = {0, 3};
    check_throws<std::invalid_argument>([&] { combinations(run.view(), 0, {}, {}); },
                                        "r must be at least 1, got 0", __LINE__);
    // Three hits give three pairs, and with a single key each pair has one row: 3 rows against a
    // limit of 2.
    check_throws<TooManyRows>(
        [&] { combinations(run.view(), 2, {}, RunOptions{1, 2}); },
        "combinations would give 3 key-choice rows (3 combinations), more than max_rows = 2",
        __LINE__);
    // One more than the three hits that the mask describes.
    run.offsets = {0, 4};
    check_throws<std::invalid_argument>([&] { combinations(run.view(), 1, {}, {}); },
                                        "offsets must end at the number of hits 3", __LINE__);
}

}  // namespace

int main() {
    against_records();
    fused_and_threads();
    disjoint_rows();
    errors();
    return check_status();
}
