// Hit records and the hit operations: plain C++, independent of Python.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvane {

// One analysis result: momentum components and kinetic energy.
struct AnalyzedHit {
    double pz;
    double px;
    double py;
    double ke;

    // Field by field, in the order pz, px, py, ke; one IEEE addition each.
    AnalyzedHit& operator+=(const AnalyzedHit& hit);
    // Field-by-field sum; both operands stay unchanged.
    AnalyzedHit operator+(const AnalyzedHit& hit) const;
    // <AnalyzedHit {'pz': %f, 'px': %f, 'py': %f, 'ke': %f}>
    operator std::string() const;
};

// Analysis results by analysis key.
using AnalyzedHits = std::unordered_map<std::string, AnalyzedHit>;

// A flag is created once and never written; copies of a record share it.
using Flag = std::shared_ptr<const std::int32_t>;

inline Flag make_flag(std::int32_t value) { return std::make_shared<const std::int32_t>(value); }

// One detector hit.
struct Hit {
    double t;
    double x;
    double y;
    AnalyzedHits as_;
    Flag flag;

    // <Hit {'t': %f, 'x': %f, 'y': %f}>
    operator std::string() const;
};

using Hits = std::vector<Hit>;

// A combination of hits with the analysis results of the group.
struct CombinedHit {
    Hits comb;
    AnalyzedHits as_;
    Flag flag;
};

using CombinedHits = std::vector<CombinedHit>;

using WhiteList = std::unordered_set<std::string>;

// Hits from parallel arrays; the shortest array bounds the result.
Hits zip_to_hits(std::vector<double> t, std::vector<double> x, std::vector<double> y);
Hits zip_to_hits(std::vector<double> t, std::vector<double> x, std::vector<double> y,
                 std::vector<int> flag);

// Every r-combination of the hits that have analysis results (or, with a
// white list, at least one white-listed key), in lexicographic order of the
// kept positions, with the summed results of every choice of one key per hit.
CombinedHits combine(Hits hits, int r);
CombinedHits combine(Hits hits, int r, const WhiteList& white_list);

// The result of smallest pz*pz + px*px + py*py (optionally among white-listed
// keys only). The sequence forms drop combinations left with no result.
CombinedHit as_minsqsum(CombinedHit hit);
CombinedHit as_minsqsum(CombinedHit hit, const WhiteList& white_list);
CombinedHits as_minsqsum(CombinedHits hits);
CombinedHits as_minsqsum(CombinedHits hits, const WhiteList& white_list);

// A maximal set of combinations sharing no hit time, chosen greedily in a
// random visiting order; survivors keep their input order.
CombinedHits filter_duphits(CombinedHits hits);

}  // namespace korvane
