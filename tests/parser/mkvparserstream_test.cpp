// Track streams: which tracks get one, their media types, acceptance, buffer sizes and names;
// the sample walk (data, times, sync points, discontinuities, the end) and seeking of current
// and stop positions, on files built in code, through both ways of finding clusters.
#include "parser/mkvparserstreamaudio.h"
#include "parser/mkvparserstreamsubtitle.h"
#include "parser/mkvparserstreamvideo.h"

#include "common/fourccguid.h"
#include "mkvparsertest.h"

#include <gtest/gtest.h>

#include <memory>
#include <zlib.h>

using namespace MkvTest;
using namespace MkvParser;

namespace {

struct Opened {
    MemReader reader;
    std::unique_ptr<Segment> segment;
};

std::unique_ptr<Opened> Open(const Bytes& file, bool splitter = false)
{
    auto o = std::make_unique<Opened>();
    o->reader.data = file;
    EbmlHeader h;
    long long pos = 0;
    EXPECT_EQ(h.Read(&o->reader, pos), 0);
    Segment* s = nullptr;
    EXPECT_EQ(Segment::Open(&o->reader, pos, s), 0);
    o->segment.reset(s);
    if (!s)
        return o;
    if (!splitter) {
        EXPECT_EQ(s->LoadAllClusters(), 0);
    } else {
        EXPECT_EQ(s->LoadHeaders(), 0);
    }
    return o;
}

// Appends clusters until `count` are known (or the segment is fully parsed with -1).
void AppendClusters(Segment& s, int count)
{
    while (count < 0 || s.GetClusterCount() < count) {
        Cluster* c = nullptr;
        long long pos = 0;
        const HRESULT hr = s.FindNextCluster(c, pos);
        ASSERT_TRUE(hr == S_OK || hr == S_FALSE);
        if (s.AppendCluster(c, pos))
            break;
    }
}

VideoTrack* Video(Segment& s, ULONG n = 1)
{
    for (VideoTrack* t : s.GetTracks()->GetVideoTracks())
        if (t->GetNumber() == n)
            return t;
    return nullptr;
}

AudioTrack* Audio(Segment& s, ULONG n = 2)
{
    for (AudioTrack* t : s.GetTracks()->GetAudioTracks())
        if (t->GetNumber() == n)
            return t;
    return nullptr;
}

SubtitleTrack* Subtitle(Segment& s, ULONG n = 3)
{
    for (SubtitleTrack* t : s.GetTracks()->GetSubtitleTracks())
        if (t->GetNumber() == n)
            return t;
    return nullptr;
}

const TTrack kAc3{.number = 2, .type = 2, .codec = "A_AC3", .priv = {}};

// Clusters every second for 60 s: video at 25 fps with a key frame every 12 frames (a key
// frame opens each cluster except where `keyless` says), AC-3 every 32 ms.
TFile SixtySeconds(std::vector<int> keyless = {})
{
    TFile f;
    f.tracks = {TTrack{}, kAc3};
    f.duration = 60000;
    for (int c = 0; c < 60; ++c) {
        TCluster cl{static_cast<std::uint64_t>(c) * 1000, {}};
        const bool noKey = std::find(keyless.begin(), keyless.end(), c) != keyless.end();
        int a = (c * 1000 + 31) / 32 * 32 - c * 1000;
        for (int v = 0; v < 25; ++v) {
            const int t = v * 40;
            while (a < 1000 && a <= t) {
                cl.blocks.push_back({.track = 2, .tc = a, .data = {0x0B, 0x77, static_cast<BYTE>(a)}});
                a += 32;
            }
            TBlock b{.track = 1, .tc = t, .data = {static_cast<BYTE>(c), static_cast<BYTE>(v)}};
            const int frame = c * 25 + v;
            if (frame % 12 != 0 || noKey)
                b.refs = {-40};
            cl.blocks.push_back(b);
        }
        while (a < 1000) {
            cl.blocks.push_back({.track = 2, .tc = a, .data = {0x0B, 0x77}});
            a += 32;
        }
        f.clusters.push_back(cl);
    }
    return f;
}

struct Got {
    HRESULT hr;
    std::optional<REFERENCE_TIME> start, stop;
    bool sync, discontinuity;
    Bytes data;
};

Got Fill(Stream& s)
{
    RecSample sample(4096);
    Got g{s.FillNextSample(&sample), {}, {}, false, false, {}};
    if (g.hr == S_OK) {
        EXPECT_TRUE(sample.timeSet);
        EXPECT_FALSE(sample.preroll);
        g.start = sample.start;
        g.stop = sample.stop;
        g.sync = sample.sync;
        g.discontinuity = sample.discontinuity;
        g.data = sample.Data();
    }
    return g;
}

constexpr REFERENCE_TIME kMs = 10000; // 100-ns units per millisecond

} // namespace

// ---------------------------------------------------------------------------------------------
// Creation, media types, buffers, names

