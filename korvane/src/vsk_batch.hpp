// Decoding a range of indexed VSK events into batch arrays: dense waveforms
// or the pulses as stored. Plain C++, independent of Python.
//
// Every event is decoded from its own offset with positioned reads, so the
// events of one range are split among threads; each thread writes only its
// own events' part of the output, whose place is fixed by the index, so the
// result does not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vsk_index.hpp"

namespace korvane {

// Which used channels a batch holds: rows[i] is the output row of used
// channel i, or -1 when it is not read; nrows is the number of rows.
struct channel_rows {
    std::vector<int> rows;
    std::size_t nrows = 0;
};

// All used channels, in file order.
channel_rows all_channels(std::size_t k);

// `threads` is the number of threads to decode with (at most one per event);
// 0 chooses one per MiB of event bytes, up to the number of cores.

// Dense waveforms of events [start, stop): out holds (stop - start) x nrows x
// nsamples values, row-major; every value is written (0 where no pulse lies,
// gain * (double(sample) - baseline) where one does, later pulses winning).
// float output is the double value rounded to float.
void decode_waves(int fd, const vsk_header& header, const vsk_index& index, std::size_t start,
                  std::size_t stop, const channel_rows& pick, double* out, unsigned threads);
void decode_waves(int fd, const vsk_header& header, const vsk_index& index, std::size_t start,
                  std::size_t stop, const channel_rows& pick, float* out, unsigned threads);

// Sizes of the pulse columns of events [start, stop) for the chosen channels.
struct pulse_totals {
    std::int64_t pulses = 0;
    std::int64_t samples = 0;
};
pulse_totals count_pulses(const vsk_index& index, std::size_t start, std::size_t stop,
                          const channel_rows& pick);

// The pulse columns, one row per stored pulse in file order; the flat
// sample arrays hold each pulse's samples at [offset, offset + length).
struct pulse_columns {
    std::int64_t* event;      // event number: event_base + index in the file
    std::int32_t* channel;    // channel number
    std::int32_t* first;
    std::int32_t* length;
    std::int64_t* offset;     // into samples and values
    std::int16_t* samples;    // raw
    double* values;           // gain * (double(sample) - baseline); null: not computed
};

// Fills columns sized by count_pulses for the same range and channels.
void decode_pulses(int fd, const vsk_header& header, const vsk_index& index, std::size_t start,
                   std::size_t stop, const channel_rows& pick, std::int64_t event_base,
                   const pulse_columns& out, unsigned threads);

// The values of pulse columns computed after the fact: for each pulse p,
// values[offset[p] + j] = gain * (double(samples[offset[p] + j]) - baseline)
// with the calibration of channel number channel_numbers[p]. Throws
// std::invalid_argument for a channel that is not used or a pulse whose
// samples lie outside the nsamples_total of the arrays.
void pulse_values(const vsk_header& header, const std::int32_t* channel_numbers,
                  const std::int64_t* offset, const std::int32_t* length, std::size_t npulses,
                  const std::int16_t* samples, std::size_t nsamples_total, double* values);

}  // namespace korvane
