// Tests of the VSK writer without Python: the bytes it assembles, and a
// written file read back by the indexed core. Exit status 0 when all pass.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "common/stop_flag.hpp"
#include "vsk/batch.hpp"
#include "vsk/index.hpp"
#include "vsk/write.hpp"
#include "vsk_bytes.hpp"

using namespace korvane;
using vsk_test::Bytes;

// Checks the VSK writer in both directions. SampleEvents owns the event columns and lends them out
// as an EventColumns view, and encode_header and encode_file turn them into bytes that must equal
// a file assembled by hand. write_file then puts the same content on disk, where the indexed core
// reads it back. The remaining tests damage one column at a time and expect a message that names
// the event, section or row.
static bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// Two events over channels 0 and 2: overlapping pulses, an empty and a
// negative count, and a pulse of length 0.
struct SampleEvents {
    std::vector<std::int32_t> tag{7, -8};
    std::vector<double> horpos{1.5, -2.5};
    std::vector<std::int64_t> sections{2, 2};
    // One entry per section, in event order. count is the number written into the file, while
    // pulses says how many rows the section takes, so the -3 can be stored as it is and still take
    // no rows.
    std::vector<std::int16_t> count{2, 0, -3, 1};
    std::vector<std::int64_t> pulses{2, 0, 0, 1};
    std::vector<std::int32_t> first{2, 3, 40};
    std::vector<std::int32_t> length{3, 2, 0};
    // Each row names its samples by offset and count: rows 0 and 1 take [0, 3) and [3, 5), and row
    // 2 is empty at the end of the array.
    std::vector<std::int64_t> sample_offset{0, 3, 5};
    std::vector<std::int64_t> sample_count{3, 2, 0};
    std::vector<std::int16_t> samples{100, 102, 98, -32768, 32767};

    // The result points into this object's vectors. It stays usable while the object lives and no
    // vector is resized, and it must be taken after a test has changed an element if the sizes
    // matter.
    EventColumns columns() const {
        EventColumns c;
        c.nevents = tag.size();
        c.tag = tag.data();
        c.horpos = horpos.data();
        c.sections = sections.data();
        c.nsections = count.size();
        c.count = count.data();
        c.pulses = pulses.data();
        c.npulses = first.size();
        c.first = first.data();
        c.length = length.data();
        c.sample_offset = sample_offset.data();
        c.sample_count = sample_count.data();
        c.nsamples = samples.size();
        c.samples = samples.data();
        return c;
    }
};

static std::vector<unsigned char> sample_header() {
    GeneralRecord g;
    g.header_length = 50 + 2 * 24 - 4;
    g.nchannels = 3;
    g.sample_interval = 0.5e-9;
    g.nsamples = 16;
    // Mask 5 is binary 101, so out of 3 channels 0 and 2 are used, which matches the two channel
    // records passed below and the 2 * 24 in the length.
    g.mask = 5;
    return encode_header(g, {{100, -1, 0.5, 100, 0, 0, 0}, {200, -2, -2.0, -7, 0, 0, 0}}, 0, 0);
}

static void zeros(Bytes& b, int n) { b.data.insert(b.data.end(), static_cast<std::size_t>(n), 0); }

// The same file built field by field.
static Bytes expected_bytes() {
    Bytes b;
    // The general part adds up to 50 bytes: 20 here, 20 zeros, 4 for the mask and 6 zeros. Each
    // channel record is 14 bytes of values and 10 zeros.
    b.i32(50 + 2 * 24 - 4).i16(3).i16(0).f64(0.5e-9).i32(16);
    zeros(b, 20);
    b.u(5, 4);
    zeros(b, 6);
    b.i16(100).i16(-1).f64(0.5).i16(100);
    zeros(b, 10);
    b.i16(200).i16(-2).f64(-2.0).i16(-7);
    zeros(b, 10);
    b.i32(7).f64(1.5).i16(2);
    b.i32(2).i32(3).i16(100).i16(102).i16(98);
    b.i32(3).i32(2).i16(-32768).i16(32767);
    b.i16(0);
    // The pulse at 40 lies outside the 16 samples, but with length 0 it is written and later read
    // back without an error.
    b.i32(-8).f64(-2.5).i16(-3).i16(1).i32(40).i32(0);
    return b;
}

