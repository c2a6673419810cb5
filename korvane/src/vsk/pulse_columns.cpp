#include "vsk/pulse_columns.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/calibration.hpp"

namespace korvane {

namespace {

// Channel numbers below this find their calibration in a table; others
// (never those of a file, whose channels are bits of a 32-bit mask) by a
// search of the few calibrated channels.
constexpr std::int32_t table_channels = 64;

// A channel's calibration as the arithmetic uses it.
struct Slot {
    double gain = 0.0;
    double baseline = 0.0;
};

// A value of each of some channel numbers, found by number: from a table for
// numbers below table_channels, by a search of the few others (never those
// of a file, whose channels are bits of a 32-bit mask). The first entry of a
// number given twice is the one found.
template <class T>
class ChannelTable {
public:
    ChannelTable(const std::vector<std::int32_t>& channels, std::vector<T> values)
        : channels_(channels), values_(std::move(values)) {
        std::fill(at_, at_ + table_channels, -1);
        for (std::size_t i = channels_.size(); i-- > 0;) {
            const std::int32_t c = channels_[i];
            if (c >= 0 && c < table_channels) at_[c] = static_cast<std::int32_t>(i);
        }
    }

    // The value of channel c, or null when c is not one of the channels.
    const T* find(std::int32_t c) const {
        if (c >= 0 && c < table_channels) return at_[c] < 0 ? nullptr : &values_[at_[c]];
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            if (channels_[i] == c) return &values_[i];
        }
        return nullptr;
    }

private:
    const std::vector<std::int32_t>& channels_;
    std::vector<T> values_;
    std::int32_t at_[table_channels] = {};  // position in channels_, or -1
};

ChannelTable<Slot> calibration_table(const PulseCalibration& cal) {
    if (cal.gain.size() != cal.channel.size() || cal.baseline.size() != cal.channel.size()) {
        throw std::invalid_argument("calibration: channel, gain and baseline differ in length");
    }
    std::vector<Slot> slots(cal.channel.size());
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = {cal.gain[i], cal.baseline[i]};
    return ChannelTable<Slot>(cal.channel, std::move(slots));
}

// "pulse p: channel c has no calibration (calibrated: [a, b])".
[[noreturn]] void missing(const PulseCalibration& cal, std::size_t p, std::int32_t c) {
    std::string known;
    std::vector<std::int32_t> sorted(cal.channel);
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        known += (i ? ", " : "") + std::to_string(sorted[i]);
    }
    throw std::invalid_argument("pulse " + std::to_string(p) + ": channel " + std::to_string(c) +
                                " has no calibration (calibrated: [" + known + "])");
}

// Pulse p's place in the sample array, each field read once (another
// thread may change the caller's arrays: what is checked is what is used).
struct Span {
    std::size_t at;
    std::size_t n;
};

Span checked_samples(const PulseView& v, std::size_t p) {
    const std::int64_t at = v.offset[p];
    const std::int32_t n = v.length[p];
    if (n < 0 || at < 0 ||
        static_cast<std::uint64_t>(at) + static_cast<std::uint64_t>(n) > v.nsamples_total) {
        throw std::invalid_argument("pulse " + std::to_string(p) + ": samples [" +
                                    std::to_string(at) + ", " + std::to_string(at + n) +
                                    ") outside the " + std::to_string(v.nsamples_total) +
                                    " samples");
    }
    return {static_cast<std::size_t>(at), static_cast<std::size_t>(n)};
}

}  // namespace

void pulse_values(const PulseView& v, const PulseCalibration& calibration, double* values) {
    const ChannelTable<Slot> lookup = calibration_table(calibration);
    for (std::size_t p = 0; p < v.npulses; ++p) {
        const std::int32_t c = v.channel[p];
        const Slot* slot = lookup.find(c);
        if (!slot) missing(calibration, p, c);
        const Span span = checked_samples(v, p);
        calibrate(v.samples + span.at, span.n, slot->gain, slot->baseline, values + span.at);
    }
}

void pulse_waves(const PulseView& v, const PulseCalibration& calibration, const DenseLayout& layout,
                 double* out) {
    const ChannelTable<Slot> lookup = calibration_table(calibration);
    // The row of each channel number: its position in layout.channels.
    std::vector<std::size_t> rows(layout.channels.size());
    for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = r;
    const ChannelTable<std::size_t> row_of(layout.channels, std::move(rows));
    const std::size_t nrows = layout.channels.size();
    const std::size_t ns = layout.nsamples;
    const auto nevents = static_cast<std::int64_t>(layout.nevents);
    for (std::size_t p = 0; p < v.npulses; ++p) {
        const auto name = [p] { return "pulse " + std::to_string(p); };
        const Span span = checked_samples(v, p);
        if (span.n == 0) continue;  // a pulse of no samples may start anywhere, as in a file
        const std::int64_t event = v.event[p];
        const std::int64_t e = event - layout.event_base;
        const std::int32_t c = v.channel[p];
        const std::int32_t first = v.first[p];
        if (e < 0 || e >= nevents) {
            throw std::invalid_argument(name() + ": event " + std::to_string(event) +
                                        " outside the batch's events [" +
                                        std::to_string(layout.event_base) + ", " +
                                        std::to_string(layout.event_base + nevents) + ")");
        }
        const std::size_t* row = row_of.find(c);
        if (!row) {
            throw std::invalid_argument(name() + ": channel " + std::to_string(c) +
                                        " is not a channel of the batch");
        }
        const Slot* slot = lookup.find(c);
        if (!slot) missing(calibration, p, c);
        if (first < 0 || static_cast<std::uint64_t>(first) + span.n > ns) {
            throw std::invalid_argument(name() + ": samples [" + std::to_string(first) + ", " +
                                        std::to_string(first + static_cast<std::int64_t>(span.n)) +
                                        ") of the waveform outside its " + std::to_string(ns) +
                                        " samples");
        }
        double* dst = out + (static_cast<std::size_t>(e) * nrows + *row) * ns +
                      static_cast<std::size_t>(first);
        calibrate(v.samples + span.at, span.n, slot->gain, slot->baseline, dst);
    }
}

}  // namespace korvane
