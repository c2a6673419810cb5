// The columnar hit engine: the hits of many events as flat arrays, their
// r-combinations, the key choice of smallest squared momentum per combination,
// and disjoint selections. Plain C++, independent of Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/column_memory.hpp"
#include "common/stop_flag.hpp"

namespace korvane {

// The hits of a run, as a view over memory the caller owns. Hit i of event e
// has offsets[e] <= i < offsets[e + 1]. Its result under key k is
// results[(i * nkeys + k) * 4 + c] for c = pz, px, py, ke, present where
// mask[i * nkeys + k] is non-zero.
struct HitColumns {
    const std::int64_t* offsets = nullptr;  // nevents + 1 entries
    std::size_t nevents = 0;
    std::size_t nhits = 0;
    std::size_t nkeys = 0;
    const double* results = nullptr;
    const std::uint8_t* mask = nullptr;
    const std::int32_t* flag = nullptr;       // null: no hit has a flag
    const std::uint8_t* flag_mask = nullptr;  // null: every hit has its flag
};

// Combinations of one size r. Combination j belongs to event[j], holds the
// global hit indices members[j * r .. j * r + r) and has key-choice rows
// row_offsets[j] .. row_offsets[j + 1]. Row i chose key choices[i * r + s]
// for member s and sums to sums[i * 4 .. i * 4 + 4).
struct ComboTable {
    std::size_t r = 0;
    Column<std::int64_t> event;
    Column<std::int64_t> members;
    Column<std::int32_t> flag;        // largest member flag, 0 where none
    Column<std::uint8_t> flag_mask;   // 1 where some member has a flag
    Column<std::int64_t> row_offsets; // combinations + 1 entries
    Column<std::int32_t> choices;
    Column<double> sums;
};

// The same layout as a view, for combinations the caller holds.
struct ComboColumns {
    std::size_t r = 0;
    std::size_t ncombos = 0;
    std::size_t nrows = 0;
    std::size_t nkeys = 0;
    const std::int64_t* event = nullptr;
    const std::int64_t* members = nullptr;
    const std::int32_t* flag = nullptr;
    const std::uint8_t* flag_mask = nullptr;
    const std::int64_t* row_offsets = nullptr;
    const std::int32_t* choices = nullptr;
    const double* sums = nullptr;
};

// One kept key choice per combination.
struct BestTable {
    std::size_t r = 0;
    Column<std::int64_t> event;
    Column<std::int64_t> members;
    Column<std::int32_t> flag;
    Column<std::uint8_t> flag_mask;
    Column<std::int32_t> choice;  // r key indices per combination
    Column<double> sums;          // pz, px, py, ke per combination
};

// Hits taking part: without a filter every hit with at least one key; with
// one, hits with at least one present key k where allowed[k] is non-zero.
struct KeyFilter {
    bool active = false;
    std::vector<std::uint8_t> allowed;  // nkeys entries when active
};

// Key choices allowed to compete: r key indices per tuple.
struct ChoiceFilter {
    bool active = false;
    std::vector<std::int32_t> tuples;
};

struct RunOptions {
    unsigned threads = 1;
    std::uint64_t max_rows = 100000000;
    // Work units (hits, rows) a thread must have before it is started.
    std::uint64_t grain = 8192;
    // Most rows of partial sums best keeps per combination (32 bytes each);
    // a combination with more key choices is walked one choice at a time.
    std::uint64_t level_rows = std::uint64_t{1} << 18;
    // Raised from outside to stop the call: workers throw Interrupted at
    // their next event.
    const std::atomic<bool>* stop = nullptr;
};

// A result whose row count is beyond the caller's limit.
struct TooManyRows : std::length_error {
    using std::length_error::length_error;
};

// A result that would not fit the machine's memory.
struct OutOfMemory : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Checks the layout of `hits` (offsets from 0, not decreasing, ending at
// nhits); throws std::invalid_argument naming the first bad position.
void check_hits(const HitColumns& hits);

// Every r-combination of each event's taking-part hits in lexicographic order
// of their positions, with every choice of one present key per member, the
// first member's choice varying fastest. Sums start from +0.0 and add the
// members' results in member order.
ComboTable combinations(const HitColumns& hits, int r, const KeyFilter& keys,
                        const RunOptions& options);

// Per combination, the competing row of smallest (pz*pz + px*px) + py*py,
// the first such in row order. A NaN sum never wins over one that is a
// number; where every competing sum is NaN, the first row wins.
// Combinations with no competing row are left out.
BestTable min_sqsum(const ComboColumns& combos, const ChoiceFilter& choices,
                    const RunOptions& options);

// min_sqsum(combinations(hits, r, keys), choices) without building the rows
// it does not keep.
BestTable best(const HitColumns& hits, int r, const KeyFilter& keys, const ChoiceFilter& choices,
               const RunOptions& options);

// Per event (a run of equal event numbers, which must not decrease), a
// maximal set of rows no two of which share a hit index, chosen greedily in
// a random visiting order. The order of event e depends only on seed and e.
// With `order` (one score per row), each event's rows are visited in
// ascending score instead, ties in that random order and NaN scores last.
Column<std::uint8_t> disjoint(const std::int64_t* event, const std::int64_t* members,
                              std::size_t nrows, std::size_t r, std::uint64_t seed,
                              unsigned threads, std::uint64_t grain = 8192,
                              const double* order = nullptr,
                              const std::atomic<bool>* stop = nullptr);

}  // namespace korvane
