// The parser on whole files: files our muxer writes in process (the sample title set's MPEG-2
// and AC-3, and synthetic VP8 with key frames far apart) read back frame for frame with their
// times, through both ways of finding clusters, the splitter's while the file is still arriving;
// and files mkvmerge and ffmpeg write from the sample title set, whose every frame the
// splitter's way delivers and the source filter's way refuses for want of a cluster index.
// ffprobe is the oracle for what a file holds.
#include "mux/mkvcontext.h"
#include "mux/mkvstreamac3.h"
#include "mux/mkvstreammpeg2.h"
#include "mux/mkvstreamvpx.h"
#include "parser/mkvparserstreamaudio.h"
#include "parser/mkvparserstreamvideo.h"

#include "mkvparsertest.h"
#include "muxtestutil.h"
#include "testsupport.h"

#include <map>
#include <memory>
#include <random>
#include <sstream>

using MkvTest::Bytes;
using MkvTest::MemReader;
using MkvTest::RecSample;
using namespace MkvParser;

namespace {

std::uint32_t Adler32(const BYTE* p, size_t n)
{
    std::uint32_t a = 1, b = 0;
    for (size_t i = 0; i < n; ++i) {
        a = (a + p[i]) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

struct Packet {
    long long pts; // ms
    long size;
    bool key;
    std::uint32_t adler;
};

// ffprobe's packets of a file, per stream index, in file order.
std::map<int, std::vector<Packet>> ProbePackets(const std::string& file)
{
    auto r = QevTest::RunCommand("ffprobe -v error -show_entries packet=stream_index,pts,size,flags,data_hash "
                                 "-show_data_hash adler32 -of csv=p=0 \"" +
                                 file + "\"");
    EXPECT_EQ(r.exitCode, 0);
    std::map<int, std::vector<Packet>> out;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string idx, pts, size, flags, hash;
        std::getline(f, idx, ',');
        std::getline(f, pts, ',');
        std::getline(f, size, ',');
        std::getline(f, flags, ',');
        std::getline(f, hash, ',');
        if (hash.rfind("adler32:", 0) != 0)
            continue;
        out[std::stoi(idx)].push_back({std::stoll(pts), std::stol(size), flags.find('K') != std::string::npos,
                                       static_cast<std::uint32_t>(std::stoul(hash.substr(8), nullptr, 16))});
    }
    return out;
}

struct Sample {
    std::optional<REFERENCE_TIME> start, stop;
    bool sync, discontinuity;
    long size;
    std::uint32_t adler;
};

struct TrackRead {
    ULONG number = 0;
    bool video = false;
    std::vector<Sample> samples;
    HRESULT end = S_OK;
};

struct FileRead {
    long long load = 0; // the first failed load step, or 0
    long long originNs = 0;
    std::vector<TrackRead> tracks;
};

// Opens `file` the splitter's way (the reader's available length growing in steps while clusters
// are found and samples drawn, as while it downloads) or the source filter's, and reads every
// sample of every stream.
FileRead ReadAll(const Bytes& file, bool splitter, long long step = 64 * 1024)
{
    FileRead out;
    MemReader r(file);
    const long long total = static_cast<long long>(file.size());
    if (splitter)
        r.available = std::min(step, total);
    auto grow = [&] {
        if (r.Available() >= total)
            return false;
        r.available = std::min(total, r.Available() + step);
        return true;
    };
    EbmlHeader h;
    long long pos = 0, res = 0;
    while ((res = h.Read(&r, pos)) > 0 && grow()) {
    }
    if (res != 0 || !h.IsAcceptable()) {
        out.load = res ? res : VFW_E_INVALID_FILE_FORMAT;
        return out;
    }
    Segment* ps = nullptr;
    while ((res = Segment::Open(&r, pos, ps)) > 0 && grow()) {
    }
    std::unique_ptr<Segment> s(ps);
    if (res != 0) {
        out.load = res;
        return out;
    }
    if (splitter) {
        while ((res = s->LoadHeaders()) > 0 && grow()) {
            // A positive result leaves the segment as it was; the splitter starts again.
            delete s.release();
            ps = nullptr;
            EXPECT_EQ(Segment::Open(&r, pos, ps), 0);
            s.reset(ps);
        }
    } else {
        res = s->LoadAllClusters();
    }
    if (res != 0 || !s->GetInfo() || !s->GetTracks()) {
        out.load = res ? res : VFW_E_INVALID_FILE_FORMAT;
        return out;
    }
    std::vector<std::unique_ptr<Stream>> streams;
    for (VideoTrack* t : s->GetTracks()->GetVideoTracks())
        if (Stream* st = VideoStream::Create(t))
            streams.emplace_back(st);
    for (AudioTrack* t : s->GetTracks()->GetAudioTracks())
        if (Stream* st = AudioStream::Create(t))
            streams.emplace_back(st);
    if (streams.empty()) {
        out.load = VFW_E_INVALID_FILE_FORMAT;
        return out;
    }
    for (auto& st : streams) {
        TrackRead tr;
        tr.number = st->GetTrack()->GetNumber();
        tr.video = dynamic_cast<VideoStream*>(st.get()) != nullptr;
        out.tracks.push_back(tr);
    }
    // The loader's step: find and append the next cluster, growing the stream when it is not
    // there yet. False once nothing more can come.
    auto loadOne = [&] {
        if (s->GetUnparsedSize() == 0)
            return false;
        for (;;) {
            Cluster* c = nullptr;
            long long next = 0;
            const HRESULT hr = s->FindNextCluster(c, next);
            if (hr == VFW_E_BUFFER_UNDERFLOW && grow())
                continue;
            if (FAILED(hr))
                return false;
            s->AppendCluster(c, next);
            return true;
        }
    };
    std::vector<bool> done(streams.size(), false);
    RecSample sample(static_cast<size_t>(2 << 20));
    for (size_t active = streams.size(); active > 0;) {
        bool starved = false;
        for (size_t i = 0; i < streams.size(); ++i) {
            if (done[i])
                continue;
            // A few samples per stream per round, so the streams interleave as pins would.
            for (int k = 0; k < 8; ++k) {
                sample.actual = -1;
                const HRESULT hr = streams[i]->FillNextSample(&sample);
                if (hr == VFW_E_BUFFER_UNDERFLOW) {
                    starved = true;
                    break;
                }
                if (hr != S_OK) {
                    out.tracks[i].end = hr;
                    done[i] = true;
                    --active;
                    break;
                }
                out.tracks[i].samples.push_back({sample.start, sample.stop, sample.sync, sample.discontinuity,
                                                 sample.actual,
                                                 Adler32(sample.buffer.data(), static_cast<size_t>(sample.actual))});
            }
        }
        if (starved && !loadOne()) {
            ADD_FAILURE() << "starved with nothing left to load";
            break;
        }
    }
    out.originNs = s->GetOriginTime();
    return out;
}

// Every sample matches ffprobe's packet of the same stream in order: size, data, key flag and
// time (on the file's time line, from its earliest block; none for video that refers forward).
void ExpectSamplesMatch(const TrackRead& tr, const std::vector<Packet>& packets, long long baseMs)
{
    EXPECT_EQ(tr.end, S_FALSE) << "track " << tr.number;
    ASSERT_EQ(tr.samples.size(), packets.size()) << "track " << tr.number;
    int timed = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const Sample& s = tr.samples[i];
        const Packet& p = packets[i];
        EXPECT_EQ(s.size, p.size) << i;
        EXPECT_EQ(s.adler, p.adler) << i;
        EXPECT_EQ(s.discontinuity, i == 0) << i;
        if (tr.video) {
            EXPECT_EQ(s.sync, p.key) << i;
            EXPECT_FALSE(s.stop) << i;
        } else {
            EXPECT_FALSE(s.sync) << i;
            if (i + 1 < packets.size() && packets[i + 1].pts > p.pts) {
                EXPECT_EQ(s.stop, (packets[i + 1].pts - baseMs) * 10000) << i;
            }
        }
        if (s.start) {
            EXPECT_EQ(*s.start, (p.pts - baseMs) * 10000) << i;
            ++timed;
        }
    }
    EXPECT_GT(timed, static_cast<int>(packets.size()) / 4) << "track " << tr.number;
}

// ---------------------------------------------------------------------------------------------
// Writing files with our muxer

std::vector<BYTE> Mpeg2Format(const Bytes& es)
{
    std::size_t b = 0;
    while (b + 4 <= es.size() && !(es[b] == 0 && es[b + 1] == 0 && es[b + 2] == 1 && es[b + 3] == 0xB3))
        ++b;
    std::size_t e = b + 4;
    while (e + 4 <= es.size() && !(es[e] == 0 && es[e + 1] == 0 && es[e + 2] == 1 && es[e + 3] != 0xB5))
        ++e;
    Bytes seq(es.begin() + static_cast<long>(b), es.begin() + static_cast<long>(e));
    Bytes format(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + seq.size(), 0);
    auto* mpg = reinterpret_cast<MPEG2VIDEOINFO*>(format.data());
    mpg->hdr.bmiHeader.biSize = 40;
    mpg->hdr.bmiHeader.biWidth = seq[4] * 16 + (seq[5] >> 4);
    mpg->hdr.bmiHeader.biHeight = (seq[5] & 0x0F) * 256 + seq[6];
    mpg->cbSequenceHeader = static_cast<DWORD>(seq.size());
    std::memcpy(format.data() + offsetof(MPEG2VIDEOINFO, dwSequenceHeader), seq.data(), seq.size());
    return format;
}

// The sample title set through our muxer, fed as a demultiplexer would: the elementary streams
// ffmpeg extracts, in the packets' order and with their time stamps.
Bytes MuxSampleTitleSet(const QevTest::TempDir& tmp)
{
    const std::string input = QevTest::SampleInput();
    const std::string m2v = tmp / "video.m2v", ac3 = tmp / "audio.ac3";
    EXPECT_EQ(QevTest::RunCommand("ffmpeg -nostdin -v error -i \"" + input + "\" -map 0:v:0 -c copy -f mpeg2video \"" +
                                  m2v + "\" -map 0:a:0 -c copy -f ac3 \"" + ac3 + "\"")
                  .exitCode,
              0);
    const Bytes vES = QevTest::ReadFileBytes(m2v), aES = QevTest::ReadFileBytes(ac3);
    const std::vector<MuxTest::EsPacket> packets = MuxTest::ProbeEsPackets(input);
    const Bytes format = Mpeg2Format(vES);
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
    mt.formattype = FORMAT_MPEG2Video;
    mt.cbFormat = static_cast<ULONG>(format.size());
    mt.pbFormat = const_cast<BYTE*>(format.data());
    WAVEFORMATEX wfx = {WAVE_FORMAT_DOLBY_AC3, 2, 48000, 24000, 4, 0, 0};
    MuxTest::MemStream out;
    {
        Plaitor::MkvContext ctx;
        Plaitor::MkvStreamVideoMpeg2 video(ctx, mt);
        Plaitor::MkvStreamAudioAc3 audio(ctx, reinterpret_cast<const BYTE*>(&wfx), sizeof wfx);
        ctx.SetVideo(&video);
        ctx.SetAudio(&audio);
        ctx.Open(&out);
        size_t vOff = 0, aOff = 0;
        for (const MuxTest::EsPacket& p : packets) {
            const Bytes& es = p.video ? vES : aES;
            size_t& off = p.video ? vOff : aOff;
            if (off + p.size > es.size())
                break;
            MuxTest::FakeSample s(
                Bytes(es.begin() + static_cast<long>(off), es.begin() + static_cast<long>(off + p.size)), p.start);
            off += p.size;
            EXPECT_EQ(p.video ? video.Receive(&s) : audio.Receive(&s), S_OK);
        }
        video.EndOfStream();
        audio.EndOfStream();
        EXPECT_EQ(ctx.GetError(), S_OK);
        ctx.SetVideo(nullptr);
        ctx.SetAudio(nullptr);
    }
    return out.data;
}

} // namespace