TEST(StreamTest, CodecTableAndDeclinedTracks)
{
    struct Case {
        TTrack track;
        bool stream;
    } cases[] = {
        {TTrack{.codec = "v_mpeg2"}, true},
        {TTrack{.codec = "V_ON2VP8", .priv = {}}, true},
        {TTrack{.codec = "V_VP8", .priv = {}}, true},
        {TTrack{.codec = "V_MPEG1"}, true},
        {TTrack{.codec = "V_MPEG1", .priv = {0, 0, 1}}, false},
        {TTrack{.codec = "V_VP8", .priv = {}}, true},
        {TTrack{.codec = "v_vp8", .priv = {}}, true},
        {TTrack{.codec = "V_VP9", .priv = {}}, false},
        {TTrack{.codec = "V_MPEG4/ISO/AVC"}, false},
        {TTrack{.codec = "V_MPEG2", .priv = {0, 0, 1, 0xB5, 1}}, false}, // not a sequence header
        {TTrack{.codec = "V_MPEG2", .priv = {0, 0, 1}}, false},
        {TTrack{.width = 0}, false},
        {TTrack{.width = 20000}, false},
        {TTrack{.height = -1}, false},
        {TTrack{.codec = "V_ON2VP8", .width = 16384, .height = 16384}, false}, // 1 GiB buffer
        {TTrack{.codec = "V_ON2VP8", .width = 4096, .height = 4096}, true},    // exactly 64 MiB
        {TTrack{.number = 2, .type = 2, .codec = "a_ac3", .priv = {}}, true},
        {TTrack{.number = 2, .type = 2, .codec = "A_DTS", .priv = {}}, true},
        {TTrack{.number = 2, .type = 2, .codec = "a_dts", .priv = {}, .sampling = 96000, .channels = 6}, true},
        {TTrack{.number = 2, .type = 2, .codec = "A_DTS", .priv = {}, .channels = 9}, false},
        {TTrack{.number = 2, .type = 2, .codec = "A_DTS", .priv = {}, .sampling = 44100.5f}, false},
        {TTrack{.number = 2, .type = 2, .codec = "A_MPEG/L1", .priv = {}}, true},
        {TTrack{.number = 2, .type = 2, .codec = "A_MPEG/L2", .priv = {}, .sampling = 22050, .channels = 1}, true},
        {TTrack{.number = 2, .type = 2, .codec = "A_MPEG/L3", .priv = {}, .sampling = 44100}, true},
        {TTrack{.number = 2, .type = 2, .codec = "A_MPEG/L3", .priv = {}, .channels = -1}, true}, // mono by default
        {TTrack{.number = 2, .type = 2, .codec = "A_PCM/INT/LIT", .priv = {}, .bitDepth = 16}, true},
        {TTrack{.number = 2, .type = 2, .codec = "A_PCM/INT/LIT", .priv = {}, .channels = 8, .bitDepth = 24}, true},
        {TTrack{.number = 2, .type = 2, .codec = "A_PCM/INT/LIT", .priv = {}, .bitDepth = 8}, true},
        {TTrack{.number = 2, .type = 2, .codec = "A_PCM/INT/LIT", .priv = {}}, false}, // no bit depth
        {TTrack{.number = 2, .type = 2, .codec = "A_PCM/INT/LIT", .priv = {}, .bitDepth = 20}, true},
        {TTrack{.number = 2, .type = 2, .codec = "A_PCM/INT/LIT", .priv = {}, .bitDepth = 0}, false},
        {TTrack{.number = 2, .type = 2, .codec = "A_PCM/INT/LIT", .priv = {}, .bitDepth = 33}, false},
        {TTrack{.number = 2, .type = 2, .codec = "A_PCM/INT/BIG", .priv = {}, .sampling = 96000, .bitDepth = 24},
         true},
        {TTrack{.number = 2, .type = 2, .codec = "A_PCM/INT/BIG", .priv = {}, .bitDepth = 8}, true},
        {TTrack{.number = 2, .type = 2, .codec = "A_PCM/FLOAT/IEEE", .priv = {}, .bitDepth = 32}, false},
        {TTrack{.number = 3, .type = 17, .codec = "S_VOBSUB", .priv = {}}, true},
        {TTrack{.number = 3, .type = 17, .codec = "s_vobsub", .priv = {'s'}}, true},
        {TTrack{.number = 3, .type = 17, .codec = "S_TEXT/UTF8", .priv = {}}, false},
        {TTrack{.number = 2, .type = 2, .codec = "A_AC3", .priv = {}, .sampling = 22050}, false},
        {TTrack{.number = 2, .type = 2, .codec = "A_AC3", .priv = {}, .sampling = 48000.5f}, false},
        {TTrack{.number = 2, .type = 2, .codec = "A_AC3", .priv = {}, .sampling = 0}, false},
        {TTrack{.number = 2, .type = 2, .codec = "A_AC3", .priv = {}, .channels = 65}, false},
        {TTrack{.number = 2, .type = 2, .codec = "A_AC3", .priv = {}, .channels = 0}, false},
        {TTrack{.number = 2, .type = 2, .codec = "A_AC3", .priv = {}, .sampling = 32000, .channels = 64}, true},
    };
    for (const Case& c : cases) {
        TFile f;
        f.tracks = {c.track};
        f.clusters = {{0, {{.track = c.track.number}}}};
        auto o = Open(Build(f).file);
        Stream* s = nullptr;
        if (c.track.type == 1)
            s = VideoStream::Create(Video(*o->segment, static_cast<ULONG>(c.track.number)));
        else if (c.track.type == 2)
            s = AudioStream::Create(Audio(*o->segment, static_cast<ULONG>(c.track.number)));
        else
            s = SubtitleStream::Create(Subtitle(*o->segment, static_cast<ULONG>(c.track.number)));
        EXPECT_EQ(s != nullptr, c.stream) << c.track.codec << " " << c.track.width << "x" << c.track.height << " "
                                          << c.track.sampling << " " << c.track.channels;
        delete s;
    }
}

TEST(StreamTest, Mpeg2MediaType)
{
    Bytes seq(140, 0x5A);
    seq[0] = 0;
    seq[1] = 0;
    seq[2] = 1;
    seq[3] = 0xB3;
    TFile f;
    f.tracks = {TTrack{.priv = seq}};
    f.clusters = {{0, {{}}}};
    auto o = Open(Build(f).file);
    std::unique_ptr<Stream> s(VideoStream::Create(Video(*o->segment)));
    ASSERT_TRUE(s);
    CMediaTypes list;
    ASSERT_EQ(s->ListMediaTypes(list), S_OK);
    ASSERT_EQ(list.Size(), 1u);
    const AM_MEDIA_TYPE& mt = list[0];
    EXPECT_EQ(mt.majortype, MEDIATYPE_Video);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_MPEG2_VIDEO);
    EXPECT_EQ(mt.formattype, FORMAT_MPEG2_VIDEO);
    EXPECT_FALSE(mt.bFixedSizeSamples);
    EXPECT_TRUE(mt.bTemporalCompression);
    ASSERT_EQ(mt.cbFormat, 272u);
    const auto* mpg = reinterpret_cast<const MPEG2VIDEOINFO*>(mt.pbFormat);
    EXPECT_EQ(mpg->cbSequenceHeader, 140u);
    EXPECT_EQ(std::memcmp(mt.pbFormat + 132, seq.data(), 140), 0);
    EXPECT_EQ(mpg->hdr.AvgTimePerFrame, 400000);
    EXPECT_EQ(mpg->hdr.bmiHeader.biSize, 40u);
    EXPECT_EQ(mpg->hdr.bmiHeader.biWidth, 720);
    EXPECT_EQ(mpg->hdr.bmiHeader.biHeight, 576);
    EXPECT_EQ(mpg->hdr.bmiHeader.biPlanes, 1);
    EXPECT_EQ(mpg->hdr.bmiHeader.biCompression, 0xE06D8026u);
    EXPECT_EQ(mpg->hdr.dwPictAspectRatioX, 0u);
    EXPECT_EQ(mpg->dwStartTimeCode, 0u);
    EXPECT_EQ(s->GetSampleBufferSize(), 1658880);
    // A second listing replaces, not appends.
    ASSERT_EQ(s->ListMediaTypes(list), S_OK);
    EXPECT_EQ(list.Size(), 1u);
}

TEST(StreamTest, Vp8MediaTypeAndFrameDurations)
{
    TFile f;
    f.tracks = {TTrack{.codec = "V_ON2VP8", .priv = {}, .width = 640, .height = 480, .frameRate = 30},
                TTrack{.number = 2, .codec = "V_ON2VP8", .priv = {}, .width = 640, .height = 480, .frameRate = 0}};
    f.clusters = {{0, {{}}}};
    auto o = Open(Build(f).file);
    for (ULONG n : {1u, 2u}) {
        std::unique_ptr<Stream> s(VideoStream::Create(Video(*o->segment, n)));
        ASSERT_TRUE(s);
        CMediaTypes list;
        ASSERT_EQ(s->ListMediaTypes(list), S_OK);
        const AM_MEDIA_TYPE& mt = list[0];
        EXPECT_EQ(mt.subtype, FourCCGUID("VP80"));
        EXPECT_EQ(mt.formattype, FORMAT_VideoInfo);
        ASSERT_EQ(mt.cbFormat, 88u);
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
        EXPECT_EQ(vih->AvgTimePerFrame, n == 1 ? 333333 : 0);
        EXPECT_EQ(vih->bmiHeader.biCompression, 0x30385056u);
        EXPECT_EQ(vih->bmiHeader.biWidth, 640);
        EXPECT_EQ(s->GetSampleBufferSize(), 1228800);
    }
    struct {
        double rate;
        LONGLONG duration;
    } rates[] = {{25, 400000}, {29.97, 333667}, {30, 333333}, {23.976, 417083},
                 {24, 416666}, {-1, 0},         {0, 0},       {1e-300, 0}};
    for (auto r : rates)
        EXPECT_EQ(VideoStream::FrameDuration(r.rate), r.duration) << r.rate;
}

