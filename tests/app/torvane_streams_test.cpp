// Torvane with --all-streams on a title made by ffmpeg with one sound stream of every DVD kind
// (AC-3, DTS, 16-bit and 24-bit LPCM, MPEG audio layer II, each of its own noise): every stream
// is a track, in the DVD's stream-number order, the first sound track the default one; each
// track carries exactly the source's frames (LPCM: its samples), and every frame keeps its
// distance to the picture within 1.5 ms.
#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mediacheck.h"
#include "psrewrite.h"
#include "testsupport.h"

namespace {

using QevTest::MediaPacket;
using QevTest::RunCommand;
using QevTest::ShellQuote;

constexpr double kTolerance = 0.0015;

void RequireTools()
{
    for (const char* t : {"ffmpeg", "ffprobe", "mkvinfo"})
        if (!QevTest::ToolAvailable(t)) {
            if (QevTest::InCi())
                FAIL() << "required tool missing under CI: " << t;
            GTEST_SKIP() << "tool not installed: " << t;
        }
}

// The title: 5 s of PAL pictures and five sound streams. ffmpeg numbers each kind from 0, so
// all but the second LPCM stream (0xA1) have stream number 0. Together they need more than the
// DVD's multiplex rate, so ffmpeg writes the 16-bit LPCM stream ever further behind the clock
// (some 3 s behind after 12 s).
void MakeTitle(const std::string& file, int seconds = 5)
{
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25";
    for (int seed = 1; seed <= 5; ++seed)
        cmd += " -f lavfi -i anoisesrc=color=pink:sample_rate=48000:amplitude=0.5:seed=" + std::to_string(seed);
    cmd += " -t " + std::to_string(seconds) + " -map 0:v -map 1:a -map 2:a -map 3:a -map 4:a -map 5:a -target pal-dvd -ac 2"
           " -c:a:0 ac3 -c:a:1 dca -strict -2 -c:a:2 pcm_s16be -c:a:3 mp2 -b:a:3 192k"
           " -c:a:4 pcm_dvd -sample_fmt:a:4 s32 " +
           ShellQuote(file) + " 2>/dev/null";
    ASSERT_EQ(RunCommand(cmd).exitCode, 0);
}

std::string Torvane()
{
    return QevTest::BinDir() + "/Torvane";
}

// Decoded samples of one stream as 32-bit big-endian integers.
std::string SamplesMd5(const std::string& file, const std::string& stream)
{
    return RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(file) + " -map 0:" + stream +
                      " -f s32be - 2>/dev/null | md5sum")
        .output;
}

std::vector<std::string> Md5s(const std::vector<MediaPacket>& packets)
{
    std::vector<std::string> r;
    for (const MediaPacket& p : packets)
        r.push_back(p.md5);
    return r;
}

double FirstTime(const std::vector<MediaPacket>& packets)
{
    return QevTest::Earliest(packets).value_or(0);
}

// How far a frame's distance to the start of the picture differs between the file and the
// source, the worst over every frame paired by content.
double WorstFrameSync(const std::vector<MediaPacket>& src, double srcVideo, const std::vector<MediaPacket>& out,
                      double outVideo, size_t* pPoints)
{
    std::map<std::string, double> srcTime;
    for (const MediaPacket& p : src)
        srcTime.emplace(p.md5, p.pts);
    double worst = 0;
    *pPoints = 0;
    for (const MediaPacket& p : out) {
        const auto it = srcTime.find(p.md5);
        if (it == srcTime.end())
            continue;
        worst = std::max(worst, std::fabs((p.pts - outVideo) - (it->second - srcVideo)));
        ++*pPoints;
    }
    return worst;
}

