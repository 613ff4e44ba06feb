// The muxer core end to end, in process: the video and AC-3 elementary streams of a title set
// (as ffmpeg extracts them) are fed through the stream objects in the order and pieces a
// demultiplexer would deliver, with the time stamps ffprobe reports, into a real file. The file
// must satisfy mkvinfo and ffprobe, decode without a message, and carry the source's frames.
#include "mux/mkvcontext.h"
#include "mux/mkvstreamac3.h"
#include "mux/mkvstreammpeg2.h"
#include "qev/dshowext.h"

#include "muxtestutil.h"
#include "testsupport.h"

#include <sstream>

using namespace MuxTest;
using namespace Plaitor;
using Bytes = std::vector<BYTE>;

namespace {

using Packet = EsPacket;

std::vector<std::string> FrameMd5s(const std::string& input, const std::string& map)
{
    auto r = QevTest::RunCommand("ffmpeg -nostdin -v error -i \"" + input + "\" -map " + map +
                                 " -c copy -f framemd5 - 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<std::string> md5s;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        md5s.push_back(line.substr(line.rfind(',') + 1));
    }
    return md5s;
}

using QevTest::Wide;

// The connection type a demultiplexer offers: the sequence header and its extension from the
// start of the stream, the picture size in the bitmap header.
std::vector<BYTE> Mpeg2Format(const Bytes& es)
{
    std::size_t b = 0;
    while (b + 4 <= es.size() && !(es[b] == 0 && es[b + 1] == 0 && es[b + 2] == 1 && es[b + 3] == 0xB3))
        ++b;
    std::size_t e = b + 4;
    while (e + 4 <= es.size() && !(es[e] == 0 && es[e + 1] == 0 && es[e + 2] == 1 && es[e + 3] != 0xB5))
        ++e;
    Bytes seq(es.begin() + b, es.begin() + e);
    Bytes format(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + seq.size(), 0);
    auto* mpg = reinterpret_cast<MPEG2VIDEOINFO*>(format.data());
    mpg->hdr.bmiHeader.biSize = 40;
    mpg->hdr.bmiHeader.biWidth = seq[4] * 16 + (seq[5] >> 4);
    mpg->hdr.bmiHeader.biHeight = (seq[5] & 0x0F) * 256 + seq[6];
    mpg->cbSequenceHeader = static_cast<DWORD>(seq.size());
    std::memcpy(format.data() + offsetof(MPEG2VIDEOINFO, dwSequenceHeader), seq.data(), seq.size());
    return format;
}

// Bytes [holeAt, holeAt + holeLen) of the AC-3 stream are lost on the way, as when a
// demultiplexer drops a damaged packet.
struct AudioHole {
    std::size_t at = 0;
    std::size_t length = 0;
};

// Muxes the title set `input` (an ffmpeg input name) and checks the result; returns what our
// own reading of the file found.
FileInfo MuxAndCheck(const std::string& input, const QevTest::TempDir& tmp, AudioHole hole = {})
{
    const std::string m2v = tmp / "video.m2v", ac3 = tmp / "audio.ac3", out = tmp / "out.mkv";
    EXPECT_EQ(QevTest::RunCommand("ffmpeg -nostdin -v error -i \"" + input + "\" -map 0:v:0 -c copy -f mpeg2video \"" +
                                  m2v + "\" -map 0:a:0 -c copy -f ac3 \"" + ac3 + "\" 2>&1")
                  .exitCode,
              0);
    const Bytes vES = QevTest::ReadFileBytes(m2v);
    const Bytes aES = QevTest::ReadFileBytes(ac3);
    const std::vector<Packet> packets = ProbeEsPackets(input);
    std::size_t vTotal = 0, aTotal = 0;
    std::optional<REFERENCE_TIME> aFirst;
    for (const Packet& p : packets) {
        (p.video ? vTotal : aTotal) += p.size;
        if (!p.video && !aFirst)
            aFirst = p.start;
    }
    EXPECT_EQ(vTotal, vES.size());
    EXPECT_EQ(aTotal, aES.size());
    if (vTotal != vES.size() || aTotal != aES.size())
        return {};

    const Bytes format = Mpeg2Format(vES);
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
    mt.formattype = FORMAT_MPEG2Video;
    mt.cbFormat = static_cast<ULONG>(format.size());
    mt.pbFormat = const_cast<BYTE*>(format.data());
    WAVEFORMATEX wfx = {WAVE_FORMAT_DOLBY_AC3, 2, 48000, 24000, 4, 0, 0};

    IStream* pStream = nullptr;
    EXPECT_EQ(QevPlatform::CreateFileStream(Wide(out).c_str(), &pStream), S_OK);
    if (!pStream)
        return {};
    {
        MkvContext ctx;
        MkvStreamVideoMpeg2 video(ctx, mt);
        MkvStreamAudioAc3 audio(ctx, reinterpret_cast<const BYTE*>(&wfx), sizeof wfx);
        ctx.SetVideo(&video);
        ctx.SetAudio(&audio);
        ctx.Open(pStream);
        // Each packet in two samples, as PES payloads split over packs: the time stamp on the
        // first piece only.
        std::size_t vOff = 0, aOff = 0;
        for (const Packet& p : packets) {
            const Bytes& es = p.video ? vES : aES;
            std::size_t& off = p.video ? vOff : aOff;
            const std::size_t half = p.size / 2;
            for (int piece = 0; piece < 2; ++piece) {
                const std::size_t n = piece == 0 ? half : p.size - half;
                if (n == 0)
                    continue;
                Bytes bytes;
                for (std::size_t i = off; i < off + n; ++i)
                    if (p.video || i < hole.at || i >= hole.at + hole.length)
                        bytes.push_back(es[i]);
                off += n;
                if (bytes.empty())
                    continue;
                FakeSample s(std::move(bytes), piece == 0 ? p.start : std::nullopt);
                EXPECT_EQ(p.video ? video.Receive(&s) : audio.Receive(&s), S_OK);
            }
        }
        EXPECT_EQ(video.EndOfStream(), Plaitor::StreamEnd::OthersRemain);
        EXPECT_EQ(audio.EndOfStream(), Plaitor::StreamEnd::FileFinished);
        EXPECT_FALSE(ctx.IsOpen());
        EXPECT_EQ(ctx.GetError(), S_OK);
        ctx.SetVideo(nullptr);
        ctx.SetAudio(nullptr);
    }
    pStream->Release();

    // Our own reading: layout, cues, and the tracks' start times from the samples.
    const Bytes file = QevTest::ReadFileBytes(out);
    FileInfo fi = ReadFile(file);
    CheckCuesAndClusters(fi);
    EXPECT_EQ(fi.segment.size, file.size() - 52);
    std::int64_t v0 = -1, a0 = -1;
    for (const ClusterInfo& c : fi.clusters)
        for (const Block& b : c.blocks) {
            if (b.track == 1 && v0 < 0)
                v0 = b.time;
            if (b.track == 2 && a0 < 0)
                a0 = b.time;
        }
    EXPECT_TRUE(aFirst.has_value());
    if (aFirst) {
        EXPECT_EQ(a0, *aFirst / 10000);
    }
    // The title sets' video starts 540 ms in (the first I-picture's time stamp).
    EXPECT_NEAR(double(v0), 540.0, 1.0);
    EXPECT_GT(fi.cues.size(), 5u);

    auto info = QevTest::RunCommand("mkvinfo \"" + out + "\" 2>&1");
    EXPECT_EQ(info.exitCode, 0) << info.output;
    EXPECT_EQ(info.output.find("arning"), std::string::npos) << info.output;
    EXPECT_EQ(info.output.find("rror"), std::string::npos) << info.output;
    auto probe = QevTest::RunCommand("ffprobe -v warning \"" + out + "\" 2>&1");
    EXPECT_EQ(probe.exitCode, 0);
    EXPECT_EQ(probe.output, "");
    auto decode = QevTest::RunCommand("ffmpeg -nostdin -v error -i \"" + out + "\" -f null - 2>&1");
    EXPECT_EQ(decode.exitCode, 0);
    EXPECT_EQ(decode.output, "");

    const auto srcV = FrameMd5s(m2v, "0:v");
    const auto outV = FrameMd5s(out, "0:v");
    EXPECT_FALSE(outV.empty());
    EXPECT_LE(outV.size(), srcV.size());
    if (!outV.empty() && outV.size() <= srcV.size()) {
        // Leading pictures that cannot be decoded (open-GOP B-pictures) may be missing.
        const std::size_t lead = srcV.size() - outV.size();
        EXPECT_LE(lead, 3u);
        EXPECT_EQ(outV, std::vector<std::string>(srcV.begin() + lead, srcV.end()));
    }
    // The AC-3 frames the hole touches are lost (the title sets' frames are all 768 bytes), the
    // others arrive whole.
    std::vector<std::string> srcA = FrameMd5s(ac3, "0:a");
    if (hole.length > 0) {
        const std::size_t first = hole.at / 768, last = (hole.at + hole.length - 1) / 768;
        srcA.erase(srcA.begin() + static_cast<std::ptrdiff_t>(first),
                   srcA.begin() + static_cast<std::ptrdiff_t>(last + 1));
    }
    EXPECT_EQ(FrameMd5s(out, "0:a"), srcA);
    return fi;
}

} // namespace