TEST(MkvParserFiles, MuxerFileGivesBackEveryFrameWithItsTime)
{
    QEV_REQUIRE_TOOL("ffmpeg");
    QEV_REQUIRE_TOOL("ffprobe");
    QevTest::TempDir tmp;
    const Bytes file = MuxSampleTitleSet(tmp);
    ASSERT_GT(file.size(), 100000u);
    const std::string path = tmp / "ours.mkv";
    QevTest::WriteFileBytes(path, file.data(), file.size());
    auto packets = ProbePackets(path);
    ASSERT_EQ(packets.size(), 2u);
    for (bool splitter : {false, true}) {
        SCOPED_TRACE(splitter ? "splitter" : "source");
        const FileRead fr = ReadAll(file, splitter);
        ASSERT_EQ(fr.load, 0);
        ASSERT_EQ(fr.tracks.size(), 2u);
        EXPECT_TRUE(fr.tracks[0].video);
        EXPECT_FALSE(fr.tracks[1].video);
        for (size_t i = 0; i < 2; ++i)
            ExpectSamplesMatch(fr.tracks[i], packets[static_cast<int>(i)], fr.originNs / 1000000);
    }
}

// VP8 with key frames 3 s apart: clusters without a key frame, and seeks into them.
TEST(MkvParserFiles, MuxerVp8FileAndSeeksIntoClustersWithoutKeyFrames)
{
    Bytes format(sizeof(VIDEOINFOHEADER), 0);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(format.data());
    vih->AvgTimePerFrame = 400000;
    vih->bmiHeader.biSize = 40;
    vih->bmiHeader.biWidth = 320;
    vih->bmiHeader.biHeight = 240;
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Video;
    mt.formattype = FORMAT_VideoInfo;
    mt.cbFormat = static_cast<ULONG>(format.size());
    mt.pbFormat = format.data();
    std::mt19937 rng(8);
    std::vector<Bytes> frames;
    MuxTest::MemStream out;
    {
        Plaitor::MkvContext ctx;
        Plaitor::MkvStreamVideoVPx video(ctx, mt);
        ctx.SetVideo(&video);
        ctx.Open(&out);
        for (int i = 0; i < 300; ++i) {
            Bytes data(std::uniform_int_distribution<size_t>(1, 3000)(rng));
            for (BYTE& b : data)
                b = static_cast<BYTE>(rng());
            MuxTest::FakeSample s(data, REFERENCE_TIME(i) * 400000, i % 75 == 0);
            EXPECT_EQ(video.Receive(&s), S_OK);
            frames.push_back(data);
        }
        video.EndOfStream();
        EXPECT_EQ(ctx.GetError(), S_OK);
        ctx.SetVideo(nullptr);
    }
    // The frames sent are the oracle; ffprobe finds the same ones in the file (its key flags come
    // from the frames' bytes, random here, so only our reader is asked about those).
    std::map<int, std::vector<Packet>> packets;
    for (size_t i = 0; i < frames.size(); ++i)
        packets[0].push_back({static_cast<long long>(i) * 40, static_cast<long>(frames[i].size()), i % 75 == 0,
                              Adler32(frames[i].data(), frames[i].size())});
    if (QevTest::RunCommand("ffprobe -version").exitCode == 0) {
        QevTest::TempDir tmp;
        const std::string path = tmp / "vp8.mkv";
        QevTest::WriteFileBytes(path, out.data.data(), out.data.size());
        const auto probed = ProbePackets(path);
        ASSERT_EQ(probed.size(), 1u);
        const auto& got = probed.begin()->second;
        ASSERT_EQ(got.size(), packets[0].size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].pts, packets[0][i].pts) << i;
            EXPECT_EQ(got[i].size, packets[0][i].size) << i;
            EXPECT_EQ(got[i].adler, packets[0][i].adler) << i;
        }
    }
    for (bool splitter : {false, true}) {
        const FileRead fr = ReadAll(out.data, splitter, 4096);
        ASSERT_EQ(fr.load, 0);
        ASSERT_EQ(fr.tracks.size(), 1u);
        ExpectSamplesMatch(fr.tracks[0], packets[0], fr.originNs / 1000000);
    }

    MemReader r(out.data);
    EbmlHeader h;
    long long pos = 0;
    ASSERT_EQ(h.Read(&r, pos), 0);
    Segment* ps = nullptr;
    ASSERT_EQ(Segment::Open(&r, pos, ps), 0);
    std::unique_ptr<Segment> s(ps);
    ASSERT_EQ(s->LoadAllClusters(), 0);
    std::unique_ptr<Stream> v(VideoStream::Create(*s->GetTracks()->GetVideoTracks().begin()));
    ASSERT_TRUE(v);
    int keyless = 0;
    for (Cluster* c = s->GetFirstCluster(); !c->EOS(); c = s->GetNextCluster(c)) {
        Block* b = nullptr;
        keyless += c->FindKeyBlock(v->GetTrack(), b) == S_FALSE;
    }
    EXPECT_GT(keyless, 0);
    // Every seek lands on a key frame at or after the cluster it chose; it ends the track only
    // when no key frame follows.
    for (LONGLONG t = 5000000; t < 1200000000; t += 7000000) {
        Cluster* base = v->SeekCurrent(AM_SEEKING_AbsolutePositioning, t);
        RecSample sample;
        const HRESULT hr = v->FillNextSample(&sample);
        if (hr == S_FALSE) {
            // Only past the last key frame, at 9 s, or past the end.
            EXPECT_TRUE(base && (base->EOS() || base->GetTime() / 100 > 90000000)) << t;
            continue;
        }
        ASSERT_EQ(hr, S_OK) << t;
        EXPECT_TRUE(sample.sync) << t;
        ASSERT_TRUE(sample.start) << t;
        const LONGLONG at = *sample.start; // the file's time line, which starts at 0 here
        EXPECT_EQ(at % 30000000, 0) << t; // key frames every 3 s
        EXPECT_GE(at + 30000000, t) << t;
    }
}

