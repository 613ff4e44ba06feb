// The stream objects: track entries from their media types, blocks and references, the
// per-track start offset taken from the samples' time stamps, and the orderly answers to data
// or formats a track cannot carry. Synthetic MPEG-2 and AC-3 streams are built here.
#include "mux/mkvcontext.h"
#include "mux/mkvstreamac3.h"
#include "mux/mkvstreamlpcm.h"
#include "mux/mkvstreammpeg2.h"
#include "mux/mkvstreamvpx.h"

#include "muxtestutil.h"

#include <memory>
#include <random>
#include <thread>

using namespace MuxTest;
using namespace Plaitor;
using Bytes = std::vector<BYTE>;

namespace {

// ---------------------------------------------------------------------------------------------
// Synthetic MPEG-2 video

Bytes SequenceHeader(int rateCode, int width = 720, int height = 576)
{
    return {0x00, 0x00, 0x01, 0xB3, BYTE(width >> 4), BYTE(((width & 0xF) << 4) | (height >> 8)), BYTE(height & 0xFF),
            BYTE(0x20 | rateCode), 0xFF, 0xFF, 0xE0, 0x18,
            // sequence extension: MPEG-2
            0x00, 0x00, 0x01, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00};
}

Bytes Gop()
{
    return {0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x00};
}

// A frame picture (2 fields) of type 'I', 'P' or 'B' with a picture coding extension and one
// slice per macroblock row (576 lines) whose bytes carry `tag`, so a block can be traced to its
// picture.
Bytes Picture(char type, int tr, BYTE tag, int rows = 36)
{
    const int code = type == 'I' ? 1 : type == 'P' ? 2 : 3;
    Bytes p = {0x00, 0x00, 0x01, 0x00, BYTE(tr >> 2), BYTE(((tr & 3) << 6) | (code << 3)),
               0xFF, 0xF8, 0x00, 0x00, 0x01,          0xB5,
               0x8F, 0xFF, 0xF3, 0x80, 0x00,          0x00};
    for (int row = 1; row <= rows; ++row) {
        p.insert(p.end(), {0x00, 0x00, 0x01, BYTE(row)});
        for (int i = 0; i < 8; ++i)
            p.push_back(tag);
    }
    return p;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& b : parts)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

struct Mpeg2Type {
    Bytes format;
    AM_MEDIA_TYPE mt{};