TEST(MuxInProcess, SampleTitleSetGivesAFileTheToolsAcceptWithTheSourceFrames)
{
    QEV_REQUIRE_TOOL("ffmpeg");
    QEV_REQUIRE_TOOL("ffprobe");
    QEV_REQUIRE_TOOL("mkvinfo");
    QevTest::TempDir tmp;
    const std::string dir = QevTest::SampleDir();
    MuxAndCheck(QevTest::SampleInput(), tmp);
}

// An odd-length hole in the AC-3 stream: the parser finds its way back to the frames after it,
// and the file is as clean as without the hole.
TEST(MuxInProcess, AudioWithAnOddLengthHoleLosesOnlyTheFramesItTouches)
{
    QEV_REQUIRE_TOOL("ffmpeg");
    QEV_REQUIRE_TOOL("ffprobe");
    QEV_REQUIRE_TOOL("mkvinfo");
    QevTest::TempDir tmp;
    const std::string dir = QevTest::SampleDir();
    MuxAndCheck(QevTest::SampleInput(), tmp,
                AudioHole{100001, 1001});
}

// Past the first minute: every GOP (480 ms) opens a cluster until 60 s, then clusters span a
// second or more.
TEST(MuxInProcess, LongerTitleSetSwitchesToSecondLongClustersAfterAMinute)
{
    QEV_REQUIRE_TOOL("ffmpeg");
    QEV_REQUIRE_TOOL("ffprobe");
    QEV_REQUIRE_TOOL("mkvinfo");
    QevTest::TempDir tmp;
    const std::string dir = tmp / "VIDEO_TS";
    const std::string script = QevTest::SourceDir() + "/scripts/make_sample.sh";
    ASSERT_EQ(QevTest::MadeOnce("bash \"" + script + "\" . 75 2 >/dev/null", dir, {script}).exitCode, 0);
    FileInfo fi = MuxAndCheck(QevTest::ConcatInput(QevTest::TitleParts(dir)), tmp);
    ASSERT_GT(fi.clusters.size(), 100u);
    for (std::size_t i = 1; i < fi.clusters.size(); ++i) {
        const std::uint32_t prev = fi.clusters[i - 1].timecode, cur = fi.clusters[i].timecode;
        if (prev > 60600) {
            EXPECT_GE(cur - prev, 1000u) << "cluster at " << cur;
        } else if (cur < 60000) {
            EXPECT_LE(cur - prev, 500u) << "cluster at " << cur;
        }
    }
}
