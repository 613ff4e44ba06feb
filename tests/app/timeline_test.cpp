// Torvane keeps sound on the picture through what real rips hold: a cell without sound, bad
// sectors, episodes that restart their clocks with uneven sound, clock jumps forward and back,
// single damaged stamps, sound that starts late or ends minutes early. Each case makes a clean
// title set with ffmpeg (sound of noise, so every AC-3 frame is unique), rewrites its program
// stream pack for pack, converts it and pairs the file's frames with the source's by content:
// within each stretch of the source without a discontinuity, the distance from a sound frame to
// the nearest picture is the source's within 1.5 ms.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "mediacheck.h"
#include "psrewrite.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using QevTest::Bytes;
using QevTest::MediaPacket;
using QevTest::RunCommand;
using QevTest::ShellQuote;

constexpr double kTolerance = 0.0015;

std::string Torvane()
{
    return QevTest::BinDir() + "/Torvane";
}

void RequireTools()
{
    for (const char* t : {"ffmpeg", "ffprobe", "mkvinfo"})
        if (!QevTest::ToolAvailable(t)) {
            if (QevTest::InCi())
                FAIL() << "required tool missing under CI: " << t;
            GTEST_SKIP() << "tool not installed: " << t;
        }
}

// A clean title: PAL half D1 pictures of testsrc2 (tinted by `hue` so that episodes differ) and
// stereo AC-3 of pink noise seeded by `seed`.
Bytes MakeTitle(const fs::path& dir, const std::string& name, double videoSeconds, double audioSeconds, int seed,
                int hue = 0, double audioDelay = 0, const std::string& extra = "")
{
    const fs::path file = dir / name;
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -t " + std::to_string(videoSeconds) +
                      " -f lavfi -i testsrc2=size=720x576:rate=25 ";
    if (audioDelay > 0)
        cmd += "-itsoffset " + std::to_string(audioDelay) + " ";
    cmd += "-t " + std::to_string(audioSeconds) +
           " -f lavfi -i anoisesrc=color=pink:sample_rate=48000:amplitude=0.5:seed=" + std::to_string(seed) +
           " -map 0:v -map 1:a -vf hue=h=" + std::to_string(hue) +
           " -target pal-dvd -s 352x288 -c:a ac3 -b:a 192k -ac 2 " + extra + " " + ShellQuote(name) + " 2>&1";
    const auto r = QevTest::MadeOnce(cmd, dir);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return QevTest::ReadFileBytes(file.string());
}

// The source side of the pairing: every picture and AC-3 frame with its content, its time and
// the stretch of the source it belongs to.
struct SourceFrame {
    MediaPacket packet;
    double time = 0;
    int stretch = 0;
};

struct Source {
    std::vector<SourceFrame> video, audio;
};

// Reads a clean title (in one piece, its own clock): pictures as ffmpeg times them, AC-3 frames
// by their stamps. Packs at or after each of `boundaries` belong to the next stretch;
// `stretchBase` numbers the first.
void AddSource(Source& s, const fs::path& file, const std::vector<size_t>& boundaries = {}, int stretchBase = 0,
               double timeBase = 0)
{
    const auto v = QevTest::StreamPackets(file.string(), "v:0");
    const auto places = QevTest::PacketPlaces(file.string(), "v:0");
    ASSERT_EQ(v.size(), places.size());
    auto stretchOf = [&](size_t pack) {
        int k = stretchBase;
        for (size_t b : boundaries)
            k += pack >= b ? 1 : 0;
        return k;
    };
    for (size_t i = 0; i < v.size(); ++i)
        s.video.push_back({v[i], v[i].pts + timeBase, stretchOf(size_t(std::max(0LL, places[i].pos)) / 2048)});
    const auto a = QevTest::StreamPackets(file.string(), "a:0");
    const auto frames = QevTest::Ac3Frames(QevTest::ReadFileBytes(file.string()));
    ASSERT_EQ(a.size(), frames.size()) << "AC-3 frames as ffmpeg and the stamps count them";
    for (size_t i = 0; i < a.size(); ++i)
        s.audio.push_back({a[i], frames[i].time / 90000.0 + timeBase, stretchOf(frames[i].pack)});
}

