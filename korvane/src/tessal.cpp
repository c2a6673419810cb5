#include "tessal.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <numeric>
#include <random>
#include <stdexcept>
#include <utility>

namespace korvane {

// ---- records ---------------------------------------------------------------

AnalyzedHit& AnalyzedHit::operator+=(const AnalyzedHit& hit) {
    pz = pz + hit.pz;
    px = px + hit.px;
    py = py + hit.py;
    ke = ke + hit.ke;
    return *this;
}

AnalyzedHit AnalyzedHit::operator+(const AnalyzedHit& hit) const {
    AnalyzedHit sum = *this;
    sum += hit;
    return sum;
}

// std::to_string(double) renders exactly as printf's "%f".
AnalyzedHit::operator std::string() const {
    return "<AnalyzedHit {'pz': " + std::to_string(pz) + ", 'px': " + std::to_string(px) +
           ", 'py': " + std::to_string(py) + ", 'ke': " + std::to_string(ke) + "}>";
}

Hit::operator std::string() const {
    return "<Hit {'t': " + std::to_string(t) + ", 'x': " + std::to_string(x) +
           ", 'y': " + std::to_string(y) + "}>";
}

// ---- zip_to_hits -----------------------------------------------------------

Hits zip_to_hits(std::vector<double> t, std::vector<double> x, std::vector<double> y) {
    const std::size_t n = std::min({t.size(), x.size(), y.size()});
    Hits ret;
    ret.reserve(n);
    for (std::size_t i = 0; i < n; ++i) ret.push_back(Hit{t[i], x[i], y[i], {}, {}});
    return ret;
}

Hits zip_to_hits(std::vector<double> t, std::vector<double> x, std::vector<double> y,
                 std::vector<int> flag) {
    const std::size_t n = std::min({t.size(), x.size(), y.size(), flag.size()});
    Hits ret;
    ret.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        ret.push_back(Hit{t[i], x[i], y[i], {}, make_flag(static_cast<std::int32_t>(flag[i]))});
    return ret;
}

// ---- combine ---------------------------------------------------------------

namespace {

using Entry = AnalyzedHits::value_type;

// C(n, r), or 0 when it does not fit a size_t.
std::size_t binomial(std::size_t n, std::size_t r) {
    r = std::min(r, n - r);
    std::size_t c = 1;
    for (std::size_t i = 1; i <= r; ++i) {
        const std::size_t num = n - r + i;
        if (c > std::numeric_limits<std::size_t>::max() / num) return 0;
        c = c * num / i;  // exact: c * num is divisible by i at this step
    }
    return c;
}

// The number of key choices of one combination, in full 64-bit arithmetic.
std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b) {
    if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) throw std::bad_alloc();
    return a * b;
}

// One combination: copies of its members (sharing their flags), the
// largest member flag as a new flag, and the summed result of every key
// choice, the first member's choice varying fastest.
CombinedHit combine_members(const Hits& kept, const std::vector<std::vector<const Entry*>>& entries,
                            const std::vector<std::size_t>& members,
                            std::vector<std::size_t>& digit, std::string& key) {
    CombinedHit hit;
    hit.comb.reserve(members.size());
    bool flagged = false;
    std::int32_t largest = 0;
    std::uint64_t m = 1;
    for (std::size_t j : members) {
        const Hit& member = kept[j];
        hit.comb.push_back(member);
        if (member.flag) {
            largest = flagged ? std::max(largest, *member.flag) : *member.flag;
            flagged = true;
        }
        m = checked_mul(m, entries[j].size());
    }
    if (flagged) hit.flag = make_flag(largest);

    hit.as_.reserve(static_cast<std::size_t>(m));
    std::fill(digit.begin(), digit.end(), 0);
    const std::size_t r = members.size();
    for (std::uint64_t i = 0; i < m; ++i) {
        key.clear();
        AnalyzedHit summed{0.0, 0.0, 0.0, 0.0};
        for (std::size_t s = 0; s < r; ++s) {
            const Entry* e = entries[members[s]][digit[s]];
            key.append(e->first);
            key.push_back(',');
            summed += e->second;
        }
        key.pop_back();
        hit.as_.try_emplace(key, summed);  // on a clash the entry formed first stays
        for (std::size_t s = 0; s < r; ++s) {
            if (++digit[s] < entries[members[s]].size()) break;
            digit[s] = 0;
        }
    }
    return hit;
}

