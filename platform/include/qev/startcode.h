// The MPEG start-code prefix search (00 00 01) that the demultiplexer and the muxer's video
// parser run over every byte of a film's video. Header-only so both inline it into their loops.
//
// On x86-64, SSE2 (always there) tests 32 positions per step; elsewhere, and for the last few
// bytes, a skip loop looks at every third byte only: a byte above 1 at position i + 2 rules out
// the three starts i .. i + 2.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace QevPlatform {

// The first position in [p, end) that opens a 00 00 01 prefix lying wholly inside [p, end), or
// end when there is none.
inline const uint8_t* FindStartCodePrefix(const uint8_t* p, const uint8_t* end)
{
    if (end - p < 3)
        return end;
    const uint8_t* const last = end - 3; // the last position whose prefix fits
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    // Picture data holds a 0x01 in about one byte of 256, so a 32-byte step first looks for one
    // at the third byte of any position and tests the whole prefix only where it finds one.
    // Positions i .. i + 31 need the bytes up to i + 33.
    while (p + 34 <= end) {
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

} // namespace QevPlatform
