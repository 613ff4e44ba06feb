// The MPEG-2 chunker: random streams fed in random pieces into a small chunker, so that start
// codes straddle the pieces at every offset, cut exactly as a plain search over the whole stream
// cuts them, with the slice start codes of each chunk noted as a plain search finds them.
#include "mux/mpegparser/mpegvideobuffer.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using Plaitor::MPEGVideoBuffer;
using Plaitor::SliceRun;

namespace {

bool Opens(uint8_t c)
{
    return c == 0x00 || c == 0xB3 || c == 0xB8;
}

// Chunk boundaries as the chunker's rules state them over the whole stream: from one opening
// start code to the next that begins at least three bytes later; the rest after the last one is
// the final chunk; chunks of four bytes or fewer and bytes before the first code are dropped.
std::vector<std::vector<uint8_t>> Cut(const std::vector<uint8_t>& s)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && Opens(s[i + 3]) && (starts.empty() || i >= starts.back() + 3))
            starts.push_back(i);
    }
    std::vector<std::vector<uint8_t>> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        if (end - starts[k] > 4)
            out.emplace_back(s.begin() + static_cast<long>(starts[k]), s.begin() + static_cast<long>(end));
    }
    return out;
}

// Slice codes by a plain search: (first, last, ordered, stepwise).
std::vector<int> Slices(const uint8_t* p, size_t n)
{
    SliceRun r;
    for (size_t i = 0; i + 3 < n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] >= 0x01 && p[i + 3] <= 0xAF)
            r.Add(p[i + 3]);
    return {r.first, r.last, r.ordered, r.stepwise};
}

TEST(MPEGVideoBuffer, StartCodesAcrossPiecesCutAsInOnePiece)
{
    std::mt19937 rng(11);
    const uint8_t filler[] = {0, 0, 1, 2, 3, 1, 0xB5, 0x47};
    const uint8_t codes[] = {0x00, 0xB3, 0xB8, 0xB5};
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> s;
        uint8_t code = 0;
        for (int c = 0; c < 60; ++c) {
            // An extension (which opens no chunk) is followed by one that does, so that no chunk
            // outgrows the ring.
            code = code == 0xB5 ? codes[rng() % 3] : codes[rng() % 4];
            s.insert(s.end(), {0, 0, 1, code});
            for (size_t n = rng() % 24; n > 0; --n)
                s.push_back(filler[rng() % sizeof filler]);
        }
        MPEGVideoBuffer b(100 + rng() % 16);
        std::vector<std::vector<uint8_t>> got;
        auto take = [&] {
            while (auto c = b.ReadChunk()) {
                got.emplace_back(c->GetPointer(), c->GetPointer() + c->GetSize());
                const SliceRun& r = c->GetSlices();
                ASSERT_EQ((std::vector<int>{r.first, r.last, r.ordered, r.stepwise}),
                          Slices(c->GetPointer(), c->GetSize()))
                    << "round " << round;
            }
        };
        for (size_t at = 0; at < s.size();) {
            const size_t n = std::min<size_t>(1 + rng() % 9, s.size() - at);
            ASSERT_EQ(b.Feed(s.data() + at, n), 0) << "round " << round;
            at += n;
            take();
        }
        b.SetEndOfData();
        take();
        ASSERT_EQ(got, Cut(s)) << "round " << round;
    }
}

} // namespace