template <class Keep>
CombinedHits combine_kept(Hits hits, int r, Keep keep) {
    Hits kept;
    kept.reserve(hits.size());
    for (Hit& h : hits)
        if (keep(h)) kept.push_back(std::move(h));
    const std::size_t n = kept.size();
    if (r < 0 || static_cast<std::size_t>(r) > n) return {};
    // The single combination of no hits has one key choice with an empty key.
    if (r == 0) throw std::out_of_range("basic_string::erase");
    const std::size_t rr = static_cast<std::size_t>(r);

    // Each kept hit's entries, listed once in its map's iteration order.
    std::vector<std::vector<const Entry*>> entries(n);
    for (std::size_t j = 0; j < n; ++j) {
        entries[j].reserve(kept[j].as_.size());
        for (const Entry& e : kept[j].as_) entries[j].push_back(&e);
    }

    // A result with more combinations than a vector can hold is refused as
    // exhausted memory at once instead of growing until the process dies.
    CombinedHits ret;
    const std::size_t count = binomial(n, rr);
    if (count == 0 || count > ret.max_size()) throw std::bad_alloc();
    ret.reserve(count);
    std::vector<std::size_t> members(rr);
    std::iota(members.begin(), members.end(), std::size_t{0});
    std::vector<std::size_t> digit(rr);
    std::string key;
    for (;;) {
        ret.push_back(combine_members(kept, entries, members, digit, key));
        // Next position list in lexicographic order.
        std::size_t s = rr;
        while (s > 0 && members[s - 1] == n - rr + (s - 1)) --s;
        if (s == 0) break;
        ++members[s - 1];
        for (std::size_t u = s; u < rr; ++u) members[u] = members[u - 1] + 1;
    }
    return ret;
}

}  // namespace

CombinedHits combine(Hits hits, int r) {
    return combine_kept(std::move(hits), r, [](const Hit& h) { return !h.as_.empty(); });
}

CombinedHits combine(Hits hits, int r, const WhiteList& white_list) {
    return combine_kept(std::move(hits), r, [&white_list](const Hit& h) {
        for (const Entry& e : h.as_)
            if (white_list.count(e.first)) return true;
        return false;
    });
}

// ---- as_minsqsum -----------------------------------------------------------

namespace {

// Strict less-than scan in map order: on equal sums the first stays, a NaN
// sum never replaces the choice and, once chosen, is never replaced.
CombinedHit minsqsum(CombinedHit hit, const WhiteList* white_list) {
    auto found = hit.as_.end();
    double smallest = 0.0;
    for (auto it = hit.as_.begin(); it != hit.as_.end(); ++it) {
        if (white_list && !white_list->count(it->first)) continue;
        const AnalyzedHit& a = it->second;
        const double sqsum = (a.pz * a.pz + a.px * a.px) + a.py * a.py;
        if (found == hit.as_.end() || sqsum < smallest) {
            found = it;
            smallest = sqsum;
        }
    }
    AnalyzedHits as_;
    if (found != hit.as_.end()) as_.insert(hit.as_.extract(found));
    return CombinedHit{std::move(hit.comb), std::move(as_), std::move(hit.flag)};
}

CombinedHits minsqsum_all(CombinedHits hits, const WhiteList* white_list) {
    CombinedHits ret;
    ret.reserve(hits.size());
    for (CombinedHit& hit : hits) {
        CombinedHit min = minsqsum(std::move(hit), white_list);
        if (!min.as_.empty()) ret.push_back(std::move(min));
    }
    return ret;
}

}  // namespace

CombinedHit as_minsqsum(CombinedHit hit) { return minsqsum(std::move(hit), nullptr); }

CombinedHit as_minsqsum(CombinedHit hit, const WhiteList& white_list) {
    return minsqsum(std::move(hit), &white_list);
}

CombinedHits as_minsqsum(CombinedHits hits) { return minsqsum_all(std::move(hits), nullptr); }

CombinedHits as_minsqsum(CombinedHits hits, const WhiteList& white_list) {
    return minsqsum_all(std::move(hits), &white_list);
}

// ---- filter_duphits --------------------------------------------------------

CombinedHits filter_duphits(CombinedHits hits) {
    const std::size_t n = hits.size();
    std::vector<std::size_t> index(n);
    std::iota(index.begin(), index.end(), std::size_t{0});

    std::random_device device("default");
    std::mt19937 engine(device());
    for (std::size_t i = 1; i < n; ++i) {
        std::uniform_int_distribution<std::size_t> pick(0, i);
        std::swap(index[i], index[pick(engine)]);
    }

    // +0.0 and -0.0 hash and compare equal; a NaN time matches nothing.
    std::unordered_set<double> pool;
    std::vector<bool> where(n, false);
    std::size_t nkept = 0;
    for (std::size_t i : index) {
        const Hits& comb = hits[i].comb;
        const bool found = std::any_of(comb.begin(), comb.end(),
                                       [&pool](const Hit& h) { return pool.count(h.t) != 0; });
        if (found) continue;
        where[i] = true;
        ++nkept;
        for (const Hit& h : comb) pool.insert(h.t);
    }

    CombinedHits ret;
    ret.reserve(nkept);
    for (std::size_t i = 0; i < n; ++i)
        if (where[i]) ret.push_back(std::move(hits[i]));
    return ret;
}

}  // namespace korvane
