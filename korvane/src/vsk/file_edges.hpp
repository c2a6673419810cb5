// Edges straight from an indexed VSK file: one pass over the events that
// finds the edges of each channel section as it is read, without making the
// pulse or waveform arrays. Plain C++, independent of Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "edges/edges.hpp"
#include "vsk/batch.hpp"
#include "vsk/index.hpp"

namespace korvane {

// The edges of events [start, stop) for the chosen channels, in the order
// and with the pulse rows of decode_pulses over the same range and channels.
// params[c] is the discriminator of used channel c (read only where chosen);
// the calibration is the header's. Threads as for decode_pulses.
EdgeColumns decode_edges(int fd, const VskHeader& header, const VskIndex& index, std::size_t start,
                         std::size_t stop, const ChannelRows& pick, std::int64_t event_base,
                         const std::vector<EdgeParams>& params, unsigned threads,
                         const std::atomic<bool>* stop_flag = nullptr);

}  // namespace korvane
