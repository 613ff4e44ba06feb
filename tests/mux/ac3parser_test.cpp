// The AC-3 frame parser: frames cut from synthetic streams built here however they are split,
// the headers it refuses and how it finds its way back, and the sample title set's audio as
// ffmpeg extracts it, checked against ffprobe.
#include "mux/ac3parser.h"

#include "testsupport.h"

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using Plaitor::Ac3Parser;

namespace {

struct Header {
    uint8_t fscod = 0;
    uint8_t frmsizecod = 8; // 256 bytes at 48 kHz
    uint8_t bsid = 8;
};

// One sync frame of the nominal length for its header (48 kHz table); the payload holds no
// sync word unless a test puts one there.
std::vector<uint8_t> Frame(Header h, uint8_t fill, size_t len = 0)
{
    if (len == 0)
        len = Ac3Parser::FrameLength48k(h.frmsizecod);
    if (len == 0)
        len = 256;
    std::vector<uint8_t> f(len, fill == 0x0B ? 0x0C : fill);
    f[0] = 0x0B;
    f[1] = 0x77;
    f[2] = 0x12;
    f[3] = 0x34;
    f[4] = static_cast<uint8_t>(h.fscod << 6 | h.frmsizecod);
    f[5] = static_cast<uint8_t>(h.bsid << 3);
    f[6] = 0x40; // acmod 2: stereo; then all-zero bit stream information
    for (size_t i = 7; i < 16 && i < len; ++i)
        f[i] = 0;
    return f;
}

void Append(std::vector<uint8_t>& s, const std::vector<uint8_t>& f)
{
    s.insert(s.end(), f.begin(), f.end());
}

// Feeds s in samples of the given sizes, in turn; each sample lives only for its call, as a media
// sample does (its bytes are overwritten after it). *pSkipped, when given, gets the skipped bytes.
std::vector<std::unique_ptr<Ac3Parser::Frame>> Feed(const std::vector<uint8_t>& s,
                                                    std::vector<size_t> pieces = {SIZE_MAX},
                                                    int64_t* pSkipped = nullptr)
{
    Ac3Parser p;
    std::vector<std::unique_ptr<Ac3Parser::Frame>> out;
    size_t off = 0;
    for (size_t i = 0; off < s.size(); ++i) {
        const size_t n = std::min(pieces[i % pieces.size()], s.size() - off);
        std::vector<uint8_t> sample(s.begin() + static_cast<std::ptrdiff_t>(off),
                                    s.begin() + static_cast<std::ptrdiff_t>(off + n));
        p.Enqueue(sample.data(), static_cast<uint32_t>(n));
        sample.assign(n, 0xEE);
        off += n;
        while (auto f = p.Dequeue())
            out.push_back(std::move(f));
    }
    p.SetEOS();
    while (auto f = p.Dequeue())
        out.push_back(std::move(f));
    if (pSkipped)
        *pSkipped = p.GetSkippedBytes();
    return out;
}

std::vector<uint8_t> Bytes(const Ac3Parser::Frame& f)
{
    return f.m_buf;
}

} // namespace

// 100 frames, however the samples split them (the sync word itself across two samples
// included), give the same 100 frames stamped 0 to 3168 ms.
TEST(Ac3Parser, CutsFramesWhateverThePieces)
{
    std::vector<uint8_t> s;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 100; ++i) {
        frames.push_back(Frame({}, static_cast<uint8_t>(i)));
        Append(s, frames.back());
    }
    // 257: every sample ends one byte into a frame, so 0x0B and 0x77 arrive apart.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{257}, size_t{255}, size_t{2016}, SIZE_MAX}) {
        SCOPED_TRACE(piece);
        auto out = Feed(s, {piece});
        ASSERT_EQ(out.size(), 100u);
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(Bytes(*out[i]), frames[i]) << i;
            ASSERT_EQ(out[i]->m_timecode_ms, 32u * i);
            ASSERT_EQ(out[i]->m_streamOffset, static_cast<int64_t>(256 * i));
        }
    }
    Ac3Parser p;
    p.Enqueue(nullptr, 0);
    p.SetEOS();
    EXPECT_EQ(p.Dequeue(), nullptr);
}

