// Tests of the VSK decoder without Python. Exit status 0 when all checks pass.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "common/calibration.hpp"
#include "vsk/format.hpp"
#include "vsk_bytes.hpp"

using namespace korvane;
using vsk_test::Bytes;

// Checks the VSK stream decoder against small files built byte by byte in memory. The file tests
// fill a Bytes buffer and hand it to FileGuard, which opens it as a stream and closes it at the
// end of the scope. They then call read_header, event_wave_size, seek_first_event and read_event
// in that order: the header supplies the channels, calibration and sample count the later calls
// need, and the stream position carries over between calls. Expected failures are caught by thrown
// and compared by their exact message.
struct FileGuard {
    std::FILE* f;
    explicit FileGuard(const Bytes& b) : f(vsk_test::as_file(b.data)) {}
    ~FileGuard() {
        if (f) std::fclose(f);
    }
};

// n = 4, mask 13: channels 0, 2, 3, with 16 samples and the given events.
static Bytes three_channel_file() {
    // The stored length leaves out 4 bytes: 50 general bytes and three 24-byte records make 122,
    // so 118 is written and the first event starts at byte 122.
    Bytes b = vsk_test::general(50 + 3 * 24 - 4, 4, 0.5e-9, 16, 13);
    vsk_test::channel_record(b, 100, -1, 0.5, 100);
    vsk_test::channel_record(b, 200, -2, -2.0, -7);
    vsk_test::channel_record(b, 300, -3, 1.0, 0);
    return b;
}

static void test_used_channels() {
    // 13 is binary 1101, so bits 0, 2 and 3 are set; with n = 2 on the next line, bits 2 and 3
    // fall outside the range.
    CHECK((used_channels(4, 13) == std::vector<std::int32_t>{0, 2, 3}));
    CHECK((used_channels(2, 13) == std::vector<std::int32_t>{0}));
    CHECK(used_channels(0, 13).empty());
    CHECK(used_channels(-5, 0xFFFFFFFFu).empty());
    // The mask has 32 bits, so a larger n cannot yield more than 32 channels.
    CHECK(used_channels(32767, 0xFFFFFFFFu).size() == 32);
    CHECK((used_channels(40, 0x80000000u) == std::vector<std::int32_t>{31}));
}

static void test_header() {
    Bytes b = three_channel_file();
    FileGuard g(b);
    const VskHeader h = read_header(g.f);
    CHECK(h.pos_begin == 122);
    CHECK(h.pos_end == 122);
    CHECK(h.sample_interval == 0.5e-9);
    CHECK(h.nsamples == 16);
    CHECK((h.channels == std::vector<std::int32_t>{0, 2, 3}));
    CHECK(h.channel_info.size() == 3);
    CHECK(h.channel_info[1].fullscale == 200 && h.channel_info[1].offset == -2);
    CHECK(h.channel_info[1].gain == -2.0 && h.channel_info[1].baseline == -7);
    // Reading the header leaves the stream just behind the last channel record, the same place as
    // pos_end.
    CHECK(std::ftell(g.f) == 122);

    // The first-event position is a 64-bit sum.
    Bytes big = vsk_test::general(0x7FFFFFFF, 0, 1.0, 0, 0);
    FileGuard gb(big);
    CHECK(read_header(gb.f).pos_begin == 0x80000003LL);
}

static void test_truncated_header() {
    const Bytes full = three_channel_file();
    for (std::size_t size = 0; size < full.data.size(); ++size) {
        Bytes cut;
        cut.data.assign(full.data.begin(), full.data.begin() + static_cast<long>(size));
        FileGuard g(cut);
        const std::string msg = thrown<ReadError>([&] { read_header(g.f); });
        // Only a cut within the unnamed fields after the last baseline is never read.
        const bool tail = size >= 122 - 10;
        // Of each 24-byte record the first 14 bytes are decoded, so byte 111 is the last one
        // needed and a cut at 112 or later still gives a header. An empty message means nothing
        // was thrown.
        CHECK(msg == (tail ? "" : "Fail to read a block: 0!"));
    }
}