struct Sync {
    double worst = 0;   // seconds
    double worstAt = 0; // output time of the sound frame where it was measured
    size_t points = 0;
    size_t pairedVideo = 0, pairedAudio = 0;
};

// Pairs the file's frames with the source's by content and measures, for every sound frame, how
// far its distance to the nearest picture of the same stretch differs from the source's.
Sync MeasureSync(const Source& src, const std::vector<MediaPacket>& outV, const std::vector<MediaPacket>& outA)
{
    auto index = [](const std::vector<SourceFrame>& frames) {
        std::map<std::string, long> byMd5;
        for (size_t i = 0; i < frames.size(); ++i) {
            auto [it, fresh] = byMd5.emplace(frames[i].packet.md5, long(i));
            if (!fresh)
                it->second = -1; // not unique: unusable for pairing
        }
        return byMd5;
    };
    const auto vIndex = index(src.video), aIndex = index(src.audio);
    // Per stretch: (output time, source time) of the paired pictures, sorted by output time.
    std::map<int, std::vector<std::pair<double, double>>> pictures;
    Sync r;
    for (const MediaPacket& p : outV) {
        const auto it = vIndex.find(p.md5);
        if (it == vIndex.end() || it->second < 0)
            continue;
        const SourceFrame& f = src.video[size_t(it->second)];
        pictures[f.stretch].push_back({p.pts, f.time});
        ++r.pairedVideo;
    }
    for (auto& [k, list] : pictures)
        std::sort(list.begin(), list.end());
    for (const MediaPacket& p : outA) {
        const auto it = aIndex.find(p.md5);
        if (it == aIndex.end() || it->second < 0)
            continue;
        ++r.pairedAudio;
        const SourceFrame& f = src.audio[size_t(it->second)];
        const auto pl = pictures.find(f.stretch);
        if (pl == pictures.end() || pl->second.empty())
            continue;
        const auto& list = pl->second;
        auto near = std::lower_bound(list.begin(), list.end(), std::make_pair(p.pts, -1e300));
        if (near == list.end() || (near != list.begin() && p.pts - (near - 1)->first < near->first - p.pts))
            near = near == list.begin() ? near : near - 1;
        const double err = std::fabs((p.pts - near->first) - (f.time - near->second));
        if (err > r.worst) {
            r.worst = err;
            r.worstAt = p.pts;
        }
        ++r.points;
    }
    return r;
}

struct Conversion {
    int exitCode = -1;
    std::string output;
    std::vector<std::string> notes;
    long peakKiB = 0;
};

// Runs Torvane in script mode, measuring its peak resident size with GNU time.
Conversion Convert(const fs::path& input, const fs::path& output)
{
    Conversion c;
    const fs::path usage = output.string() + ".rss";
    const auto r = RunCommand("/usr/bin/time -q -f %M -o " + ShellQuote(usage.string()) + " " + Torvane() +
                              " --script-mode " + ShellQuote(input.string()) + " " + ShellQuote(output.string()));
    c.exitCode = r.exitCode;
    c.output = r.output;
    const auto rss = QevTest::ReadFileBytes(usage.string());
    c.peakKiB = std::atol(std::string(rss.begin(), rss.end()).c_str());
    const std::regex note("(^|\\n)NOTE=([^\\n]*)");
    // A title set made here has no IFO beside it, which Torvane says; that note is not the time
    // line's.
    for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), note); it != std::sregex_iterator(); ++it)
        if ((*it)[2].str().rfind("No usable IFO", 0) != 0)
            c.notes.push_back((*it)[2]);
    return c;
}