TEST(StreamTest, Ac3MediaTypeAcceptanceAllocatorAndNames)
{
    TFile f;
    f.tracks = {TTrack{.name = "Picture"}, TTrack{.number = 2, .type = 2, .codec = "A_AC3", .priv = {}}};
    f.clusters = {{0, {{}}}};
    auto o = Open(Build(f).file);
    std::unique_ptr<Stream> a(AudioStream::Create(Audio(*o->segment)));
    std::unique_ptr<Stream> v(VideoStream::Create(Video(*o->segment)));
    ASSERT_TRUE(a && v);
    CMediaTypes list;
    ASSERT_EQ(a->ListMediaTypes(list), S_OK);
    const AM_MEDIA_TYPE& mt = list[0];
    EXPECT_EQ(mt.majortype, MEDIATYPE_Audio);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_DOLBY_AC3);
    EXPECT_EQ(mt.formattype, FORMAT_WaveFormatEx);
    EXPECT_FALSE(mt.bTemporalCompression);
    ASSERT_EQ(mt.cbFormat, 18u);
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
    EXPECT_EQ(wfx->wFormatTag, 0);
    EXPECT_EQ(wfx->nChannels, 2);
    EXPECT_EQ(wfx->nSamplesPerSec, 48000u);
    EXPECT_EQ(wfx->nAvgBytesPerSec, 0u);
    EXPECT_EQ(a->GetSampleBufferSize(), 192000);

    AM_MEDIA_TYPE q{};
    q.majortype = MEDIATYPE_Video;
    q.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
    q.formattype = FORMAT_VideoInfo;
    EXPECT_EQ(v->QueryAccept(&q), S_OK);
    EXPECT_EQ(a->QueryAccept(&q), S_FALSE);
    q.majortype = MEDIATYPE_Audio;
    EXPECT_EQ(v->QueryAccept(&q), S_FALSE);
    q.subtype = MEDIASUBTYPE_DOLBY_AC3;
    EXPECT_EQ(a->QueryAccept(&q), S_OK);
    EXPECT_EQ(a->QueryAccept(nullptr), E_INVALIDARG);

    struct {
        ALLOCATOR_PROPERTIES in, out;
    } props[] = {{{0, 10, 0, -1}, {1, 1658880, 1, 0}},
                 {{4, 2000000, 16, 8}, {4, 2000000, 16, 8}},
                 {{-1, -1, -1, -1}, {1, 1658880, 1, 0}}};
    for (auto p : props) {
        ALLOCATOR_PROPERTIES x = p.in;
        EXPECT_EQ(v->AdjustAllocatorProperties(x), S_OK);
        EXPECT_EQ(x.cBuffers, p.out.cBuffers);
        EXPECT_EQ(x.cbBuffer, p.out.cbBuffer);
        EXPECT_EQ(x.cbAlign, p.out.cbAlign);
        EXPECT_EQ(x.cbPrefix, p.out.cbPrefix);
    }
    EXPECT_EQ(v->GetPinName(), L"Picture");
    EXPECT_EQ(a->GetPinName(), L"Track2");
    EXPECT_EQ(v->GetPinId(), L"Video001");
    EXPECT_EQ(a->GetPinId(), L"Audio002");
}

// The kinds beyond AC-3 offer the types the platform's demultiplexer gives the same kinds (PCM
// with the track's bits, in its byte order), and take only their own subtype back.
TEST(StreamTest, SoundKindsMediaTypes)
{
    struct Case {
        TTrack track;
        GUID subtype;
        WORD tag, align, bits;
        LONG buffer;
    } cases[] = {
        {{.codec = "A_DTS", .sampling = 48000, .channels = 6}, MEDIASUBTYPE_DTS, WAVE_FORMAT_DVD_DTS, 0, 0, 576000},
        {{.codec = "A_MPEG/L1", .sampling = 44100}, MEDIASUBTYPE_MPEG1AudioPayload, WAVE_FORMAT_MPEG, 1, 0, 176400},
        {{.codec = "A_MPEG/L2", .sampling = 48000}, MEDIASUBTYPE_MPEG1AudioPayload, WAVE_FORMAT_MPEG, 1, 0, 192000},
        {{.codec = "A_MPEG/L2", .sampling = 24000, .channels = 1}, MEDIASUBTYPE_MPEG2_AUDIO, WAVE_FORMAT_MPEG, 1, 0,
         65536},
        {{.codec = "A_MPEG/L3", .sampling = 44100}, MEDIASUBTYPE_MP3, WAVE_FORMAT_MPEGLAYER3, 1, 0, 176400},
        {{.codec = "A_PCM/INT/LIT", .sampling = 44100, .bitDepth = 16}, MEDIASUBTYPE_PCM, WAVE_FORMAT_PCM, 4, 16,
         176400},
        {{.codec = "A_PCM/INT/LIT", .sampling = 96000, .channels = 8, .bitDepth = 24}, MEDIASUBTYPE_PCM,
         WAVE_FORMAT_PCM, 24, 24, 2304000},
        {{.codec = "A_PCM/INT/BIG", .sampling = 48000, .channels = 1, .bitDepth = 16}, MEDIASUBTYPE_PCM_BIGENDIAN,
         WAVE_FORMAT_PCM, 2, 16, 96000},
        {{.codec = "A_PCM/INT/BIG", .sampling = 96000, .channels = 6, .bitDepth = 24}, MEDIASUBTYPE_PCM_BIGENDIAN,
         WAVE_FORMAT_PCM, 18, 24, 1728000},
        // DVD LPCM's 20 bits, carried in 24.
        {{.codec = "A_PCM/INT/BIG", .sampling = 48000, .channels = 2, .bitDepth = 20}, MEDIASUBTYPE_PCM_BIGENDIAN,
         WAVE_FORMAT_PCM, 6, 24, 288000},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.track.codec + " " + std::to_string(c.track.channels) + " ch");
        c.track.number = 2;
        c.track.type = 2;
        c.track.priv = {};
        TFile f;
        f.tracks = {c.track};
        f.clusters = {{0, {{.track = 2}}}};
        auto o = Open(Build(f).file);
        std::unique_ptr<Stream> a(AudioStream::Create(Audio(*o->segment)));
        ASSERT_TRUE(a);
        CMediaTypes list;
        ASSERT_EQ(a->ListMediaTypes(list), S_OK);
        const AM_MEDIA_TYPE& mt = list[0];
        EXPECT_EQ(mt.majortype, MEDIATYPE_Audio);
        EXPECT_EQ(mt.subtype, c.subtype);
        EXPECT_EQ(mt.formattype, FORMAT_WaveFormatEx);
        ASSERT_EQ(mt.cbFormat, 18u);
        const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
        EXPECT_EQ(wfx->wFormatTag, c.tag);
        EXPECT_EQ(wfx->nChannels, c.track.channels);
        EXPECT_EQ(wfx->nSamplesPerSec, static_cast<DWORD>(c.track.sampling));
        EXPECT_EQ(wfx->nBlockAlign, c.align);
        EXPECT_EQ(wfx->wBitsPerSample, c.bits);
        EXPECT_EQ(wfx->cbSize, 0);
        if (c.bits) {
            EXPECT_EQ(wfx->nAvgBytesPerSec, wfx->nSamplesPerSec * c.align);
            EXPECT_TRUE(mt.bFixedSizeSamples);
            EXPECT_EQ(mt.lSampleSize, c.align);
        }
        EXPECT_EQ(a->GetSampleBufferSize(), c.buffer);
        AM_MEDIA_TYPE q{};
        q.majortype = MEDIATYPE_Audio;
        q.subtype = c.subtype;
        EXPECT_EQ(a->QueryAccept(&q), S_OK);
        q.subtype = c.subtype == MEDIASUBTYPE_PCM ? MEDIASUBTYPE_PCM_BIGENDIAN : MEDIASUBTYPE_PCM;
        EXPECT_EQ(a->QueryAccept(&q), S_FALSE);
        EXPECT_EQ(a->GetPinId(), L"Audio002");
    }
}