static void test_bytes_and_read_back() {
    const SampleEvents ev;
    const std::vector<unsigned char> head = sample_header();
    const std::vector<unsigned char> all = encode_file(head, ev.columns());
    CHECK(all == expected_bytes().data);

    const std::string name = "vsk_write_test_" + std::to_string(::getpid()) + ".vsk";
    CHECK(write_file(name, head, ev.columns(), nullptr) == static_cast<std::int64_t>(all.size()));
    VskSource src = open_source(name, default_max_event_bytes);
    VskIndex idx = start_index(src.header, src.header.pos_end);
    scan_events(src.fd->get(), src.header, idx, 1 << 20, false);
    CHECK(idx.complete && same_values(idx.tags, ev.tag));
    CHECK(src.header.channels == (std::vector<std::int32_t>{0, 2}));
    CHECK(src.header.channel_info[1].gain == -2.0 && src.header.channel_info[1].baseline == -7);
    const ChannelRows pick = all_channels(2);
    std::vector<std::int64_t> e(3), off(3);
    std::vector<std::int32_t> ch(3), first(3), len(3);
    std::vector<std::int16_t> raw(5);
    decode_pulses(src.fd->get(), src.header, idx, 0, 2, pick, 0,
                  {e.data(), ch.data(), first.data(), len.data(), off.data(), raw.data(), nullptr},
                  1);
    CHECK(e == (std::vector<std::int64_t>{0, 0, 1}));
    CHECK(ch == (std::vector<std::int32_t>{0, 0, 2}));
    CHECK(first == ev.first && len == ev.length && raw == ev.samples);
    std::remove(name.c_str());
}

static void test_bad_columns() {
    const std::vector<unsigned char> head = sample_header();
    {
        SampleEvents ev;
        // Sections take rows one after another: the first three use rows 0 and 1, so the last
        // starts at row 2 and would need rows 2 and 3 of 3.
        ev.pulses[3] = 2;  // one more row than there is
        CHECK(contains(thrown<std::invalid_argument>([&] { encode_file(head, ev.columns()); }),
                       "event 1, section 1: 2 pulse rows from 2, but there are 3"));
    }
    {
        SampleEvents ev;
        // Event 0 takes sections 0 and 1, so event 1 would need sections 2 to 4 when the last one
        // is 3.
        ev.sections[1] = 3;
        CHECK(contains(thrown<std::invalid_argument>([&] { encode_file(head, ev.columns()); }),
                       "event 1: 3 sections from 2, but there are 4"));
    }
    {
        SampleEvents ev;
        ev.sample_offset[1] = 4;  // samples [4, 6) of 5
        CHECK(contains(thrown<std::invalid_argument>([&] { encode_file(head, ev.columns()); }),
                       "pulse row 1: samples [4, 4 + 2) outside the 5 samples"));
        ev.sample_offset[1] = -1;
        CHECK(contains(thrown<std::invalid_argument>([&] { encode_file(head, ev.columns()); }),
                       "pulse row 1"));
    }
    {
        SampleEvents ev;
        // Leftover rows are refused as well, since they would otherwise be missing from the file
        // without notice.
        ev.pulses[3] = 0;  // the last row belongs to no section
        CHECK(contains(thrown<std::invalid_argument>([&] { encode_file(head, ev.columns()); }),
                       "1 pulse rows from row 2 belong to no section"));
    }
    {
        SampleEvents ev;
        CHECK(thrown<VskOsError>([&] {
                  write_file("no_such_dir_for_vsk_write/x.vsk", head, ev.columns(), nullptr);
              }) != "");
        // The flag is already set before the call, so the write must end in Interrupted. The
        // remove afterwards clears away a file that may have been started.
        std::atomic<bool> stop{true};
        CHECK(thrown<Interrupted>(
                  [&] { write_file("vsk_write_stopped.vsk", head, ev.columns(), &stop); }) != "");
        std::remove("vsk_write_stopped.vsk");
    }
}

int main() {
    test_bytes_and_read_back();
    test_bad_columns();
    return check_status();
}
