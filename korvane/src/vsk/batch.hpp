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

#include "common/stop_flag.hpp"
#include "vsk/index.hpp"

namespace korvane {

// Which used channels a batch holds: rows[i] is the output row of used
// channel i, or -1 when it is not read; nrows is the number of rows.
struct ChannelRows {
    std::vector<int> rows;
    std::size_t nrows = 0;
};

// All used channels, in file order.
ChannelRows all_channels(std::size_t k);

// `threads` is the most threads to decode with: each gets at least 256 KiB
// of work, so smaller ranges use fewer; 0 chooses one per MiB of work, up to
// the number of cores. The work is the events' bytes, and for dense output
// a quarter of the output's bytes besides. The result is the same for any.

// Dense waveforms of events [start, stop): out holds (stop - start) x nrows x
// nsamples values, row-major; every value is written (0 where no pulse lies,
// gain * (double(sample) - baseline) where one does, later pulses winning).
// float output is the double value rounded to float. With `zeroed` the
// caller's out is all zeros already (as from calloc, whose fresh pages cost
// nothing until written) and only the pulses are written.
// A raised `stop` flag makes every decoder throw Interrupted at its threads'
// next event.
void decode_waves(int fd, const VskHeader& header, const VskIndex& index, std::size_t start,
                  std::size_t stop, const ChannelRows& pick, double* out, unsigned threads,
                  bool zeroed = false, const std::atomic<bool>* stop_flag = nullptr);
void decode_waves(int fd, const VskHeader& header, const VskIndex& index, std::size_t start,
                  std::size_t stop, const ChannelRows& pick, float* out, unsigned threads,
                  bool zeroed = false, const std::atomic<bool>* stop_flag = nullptr);

// Sizes of the pulse columns of events [start, stop) for the chosen channels.
struct PulseTotals {
    std::int64_t pulses = 0;
    std::int64_t samples = 0;
};
PulseTotals count_pulses(const VskIndex& index, std::size_t start, std::size_t stop,
                         const ChannelRows& pick);

// The pulse columns, one row per stored pulse in file order; the flat
// sample arrays hold each pulse's samples at [offset, offset + length).
struct PulseColumns {
    std::int64_t* event;      // event number: event_base + index in the file
    std::int32_t* channel;    // channel number
    std::int32_t* first;
    std::int32_t* length;
    std::int64_t* offset;     // into samples and values
    std::int16_t* samples;    // raw
    double* values;           // gain * (double(sample) - baseline); null: not computed
};

// Fills columns sized by count_pulses for the same range and channels.
void decode_pulses(int fd, const VskHeader& header, const VskIndex& index, std::size_t start,
                   std::size_t stop, const ChannelRows& pick, std::int64_t event_base,
                   const PulseColumns& out, unsigned threads,
                   const std::atomic<bool>* stop_flag = nullptr);

}  // namespace korvane