// Frames are cut from the samples where they lie and only an unfinished tail is kept: however
// the samples cut a stream (at every byte, and with a one-byte sample after it, so a sync word
// or a header arrives in three pieces), the frames are those of the stream given whole.
TEST(Ac3Parser, SamplesEndingAtAnyByteGiveTheSameFrames)
{
    auto odd = Frame({}, 0x21);
    odd[100] = 0x0B; // a sync word inside the payload
    odd[101] = 0x77;
    std::vector<uint8_t> refused = Frame({0, 8, 9}, 0x25);
    std::vector<uint8_t> truncated = Frame({}, 0x26);
    truncated.resize(200);
    const struct {
        const char* what;
        std::vector<std::vector<uint8_t>> parts;
        size_t frames;
    } cases[] = {
        {"whole frames", {Frame({}, 1), Frame({}, 2), Frame({}, 3)}, 3},
        {"bytes past the nominal length, a payload sync word", {odd, {0x0B, 0x0B, 0x77, 0x55}, Frame({}, 2)}, 2},
        {"garbage, a refused header, frames", {{0x0B, 0x00, 0x0B}, refused, Frame({}, 3), Frame({}, 4)}, 2},
        {"a frame cut short by the end", {Frame({}, 5), truncated}, 1},
        {"a short frame and a long one", {Frame({0, 0, 8}, 6), Frame({0, 10, 8}, 7), Frame({0, 0, 8}, 8)}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> s;
        for (const auto& p : c.parts)
            Append(s, p);
        const auto whole = Feed(s);
        ASSERT_EQ(whole.size(), c.frames);
        Ac3Parser ref;
        ref.Enqueue(s.data(), static_cast<uint32_t>(s.size()));
        ref.SetEOS();
        const int64_t wholeSkipped = ref.GetSkippedBytes();
        for (size_t cut = 1; cut < s.size(); ++cut) {
            for (size_t middle : {size_t{0}, size_t{1}, size_t{5}}) {
                if (cut + middle >= s.size())
                    continue;
                SCOPED_TRACE(testing::Message() << "cut at " << cut << ", then " << middle);
                std::vector<size_t> pieces = {cut};
                if (middle)
                    pieces.push_back(middle);
                pieces.push_back(SIZE_MAX);
                int64_t skipped = 0;
                const auto out = Feed(s, pieces, &skipped);
                ASSERT_EQ(out.size(), whole.size());
                for (size_t i = 0; i < out.size(); ++i) {
                    ASSERT_EQ(Bytes(*out[i]), Bytes(*whole[i])) << i;
                    ASSERT_EQ(out[i]->m_streamOffset, whole[i]->m_streamOffset) << i;
                    ASSERT_EQ(out[i]->m_timecode_ms, whole[i]->m_timecode_ms) << i;
                }
                ASSERT_EQ(skipped, wholeSkipped);
            }
        }
    }
}

// A quiet input: the whole frame held for the next sync word goes at once; a frame cut short
// waits for its rest.
TEST(Ac3Parser, AQuietInputHandsOnAWholeFrameAndWaitsForAPartOne)
{
    const auto a = Frame({}, 1), b = Frame({}, 2);
    Ac3Parser p;
    p.Enqueue(a.data(), static_cast<uint32_t>(a.size()));
    EXPECT_EQ(p.Dequeue(), nullptr);
    p.TakeWholeFrame();
    auto f = p.Dequeue();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Bytes(*f), a);
    p.Enqueue(b.data(), 100);
    p.TakeWholeFrame();
    EXPECT_EQ(p.Dequeue(), nullptr);
    p.Enqueue(b.data() + 100, static_cast<uint32_t>(b.size() - 100));
    p.SetEOS();
    f = p.Dequeue();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Bytes(*f), b);
    EXPECT_EQ(p.GetSkippedBytes(), 0);
}

TEST(Ac3Parser, FrameLengthsByFrmsizecod)
{
    const std::pair<uint8_t, size_t> cases[] = {{0, 128},   {1, 128},   {8, 256},   {17, 512},
                                                {28, 1536}, {30, 1792}, {36, 2560}, {37, 2560}};
    for (auto [code, len] : cases) {
        SCOPED_TRACE(int(code));
        EXPECT_EQ(Ac3Parser::FrameLength48k(code), len);
        std::vector<uint8_t> s;
        for (int i = 0; i < 3; ++i)
            Append(s, Frame({0, code, 8}, static_cast<uint8_t>(0x40 + i)));
        auto out = Feed(s, {700});
        ASSERT_EQ(out.size(), 3u);
        for (const auto& f : out)
            EXPECT_EQ(f->m_buf.size(), len);
    }
    EXPECT_EQ(Ac3Parser::FrameLength48k(38), 0u);
}

