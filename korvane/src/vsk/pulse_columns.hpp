// Operations on pulse columns already in memory (a batch decoded earlier, or
// one made from arrays): their float64 values and their dense waveforms.
// Plain C++, independent of Python and of any open file.
//
// The arithmetic is the decoder's: each value is
// gain * (double(sample) - baseline), one IEEE operation per step in double,
// so a value computed here equals, bit for bit, the one decode_pulses and
// decode_waves give for the same sample of a file (whose integer baselines
// are exact in double).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane {

// Read-only pulse columns of npulses rows; each pulse's samples are
// samples[offset, offset + length) of the nsamples_total there are.
struct PulseView {
    const std::int64_t* event = nullptr;  // may be null where not needed
    const std::int32_t* channel = nullptr;
    const std::int32_t* first = nullptr;  // may be null where not needed
    const std::int32_t* length = nullptr;
    const std::int64_t* offset = nullptr;
    std::size_t npulses = 0;
    const std::int16_t* samples = nullptr;
    std::size_t nsamples_total = 0;
};

// The gain and baseline of each calibrated channel number, in any order.
struct PulseCalibration {
    std::vector<std::int32_t> channel;
    std::vector<double> gain;
    std::vector<double> baseline;
};

// Writes gain * (double(sample) - baseline) of each pulse's channel over its
// samples into values (nsamples_total of them, which the caller has zeroed:
// fresh zero pages cost nothing until written, so only pulses are written);
// where pulses share samples the later one wins. Throws std::invalid_argument naming the
// first pulse whose channel has no calibration or whose samples lie outside
// the sample array; values is then left unspecified.
void pulse_values(const PulseView& pulses, const PulseCalibration& calibration, double* values);

// Where a batch's pulses go in its dense form: the events event_base ...
// event_base + nevents - 1, one row per channel of `channels` (in order), of
// nsamples values each.
struct DenseLayout {
    std::int64_t event_base = 0;
    std::size_t nevents = 0;
    std::vector<std::int32_t> channels;
    std::size_t nsamples = 0;
};

// The dense waveforms of the pulses into out, nevents x rows x nsamples
// doubles that the caller has zeroed: each pulse of positive length writes
// its values at [first, first + length) of its event's channel's row, later
// pulses winning, as decode_waves does. Throws std::invalid_argument naming
// the first pulse whose event, channel, calibration, samples or span
// [first, first + length) lies outside the layout (out is then partly written).
void pulse_waves(const PulseView& pulses, const PulseCalibration& calibration,
                 const DenseLayout& layout, double* out);

}  // namespace korvane
