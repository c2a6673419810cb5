// Scans over runs of raw int16 samples that the discriminators make on every
// stored pulse: the extremes and the exact sum, and the first sample at or
// above (or below) a raw level. With SSE2 (every x86-64 processor) eight
// samples at a time and without a branch per sample, whose outcome a short
// pulse makes hard to predict; elsewhere plain loops. Both give the same
// results: the reductions are exact in integers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/calibration.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane {

struct RawStats {
    int lo, hi;
    std::int64_t sum;
};

namespace simd {

inline RawStats stats_scalar(const std::int16_t* raw, std::size_t n) {
    RawStats r{32767, -32768, 0};
    for (std::size_t j = 0; j < n; ++j) {
        const int v = raw[j];
        r.lo = std::min(r.lo, v);
        r.hi = std::max(r.hi, v);
        r.sum += v;
    }
    return r;
}

// The index of the first j in [0, n) with raw[j] >= x (or, with `below`,
// raw[j] < x), or n.
inline std::size_t first_scalar(const std::int16_t* raw, std::size_t n, int x, bool below) {
    std::size_t j = 0;
    if (below) {
        while (j < n && raw[j] >= x) ++j;
    } else {
        while (j < n && raw[j] < x) ++j;
    }
    return j;
}

#if defined(__SSE2__)

inline unsigned ctz(unsigned m) {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<unsigned>(__builtin_ctz(m));
#else
    unsigned i = 0;
    while (!(m & 1u)) {
        m >>= 1;
        ++i;
    }
    return i;
#endif
}

inline __m128i load8(const std::int16_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Sums of adjacent int16 pairs as four int32 lanes.
inline __m128i pair_sums(__m128i v) { return _mm_madd_epi16(v, _mm_set1_epi16(1)); }

inline int horizontal_max(__m128i v) {
    v = _mm_max_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_max_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    v = _mm_max_epi16(v, _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<std::int16_t>(_mm_extract_epi16(v, 0));
}

inline int horizontal_min(__m128i v) {
    v = _mm_min_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_min_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    v = _mm_min_epi16(v, _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<std::int16_t>(_mm_extract_epi16(v, 0));
}

inline std::int64_t horizontal_sum(__m128i v) {
    alignas(16) std::int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
    return std::int64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
}

#endif

}  // namespace simd

inline RawStats raw_stats(const std::int16_t* raw, std::size_t n) {
#if defined(__SSE2__)
    if (n < 8) return simd::stats_scalar(raw, n);
    RawStats r{32767, -32768, 0};
    // Pieces short enough that the int32 lanes of the sum cannot overflow:
    // each lane adds two samples per step, at most 2**16 in all.
    constexpr std::size_t piece = std::size_t{1} << 15;
    std::size_t at = 0;
    while (n - at >= 8) {
        const std::size_t m = std::min(piece, (n - at) & ~std::size_t{7});
        __m128i hi = _mm_set1_epi16(-32768), lo = _mm_set1_epi16(32767), sum = _mm_setzero_si128();
        for (std::size_t j = 0; j < m; j += 8) {
            const __m128i v = simd::load8(raw + at + j);
            hi = _mm_max_epi16(hi, v);
            lo = _mm_min_epi16(lo, v);
            sum = _mm_add_epi32(sum, simd::pair_sums(v));
        }
        r.hi = std::max(r.hi, simd::horizontal_max(hi));
        r.lo = std::min(r.lo, simd::horizontal_min(lo));
        r.sum += simd::horizontal_sum(sum);
        at += m;
    }
    if (at < n) {
        // The last eight samples again: the extremes may see some twice,
        // the sum only the lanes not counted yet.
        const std::size_t rest = n - at;
        const __m128i v = simd::load8(raw + n - 8);
        r.hi = std::max(r.hi, simd::horizontal_max(v));
        r.lo = std::min(r.lo, simd::horizontal_min(v));
        // Lanes 8 - rest ... 7 are new.
        alignas(16) static const std::int16_t keep[16] = {0,  0,  0,  0,  0,  0,  0,  0,
                                                          -1, -1, -1, -1, -1, -1, -1, -1};
        const __m128i mask = simd::load8(keep + rest);
        r.sum += simd::horizontal_sum(simd::pair_sums(_mm_and_si128(v, mask)));
    }
    return r;
#else
    return simd::stats_scalar(raw, n);
#endif
}

// The first j in [0, n) with raw[j] >= x, or n.
inline std::size_t first_at_least(const std::int16_t* raw, std::size_t n, int x) {
    if (x <= -32768) return 0;
    if (x > 32767) return n;
#if defined(__SSE2__)
    if (n < 8) return simd::first_scalar(raw, n, x, false);
    // raw >= x exactly where x - 1 > raw is false.
    const __m128i below = _mm_set1_epi16(static_cast<std::int16_t>(x - 1));
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const unsigned m =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi16(simd::load8(raw + j), below)));
        if (m) return j + simd::ctz(m) / 2;
    }
    if (j == n) return n;
    // The last eight samples: those before j hold no match.
    const unsigned m =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi16(simd::load8(raw + n - 8), below)));
    return m ? n - 8 + simd::ctz(m) / 2 : n;
#else
    return simd::first_scalar(raw, n, x, false);
#endif
}

// The first j in [0, n) with raw[j] < x, or n.
inline std::size_t first_below(const std::int16_t* raw, std::size_t n, int x) {
    if (x <= -32768) return n;
    if (x > 32767) return 0;
#if defined(__SSE2__)
    if (n < 8) return simd::first_scalar(raw, n, x, true);
    const __m128i level = _mm_set1_epi16(static_cast<std::int16_t>(x));
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const unsigned m =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi16(level, simd::load8(raw + j))));
        if (m) return j + simd::ctz(m) / 2;
    }
    if (j == n) return n;
    const unsigned m =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi16(level, simd::load8(raw + n - 8))));
    return m ? n - 8 + simd::ctz(m) / 2 : n;
#else
    return simd::first_scalar(raw, n, x, true);
#endif
}

// The first j in [0, n) whose value pg * (raw[j] - b) is at least `level`,
// or n: the values computed two at a time, each exactly as one at a time.
inline std::size_t first_value_at_least(const std::int16_t* raw, std::size_t n, double pg, double b,
                                        double level) {
    std::size_t j = 0;
#if defined(__SSE2__)
    const __m128d vpg = _mm_set1_pd(pg), vb = _mm_set1_pd(b), vl = _mm_set1_pd(level);
    auto reach = [&](__m128i four, int half) {
        // Samples 2 * half, 2 * half + 1 of four int32 lanes as doubles.
        const __m128i two = half ? _mm_shuffle_epi32(four, _MM_SHUFFLE(1, 0, 3, 2)) : four;
        const __m128d v = _mm_mul_pd(vpg, _mm_sub_pd(_mm_cvtepi32_pd(two), vb));
        return static_cast<unsigned>(_mm_movemask_pd(_mm_cmpge_pd(v, vl)));
    };
    for (; j + 8 <= n; j += 8) {
        const __m128i x = simd::load8(raw + j);
        const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
        const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
        const unsigned m = reach(lo, 0) | reach(lo, 1) << 2 | reach(hi, 0) << 4 | reach(hi, 1) << 6;
        if (m) return j + simd::ctz(m);
    }
#endif
    for (; j < n; ++j) {
        if (calibrated(raw[j], pg, b) >= level) return j;
    }
    return n;
}

}  // namespace korvane