// A VobSub track: the index header as the format block, one whole unit a sample, each a sync
// point from its block's time for its BlockDuration (none without one).
TEST(StreamTest, VobSubTypeAndSamples)
{
    const std::string index = "size: 720x576\npalette: 000000, ffffff, 808080\n";
    TFile f;
    f.tracks = {TTrack{}, TTrack{.number = 3, .type = 17, .codec = "S_VOBSUB", .priv = Bytes(index.begin(), index.end())}};
    f.clusters = {{0, {{.track = 1}, {.track = 3, .tc = 500, .data = {0x00, 0x08, 1, 2, 3, 4, 5, 6}, .duration = 1200}}},
                  {2000, {{.track = 1}, {.track = 3, .tc = 100, .data = {0x00, 0x04, 9, 9}}}}};
    auto o = Open(Build(f).file);
    std::unique_ptr<Stream> s(SubtitleStream::Create(Subtitle(*o->segment)));
    ASSERT_TRUE(s);
    CMediaTypes list;
    ASSERT_EQ(s->ListMediaTypes(list), S_OK);
    const AM_MEDIA_TYPE& mt = list[0];
    EXPECT_EQ(mt.majortype, MEDIATYPE_DVD_ENCRYPTED_PACK);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_DVD_SUBPICTURE);
    EXPECT_EQ(mt.formattype, FORMAT_VobSubIndex);
    ASSERT_EQ(mt.cbFormat, index.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mt.pbFormat), mt.cbFormat), index);
    EXPECT_EQ(s->QueryAccept(&mt), S_OK);
    AM_MEDIA_TYPE q{};
    q.majortype = MEDIATYPE_Video;
    q.subtype = MEDIASUBTYPE_DVD_SUBPICTURE;
    EXPECT_EQ(s->QueryAccept(&q), S_FALSE);
    EXPECT_EQ(s->GetPinId(), L"Subtitle003");
    EXPECT_EQ(s->GetSampleBufferSize(), 65536);

    Got g = Fill(*s);
    ASSERT_EQ(g.hr, S_OK);
    EXPECT_TRUE(g.sync && g.discontinuity);
    EXPECT_EQ(g.start, 500 * kMs);
    EXPECT_EQ(g.stop, 1700 * kMs);
    EXPECT_EQ(g.data, (Bytes{0x00, 0x08, 1, 2, 3, 4, 5, 6}));
    g = Fill(*s);
    ASSERT_EQ(g.hr, S_OK);
    EXPECT_TRUE(g.sync && !g.discontinuity);
    EXPECT_EQ(g.start, 2100 * kMs);
    EXPECT_FALSE(g.stop.has_value());
    EXPECT_EQ(Fill(*s).hr, S_FALSE);
}

namespace {

Bytes Deflate(const Bytes& in)
{
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    Bytes out(n);
    EXPECT_EQ(compress(out.data(), &n, in.data(), static_cast<uLong>(in.size())), Z_OK);
    out.resize(n);
    return out;
}

// A ContentEncodings body: one compression entry.
Bytes Compression(int algo, const Bytes& settings = {}, int scope = 1, int order = 0)
{
    Bytes comp = UInt(MkvId::ContentCompAlgo, static_cast<std::uint64_t>(algo));
    if (!settings.empty())
        comp = Cat({comp, El(MkvId::ContentCompSettings, settings)});
    return El(MkvId::ContentEncoding, Cat({UInt(MkvId::ContentEncodingOrder, static_cast<std::uint64_t>(order)),
                                           UInt(MkvId::ContentEncodingScope, static_cast<std::uint64_t>(scope)),
                                           UInt(MkvId::ContentEncodingType, 0), El(MkvId::ContentCompression, comp)}));
}

} // namespace

// Frames stored compressed (zlib, as mkvmerge stores VobSub) or with their first bytes stripped
// (as older writers store AC-3) reach the sample as the codec wrote them; a CodecPrivate
// compressed with them is decoded too. Encodings this reader cannot undo decline the track with
// the reason; a frame that does not inflate, or inflates past the sample, fails the stream.
TEST(StreamTest, ContentEncodingsAreUndone)
{
    const std::string index = "size: 720x480\n";
    const Bytes unit = {0x00, 0x10, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2};
    Bytes big(5000, 0x5A);
    {
        TFile f;
        f.tracks = {TTrack{.number = 3,
                           .type = 17,
                           .codec = "S_VOBSUB",
                           .priv = Deflate(Bytes(index.begin(), index.end())),
                           .encodings = Compression(0, {}, 3)},
                    TTrack{.number = 2, .type = 2, .codec = "A_AC3", .priv = {}, .encodings = Compression(3, {0x0B, 0x77})}};
        f.clusters = {{0,
                       {{.track = 2, .data = {0x01, 0x02}},
                        {.track = 3, .data = Deflate(unit)},
                        {.track = 3, .tc = 40, .data = Deflate(big)},
                        {.track = 3, .tc = 80, .data = {0x78, 0x9C, 0x01, 0x02}}}}};
        auto o = Open(Build(f).file);
        ASSERT_TRUE(o->segment);
        std::unique_ptr<Stream> s(SubtitleStream::Create(Subtitle(*o->segment)));
        std::unique_ptr<Stream> a(AudioStream::Create(Audio(*o->segment)));
        ASSERT_TRUE(s && a);
        CMediaTypes list;
        ASSERT_EQ(s->ListMediaTypes(list), S_OK);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(list[0].pbFormat), list[0].cbFormat), index);
        Got g = Fill(*a);
        ASSERT_EQ(g.hr, S_OK);
        EXPECT_EQ(g.data, (Bytes{0x0B, 0x77, 0x01, 0x02}));
        g = Fill(*s);
        ASSERT_EQ(g.hr, S_OK);
        EXPECT_EQ(g.data, unit);
        RecSample small(4096);
        EXPECT_EQ(s->FillNextSample(&small), VFW_E_BUFFER_OVERFLOW) << "5000 bytes into 4096";
        std::unique_ptr<Stream> s2(SubtitleStream::Create(Subtitle(*o->segment)));
        RecSample large(8192);
        ASSERT_EQ(s2->FillNextSample(&large), S_OK);
        ASSERT_EQ(s2->FillNextSample(&large), S_OK);
        EXPECT_EQ(large.Data(), big);
        EXPECT_EQ(Fill(*s2).hr, VFW_E_INVALID_FILE_FORMAT) << "a cut zlib stream";
    }
    struct Refused {
        Bytes encodings;
        const char* reason;
    } refused[] = {
        {El(MkvId::ContentEncoding, Cat({UInt(MkvId::ContentEncodingType, 1)})), "is encrypted"},
        {Compression(1), "is compressed in a way this reader does not undo (bzlib or LZO)"},
        {Compression(2), "is compressed in a way this reader does not undo (bzlib or LZO)"},
        {Compression(0, {}, 4), "has an encoding of its encodings' settings, which this reader does not undo"},
        {El(MkvId::ContentEncoding, Cat({UInt(MkvId::ContentEncodingType, 2)})),
         "has a content encoding of a kind this reader does not know"},
    };
    {
        // An empty ContentEncoding, as mkvmerge writes when it finds no header to strip: the
        // frames are as stored.
        TFile f;
        f.tracks = {TTrack{.number = 2, .type = 2, .codec = "A_AC3", .priv = {}, .encodings = El(MkvId::ContentEncoding, {})}};
        f.clusters = {{0, {{.track = 2, .data = {0x0B, 0x77, 5}}}}};
        auto o = Open(Build(f).file);
        std::unique_ptr<Stream> a(AudioStream::Create(Audio(*o->segment)));
        ASSERT_TRUE(a);
        EXPECT_EQ(Fill(*a).data, (Bytes{0x0B, 0x77, 5}));
    }
    for (const Refused& r : refused) {
        TFile f;
        f.tracks = {TTrack{.number = 2, .type = 2, .codec = "A_AC3", .priv = {}, .encodings = r.encodings}};
        f.clusters = {{0, {{.track = 2}}}};
        auto o = Open(Build(f).file);
        ASSERT_TRUE(o->segment);
        EXPECT_EQ(Audio(*o->segment), nullptr);
        const auto& declined = o->segment->GetTracks()->GetDeclined();
        ASSERT_EQ(declined.size(), 1u);
        EXPECT_EQ(declined[0].number, 2);
        EXPECT_EQ(declined[0].reason, r.reason);
    }
}

