// The calibration of a channel's raw int16 samples: value = gain * (sample -
// baseline), the one formula every decoder and the edge finder use. Plain C++.
//
// The difference is taken in double. Sample and baseline are integers of at
// most 32 bits wherever they come from a file, so the difference is exact
// and equals the one taken in integers: either way the result is rounded
// once, by the product. A baseline given as any double (the edge finder's)
// is rounded in the difference as well, as the formula says.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/le_fields.hpp"

namespace korvane {

// The calibrated value of one raw sample.
inline double calibrated(std::int32_t sample, double gain, double baseline) {
    return gain * (static_cast<double>(sample) - baseline);
}

// The calibrated values of n raw samples (a loop the compiler vectorises).
inline void calibrate(const std::int16_t* samples, std::size_t n, double gain, double baseline,
                      double* out) {
    for (std::size_t j = 0; j < n; ++j) out[j] = calibrated(samples[j], gain, baseline);
}

// The same of n raw samples as they lie in a file: little-endian int16.
inline void calibrate_le(const unsigned char* raw, std::size_t n, double gain, double baseline,
                         double* out) {
    for (std::size_t j = 0; j < n; ++j) out[j] = calibrated(le_i16(raw + 2 * j), gain, baseline);
}

}  // namespace korvane
