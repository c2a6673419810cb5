// The results of combine and as_minsqsum that depend on the iteration order
// of the analysis maps. For every case the maps' actual order is read, the
// entry formed first and the equal sum met first are worked out from it, and
// the operations must keep exactly those. Each table also proves that it can
// tell the rule from its nearest wrong variant (last member varying fastest,
// last entry winning a clash, last equal sum winning the scan).
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "tessal.hpp"

using namespace korvane;

namespace {

using Entries = std::vector<std::pair<std::string, AnalyzedHit>>;

bool same_bits(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

bool same(const AnalyzedHit& a, const AnalyzedHit& b) {
    return same_bits(a.pz, b.pz) && same_bits(a.px, b.px) && same_bits(a.py, b.py) &&
           same_bits(a.ke, b.ke);
}

bool same_map(const AnalyzedHits& got, const AnalyzedHits& want) {
    if (got.size() != want.size()) return false;
    for (const auto& [key, value] : want) {
        const auto it = got.find(key);
        if (it == got.end() || !same(it->second, value)) return false;
    }
    return true;
}

AnalyzedHits map_of(const Entries& entries) {
    AnalyzedHits m;
    for (const auto& e : entries) m.emplace(e.first, e.second);
    return m;
}

// A map's entries in its own iteration order.
Entries listed(const AnalyzedHits& m) { return Entries(m.begin(), m.end()); }

// ---- combine ---------------------------------------------------------------

enum class Fastest { first_member, last_member };
enum class ClashWinner { formed_first, formed_last };

// The entries of one combination of the members, whose keys are listed in
// their maps' order: key choice i takes digit (i div product of the earlier
// lengths) mod L of each member when the first member varies fastest, the
// mirror image otherwise. Sums accumulate in member order from +0.0.
AnalyzedHits formed(const std::vector<Entries>& members, Fastest fastest, ClashWinner winner) {
    const std::size_t r = members.size();
    std::size_t m = 1;
    for (const Entries& e : members) m *= e.size();
    AnalyzedHits out;
    for (std::size_t i = 0; i < m; ++i) {
        std::vector<std::size_t> digit(r);
        std::size_t rest = i;
        for (std::size_t s = 0; s < r; ++s) {
            const std::size_t j = fastest == Fastest::first_member ? s : r - 1 - s;
            digit[j] = rest % members[j].size();
            rest /= members[j].size();
        }
        std::string key;
        AnalyzedHit sum{0.0, 0.0, 0.0, 0.0};
        for (std::size_t j = 0; j < r; ++j) {
            const auto& [k, value] = members[j][digit[j]];
            key += (j ? "," : "") + k;
            sum += value;
        }
        if (winner == ClashWinner::formed_first)
            out.try_emplace(key, sum);
        else
            out.insert_or_assign(key, sum);
    }
    return out;
}

struct CombineCase {
    const char* name;
    std::vector<Entries> members;  // analysis results of each hit, in combination order
};

AnalyzedHit v(double pz, double px, double py, double ke) { return AnalyzedHit{pz, px, py, ke}; }

// Keys that contain commas clash when joined: {"a,b", "a"} with {"c", "b,c"}
// forms "a,b,c" twice. The letters and the insertion orders vary so that the
// maps list their keys in different orders.
std::vector<CombineCase> combine_cases() {
    std::vector<CombineCase> cases;
    const char* letters[][3] = {{"a", "b", "c"}, {"b", "c", "a"},    {"x", "y", "z"},
                                {"p", "d", "t"}, {"k1", "k2", "k3"}, {"u", "vv", "w"},
                                {"", "m", "n"},  {"q", "", "s"}};
    for (const auto& l : letters) {
        const std::string x = l[0], y = l[1], z = l[2];
        // Both insertion orders of the second member, as maps often list
        // their entries by the order in which they were inserted.
        cases.push_back({"clash of two members",
                         {{{x + "," + y, v(1, 0, 0, 1)}, {x, v(10, 0, 0, 2)}},
                          {{z, v(0, 1, 0, 4)}, {y + "," + z, v(0, 10, 0, 8)}}}});
        cases.push_back({"clash of two members, second inserted the other way",
                         {{{x + "," + y, v(1, 0, 0, 1)}, {x, v(10, 0, 0, 2)}},
                          {{y + "," + z, v(0, 10, 0, 8)}, {z, v(0, 1, 0, 4)}}}});
        // A third member with two keys makes the clash depend on all three digits.
        cases.push_back({"clash of three members",
                         {{{x, v(1, 0, 0, 0)}, {x + "," + y, v(2, 0, 0, 0)}},
                          {{y + "," + z, v(0, 1, 0, 0)}, {z, v(0, 2, 0, 0)}},
                          {{"e", v(0, 0, 1, 0)}, {"f", v(0, 0, 2, 0)}}}});
        cases.push_back({"clash behind a first member of three keys",
                         {{{"g", v(1, 0, 0, 0)}, {"h", v(2, 0, 0, 0)}, {"i", v(4, 0, 0, 0)}},
                          {{x + "," + y, v(0, 1, 0, 0)}, {x, v(0, 2, 0, 0)}},
                          {{z, v(0, 0, 1, 0)}, {y + "," + z, v(0, 0, 2, 0)}}}});
    }
    // Signed zeros: the sum starts from +0.0, so -0.0 components come out +0.0.
    cases.push_back({"signed zeros",
                     {{{"a,b", v(-0.0, 0.0, -0.0, 1)}, {"a", v(0.0, -0.0, -0.0, 2)}},
                      {{"c", v(-0.0, -0.0, -0.0, 0)}, {"b,c", v(-0.0, 0.0, -0.0, 0)}}}});
    return cases;
}

void combine_keeps_the_entry_formed_first() {
    int fastest_tells = 0, winner_tells = 0;
    for (const CombineCase& c : combine_cases()) {
        Hits hits;
        for (std::size_t j = 0; j < c.members.size(); ++j)
            hits.push_back(Hit{double(j), 0, 0, map_of(c.members[j]), {}});
        std::vector<Entries> order;
        for (const Hit& h : hits) order.push_back(listed(h.as_));

        const AnalyzedHits want = formed(order, Fastest::first_member, ClashWinner::formed_first);
        const int r = static_cast<int>(hits.size());
        CombinedHits got = combine(std::move(hits), r);
        CHECK(got.size() == 1);
        if (got.size() != 1) continue;
        if (!same_map(got[0].as_, want)) std::fprintf(stderr, "case: %s\n", c.name);
        CHECK(same_map(got[0].as_, want));

        fastest_tells +=
            !same_map(want, formed(order, Fastest::last_member, ClashWinner::formed_first));
        winner_tells +=
            !same_map(want, formed(order, Fastest::first_member, ClashWinner::formed_last));
    }
    // Whatever order the maps chose, the table holds cases in which the wrong
    // variants keep other entries.
    CHECK(fastest_tells > 0);
    CHECK(winner_tells > 0);
}

// The same through the white-list form, with a hit that takes no part.
void white_listed_combine_keeps_the_entry_formed_first() {
    for (const CombineCase& c : combine_cases()) {
        if (c.members.size() != 2) continue;
        Hits hits{Hit{0, 0, 0, map_of(c.members[0]), {}},
                  Hit{1, 0, 0, {{"other", v(5, 5, 5, 5)}}, {}},
                  Hit{2, 0, 0, map_of(c.members[1]), {}}};
        const std::vector<Entries> order{listed(hits[0].as_), listed(hits[2].as_)};
        const WhiteList white{c.members[0][0].first, c.members[1][0].first};
        CombinedHits got = combine(std::move(hits), 2, white);
        CHECK(got.size() == 1);
        if (got.size() == 1)
            CHECK(same_map(got[0].as_,
                           formed(order, Fastest::first_member, ClashWinner::formed_first)));
    }
}

// ---- as_minsqsum -----------------------------------------------------------

double sqsum(const AnalyzedHit& a) { return (a.pz * a.pz + a.px * a.px) + a.py * a.py; }

// The entry a scan in map order keeps: strictly smaller replaces, or, for the
// wrong variant, smaller or equal replaces.
std::pair<std::string, AnalyzedHit> scanned(const Entries& order, const WhiteList* white,
                                            bool or_equal) {
    const std::pair<std::string, AnalyzedHit>* found = nullptr;
    for (const auto& e : order) {
        if (white && !white->count(e.first)) continue;
        const double s = sqsum(e.second);
        if (!found || s < sqsum(found->second) || (or_equal && s == sqsum(found->second)))
            found = &e;
    }
    return *found;
}

struct MinCase {
    const char* name;
    Entries entries;
    std::vector<std::string> white;  // empty: no white list
};

std::vector<MinCase> min_cases() {
    const double tiny = 1e-200;  // squares to +0.0
    return {
        {"+0.0 against -0.0", {{"pos", v(0.0, 0.0, 0.0, 1)}, {"neg", v(-0.0, -0.0, -0.0, 2)}}, {}},
        {"-0.0 in one component",
         {{"a", v(0.0, -0.0, 0.0, 1)}, {"b", v(-0.0, 0.0, 0.0, 2)}, {"c", v(0.0, 0.0, -0.0, 3)}},
         {}},
        {"underflow to zero", {{"tiny", v(tiny, 0, 0, 1)}, {"zero", v(0, -0.0, 0, 2)}}, {}},
        {"signs", {{"m", v(-3, 0, 0, 1)}, {"p", v(3, 0, 0, 2)}, {"y", v(0, 0, -3, 3)}}, {}},
        {"equal minimum among larger",
         {{"big", v(9, 0, 0, 0)},
          {"a", v(3, 4, 0, 1)},
          {"b", v(0, 0, 5, 2)},
          {"c", v(0, -5, 0, 3)},
          {"huge", v(0, 0, 90, 4)}},
         {}},
        {"many equal",
         {{"k0", v(1, 0, 0, 0)},
          {"k1", v(0, 1, 0, 1)},
          {"k2", v(0, 0, 1, 2)},
          {"k3", v(-1, 0, 0, 3)},
          {"k4", v(0, -1, 0, 4)},
          {"k5", v(0, 0, -1, 5)}},
         {}},
        {"white list among equal",
         {{"out", v(0, 0, 0, 9)},
          {"a", v(2, 0, 0, 1)},
          {"b", v(-2, 0, 0, 2)},
          {"c", v(0, 2, 0, 3)}},
         {"a", "b", "c"}},
        {"white list of signed zeros",
         {{"out", v(-1e-300, 0, 0, 9)}, {"pos", v(0.0, 0, 0, 1)}, {"neg", v(-0.0, 0, 0, 2)}},
         {"pos", "neg"}},
    };
}

bool kept_exactly(const CombinedHit& got, const std::pair<std::string, AnalyzedHit>& want) {
    return got.as_.size() == 1 && got.as_.count(want.first) &&
           same(got.as_.at(want.first), want.second);
}

void minsqsum_keeps_the_equal_sum_met_first() {
    int or_equal_tells = 0;
    for (const MinCase& c : min_cases()) {
        const WhiteList white(c.white.begin(), c.white.end());
        const WhiteList* w = c.white.empty() ? nullptr : &white;

        CombinedHit one{{}, map_of(c.entries), {}};
        const Entries order = listed(one.as_);
        const auto want = scanned(order, w, false);
        or_equal_tells += want.first != scanned(order, w, true).first;

        const CombinedHit got =
            w ? as_minsqsum(std::move(one), white) : as_minsqsum(std::move(one));
        if (!kept_exactly(got, want)) std::fprintf(stderr, "case: %s\n", c.name);
        CHECK(kept_exactly(got, want));

        // The sequence forms scan each element the same way.
        CombinedHits seq{CombinedHit{{}, map_of(c.entries), {}},
                         CombinedHit{{}, map_of(c.entries), {}}};
        const Entries order0 = listed(seq[0].as_), order1 = listed(seq[1].as_);
        const auto want0 = scanned(order0, w, false), want1 = scanned(order1, w, false);
        const CombinedHits all =
            w ? as_minsqsum(std::move(seq), white) : as_minsqsum(std::move(seq));
        CHECK(all.size() == 2);
        if (all.size() == 2) {
            CHECK(kept_exactly(all[0], want0));
            CHECK(kept_exactly(all[1], want1));
        }
    }
    // Every case has a tie at the minimum, so keeping the last of equal sums
    // must keep another entry in every one of them.
    CHECK(or_equal_tells == static_cast<int>(min_cases().size()));
}

// combine then as_minsqsum: the sums of all four key choices are equal, and
// the one kept is the first in the order of combine's own result map.
void combined_then_minsqsum() {
    Hits hits{Hit{1, 0, 0, {{"p", v(1, 0, 0, 1)}, {"d", v(-1, 0, 0, 2)}}, {}},
              Hit{2, 0, 0, {{"p", v(0, 0, 0, 4)}, {"q", v(-0.0, -0.0, -0.0, 8)}}, {}}};
    CombinedHits pairs = combine(std::move(hits), 2);
    CHECK(pairs.size() == 1 && pairs[0].as_.size() == 4);
    if (pairs.size() != 1) return;
    const Entries order = listed(pairs[0].as_);
    const auto want = scanned(order, nullptr, false);
    CHECK(want.first != scanned(order, nullptr, true).first);
    CHECK(kept_exactly(as_minsqsum(std::move(pairs[0])), want));
}

}  // namespace

int main() {
    combine_keeps_the_entry_formed_first();
    white_listed_combine_keeps_the_entry_formed_first();
    minsqsum_keeps_the_equal_sum_met_first();
    combined_then_minsqsum();
    return check_status();
}