    explicit Mpeg2Type(const Bytes& seq, int biWidth = 720, int biHeight = 576)
    {
        format.assign(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + seq.size(), 0);
        auto* mpg = reinterpret_cast<MPEG2VIDEOINFO*>(format.data());
        mpg->hdr.AvgTimePerFrame = 400000;
        mpg->hdr.bmiHeader.biSize = 40;
        mpg->hdr.bmiHeader.biWidth = biWidth;
        mpg->hdr.bmiHeader.biHeight = biHeight;
        mpg->cbSequenceHeader = static_cast<DWORD>(seq.size());
        std::memcpy(format.data() + offsetof(MPEG2VIDEOINFO, dwSequenceHeader), seq.data(), seq.size());
        mt.majortype = MEDIATYPE_Video;
        mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
        mt.formattype = FORMAT_MPEG2Video;
        mt.cbFormat = static_cast<ULONG>(format.size());
        mt.pbFormat = format.data();
    }
};

// ---------------------------------------------------------------------------------------------
// Synthetic AC-3 (48 kHz, bsid 8, stereo)

Bytes Ac3Frame(BYTE tag, int frmsizecod = 8)
{
    const std::uint32_t len = Ac3Parser::FrameLength48k(static_cast<std::uint32_t>(frmsizecod));
    Bytes f(len, 0);
    f[0] = 0x0B;
    f[1] = 0x77;
    f[4] = BYTE(frmsizecod);
    f[5] = 0x40; // bsid 8, bsmod 0
    f[6] = 0x40; // acmod 2
    f[len - 3] = tag;
    // The check word at the end makes the CRC of the frame after its sync word 0.
    std::uint16_t crc = 0;
    for (std::uint32_t i = 2; i + 2 < len; ++i) {
        crc ^= static_cast<std::uint16_t>(f[i] << 8);
        for (int k = 0; k < 8; ++k)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    f[len - 2] = BYTE(crc >> 8);
    f[len - 1] = BYTE(crc);
    return f;
}

Bytes Wfx(WORD channels, DWORD rate)
{
    WAVEFORMATEX w = {WAVE_FORMAT_DOLBY_AC3, channels, rate, 24000, 4, 0, 0};
    Bytes b(sizeof w);
    std::memcpy(b.data(), &w, sizeof w);
    return b;
}

constexpr REFERENCE_TIME kMs = 10000;

// A context writing to memory with the given streams attached; Finish ends every input.
struct Mux {
    MemStream out;
    MkvContext ctx;
    std::unique_ptr<MkvStreamVideo> video;
    std::unique_ptr<MkvStreamAudio> audio;

    void Open()
    {
        if (video)
            ctx.SetVideo(video.get());
        if (audio)
            ctx.SetAudio(audio.get());
        ctx.Open(&out);
    }
    HRESULT Send(MkvStream& s, Bytes b, std::optional<REFERENCE_TIME> t = std::nullopt, bool sync = false)
    {
        FakeSample sample(std::move(b), t, sync);
        HRESULT hr = s.Receive(&sample);
        EXPECT_EQ(sample.refs, 1u) << "a sample must not be kept";
        return hr;
    }
    FileInfo Finish(bool readBack = true)
    {
        if (video)
            video->EndOfStream();
        if (audio)
            audio->EndOfStream();
        EXPECT_FALSE(ctx.IsOpen());
        ctx.SetVideo(nullptr);
        ctx.SetAudio(nullptr);
        if (!readBack)
            return {};
        FileInfo fi = ReadFile(out.data);
        CheckCuesAndClusters(fi);
        return fi;
    }
    const Element& Track(const FileInfo& fi, std::size_t i) { return fi.segment.children[2].children.at(i); }
};

std::vector<const Block*> BlocksOf(const FileInfo& fi, int track)
{
    std::vector<const Block*> out;
    for (const ClusterInfo& c : fi.clusters)
        for (const Block& b : c.blocks)
            if (b.track == track)
                out.push_back(&b);
    return out;
}

std::string Str(const Bytes& d, const Element* e)
{
    return e ? std::string(d.begin() + e->dataPos, d.begin() + e->dataPos + e->size) : std::string("<none>");
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Track entries

TEST(MkvStream, Mpeg2TrackEntryCarriesTheSequenceHeaderAndItsSettings)
{
    const Bytes seq = SequenceHeader(3);
    Mpeg2Type type(seq);
    Mux m;
    m.video = std::make_unique<MkvStreamVideoMpeg2>(m.ctx, type.mt);
    m.Open();
    FileInfo fi = m.Finish();
    const Bytes& d = m.out.data;
    const Element& te = m.Track(fi, 0);
    EXPECT_EQ(Str(d, te.Find(MkvId::CodecID)), "V_MPEG2");
    EXPECT_EQ(Str(d, te.Find(MkvId::Name)), std::string("MPEG-2 video stream\0", 20));
    EXPECT_EQ(Str(d, te.Find(MkvId::CodecName)), std::string("MPEG-2\0", 7));
    const Element* cp = te.Find(MkvId::CodecPrivate);
    ASSERT_NE(cp, nullptr);
    EXPECT_EQ(cp->sizeWidth, 4);
    EXPECT_EQ(Bytes(d.begin() + cp->dataPos, d.begin() + cp->dataPos + cp->size), seq);
    const Element* v = te.Find(MkvId::Video);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(UInt(d, *v->Find(MkvId::PixelWidth)), 720u);
    EXPECT_EQ(UInt(d, *v->Find(MkvId::PixelHeight)), 576u);
    EXPECT_EQ(Float(d, *v->Find(MkvId::FrameRate)), 25.0f);
}

TEST(MkvStream, DisplaySizeFollowsTheAspectRatioCode)
{
    struct Case {
        int width, height;
        BYTE aspect; // aspect_ratio_information
        bool mpeg1;
        unsigned displayWidth, displayHeight; // 0: no display size written
    };
    const Case cases[] = {
        {720, 576, 3, false, 1024, 576}, // 16:9 PAL
        {720, 480, 3, false, 853, 480},  // 16:9 NTSC
        {720, 576, 2, false, 768, 576},  // 4:3
        {352, 240, 2, false, 320, 240},  // 4:3 half D1
        {720, 576, 4, false, 1273, 576}, // 2.21:1
        {720, 576, 1, false, 0, 0},      // square pixels: the defaults hold
        {720, 576, 9, false, 0, 0},      // reserved
        {352, 288, 8, true, 384, 288},   // MPEG-1 pel ratio 0.9157 (625 lines): 4:3
        {352, 288, 1, true, 0, 0},
    };
    for (const Case& c : cases) {
        Bytes seq = SequenceHeader(3, c.width, c.height);
        seq[7] = BYTE((c.aspect << 4) | 3);
        if (c.mpeg1)
            seq.resize(12);
        Mpeg2Type type(seq, c.width, c.height);
        Mux m;
        m.video = std::make_unique<MkvStreamVideoMpeg2>(m.ctx, type.mt);
        m.Open();
        FileInfo fi = m.Finish();
        const Bytes& d = m.out.data;
        const Element* v = m.Track(fi, 0).Find(MkvId::Video);
        ASSERT_NE(v, nullptr);
        const Element* dw = v->Find(MkvId::DisplayWidth);
        const Element* dh = v->Find(MkvId::DisplayHeight);
        if (c.displayWidth == 0) {
            EXPECT_EQ(dw, nullptr) << c.width << "x" << c.height << " code " << int(c.aspect);
            EXPECT_EQ(dh, nullptr);
            continue;
        }
        ASSERT_TRUE(dw && dh) << c.width << "x" << c.height << " code " << int(c.aspect);
        EXPECT_EQ(UInt(d, *dw), c.displayWidth) << c.width << "x" << c.height << " code " << int(c.aspect);
        EXPECT_EQ(UInt(d, *dh), c.displayHeight);
        EXPECT_EQ(UInt(d, *v->Find(MkvId::PixelWidth)), unsigned(c.width));
    }
}

TEST(MkvStream, Mpeg1VideoIsNamedForWhatItIs)
{
    // The sequence header without its extension: MPEG-1, cut and stamped as MPEG-2 is.
    const Bytes full = SequenceHeader(3);
    const Bytes seq(full.begin(), full.begin() + 12);
    Mpeg2Type type(seq);
    Mux m;
    m.video = std::make_unique<MkvStreamVideoMpeg2>(m.ctx, type.mt);
    m.Open();
    FileInfo fi = m.Finish();
    const Bytes& d = m.out.data;
    const Element& te = m.Track(fi, 0);
    EXPECT_EQ(Str(d, te.Find(MkvId::CodecID)), "V_MPEG1");
    EXPECT_EQ(Str(d, te.Find(MkvId::Name)), std::string("MPEG-1 video stream\0", 20));
    EXPECT_EQ(Str(d, te.Find(MkvId::CodecName)), std::string("MPEG-1\0", 7));
    const Element* cp = te.Find(MkvId::CodecPrivate);
    ASSERT_NE(cp, nullptr);
    EXPECT_EQ(Bytes(d.begin() + cp->dataPos, d.begin() + cp->dataPos + cp->size), seq);
}

TEST(MkvStream, VP8TrackEntryWritesFrameRateOnlyWhenKnown)
{
    for (REFERENCE_TIME avg : {REFERENCE_TIME(0), REFERENCE_TIME(400000)}) {
        const VideoInfoType type(640, 360, avg);
        Mux m;
        m.video = std::make_unique<MkvStreamVideoVPx>(m.ctx, type.mt);
        m.Open();
        FileInfo fi = m.Finish();
        const Element& te = m.Track(fi, 0);
        EXPECT_EQ(Str(m.out.data, te.Find(MkvId::CodecID)), "V_VP8");
        const Element* v = te.Find(MkvId::Video);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(UInt(m.out.data, *v->Find(MkvId::PixelWidth)), 640u);
        EXPECT_EQ(UInt(m.out.data, *v->Find(MkvId::PixelHeight)), 360u);
        if (avg == 0)
            EXPECT_EQ(v->Find(MkvId::FrameRate), nullptr);
        else
            EXPECT_EQ(Float(m.out.data, *v->Find(MkvId::FrameRate)), 25.0f);
    }
}

TEST(MkvStream, Ac3TrackEntryTakesRateAndChannelsFromTheFormat)
{
    const Bytes wfx = Wfx(6, 48000);
    Mux m;
    m.audio = std::make_unique<MkvStreamAudioAc3>(m.ctx, wfx.data(), static_cast<ULONG>(wfx.size()));
    m.Open();
    FileInfo fi = m.Finish();
    const Element& te = m.Track(fi, 0);
    EXPECT_EQ(UInt(m.out.data, *te.Find(MkvId::TrackType)), 2u);
    EXPECT_EQ(Str(m.out.data, te.Find(MkvId::CodecID)), "A_AC3");
    const Element* a = te.Find(MkvId::Audio);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Float(m.out.data, *a->Find(MkvId::SamplingFrequency)), 48000.0f);
    EXPECT_EQ(UInt(m.out.data, *a->Find(MkvId::Channels)), 6u);
}

// ---------------------------------------------------------------------------------------------
// Blocks

TEST(MkvStream, Mpeg2PicturesBecomeBlocksWithReferences)
{
    Mpeg2Type type(SequenceHeader(3));
    Mux m;
    m.video = std::make_unique<MkvStreamVideoMpeg2>(m.ctx, type.mt);
    m.Open();
    // Decoding order I P B: the B-picture lies 40 ms after the I and 40 ms before the P.
    const Bytes es = Cat({SequenceHeader(3), Gop(), Picture('I', 0, 0x11), Picture('P', 2, 0x22), Picture('B', 1, 0x33),
                          Picture('P', 3, 0x44)});
    // In pieces that cut start codes apart.
    for (std::size_t i = 0; i < es.size(); i += 7)
        EXPECT_EQ(m.Send(*m.video, Bytes(es.begin() + i, es.begin() + std::min(es.size(), i + 7))), S_OK);
    FileInfo fi = m.Finish();
    auto blocks = BlocksOf(fi, 1);
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0]->time, 0);
    EXPECT_TRUE(blocks[0]->refs.empty());
    EXPECT_FALSE(blocks[0]->simple);
    // The I-picture's data begins with the sequence and GOP headers.
    EXPECT_EQ(Bytes(blocks[0]->payload.begin(), blocks[0]->payload.begin() + 4), (Bytes{0, 0, 1, 0xB3}));
    EXPECT_EQ(blocks[1]->time, 80);
    EXPECT_EQ(blocks[1]->refs, (std::vector<std::int16_t>{-80}));
    EXPECT_EQ(blocks[2]->time, 40);
    EXPECT_EQ(blocks[2]->refs, (std::vector<std::int16_t>{-40, 40}));
    EXPECT_EQ(blocks[2]->payload.back(), 0x33);
    ASSERT_EQ(fi.cues.size(), 1u);
}

