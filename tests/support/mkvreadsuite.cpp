// The scenarios every Matroska reading filter shares: every frame of a converted file once, on
// one time line; the seeking requests it refuses; damaged files that end every pin with one
// error; randomly damaged files; Stop racing seeks. Built into each reading filter's test
// program, which instantiates the suite for its filter.
#include "mkvreadsuite.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <climits>
#include <random>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace MkvReadTest {

TEST_P(ReadingFilterTest, DeliversEveryFrameOfAConvertedFileOnceOnOneTimeLine)
{
    QEV_REQUIRE_TOOL("ffprobe");
    const std::string path = Files::Get().Converted();
    auto want = ProbePackets(path);
    ASSERT_EQ(want["video"].size(), 250u);
    Playback p;
    ASSERT_EQ(Open(p, path), S_OK);
    ASSERT_EQ(p.outs.size(), 2u);
    RunAndExpectEveryFrame(p, want);
}

// Requests without a position, with a position no time line holds, or with flags that are not
// a way of positioning: the same answers before the first run and after a whole one.
TEST_P(ReadingFilterTest, SetPositionsRefusesWhatItCannotDo)
{
    Playback p;
    ASSERT_EQ(Open(p, Files::Get().Converted()), S_OK);
    ASSERT_EQ(p.outs.size(), 2u);
    const auto seek = Seeking(p.outs[0].Get());
    auto expectRefusals = [&](const char* when) {
        LONGLONG t = 0, s = 0;
        EXPECT_EQ(seek->SetPositions(&t, AM_SEEKING_NoPositioning, &s, AM_SEEKING_NoPositioning), S_FALSE) << when;
        t = LLONG_MIN;
        EXPECT_EQ(seek->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
                  E_INVALIDARG)
            << when;
        t = 0;
        EXPECT_EQ(seek->SetPositions(&t, AM_SEEKING_IncrementalPositioning, nullptr, AM_SEEKING_NoPositioning),
                  E_INVALIDARG)
            << when;
        EXPECT_EQ(seek->SetPositions(nullptr, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
                  E_INVALIDARG)
            << when;
    };
    expectRefusals("before the first run");
    ASSERT_EQ(p.graph.Control()->Run(), S_OK);
    ASSERT_EQ(p.graph.Events({EC_COMPLETE, EC_ERRORABORT}).back(), EC_COMPLETE); // every cluster loaded
    expectRefusals("after a whole run");
}

// A damaged block group, a damaged cluster the loader cannot step over, and a download that
// stopped in the middle of a cluster: what is there plays, and the damage is one error.
TEST_P(ReadingFilterTest, DamagedFilesEndEveryPinWithOneError)
{
    const auto good = QevTest::ReadFileBytes(Files::Get().Converted());
    const auto clusters = OfId(TopLevel(good), MkvId::Cluster);
    ASSERT_GE(clusters.size(), 10u);
    const Element& c = clusters[clusters.size() / 2];
    const auto groups = OfId(Children(good, c.body, c.size), MkvId::BlockGroup);
    ASSERT_GE(groups.size(), 3u);
    auto groupBroken = good;
    BreakSize(groupBroken, groups[2]);
    auto clusterBroken = good;
    BreakSize(clusterBroken, c);
    auto cut = good;
    cut.resize(c.body + c.size / 2);

    struct Case {
        const char* name;
        const std::vector<unsigned char>& data;
    };
    const Case cases[] = {
        {"block group", groupBroken},
        {"cluster", clusterBroken},
        {"cut in a cluster", cut},
    };
    for (const Case& k : cases) {
        Playback p;
        ASSERT_EQ(Open(p, Save("damaged.mkv", k.data)), S_OK) << k.name;
        RunToOneError(p.graph, PresentLog::Get().Mark(), k.name);
        EXPECT_EQ(p.graph.LastError(), VFW_E_INVALID_FILE_FORMAT) << k.name;
    }
}

// Another process cuts the file to half while the graph has it (paused, its pins active, then
// running): the mapped reads past the cut must not end the process; the streams end as on a
// file damaged there.
TEST_P(ReadingFilterTest, FileCutShortUnderTheGraphEndsEveryPinWithOneError)
{
    const auto good = QevTest::ReadFileBytes(Files::Get().Converted());
    const std::string path = Save("cutlive.mkv", good);
    Playback p;
    ASSERT_EQ(Open(p, path), S_OK);
    const size_t mark = PresentLog::Get().Mark();
    ASSERT_TRUE(SUCCEEDED(p.graph.Control()->Pause()));
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(good.size() / 2)), 0);
    ::close(fd);
    RunToOneError(p.graph, mark);
    // What a short read gives: the frames past the cut are missing, or so is the cluster's end.
    const HRESULT hr = p.graph.LastError();
    EXPECT_TRUE(hr == VFW_E_INVALID_FILE_FORMAT || hr == VFW_E_BUFFER_UNDERFLOW) << std::hex << hr;
}