void WriteParts(const fs::path& dir, const Bytes& title, const std::vector<size_t>& cutPacks)
{
    size_t begin = 0, n = 1;
    std::vector<size_t> cuts = cutPacks;
    cuts.push_back(title.size() / 2048);
    for (size_t c : cuts) {
        const fs::path part = dir / ("VTS_01_" + std::to_string(n++) + ".VOB");
        QevTest::WriteFileBytes(part.string(), title.data() + begin * 2048, (c - begin) * 2048);
        begin = c;
    }
}

// The first pack whose clock reference has reached `seconds` after the first pack's.
size_t PackAt(const Bytes& title, double seconds)
{
    const auto packs = QevTest::ReadPacks(title);
    const int64_t first = packs.front().scr;
    for (size_t i = 0; i < packs.size(); ++i)
        if (packs[i].mpeg2 && packs[i].scr - first >= int64_t(seconds * 90000))
            return i;
    return packs.size();
}

struct Result {
    Conversion conv;
    Sync sync;
    std::vector<MediaPacket> outV, outA;
    double duration = 0;
};

// Converts the parts in `dir`, checks the file with the outside tools and measures the sync.
Result ConvertAndMeasure(const fs::path& dir, const Source& src, bool expectCleanDecode = true)
{
    Result r;
    const fs::path out = dir / "out.mkv";
    r.conv = Convert(dir / "VTS_01_1.VOB", out);
    EXPECT_EQ(r.conv.exitCode, 0) << r.conv.output;
    QevTest::ExpectAcceptedMatroska(out.string(), "mpeg2video\nac3\n", expectCleanDecode);
    r.outV = QevTest::StreamPackets(out.string(), "v:0");
    r.outA = QevTest::StreamPackets(out.string(), "a:0");
    r.sync = MeasureSync(src, r.outV, r.outA);
    r.duration = QevTest::FormatDuration(out.string());
    std::printf("[ sync     ] worst %.2f ms (at %.3f s) over %zu points (%zu pictures, %zu sound frames "
                "paired), %.3f s long\n",
                r.sync.worst * 1000, r.sync.worstAt, r.sync.points, r.sync.pairedVideo, r.sync.pairedAudio,
                r.duration);
    for (const auto& n : r.conv.notes)
        std::printf("[ note     ] %s\n", n.c_str());
    return r;
}

// The output time of the sound frames either side of the longest pause in the sound.
std::pair<double, double> LongestSoundGap(const std::vector<MediaPacket>& a)
{
    std::pair<double, double> g{0, 0};
    for (size_t i = 1; i < a.size(); ++i)
        if (a[i].pts - a[i - 1].pts > g.second - g.first)
            g = {a[i - 1].pts, a[i].pts};
    return g;
}

class Timeline : public ::testing::Test {
protected:
    void SetUp() override { RequireTools(); }
    QevTest::TempDir m_dir;
    fs::path Dir() const { return m_dir.Path(); }
};

// A cell without sound: 3 s of the title carry no AC-3. The sound after it plays at its own time,
// leaving the hole; the picture is untouched.
TEST_F(Timeline, CellWithoutSoundKeepsItsHole)
{
    Bytes title = MakeTitle(Dir(), "clean.vob", 9, 9, 1);
    Source src;
    AddSource(src, Dir() / "clean.vob");
    const auto packs = QevTest::ReadPacks(title);
    const int64_t a0 = QevTest::Ac3Frames(title).front().time;
    size_t removed = 0;
    for (const auto& pk : packs)
        for (const auto& u : pk.units)
            if (u.sid == 0xBD && u.sub == 0x80 && u.hasPts && u.pts - a0 >= 3 * 90000 && u.pts - a0 < 6 * 90000) {
                QevTest::ToPadding(title, u);
                ++removed;
            }
    ASSERT_GT(removed, 30u);
    WriteParts(Dir(), title, {});
    const Result r = ConvertAndMeasure(Dir(), src);
    EXPECT_LE(r.sync.worst, kTolerance);
    EXPECT_GT(r.sync.points, 100u);
    const auto gap = LongestSoundGap(r.outA);
    EXPECT_NEAR(gap.second - gap.first, 3.0, 0.15) << "the hole from " << gap.first << " to " << gap.second;
    EXPECT_NEAR(r.duration, 9, 0.1);
    EXPECT_TRUE(QevTest::HoldsEveryPacket(QevTest::StreamPackets((Dir() / "clean.vob").string(), "v:0"), r.outV, 0));
}