TEST(StreamTest, PinNamesAndIdentifiers)
{
    TFile f;
    f.tracks = {TTrack{.number = 1234, .name = "n", .codecName = "MPEG-2"}};
    f.clusters = {{0, {{.track = 1234}}}};
    auto o = Open(Build(f).file);
    std::unique_ptr<Stream> v(VideoStream::Create(Video(*o->segment, 1234)));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->GetPinName(), L"MPEG-2");
    EXPECT_EQ(v->GetPinId(), L"Video1234");

    // Two sound tracks of one name (a title's two AC-3 streams): each pin's name tells which.
    TFile two;
    two.tracks = {TTrack{}, TTrack{.number = 2, .type = 2, .codec = "A_AC3", .priv = {}, .codecName = "AC-3"},
                  TTrack{.number = 3, .type = 2, .codec = "A_AC3", .priv = {}, .codecName = "AC-3"}};
    two.clusters = {{0, {{.track = 1}}}};
    auto t = Open(Build(two).file);
    std::unique_ptr<Stream> a2(AudioStream::Create(Audio(*t->segment, 2)));
    std::unique_ptr<Stream> a3(AudioStream::Create(Audio(*t->segment, 3)));
    std::unique_ptr<Stream> v1(VideoStream::Create(Video(*t->segment, 1)));
    ASSERT_TRUE(a2 && a3 && v1);
    EXPECT_EQ(a2->GetPinName(), L"AC-3 (track 2)");
    EXPECT_EQ(a3->GetPinName(), L"AC-3 (track 3)");
    EXPECT_EQ(v1->GetPinName(), L"Track1");
}

// ---------------------------------------------------------------------------------------------
// Sample walk

TEST(StreamWalkTest, VideoTimesSyncPointsAndTheEnd)
{
    TFile f;
    f.duration = 120;
    f.clusters = {{0,
                   {{.tc = 0, .data = {1}},
                    {.tc = 40, .data = {2, 2}, .refs = {-40}},
                    {.tc = 80, .data = {3, 3, 3}, .refs = {-40, 80}}}}};
    auto o = Open(Build(f).file);
    std::unique_ptr<Stream> v(VideoStream::Create(Video(*o->segment)));
    Got g = Fill(*v);
    ASSERT_EQ(g.hr, S_OK);
    EXPECT_EQ(g.start, 0);
    EXPECT_FALSE(g.stop);
    EXPECT_TRUE(g.sync);
    EXPECT_TRUE(g.discontinuity);
    EXPECT_EQ(g.data, Bytes{1});
    g = Fill(*v);
    EXPECT_EQ(g.start, 400000);
    EXPECT_FALSE(g.sync);
    EXPECT_FALSE(g.discontinuity);
    EXPECT_EQ(g.data, (Bytes{2, 2}));
    // A B-frame: no time stamps.
    g = Fill(*v);
    ASSERT_EQ(g.hr, S_OK);
    EXPECT_FALSE(g.start);
    EXPECT_FALSE(g.sync);
    EXPECT_EQ(Fill(*v).hr, S_FALSE);
    EXPECT_EQ(Fill(*v).hr, S_FALSE);
    EXPECT_EQ(v->GetCurrentTime(), v->GetDuration());
    RecSample s;
    EXPECT_EQ(v->FillNextSample(nullptr), E_INVALIDARG);
}

TEST(StreamWalkTest, AudioStopTimes)
{
    TFile f;
    f.tracks = {TTrack{}, kAc3};
    f.duration = 200;
    f.clusters = {{0, {{.track = 2, .tc = 0}, {.track = 1}, {.track = 2, .tc = 32}}},
                  {64, {{.track = 2, .tc = 0}, {.track = 2, .tc = 0}, {.track = 2, .tc = -10}}}};
    auto o = Open(Build(f).file);
    std::unique_ptr<Stream> a(AudioStream::Create(Audio(*o->segment)));
    struct {
        std::optional<REFERENCE_TIME> start, stop;
    } expect[] = {{0, 32 * kMs},
                  {32 * kMs, 64 * kMs},
                  {64 * kMs, std::nullopt},  // next not later
                  {64 * kMs, std::nullopt},  // next earlier
                  {54 * kMs, std::nullopt}}; // last
    for (auto e : expect) {
        Got g = Fill(*a);
        ASSERT_EQ(g.hr, S_OK);
        EXPECT_EQ(g.start, e.start);
        EXPECT_EQ(g.stop, e.stop);
        EXPECT_FALSE(g.sync);
    }
    EXPECT_EQ(Fill(*a).hr, S_FALSE);
}

// Audio ahead of the first video frame is written with negative offsets in the first cluster:
// the earliest block starts the file's time line, and every track keeps its distance to it.
TEST(StreamWalkTest, TheEarliestBlockStartsTheTimeLine)
{
    TFile f;
    f.tracks = {TTrack{}, kAc3};
    f.clusters = {{540, {{.track = 2, .tc = -6}, {.track = 1, .tc = 0}, {.track = 2, .tc = 26}}}};
    auto o = Open(Build(f).file);
    EXPECT_EQ(o->segment->GetOriginTime(), 534 * 1000000LL);
    std::unique_ptr<Stream> a(AudioStream::Create(Audio(*o->segment)));
    std::unique_ptr<Stream> v(VideoStream::Create(Video(*o->segment)));
    Got g = Fill(*a);
    ASSERT_EQ(g.hr, S_OK);
    EXPECT_EQ(g.start, 0);
    EXPECT_EQ(g.stop, 32 * kMs);
    g = Fill(*v);
    ASSERT_EQ(g.hr, S_OK);
    EXPECT_EQ(g.start, 6 * kMs);
    // Seeking is on the same line: 0 is the start of the file.
    EXPECT_EQ(a->SeekCurrent(AM_SEEKING_AbsolutePositioning, 0), nullptr);
    EXPECT_EQ(a->GetCurrentTime(), 0);
    EXPECT_EQ(Fill(*a).start, 0);
    EXPECT_EQ(a->GetCurrentTime(), 32 * kMs);
}

// Times that are not whole 100-ns units are truncated; a key block that claims a forward
// reference is delivered without times rather than ending the stream.
TEST(StreamWalkTest, SofterResults)
{
    TFile f;
    f.timecodeScale = 150;
    f.clusters = {{10, {{.tc = 0}, {.tc = 1, .refs = {-1}}, {.tc = 3, .refs = {2}}, {.tc = 5, .refs = {-1}}}}};
    auto o = Open(Build(f).file);
    std::unique_ptr<Stream> v(VideoStream::Create(Video(*o->segment)));
    Got g = Fill(*v);
    EXPECT_EQ(g.start, 0);
    g = Fill(*v);
    EXPECT_EQ(g.start, 1); // 150 ns
    g = Fill(*v);
    ASSERT_EQ(g.hr, S_OK);
    EXPECT_TRUE(g.sync); // a Block without a backward reference is a key block
    EXPECT_FALSE(g.start);
    g = Fill(*v);
    EXPECT_EQ(g.start, 7); // 750 ns
    EXPECT_EQ(Fill(*v).hr, S_FALSE);
}

