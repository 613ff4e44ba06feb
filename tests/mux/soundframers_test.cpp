// The sync framer of the DTS and MPEG audio tracks and the DVD LPCM unpacking, fed with made-up
// frames: whole frames only, their times from the samples before them, garbage and damaged
// frames skipped, any split of the input alike; LPCM groups into plain big-endian samples.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "mux/mkvstreamlpcm.h"
#include "mux/syncframer.h"

namespace {

using Plaitor::SyncFormat;
using Plaitor::SyncFramer;
using Bytes = std::vector<std::uint8_t>;

// An MPEG-1 layer II frame at 48 kHz and 192 kbit/s: 576 bytes, 1152 samples (24 ms).
Bytes Mp2Frame(std::uint8_t fill)
{
    Bytes f(576, fill);
    f[0] = 0xFF;
    f[1] = 0xFD; // MPEG-1, layer II, no CRC
    f[2] = 0xA4; // 192 kbit/s, 48 kHz, no padding
    f[3] = 0x00;
    return f;
}

// A DTS core frame at 48 kHz: 16 blocks of 32 samples (512, 10.67 ms), `size` bytes.
Bytes DtsFrame(std::uint32_t size, std::uint8_t fill)
{
    Bytes f(size, fill);
    const std::uint8_t sync[4] = {0x7F, 0xFE, 0x80, 0x01};
    std::copy(sync, sync + 4, f.begin());
    // frame type 1, deficit 31, CRC 0, blocks-1 = 15, fsize-1, amode 2, sfreq 13 (48 kHz), rest 0.
    std::uint64_t bits = 0;
    auto put = [&](std::uint64_t v, int n) { bits = (bits << n) | v; };
    put(1, 1), put(31, 5), put(0, 1), put(15, 7), put(size - 1, 14), put(2, 6), put(13, 4), put(0, 5), put(0, 10),
        put(0, 2);
    const int total = 55;
    for (int i = 0; i < 7; ++i)
        f[4 + i] = static_cast<std::uint8_t>((bits << (64 - total)) >> (56 - 8 * i));
    return f;
}

// Samples of the given sizes, the last one taking the rest; each is scribbled over once its
// call returns, as a media sample goes back to its allocator.
std::vector<SyncFramer::Frame> CutInto(SyncFormat format, const Bytes& in, const std::vector<std::size_t>& pieces,
                                       std::int64_t* skipped = nullptr)
{
    SyncFramer framer(format);
    std::vector<SyncFramer::Frame> out;
    SyncFramer::Frame f;
    std::size_t off = 0;
    for (std::size_t i = 0; off < in.size(); ++i) {
        const std::size_t n = i + 1 < pieces.size() ? std::min(pieces[i], in.size() - off) : in.size() - off;
        Bytes sample(in.begin() + static_cast<std::ptrdiff_t>(off), in.begin() + static_cast<std::ptrdiff_t>(off + n));
        framer.Enqueue(sample.data(), n);
        sample.assign(n, 0xEE);
        off += n;
        while (framer.Dequeue(&f))
            out.push_back(f);
    }
    framer.SetEOS();
    while (framer.Dequeue(&f))
        out.push_back(f);
    if (skipped)
        *skipped = framer.GetSkippedBytes();
    return out;
}

// Samples of `piece` bytes each (the last one shorter).
std::vector<SyncFramer::Frame> Cut(SyncFormat format, const Bytes& in, std::size_t piece)
{
    return CutInto(format, in, std::vector<std::size_t>((in.size() + piece - 1) / piece, piece));
}

TEST(SyncFramer, CutsWholeFramesTimedBySamplesInAnySplit)
{
    struct Case {
        SyncFormat format;
        Bytes a, b;
        std::int64_t secondMs;
    };
    const Case cases[] = {
        {SyncFormat::MpegAudio, Mp2Frame(0x11), Mp2Frame(0x22), 24},
        {SyncFormat::Dts, DtsFrame(1006, 0x11), DtsFrame(1006, 0x22), 11},
    };
    for (const Case& c : cases) {
        // Garbage, three frames, a damaged frame (sync word gone), one more frame: the frame
        // before the damage has no successor to confirm it and goes with it.
        Bytes in = {0x00, 0xFF, 0x12};
        for (const Bytes* f : {&c.a, &c.b, &c.a})
            in.insert(in.end(), f->begin(), f->end());
        Bytes broken = c.b;
        broken[0] = 0;
        in.insert(in.end(), broken.begin(), broken.end());
        in.insert(in.end(), c.b.begin(), c.b.end());
        for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(300), in.size()}) {
            const auto frames = Cut(c.format, in, piece);
            ASSERT_EQ(frames.size(), 3u) << piece;
            EXPECT_EQ(frames[0].data, c.a);
            EXPECT_EQ(frames[1].data, c.b);
            EXPECT_EQ(frames[2].data, c.b);
            EXPECT_EQ(frames[0].streamOffset, 3);
            EXPECT_EQ(frames[0].timecode_ms, 0);
            EXPECT_EQ(frames[1].timecode_ms, c.secondMs);
            EXPECT_EQ(frames[2].streamOffset, static_cast<std::int64_t>(3 + 4 * c.a.size()));
        }
        // Frames are cut from the samples in place and only an unfinished tail is kept: a sample
        // ending at any byte, or followed by a tiny one (a header in three pieces), changes
        // nothing.
        std::int64_t wholeSkipped = 0;
        const auto whole = CutInto(c.format, in, {in.size()}, &wholeSkipped);
        ASSERT_EQ(whole.size(), 3u);
        for (std::size_t cut = 1; cut < in.size(); ++cut) {
            for (std::size_t middle : {std::size_t(0), std::size_t(1), std::size_t(5)}) {
                std::vector<std::size_t> pieces = {cut};
                if (middle)
                    pieces.push_back(middle);
                pieces.push_back(in.size());
                std::int64_t skipped = 0;
                const auto frames = CutInto(c.format, in, pieces, &skipped);
                ASSERT_EQ(frames.size(), whole.size()) << cut << "+" << middle;
                for (std::size_t i = 0; i < frames.size(); ++i) {
                    ASSERT_EQ(frames[i].data, whole[i].data) << cut << "+" << middle << ": " << i;
                    ASSERT_EQ(frames[i].streamOffset, whole[i].streamOffset);
                    ASSERT_EQ(frames[i].timecode_ms, whole[i].timecode_ms);
                }
                ASSERT_EQ(skipped, wholeSkipped) << cut << "+" << middle;
            }
        }
    }
}

