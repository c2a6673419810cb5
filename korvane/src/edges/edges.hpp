// Finding edges (hits) in zero-suppressed pulses: fraction-of-peak,
// leading-edge and constant-fraction discriminators. Plain C++, independent
// of Python and of the file format.
//
// The signal of a channel in an event is its dense waveform times the
// polarity: the calibrated samples where stored pulses lie (the later pulse
// winning where they overlap) and 0 elsewhere. The discriminators work on the
// stored pulses alone and never build that waveform: between the reaches of
// the pulses the signal is 0, and what a discriminator does over zeros is
// worked out at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/column_memory.hpp"

namespace korvane {

enum class EdgeMethod : int { fraction = 0, cfd = 1, threshold = 2 };

// The discriminator of one channel. Times (delay, dead_time) in samples;
// threshold and walk in calibrated units after polarity.
struct EdgeParams {
    EdgeMethod method = EdgeMethod::cfd;
    double fraction = 0.3;
    double delay = 0.0;
    double threshold = 0.0;
    double walk = 0.0;
    double dead_time = 0.0;
    int polarity = 1;
};

// "" when the parameters are sound, else what is wrong with them.
std::string check_params(const EdgeParams& p);

// A channel's calibration: value = gain * (sample - baseline), as
// common/calibration.hpp computes it.
struct Calibration {
    double gain = 1.0;
    double baseline = 0.0;
};

// One stored pulse of a channel: `length` samples from sample `first` of the
// full waveform; `row` is its row in the batch's pulse order.
struct StoredPulse {
    std::int32_t first = 0;
    std::int32_t length = 0;
    const std::int16_t* samples = nullptr;
    std::int64_t row = 0;
};

// Edge columns, one row per edge.
struct EdgeColumns {
    Column<std::int64_t> event;
    Column<std::int32_t> channel;
    Column<double> time;
    Column<double> amplitude;
    Column<double> integral;
    Column<std::int64_t> pulse;

    std::size_t size() const { return time.size(); }
    void reserve(std::size_t n);
    void resize(std::size_t n);
};

// The edges of consecutive parts of a batch as one set of columns: the parts
// are copied into place on up to `threads` threads and freed as they go.
EdgeColumns join_parts(std::vector<EdgeColumns>& parts, unsigned threads);

// Parts per thread for a batch of `pulses` pulses: several, so that a thread
// that starts late leaves its share to the others, but few enough that each
// part's columns stay large (about one edge per pulse): large columns take
// their memory in huge pages, many small ones page by page, which was
// measured to cost more than the balance gains.
std::size_t parts_per_thread(std::uint64_t pulses, unsigned threads);

// Working memory of channel_edges, kept by its caller from call to call.
struct EdgeScratch {
    std::vector<std::size_t> order;
    std::vector<double> values;
    std::vector<std::size_t> cluster;
    struct Span {
        std::int64_t begin, end;
    };
    std::vector<Span> runs;
    struct Found {
        double time, amplitude, integral;
        std::int64_t arm, fall, pulse;
    };
    std::vector<Found> found;
};

// The edges of one channel of one event, appended to `out` in time order.
// `pulses` are in batch order; nsamples is the full waveform's length.
// Pulses must lie within [0, nsamples) (the caller checks).
void channel_edges(const StoredPulse* pulses, std::size_t npulses, std::int32_t nsamples,
                   const EdgeParams& params, const Calibration& calibration, std::int64_t event,
                   std::int32_t channel, EdgeScratch& scratch, EdgeColumns& out);

// ---- pulse arrays -------------------------------------------------------------

// A batch of pulses as columns (one row per stored pulse, grouped by event in
// ascending order), and per chosen channel its parameters and calibration.
struct PulseArrays {
    const std::int64_t* event = nullptr;
    const std::int32_t* channel = nullptr;
    const std::int32_t* first = nullptr;
    const std::int32_t* length = nullptr;
    const std::int64_t* offset = nullptr;
    std::size_t npulses = 0;
    const std::int16_t* samples = nullptr;
    std::size_t nsamples_total = 0;  // length of `samples`
    std::int32_t nsamples = 0;       // of the full waveform
};

struct ChannelSetup {
    std::vector<std::int32_t> channels;  // chosen channel numbers, in output order
    std::vector<EdgeParams> params;      // per chosen channel
    std::vector<Calibration> calibration;
};

// Checks the columns: every pulse's samples inside `samples`, first >= 0,
// length >= 0, first + length <= nsamples, events ascending. Throws
// std::invalid_argument naming the column and the first bad row.
void check_pulse_arrays(const PulseArrays& in);

// The edges of a pulse batch, on up to `threads` threads (0: automatic);
// pulses of channels not chosen are skipped. The result does not depend on
// the number of threads.
EdgeColumns find_edges(const PulseArrays& in, const ChannelSetup& setup, unsigned threads);

// ---- matching -----------------------------------------------------------------

struct MatchColumns {
    std::vector<std::int64_t> reference;  // rows of the reference channel's edges
    std::vector<std::int64_t> event;
    std::vector<std::int64_t> rows;       // reference.size() x others, row-major; -1: none
};

// For every edge of channel `reference`, per channel of `others`, the row of
// the nearest edge of the same event whose time lies in [t + lo, t + hi]; of
// two equally near, the earlier. The edges must be ordered by event, then by
// ascending channel number, then by time: as find_edges gives them for
// channels chosen in ascending order, as korvane.edges always chooses them
// (file order). Checked: std::invalid_argument.
MatchColumns match_edges(const std::int64_t* event, const std::int32_t* channel, const double* time,
                         std::size_t n, std::int32_t reference,
                         const std::vector<std::int32_t>& others, const std::vector<double>& lo,
                         const std::vector<double>& hi, unsigned threads);

}  // namespace korvane
