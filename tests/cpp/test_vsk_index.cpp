// Tests of the indexed VSK core without Python. Exit status 0 when all checks pass.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "vsk/batch.hpp"
#include "vsk/format.hpp"
#include "vsk/index.hpp"
#include "vsk/pulse_columns.hpp"
#include "vsk_bytes.hpp"

using namespace korvane;
using vsk_test::Bytes;

// Checks the indexed VSK core on real files, often against the stream decoder. A test writes bytes
// through DiskFile, opens them with open_source, and builds a VskIndex by calling scan_events
// until it is complete. The index then tells decode_waves, count_pulses and decode_pulses where
// events and sections lie, so it must be finished before they run. The pulse columns they fill are
// in turn the input of pulse_values and pulse_waves. Damaged files and columns must be refused
// with a message that names the place.
static bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// A file on disk holding the bytes; removed at the end.
struct DiskFile {
    std::string name;
    // The name is made of the tag and the process id, so two DiskFile objects alive at the same
    // time need different tags, or they would share one file and the first destructor would remove
    // it.
    explicit DiskFile(const std::vector<unsigned char>& data, const char* tag = "f") {
        name = "vsk_index_test_" + std::string(tag) + "_" + std::to_string(::getpid()) + ".vsk";
        std::FILE* f = std::fopen(name.c_str(), "wb");
        // An empty vector may have a null data pointer, so nothing is written and the file stays
        // at 0 bytes.
        if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    ~DiskFile() { std::remove(name.c_str()); }
};

// n = 4, mask 13: channels 0, 2, 3 with 16 samples.
static Bytes three_channels(std::int32_t nsamples = 16) {
    Bytes b = vsk_test::general(50 + 3 * 24 - 4, 4, 0.5e-9, nsamples, 13);
    vsk_test::channel_record(b, 100, -1, 0.5, 100);
    vsk_test::channel_record(b, 200, -2, -2.0, -7);
    vsk_test::channel_record(b, 300, -3, 1.0, 0);
    return b;
}

// Appends one pulse as it is stored: first index, length, then the raw samples. The length is
// taken from the vector, so pulses whose length is to disagree with their samples are written by
// hand.
static void pulse(Bytes& b, std::int32_t first, const std::vector<int>& samples) {
    b.i32(first).i32(static_cast<std::int32_t>(samples.size()));
    for (int s : samples) b.i16(s);
}

// Three events: overlapping pulses, an empty and a negative count, a pulse of
// length 0 with a first index far outside, and an event with no pulses.
static Bytes sample_file() {
    // The header ends at byte 122 and the events take 54, 42 and 18 bytes, so they start at 122,
    // 176 and 218 and the file ends at 236.
    Bytes b = three_channels();
    b.i32(7).junk(8);
    b.i16(2);
    pulse(b, 2, {100, 102, 98});
    pulse(b, 3, {110, 90});
    b.i16(0);
    b.i16(1);
    pulse(b, 15, {-5});
    b.i32(-8).junk(8);
    b.i16(-2);
    b.i16(1);
    b.i32(1000).i32(0);
    b.i16(1);
    pulse(b, 0, {1, 2, 3, 4});
    b.i32(9).junk(8);
    b.i16(0).i16(0).i16(0);
    return b;
}

static VskSource open_ok(const DiskFile& f) { return open_source(f.name, default_max_event_bytes); }

// Scans in steps until the index is complete. Each call carries on from the state kept in idx, so
// the result must not depend on the budget. With drop set, an event cut by the end of the file is
// left out instead of raising.
static VskIndex full_index(const VskSource& src, std::int64_t budget = 1 << 20, bool drop = false) {
    VskIndex idx = start_index(src.header, src.header.pos_end);
    while (!idx.complete) scan_events(src.fd->get(), src.header, idx, budget, drop);
    return idx;
}

// Dense waves of every event through the stream decoder.
static std::vector<double> stream_waves(const std::string& name, std::vector<std::int32_t>& tags) {
    std::FILE* f = open_stream(name);
    const VskHeader h = read_header(f);
    seek_first_event(f, h);
    std::vector<double> all;
    while (event_follows(f)) {
        // A fresh zeroed buffer per event keeps samples of the previous event out of the gaps
        // between pulses.
        std::vector<double> w(event_wave_size(h), 0.0);
        tags.push_back(read_event(f, h, w.data(), w.size()));
        all.insert(all.end(), w.begin(), w.end());
    }
    std::fclose(f);
    return all;
}

static void test_index_and_decode() {
    const Bytes b = sample_file();
    DiskFile f(b.data);
    const VskSource src = open_ok(f);
    CHECK(src.header.channels == (std::vector<std::int32_t>{0, 2, 3}));
    for (std::int64_t budget : {std::int64_t{1}, std::int64_t{20}, std::int64_t{1} << 20}) {
        const VskIndex idx = full_index(src, budget);
        CHECK(idx.size() == 3);
        CHECK(same_values(idx.tags, std::vector<std::int32_t>{7, -8, 9}));
        CHECK(idx.offsets[0] == 122);
        CHECK(idx.end_of_events == static_cast<std::int64_t>(b.data.size()));
        CHECK(
            same_values(idx.section_pulses, std::vector<std::int32_t>{2, 0, 1, 0, 1, 1, 0, 0, 0}));
        CHECK(
            same_values(idx.section_samples, std::vector<std::int64_t>{5, 0, 1, 0, 0, 4, 0, 0, 0}));
    }
    const VskIndex idx = full_index(src);
    std::vector<std::int32_t> tags;
    const std::vector<double> ref = stream_waves(f.name, tags);
    CHECK(same_values(tags, idx.tags));
    for (unsigned threads : {1u, 2u, 3u, 0u}) {
        std::vector<double> out(ref.size(), -1.0);
        decode_waves(src.fd->get(), src.header, idx, 0, 3, all_channels(3), out.data(), threads);
        CHECK(std::memcmp(out.data(), ref.data(), ref.size() * sizeof(double)) == 0);
    }
    // Channels 3 and 0, in that order, of event 0.
    ChannelRows pick;
    pick.rows = {1, -1, 0};
    pick.nrows = 2;
    std::vector<float> two(2 * 16, -1.0f);
    decode_waves(src.fd->get(), src.header, idx, 0, 1, pick, two.data(), 1);
    for (int j = 0; j < 16; ++j) {
        CHECK(two[j] == static_cast<float>(ref[2 * 16 + j]));
        CHECK(two[16 + j] == static_cast<float>(ref[j]));
    }

    // Pulses, all channels: rows in file order, the length-0 one included.
    const PulseTotals t = count_pulses(idx, 0, 3, all_channels(3));
    CHECK(t.pulses == 5 && t.samples == 10);
    for (unsigned threads : {1u, 3u}) {
        std::vector<std::int64_t> ev(5), off(5);
        std::vector<std::int32_t> ch(5), first(5), len(5);
        std::vector<std::int16_t> raw(10);
        std::vector<double> val(10);
        decode_pulses(
            src.fd->get(), src.header, idx, 0, 3, all_channels(3), 100,
            {ev.data(), ch.data(), first.data(), len.data(), off.data(), raw.data(), val.data()},
            threads);
        CHECK(ev == (std::vector<std::int64_t>{100, 100, 100, 101, 101}));
        CHECK(ch == (std::vector<std::int32_t>{0, 0, 3, 2, 3}));
        CHECK(first == (std::vector<std::int32_t>{2, 3, 15, 1000, 0}));
        CHECK(len == (std::vector<std::int32_t>{3, 2, 1, 0, 4}));
        CHECK(off == (std::vector<std::int64_t>{0, 3, 5, 6, 6}));
        CHECK(raw == (std::vector<std::int16_t>{100, 102, 98, 110, 90, -5, 1, 2, 3, 4}));
        CHECK(val[0] == 0.0 && val[1] == 1.0 && val[2] == -1.0 && val[5] == -5.0);
    }
}

// The values and the dense form computed from pulse columns in memory are
// the decoders' bit for bit; a pulse outside the batch is refused by number.
static void test_pulse_columns() {
    const Bytes b = sample_file();
    DiskFile f(b.data, "columns");
    const VskSource src = open_ok(f);
    const VskIndex idx = full_index(src);
    std::vector<std::int32_t> tags;
    const std::vector<double> ref = stream_waves(f.name, tags);
    std::vector<std::int64_t> ev(5), off(5);
    std::vector<std::int32_t> ch(5), first(5), len(5);
    std::vector<std::int16_t> raw(10);
    std::vector<double> val(10);
    decode_pulses(
        src.fd->get(), src.header, idx, 0, 3, all_channels(3), 40,
        {ev.data(), ch.data(), first.data(), len.data(), off.data(), raw.data(), val.data()}, 1);
    // In another order than the header's: the lookup is by channel number.
    const PulseCalibration cal{{3, 0, 2}, {1.0, 0.5, -2.0}, {0.0, 100.0, -7.0}};
    // The view holds bare pointers into the vectors above, so they must outlive it and must not be
    // resized. The change to off further down is seen through it.
    PulseView v;
    v.event = ev.data();
    v.channel = ch.data();
    v.first = first.data();
    v.length = len.data();
    v.offset = off.data();
    v.npulses = 5;
    v.samples = raw.data();
    v.nsamples_total = 10;
    std::vector<double> values(10, -1.0);
    pulse_values(v, cal, values.data());
    CHECK(std::memcmp(values.data(), val.data(), sizeof(double) * 10) == 0);

    DenseLayout layout;
    // The base must match the 40 given to decode_pulses: an event's row in the dense array is its
    // number minus event_base.
    layout.event_base = 40;
    layout.nevents = 3;
    layout.channels = {0, 2, 3};
    layout.nsamples = 16;
    std::vector<double> dense(ref.size(), 0.0);
    pulse_waves(v, cal, layout, dense.data());
    CHECK(std::memcmp(dense.data(), ref.data(), ref.size() * sizeof(double)) == 0);
    // Event 0's pulses of channel 0 overlap at sample 3 and 4: the later wins.
    CHECK(dense[3] == 0.5 * (110 - 100) && dense[4] == 0.5 * (90 - 100));

    // Runs pulse_waves with one altered argument and returns the message, or an empty string if
    // nothing was thrown. The output is sized from the layout under test, for 3 events of 16
    // samples.
    const auto refused = [&](const PulseCalibration& c, const DenseLayout& l) {
        std::vector<double> out(3 * l.channels.size() * 16, 0.0);
        return thrown<std::invalid_argument>([&] { pulse_waves(v, c, l, out.data()); });
    };
    CHECK(contains(refused({{0, 2}, {1.0, 1.0}, {0.0, 0.0}}, layout),
                   "pulse 2: channel 3 has no calibration (calibrated: [0, 2])"));
    DenseLayout later = layout;
    later.event_base = 41;
    CHECK(contains(refused(cal, later), "pulse 0: event 40 outside the batch's events [41, 44)"));
    DenseLayout two = layout;
    two.channels = {0, 2};  // pulse 3 of channel 2 has no samples, and no place is needed
    CHECK(contains(refused(cal, two), "pulse 2: channel 3 is not a channel of the batch"));
    DenseLayout short_rows = layout;
    // Pulse 2 sits on sample 15, the last of 16, so a waveform one sample shorter is enough to
    // push it out.
    short_rows.nsamples = 15;
    CHECK(contains(refused(cal, short_rows),
                   "pulse 2: samples [15, 16) of the waveform outside its 15 samples"));
    off[4] = 7;  // samples [7, 11) past the 10 there are
    CHECK(contains(thrown<std::invalid_argument>([&] { pulse_values(v, cal, values.data()); }),
                   "pulse 4: samples [7, 11) outside the 10 samples"));
}

static void test_empty_and_cut_files() {
    // No events; and a first event beyond the end of the file.
    for (std::int32_t length : {50 + 3 * 24 - 4, 5000}) {
        Bytes b = three_channels();
        std::memcpy(b.data.data(), &length, 4);
        DiskFile f(b.data);
        const VskSource src = open_ok(f);
        const VskIndex idx = full_index(src);
        CHECK(idx.complete && idx.size() == 0);
    }
    // A cut at every byte: the complete events are kept with drop, the cut
    // one raises without; a cut between events is a shorter, sound file.
    const Bytes whole = sample_file();
    DiskFile full(whole.data, "whole");
    const VskIndex ref = full_index(open_ok(full));
    // The cuts start at 122, so the header stays whole and the events alone are damaged.
    for (std::size_t cut = 122; cut < whole.data.size(); ++cut) {
        std::vector<unsigned char> part(whole.data.begin(),
                                        whole.data.begin() + static_cast<std::ptrdiff_t>(cut));
        DiskFile f(part, "cut");
        const VskSource src = open_ok(f);
        std::size_t complete = 0;
        while (complete < ref.size() && ref.event_end(complete) <= static_cast<std::int64_t>(cut))
            ++complete;
        // A cut is on a boundary when it falls at the header's end or at the end of the last
        // complete event. At 176, complete is 1 and event 0 ends there; at 177 it is not. The
        // inner conditional keeps the index from going below zero when complete is 0.
        const bool boundary = cut == 122 || ref.event_end(complete - (complete ? 1 : 0)) ==
                                                static_cast<std::int64_t>(cut);
        const std::string msg = thrown<VskTruncatedError>([&] { full_index(src); });
        CHECK(boundary == msg.empty());
        if (!boundary)
            CHECK(
                contains(msg, "runs past the end of the file (" + std::to_string(cut) + " bytes)"));
        const VskIndex idx = full_index(src, 1 << 20, true);
        CHECK(idx.size() == complete);
        CHECK(idx.dropped == !boundary);
        // The dropped event starts where the complete ones stop, so a cut at 177 reports offset
        // 176.
        if (!boundary) CHECK(idx.dropped_offset == ref.offsets[complete]);
    }
}

static void test_strict_checks() {
    // A pulse past its waveform, and a negative length.
    struct BadPulse {
        std::int32_t first, length;
        const char* message;
    };
    for (const BadPulse& c : {BadPulse{14, 3, "pulse [14, 17) of channel 0 outside 16 samples"},
                              BadPulse{-1, 2, "pulse [-1, 1) of channel 0 outside 16 samples"},
                              BadPulse{0, -4, "pulse of channel 0 with negative length -4"}}) {
        Bytes b = three_channels();
        // A sound first event of 12 + 3 * 2 = 18 bytes puts the bad one at byte 140 and gives it
        // number 1, so the message has to carry the right position.
        b.i32(1).junk(8).i16(0).i16(0).i16(0);
        b.i32(2).junk(8).i16(1).i32(c.first).i32(c.length);
        // The samples are written in full, so the range of the pulse is at fault and not a short
        // file.
        for (int i = 0; i < (c.length > 0 ? c.length : 0); ++i) b.i16(0);
        b.i16(0).i16(0);
        DiskFile f(b.data);
        const VskSource src = open_ok(f);
        const std::string msg = thrown<VskContentError>([&] { full_index(src); });
        CHECK(contains(msg, std::string("event 1 at byte 140: ") + c.message));
    }
    // Header checks.
    struct BadHeader {
        std::vector<unsigned char> data;
        std::int64_t max_event_bytes;
        const char* message;
    };
    Bytes small = three_channels();
    // This is the size for two records, 94 + 4 = 98 bytes, while the mask selects three channels
    // that need 122.
    const std::int32_t too_small = 50 + 2 * 24 - 4;
    std::memcpy(small.data.data(), &too_small, 4);
    std::vector<unsigned char> short_header = three_channels().data;
    short_header.resize(100);
    const std::vector<BadHeader> cases{
        {{}, default_max_event_bytes, "the file is empty"},
        {std::vector<unsigned char>(49, 'x'), default_max_event_bytes,
         "49 bytes, shorter than the 50-byte"},
        {short_header, default_max_event_bytes,
         "3 channel records needs 122 bytes, the file has 100"},
        {small.data, default_max_event_bytes,
         "header size 98 (length field at byte 0) is too small"},
        {three_channels(-1).data, default_max_event_bytes, "negative number of samples -1"},
        {three_channels(1 << 29).data, default_max_event_bytes,
         "12,884,901,888 bytes, more than max_event_bytes = 268,435,456"},
        {three_channels(16).data, 383, "3 channels x 16 samples"},
    };
    for (const BadHeader& c : cases) {
        DiskFile f(c.data);
        const std::string msg =
            thrown<VskContentError>([&] { open_source(f.name, c.max_event_bytes); });
        if (!contains(msg, c.message)) std::fprintf(stderr, "message: %s\n", msg.c_str());
        CHECK(contains(msg, c.message));
    }
    DiskFile ok(three_channels(16).data);
    // 3 x 16 doubles take 384 bytes, so the limit itself is accepted, while 383 in the list above
    // is one too few.
    CHECK(thrown<VskContentError>([&] { open_source(ok.name, 384); }).empty());
    CHECK(thrown<VskOsError>([&] { open_source("no/such/file.vsk", 1); }) == std::strerror(ENOENT));
}

static void test_no_channels() {
    // With no used channel an event is its tag; horpos may be cut by the end
    // of the file, which the stream decoder accepts too.
    Bytes b = vsk_test::general(50 - 4, 0, 1e-9, 16, 0);
    b.i32(5).junk(8).i32(6).junk(3);
    DiskFile f(b.data);
    const VskIndex idx = full_index(open_ok(f));
    std::vector<std::int32_t> tags;
    stream_waves(f.name, tags);
    CHECK(same_values(idx.tags, tags));
    CHECK(same_values(idx.tags, std::vector<std::int32_t>{5, 6}));
}

static void test_threads_do_not_change_results() {
    // About 2 MB of events, enough for several threads of at least 256 KiB.
    Bytes b = three_channels(3000);
    for (int e = 0; e < 300; ++e) {
        b.i32(e).junk(8);
        for (int c = 0; c < 3; ++c) {
            // The count runs through 0, 1 and 2 with the event and the channel, so each event has
            // three pulses, with the empty section on a changing channel.
            const int m = (e + c) % 3;
            b.i16(m);
            for (int p = 0; p < m; ++p) {
                // Lengths run from 500 to 944 and starts reach at most 1299, so the pulses stay
                // inside the 3000 samples and two pulses of one channel do not overlap.
                std::vector<int> samples(static_cast<std::size_t>(500 + 37 * ((e * 7 + p) % 13)));
                for (std::size_t j = 0; j < samples.size(); ++j) {
                    samples[j] = static_cast<int>((e * 131 + c * 17 + p * 7 + j * 3) % 4001) - 2000;
                }
                pulse(b, p * 1000 + (e % 300), samples);
            }
        }
    }
    DiskFile f(b.data, "threads");
    const VskSource src = open_ok(f);
    const VskIndex idx = full_index(src);
    CHECK(idx.size() == 300);
    const std::size_t wave = 3 * 3000;
    // The range starts at event 10 and ends before 290, so threads must also split a part of the
    // index that does not begin at 0.
    const PulseTotals t = count_pulses(idx, 10, 290, all_channels(3));
    std::vector<double> ref_w;
    std::vector<std::int16_t> ref_raw;
    std::vector<std::int64_t> ref_off;
    // 1 has to come first: that pass stores the reference, and the others would otherwise be
    // compared with empty vectors.
    for (unsigned threads : {1u, 2u, 3u, 8u, 0u}) {
        std::vector<double> w(280 * wave, -1.0);
        decode_waves(src.fd->get(), src.header, idx, 10, 290, all_channels(3), w.data(), threads);
        std::vector<std::int64_t> ev(t.pulses), off(t.pulses);
        std::vector<std::int32_t> ch(t.pulses), first(t.pulses), len(t.pulses);
        std::vector<std::int16_t> raw(t.samples);
        decode_pulses(
            src.fd->get(), src.header, idx, 10, 290, all_channels(3), 0,
            {ev.data(), ch.data(), first.data(), len.data(), off.data(), raw.data(), nullptr},
            threads);
        if (threads == 1) {
            ref_w = w;
            ref_raw = raw;
            ref_off = off;
            continue;
        }
        CHECK(std::memcmp(w.data(), ref_w.data(), w.size() * sizeof(double)) == 0);
        CHECK(raw == ref_raw);
        CHECK(off == ref_off);
    }
}

int main() {
    test_index_and_decode();
    test_threads_do_not_change_results();
    test_pulse_columns();
    test_empty_and_cut_files();
    test_strict_checks();
    test_no_channels();
    // These values lie around the grouping limit: three digits take no comma, four take one, and a
    // minus sign is not counted as a digit.
    CHECK(with_commas(0) == "0" && with_commas(999) == "999" && with_commas(1000) == "1,000" &&
          with_commas(-1234567) == "-1,234,567");
    return check_status();
}
