// Little-endian byte building for the decoder's C++ tests and fuzz driver.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vsk_test {

struct Bytes {
    std::vector<unsigned char> data;

    Bytes& u(std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) data.push_back(static_cast<unsigned char>(value >> (8 * i)));
        return *this;
    }
    Bytes& i16(std::int32_t v) { return u(static_cast<std::uint16_t>(v), 2); }
    Bytes& i32(std::int64_t v) { return u(static_cast<std::uint32_t>(v), 4); }
    Bytes& f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return u(bits, 8);
    }
    Bytes& junk(int n) {
        for (int i = 0; i < n; ++i) data.push_back(static_cast<unsigned char>(0xA5 ^ i));
        return *this;
    }
};

// General record; the caller appends the channel records and the events.
inline Bytes general(std::int32_t header_length, std::int32_t n, double interval,
                     std::int32_t nsamples, std::uint32_t mask) {
    Bytes b;
    b.i32(header_length).i16(n).junk(2).f64(interval).i32(nsamples).junk(20);
    b.u(mask, 4).junk(6);
    return b;
}

inline void channel_record(Bytes& b, int fullscale, int offset, double gain, int baseline) {
    b.i16(fullscale).i16(offset).f64(gain).i16(baseline).junk(10);
}

// A real file (tmpfile) holding the bytes, positioned at offset 0.
inline std::FILE* as_file(const std::vector<unsigned char>& data) {
    std::FILE* f = std::tmpfile();
    if (!f) return nullptr;
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
        std::fclose(f);
        return nullptr;
    }
    std::rewind(f);
    return f;
}

}  // namespace vsk_test
