// Writing VSK files: a header from its records, and events from columns.
// Plain C++, independent of Python; the bytes are assembled one by one in
// little-endian order, whatever the host's byte order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

// Every field of the general record, the ones a reader skips included, in
// file order (the names of unnamed fields give their byte offset).
struct GeneralRecord {
    std::int32_t header_length = 0;  // header size in bytes minus 4
    std::int16_t nchannels = 0;      // channels, used or not
    std::int16_t nbytes = 0;
    double sample_interval = 0.0;
    std::int32_t nsamples = 0;
    double unnamed_20 = 0.0;
    std::int16_t unnamed_28 = 0;
    double unnamed_30 = 0.0;
    std::int16_t unnamed_38 = 0;
    std::uint32_t mask = 0;  // used-channel mask
    std::uint32_t unnamed_44 = 0;
    std::int16_t unnamed_48 = 0;
};

// Every field of a channel record, in file order.
struct ChannelRecord {
    std::int16_t fullscale = 0;
    std::int16_t offset = 0;
    double gain = 0.0;
    std::int16_t baseline = 0;
    std::int16_t unnamed_14 = 0;
    std::int32_t unnamed_16 = 0;
    std::int32_t unnamed_20 = 0;
};

// The bytes of a header: the general record, the channel records, then
// `gap` bytes of value gap_byte before the first event.
std::vector<unsigned char> encode_header(const GeneralRecord& general,
                                         const std::vector<ChannelRecord>& records, std::size_t gap,
                                         unsigned char gap_byte);

// Events as borrowed columns. Event e has sections[e] channel sections,
// taken in order from the section columns: a section writes its count field
// count[j] and is followed by the next pulses[j] pulse rows. Pulse row p
// writes first[p] and length[p], then the sample_count[p] samples
// samples[sample_offset[p]] …. The count and length fields are written as
// given, so that a section or a pulse may say something other than what
// follows it.
struct EventColumns {
    std::size_t nevents = 0;
    const std::int32_t* tag = nullptr;       // nevents
    const double* horpos = nullptr;          // nevents; null writes 0.0
    const std::int64_t* sections = nullptr;  // nevents
    std::size_t nsections = 0;
    const std::int16_t* count = nullptr;   // nsections
    const std::int64_t* pulses = nullptr;  // nsections
    std::size_t npulses = 0;
    const std::int32_t* first = nullptr;          // npulses
    const std::int32_t* length = nullptr;         // npulses
    const std::int64_t* sample_offset = nullptr;  // npulses
    const std::int64_t* sample_count = nullptr;   // npulses
    std::size_t nsamples = 0;                     // entries of samples
    const std::int16_t* samples = nullptr;
};

// Where the next event's sections and pulse rows start.
struct EventCursor {
    std::size_t section = 0;
    std::size_t row = 0;
};

// Appends the bytes of events [begin, end) to `out`, taking their sections
// and pulse rows from `at` on and advancing it. Each column entry is read
// once and checked as read: an event whose sections run past the section
// columns, a section whose pulses run past the pulse rows, or a pulse row
// whose samples lie outside `samples` throws std::invalid_argument naming
// the event, section or row.
void encode_events(const EventColumns& cols, std::size_t begin, std::size_t end, EventCursor& at,
                   std::vector<unsigned char>& out);

// Every byte of a file: the header, then all events. Throws
// std::invalid_argument as encode_events does, and when sections or pulse
// rows are left over after the last event.
std::vector<unsigned char> encode_file(const std::vector<unsigned char>& header,
                                       const EventColumns& cols);

// Writes the header, then all events, to `name` (created, or truncated if it
// exists), in pieces of a few MiB; returns the number of bytes written.
// Throws std::invalid_argument as encode_file does, VskOsError on a failed
// system call, and Interrupted when `stop` is raised between pieces. A
// failure leaves a partial file for the caller to remove.
std::int64_t write_file(const std::string& name, const std::vector<unsigned char>& header,
                        const EventColumns& cols, const std::atomic<bool>* stop);

}  // namespace korvane