// A frame runs to the next sync word at an even offset at or after its nominal length: a sync
// word inside the payload does not cut it short, bytes after its end stay with it.
TEST(Ac3Parser, FrameEndsAtTheNextSyncWordOnAnEvenOffset)
{
    auto a = Frame({}, 0x21);
    a[100] = 0x0B; // inside the payload, below the nominal length
    a[101] = 0x77;
    std::vector<uint8_t> s = a;
    s.insert(s.end(), {0x0B, 0x0B, 0x77, 0x55}); // odd-offset sync word, then padding
    Append(s, Frame({}, 0x22));
    Append(s, Frame({}, 0x23));
    auto out = Feed(s, {64});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]->m_buf.size(), 260u);
    EXPECT_EQ(out[1]->m_streamOffset, 260);
    EXPECT_EQ(out[1]->m_timecode_ms, 32u);
}

TEST(Ac3Parser, SkipsGarbageBeforeTheFirstFrame)
{
    std::vector<uint8_t> s = {0x0B, 0x0B, 0x00, 0x77, 0x0B, 0x77, 0xFF, 0xFF, 0xC8, 0x40, 0x0B};
    const size_t garbage = s.size(); // includes a sync word with fscod 3
    const auto f0 = Frame({}, 0x31), f1 = Frame({}, 0x32);
    Append(s, f0);
    Append(s, f1);
    for (size_t piece : {size_t{1}, SIZE_MAX}) {
        auto out = Feed(s, {piece});
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(Bytes(*out[0]), f0);
        EXPECT_EQ(out[0]->m_streamOffset, static_cast<int64_t>(garbage));
        EXPECT_EQ(out[0]->m_timecode_ms, 0u);
        EXPECT_EQ(Bytes(*out[1]), f1);
    }
}