// A track that starts after the first cluster, or pauses for a cluster, plays on.
TEST(StreamWalkTest, TrackAbsentFromClustersPlaysOn)
{
    TFile f;
    f.tracks = {TTrack{}, kAc3};
    f.duration = 4000;
    f.clusters = {{0, {{.track = 1}}},
                  {1000, {{.track = 1}, {.track = 2, .tc = 500}}},
                  {2000, {{.track = 1}}},
                  {3000, {{.track = 1}, {.track = 2}}}};
    for (bool splitter : {false, true}) {
        auto o = Open(Build(f).file, splitter);
        std::unique_ptr<Stream> a(AudioStream::Create(Audio(*o->segment)));
        if (splitter) {
            EXPECT_EQ(Fill(*a).hr, VFW_E_BUFFER_UNDERFLOW);
            AppendClusters(*o->segment, 2);
        }
        Got g = Fill(*a);
        if (splitter) {
            // The block after it is not known yet: nothing is delivered.
            EXPECT_EQ(g.hr, VFW_E_BUFFER_UNDERFLOW);
            AppendClusters(*o->segment, -1);
            g = Fill(*a);
        }
        ASSERT_EQ(g.hr, S_OK);
        EXPECT_EQ(g.start, 1500 * kMs); // relative to the first cluster
        EXPECT_EQ(g.stop, 3000 * kMs);
        EXPECT_TRUE(g.discontinuity);
        g = Fill(*a);
        ASSERT_EQ(g.hr, S_OK);
        EXPECT_EQ(g.start, 3000 * kMs);
        EXPECT_EQ(Fill(*a).hr, S_FALSE);
    }
}

TEST(StreamWalkTest, FrameLargerThanTheSampleFailsTheStream)
{
    TFile f;
    f.clusters = {{0, {{.data = Bytes(5000, 1)}, {}}}};
    auto o = Open(Build(f).file);
    std::unique_ptr<Stream> v(VideoStream::Create(Video(*o->segment)));
    RecSample small(100);
    EXPECT_EQ(v->FillNextSample(&small), VFW_E_BUFFER_OVERFLOW);
}

TEST(StreamWalkTest, DamagedClusterEndsTheStreamWithAnError)
{
    TFile f;
    f.clusters = {{0, {{}, {}}}, {1000, {{.flags = 0x06}}}};
    auto o = Open(Build(f).file);
    std::unique_ptr<Stream> v(VideoStream::Create(Video(*o->segment)));
    EXPECT_EQ(Fill(*v).hr, S_OK);
    // The second block needs the next one known, which lies in the damaged cluster.
    EXPECT_EQ(Fill(*v).hr, VFW_E_INVALID_FILE_FORMAT);
    EXPECT_EQ(Fill(*v).hr, VFW_E_INVALID_FILE_FORMAT);
}

// ---------------------------------------------------------------------------------------------
// Seeking

// Clusters every second for 10 s as other muxers write them: video frames at 25 fps as
// SimpleBlocks directly in the cluster, key frames flagged (every 12 frames), no references;
// AC-3 in laced SimpleBlocks of 8 frames (256 ms), the lace kind picked by `lacing`.
TFile OtherMuxerStyle(BYTE lacing)
{
    TFile f;
    f.tracks = {TTrack{}, kAc3};
    f.duration = 10000;
    int nextAudio = 0;
    for (int c = 0; c < 10; ++c) {
        TCluster cl{static_cast<std::uint64_t>(c) * 1000, {}};
        for (int v = 0; v <= 25; ++v) {
            const int t = v * 40;
            // The laces that start before this frame (or, after the last, in this cluster).
            while (nextAudio * 256 < (c + 1) * 1000 && (v == 25 || nextAudio * 256 <= c * 1000 + t)) {
                std::vector<Bytes> frames;
                for (int k = 0; k < 8; ++k)
                    frames.push_back({0x0B, 0x77, BYTE(nextAudio), BYTE(k), 0x00, 0x40, BYTE(lacing == 0x04 ? 0 : k)});
                if (lacing != 0x04)
                    frames.back().resize(7 + static_cast<size_t>(nextAudio % 3));
                cl.blocks.push_back({.track = 2,
                                     .tc = nextAudio * 256 - c * 1000,
                                     .data = Lace(lacing, frames),
                                     .flags = BYTE(0x80 | lacing),
                                     .direct = true});
                ++nextAudio;
            }
            const int frame = c * 25 + v;
            if (v == 25)
                break;
            cl.blocks.push_back({.track = 1,
                                 .tc = t,
                                 .data = {BYTE(c), BYTE(v)},
                                 .flags = BYTE(frame % 12 == 0 ? 0x80 : 0x00),
                                 .direct = true});
        }
        f.clusters.push_back(cl);
    }
    return f;
}

// Such a file plays as our own does: every video frame timed by its block (no references to go
// by), audio frame by frame with start and stop times through the laces, and seeks and stops land
// on key SimpleBlocks.
TEST(StreamWalkTest, SimpleBlocksAndLacesAsOtherMuxersWriteThem)
{
    for (BYTE lacing : {BYTE(0x02), BYTE(0x04), BYTE(0x06)}) {
        for (bool splitter : {false, true}) {
            SCOPED_TRACE(testing::Message() << "lacing " << int(lacing) << (splitter ? " splitter" : " source"));
            auto o = Open(Build(OtherMuxerStyle(lacing)).file, splitter);
            if (splitter)
                AppendClusters(*o->segment, -1);
            std::unique_ptr<Stream> v(VideoStream::Create(Video(*o->segment)));
            std::unique_ptr<Stream> a(AudioStream::Create(Audio(*o->segment)));
            for (int i = 0; i < 250; ++i) {
                const Got g = Fill(*v);
                ASSERT_EQ(g.hr, S_OK) << i;
                EXPECT_EQ(g.start, i * 40 * kMs) << i;
                EXPECT_FALSE(g.stop);
                EXPECT_EQ(g.sync, i % 12 == 0) << i;
                EXPECT_EQ(g.data, (Bytes{BYTE(i / 25), BYTE(i % 25)})) << i;
            }
            EXPECT_EQ(Fill(*v).hr, S_FALSE);
            int n = 0;
            for (Got g = Fill(*a); g.hr == S_OK; g = Fill(*a), ++n) {
                EXPECT_EQ(g.start, n * 32 * kMs) << n;
                if (n + 1 < 40 * 8) {
                    EXPECT_EQ(g.stop, (n + 1) * 32 * kMs) << n;
                } else {
                    EXPECT_FALSE(g.stop);
                }
                EXPECT_FALSE(g.sync);
                ASSERT_GE(g.data.size(), 4u);
                EXPECT_EQ(g.data[2], BYTE(n / 8));
                EXPECT_EQ(g.data[3], BYTE(n % 8));
            }
            EXPECT_EQ(n, 40 * 8);

            // 5.5 s: the cluster at 5 s, whose first key frame is frame 132 (5.28 s); audio from
            // that cluster's first lace, at 5.12 s, every frame of it.
            Cluster* base = v->SeekCurrent(AM_SEEKING_AbsolutePositioning, 5500 * kMs);
            ASSERT_TRUE(base && !base->EOS());
            EXPECT_EQ(base->GetTimeCode(), 5000);
            Got g = Fill(*v);
            EXPECT_EQ(g.start, 5280 * kMs);
            EXPECT_TRUE(g.sync && g.discontinuity);
            a->SeekToBase(base);
            g = Fill(*a);
            EXPECT_EQ(g.start, 5120 * kMs);
            EXPECT_TRUE(g.discontinuity);
            EXPECT_EQ(Fill(*a).start, 5152 * kMs);
            // A stop at 7.5 s ends before the first key frame of the cluster at 7 s (7.2 s).
            v->SeekStop(AM_SEEKING_AbsolutePositioning, 7500 * kMs);
            EXPECT_EQ(v->GetStopTime(), 7200 * kMs);
            int left = 0;
            while (Fill(*v).hr == S_OK)
                ++left;
            EXPECT_EQ(left, (7200 - 5320) / 40);
        }
    }
}

