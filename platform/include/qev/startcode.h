// The MPEG start-code prefix search (00 00 01) that the demultiplexer and the muxer's video
// parser run over every byte of a film's video. Header-only so both inline it into their loops.
//
// On x86-64 with AVX2 (chosen at run time), one step tests 64 positions for the whole prefix at
// once; without it, SSE2 (always there) tests 32 positions per step. Elsewhere, and for the last
// few bytes, a skip loop looks at every third byte only: a byte above 1 at position i + 2 rules
// out the three starts i .. i + 2. The video bytes mostly come from memory, not from the cache,
// so the wider step is what keeps up with the loads.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QEV_STARTCODE_AVX2 1
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace QevPlatform {

namespace StartCodeDetail {

// The skip loop, for what is left after the vector steps.
inline const uint8_t* FindByBytes(const uint8_t* p, const uint8_t* end)
{
    if (end - p < 3)
        return end;
    const uint8_t* const last = end - 3; // the last position whose prefix fits
    while (p <= last) {
        if (p[2] > 1)
            p += 3;
        else if (p[1] != 0)
            p += 2;
        else if (p[0] != 0 || p[2] != 1)
            p += 1;
        else
            return p;
    }
    return end;
}

inline const uint8_t* FindBySse2(const uint8_t* p, const uint8_t* end)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    // Picture data holds a 0x01 in about one byte of 256, so a 32-byte step first looks for one
    // at the third byte of any position and tests the whole prefix only where it finds one.
    // Positions i .. i + 31 need the bytes up to i + 33.
    while (end - p >= 34) {
        const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
        const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 18));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(c0, one), _mm_cmpeq_epi8(c1, one))) == 0) {
            p += 32;
            continue;
        }
        for (int half = 0; half < 2; ++half, p += 16) {
            const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
            const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
            const __m128i hit = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(b0, zero), _mm_cmpeq_epi8(b1, zero)),
                                              _mm_cmpeq_epi8(b2, one));
            const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
            if (mask)
                return p + __builtin_ctz(mask);
        }
    }
#endif
    return FindByBytes(p, end);
}

#if defined(QEV_STARTCODE_AVX2)
// The positions q .. q + 31 that open a prefix, one bit each.
__attribute__((target("avx2"))) inline uint32_t PrefixMaskAvx2(const uint8_t* q)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1));
    const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 2));
    const __m256i hit = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(b0, zero), _mm256_cmpeq_epi8(b1, zero)),
                                         _mm256_cmpeq_epi8(b2, _mm256_set1_epi8(1)));
    return static_cast<uint32_t>(_mm256_movemask_epi8(hit));
}

// Positions i .. i + 63 per step, each tested for the whole prefix: they need the bytes up to
// i + 65.
__attribute__((target("avx2"))) inline const uint8_t* FindByAvx2(const uint8_t* p, const uint8_t* end)
{
    while (end - p >= 66) {
        const uint64_t mask = PrefixMaskAvx2(p) | (static_cast<uint64_t>(PrefixMaskAvx2(p + 32)) << 32);
        if (mask)
            return p + __builtin_ctzll(mask);
        p += 64;
    }
    return FindBySse2(p, end);
}

inline const bool kHaveAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

} // namespace StartCodeDetail

// The first position in [p, end) that opens a 00 00 01 prefix lying wholly inside [p, end), or
// end when there is none.
inline const uint8_t* FindStartCodePrefix(const uint8_t* p, const uint8_t* end)
{
    if (end - p < 3)
        return end;
#if defined(QEV_STARTCODE_AVX2)
    if (StartCodeDetail::kHaveAvx2)
        return StartCodeDetail::FindByAvx2(p, end);
#endif
    return StartCodeDetail::FindBySse2(p, end);
}

} // namespace QevPlatform