// Decodes a file that must hold exactly one event: event_follows has to be true before the read
// and false after it.
static std::vector<double> decode_one(const Bytes& b, std::int32_t* tag = nullptr) {
    FileGuard g(b);
    const VskHeader h = read_header(g.f);
    // The buffer starts at zero because read_event fills in pulse samples, and the tests expect
    // 0.0 wherever no pulse lies.
    std::vector<double> waves(event_wave_size(h), 0.0);
    seek_first_event(g.f, h);
    CHECK(event_follows(g.f));
    const std::int32_t t = read_event(g.f, h, waves.data(), waves.size());
    if (tag) *tag = t;
    CHECK(!event_follows(g.f));
    return waves;
}

static void test_event() {
    Bytes b = three_channel_file();
    b.i32(-123456).f64(1e300);  // tag, horpos
    // channel 0: the 10/3 example, and an overlapping later pulse
    b.i16(2).i32(10).i32(3).i16(100).i16(102).i16(98).i32(12).i32(2).i16(104).i16(90);
    // channel 2: negative count, no pulses follow
    b.i16(-3);
    // channel 3: extreme samples at both ends, and a pulse of length 0 out of range
    b.i16(3).i32(0).i32(1).i16(-32768).i32(15).i32(1).i16(32767).i32(-9).i32(0);
    std::int32_t tag = 0;
    const std::vector<double> w = decode_one(b, &tag);
    CHECK(tag == -123456);
    CHECK(w.size() == 48);
    // With gain 0.5 and baseline 100, the first pulse gives 0, 1, -1 at samples 10 to 12. The
    // second starts at 12 with 104 and 90, so 2.0 replaces the -1 and -5.0 follows.
    CHECK(w[9] == 0.0 && w[10] == 0.0 && w[11] == 1.0 && w[12] == 2.0 && w[13] == -5.0);
    CHECK(w[14] == 0.0);
    for (int i = 16; i < 32; ++i) CHECK(w[i] == 0.0);
    // Channel 3 is the third row, so its samples 0 and 15 are at 32 and 47. Its length-0 pulse at
    // -9 is accepted although that index is outside the waveform.
    CHECK(w[32] == -32768.0 && w[47] == 32767.0 && w[33] == 0.0);
}

static void test_bad_pulses() {
    struct bad {
        std::int32_t first, length;
    };
    // The cases sit just past each edge of 16 samples, such as 14 + 3 = 17. The large ones would
    // wrap in a 32-bit sum: 0x7FFFFFFF twice gives -2, which would look as if it fitted.
    const bad cases[] = {{0, -1},         {-1, 1},
                         {14, 3},         {0, 17},
                         {16, 1},         {0x7FFFFFFF, 0x7FFFFFFF},
                         {0x7FFFFFFF, 1}, {-0x7FFFFFFF - 1, 2}};
    for (const bad& c : cases) {
        Bytes b = three_channel_file();
        b.i32(1).f64(0).i16(1).i32(c.first).i32(c.length).i16(0).i16(0).i16(0).i16(0);
        FileGuard g(b);
        const VskHeader h = read_header(g.f);
        std::vector<double> w(event_wave_size(h), 0.0);
        seek_first_event(g.f, h);
        const std::string msg =
            thrown<PulseRangeError>([&] { read_event(g.f, h, w.data(), w.size()); });
        CHECK(msg == "Partial pulse does not fit in the waveform: first index " +
                         std::to_string(c.first) + ", length " + std::to_string(c.length) +
                         ", number of samples 16!");
    }

    // A negative sample count passes read_header and is refused when the wave size is asked for.
    Bytes neg = vsk_test::general(46, 1, 1.0, -5, 1);
    vsk_test::channel_record(neg, 0, 0, 1.0, 0);
    FileGuard g(neg);
    const VskHeader h = read_header(g.f);
    CHECK(thrown<NsamplesError>([&] { event_wave_size(h); }) == "Negative number of samples: -5!");
}