// Lace frames whose duration the track does not give carry no time stamps; the frame before one
// has no stop time.
TEST(StreamWalkTest, UntimedLaceFramesCarryNoTimes)
{
    TFile f;
    f.tracks = {TTrack{}, kAc3};
    const Bytes notAc3(6, 0x55);
    f.clusters = {{0,
                   {{.track = 1, .data = Lace(0x04, {{1}, {2}}), .flags = 0x84, .direct = true},
                    {.track = 2, .data = Lace(0x04, {notAc3, notAc3}), .flags = 0x84, .direct = true},
                    {.track = 1, .tc = 80, .data = {3}, .flags = 0x00, .direct = true},
                    {.track = 2, .tc = 64, .data = notAc3, .flags = 0x80, .direct = true}}}};
    auto o = Open(Build(f).file);
    std::unique_ptr<Stream> v(VideoStream::Create(Video(*o->segment)));
    std::unique_ptr<Stream> a(AudioStream::Create(Audio(*o->segment)));
    Got g = Fill(*v);
    EXPECT_EQ(g.start, 0);
    EXPECT_TRUE(g.sync);
    g = Fill(*v);
    ASSERT_EQ(g.hr, S_OK);
    EXPECT_FALSE(g.start);
    EXPECT_FALSE(g.sync);
    EXPECT_EQ(g.data, Bytes{2});
    EXPECT_EQ(Fill(*v).start, 80 * kMs);
    g = Fill(*a);
    EXPECT_EQ(g.start, 0);
    EXPECT_FALSE(g.stop);
    g = Fill(*a);
    ASSERT_EQ(g.hr, S_OK);
    EXPECT_FALSE(g.start);
    EXPECT_FALSE(g.stop);
    g = Fill(*a);
    EXPECT_EQ(g.start, 64 * kMs);
    EXPECT_EQ(Fill(*a).hr, S_FALSE);
}

TEST(StreamSeekTest, SeekCurrentLandsOnTheClustersKeyBlock)
{
    auto o = Open(Build(SixtySeconds()).file);
    std::unique_ptr<Stream> v(VideoStream::Create(Video(*o->segment)));
    std::unique_ptr<Stream> a(AudioStream::Create(Audio(*o->segment)));
    EXPECT_EQ(v->GetDuration(), 60000 * kMs);
    ASSERT_EQ(Fill(*v).hr, S_OK);

    Cluster* base = v->SeekCurrent(AM_SEEKING_AbsolutePositioning, 10500 * kMs);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->GetTimeCode(), 10000);
    // Frame 250 opens cluster 10; 252 is the first key frame in it (every 12 frames).
    EXPECT_EQ(v->GetCurrentTime(), 10080 * kMs);
    Got g = Fill(*v);
    ASSERT_EQ(g.hr, S_OK);
    EXPECT_EQ(g.start, 10080 * kMs); // on the file's time line, as before the seek
    EXPECT_TRUE(g.sync);
    EXPECT_TRUE(g.discontinuity);
    EXPECT_FALSE(Fill(*v).discontinuity);

    // Another pin sent the same position starts from the same cluster.
    a->SeekToBase(base);
    g = Fill(*a);
    ASSERT_EQ(g.hr, S_OK);
    EXPECT_EQ(g.start, 10016 * kMs); // the cluster's first audio block
    EXPECT_TRUE(g.discontinuity);

    // Relative: +5 s from a block at 20 s.
    v->SeekCurrent(AM_SEEKING_AbsolutePositioning, 20000 * kMs);
    const LONGLONG at = v->GetCurrentTime();
    EXPECT_GE(at, 20000 * kMs);
    base = v->SeekCurrent(AM_SEEKING_RelativePositioning, 5000 * kMs);
    EXPECT_EQ(base->GetTimeCode(), at / kMs / 1000 * 1000 + 5000);

    // To 0: the track's first block again, the first cluster as base.
    EXPECT_EQ(v->SeekCurrent(AM_SEEKING_AbsolutePositioning, 0), nullptr);
    EXPECT_EQ(v->GetCurrentTime(), 0);
    g = Fill(*v);
    EXPECT_EQ(g.start, 0);
    EXPECT_TRUE(g.discontinuity);
    EXPECT_EQ(v->SeekCurrent(AM_SEEKING_AbsolutePositioning, -5), nullptr);

    // To the end or past it.
    for (LONGLONG t : {LONGLONG(60000 * kMs), LONGLONG(70000 * kMs), LONGLONG(LLONG_MAX)}) {
        base = v->SeekCurrent(AM_SEEKING_AbsolutePositioning, t);
        EXPECT_TRUE(base && base->EOS());
        EXPECT_EQ(Fill(*v).hr, S_FALSE);
        EXPECT_EQ(v->GetCurrentTime(), v->GetDuration());
    }
    a->SeekToBase(base);
    EXPECT_EQ(Fill(*a).hr, S_FALSE);
    a->SeekToBase(nullptr);
    EXPECT_EQ(Fill(*a).start, 0);
}

// Key frames more than a cluster apart: the seek takes the next key block in later clusters.
TEST(StreamSeekTest, SeekIntoAClusterWithoutAKeyBlock)
{
    for (bool splitter : {false, true}) {
        auto o = Open(Build(SixtySeconds({10, 11, 12})).file, splitter);
        if (splitter)
            AppendClusters(*o->segment, 12);
        std::unique_ptr<Stream> v(VideoStream::Create(Video(*o->segment)));
        Cluster* base = v->SeekCurrent(AM_SEEKING_AbsolutePositioning, 10500 * kMs);
        ASSERT_TRUE(base && !base->EOS());
        EXPECT_EQ(base->GetTimeCode(), 10000);
        if (splitter) {
            // The key block lies in a cluster not found yet.
            EXPECT_EQ(Fill(*v).hr, VFW_E_BUFFER_UNDERFLOW);
            AppendClusters(*o->segment, -1);
        }
        Got g = Fill(*v);
        ASSERT_EQ(g.hr, S_OK);
        EXPECT_TRUE(g.sync);
        // Frame 336 (13.44 s) is the first key frame after the keyless clusters.
        EXPECT_EQ(g.start, 13440 * kMs);
        EXPECT_TRUE(g.discontinuity);
    }
}

