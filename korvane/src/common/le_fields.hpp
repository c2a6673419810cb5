// Little-endian fields of VSK records, assembled byte by byte so that the
// result does not depend on the host's byte order.
#pragma once

#include <cstdint>

namespace korvane {

inline std::int32_t le_i32(const unsigned char* b) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
        (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24));
}

inline std::int16_t le_i16(const unsigned char* b) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(
        static_cast<unsigned>(b[0]) | (static_cast<unsigned>(b[1]) << 8u)));
}

}  // namespace korvane