// A frame whose header the parser does not take sits between good frames: it is passed over
// and the good frames around it come out whole, timed as if it were not there.
TEST(Ac3Parser, RefusedHeadersAreResynchronisedPast)
{
    struct Case {
        const char* name;
        Header h;
        bool taken;
    } cases[] = {
        {"44.1 kHz", {1, 8, 8}, false},
        {"32 kHz", {2, 8, 8}, false},
        {"reserved fscod", {3, 8, 8}, false},
        {"frmsizecod 38", {0, 38, 8}, false},
        {"frmsizecod 63", {0, 63, 8}, false},
        {"bsid 9", {0, 8, 9}, false},
        {"bsid 16 (E-AC-3)", {0, 8, 16}, false},
        {"bsid 6", {0, 8, 6}, true},
        {"bsid 0", {0, 8, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> s;
        std::vector<std::vector<uint8_t>> good;
        for (int i = 0; i < 6; ++i) {
            auto f = i == 2 ? Frame(c.h, 0x50, 278) : Frame({}, static_cast<uint8_t>(0x60 + i));
            if (i != 2 || c.taken)
                good.push_back(f);
            Append(s, f);
        }
        auto out = Feed(s, {100});
        ASSERT_EQ(out.size(), good.size());
        for (size_t i = 0; i < out.size(); ++i) {
            if (c.taken && i == 2)
                continue; // its bytes run to the next sync word
            EXPECT_EQ(Bytes(*out[i]), good[i]) << i;
            EXPECT_EQ(out[i]->m_timecode_ms, 32u * i);
        }
    }
}

// One byte lost inside a frame puts every later sync word on an odd offset: the damaged frame
// is dropped and the parser finds the next frame, mid-stream as at the end of the data.
TEST(Ac3Parser, OddLengthHoleLosesOnlyTheDamagedFrame)
{
    for (int frames : {20, 6}) {
        SCOPED_TRACE(frames);
        std::vector<uint8_t> s;
        std::vector<std::vector<uint8_t>> good;
        for (int i = 0; i < frames; ++i) {
            auto f = Frame({}, static_cast<uint8_t>(0x70 + i));
            if (i == 3)
                f.erase(f.begin() + 77);
            else
                good.push_back(f);
            Append(s, f);
        }
        auto out = Feed(s, {2016});
        ASSERT_EQ(out.size(), good.size());
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(Bytes(*out[i]), good[i]) << i;
    }
}

// No sync word where one must be: never a frame longer than the largest AC-3 frame, and the
// last frame of the data ends at its nominal length.
TEST(Ac3Parser, LostSyncNeverMakesOversizedFrames)
{
    std::vector<uint8_t> s = Frame({}, 0x11);
    s.resize(s.size() + 5000, 0x99);
    const auto next = Frame({}, 0x12);
    Append(s, next);
    s.insert(s.end(), {0x01, 0x02, 0x03});
    for (size_t piece : {size_t{1000}, SIZE_MAX}) {
        auto out = Feed(s, {piece});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(Bytes(*out[0]), next);
    }

    // The largest frame with one stray byte after it, at the end of the data.
    s = Frame({0, 37, 8}, 0x13);
    const auto largest = s;
    s.push_back(0x0B);
    auto out = Feed(s);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Bytes(*out[0]), largest);
}

namespace {

std::map<std::string, std::string> Fields(const std::string& line)
{
    std::map<std::string, std::string> f;
    std::istringstream in(line);
    std::string kv;
    while (std::getline(in, kv, '|')) {
        auto eq = kv.find('=');
        if (eq != std::string::npos)
            f[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return f;
}

// The sample title set's audio as ffmpeg extracts it.
void ExtractSampleAudio(const std::string& es)
{
    auto x = QevTest::RunCommand("ffmpeg -v error -i \"" + QevTest::SampleInput() + "\" -map 0:a:0 -c copy -f ac3 '" + es + "' 2>&1");
    ASSERT_EQ(x.exitCode, 0) << x.output;
}

} // namespace

TEST(Ac3Parser, SampleAudioMatchesFfprobe)
{
    QEV_REQUIRE_TOOL("ffmpeg");
    QEV_REQUIRE_TOOL("ffprobe");
    QevTest::TempDir tmp;
    const std::string es = tmp / "audio.ac3";
    ASSERT_NO_FATAL_FAILURE(ExtractSampleAudio(es));
    const auto bytes = QevTest::ReadFileBytes(es);
    const std::vector<uint8_t> stream(bytes.begin(), bytes.end());
    auto out = Feed(stream, {2013, 1, 4, 771});

    auto r = QevTest::RunCommand("ffprobe -v error -show_entries packet=pos,size -of compact=p=0 '" + es + "'");
    ASSERT_EQ(r.exitCode, 0);
    std::istringstream in(r.output);
    std::string line;
    size_t i = 0;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        auto f = Fields(line);
        ASSERT_LT(i, out.size());
        EXPECT_EQ(out[i]->m_streamOffset, std::stoll(f.at("pos"))) << i;
        EXPECT_EQ(out[i]->m_buf.size(), std::stoul(f.at("size"))) << i;
        EXPECT_EQ(out[i]->m_timecode_ms, 32u * i);
        ++i;
    }
    EXPECT_GT(i, 100u);
    EXPECT_EQ(i, out.size());
}

// Damaged audio never gives a frame that is not one: each starts with a 48 kHz header, is no
// shorter than that header says and no longer than the largest frame; the timecodes count on.
TEST(Ac3Parser, DamagedSampleGivesOnlyWholeFrames)
{
    QEV_REQUIRE_TOOL("ffmpeg");
    QevTest::TempDir tmp;
    const std::string es = tmp / "audio.ac3";
    ASSERT_NO_FATAL_FAILURE(ExtractSampleAudio(es));
    const auto bytes = QevTest::ReadFileBytes(es);
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::vector<uint8_t> s(bytes.begin(), bytes.end());
        for (int i = 0; i < 30; ++i) {
            const size_t p = rng() % s.size();
            switch (rng() % 4) {
            case 0:
                s[p] = static_cast<uint8_t>(rng());
                break;
            case 1:
                s.erase(s.begin() + p, s.begin() + std::min(s.size(), p + 1 + rng() % 3000));
                break;
            case 2:
                s.insert(s.begin() + p, rng() % 3000, static_cast<uint8_t>(rng()));
                break;
            default:
                s.insert(s.begin() + p, {0x0B, 0x77});
                break;
            }
        }
        auto out = Feed(s, {1 + rng() % 5000});
        EXPECT_GT(out.size(), 200u);
        for (size_t i = 0; i < out.size(); ++i) {
            const auto& f = *out[i];
            ASSERT_EQ(f.m_buf[0], 0x0B);
            ASSERT_EQ(f.m_buf[1], 0x77);
            ASSERT_EQ(f.m_buf[4] >> 6, 0);
            ASSERT_GE(f.m_buf.size(), Ac3Parser::FrameLength48k(f.m_buf[4] & 0x3F));
            ASSERT_LE(f.m_buf.size(), Ac3Parser::kMaxFrameLen);
            ASSERT_LE(f.m_buf[5] >> 3, 8);
            ASSERT_EQ(f.m_timecode_ms, 32u * i);
        }
    }
}