namespace {

// ffprobe's packets of every stream of a file with their times in 100-ns units (none: no time),
// and the streams' kinds.
struct OutsidePacket {
    std::optional<REFERENCE_TIME> time;
    long size;
    bool key;
    std::uint32_t adler;
};

struct OutsideFile {
    std::vector<std::string> kinds; // "video" or "audio", per stream index
    std::map<int, std::vector<OutsidePacket>> packets;
};

OutsideFile ProbeOutside(const std::string& file)
{
    OutsideFile out;
    auto r = QevTest::RunCommand("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 \"" + file + "\"");
    std::istringstream kinds(r.output);
    std::string line;
    while (std::getline(kinds, line))
        if (!line.empty())
            out.kinds.push_back(line.substr(0, line.find(',')));
    r = QevTest::RunCommand("ffprobe -v error -show_entries packet=stream_index,pts_time,size,flags,data_hash "
                            "-show_data_hash adler32 -of csv=p=0 \"" +
                            file + "\"");
    EXPECT_EQ(r.exitCode, 0);
    std::istringstream in(r.output);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string idx, pts, size, flags, hash;
        std::getline(f, idx, ',');
        std::getline(f, pts, ',');
        std::getline(f, size, ',');
        std::getline(f, flags, ',');
        std::getline(f, hash, ',');
        if (hash.rfind("adler32:", 0) != 0)
            continue;
        OutsidePacket p{std::nullopt, std::stol(size), flags.find('K') != std::string::npos,
                        static_cast<std::uint32_t>(std::stoul(hash.substr(8), nullptr, 16))};
        if (pts != "N/A")
            p.time = static_cast<REFERENCE_TIME>(std::llround(std::stod(pts) * 1e7));
        out.packets[std::stoi(idx)].push_back(p);
    }
    return out;
}