TEST(SyncFramer, ALastFrameCutShortIsDropped)
{
    Bytes in = Mp2Frame(1);
    const Bytes b = Mp2Frame(2);
    in.insert(in.end(), b.begin(), b.begin() + 300);
    const auto frames = Cut(SyncFormat::MpegAudio, in, 64);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, Mp2Frame(1));
}

// A quiet input: the whole frame held for its successor's header goes at once; a frame cut
// short waits for its rest, which frames on as before.
TEST(SyncFramer, AQuietInputHandsOnAWholeFrameAndWaitsForAPartOne)
{
    for (const SyncFormat format : {SyncFormat::MpegAudio, SyncFormat::Dts}) {
        const Bytes a = format == SyncFormat::Dts ? DtsFrame(1024, 1) : Mp2Frame(1);
        const Bytes b = format == SyncFormat::Dts ? DtsFrame(1024, 2) : Mp2Frame(2);
        SyncFramer framer(format);
        SyncFramer::Frame f;
        framer.Enqueue(a.data(), a.size());
        EXPECT_FALSE(framer.Dequeue(&f));
        framer.TakeWholeFrames();
        ASSERT_TRUE(framer.Dequeue(&f));
        EXPECT_EQ(f.data, a);
        framer.Enqueue(b.data(), 300);
        framer.TakeWholeFrames();
        EXPECT_FALSE(framer.Dequeue(&f));
        framer.Enqueue(b.data() + 300, b.size() - 300);
        framer.SetEOS();
        ASSERT_TRUE(framer.Dequeue(&f));
        EXPECT_EQ(f.data, b);
        EXPECT_EQ(f.streamOffset, static_cast<std::int64_t>(a.size()));
        EXPECT_EQ(framer.GetSkippedBytes(), 0);
    }
}

TEST(LpcmUnpack, DvdGroupsBecomeBigEndianSamples)
{
    // Stereo: samples L0 R0 L1 R1 of 0xAABBCx / 0x1122 3x style values.
    const Bytes g24 = {0xA0, 0xA1, 0xB0, 0xB1, 0xC0, 0xC1, 0xD0, 0xD1, 0xA2, 0xB2, 0xC2, 0xD2};
    const Bytes want24 = {0xA0, 0xA1, 0xA2, 0xB0, 0xB1, 0xB2, 0xC0, 0xC1, 0xC2, 0xD0, 0xD1, 0xD2};
    const Bytes g20 = {0xA0, 0xA1, 0xB0, 0xB1, 0xC0, 0xC1, 0xD0, 0xD1, 0x12, 0x34};
    const Bytes want20 = {0xA0, 0xA1, 0x10, 0xB0, 0xB1, 0x20, 0xC0, 0xC1, 0x30, 0xD0, 0xD1, 0x40};
    const Bytes g16 = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const Bytes& in;
        int bits;
        const Bytes& want;
    };
    for (const Case& c : {Case{g24, 24, want24}, Case{g20, 20, want20}, Case{g16, 16, g16}}) {
        Bytes twice = c.in;
        twice.insert(twice.end(), c.in.begin(), c.in.end());
        std::vector<BYTE> out;
        Plaitor::MkvStreamAudioLpcm::Unpack(twice.data(), 2, c.bits, 2, out);
        Bytes want = c.want;
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(out, want) << c.bits;
    }
}

} // namespace