TEST(MkvStream, VP8SampleIsOneFrameStampedByItsStartTime)
{
    const VideoInfoType type(64, 64);
    Mux m;
    m.video = std::make_unique<MkvStreamVideoVPx>(m.ctx, type.mt);
    m.Open();
    EXPECT_EQ(m.Send(*m.video, {1, 2, 3}, 100 * kMs, false), S_OK); // leading non-key: dropped
    EXPECT_EQ(m.Send(*m.video, {4, 5, 6}, 12345678, true), S_OK);
    EXPECT_EQ(m.Send(*m.video, {7, 8}, 12345678 + 400000, false), S_OK);
    EXPECT_EQ(m.Send(*m.video, {9}), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(m.Send(*m.video, {9}, -5 * kMs, true), VFW_E_SAMPLE_REJECTED);
    FileInfo fi = m.Finish();
    auto blocks = BlocksOf(fi, 1);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]->time, 1234);
    EXPECT_TRUE(blocks[0]->simple);
    EXPECT_EQ(blocks[0]->flags, 0x80);
    EXPECT_EQ(blocks[0]->payload, (Bytes{4, 5, 6}));
    EXPECT_EQ(blocks[1]->time, 1274);
    EXPECT_EQ(blocks[1]->flags, 0x00);
}

// VP8 frames are SimpleBlocks directly in their cluster, interleaved with the AC-3 BlockGroups;
// each cue's CueBlockNumber counts both kinds (Finish checks every cue against its block).
TEST(MkvStream, VP8FramesAreClusterLevelSimpleBlocksCountedByTheCues)
{
    const VideoInfoType type(64, 64);
    const Bytes wfx = Wfx(2, 48000);
    Mux m;
    m.video = std::make_unique<MkvStreamVideoVPx>(m.ctx, type.mt);
    m.audio = std::make_unique<MkvStreamAudioAc3>(m.ctx, wfx.data(), static_cast<ULONG>(wfx.size()));
    m.Open();
    int a = 0;
    for (int i = 0; i < 100; ++i) {
        for (; a * 32 <= i * 40; ++a)
            EXPECT_EQ(m.Send(*m.audio, Ac3Frame(BYTE(a)), a * 32 * kMs), S_OK);
        EXPECT_EQ(m.Send(*m.video, {BYTE(i), BYTE(i >> 8), 0x5A}, i * 40 * kMs, i % 25 == 0), S_OK);
    }
    FileInfo fi = m.Finish();
    ASSERT_GE(fi.clusters.size(), 4u);
    EXPECT_EQ(fi.cues.size(), 4u);
    auto v = BlocksOf(fi, 1);
    ASSERT_EQ(v.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(v[static_cast<size_t>(i)]->time, i * 40);
        EXPECT_EQ(v[static_cast<size_t>(i)]->flags, i % 25 == 0 ? 0x80 : 0x00) << i;
        EXPECT_EQ(v[static_cast<size_t>(i)]->payload, (Bytes{BYTE(i), BYTE(i >> 8), 0x5A}));
    }
    EXPECT_EQ(BlocksOf(fi, 2).size(), static_cast<size_t>(a));
    size_t simple = 0, groups = 0;
    for (const Element& e : fi.segment.children) {
        if (e.id != MkvId::Cluster)
            continue;
        for (const Element& c : e.children) {
            EXPECT_TRUE(c.id == MkvId::Timecode || c.id == MkvId::SimpleBlock || c.id == MkvId::BlockGroup)
                << std::hex << c.id;
            simple += c.id == MkvId::SimpleBlock;
            if (c.id == MkvId::BlockGroup) {
                ++groups;
                EXPECT_EQ(c.children.size(), 1u);
                EXPECT_EQ(c.children.at(0).id, MkvId::Block); // AC-3: a Block in its group
            }
        }
    }
    EXPECT_EQ(simple, 100u);
    EXPECT_EQ(groups, static_cast<size_t>(a));
}

