#include "vsk/pulse_columns.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace korvane {

namespace {

// Channel numbers below this find their calibration in a table; others
// (never those of a file, whose channels are bits of a 32-bit mask) by a
// search of the few calibrated channels.
constexpr std::int32_t table_channels = 64;

// The position in a PulseCalibration of each channel number.
class CalibrationLookup {
public:
    explicit CalibrationLookup(const PulseCalibration& cal) : cal_(cal) {
        if (cal.gain.size() != cal.channel.size() || cal.baseline.size() != cal.channel.size()) {
            throw std::invalid_argument("calibration: channel, gain and baseline differ in length");
        }
        for (std::int32_t& t : table_) t = -1;
        // The first entry of a channel number given twice is the one used.
        for (std::size_t i = cal.channel.size(); i-- > 0;) {
            const std::int32_t c = cal.channel[i];
            if (c >= 0 && c < table_channels) table_[c] = static_cast<std::int32_t>(i);
        }
    }

    // The position of channel c, or -1 without calibration.
    std::int32_t find(std::int32_t c) const {
        if (c >= 0 && c < table_channels) return table_[c];
        for (std::size_t i = 0; i < cal_.channel.size(); ++i) {
            if (cal_.channel[i] == c) return static_cast<std::int32_t>(i);
        }
        return -1;
    }

    // "pulse p: channel c has no calibration (calibrated: [a, b])".
    [[noreturn]] void missing(std::size_t p, std::int32_t c) const {
        std::string known;
        std::vector<std::int32_t> sorted(cal_.channel);
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            known += (i ? ", " : "") + std::to_string(sorted[i]);
        }
        throw std::invalid_argument("pulse " + std::to_string(p) + ": channel " +
                                    std::to_string(c) + " has no calibration (calibrated: [" +
                                    known + "])");
    }

private:
    const PulseCalibration& cal_;
    std::int32_t table_[table_channels];
};

// Checks pulse p's samples against the sample array; returns its length.
std::size_t checked_samples(const PulseView& v, std::size_t p) {
    const std::int64_t at = v.offset[p];
    const std::int32_t n = v.length[p];
    if (n < 0 || at < 0 ||
        static_cast<std::uint64_t>(at) + static_cast<std::uint64_t>(n) > v.nsamples_total) {
        throw std::invalid_argument("pulse " + std::to_string(p) + ": samples [" +
                                    std::to_string(at) + ", " + std::to_string(at + n) +
                                    ") outside the " + std::to_string(v.nsamples_total) +
                                    " samples");
    }
    return static_cast<std::size_t>(n);
}

// The decoder's arithmetic: n values of one channel's samples.
inline void calibrate(const std::int16_t* in, std::size_t n, double gain, double baseline,
                      double* out) {
    for (std::size_t j = 0; j < n; ++j) out[j] = gain * (static_cast<double>(in[j]) - baseline);
}

}  // namespace

void pulse_values(const PulseView& v, const PulseCalibration& calibration, double* values) {
    const CalibrationLookup lookup(calibration);
    for (std::size_t p = 0; p < v.npulses; ++p) {
        // Each field is read once: what is checked is what is used.
        const std::int32_t c = v.channel[p];
        const std::int32_t i = lookup.find(c);
        if (i < 0) lookup.missing(p, c);
        const std::size_t n = checked_samples(v, p);
        const std::size_t at = static_cast<std::size_t>(v.offset[p]);
        calibrate(v.samples + at, n, calibration.gain[static_cast<std::size_t>(i)],
                  calibration.baseline[static_cast<std::size_t>(i)], values + at);
    }
}

void pulse_waves(const PulseView& v, const PulseCalibration& calibration, const DenseLayout& layout,
                 double* out) {
    const CalibrationLookup lookup(calibration);
    // The row of each channel number: its position in layout.channels.
    const PulseCalibration rows{layout.channels, std::vector<double>(layout.channels.size()),
                                std::vector<double>(layout.channels.size())};
    const CalibrationLookup row_of(rows);
    const std::size_t nrows = layout.channels.size();
    const std::size_t ns = layout.nsamples;
    const auto nevents = static_cast<std::int64_t>(layout.nevents);
    for (std::size_t p = 0; p < v.npulses; ++p) {
        const std::int32_t n = v.length[p];
        if (n == 0) continue;  // a pulse of no samples may start anywhere, as in a file
        const std::size_t count = checked_samples(v, p);
        const std::int64_t e = v.event[p] - layout.event_base;
        const std::int32_t c = v.channel[p];
        const std::int32_t first = v.first[p];
        const auto name = [p] { return "pulse " + std::to_string(p); };
        if (e < 0 || e >= nevents) {
            throw std::invalid_argument(name() + ": event " + std::to_string(v.event[p]) +
                                        " outside the batch's events [" +
                                        std::to_string(layout.event_base) + ", " +
                                        std::to_string(layout.event_base + nevents) + ")");
        }
        const std::int32_t row = row_of.find(c);
        if (row < 0) {
            throw std::invalid_argument(name() + ": channel " + std::to_string(c) +
                                        " is not a channel of the batch");
        }
        const std::int32_t i = lookup.find(c);
        if (i < 0) lookup.missing(p, c);
        if (first < 0 || static_cast<std::uint64_t>(first) + count > ns) {
            throw std::invalid_argument(name() + ": samples [" + std::to_string(first) + ", " +
                                        std::to_string(std::int64_t{first} + n) +
                                        ") of the waveform outside its " + std::to_string(ns) +
                                        " samples");
        }
        double* dst = out +
                      (static_cast<std::size_t>(e) * nrows + static_cast<std::size_t>(row)) * ns +
                      static_cast<std::size_t>(first);
        calibrate(v.samples + v.offset[p], count, calibration.gain[static_cast<std::size_t>(i)],
                  calibration.baseline[static_cast<std::size_t>(i)], dst);
    }
}

}  // namespace korvane