static void test_truncated_events() {
    // One channel of 10000 samples, one pulse of 9000 samples (more than one read piece).
    Bytes b = vsk_test::general(70, 1, 1.0, 10000, 1);
    vsk_test::channel_record(b, 0, 0, 1.0, 0);
    const std::size_t event = b.data.size();
    b.i32(7).f64(0).i16(1).i32(5).i32(9000);
    for (int i = 0; i < 9000; ++i) b.i16(i - 4500);
    struct cut {
        std::size_t at;
        std::string msg;
    };
    // Offsets count from the start of the event: tag at 0, horpos at 4, pulse count at 12, first
    // index at 14, length at 18, samples from 22. The message gives the number of whole elements
    // read, so a cut at 19 reports 1: the first index was complete, the length was not.
    const cut cuts[] = {{2, "Fail to read a block: 0!"},
                        {8, "Fail to read a block: 0!"},
                        {13, "Fail to read a block: 0!"},
                        {14, "Fail to read a block: 0!"},
                        {19, "Fail to read a block: 1!"},
                        {22, "Fail to read a block: 0!"},
                        {22 + 2 * 8191 + 1, "Fail to read a block: 8191!"},
                        {22 + 2 * 8999, "Fail to read a block: 8999!"}};
    for (const cut& c : cuts) {
        Bytes t;
        t.data.assign(b.data.begin(), b.data.begin() + static_cast<long>(event + c.at));
        FileGuard g(t);
        const VskHeader h = read_header(g.f);
        std::vector<double> w(event_wave_size(h), 0.0);
        seek_first_event(g.f, h);
        // Even two bytes of a tag count as a following event, so the cut is reported by read_event
        // and not taken for the end.
        CHECK(event_follows(g.f));
        CHECK(thrown<ReadError>([&] { read_event(g.f, h, w.data(), w.size()); }) == c.msg);
    }
    const std::vector<double> w = decode_one(b);
    CHECK(w[4] == 0.0 && w[5] == -4500.0 && w[9004] == 4499.0 && w[9005] == 0.0);
}

static void test_no_channels_and_end() {
    // With n = 0 the full mask selects no channel, so an event has no sections and the wave buffer
    // may be null.
    Bytes b = vsk_test::general(46, 0, 1.0, 8, 0xFFFFFFFFu);
    b.i32(5).junk(3);  // an event cut inside horpos still has its tag
    FileGuard g(b);
    const VskHeader h = read_header(g.f);
    CHECK(h.channels.empty() && event_wave_size(h) == 0);
    seek_first_event(g.f, h);
    CHECK(event_follows(g.f));
    CHECK(read_event(g.f, h, nullptr, 0) == 5);
    CHECK(!event_follows(g.f));

    // The first event would be at -20 + 4 = -16, a position that seeking cannot reach.
    Bytes neg = vsk_test::general(-20, 0, 1.0, 8, 0);
    FileGuard gn(neg);
    const VskHeader hn = read_header(gn.f);
    CHECK(thrown<SeekError>([&] { seek_first_event(gn.f, hn); }) == "Fail to seek a position: -1!");
}

static void test_streams() {
    CHECK(open_stream("/nonexistent/dir/file.vsk") == nullptr);
    // The explicit size of 11 keeps the zero byte and the x in the string. Passed on as a plain C
    // string, it would open /dev/null.
    CHECK(open_stream(std::string("/dev/null\0x", 11)) == nullptr);
    std::FILE* f = open_stream("/dev/null");
    CHECK(f != nullptr);
    if (f) close_stream(f);
    CHECK(CloseError(-1).what() == std::string("Fail to close a file: -1!"));
}

// The calibration in double gives, bit for bit, the difference taken in
// integers that the stream decoder once used for a header's int16 baseline:
// every sample, extreme baselines, and gains of every size and sign.
static void test_calibration_in_double_equals_integer_difference() {
    int differ = 0;
    for (std::int32_t b : {-32768, -1, 0, 100, 32767}) {
        for (double g : {0.25, 1.0 / 3.0, -0.7, 1e-300, 1e300, 5e-324}) {
            for (std::int32_t s = -32768; s <= 32767; ++s) {
                const double got = korvane::calibrated(s, g, static_cast<double>(b));
                const double want = g * static_cast<double>(s - b);
                // Comparing bytes also tells -0.0 from 0.0, which == would treat as equal.
                // Differences are counted so that nearly two million combinations end in one
                // check.
                if (std::memcmp(&got, &want, sizeof got) != 0) ++differ;
            }
        }
    }
    CHECK(differ == 0);
}

int main() {
    test_calibration_in_double_equals_integer_difference();
    test_used_channels();
    test_header();
    test_truncated_header();
    test_event();
    test_bad_pulses();
    test_truncated_events();
    test_no_channels_and_end();
    test_streams();
    return check_status();
}