// The same for PCM, whose blocks are cut anew: the source's samples run on unbroken from its
// first stamp, so sample k of the track belongs at that stamp plus k samples.
double WorstSampleSync(double srcFirst, double srcVideo, const std::vector<MediaPacket>& out, double outVideo,
                       int bytesPerFrame, size_t* pPoints)
{
    double worst = 0;
    long long sample = 0;
    *pPoints = 0;
    for (const MediaPacket& p : out) {
        const double want = srcFirst + double(sample) / 48000.0 - srcVideo;
        worst = std::max(worst, std::fabs((p.pts - outVideo) - want));
        sample += std::atoll(p.size.c_str()) / bytesPerFrame;
        ++*pPoints;
    }
    return worst;
}

// The times (seconds) of the DTS frames of private-stream-1 substream `sub` as the program stream
// defines them: a frame that is the first to start in a stamped packet has the packet's stamp,
// every other one follows its predecessor by its own duration. (ffmpeg gives a frame that ends in
// a stamped packet after starting in an earlier one that packet's stamp.)
std::vector<double> DtsFrameTimes(const QevTest::Bytes& t, unsigned char sub)
{
    struct Piece {
        size_t begin, end;
        bool hasPts;
        int64_t pts;
    };
    std::vector<Piece> pieces;
    QevTest::Bytes es;
    for (const QevTest::PsPack& pk : QevTest::ReadPacks(t))
        for (const QevTest::PsUnit& u : pk.units)
            if (u.sid == 0xBD && u.sub == sub && u.payloadAt <= u.end) {
                pieces.push_back({es.size(), es.size() + (u.end - u.payloadAt), u.hasPts, u.pts});
                es.insert(es.end(), t.begin() + static_cast<long>(u.payloadAt), t.begin() + static_cast<long>(u.end));
            }
    std::vector<double> times;
    size_t piece = 0, lastPiece = SIZE_MAX;
    double next = 0;
    for (size_t o = 0; o + 11 <= es.size();) {
        if (es[o] != 0x7F || es[o + 1] != 0xFE || es[o + 2] != 0x80 || es[o + 3] != 0x01) {
            ++o;
            continue;
        }
        const size_t size = (((es[o + 5] & 3u) << 12) | (unsigned(es[o + 6]) << 4) | (es[o + 7] >> 4)) + 1;
        const unsigned samples = ((((es[o + 4] & 1u) << 6) | (es[o + 5] >> 2)) + 1) * 32;
        while (piece + 1 < pieces.size() && pieces[piece].end <= o)
            ++piece;
        const bool stamped = pieces[piece].hasPts && piece != lastPiece;
        const double time = stamped ? double(pieces[piece].pts) / 90000.0 : next;
        times.push_back(time);
        next = time + samples / 48000.0;
        lastPiece = piece;
        o += size;
    }
    return times;
}

std::string Dispositions(const std::string& file)
{
    return RunCommand("ffprobe -v error -show_entries stream_disposition=default -of default=nw=1:nk=1 " +
                      ShellQuote(file) + " 2>/dev/null")
        .output;
}