// Every frame of the track, in order, with the packet's data and key flag; times within
// `tolerance` of ffprobe's (from the file's earliest block), audio stops at the next packet's time.
void ExpectOutsideSamplesMatch(const TrackRead& tr, const std::vector<OutsidePacket>& packets, REFERENCE_TIME base,
                               REFERENCE_TIME tolerance)
{
    EXPECT_EQ(tr.end, S_FALSE) << "track " << tr.number;
    ASSERT_EQ(tr.samples.size(), packets.size()) << "track " << tr.number;
    const REFERENCE_TIME kTolerance = tolerance;
    size_t timed = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const Sample& s = tr.samples[i];
        const OutsidePacket& p = packets[i];
        EXPECT_EQ(s.size, p.size) << i;
        EXPECT_EQ(s.adler, p.adler) << i;
        EXPECT_EQ(s.discontinuity, i == 0) << i;
        EXPECT_EQ(s.sync, tr.video && p.key) << i;
        ASSERT_EQ(s.start.has_value(), p.time.has_value()) << i;
        if (s.start) {
            EXPECT_NEAR(static_cast<double>(*s.start), static_cast<double>(*p.time - base), kTolerance) << i;
            ++timed;
        }
        if (!tr.video && i + 1 < packets.size() && s.start && packets[i + 1].time && *packets[i + 1].time > *p.time) {
            ASSERT_TRUE(s.stop) << i;
            EXPECT_NEAR(static_cast<double>(*s.stop), static_cast<double>(*packets[i + 1].time - base), kTolerance)
                << i;
        }
    }
    EXPECT_EQ(timed, packets.size()) << "track " << tr.number;
}

} // namespace

