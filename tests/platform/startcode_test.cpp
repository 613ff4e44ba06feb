// The start-code prefix search against a byte-by-byte search: every length and alignment of
// data dense in the bytes that matter (0 and 1) and of picture-like data with a prefix now and
// then, so that prefixes fall on every lane of the vector steps, across them and at the very end.
#include "qev/startcode.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

const uint8_t* Naive(const uint8_t* p, const uint8_t* end)
{
    for (; end - p >= 3; ++p) {
        if (p[0] == 0 && p[1] == 0 && p[2] == 1)
            return p;
    }
    return end;
}

using Finder = const uint8_t* (*)(const uint8_t*, const uint8_t*);

// Every search the machine can run: the one chosen at run time, and each vector width alone.
std::vector<std::pair<const char*, Finder>> Finders()
{
    std::vector<std::pair<const char*, Finder>> f = {{"chosen", QevPlatform::FindStartCodePrefix},
                                                     {"sse2", QevPlatform::StartCodeDetail::FindBySse2}};
#if defined(QEV_STARTCODE_AVX2)
    if (QevPlatform::StartCodeDetail::kHaveAvx2)
        f.emplace_back("avx2", QevPlatform::StartCodeDetail::FindByAvx2);
#endif
    return f;
}

void FindsTheFirstPrefixAsAByteSearchDoes(const char* name, Finder find)
{
    SCOPED_TRACE(name);
    std::mt19937 rng(7);
    const uint8_t alphabet[] = {0, 0, 0, 1, 1, 2, 0xB3, 0xFF};
    std::vector<uint8_t> buf(300);
    for (int round = 0; round < 3000; ++round) {
        if (round % 2) {
            for (auto& b : buf)
                b = alphabet[rng() % sizeof alphabet];
        } else {
            // Picture-like data: any byte, a prefix now and then, long stretches without one.
            for (auto& b : buf)
                b = static_cast<uint8_t>(rng());
            for (int k = rng() % 4; k > 0; --k) {
                const size_t at = rng() % (buf.size() - 2);
                buf[at] = buf[at + 1] = 0;
                buf[at + 2] = 1;
            }
        }
        const size_t from = rng() % 20, n = rng() % (buf.size() - from);
        const uint8_t* p = buf.data() + from;
        const uint8_t* end = p + n;
        // Every prefix in turn, as the callers walk them.
        for (const uint8_t* q = p; q <= end;) {
            const uint8_t* want = Naive(q, end);
            ASSERT_EQ(find(q, end), want) << "round " << round << " at " << (q - p);
            if (want == end)
                break;
            q = want + 1;
        }
    }
    // Long runs without a prefix, one at the last position that fits, and data too short for one.
    std::vector<uint8_t> zeros(100, 0);
    EXPECT_EQ(find(zeros.data(), zeros.data() + zeros.size()), zeros.data() + 100);
    zeros.back() = 1;
    EXPECT_EQ(find(zeros.data(), zeros.data() + zeros.size()), zeros.data() + 97);
    EXPECT_EQ(find(zeros.data() + 98, zeros.data() + 100), zeros.data() + 100);
}

TEST(StartCode, EverySearchFindsTheFirstPrefixAsAByteSearchDoes)
{
    for (const auto& [name, find] : Finders())
        FindsTheFirstPrefixAsAByteSearchDoes(name, find);
}

} // namespace