// Randomly damaged copies of the converted file: each is refused when the filter takes it, or
// plays until every pin has ended its stream; none hangs or crashes.
TEST_P(ReadingFilterTest, RandomlyDamagedFilesEndInOrder)
{
    const auto good = QevTest::ReadFileBytes(Files::Get().Converted());
    std::mt19937 rng(GetParam().damageSeed);
    int played = 0;
    for (int round = 0; round < 40; ++round) {
        auto d = good;
        const int hits = 1 + static_cast<int>(rng() % 200);
        for (int i = 0; i < hits; ++i)
            d[rng() % d.size()] = static_cast<unsigned char>(rng());
        Playback p;
        if (FAILED(Open(p, Save("random.mkv", d))))
            continue;
        ASSERT_EQ(p.graph.Control()->Run(), S_OK);
        EXPECT_EQ(p.graph.Events({EC_COMPLETE}, 30000).back(), EC_COMPLETE) << "round " << round;
        ++played;
    }
    EXPECT_GT(played, 0);
}

// Stop racing seeks on every pin from another thread: no thread is joined twice or left
// running, and the filter ends up stopped with no delivery going on. Run under ThreadSanitizer
// too.
TEST_P(ReadingFilterTest, StopRacingSetPositions)
{
    Playback p;
    ASSERT_EQ(Open(p, Files::Get().Converted()), S_OK);
    ASSERT_EQ(p.outs.size(), 2u);
    const bool mayTimeOut = GetParam().seekMayTimeOut;
    std::atomic<bool> done{false};
    std::thread seeker([&] {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        LONGLONG t = 0;
        while (!done) {
            for (const auto& pin : p.outs) {
                t = (t + 7000000) % 99840000;
                LONGLONG cur = t;
                const HRESULT hr = Seeking(pin.Get())->SetPositions(&cur, AM_SEEKING_AbsolutePositioning, nullptr,
                                                                    AM_SEEKING_NoPositioning);
                EXPECT_TRUE(hr == S_OK || (mayTimeOut && hr == VFW_E_TIMEOUT)) << std::hex << hr;
            }
        }
        CoUninitialize();
    });
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(p.graph.Control()->Run(), S_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
        ASSERT_EQ(p.graph.Control()->Stop(), S_OK);
    }
    done = true;
    seeker.join();
    const LONGLONG n = p.graph.SamplesPresented();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(p.graph.SamplesPresented(), n) << "nothing is delivered once stopped";
    // And it still plays to the end.
    LONGLONG cur = 0;
    for (const auto& pin : p.outs)
        Seeking(pin.Get())->SetPositions(&cur, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    ASSERT_EQ(p.graph.Control()->Run(), S_OK);
    EXPECT_EQ(p.graph.Events({EC_COMPLETE, EC_ERRORABORT}).back(), EC_COMPLETE);
}

namespace {

// The pins' display names, in pin order: other writers name their tracks differently.
std::vector<std::string> PinNames(const Playback& p)
{
    std::vector<std::string> names;
    for (const auto& pin : p.outs) {
        PIN_INFO info = {};
        pin->QueryPinInfo(&info);
        if (info.pFilter)
            info.pFilter->Release();
        std::string n;
        for (const wchar_t* c = info.achName; *c; ++c)
            n.push_back(static_cast<char>(*c));
        names.push_back(n);
    }
    return names;
}

// A file another writer makes of the converted sample (or of the title set), once per process.
std::string OutsideFile(const std::string& name, const std::string& command)
{
    const std::string out = Files::Get().Dir() / name;
    if (!std::ifstream(out)) {
        const auto r = QevTest::RunCommand(command + " '" + out + "' 2>&1");
        EXPECT_LE(r.exitCode, 1) << command << "\n" << r.output; // 1: mkvmerge's warnings
    }
    return out;
}

} // namespace

// Files of other writers, with Cues, without, with their clusters in the SeekHead, with laced
// or unlaced sound, with sizes left unknown (ffmpeg's live mode), VP8 with AC-3: every packet
// ffprobe lists is delivered once, in order, with its size and data, at its time on the file's
// time line (from the earliest packet of the file), key frames marked as sync points.
TEST_P(ReadingFilterTest, OtherWritersFilesPlayOnTheFileTimeLine)
{
    QEV_REQUIRE_TOOL("ffprobe");
    QEV_REQUIRE_TOOL("ffmpeg");
    QEV_REQUIRE_TOOL("mkvmerge");
    const std::string ours = "'" + Files::Get().Converted() + "'";
    const std::string vob = "'" + QevTest::SampleDir() + "/VTS_01_1.VOB'";
    const struct {
        const char* name;
        std::string command; // the output name follows
    } cases[] = {
        {"mkvmerge.mkv", "mkvmerge -q " + ours + " -o"},
        {"mkvmerge-nolace.mkv", "mkvmerge -q --disable-lacing " + ours + " -o"},
        {"mkvmerge-nocues.mkv", "mkvmerge -q --no-cues " + ours + " -o"},
        {"mkvmerge-metaseek.mkv", "mkvmerge -q --clusters-in-meta-seek " + ours + " -o"},
        {"ffmpeg.mkv", "ffmpeg -nostdin -v error -y -i " + ours + " -map 0 -c copy"},
        {"ffmpeg-live.mkv", "ffmpeg -nostdin -v error -y -i " + ours + " -map 0 -c copy -live 1"},
        {"ffmpeg-vp8.mkv", "ffmpeg -nostdin -v error -y -i " + vob +
                               " -t 4 -map 0:v:0 -map 0:a:0 -c:v libvpx -b:v 1M -c:a ac3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = OutsideFile(c.name, c.command);
        auto want = ProbePackets(path);
        ASSERT_EQ(want.size(), 2u);
        long long earliest = LLONG_MAX;
        for (const auto& [kind, packets] : want)
            for (const Packet& pk : packets)
                earliest = std::min(earliest, pk.pts);
        Playback p;
        ASSERT_EQ(Open(p, path), S_OK);
        ASSERT_EQ(p.outs.size(), 2u);
        const auto names = PinNames(p);
        const size_t mark = PresentLog::Get().Mark();
        ASSERT_EQ(p.graph.Control()->Run(), S_OK);
        EXPECT_EQ(p.graph.Events({EC_COMPLETE, EC_ERRORABORT}).back(), EC_COMPLETE) << std::hex << p.graph.LastError();
        const auto log = PresentLog::Get().Since(mark);
        const long long vOff = ExpectFrames(PresentLog::OfPin(log, names[0]), want["video"], 0, true, "video");
        const long long aOff = ExpectFrames(PresentLog::OfPin(log, names[1]), want["audio"], 0, false, "audio");
        EXPECT_EQ(vOff, earliest * 10000) << "video on the file's time line";
        EXPECT_EQ(aOff, earliest * 10000) << "audio on the file's time line";
        EXPECT_EQ(PresentLog::EosCount(log, names[0]), 1);
        EXPECT_EQ(PresentLog::EosCount(log, names[1]), 1);
    }
}

namespace {

// The pin's kind from its identifier ("Video001", "Audio002", "Subtitle003"), as ffprobe names
// the codec type.
std::string PinKind(IPin* pin)
{
    LPWSTR id = nullptr;
    if (FAILED(pin->QueryId(&id)) || !id)
        return "";
    const std::wstring w = id;
    CoTaskMemFree(id);
    return w.rfind(L"Video", 0) == 0 ? "video" : w.rfind(L"Audio", 0) == 0 ? "audio" : "subtitle";
}

// Every frame of `want` once, in order, with its size and data; times on the file's time line
// (from `earliest`, in 100-ns units) within `tolMs`: sound stops where the next frame starts, subtitles
// after their duration. Sync points: key pictures, never sound, every subpicture.
void ExpectTrackFrames(const std::vector<LogEntry>& got, const std::vector<Packet>& want, const std::string& kind,
                       long long earliest, long long tolMs, const std::string& what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    const long long tol = tolMs * 10000;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(what + " frame " + std::to_string(i));
        const LogEntry& g = got[i];
        const Packet& w = want[i];
        EXPECT_EQ(g.size, w.size);
        EXPECT_EQ(g.crc, w.crc);
        EXPECT_EQ(g.discont, i == 0);
        EXPECT_EQ(g.sync, kind == "video" ? w.key : kind == "subtitle");
        if (kind == "video" && !g.hasStart)
            continue; // a B-frame
        ASSERT_TRUE(g.hasStart);
        EXPECT_NEAR(g.start, w.start - earliest, tol);
        if (kind == "audio" && i + 1 < want.size()) {
            ASSERT_TRUE(g.hasStop);
            EXPECT_NEAR(g.stop, want[i + 1].start - earliest, tol);
        } else if (kind == "subtitle" && w.length > 0) {
            ASSERT_TRUE(g.hasStop);
            EXPECT_NEAR(g.stop - g.start, w.length, tol);
        }
        if (::testing::Test::HasFailure())
            return;
    }
}

// Sound and subpicture tracks as the tools of the field write them, from streams ffmpeg makes
// (and spumux, for the subpictures): mkvmerge from DTS, MPEG audio layers II and III, WAV files
// (little-endian PCM) and an .idx/.sub pair (VobSub, zlib-compressed as mkvmerge stores it);
// ffmpeg's own Matroska writer for big-endian PCM. Made once per process.
struct KindFile {
    std::string name;
    std::vector<std::string> codecs; // the file's codec IDs, in track order
};

const std::vector<KindFile>& KindFiles()
{
    static std::vector<KindFile> files;
    if (!files.empty())
        return files;
    const std::string d = Files::Get().Dir().Path().string();
    const std::string sine = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:beep_factor=3:sample_rate=";
    const bool mp3 = QevTest::RunCommand("ffmpeg -hide_banner -encoders 2>/dev/null").output.find("libmp3lame") !=
                     std::string::npos;
    struct Make {
        KindFile file;
        std::string source; // made first, into d
    };
    std::vector<Make> makes = {
        {{"dts.mkv", {"A_DTS"}}, sine + "48000 -t 3 -ac 6 -c:a dca -strict -2 '" + d + "/k.dts'"},
        {{"mp2.mkv", {"A_MPEG/L2"}}, sine + "48000 -t 3 -ac 2 -c:a mp2 -b:a 192k '" + d + "/k.mp2'"},
        {{"wav16.mkv", {"A_PCM/INT/LIT"}}, sine + "44100 -t 3 -ac 2 -c:a pcm_s16le '" + d + "/k16.wav'"},
        {{"wav24.mkv", {"A_PCM/INT/LIT"}}, sine + "96000 -t 2 -ac 6 -c:a pcm_s24le '" + d + "/k24.wav'"},
    };
    if (mp3)
        makes.push_back({{"mp3.mkv", {"A_MPEG/L3"}}, sine + "44100 -t 3 -c:a libmp3lame '" + d + "/k.mp3'"});
    const char* sources[] = {"k.dts", "k.mp2", "k16.wav", "k24.wav", "k.mp3"};
    for (size_t i = 0; i < makes.size(); ++i) {
        const auto r = QevTest::RunCommand(makes[i].source + " 2>&1");
        EXPECT_EQ(r.exitCode, 0) << makes[i].source << "\n" << r.output;
        OutsideFile(makes[i].file.name, "mkvmerge -q '" + d + "/" + sources[i] + "' -o");
        files.push_back(makes[i].file);
    }
    OutsideFile("be16.mkv", sine + "48000 -t 3 -ac 2 -c:a pcm_s16be");
    files.push_back({"be16.mkv", {"A_PCM/INT/BIG"}});
    OutsideFile("be24.mkv", sine + "48000 -t 2 -ac 8 -c:a pcm_s24be");
    files.push_back({"be24.mkv", {"A_PCM/INT/BIG"}});

    // Subpictures: spumux renders three pictures into a PAL title, ffmpeg takes the subpicture
    // stream out into Matroska, mkvextract makes the .idx/.sub pair of it, the index gets the
    // picture size and a palette, and mkvmerge joins the title and the pair.
    std::string script = "cd '" + d + "' && ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 " +
                         "-f lavfi -i sine=sample_rate=48000 -t 6 -target pal-dvd -c:a ac3 vs-in.mpg";
    for (int i = 1; i <= 3; ++i)
        script += " && ffmpeg -nostdin -v error -y -f lavfi -i 'color=c=black@0.0:s=720x576,format=rgba,drawbox=x=" +
                  std::to_string(100 * i) + ":y=400:w=200:h=60:color=white@1.0:t=fill' -frames:v 1 s" +
                  std::to_string(i) + ".png";
    script += " && printf '%s\\n' '<subpictures><stream>' "
              "'<spu start=\"00:00:00.50\" end=\"00:00:01.50\" image=\"s1.png\"/>' "
              "'<spu start=\"00:00:02.00\" end=\"00:00:03.20\" image=\"s2.png\"/>' "
              "'<spu start=\"00:00:04.00\" end=\"00:00:05.00\" image=\"s3.png\"/>' '</stream></subpictures>' > sub.xml"
              " && spumux -s 0 sub.xml < vs-in.mpg > vs.mpg 2>/dev/null"
              " && ffmpeg -nostdin -v error -y -i vs.mpg -map 0:s:0 -c copy vs-sub.mkv"
              " && mkvextract -q vs-sub.mkv tracks 0:vs-raw.idx"
              " && { echo '# VobSub index file, v7 (do not modify this line!)'; echo 'size: 720x576';"
              " echo 'palette: 000000, ffffff, 808080, ff0000, 00ff00, 0000ff, ffff00, 00ffff, ff00ff, 404040, "
              "c0c0c0, 800000, 008000, 000080, 808000, 008080'; sed 1d vs-raw.idx; } > vs.idx"
              " && mv vs-raw.sub vs.sub";
    const auto r = QevTest::RunCommand(script + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    OutsideFile("vobsub.mkv", "mkvmerge -q '" + d + "/vs.mpg' '" + d + "/vs.idx' -o");
    files.push_back({"vobsub.mkv", {"V_MPEG2", "A_AC3", "S_VOBSUB"}});
    return files;
}

} // namespace

// Every kind of sound and subpicture track, as outside tools write them: a pin per track with
// its kind's type, and every frame ffprobe lists delivered once, in order, with its data, at its
// time on the file's time line (within the 1 ms ffprobe rounds lace frames' times to, 2 ms at
// the rates whose frames are not whole milliseconds).
TEST_P(ReadingFilterTest, EveryKindOfTrackPlaysEveryFrame)
{
    QEV_REQUIRE_TOOL("ffprobe");
    QEV_REQUIRE_TOOL("ffmpeg");
    QEV_REQUIRE_TOOL("mkvmerge");
    QEV_REQUIRE_TOOL("spumux");
    for (const KindFile& k : KindFiles()) {
        SCOPED_TRACE(k.name);
        const std::string path = Files::Get().Dir() / k.name;
        auto want = ProbePackets(path);
        long long earliest = LLONG_MAX;
        size_t streams = 0;
        for (const auto& [kind, packets] : want) {
            ++streams;
            for (const Packet& pk : packets)
                earliest = std::min(earliest, pk.start);
        }
        ASSERT_EQ(streams, k.codecs.size());
        Playback p;
        ASSERT_EQ(Open(p, path), S_OK);
        ASSERT_EQ(p.outs.size(), k.codecs.size());
        const auto names = PinNames(p);
        const size_t mark = PresentLog::Get().Mark();
        ASSERT_EQ(p.graph.Control()->Run(), S_OK);
        EXPECT_EQ(p.graph.Events({EC_COMPLETE, EC_ERRORABORT}).back(), EC_COMPLETE) << std::hex << p.graph.LastError();
        const auto log = PresentLog::Get().Since(mark);
        for (size_t i = 0; i < p.outs.size(); ++i) {
            const std::string kind = PinKind(p.outs[i].Get());
            ASSERT_EQ(want.count(kind), 1u) << names[i];
            ExpectTrackFrames(PresentLog::OfPin(log, names[i]), want[kind], kind, earliest, 2, names[i]);
            EXPECT_EQ(PresentLog::EosCount(log, names[i]), 1) << names[i];
        }
    }
}

// A title with a stream of every DVD kind (AC-3, DTS, 16- and 24-bit LPCM, MPEG audio layer II)
// and subpictures from spumux, converted by Torvane with --all-streams: a pin per track, and
// every frame of each track, as ffprobe lists it, delivered once at its time.
TEST_P(ReadingFilterTest, TorvaneFileOfEveryStreamPlaysEveryFrame)
{
    QEV_REQUIRE_TOOL("ffprobe");
    QEV_REQUIRE_TOOL("ffmpeg");
    QEV_REQUIRE_TOOL("spumux");
    const std::string d = Files::Get().Dir().Path().string();
    const std::string out = d + "/every.mkv";
    if (!std::ifstream(out)) {
        std::string cmd = "cd '" + d + "' && ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25";
        for (int seed = 1; seed <= 5; ++seed)
            cmd += " -f lavfi -i anoisesrc=color=pink:sample_rate=48000:amplitude=0.5:seed=" + std::to_string(seed);
        cmd += " -t 4 -map 0:v -map 1:a -map 2:a -map 3:a -map 4:a -map 5:a -target pal-dvd -ac 2"
               " -c:a:0 ac3 -c:a:1 dca -strict -2 -c:a:2 pcm_s16be -c:a:3 mp2 -b:a:3 192k"
               " -c:a:4 pcm_dvd -sample_fmt:a:4 s32 every-in.mpg"
               " && ffmpeg -nostdin -v error -y -f lavfi -i 'color=c=black@0.0:s=720x576,format=rgba,"
               "drawbox=x=100:y=400:w=300:h=60:color=white@1.0:t=fill' -frames:v 1 every.png"
               " && printf '%s\\n' '<subpictures><stream>' "
               "'<spu start=\"00:00:00.50\" end=\"00:00:01.50\" image=\"every.png\"/>' "
               "'<spu start=\"00:00:02.00\" end=\"00:00:03.00\" image=\"every.png\"/>' '</stream></subpictures>'"
               " > every.xml && spumux -s 0 every.xml < every-in.mpg > VTS_01_1.VOB 2>/dev/null"
               " && '" + QevTest::BinDir() + "/Torvane' --all-streams VTS_01_1.VOB every.mkv";
        const auto r = QevTest::RunCommand(cmd + " 2>&1");
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    // Picture, five sound tracks, one subtitle track.
    ASSERT_EQ(ProbeStreams(out).size(), 7u);
    ExpectPlaysEveryPacket(out, std::string(GetParam().name) == "Riftel");
}

// A seek in an mkvmerge file lands on the cluster its Cues name for the time: the first picture
// after it is the cue point's, at the cue's time. The source filter knows every cluster before
// it runs; the splitter seeks among those it has found so far, none before its first run.
TEST_P(ReadingFilterTest, SeekInAnMkvmergeFileLandsOnTheCuedCluster)
{
    if (std::string(GetParam().name) != "Fontar")
        GTEST_SKIP() << "clusters are found while the splitter runs";
    QEV_REQUIRE_TOOL("mkvmerge");
    const std::string path = OutsideFile("mkvmerge.mkv", "mkvmerge -q '" + Files::Get().Converted() + "' -o");
    const auto d = QevTest::ReadFileBytes(path);
    std::vector<long long> cueTimes; // ms
    for (const Element& cues : OfId(TopLevel(d), MkvId::Cues))
        for (const Element& point : OfId(Children(d, cues.body, cues.size), MkvId::CuePoint))
            for (const Element& t : OfId(Children(d, point.body, point.size), MkvId::CueTime)) {
                long long v = 0;
                for (size_t i = 0; i < t.size; ++i)
                    v = v << 8 | d[t.body + i];
                cueTimes.push_back(v);
            }
    ASSERT_GE(cueTimes.size(), 5u);
    const auto want = ProbePackets(path);
    long long earliest = LLONG_MAX;
    for (const auto& [kind, packets] : want)
        for (const Packet& pk : packets)
            earliest = std::min(earliest, pk.pts);

    Playback p;
    ASSERT_EQ(Open(p, path), S_OK);
    ASSERT_EQ(p.outs.size(), 2u);
    const auto names = PinNames(p);
    for (size_t k : {size_t(2), cueTimes.size() - 2}) {
        SCOPED_TRACE(k);
        // A time on the file's time line a little after the cue point.
        const LONGLONG target = (cueTimes[k] - earliest + 100) * 10000;
        for (const auto& pin : p.outs) {
            LONGLONG cur = target;
            ASSERT_EQ(Seeking(pin.Get())->SetPositions(&cur, AM_SEEKING_AbsolutePositioning, nullptr,
                                                       AM_SEEKING_NoPositioning),
                      S_OK);
        }
        const size_t mark = PresentLog::Get().Mark();
        ASSERT_EQ(p.graph.Control()->Run(), S_OK);
        EXPECT_EQ(p.graph.Events({EC_COMPLETE, EC_ERRORABORT}).back(), EC_COMPLETE);
        const auto video = PresentLog::OfPin(PresentLog::Get().Since(mark), names[0]);
        ASSERT_FALSE(video.empty());
        EXPECT_TRUE(video[0].sync && video[0].discont);
        ASSERT_TRUE(video[0].hasStart);
        EXPECT_EQ(video[0].start, (cueTimes[k] - earliest) * 10000);
        ASSERT_EQ(p.graph.Control()->Stop(), S_OK);
    }
}

} // namespace MkvReadTest
