// Fuzz target of the edge finder: any bytes, read as discriminator settings,
// a calibration and a batch of pulses, must give edges (the same on one
// thread as on three, in order, matched without fault) or be refused with
// std::invalid_argument; never a crash, a sanitizer report or a hang.
// Build with libFuzzer: clang++ -fsanitize=fuzzer,address,undefined.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "edges/edges.hpp"

namespace {

// Reads the input front to back; zeros once it runs out.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::int16_t i16() {
        const unsigned lo = byte();
        const unsigned hi = byte();
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8));
    }
    bool done() const { return at >= size; }
};

// A number of a kind the settings meet: ordinary, zero, huge, tiny or not finite.
double number(Reader& r, double scale) {
    const std::uint8_t kind = r.byte();
    switch (kind % 16) {
        case 0: return 0.0;
        case 1: return std::numeric_limits<double>::infinity();
        case 2: return -std::numeric_limits<double>::infinity();
        case 3: return std::numeric_limits<double>::quiet_NaN();
        case 4: return 1e300;
        case 5: return 5e-324;
        default: return static_cast<double>(r.i16()) * scale;
    }
}

korvane::EdgeParams params(Reader& r) {
    korvane::EdgeParams p;
    p.method = static_cast<korvane::EdgeMethod>(r.byte() % 3);
    p.fraction = (r.byte() % 255 + 1) / 255.0;
    p.delay = (r.byte() % 64) / 4.0;
    p.threshold = std::fabs(number(r, 1.0 / 8));
    if (!(p.threshold > 0.0) || !std::isfinite(p.threshold)) p.threshold = 1.0;
    p.walk = static_cast<double>(static_cast<std::int8_t>(r.byte())) / 4.0;
    p.dead_time = (r.byte() % 32) / 2.0;
    p.polarity = r.byte() & 1 ? -1 : 1;
    return p;
}

bool same(const korvane::EdgeColumns& a, const korvane::EdgeColumns& b) {
    auto bits = [](const auto& x, const auto& y) {
        return x.size() == y.size() &&
               (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0);
    };
    return bits(a.event, b.event) && bits(a.channel, b.channel) && bits(a.time, b.time) &&
           bits(a.amplitude, b.amplitude) && bits(a.integral, b.integral) && bits(a.pulse, b.pulse);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader r{data, size};
    korvane::ChannelSetup setup;
    const int nchannels = 1 + r.byte() % 2;
    for (int c = 0; c < nchannels; ++c) {
        setup.channels.push_back(c * 3);
        setup.params.push_back(params(r));
        setup.calibration.push_back({number(r, 1.0 / 64), static_cast<double>(r.i16() % 512)});
    }
    const std::int32_t nsamples = r.byte() % 200;

    // The pulses: an event number that steps now and then, a channel, a
    // place (now and then outside the waveform), a length and the samples.
    std::vector<std::int64_t> event, offset;
    std::vector<std::int32_t> channel, first, length;
    std::vector<std::int16_t> samples;
    std::int64_t e = 0;
    while (!r.done() && event.size() < 512) {
        const std::uint8_t head = r.byte();
        e += head & 1;
        event.push_back(e);
        channel.push_back((head >> 1) % 3 == 2 ? 1 : ((head >> 1) % 3) * 3);
        first.push_back(static_cast<std::int32_t>(r.byte() % (nsamples + 4)) - 2);
        const std::int32_t n = r.byte() % 48;
        length.push_back(n);
        offset.push_back(static_cast<std::int64_t>(samples.size()));
        for (std::int32_t j = 0; j < n; ++j) samples.push_back(r.i16());
    }
    korvane::PulseArrays in;
    in.event = event.data();
    in.channel = channel.data();
    in.first = first.data();
    in.length = length.data();
    in.offset = offset.data();
    in.npulses = event.size();
    in.samples = samples.data();
    in.nsamples_total = samples.size();
    in.nsamples = nsamples;
    try {
        const korvane::EdgeColumns one = korvane::find_edges(in, setup, 1);
        const korvane::EdgeColumns three = korvane::find_edges(in, setup, 3);
        if (!same(one, three)) std::abort();  // the thread count changed the result
        for (std::size_t i = 1; i < one.size(); ++i) {
            // Events ascend; within one, channels ascend (as chosen); within
            // a channel, times do not go back (NaN times aside).
            if (one.event[i] < one.event[i - 1]) std::abort();
            if (one.event[i] != one.event[i - 1]) continue;
            if (one.channel[i] < one.channel[i - 1]) std::abort();
            if (one.channel[i] == one.channel[i - 1] && one.time[i] < one.time[i - 1]) {
                std::abort();
            }
        }
        std::vector<std::int32_t> others{3};
        korvane::match_edges(one.event.data(), one.channel.data(), one.time.data(), one.size(), 0,
                             others, {-2.0}, {2.0}, 2);
    } catch (const std::invalid_argument&) {
        // A pulse outside the waveform or the samples, a time that is not a
        // number for the matching: refused, as it must be.
    }
    return 0;
}
