// The hit records and the flag handling of the hit operations, without Python.
// Prints every failed check and exits non-zero if there was one.
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "check.hpp"
#include "tessal.hpp"

using namespace korvane;

namespace {

// Any two NaNs count as equal here, whatever their sign or payload, while zeros must agree in
// sign.
bool same_bits(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

bool same(const AnalyzedHit& a, const AnalyzedHit& b) {
    return same_bits(a.pz, b.pz) && same_bits(a.px, b.px) && same_bits(a.py, b.py) &&
           same_bits(a.ke, b.ke);
}

// The longest finite result is a sign, 309 digits, the point and six decimals, 317 characters, so
// the buffer can't truncate it.
std::string fmt(double v) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

void text_forms() {
    CHECK_EQ_STR(std::string(AnalyzedHit{1, -2.5, 0, 3}),
                 "<AnalyzedHit {'pz': 1.000000, 'px': -2.500000, 'py': 0.000000, 'ke': 3.000000}>");
    CHECK_EQ_STR(std::string(Hit{12.5, 0.1, -3, {}, {}}),
                 "<Hit {'t': 12.500000, 'x': 0.100000, 'y': -3.000000}>");
    // Small values round to six decimals but keep their sign: -0.0 gives -0.000000 and 0.00000075
    // rounds up to 0.000001. Large ones are written out without an exponent.
    CHECK_EQ_STR(std::string(AnalyzedHit{1e-7, 1e20, -0.0, 0.00000075}),
                 "<AnalyzedHit {'pz': 0.000000, 'px': 100000000000000000000.000000, "
                 "'py': -0.000000, 'ke': 0.000001}>");
    CHECK_EQ_STR(std::string(Hit{-1e-7, 2.0000004999, 123456.1234567, {}, {}}),
                 "<Hit {'t': -0.000000, 'x': 2.000000, 'y': 123456.123457}>");

    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // C libraries spell NaN differently, above all a negative one, so the expected text takes it
    // from fmt.
    CHECK_EQ_STR(std::string(AnalyzedHit{inf, -inf, nan, -nan}),
                 "<AnalyzedHit {'pz': inf, 'px': -inf, 'py': " + fmt(nan) + ", 'ke': " + fmt(-nan) +
                     "}>");
    const double big = std::numeric_limits<double>::max();
    CHECK_EQ_STR(std::string(Hit{big, -big, 5e-324, {}, {}}),
                 "<Hit {'t': " + fmt(big) + ", 'x': " + fmt(-big) + ", 'y': 0.000000}>");
    CHECK(fmt(big).size() == 309 + 7);

    // Analysis results and flag do not show.
    Hit plain{1, 2, 3, {}, {}};
    // Same t, x and y as plain, so any difference in the text would come from the map or the flag.
    Hit rich{1, 2, 3, {{"p", AnalyzedHit{1, 2, 3, 4}}}, make_flag(7)};
    CHECK_EQ_STR(std::string(rich), std::string(plain));
}

void addition() {
    AnalyzedHit sum{0.0, 0.0, 0.0, 0.0};
    // The operator must return the object itself, not a copy, so the addresses are compared.
    AnalyzedHit& self = (sum += AnalyzedHit{1, 0, 0, 1});
    CHECK(&self == &sum);
    CHECK(same(sum, AnalyzedHit{1, 0, 0, 1}));

    // Each field adds into its own field.
    AnalyzedHit a{1, 2, 3, 4};
    // All four sums differ, so a field added into the wrong place can't go unnoticed.
    a += AnalyzedHit{10, 20, 30, 40};
    CHECK(same(a, AnalyzedHit{11, 22, 33, 44}));

    // Negative zeros vanish when added into positive zeros, not the other way.
    AnalyzedHit z{0.0, 0.0, 0.0, 0.0};
    z += AnalyzedHit{-0.0, -0.0, -0.0, -0.0};
    CHECK(same(z, AnalyzedHit{0.0, 0.0, 0.0, 0.0}));
    AnalyzedHit n{-0.0, -0.0, -0.0, -0.0};
    n += AnalyzedHit{-0.0, -0.0, -0.0, -0.0};
    CHECK(same(n, AnalyzedHit{-0.0, -0.0, -0.0, -0.0}));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN spreads, inf plus -inf gives NaN, and a finite value plus inf stays inf.
    AnalyzedHit s{1, 1, inf, 1};
    s += AnalyzedHit{nan, 0, -inf, inf};
    CHECK(std::isnan(s.pz) && s.px == 1 && std::isnan(s.py) && s.ke == inf);

    // One rounding per addition: the order of additions shows.
    AnalyzedHit r{0.0, 0.0, 0.0, 0.0};
    // Doubles near 1e16 are 2 apart, so each single 1.0 is a tie that rounds back to 1e16. Adding
    // the two ones first would give 1e16 + 2.
    r += AnalyzedHit{1e16, 0.1, 0, 0};
    r += AnalyzedHit{1.0, 0.2, 0, 0};
    r += AnalyzedHit{1.0, 0.3, 0, 0};
    CHECK(r.pz == 1e16);
    CHECK(r.px == (0.1 + 0.2) + 0.3 && r.px != 0.1 + (0.2 + 0.3));

    // a + b is the field-by-field sum; both operands stay as they were.
    const AnalyzedHit left{1, -2, 0.5, nan};
    const AnalyzedHit right{-0.0, 4, 0.25, 1};
    // The operands are copies, so that left and right remain as references to compare them with
    // afterwards.
    AnalyzedHit l = left, rt = right;
    const AnalyzedHit total = l + rt;
    CHECK(same(total, AnalyzedHit{1, 2, 0.75, nan}));
    CHECK(same(l, left) && same(rt, right));
}

void flag_sharing() {
    Hit h{1, 2, 3, {{"p", AnalyzedHit{1, 0, 0, 1}}}, make_flag(7)};
    // Copying a hit shares its flag object instead of duplicating it, hence two owners.
    Hit copy = h;
    CHECK(copy.flag.get() == h.flag.get());
    CHECK(h.flag.use_count() == 2);
    CHECK(*copy.flag == 7);
    // The map is copied deeply.
    copy.as_["q"] = AnalyzedHit{0, 0, 0, 0};
    CHECK(h.as_.size() == 1);

    // A move hands the pointer on without adding an owner, so the count stays at 2: h and moved.
    Hit moved = std::move(copy);
    CHECK(moved.flag.get() == h.flag.get() && h.flag.use_count() == 2);

    Hit bare{1, 2, 3, {}, {}};
    Hit bare_copy = bare;
    CHECK(!bare_copy.flag && !bare.flag);

    CombinedHit c{{h}, {}, make_flag(-3)};
    // The copy shares the combination's own flag and also the flags of the hits inside it.
    CombinedHit c_copy = c;
    CHECK(c_copy.flag.get() == c.flag.get() && c.flag.use_count() == 2);
    CHECK(c_copy.comb[0].flag.get() == h.flag.get());

    CombinedHit empty{};
    CHECK(empty.comb.empty() && empty.as_.empty() && !empty.flag);
}

void zip_flags() {
    // The shortest list, the two y values, sets the number of hits. Each hit gets a flag object of
    // its own although the values are equal.
    Hits hits = zip_to_hits({1, 2, 3}, {4, 5, 6}, {7, 8}, {9, 9, 9});
    CHECK(hits.size() == 2);
    CHECK(hits[0].flag && hits[1].flag && hits[0].flag.get() != hits[1].flag.get());
    CHECK(*hits[0].flag == 9 && *hits[1].flag == 9);
    CHECK(hits[0].flag.use_count() == 1);
    CHECK(hits[1].t == 2 && hits[1].x == 5 && hits[1].y == 8 && hits[1].as_.empty());
    for (const Hit& h : zip_to_hits({1}, {2}, {3})) CHECK(!h.flag);
}

void combine_flags() {
    const AnalyzedHit p{1, 0, 0, 1};
    // The third hit has no analysis results and must be passed over; its 100 would show in the
    // combined flags if it took part.
    Hits hits{Hit{1, 0, 0, {{"p", p}}, make_flag(3)},
              Hit{2, 0, 0, {{"p", p}}, {}},
              Hit{3, 0, 0, {}, make_flag(100)},
              Hit{4, 0, 0, {{"p", p}}, make_flag(-4)}};
    CombinedHits all = combine(hits, 3);
    CHECK(all.size() == 1);
    const CombinedHit& c = all[0];
    CHECK(c.comb.size() == 3);
    // Members keep pointing at the input hits' flags, while the combination's flag is a new object
    // with a single owner.
    CHECK(c.comb[0].flag.get() == hits[0].flag.get());
    CHECK(!c.comb[1].flag);
    CHECK(c.comb[2].flag.get() == hits[3].flag.get());
    CHECK(c.flag && *c.flag == 3);
    CHECK(c.flag.get() != hits[0].flag.get() && c.flag.use_count() == 1);

    CombinedHits pairs = combine(hits, 2);
    // The pairs come in the order (0,1), (0,3), (1,3). The last shows that a missing flag is
    // skipped and not read as 0, since its result is -4.
    CHECK(pairs.size() == 3);
    CHECK(pairs[0].flag && pairs[1].flag && pairs[0].flag.get() != pairs[1].flag.get());
    CHECK(*pairs[0].flag == 3 && *pairs[1].flag == 3 && *pairs[2].flag == -4);
    // Input hit, its copies in (0,1), (0,3) and the three-hit combination.
    CHECK(hits[0].flag.use_count() == 4);

    // With no flag on any member the combination has none either. Members with different keys
    // still combine.
    CombinedHits none = combine(Hits{Hit{1, 0, 0, {{"p", p}}, {}}, Hit{2, 0, 0, {{"q", p}}, {}}}, 2);
    CHECK(none.size() == 1 && !none[0].flag);

    bool threw = false;
    try {
        // Both the exception type and its exact text must match; an exception of another type
        // would leave the test uncaught.
        combine(hits, 0);
    } catch (const std::out_of_range& e) {
        threw = std::string(e.what()) == "basic_string::erase";
    }
    CHECK(threw);
}

void selection_flags() {
    const Flag flag = make_flag(11);
    // The squared momentum sums are 4 for "a" and 1 for "b", so "b" wins although its ke is
    // larger: ke takes no part in the choice.
    CombinedHit c{{Hit{1, 0, 0, {}, flag}}, {{"a", AnalyzedHit{2, 0, 0, 0}}, {"b", AnalyzedHit{1, 0, 0, 9}}}, flag};
    CombinedHit min = as_minsqsum(c);
    CHECK(min.flag.get() == flag.get() && min.comb[0].flag.get() == flag.get());
    CHECK(min.as_.size() == 1 && min.as_.count("b") && min.as_.at("b").ke == 9);
    CHECK(c.as_.size() == 2);  // the argument was a copy

    // The two combinations hold hits with different times, 1 and 2, and both stay. A present flag
    // is passed on as the same object and a missing one stays missing.
    CombinedHits kept = filter_duphits(CombinedHits{c, CombinedHit{{Hit{2, 0, 0, {}, {}}}, {}, {}}});
    CHECK(kept.size() == 2 && kept[0].flag.get() == flag.get() && !kept[1].flag);
}

}  // namespace

int main() {
    text_forms();
    addition();
    flag_sharing();
    zip_flags();
    combine_flags();
    selection_flags();
    return check_status();
}