// ---------------------------------------------------------------------------------------------
// Start offset

TEST(MkvStream, AudioStampedFrom300msAndVideoFrom0KeepTheirOffset)
{
    Mpeg2Type type(SequenceHeader(3));
    const Bytes wfx = Wfx(2, 48000);
    Mux m;
    m.video = std::make_unique<MkvStreamVideoMpeg2>(m.ctx, type.mt);
    m.audio = std::make_unique<MkvStreamAudioAc3>(m.ctx, wfx.data(), static_cast<ULONG>(wfx.size()));
    m.Open();
    // Video: one picture per sample, I P P P ..., stamped from 0 in steps of 40 ms.
    Bytes first = Cat({SequenceHeader(3), Gop(), Picture('I', 0, 1)});
    EXPECT_EQ(m.Send(*m.video, first, 0, true), S_OK);
    for (int i = 1; i < 50; ++i) {
        // Audio: one frame per sample, from 300 ms, 32 ms apart, with half the samples unstamped.
        std::optional<REFERENCE_TIME> at;
        if (i % 2)
            at = (300 + 32 * (i - 1)) * kMs;
        EXPECT_EQ(m.Send(*m.audio, Ac3Frame(BYTE(i)), at), S_OK);
        EXPECT_EQ(m.Send(*m.video, Picture('P', i, BYTE(i)), i * 40 * kMs), S_OK);
    }
    FileInfo fi = m.Finish();
    auto v = BlocksOf(fi, 1);
    auto a = BlocksOf(fi, 2);
    ASSERT_FALSE(v.empty());
    ASSERT_EQ(a.size(), 49u);
    EXPECT_EQ(v[0]->time, 0);
    EXPECT_EQ(a[0]->time, 300);
    EXPECT_EQ(a[48]->time, 300 + 48 * 32);
}

