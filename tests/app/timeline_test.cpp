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
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=720x576:rate=25 ";
    if (audioDelay > 0)
        cmd += "-itsoffset " + std::to_string(audioDelay) + " ";
    cmd += "-f lavfi -i anoisesrc=color=pink:sample_rate=48000:amplitude=0.5:seed=" + std::to_string(seed) +
           " -map 0:v -map 1:a -t:v " + std::to_string(videoSeconds) + " -t:a " + std::to_string(audioSeconds) +
           " -vf hue=h=" + std::to_string(hue) + " -target pal-dvd -s 352x288 -c:a ac3 -b:a 192k -ac 2 " + extra +
           " " + ShellQuote(file.string()) + " 2>&1";
    const auto r = RunCommand(cmd);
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
    for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), note); it != std::sregex_iterator(); ++it)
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

} // namespace
