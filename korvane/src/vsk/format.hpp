// VSK waveform files: header and event decoding over a buffered stdio stream.
// Plain C++, independent of Python.
//
// Every multi-byte field is little-endian and records are packed; the decoder
// assembles each value from its bytes, so the result does not depend on the
// host's byte order. Every read and every seek is checked; a failure is thrown
// as one of the exceptions of vsk/errors.hpp, whose what() is the user-facing
// message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "vsk/errors.hpp"

namespace korvane {

// Calibration record of one used channel; the integers are the file's int16
// values widened with their sign.
struct channel {
    std::int32_t fullscale;
    std::int32_t offset;
    std::int32_t baseline;
    double gain;
};

// What the reader keeps of a file's header.
struct VskHeader {
    std::int64_t pos_begin = 0;     // offset of the first event: header length field + 4
    std::int64_t pos_end = 0;       // file size in bytes
    double sample_interval = 0.0;
    std::int32_t nsamples = 0;      // samples of a full waveform (may be negative in a bad file)
    std::vector<std::int32_t> channels;      // used channel numbers, ascending
    std::vector<channel> channel_info;       // one record per used channel, same order
};

// Sizes of the packed records.
inline constexpr long general_record_size = 50;
inline constexpr long channel_record_size = 24;
inline constexpr long event_head_size = 12;  // tag + horpos
// The used-channel mask has 32 bits; channel numbers 32 and up are never used.
inline constexpr int mask_bits = 32;

// ---- streams -----------------------------------------------------------------

// Opens a file for binary reading (large-file capable); nullptr when it cannot
// be opened, including a name with an embedded NUL byte.
std::FILE* open_stream(const std::string& name) noexcept;

// Size of the buffer worth giving a stream that reads the events: large reads
// from the file, few system calls, and small enough that the bytes copied in
// are still in the core's cache when they are decoded.
inline constexpr std::size_t event_stream_buffer_size = std::size_t{1} << 18;

// As above, with `buffer` (of `size` bytes) as the stream's buffer; the buffer
// must stay valid until the stream is closed. A null buffer keeps the
// library's own.
std::FILE* open_stream(const std::string& name, char* buffer, std::size_t size) noexcept;

// Closes the stream. The stream is released even when fclose reports a
// failure, which is then thrown as CloseError.
void close_stream(std::FILE* file);

// ---- header ------------------------------------------------------------------

// Used channels of a mask: the c with 0 <= c < min(n, 32) whose bit is set.
std::vector<std::int32_t> used_channels(std::int32_t n, std::uint32_t mask);

// Reads the header from offset 0, field by field, and leaves the stream at
// the end of the file (pos_end is taken by seeking there).
VskHeader read_header(std::FILE* file);

// ---- events ------------------------------------------------------------------

// Number of doubles of one event's waveforms: channels × nsamples, row-major.
// Throws NsamplesError for a negative number of samples.
std::size_t event_wave_size(const VskHeader& header);

// Seeks to the first event.
void seek_first_event(std::FILE* file, const VskHeader& header);

// True when at least one byte is left at the current position (the stream is
// then stepped back to where it was); false at the end of the file.
bool event_follows(std::FILE* file);

// Decodes the event record at the current position and returns its tag.
// `waves` holds event_wave_size(header) doubles, zero-filled by the caller;
// row i receives the final wave of used channel i: each partial pulse writes
// gain * (double(sample) - baseline) over its range, later pulses overwriting
// earlier ones; positions no pulse covers are left as they are. Memory use is
// bounded by a fixed read buffer, whatever the lengths in the file say.
std::int32_t read_event(std::FILE* file, const VskHeader& header, double* waves, std::size_t size);

}  // namespace korvane