// Files other muxers write from the sample title set: SimpleBlocks directly in the clusters,
// laced audio (fixed-size from the title set's AC-3, EBML from 44.1 kHz AC-3 whose frames differ
// in size), an unknown-size segment from ffmpeg's live mode. None lists its clusters in a
// SeekHead; both ways of finding clusters (the splitter's one by one, the source filter's walk at
// load) deliver every frame ffprobe finds, with its data and its time on the file's time line.
TEST(MkvParserFiles, OutsideMuxersFilesGiveEveryFrame)
{
    QEV_REQUIRE_TOOL("ffmpeg");
    QEV_REQUIRE_TOOL("ffprobe");
    QEV_REQUIRE_TOOL("mkvmerge");
    QevTest::TempDir tmp;
    const std::string vob = QevTest::SampleDir() + "/VTS_01_1.VOB";
    const std::string m2v = tmp / "v.m2v", ac3 = tmp / "a.ac3", ac3_44 = tmp / "a44.ac3";
    const std::vector<std::string> prepare = {
        "ffmpeg -nostdin -v error -y -i \"" + vob + "\" -map 0:v:0 -c copy -f mpeg2video \"" + m2v +
            "\" -map 0:a:0 -c copy -f ac3 \"" + ac3 + "\"",
        "ffmpeg -nostdin -v error -y -i \"" + vob + "\" -map 0:a:0 -ar 44100 -c:a ac3 -b:a 192k \"" + ac3_44 + "\"",
    };
    for (const std::string& cmd : prepare)
        ASSERT_EQ(QevTest::RunCommand(cmd + " 2>&1").exitCode, 0) << cmd;
    // ffmpeg times the frames of a lace from DefaultDuration cut to whole milliseconds per block,
    // then per frame: at 44.1 kHz (34.83 ms a frame) its times run up to 2 ms behind the frames'
    // true times, which are what this reader gives.
    constexpr REFERENCE_TIME kMs = 10000;
    struct Case {
        const char* name;
        std::string command;
        REFERENCE_TIME tolerance = kMs;
    } cases[] = {
        {"mm.mkv", "mkvmerge -q -o \"" + tmp / "mm.mkv" + "\" \"" + vob + "\""},
        {"mm-nolace.mkv", "mkvmerge -q --disable-lacing -o \"" + tmp / "mm-nolace.mkv" + "\" \"" + vob + "\""},
        {"mm-es.mkv", "mkvmerge -q -o \"" + tmp / "mm-es.mkv" + "\" \"" + m2v + "\" \"" + ac3 + "\""},
        {"mm-44k.mkv", "mkvmerge -q -o \"" + tmp / "mm-44k.mkv" + "\" \"" + m2v + "\" \"" + ac3_44 + "\"", 2 * kMs},
        {"ff.mkv",
         "ffmpeg -nostdin -v error -y -i \"" + vob + "\" -map 0:v:0 -map 0:a:0 -c copy \"" + tmp / "ff.mkv" + "\""},
        {"ff-live.mkv", "ffmpeg -nostdin -v error -y -i \"" + vob + "\" -map 0:v:0 -map 0:a:0 -c copy -live 1 \"" +
                            tmp / "ff-live.mkv" + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = QevTest::RunCommand(c.command + " 2>&1");
        ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << c.command << "\n" << r.output; // 1: mkvmerge's warnings
        const std::string path = tmp / c.name;
        const Bytes file = QevTest::ReadFileBytes(path);
        ASSERT_GT(file.size(), 100000u);
        const OutsideFile probe = ProbeOutside(path);
        ASSERT_EQ(probe.kinds.size(), 2u);

        // ffprobe's times are the file's own; the time line starts at its earliest packet.
        REFERENCE_TIME earliest = LLONG_MAX;
        for (const auto& [index, packets] : probe.packets)
            for (const OutsidePacket& p : packets)
                if (p.time)
                    earliest = std::min(earliest, *p.time);
        for (bool splitter : {false, true}) {
            SCOPED_TRACE(splitter ? "splitter" : "source");
            const FileRead fr = ReadAll(file, splitter, 256 * 1024);
            ASSERT_EQ(fr.load, 0);
            ASSERT_EQ(fr.tracks.size(), 2u);
            EXPECT_EQ(fr.originNs / 100, earliest);
            // The streams come video first; ffprobe lists them in track order.
            for (const TrackRead& tr : fr.tracks) {
                int index = -1;
                for (size_t i = 0; i < probe.kinds.size(); ++i)
                    if (probe.kinds[i] == (tr.video ? "video" : "audio"))
                        index = static_cast<int>(i);
                ASSERT_GE(index, 0);
                ExpectOutsideSamplesMatch(tr, probe.packets.at(index), earliest, c.tolerance);
            }
        }
    }
}