TEST(MkvStream, LeadingBPicturesDroppedStillLeaveTheIPictureAtItsTimeStamp)
{
    Mpeg2Type type(SequenceHeader(3));
    Mux m;
    m.video = std::make_unique<MkvStreamVideoMpeg2>(m.ctx, type.mt);
    m.Open();
    // Decoding order I B B P (open GOP): the B-pictures need the previous GOP and are dropped;
    // the stream stamps the I-picture 80 ms in, its sample says 1000 ms.
    EXPECT_EQ(m.Send(*m.video, {0xAB, 0xCD}, 0), S_OK); // garbage ahead of the first start code
    EXPECT_EQ(m.Send(*m.video, Cat({SequenceHeader(3), Gop(), Picture('I', 2, 1)}), 1000 * kMs, true), S_OK);
    EXPECT_EQ(m.Send(*m.video, Picture('B', 0, 2), 920 * kMs), S_OK);
    EXPECT_EQ(m.Send(*m.video, Picture('B', 1, 3), 960 * kMs), S_OK);
    EXPECT_EQ(m.Send(*m.video, Picture('P', 5, 4), 1120 * kMs), S_OK);
    EXPECT_EQ(m.Send(*m.video, Picture('B', 3, 5), 1040 * kMs), S_OK);
    EXPECT_EQ(m.Send(*m.video, Picture('B', 4, 6), 1080 * kMs), S_OK);
    FileInfo fi = m.Finish();
    auto v = BlocksOf(fi, 1);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0]->time, 1000);
    EXPECT_EQ(v[0]->payload.back(), 1);
    EXPECT_EQ(v[1]->time, 1120);
    EXPECT_EQ(v[2]->time, 1040);
    EXPECT_EQ(v[3]->time, 1080);
}

TEST(MkvStream, NoTimeStampsMeanNoOffset)
{
    const Bytes wfx = Wfx(2, 48000);
    Mux m;
    m.audio = std::make_unique<MkvStreamAudioAc3>(m.ctx, wfx.data(), static_cast<ULONG>(wfx.size()));
    m.Open();
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(m.Send(*m.audio, Ac3Frame(BYTE(i))), S_OK);
    FileInfo fi = m.Finish();
    auto a = BlocksOf(fi, 1);
    ASSERT_EQ(a.size(), 40u);
    EXPECT_EQ(a[0]->time, 0);
    EXPECT_EQ(a[39]->time, 39 * 32);
}

// ---------------------------------------------------------------------------------------------
// Orderly results

// Frame-rate changes in mid-stream: a reserved code keeps the rate before it, a real change
// takes effect from its sequence header, and timecodes never go back.
TEST(MkvStream, FrameRateChangesNeverSendTimecodesBack)
{
    Mpeg2Type type(SequenceHeader(3));
    Mux m;
    m.video = std::make_unique<MkvStreamVideoMpeg2>(m.ctx, type.mt);
    m.Open();
    const int codes[] = {3, 0, 6, 15};
    BYTE tag = 0;
    for (int code : codes) {
        Bytes gop = Cat({SequenceHeader(code), Gop(), Picture('I', 0, ++tag)});
        for (int i = 1; i < 4; ++i)
            gop = Cat({gop, Picture('P', i, ++tag)});
        EXPECT_EQ(m.Send(*m.video, gop), S_OK);
    }
    FileInfo fi = m.Finish();
    auto v = BlocksOf(fi, 1);
    ASSERT_EQ(v.size(), 16u);
    std::vector<std::int64_t> steps;
    for (std::size_t i = 1; i < v.size(); ++i) {
        EXPECT_GT(v[i]->time, v[i - 1]->time) << "block " << i;
        steps.push_back(v[i]->time - v[i - 1]->time);
    }
    // 25 fps for the first two GOPs (the reserved code keeps it), then 50 fps.
    EXPECT_EQ(steps[0], 40);
    EXPECT_EQ(steps[6], 40);
    EXPECT_EQ(steps[9], 20);
    EXPECT_EQ(steps[14], 20);
}

