// Standalone driver of a fuzz target (fuzz_vsk_format.cpp, fuzz_vsk_index.cpp):
// mutates small valid VSK files at random and feeds them to it.
// Usage: fuzz_driver [iterations] [seed]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "vsk_bytes.hpp"

// Each round of main builds a well-formed event file in memory, usually damages it in a few
// places, and passes the bytes to the target linked in. The target's return value is ignored, so a
// failure shows only when the target ends the process. One random generator runs through all the
// steps, so an input depends on every draw before it, and repeating one means rerunning with the
// same seed from the start.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<unsigned char> seed_file(std::mt19937& rng) {
    const int k = static_cast<int>(rng() % 4);
    std::uint32_t mask = 0;
    for (int i = 0; i < k; ++i) mask |= 1u << (rng() % 8);
    int used = 0;
    // Draws can hit the same bit twice, so the channels are counted from the mask: draws 3, 3, 5
    // give two, not three.
    for (int c = 0; c < 8; ++c) used += (mask >> c) & 1;
    const int nsamples = static_cast<int>(rng() % 64);
    // The first field holds the first event's offset less 4: with two channels it is 94, and
    // events start at byte 98.
    vsk_test::Bytes b = vsk_test::general(50 + 24 * used - 4, 8, 1e-9, nsamples, mask);
    for (int i = 0; i < used; ++i) vsk_test::channel_record(b, 1, 2, 0.5, 3);
    const int events = static_cast<int>(rng() % 4);
    for (int e = 0; e < events; ++e) {
        b.i32(e).f64(0.0);
        for (int i = 0; i < used; ++i) {
            const int pulses = static_cast<int>(rng() % 3);
            b.i16(pulses);
            for (int p = 0; p < pulses; ++p) {
                const int first = nsamples ? static_cast<int>(rng() % nsamples) : 0;
                // The pulse ends within the waveform: nsamples 10 and first 7 allow lengths 0 to
                // 3. The + 1 also keeps the divisor above zero when nsamples is 0.
                const int length = static_cast<int>(rng() % (nsamples - first + 1));
                b.i32(first).i32(length);
                for (int s = 0; s < length; ++s) b.i16(static_cast<int>(rng() % 65536) - 32768);
            }
        }
    }
    return b.data;
}

const std::int64_t interesting[] = {0,
                                    1,
                                    -1,
                                    2,
                                    4095,
                                    4096,
                                    4097,
                                    32767,
                                    -32768,
                                    65535,
                                    0x7FFFFFFF,
                                    -0x7FFFFFFFLL - 1,
                                    0x80000000LL,
                                    0xFFFFFFFFLL};

void mutate(std::vector<unsigned char>& d, std::mt19937& rng) {
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < steps; ++s) {
        // An earlier truncation may have left nothing, and the modulo below needs a non-zero size.
        if (d.empty()) return;
        const std::size_t at = rng() % d.size();
        switch (rng() % 5) {
            case 0: d[at] ^= static_cast<unsigned char>(1u << (rng() % 8)); break;
            case 1: d[at] = static_cast<unsigned char>(rng()); break;
            case 2: d.resize(at); break;
            case 3: {  // a 16- or 32-bit field set to an edge value
                const std::int64_t v =
                    interesting[rng() % (sizeof interesting / sizeof *interesting)];
                const int width = rng() % 2 ? 2 : 4;
                // Low byte first, clipped at the end of the data: 4096 at width 2 writes 00 10.
                for (int i = 0; i < width && at + i < d.size(); ++i)
                    d[at + i] =
                        static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * i));
                break;
            }
            // Inserting a byte shifts all that follows, so later fields are read out of step.
            default: d.insert(d.begin() + static_cast<long>(at), static_cast<unsigned char>(rng()));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long iterations = argc > 1 ? std::atol(argv[1]) : 20000;
    std::mt19937 rng(argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 12345u);
    for (long i = 0; i < iterations; ++i) {
        std::vector<unsigned char> d = seed_file(rng);
        // Every eighth input, starting with the first, stays well-formed.
        if (i % 8 != 0) mutate(d, rng);
        LLVMFuzzerTestOneInput(d.data(), d.size());
    }
    std::printf("%ld inputs\n", iterations);
    return 0;
}