// Bad sectors scattered over the title: packs of zeros in the picture and in the sound. After
// each the sound is on the picture again, and nothing broken is written: ffmpeg decodes the file
// without a word.
TEST_F(Timeline, ScatteredBadSectorsCostOnlyTheirFrames)
{
    Bytes title = MakeTitle(Dir(), "clean.vob", 8, 8, 2);
    Source src;
    AddSource(src, Dir() / "clean.vob");
    const auto packs = QevTest::ReadPacks(title);
    std::vector<size_t> audio, video;
    for (size_t i = 0; i < packs.size(); ++i)
        for (const auto& u : packs[i].units) {
            if (u.sid == 0xBD && u.sub == 0x80)
                audio.push_back(i);
            if (u.sid == 0xE0)
                video.push_back(i);
        }
    ASSERT_GT(audio.size(), 40u);
    ASSERT_GT(video.size(), 200u);
    std::vector<size_t> zeroed;
    for (double f : {0.2, 0.45, 0.7})
        zeroed.push_back(audio[size_t(f * double(audio.size()))]);
    for (double f : {0.3, 0.55, 0.8})
        zeroed.push_back(video[size_t(f * double(video.size()))]);
    for (size_t p : zeroed)
        QevTest::ZeroPack(title, p);
    WriteParts(Dir(), title, {});
    const Result r = ConvertAndMeasure(Dir(), src);
    EXPECT_LE(r.sync.worst, kTolerance);
    EXPECT_GT(r.sync.points, 150u);
    // At most the frames a zeroed pack touches: four AC-3 frames, a GOP of pictures.
    EXPECT_GE(r.outA.size() + 3 * 4, src.audio.size());
    EXPECT_GE(r.outV.size() + 3 * 15, src.video.size());
    EXPECT_LT(r.outV.size(), src.video.size()) << "the damaged pictures are left out";
    bool lost = false;
    for (const auto& n : r.conv.notes)
        lost = lost || n.find("lost to damaged data") != std::string::npos;
    EXPECT_TRUE(lost);
    EXPECT_NEAR(r.duration, 8, 0.1);
}

// Three episodes, each with its own clock from near 0 and sound 32 to 64 ms longer or shorter
// than its picture, one after the other: each keeps its own sync, and the overhangs do not add up.
TEST_F(Timeline, EpisodesThatRestartTheirClocksKeepTheirOwnSync)
{
    const double audio[3] = {3.064, 2.968, 3.032};
    Bytes title;
    Source src;
    for (int e = 0; e < 3; ++e) {
        const std::string name = "ep" + std::to_string(e) + ".vob";
        const Bytes ep = MakeTitle(Dir(), name, 3, audio[e], 10 + e, 120 * e);
        AddSource(src, Dir() / name, {}, e);
        title.insert(title.end(), ep.begin(), ep.end());
    }
    WriteParts(Dir(), title, {});
    const Result r = ConvertAndMeasure(Dir(), src);
    EXPECT_LE(r.sync.worst, kTolerance);
    EXPECT_GT(r.sync.points, 200u);
    EXPECT_NEAR(r.duration, 9.1, 0.2);
    size_t jumps = 0;
    for (const auto& n : r.conv.notes)
        jumps += n.find("jump by") != std::string::npos ? 1 : 0;
    EXPECT_EQ(jumps, 2u);
}

// The clock jumps: forward by 30 s in the middle of a title, or back by an hour between two
// parts. The jump is closed up; each side keeps its sync.
struct JumpCase {
    const char* name;
    double at;       // seconds into the title
    int64_t delta;   // 90 kHz
    bool cutThere;   // the title is cut into two parts at the jump
};

