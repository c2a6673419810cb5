// Fuzz target of the VSK decoder: any bytes, read as a VSK file, must either
// decode or fail with one of the decoder's exceptions, never crash.
// Build with libFuzzer (clang++ -fsanitize=fuzzer,address,undefined) or with
// fuzz_driver.cpp for a standalone random-mutation run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "vsk/format.hpp"
#include "vsk_bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* f = vsk_test::as_file(std::vector<unsigned char>(data, data + size));
    if (!f) return 0;
    try {
        const korvane::VskHeader h = korvane::read_header(f);
        // The caller allocates channels × nsamples; keep that small here.
        if (h.nsamples >= 0 &&
            static_cast<std::int64_t>(h.channels.size()) * h.nsamples > (1 << 20)) {
            std::fclose(f);
            return 0;
        }
        korvane::seek_first_event(f, h);
        for (int n = 0; n < 1000 && korvane::event_follows(f); ++n) {
            std::vector<double> waves(korvane::event_wave_size(h), 0.0);
            korvane::read_event(f, h, waves.data(), waves.size());
        }
    } catch (const korvane::VskIoError&) {
    } catch (const std::invalid_argument&) {}
    std::fclose(f);
    return 0;
}
