// The ring under the MPEG-2 chunker: all-or-nothing writes and reads, and data that wraps.
#include "mux/mpegparser/circbuffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using Plaitor::CircBuffer;

TEST(CircBuffer, WritesAndReadsAreAllOrNothing)
{
    CircBuffer b(8);
    const uint8_t in[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(b.Write(in, 9), -1);
    EXPECT_EQ(b.Count(), 0u);
    EXPECT_EQ(b.Write(in, 6), 0);
    EXPECT_EQ(b.Write(in, 3), -1);
    EXPECT_EQ(b.Count(), 6u);
    uint8_t out[8] = {};
    EXPECT_EQ(b.Read(out, 7), -1);
    EXPECT_EQ(b.Count(), 6u);
    EXPECT_EQ(b.Read(out, 6), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), std::vector<uint8_t>(in, in + 6));
    EXPECT_EQ(b.Count(), 0u);
}

TEST(CircBuffer, DataAcrossTheWrapKeepsItsOrder)
{
    CircBuffer b(10);
    std::vector<uint8_t> src(10);
    std::iota(src.begin(), src.end(), uint8_t{100});
    ASSERT_EQ(b.Write(src.data(), 7), 0);
    b.Skip(5);                                // read position at 5
    ASSERT_EQ(b.Write(src.data() + 7, 3), 0); // write position wraps
    ASSERT_EQ(b.Write(src.data(), 5), 0);     // fills the ring exactly
    EXPECT_EQ(b.Free(), 0u);

    const std::vector<uint8_t> expect = {105, 106, 107, 108, 109, 100, 101, 102, 103, 104};
    for (size_t i = 0; i < expect.size(); ++i)
        EXPECT_EQ(b[i], expect[i]) << i;

    // The held bytes form two contiguous runs split at the wrap.
    size_t len = 0;
    const uint8_t* s = b.Span(0, len);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(s[0], 105);
    s = b.Span(5, len);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(s[0], 100);

    std::vector<uint8_t> out(10);
    ASSERT_EQ(b.Read(out.data(), 10), 0);
    EXPECT_EQ(out, expect);
}