// A stream that opens with a reserved frame-rate code, and one sample of 3 MB without a start
// code in it (more than the parser's ring holds): Receive succeeds, nothing aborts, and the
// pictures after the run still become blocks.
TEST(MkvStream, ReservedFirstRateAndAnOversizedRunAreTakenInOrder)
{
    Mpeg2Type type(SequenceHeader(3));
    Mux m;
    m.video = std::make_unique<MkvStreamVideoMpeg2>(m.ctx, type.mt);
    m.Open();
    EXPECT_EQ(m.Send(*m.video, Cat({SequenceHeader(0), Gop(), Picture('I', 0, 1), Picture('P', 1, 2)})), S_OK);
    EXPECT_EQ(m.Send(*m.video, Bytes(3 * 1024 * 1024, 0x5A)), S_OK);
    BYTE tag = 10;
    for (int g = 0; g < 3; ++g) {
        Bytes gop = Cat({SequenceHeader(3), Gop(), Picture('I', 0, ++tag)});
        for (int i = 1; i < 4; ++i)
            gop = Cat({gop, Picture('P', i, ++tag)});
        EXPECT_EQ(m.Send(*m.video, gop), S_OK);
    }
    FileInfo fi = m.Finish();
    auto v = BlocksOf(fi, 1);
    ASSERT_GE(v.size(), 12u);
    // The last twelve pictures are the three whole GOPs after the run, 40 ms apart.
    const std::size_t first = v.size() - 12;
    EXPECT_EQ(v[first]->payload.back(), 11);
    for (std::size_t i = first + 1; i < v.size(); ++i)
        EXPECT_EQ(v[i]->time - v[i - 1]->time, 40) << "block " << i;
}

TEST(MkvStream, FormatsATrackCannotCarryMakeReceiveFail)
{
    {
        // Sequence header dimensions that contradict the bitmap header.
        Mpeg2Type type(SequenceHeader(3), 704, 576);
        EXPECT_EQ(MkvStreamVideoMpeg2::CheckMediaType(type.mt), VFW_E_TYPE_NOT_ACCEPTED);
        Mux m;
        m.video = std::make_unique<MkvStreamVideoMpeg2>(m.ctx, type.mt);
        m.Open();
        EXPECT_EQ(m.Send(*m.video, Cat({SequenceHeader(3), Gop(), Picture('I', 0, 1)})), VFW_E_TYPE_NOT_ACCEPTED);
        m.Finish();
    }
    {
        const Bytes wfx = Wfx(0, 48000);
        EXPECT_EQ(MkvStreamAudio::CheckFormat(wfx.data(), static_cast<ULONG>(wfx.size())), VFW_E_TYPE_NOT_ACCEPTED);
        Mux m;
        m.audio = std::make_unique<MkvStreamAudioAc3>(m.ctx, wfx.data(), static_cast<ULONG>(wfx.size()));
        m.Open();
        EXPECT_EQ(m.Send(*m.audio, Ac3Frame(1)), VFW_E_TYPE_NOT_ACCEPTED);
        FileInfo fi = m.Finish();
        EXPECT_EQ(m.Track(fi, 0).Find(MkvId::Audio), nullptr);
    }
}