void PrintTo(const JumpCase& c, std::ostream* os)
{
    *os << c.name;
}

class TimelineJump : public Timeline, public ::testing::WithParamInterface<JumpCase> {};

TEST_P(TimelineJump, IsClosedUpWithSyncOnBothSides)
{
    const JumpCase& c = GetParam();
    Bytes title = MakeTitle(Dir(), "clean.vob", 10, 10, 3);
    const size_t at = PackAt(title, c.at);
    Source src;
    AddSource(src, Dir() / "clean.vob", {at});
    QevTest::ShiftStamps(title, at, c.delta);
    WriteParts(Dir(), title, c.cutThere ? std::vector<size_t>{at} : std::vector<size_t>{});
    const Result r = ConvertAndMeasure(Dir(), src);
    EXPECT_LE(r.sync.worst, kTolerance);
    EXPECT_GT(r.sync.points, 250u);
    EXPECT_NEAR(r.duration, 10, 0.2);
    ASSERT_EQ(r.conv.notes.size(), 1u);
    EXPECT_NE(r.conv.notes[0].find("jump by"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimelineJump,
                         ::testing::Values(JumpCase{"Forward30s", 5, 30 * 90000, false},
                                           JumpCase{"BackAnHourBetweenParts", 5, -3600LL * 90000, true}),
                         [](const ::testing::TestParamInfo<JumpCase>& info) { return std::string(info.param.name); });

// One damaged stamp near the start: a video PTS with a bit flipped (13 h off), or an AC-3 PTS an
// hour early. It is ignored: the file is the undamaged title's, packet for packet, times included.
struct StampCase {
    const char* name;
    bool video;
    int nth;        // the nth stamped packet of that stream
    bool flipBit32; // else an hour earlier
    double audioDelay;
};

void PrintTo(const StampCase& c, std::ostream* os)
{
    *os << c.name;
}

class TimelineStamp : public Timeline, public ::testing::WithParamInterface<StampCase> {};

TEST_P(TimelineStamp, DamagedStampIsIgnored)
{
    const StampCase& c = GetParam();
    Bytes title = MakeTitle(Dir(), "clean.vob", 6, 6, 4, 0, c.audioDelay);
    Source src;
    AddSource(src, Dir() / "clean.vob");
    const fs::path cleanDir = Dir() / "clean";
    fs::create_directory(cleanDir);
    WriteParts(cleanDir, title, {});
    const Conversion clean = Convert(cleanDir / "VTS_01_1.VOB", cleanDir / "out.mkv");
    ASSERT_EQ(clean.exitCode, 0) << clean.output;

    int seen = 0;
    bool done = false;
    for (const auto& pk : QevTest::ReadPacks(title))
        for (const auto& u : pk.units) {
            const bool mine = c.video ? u.sid == 0xE0 : (u.sid == 0xBD && u.sub == 0x80);
            if (done || !mine || !u.hasPts || ++seen < c.nth)
                continue;
            if (c.flipBit32)
                QevTest::FlipPtsBit(title, u, 32);
            else
                QevTest::WriteStamp(title.data() + u.ptsAt, u.pts - 3600LL * 90000);
            done = true;
        }
    ASSERT_TRUE(done);
    WriteParts(Dir(), title, {});
    const Result r = ConvertAndMeasure(Dir(), src);
    EXPECT_LE(r.sync.worst, kTolerance);
    EXPECT_NEAR(r.duration, QevTest::FormatDuration((cleanDir / "out.mkv").string()), 0.001);
    for (const char* s : {"v:0", "a:0"}) {
        const auto want = QevTest::StreamPackets((cleanDir / "out.mkv").string(), s);
        const auto got = QevTest::StreamPackets((Dir() / "out.mkv").string(), s);
        ASSERT_EQ(got.size(), want.size()) << s;
        size_t differ = 0;
        for (size_t i = 0; i < got.size(); ++i)
            differ += got[i].SameData(want[i]) && std::fabs(got[i].pts - want[i].pts) < 1e-9 ? 0 : 1;
        EXPECT_LE(differ, 1u) << s << ": only the damaged frame may differ";
    }
    ASSERT_EQ(r.conv.notes.size(), 1u);
    EXPECT_NE(r.conv.notes[0].find("damaged time stamp of the"), std::string::npos) << r.conv.notes[0];
}

INSTANTIATE_TEST_SUITE_P(Cases, TimelineStamp,
                         ::testing::Values(StampCase{"VideoBitFlipped", true, 3, true, 0},
                                           StampCase{"SoundAnHourEarly", false, 3, false, 0},
                                           StampCase{"SoundStartsLateAndAVideoStampIsDamaged", true, 2, true, 0.67}),
                         [](const ::testing::TestParamInfo<StampCase>& info) { return std::string(info.param.name); });

// Same input, same file: several conversions of one title differ only in their random
// identifiers (the segment's and the tracks' UIDs).
TEST_F(Timeline, ConversionsOfOneTitleAreTheSameFile)
{
    const Bytes title = MakeTitle(Dir(), "clean.vob", 8, 8, 5);
    WriteParts(Dir(), title, {});
    std::vector<Bytes> files;
    for (int run = 0; run < 5; ++run) {
        const fs::path out = Dir() / ("out" + std::to_string(run) + ".mkv");
        const Conversion c = Convert(Dir() / "VTS_01_1.VOB", out);
        ASSERT_EQ(c.exitCode, 0) << c.output;
        EXPECT_TRUE(c.notes.empty()) << "a clean title prints no notes";
        files.push_back(QevTest::ReadFileBytes(out.string()));
    }
    for (size_t k = 1; k < files.size(); ++k) {
        ASSERT_EQ(files[k].size(), files[0].size()) << "run " << k;
        size_t differ = 0;
        for (size_t i = 0; i < files[0].size(); ++i)
            differ += files[k][i] != files[0][i] ? 1 : 0;
        EXPECT_LE(differ, 3u * 8u) << "run " << k << ": more than the identifiers differ";
    }
}

// Sound that ends minutes before the picture (7 minutes of 8 Mbit/s picture, sound in the first
// minute only): the conversion completes, with flat memory, since the muxer stops holding the
// picture back for sound that does not come.
TEST_F(Timeline, SoundEndingMinutesEarlyDoesNotHoldThePicture)
{
    const fs::path file = Dir() / "VTS_01_1.VOB";
    const auto made = QevTest::MadeOnce(
        "ffmpeg -nostdin -hide_banner -loglevel error -y -t 420 -f lavfi -i testsrc2=size=720x576:rate=25 -t 60 -f "
        "lavfi -i anoisesrc=color=pink:sample_rate=48000:amplitude=0.5:seed=6 -map 0:v -map 1:a "
        "-target pal-dvd -b:v 8000k -minrate 8000k -maxrate 8000k -bufsize 1835k -c:a ac3 -b:a 192k -ac 2 "
        "VTS_01_1.VOB 2>&1",
        Dir());
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const Conversion c = Convert(file, Dir() / "out.mkv");
    ASSERT_EQ(c.exitCode, 0) << c.output;
    std::printf("[ memory   ] peak %ld KiB for a %.0f MB title\n", c.peakKiB, double(fs::file_size(file)) / 1e6);
    // The demultiplexer's queues would hold the whole picture after the sound: hundreds of MB.
    // Under AddressSanitizer the figure says nothing of ours (freed memory is kept in quarantine,
    // every block has red zones), so the optimised build is the one that judges it.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(c.peakKiB, 160 * 1024);
#endif
    EXPECT_NEAR(QevTest::FormatDuration((Dir() / "out.mkv").string()), 420, 0.2);
    ASSERT_EQ(c.notes.size(), 1u);
    EXPECT_NE(c.notes[0].find("No sound from 0:01:00"), std::string::npos) << c.notes[0];
}

} // namespace