TEST(TorvaneStreams, EveryStreamIsATrackInOrderWithItsFramesInSync)
{
    RequireTools();
    QevTest::TempDir tmp;
    const std::string in = tmp / "VTS_01_1.VOB", out = tmp / "out.mkv";
    MakeTitle(in);
    const auto r = RunCommand(Torvane() + " --all-streams --script-mode " + ShellQuote(in) + " " + ShellQuote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;

    // Stream number 0 first (AC-3 0x80, MPEG audio 0xC0, DTS 0x88, LPCM 0xA0, in the
    // demultiplexer's order among equals), then the LPCM stream 0xA1.
    QevTest::ExpectAcceptedMatroska(out, "mpeg2video\nac3\nmp2\ndts\npcm_s16be\npcm_s24be\n");
    EXPECT_EQ(Dispositions(out), "1\n1\n0\n0\n0\n0\n");

    const double srcVideo = FirstTime(QevTest::StreamPackets(in, "v:0"));
    const double outVideo = FirstTime(QevTest::StreamPackets(out, "v:0"));
    struct Track {
        const char* codec; // the source stream's codec as ffprobe names it
        int nth;           // among the source's streams of that codec
        const char* out;   // the track's stream in the file
        int pcmBytes;      // bytes of one sample of every channel in the track; 0: not PCM
    };
    const Track tracks[] = {
        {"ac3", 0, "1", 0}, {"mp2", 0, "2", 0}, {"dts", 0, "3", 0}, {"pcm_dvd", 0, "4", 4}, {"pcm_dvd", 1, "5", 6},
    };
    const auto list = RunCommand("ffprobe -v error -show_entries stream=index,codec_name -of csv=p=0 " +
                                 ShellQuote(in) + " 2>/dev/null")
                          .output;
    for (const Track& t : tracks) {
        SCOPED_TRACE(std::string(t.codec) + " " + std::to_string(t.nth));
        int source = -1, seen = 0;
        std::istringstream lines(list);
        for (std::string line; std::getline(lines, line);)
            if (line.substr(line.find(',') + 1) == t.codec && seen++ == t.nth)
                source = std::atoi(line.c_str());
        ASSERT_GE(source, 0);
        auto srcPackets = QevTest::StreamPackets(in, std::to_string(source));
        if (std::string(t.codec) == "dts") {
            const auto times = DtsFrameTimes(QevTest::ReadFileBytes(in), 0x88);
            ASSERT_EQ(times.size(), srcPackets.size());
            for (size_t i = 0; i < times.size(); ++i)
                srcPackets[i].pts = times[i];
        }
        const auto outPackets = QevTest::StreamPackets(out, t.out);
        ASSERT_FALSE(outPackets.empty());
        size_t points = 0;
        double worst = 0;
        if (t.pcmBytes) {
            EXPECT_EQ(SamplesMd5(out, t.out), SamplesMd5(in, std::to_string(source)));
            worst = WorstSampleSync(FirstTime(srcPackets), srcVideo, outPackets, outVideo, t.pcmBytes, &points);
        } else {
            EXPECT_EQ(Md5s(outPackets), Md5s(srcPackets));
            worst = WorstFrameSync(srcPackets, srcVideo, outPackets, outVideo, &points);
        }
        EXPECT_GT(points, 100u);
        EXPECT_LE(worst, kTolerance);
    }
}

// A sound stream multiplexed seconds behind the clock keeps coming: the demultiplexer must not
// take it for quiet, or the muxer writes the picture on without it and places its frames late
// (seconds behind the blocks before them), or, once half a minute behind, drops them.
TEST(TorvaneStreams, AStreamFarBehindTheClockKeepsEveryFrameInPlace)
{
    RequireTools();
    QevTest::TempDir tmp;
    const std::string in = tmp / "VTS_01_1.VOB", out = tmp / "out.mkv";
    MakeTitle(in, 12);
    const auto r = RunCommand(Torvane() + " --all-streams --script-mode " + ShellQuote(in) + " " + ShellQuote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    QevTest::ExpectAcceptedMatroska(out, "mpeg2video\nac3\nmp2\ndts\npcm_s16be\npcm_s24be\n");

    // Source streams: 0 navigation, 1 video, then AC-3, DTS, LPCM 0xA0, MPEG audio, LPCM 0xA1.
    const std::pair<const char*, const char*> sound[] = {{"1", "2"}, {"2", "5"}, {"3", "3"}, {"4", "4"}, {"5", "6"}};
    for (const auto& [track, source] : sound) {
        SCOPED_TRACE(std::string("track stream ") + track);
        EXPECT_EQ(SamplesMd5(out, track), SamplesMd5(in, source));
    }
    EXPECT_EQ(QevTest::StreamPackets(out, "0").size(), QevTest::StreamPackets(in, "1").size());

    // In file order no block lies more than a second before one written ahead of it.
    const auto order = RunCommand("ffprobe -v error -show_entries packet=stream_index,pts_time -of csv=p=0 " +
                                  ShellQuote(out) + " 2>/dev/null")
                           .output;
    std::istringstream lines(order);
    double latest = 0, worst = 0;
    size_t blocks = 0;
    for (std::string line; std::getline(lines, line); ++blocks) {
        const double t = std::atof(line.c_str() + line.find(',') + 1);
        worst = std::max(worst, latest - t);
        latest = std::max(latest, t);
    }
    EXPECT_GT(blocks, 4000u);
    EXPECT_LE(worst, 1.0);
}

// Without --all-streams the file keeps one sound track: the first AC-3 stream.
TEST(TorvaneStreams, WithoutTheSwitchTheFirstAc3StreamAloneIsConverted)
{
    RequireTools();
    QevTest::TempDir tmp;
    const std::string in = tmp / "VTS_01_1.VOB", out = tmp / "out.mkv";
    MakeTitle(in);
    const auto r = RunCommand(Torvane() + " --script-mode " + ShellQuote(in) + " " + ShellQuote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    QevTest::ExpectAcceptedMatroska(out, "mpeg2video\nac3\n");
}

} // namespace

namespace {

// Subpictures become tracks after the sound, and never the default: a title with two spumux
// subpicture streams (0x20 with three pictures, 0x21 with one).
TEST(TorvaneStreams, SubpictureStreamsFollowTheSoundAndAreNotDefault)
{
    RequireTools();
    if (!QevTest::ToolAvailable("spumux")) {
        if (QevTest::InCi())
            FAIL() << "required tool missing under CI: spumux";
        GTEST_SKIP() << "tool not installed: spumux";
    }
    QevTest::TempDir tmp;
    const std::string d = tmp.Path().string();
    std::string script = "cd " + ShellQuote(d) +
                         " && ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 "
                         "-f lavfi -i sine=sample_rate=48000 -t 6 -target pal-dvd -c:a ac3 in.mpg";
    for (int i = 1; i <= 3; ++i)
        script += " && ffmpeg -nostdin -v error -y -f lavfi -i 'color=c=black@0.0:s=720x576,format=rgba,drawbox=x=" +
                  std::to_string(100 * i) + ":y=400:w=200:h=60:color=white@1.0:t=fill' -frames:v 1 s" +
                  std::to_string(i) + ".png";
    script += " && printf '%s\\n' '<subpictures><stream>' "
              "'<spu start=\"00:00:00.50\" end=\"00:00:01.50\" image=\"s1.png\"/>' "
              "'<spu start=\"00:00:02.00\" end=\"00:00:03.20\" image=\"s2.png\"/>' "
              "'<spu start=\"00:00:04.00\" end=\"00:00:05.00\" image=\"s3.png\"/>' '</stream></subpictures>' > a.xml"
              " && printf '%s\\n' '<subpictures><stream>' "
              "'<spu start=\"00:00:03.00\" end=\"00:00:04.00\" image=\"s2.png\"/>' '</stream></subpictures>' > b.xml"
              " && spumux -s 0 a.xml < in.mpg > one.mpg && spumux -s 1 b.xml < one.mpg > VTS_01_1.VOB";
    ASSERT_EQ(RunCommand(script + " 2>/dev/null").exitCode, 0);
    const std::string in = tmp / "VTS_01_1.VOB", out = tmp / "out.mkv";
    const auto r = RunCommand(Torvane() + " --all-streams --script-mode " + ShellQuote(in) + " " + ShellQuote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    QevTest::ExpectAcceptedMatroska(out, "mpeg2video\nac3\ndvd_subtitle\ndvd_subtitle\n");
    EXPECT_EQ(Dispositions(out), "1\n1\n0\n0\n");
    EXPECT_EQ(QevTest::StreamPackets(out, "2").size(), 3u);
    EXPECT_EQ(QevTest::StreamPackets(out, "3").size(), 1u);
}

} // namespace