TEST(MkvStream, OutputFailureIsReportedByReceive)
{
    const Bytes wfx = Wfx(2, 48000);
    Mux m;
    m.out.failWritesAfter = 0;
    m.audio = std::make_unique<MkvStreamAudioAc3>(m.ctx, wfx.data(), static_cast<ULONG>(wfx.size()));
    m.Open();
    HRESULT hr = S_OK;
    for (int i = 0; i < 400 && SUCCEEDED(hr); ++i)
        hr = m.Send(*m.audio, Ac3Frame(BYTE(i), 36));
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    EXPECT_EQ(m.Send(*m.audio, Ac3Frame(1)), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    m.Finish(false);
    EXPECT_TRUE(m.out.data.empty());
}

TEST(MkvStream, DataWithoutAFileIsDiscarded)
{
    Mpeg2Type type(SequenceHeader(3));
    MkvContext ctx;
    MkvStreamVideoMpeg2 v(ctx, type.mt);
    ctx.SetVideo(&v);
    ctx.Open(nullptr);
    FakeSample s(Cat({SequenceHeader(3), Gop(), Picture('I', 0, 1), Picture('P', 1, 2)}), 0, true);
    EXPECT_EQ(v.Receive(&s), S_OK);
    EXPECT_TRUE(v.GetFrames().empty());
    EXPECT_EQ(v.EndOfStream(), Plaitor::StreamEnd::FileFinished);
    ctx.SetVideo(nullptr);
}

// A sound frame lends its bytes to a stream that writes on its own time: they stay whole after
// the track and its parser are gone, until the stream lets each of them go, once, on its own
// thread; the file holds the same bytes as when they are copied.
TEST(MkvStream, SoundFramesLendTheirBytesUntilTheStreamLetsThemGo)
{
    struct Lent {
        const BYTE* p;
        Bytes copy;
        void (*release)(void*);
        void* context;
    };
    struct LendingStream : MemStream, IQevSharedWrite {
        std::vector<Lent> lent;
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
        {
            if (riid == IID_IQevSharedWrite) {
                *ppv = static_cast<IQevSharedWrite*>(this);
                return S_OK;
            }
            return MemStream::QueryInterface(riid, ppv);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return 2; }
        STDMETHODIMP_(ULONG) Release() override { return 1; }
        STDMETHODIMP WriteShared(const void* pv, ULONG cb, void (*release)(void*), void* context,
                                 ULONG* pcbWritten) override
        {
            const BYTE* p = static_cast<const BYTE*>(pv);
            lent.push_back({p, Bytes(p, p + cb), release, context});
            return Write(pv, cb, pcbWritten);
        }
    };
    const Bytes wfx = Wfx(2, 48000);
    Bytes copiedFile;
    for (bool lend : {false, true}) {
        SCOPED_TRACE(lend ? "lent" : "copied");
        LendingStream lending;
        MemStream plain;
        MkvContext ctx;
        auto audio = std::make_unique<MkvStreamAudioAc3>(ctx, wfx.data(), static_cast<ULONG>(wfx.size()));
        ctx.SetAudio(audio.get());
        ctx.Open(lend ? static_cast<IStream*>(static_cast<MemStream*>(&lending)) : &plain);
        for (int i = 0; i < 40; ++i) {
            FakeSample s(Cat({Ac3Frame(BYTE(i)), Ac3Frame(BYTE(i + 100), 36)}), i * 64 * kMs);
            EXPECT_EQ(audio->Receive(&s), S_OK);
        }
        audio->EndOfStream();
        ctx.SetAudio(nullptr);
        audio.reset();
        if (!lend) {
            copiedFile = plain.data;
            continue;
        }
        // The same file but for its random UIDs: the same size and the same blocks.
        EXPECT_EQ(lending.data.size(), copiedFile.size());
        const FileInfo a = ReadFile(copiedFile), b = ReadFile(lending.data);
        const auto ba = BlocksOf(a, 1), bb = BlocksOf(b, 1);
        ASSERT_EQ(ba.size(), 80u);
        ASSERT_EQ(bb.size(), ba.size());
        for (std::size_t i = 0; i < ba.size(); ++i) {
            EXPECT_EQ(bb[i]->time, ba[i]->time);
            EXPECT_TRUE(bb[i]->payload == ba[i]->payload) << i;
        }
        // Every frame is lent, the small ones too.
        ASSERT_EQ(lending.lent.size(), 80u);
        std::thread writer([&] {
            for (const Lent& l : lending.lent) {
                EXPECT_TRUE(std::equal(l.copy.begin(), l.copy.end(), l.p));
                l.release(l.context);
            }
        });
        writer.join();
    }
}

// LPCM frames are built straight from the samples; only a sample group split between two samples
// is gathered first. Samples of any size, down to a byte, give the frames of one whole sample,
// the last one shorter and the partial group at the end dropped.
TEST(MkvStream, LpcmFramesDoNotDependOnHowSamplesSplitTheGroups)
{
    for (WORD bits : {WORD(16), WORD(24)}) {
        SCOPED_TRACE(bits);
        WAVEFORMATEX w = {WAVE_FORMAT_PCM, 2, 48000, DWORD(48000u * 2 * bits / 8), WORD(2 * bits / 8), bits, 0};
        Bytes wfx(sizeof w);
        std::memcpy(wfx.data(), &w, sizeof w);
        const std::size_t group = 2u * 2 * bits / 8;
        Bytes es(group * 240 * 5 + group * 37 + 5); // 5 whole frames, 37 groups, part of a group
        for (std::size_t i = 0; i < es.size(); ++i)
            es[i] = BYTE(i * 7 + i / 251);
        std::vector<std::vector<std::pair<ULONG, Bytes>>> results;
        for (std::size_t piece : {es.size(), std::size_t(1), std::size_t(5), std::size_t(47), std::size_t(1001)}) {
            SCOPED_TRACE(piece);
            MemStream out;
            MkvContext ctx;
            auto audio = std::make_unique<MkvStreamAudioLpcm>(ctx, wfx.data(), static_cast<ULONG>(wfx.size()));
            ctx.SetAudio(audio.get());
            ctx.Open(&out);
            for (std::size_t off = 0; off < es.size(); off += piece) {
                const std::size_t n = std::min(piece, es.size() - off);
                FakeSample s(Bytes(es.begin() + static_cast<std::ptrdiff_t>(off),
                                   es.begin() + static_cast<std::ptrdiff_t>(off + n)),
                             off == 0 ? std::optional<REFERENCE_TIME>(0) : std::nullopt);
                ASSERT_EQ(audio->Receive(&s), S_OK);
            }
            audio->EndOfStream();
            ctx.SetAudio(nullptr);
            audio.reset();
            std::vector<std::pair<ULONG, Bytes>> blocks;
            const FileInfo file = ReadFile(out.data);
            for (const Block* b : BlocksOf(file, 1))
                blocks.push_back({static_cast<ULONG>(b->time), b->payload});
            ASSERT_EQ(blocks.size(), 6u);
            EXPECT_EQ(blocks.back().second.size(), 37u * 4 * (bits == 16 ? 2 : 3));
            EXPECT_EQ(blocks[1].first, 10u);
            if (bits == 16) { // passed through as they are
                EXPECT_TRUE(std::equal(blocks[0].second.begin(), blocks[0].second.end(), es.begin()));
            }
            if (!results.empty()) {
                for (std::size_t i = 0; i < blocks.size(); ++i) {
                    EXPECT_EQ(blocks[i].first, results.front()[i].first) << i;
                    EXPECT_TRUE(blocks[i].second == results.front()[i].second) << i;
                }
            }
            results.push_back(std::move(blocks));
        }
    }
}

// Damaged input of every kind the upstream can produce - flipped and dropped bytes, time stamps
// that jump back and forth or are absent, VP8 frames in any order - gives a readable file with
// increasing cluster timecodes and valid cues, never an abort.
TEST(MkvStream, DamagedInputGivesAValidFile)
{
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        auto stamp = [&](REFERENCE_TIME base) -> std::optional<REFERENCE_TIME> {
            switch (pick(6)) {
            case 0:
                return std::nullopt;
            case 1:
                return base - pick(100000) * kMs; // back, perhaps below 0
            case 2:
                return base + pick(100000) * kMs; // far ahead
            default:
                return base;
            }
        };
        Bytes es;
        for (int g = 0; g < 40; ++g) {
            es = Cat({es, SequenceHeader(pick(3) == 0 ? pick(16) : 3), Gop(), Picture('I', 2, BYTE(g))});
            for (int i = 0; i < 5; ++i)
                es = Cat({es, Picture(pick(3) == 0 ? 'B' : 'P', i, BYTE(i))});
        }
        for (int k = 0; k < 200; ++k)
            es[static_cast<std::size_t>(pick(static_cast<int>(es.size())))] = BYTE(pick(256));
        Bytes ac3;
        for (int f = 0; f < 300; ++f) {
            Bytes fr = Ac3Frame(BYTE(f), pick(4) == 0 ? pick(64) % 38 : 8);
            if (pick(10) == 0)
                fr[4] = BYTE(0x40 | pick(64)); // 44.1 kHz
            if (pick(10) == 0)
                fr[5] = BYTE(pick(256)); // any bsid
            if (pick(10) == 0)
                fr.resize(fr.size() - static_cast<std::size_t>(1 + pick(static_cast<int>(fr.size()) - 1)));
            ac3 = Cat({ac3, fr});
        }

        const Bytes wfx = Wfx(2, 48000);
        Mpeg2Type type(SequenceHeader(3));
        Mux m;
        const bool vp8 = seed % 3 == 0;
        const VideoInfoType vp8Type(64, 64);
        if (vp8) {
            m.video = std::make_unique<MkvStreamVideoVPx>(m.ctx, vp8Type.mt);
        } else {
            m.video = std::make_unique<MkvStreamVideoMpeg2>(m.ctx, type.mt);
        }
        m.audio = std::make_unique<MkvStreamAudioAc3>(m.ctx, wfx.data(), static_cast<ULONG>(wfx.size()));
        m.Open();
        std::size_t vo = 0, ao = 0;
        REFERENCE_TIME t = 0;
        while (vo < es.size() || ao < ac3.size()) {
            t += 20 * kMs;
            const bool video = ao >= ac3.size() || (vo < es.size() && pick(2) == 0);
            const Bytes& src = video ? es : ac3;
            std::size_t& off = video ? vo : ao;
            const std::size_t n = std::min<std::size_t>(src.size() - off, 1 + pick(3000));
            Bytes piece(src.begin() + off, src.begin() + off + n);
            off += n;
            if (pick(20) == 0)
                continue; // a lost packet
            HRESULT hr = m.Send(video ? static_cast<MkvStream&>(*m.video) : *m.audio, piece, stamp(t), pick(4) == 0);
            if (video && vp8) {
                EXPECT_TRUE(hr == S_OK || hr == VFW_E_SAMPLE_TIME_NOT_SET || hr == VFW_E_SAMPLE_REJECTED);
            } else {
                EXPECT_EQ(hr, S_OK);
            }
        }
        FileInfo fi = m.Finish();
        EXPECT_EQ(fi.segment.size, m.out.data.size() - 52);
        EXPECT_FALSE(fi.clusters.empty());
    }
}