TEST(StreamSeekTest, SeekStopRoundsUpToAKeyBlockOfALaterCluster)
{
    auto o = Open(Build(SixtySeconds()).file);
    std::unique_ptr<Stream> v(VideoStream::Create(Video(*o->segment)));
    auto playUntilEnd = [&](std::vector<LONGLONG>* starts = nullptr) {
        int n = 0;
        Got g;
        while ((g = Fill(*v)).hr == S_OK) {
            if (starts && g.start)
                starts->push_back(*g.start);
            ++n;
        }
        EXPECT_EQ(g.hr, S_FALSE);
        return n;
    };
    ASSERT_EQ(Fill(*v).hr, S_OK); // playing from the cluster at 0
    v->SeekStop(AM_SEEKING_AbsolutePositioning, 10500 * kMs);
    EXPECT_EQ(v->GetStopTime(), 10080 * kMs); // first key block of the cluster at 10 s
    EXPECT_EQ(playUntilEnd(), 252 - 1);

    v->SeekCurrent(AM_SEEKING_AbsolutePositioning, 0);
    ASSERT_EQ(Fill(*v).hr, S_OK);
    v->SeekStop(AM_SEEKING_AbsolutePositioning, 500 * kMs);
    EXPECT_EQ(v->GetStopTime(), 1440 * kMs); // the cluster at 1 s: frame 36 is its first key
    EXPECT_EQ(playUntilEnd(), 36 - 1);

    // At or before the current block: ends at once.
    v->SeekCurrent(AM_SEEKING_AbsolutePositioning, 5000 * kMs);
    v->SeekStop(AM_SEEKING_AbsolutePositioning, 0);
    EXPECT_EQ(Fill(*v).hr, S_FALSE);

    // Incremental: 2 s after the current block at 7 s.
    v->SeekCurrent(AM_SEEKING_AbsolutePositioning, 7000 * kMs);
    ASSERT_EQ(v->GetCurrentTime(), 7200 * kMs);
    v->SeekStop(AM_SEEKING_IncrementalPositioning, 2000 * kMs);
    EXPECT_EQ(v->GetStopTime(), 9120 * kMs); // frames 228 (9.12 s) is the cluster at 9 s's key
    v->SeekStop(AM_SEEKING_IncrementalPositioning, 0);
    EXPECT_EQ(v->GetStopTime(), 7200 * kMs);
    EXPECT_EQ(Fill(*v).hr, S_FALSE);

    // Relative to the stop, and past the end.
    v->SeekStop(AM_SEEKING_AbsolutePositioning, 20500 * kMs);
    v->SeekStop(AM_SEEKING_RelativePositioning, 1000 * kMs);
    EXPECT_EQ(v->GetStopTime(), 21120 * kMs); // from 20.16 s + 1 s: the cluster at 21 s
    v->SeekStop(AM_SEEKING_AbsolutePositioning, 60000 * kMs);
    EXPECT_EQ(v->GetStopTime(), v->GetDuration());
    v->ClearStop();
    EXPECT_EQ(v->GetStopTime(), v->GetDuration());
}

// Playing from the first cluster, a stop inside a later cluster whose first key block the walk
// has already passed: the stop is the next cluster's key block, never one behind the walk.
TEST(StreamSeekTest, StopInsideTheClusterBeingPlayed)
{
    auto o = Open(Build(SixtySeconds()).file);
    std::unique_ptr<Stream> v(VideoStream::Create(Video(*o->segment)));
    for (int i = 0; i < 141; ++i)
        ASSERT_EQ(Fill(*v).hr, S_OK);
    ASSERT_EQ(v->GetCurrentTime(), 5640 * kMs); // frame 141, past frame 132, cluster 5's key
    v->SeekStop(AM_SEEKING_AbsolutePositioning, 5700 * kMs);
    EXPECT_EQ(v->GetStopTime(), 6240 * kMs); // frame 156, the key frame of the cluster at 6 s
    int n = 0;
    while (Fill(*v).hr == S_OK)
        ++n;
    EXPECT_EQ(n, 156 - 141);
}

// Before playback starts the current position counts as the start of the time line, which is the
// first block's time when the first cluster starts later than 0.
TEST(StreamSeekTest, StopBeforePlaybackStarts)
{
    TFile f = SixtySeconds();
    for (TCluster& c : f.clusters)
        c.tc += 540;
    f.duration = 60540;
    auto o = Open(Build(f).file);
    std::unique_ptr<Stream> v(VideoStream::Create(Video(*o->segment)));
    v->SeekStop(AM_SEEKING_AbsolutePositioning, 2500 * kMs);
    int n = 0;
    Got g;
    while ((g = Fill(*v)).hr == S_OK)
        ++n;
    EXPECT_EQ(g.hr, S_FALSE);
    // Clusters at 0.54 s, 1.54 s, 2.54 s: 0, 1 and 2 s on the time line. The one at 2 s holds
    // 2.5 s; frame 60 at 2.4 s is its key.
    EXPECT_EQ(v->GetStopTime(), 2400 * kMs);
    EXPECT_EQ(n, 60);

    // A stop before the first cluster: the current position counts as 0, so the stop is the
    // next cluster's key block, as for any stop inside the cluster played from.
    std::unique_ptr<Stream> v1(VideoStream::Create(Video(*o->segment)));
    v1->SeekStop(AM_SEEKING_AbsolutePositioning, 300 * kMs);
    n = 0;
    while (Fill(*v1).hr == S_OK)
        ++n;
    EXPECT_EQ(n, 36);

    std::unique_ptr<Stream> v2(VideoStream::Create(Video(*o->segment)));
    v2->SeekStop(AM_SEEKING_AbsolutePositioning, 0);
    EXPECT_EQ(Fill(*v2).hr, S_FALSE);
    v2->Reset();
    EXPECT_EQ(Fill(*v2).hr, S_OK);
}

// Splitter: only the clusters up to 30 s found yet.
TEST(StreamSeekTest, SplitterWhileClustersAreStillBeingFound)
{
    auto o = Open(Build(SixtySeconds()).file, true);
    std::unique_ptr<Stream> v(VideoStream::Create(Video(*o->segment)));
    std::unique_ptr<Stream> a(AudioStream::Create(Audio(*o->segment)));
    LONGLONG latest = -1;
    EXPECT_EQ(v->GetAvailable(&latest), S_OK);
    EXPECT_EQ(latest, 0);
    EXPECT_EQ(v->GetAvailable(nullptr), E_POINTER);
    // No cluster yet: a seek starts from the beginning once one comes.
    EXPECT_EQ(v->SeekCurrent(AM_SEEKING_AbsolutePositioning, 5000 * kMs), nullptr);
    v->SeekStop(AM_SEEKING_AbsolutePositioning, 40000 * kMs);
    EXPECT_EQ(v->GetStopTime(), v->GetDuration());

    AppendClusters(*o->segment, 31);
    EXPECT_EQ(v->GetAvailable(&latest), S_OK);
    EXPECT_EQ(latest, 30000 * kMs);
    // A stop beyond the clusters found: kept as a time until its cluster is there.
    v->SeekStop(AM_SEEKING_AbsolutePositioning, 40500 * kMs);
    EXPECT_EQ(v->GetStopTime(), 40500 * kMs);
    v->SeekCurrent(AM_SEEKING_AbsolutePositioning, 29500 * kMs);
    int n = 0;
    Got g;
    while ((g = Fill(*v)).hr == S_OK)
        ++n;
    EXPECT_EQ(g.hr, VFW_E_BUFFER_UNDERFLOW); // the last frame of cluster 30 waits for the next
    EXPECT_EQ(n, 774 - 732);                 // from the key frame at 29.28 s
    AppendClusters(*o->segment, -1);
    EXPECT_EQ(v->GetAvailable(&latest), S_OK);
    EXPECT_EQ(latest, v->GetDuration());
    while ((g = Fill(*v)).hr == S_OK)
        ++n;
    EXPECT_EQ(g.hr, S_FALSE);
    EXPECT_EQ(v->GetStopTime(), 40320 * kMs);
    EXPECT_EQ(n, 1008 - 732); // up to the key frame at 40.32 s
}
