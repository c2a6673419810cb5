// Little-endian fields of VSK records, assembled byte by byte so that the
// result does not depend on the host's byte order.
#pragma once

#include <cstdint>
#include <cstring>

namespace korvane {

inline std::uint16_t le_u16(const unsigned char* b) {
    return static_cast<std::uint16_t>(static_cast<unsigned>(b[0]) |
                                      (static_cast<unsigned>(b[1]) << 8u));
}

inline std::uint32_t le_u32(const unsigned char* b) {
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

inline std::int16_t le_i16(const unsigned char* b) { return static_cast<std::int16_t>(le_u16(b)); }

inline std::int32_t le_i32(const unsigned char* b) { return static_cast<std::int32_t>(le_u32(b)); }

inline double le_f64(const unsigned char* b) {
    const std::uint64_t bits =
        static_cast<std::uint64_t>(le_u32(b)) | (static_cast<std::uint64_t>(le_u32(b + 4)) << 32);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace korvane
