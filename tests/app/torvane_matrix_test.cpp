// Torvane on title sets of many shapes, run as a user runs it: each row makes a small title set
// with ffmpeg (NTSC, 16:9, half D1, film rate, 5.1, several audio streams, start offsets, long
// and open GOPs, odd part cuts, time-stamp jumps, damaged packs, a ten-minute title), converts it
// with the real program and checks the file with outside tools: mkvinfo, ffprobe and ffmpeg
// accept it; it holds the source's video and AC-3 packets byte for byte; the audio/video start
// offset and the duration are the source's; clusters follow the key-frame rules and every cue
// names a key frame's block.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "discfixture.h"
#include "mediacheck.h"
#include "mkvreadtest.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using QevTest::MediaPacket;
using QevTest::RunCommand;
using QevTest::ShellQuote;

// Shell helpers for the rows' generation commands, run in the row's folder.
constexpr const char* kPrelude = "set -e\n"
                                 "ff() { ffmpeg -nostdin -hide_banner -loglevel fatal -y \"$@\"; }\n"
                                 "PAL='-f lavfi -i testsrc2=size=720x576:rate=25'\n"
                                 "NTSC='-f lavfi -i testsrc2=size=720x480:rate=30000/1001'\n"
                                 "TONE='-f lavfi -i sine=frequency=440:sample_rate=48000'\n"
                                 "TONE2='-f lavfi -i sine=frequency=880:sample_rate=48000'\n"
                                 "AV='-map 0:v -map 1:a'\n"
                                 "AC3='-c:a ac3 -b:a 192k -ac 2'\n";

enum class Cut {
    None,     // one part
    OddBytes, // five parts cut inside packs
    Unequal,  // four parts on pack boundaries: 1 pack, 2 packs, about a third, the rest
    ZeroGiB,  // six parts, the middle four 1 GiB of zeros each (unreadable sectors a copy
              // filled in): a title set beyond 4 GiB
};

struct Row {
    const char* name;
    const char* make; // writes title.vob in the current folder
    double seconds;   // the title's length
    const char* codecs = "mpeg2video\nac3\n";
    const char* videoCodecId = "V_MPEG2";
    Cut cut = Cut::None;
    size_t videoSlack = 0; // leading source pictures that may be dropped
    bool checkOffset = true;
    bool clockJumps = false; // the source's time stamps jump: only the start offset is compared
    std::vector<int> damagedPacks = {};
    const char* fieldOrder = nullptr; // ffprobe's field_order of the file's video
    bool subpictures = false;
    const char* afterPulldown = nullptr; // flags film.m2v for 3:2 pulldown, then runs this
    int exitCode = 0;
    const char* failure = nullptr; // the whole output of a failing conversion
    const char* notes = "";        // the NOTE= lines after the progress lines (a regex)

    Row With(Cut c) const
    {
        Row r = *this;
        r.cut = c;
        return r;
    }
    Row SoftPulldown(const char* mux) const
    {
        Row r = *this;
        r.afterPulldown = mux;
        return r;
    }
    Row Subpictures() const
    {
        Row r = *this;
        r.subpictures = true;
        return r;
    }
    Row Slack(size_t n) const
    {
        Row r = *this;
        r.videoSlack = n;
        return r;
    }
    Row ClockJumps() const
    {
        Row r = *this;
        r.clockJumps = true;
        return r;
    }
    Row NoOffsetCheck() const
    {
        Row r = *this;
        r.checkOffset = false;
        return r;
    }
    Row DamagePacks(std::vector<int> p) const
    {
        Row r = *this;
        r.damagedPacks = std::move(p);
        return r;
    }
    Row Codecs(const char* c, const char* id) const
    {
        Row r = *this;
        r.codecs = c;
        r.videoCodecId = id;
        return r;
    }
    Row FieldOrder(const char* f) const
    {
        Row r = *this;
        r.fieldOrder = f;
        return r;
    }
    Row Notes(const char* n) const
    {
        Row r = *this;
        r.notes = n;
        return r;
    }
    Row Fails(int code, const char* output) const
    {
        Row r = *this;
        r.exitCode = code;
        r.failure = output;
        return r;
    }
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

Row R(const char* name, const char* make, double seconds)
{
    Row r;
    r.name = name;
    r.make = make;
    r.seconds = seconds;
    return r;
}

const Row kRows[] = {
    R("Pal16x9", "ff $PAL $TONE -t 4 $AV -target pal-dvd -aspect 16:9 $AC3 title.vob", 4),
    R("NtscInterlacedTopFieldFirst",
      "ff $NTSC $TONE -t 4 $AV -target ntsc-dvd -flags +ilme+ildct -top 1 $AC3 title.vob", 4)
        .FieldOrder("tt"),
    R("NtscFilmRate",
      "ff -f lavfi -i testsrc2=size=720x480:rate=24000/1001 $TONE -t 4 $AV -target ntsc-dvd -r 24000/1001 $AC3 "
      "title.vob",
      4),
    // NTSC film as discs carry it: 23.976 fps pictures flagged to repeat fields.
    R("NtscSoftPulldown",
      "ff -f lavfi -i testsrc2=size=720x480:rate=24000/1001 -t 4 -c:v mpeg2video -b:v 5000k -maxrate 8000k "
      "-bufsize 1835k -g 12 -bf 2 -f mpeg2video film.m2v; ff $TONE -t 4 $AC3 audio.ac3",
      4)
        .SoftPulldown("ff -fflags +genpts -i film.m2v -i audio.ac3 $AV -c copy -f dvd title.vob"),
    R("PalHalfD1", "ff $PAL $TONE -t 4 $AV -target pal-dvd -s 352x288 $AC3 title.vob", 4),
    R("NtscHalfD1", "ff $NTSC $TONE -t 4 $AV -target ntsc-dvd -s 352x240 $AC3 title.vob", 4),
    // DVD-Video allows MPEG-1 video; it is carried as it is, under its own codec name.
    R("Mpeg1Video", "ff $PAL $TONE -t 4 $AV -f dvd -c:v mpeg1video -b:v 2000k -s 352x288 -aspect 4:3 $AC3 title.vob", 4)
        .Codecs("mpeg1video\nac3\n", "V_MPEG1"),
    R("Ac3FiveOneAt448k",
      "ff $PAL -f lavfi -i sine=frequency=440:sample_rate=48000,aformat=channel_layouts=5.1 -t 4 $AV "
      "-target pal-dvd -c:a ac3 -ac 6 -b:a 448k title.vob",
      4),
    // AC-3 in the alternate bit stream syntax (bsid 6), as encoders write it with extended
    // metadata.
    R("Ac3AlternateBitStreamSyntax", "ff $PAL $TONE -t 3 $AV -target pal-dvd $AC3 -ad_conv_type hdcd title.vob", 3),
    R("Mp2FirstThenAc3",
      "ff $PAL $TONE $TONE2 -t 4 -map 0:v -map 1:a -map 2:a -target pal-dvd -c:a:0 mp2 -b:a:0 192k "
      "-c:a:1 ac3 -b:a:1 192k -ac 2 title.vob",
      4),
    R("TwoAc3StreamsTakeTheFirst",
      "ff $PAL $TONE $TONE2 -t 4 -map 0:v -map 1:a -map 2:a -target pal-dvd $AC3 title.vob", 4),
    R("AudioStarts300msAfterVideo", "ff $PAL -itsoffset 0.3 $TONE -t 4 $AV -target pal-dvd $AC3 title.vob", 4),
    R("AudioStarts5sAfterVideo", "ff $PAL -itsoffset 5 $TONE -t 8 $AV -target pal-dvd -s 352x288 $AC3 title.vob", 8)
        .Notes("NOTE=No sound from 0:00:00\\.000 to 0:00:0[45]\\.[0-9]{3}\\.\n"),
    R("VideoStarts1500msAfterAudio", "ff $PAL $TONE -t 5 $AV -target pal-dvd $AC3 -vf setpts=PTS+1.5/TB title.vob", 5)
        .Notes("NOTE=No picture from 0:00:00\\.000 to 0:00:01\\.[0-9]{3}\\.\n"),
    R("LongGopKeyFrames12sApart", "ff $PAL $TONE -t 26 $AV -target pal-dvd -s 352x288 -g 300 $AC3 title.vob", 26),
    R("OpenGops", "ff $PAL $TONE -t 4 $AV -target pal-dvd -g 15 -bf 2 -flags -cgop $AC3 title.vob", 4),
    R("ClosedGops",
      "ff $PAL $TONE -t 4 $AV -target pal-dvd -g 15 -bf 2 -flags +cgop -sc_threshold 1000000000 $AC3 title.vob", 4),
    R("NoBFrames", "ff $PAL $TONE -t 4 $AV -target pal-dvd -bf 0 $AC3 title.vob", 4),
    R("FivePartsCutInsidePacks", "ff $PAL $TONE -t 6 $AV -target pal-dvd $AC3 title.vob", 6).With(Cut::OddBytes),
    R("FourUnequalParts", "ff $PAL $TONE -t 6 $AV -target pal-dvd $AC3 title.vob", 6).With(Cut::Unequal),
    R("TitleSetBeyond4GiB", "ff $PAL $TONE -t 4 $AV -target pal-dvd $AC3 title.vob", 4).With(Cut::ZeroGiB),
    R("VideoEndsTwoSecondsFirst", "ff -t 3 $PAL -t 5 $TONE $AV -target pal-dvd $AC3 title.vob", 5)
        .Notes("NOTE=No picture from 0:00:0[23]\\.[0-9]{3} to 0:00:0[45]\\.[0-9]{3}\\.\n"),
    R("AudioEndsTwoSecondsFirst", "ff -t 5 $PAL -t 3 $TONE $AV -target pal-dvd $AC3 title.vob", 5)
        .Notes("NOTE=No sound from 0:00:0[23]\\.[0-9]{3} to 0:00:0[45]\\.[0-9]{3}\\.\n"),
    R("LpcmFirstThenAc3",
      "ff $PAL $TONE $TONE2 -t 4 -map 0:v -map 1:a -map 2:a -target pal-dvd -c:a:0 pcm_s16be "
      "-c:a:1 ac3 -b:a:1 192k -ac 2 title.vob",
      4),
    // What a disc holds: NTSC 16:9 interlaced, AC-3 5.1 and a stereo AC-3, subpictures, four
    // parts.
    R("NtscDiscWithEverything",
      "ff $NTSC -f lavfi -i sine=frequency=440:sample_rate=48000,aformat=channel_layouts=5.1 $TONE2 -t 5 "
      "-map 0:v -map 1:a -map 2:a -target ntsc-dvd -aspect 16:9 -flags +ilme+ildct -top 1 -c:a ac3 "
      "-b:a:0 448k -ac:a:0 6 -b:a:1 192k -ac:a:1 2 title.vob",
      5)
        .Subpictures()
        .With(Cut::Unequal),
    // Three cells whose clocks jump forward by about 100 s and back again, as multi-cell titles
    // do; the file runs on without a gap.
    R("TimeStampJumps",
      "for c in 1 2 3; do p=0.5; [ $c = 2 ] && p=100; "
      "ff -t 3 $PAL -t 3 $TONE $AV -target pal-dvd $AC3 -muxpreload $p cell$c.vob; done; "
      "cat cell1.vob cell2.vob cell3.vob > title.vob",
      9)
        .ClockJumps()
        .Notes("(NOTE=The source's time stamps jump by [-+][0-9.]+ s at 0:00:0[0-9]\\.[0-9]{3}; the jump was closed "
               "up\\.\n){2}"),
    // A cell without sound between two with it: the audio input goes quiet for 3 s while the
    // video runs on, and the conversion must not stall. The sound after the gap plays at its own
    // time: the hole stays, and the user is told.
    R("CellWithoutSound",
      "ff -t 3 $PAL -t 3 $TONE $AV -target pal-dvd $AC3 -muxpreload 0.5 cell1.vob; "
      "ff -t 3 $PAL -map 0:v -target pal-dvd -muxpreload 3.5 cell2.vob; "
      "ff -t 3 $PAL -t 3 $TONE $AV -target pal-dvd $AC3 -muxpreload 6.5 cell3.vob; "
      "cat cell1.vob cell2.vob cell3.vob > title.vob",
      9)
        .Notes("NOTE=No sound from 0:00:0[23]\\.[0-9]{3} to 0:00:0[56]\\.[0-9]{3}\\.\n"),
    // The title set starts in the middle of a stream: a partial PES, pictures of a GOP whose
    // start is missing, a partial AC-3 frame. ffmpeg stamps the first whole AC-3 frame after
    // such a fragment a frame late, so it is no oracle for the start offset here.
    R("StartsInTheMiddleOfAStream",
      "ff $PAL $TONE -t 6 $AV -target pal-dvd $AC3 whole.vob; tail -c +$((2048 * 300 + 1)) whole.vob > title.vob", 5.47)
        .Slack(3)
        .NoOffsetCheck(),
    R("DamagedPacks", "ff $PAL $TONE -t 8 $AV -target pal-dvd $AC3 title.vob", 8)
        .DamagePacks({700, 701, 1300, 1900})
        .Notes("(NOTE=[0-9]+ (pictures?|sound frames?) lost to damaged data near 0:00:0[0-9]\\.[0-9]{3}\\.\n)+"),
    // AC-3 at 44.1 kHz is not DVD-Video's and the muxer cannot cut it: the conversion fails
    // plainly instead of finishing without its sound.
    R("Ac3At44100Hz",
      "ff $PAL -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 $AV -target pal-dvd $AC3 -ar 44100 title.vob", 2)
        .Fails(1, "Unable to connect splitter audio outpin to muxer audio inpin\\.\\n[^\\n]+ \\(0x8004022a\\)\\n"),
};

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

// Writes the title as VTS_01_1.VOB, VTS_01_2.VOB, ... cut as the row says.
std::vector<std::string> WriteParts(const QevTest::TempDir& dir, const std::vector<unsigned char>& title, Cut cut)
{
    const size_t size = title.size(), packs = size / 2048;
    std::vector<size_t> cuts;
    switch (cut) {
    case Cut::OddBytes: // odd offsets, none on a pack boundary
        cuts = {size / 23 | 1, size * 2 / 7 | 1, size / 2 + 1001, size * 5 / 6 | 1};
        break;
    case Cut::Unequal:
        cuts = {2048, 3 * 2048, packs / 3 * 2048};
        break;
    case Cut::ZeroGiB:
        cuts = {packs / 2 * 2048};
        break;
    case Cut::None:
        break;
    }
    cuts.push_back(size);
    std::vector<std::string> parts;
    auto next = [&] { return dir / ("VTS_01_" + std::to_string(parts.size() + 1) + ".VOB"); };
    size_t begin = 0;
    for (size_t end : cuts) {
        if (cut == Cut::ZeroGiB && begin != 0) {
            for (int k = 0; k < 4; ++k) {
                parts.push_back(next());
                QevTest::WriteFileBytes(parts.back(), nullptr, 0);
                fs::resize_file(parts.back(), std::uintmax_t(1) << 30); // sparse where the file system can
            }
        }
        parts.push_back(next());
        QevTest::WriteFileBytes(parts.back(), title.data() + begin, end - begin);
        begin = end;
    }
    return parts;
}

// Turns 23.976 fps progressive MPEG-2 into the soft 3:2 pulldown of NTSC film discs: 29.97 fps
// in the sequence header, not a progressive sequence, and in display order the field flags
// top-first+repeat, bottom-first, bottom-first+repeat, top-first, so that four frames take ten
// fields.
void FlagSoftPulldown(std::vector<unsigned char>& es)
{
    static const bool kTff[4] = {true, false, false, true}, kRff[4] = {true, false, true, false};
    long gopBase = 0, inGop = 0, display = -1;
    for (size_t i = 0; i + 9 <= es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1)
            continue;
        const unsigned char code = es[i + 3];
        if (code == 0xB3) {
            es[i + 7] = static_cast<unsigned char>((es[i + 7] & 0xF0) | 4);
        } else if (code == 0xB8) {
            gopBase += inGop;
            inGop = 0;
        } else if (code == 0x00) {
            display = gopBase + ((es[i + 4] << 2) | (es[i + 5] >> 6)); // temporal_reference
            ++inGop;
        } else if (code == 0xB5 && (es[i + 4] >> 4) == 1) {
            es[i + 5] &= 0xF7; // progressive_sequence
        } else if (code == 0xB5 && (es[i + 4] >> 4) == 8 && display >= 0) {
            es[i + 7] = static_cast<unsigned char>((es[i + 7] & 0x7D) | (kTff[display % 4] ? 0x80 : 0) |
                                                   (kRff[display % 4] ? 0x02 : 0));
            es[i + 8] |= 0x80; // progressive_frame
        }
    }
}

// Inserts a DVD subpicture pack (private stream 1, substream 0x20) after every `every`th pack,
// with the preceding pack's header: the demultiplexer offers a subpicture pin nobody connects.
std::vector<unsigned char> WithSubpictures(const std::vector<unsigned char>& title, size_t every)
{
    std::vector<unsigned char> out;
    const size_t packs = title.size() / 2048;
    for (size_t p = 0; p < packs; ++p) {
        const unsigned char* pack = title.data() + p * 2048;
        out.insert(out.end(), pack, pack + 2048);
        if (p % every != every - 1 || pack[3] != 0xBA || (pack[13] & 7) != 0)
            continue;
        std::vector<unsigned char> sp(pack, pack + 14);
        const unsigned char pes[] = {0x00, 0x00, 0x01, 0xBD, (2048 - 20) >> 8, (2048 - 20) & 0xFF,
                                     0x81, 0x00, 0x00, 0x20};
        sp.insert(sp.end(), pes, pes + sizeof pes);
        for (size_t i = sp.size(); i < 2048; ++i)
            sp.push_back(static_cast<unsigned char>(i * 37));
        out.insert(out.end(), sp.begin(), sp.end());
    }
    return out;
}

// Random bytes over each damaged pack, after its pack header, so that the pack still
// announces itself but its packet is garbage.
void Damage(std::vector<unsigned char>& title, const std::vector<int>& packs)
{
    std::mt19937 rng(7);
    for (int p : packs)
        for (size_t i = size_t(p) * 2048 + 100; i < size_t(p + 1) * 2048 && i < title.size(); ++i)
            title[i] = static_cast<unsigned char>(rng());
}

double Seconds(const std::string& hms)
{
    int h = 0, m = 0;
    double s = 0;
    std::sscanf(hms.c_str(), "%d:%d:%lf", &h, &m, &s);
    return h * 3600.0 + m * 60.0 + s;
}

// The file's layout as mkvinfo reads it: clusters with their blocks, and the cue points.
struct Layout {
    struct Block {
        int track = 0;
        double time = 0;
        bool referencing = false; // has a ReferenceBlock: not a key frame
    };
    struct Cluster {
        long long pos = 0;
        double time = 0;
        std::vector<Block> blocks;
    };
    struct Cue {
        double time = 0;
        int track = 0;
        long long clusterPos = 0;
        int blockNumber = 1;
    };
    long long segmentData = -1;
    std::vector<Cluster> clusters;
    std::vector<Cue> cues;
};

Layout ReadLayout(const std::string& file)
{
    const auto r = RunCommand("mkvinfo -a -P " + ShellQuote(file) + " 2>&1");
    Layout l;
    const std::regex at(" at ([0-9]+)$");
    const std::regex blockRe("\\+ Block: track number ([0-9]+), [0-9]+ frame\\(s\\), timestamp ([0-9:.]+)");
    std::istringstream lines(r.output);
    bool inSegment = false;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        long long pos = -1;
        if (std::regex_search(line, m, at))
            pos = std::stoll(m[1]);
        if (line.rfind("+ Segment:", 0) == 0) {
            inSegment = true;
            continue;
        }
        if (inSegment && l.segmentData < 0 && line.rfind("|+ ", 0) == 0)
            l.segmentData = pos; // the segment's first child starts its data
        if (line.rfind("|+ Cluster", 0) == 0) {
            l.clusters.push_back({pos, 0, {}});
        } else if (line.find("+ Cluster timestamp: ") != std::string::npos && !l.clusters.empty()) {
            l.clusters.back().time = Seconds(line.substr(line.find(": ") + 2));
        } else if (std::regex_search(line, m, blockRe) && !l.clusters.empty()) {
            l.clusters.back().blocks.push_back({std::stoi(m[1]), Seconds(m[2]), false});
        } else if (line.find("+ Reference block:") != std::string::npos && !l.clusters.empty() &&
                   !l.clusters.back().blocks.empty()) {
            l.clusters.back().blocks.back().referencing = true;
        } else if (line.find("+ Cue point") != std::string::npos) {
            l.cues.push_back({});
        } else if (!l.cues.empty() && line.find("+ Cue time: ") != std::string::npos) {
            l.cues.back().time = Seconds(line.substr(line.find(": ") + 2));
        } else if (!l.cues.empty() && line.find("+ Cue track: ") != std::string::npos) {
            l.cues.back().track = std::atoi(line.c_str() + line.find(": ") + 2);
        } else if (!l.cues.empty() && line.find("+ Cue cluster position: ") != std::string::npos) {
            l.cues.back().clusterPos = std::atoll(line.c_str() + line.find(": ") + 2);
        } else if (!l.cues.empty() && line.find("+ Cue block number: ") != std::string::npos) {
            l.cues.back().blockNumber = std::atoi(line.c_str() + line.find(": ") + 2);
        }
    }
    return l;
}

// Clusters begin at every key frame in the first minute, at least a second apart after it, and
// at a later picture when key frames are more than two seconds apart; every cue names a key
// frame's block by its cluster and number, and every key frame has a cue.
void ExpectClustersAndCues(const std::string& file, int videoTrack)
{
    const Layout l = ReadLayout(file);
    ASSERT_FALSE(l.clusters.empty());
    ASSERT_GE(l.segmentData, 0);
    std::map<long long, const Layout::Cluster*> byPos;
    for (const auto& c : l.clusters)
        byPos[c.pos - l.segmentData] = &c;

    // The video's last cluster takes every picture still queued when the video has ended.
    size_t lastVideo = 0;
    for (size_t i = 0; i < l.clusters.size(); ++i)
        for (const auto& b : l.clusters[i].blocks)
            lastVideo = b.track == videoTrack ? i : lastVideo;
    size_t keys = 0;
    std::optional<double> prevStart;
    for (size_t i = 0; i < l.clusters.size(); ++i) {
        const auto& c = l.clusters[i];
        const Layout::Block* firstVideo = nullptr;
        for (const auto& b : c.blocks) {
            if (b.track != videoTrack)
                continue;
            if (!firstVideo)
                firstVideo = &b;
            else if (!b.referencing && c.time <= 60.0 && i != lastVideo)
                ADD_FAILURE() << "a key frame at " << b.time << " s inside the cluster at " << c.time << " s";
            keys += b.referencing ? 0 : 1;
        }
        if (!firstVideo)
            continue;
        if (prevStart) {
            const double gap = c.time - *prevStart;
            if (*prevStart > 60.0) {
                EXPECT_GE(gap, 1.0 - 1e-6) << "clusters at " << *prevStart << " and " << c.time << " s";
            }
            EXPECT_LE(gap, 2.2) << "clusters at " << *prevStart << " and " << c.time << " s";
        }
        prevStart = c.time;
    }
    EXPECT_EQ(l.cues.size(), keys) << "one cue per key frame";
    for (const auto& cue : l.cues) {
        EXPECT_EQ(cue.track, videoTrack);
        const auto it = byPos.find(cue.clusterPos);
        if (it == byPos.end()) {
            ADD_FAILURE() << "the cue at " << cue.time << " s names no cluster (" << cue.clusterPos << ")";
            continue;
        }
        const auto& blocks = it->second->blocks;
        if (cue.blockNumber < 1 || size_t(cue.blockNumber) > blocks.size()) {
            ADD_FAILURE() << "the cue at " << cue.time << " s names block " << cue.blockNumber << " of "
                          << blocks.size();
            continue;
        }
        const auto& b = blocks[cue.blockNumber - 1];
        EXPECT_EQ(b.track, videoTrack) << "cue at " << cue.time;
        EXPECT_NEAR(b.time, cue.time, 1e-6);
        EXPECT_FALSE(b.referencing) << "the cue at " << cue.time << " s names a picture that is not a key frame";
    }
}

// The display aspect ratio ffprobe gives the first video stream, as a number; 0 when none.
double DisplayAspect(const std::string& file)
{
    const auto out = RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=display_aspect_ratio "
                                "-of csv=p=0 " +
                                ShellQuote(file) + " 2>/dev/null")
                         .output;
    double num = 0, den = 0;
    return std::sscanf(out.c_str(), "%lf:%lf", &num, &den) == 2 && den > 0 ? num / den : 0;
}

std::string FieldOrder(const std::string& file)
{
    auto out = RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=field_order -of csv=p=0 " +
                          ShellQuote(file) + " 2>/dev/null")
                   .output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ','))
        out.pop_back();
    return out;
}

// Every picture the file shares with the source lies as far from the source's time as the first
// does (within the file's 1 ms steps), so pictures keep their cadence, pulldown included. The
// source's times come from ffmpeg, which guesses the last pictures' times (a stream's final
// packets carry none, or ffmpeg makes them up): the last `tailSlack` packets are not compared.
// (ffmpeg's AC-3 times are no oracle either: after some packs it repeats a time and skips the
// next, so audio is checked by its start and by every frame being there.)
::testing::AssertionResult KeepsItsTimes(const std::vector<MediaPacket>& source, const std::vector<MediaPacket>& file,
                                         size_t tailSlack)
{
    std::optional<double> offset;
    size_t j = 0;
    for (size_t i = 0; i < source.size(); ++i) {
        const auto it =
            std::find_if(file.begin() + j, file.end(), [&](const MediaPacket& f) { return f.SameData(source[i]); });
        if (it == file.end())
            continue;
        j = static_cast<size_t>(it - file.begin()) + 1;
        if (j + tailSlack > file.size())
            break;
        if (!source[i].timed)
            continue;
        const double d = it->pts - source[i].pts;
        if (!offset)
            offset = d;
        else if (std::fabs(d - *offset) > 0.0015)
            return ::testing::AssertionFailure() << "packet " << i << " at " << source[i].pts << " s lies "
                                                 << (d - *offset) * 1000 << " ms off the first packet's offset";
    }
    return ::testing::AssertionSuccess();
}

// Every source packet the file lacks was touched by the damage: a picture from the one whose
// bytes hold a damaged pack up to the next key frame (the rest of its GOP), or the one before,
// which ends where the damaged one's start code was; or an AC-3 frame next to a damaged pack.
::testing::AssertionResult LostOnlyAtTheDamage(const QevTest::PacketMatch& m,
                                               const std::vector<QevTest::PacketPlace>& places,
                                               const std::vector<int>& packs, bool video)
{
    for (size_t lost : m.lostIndices) {
        bool touched = false;
        for (int pack : packs) {
            const long long d = static_cast<long long>(pack) * 2048;
            size_t first = 0; // the packet whose bytes run over the damaged pack
            for (size_t i = 0; i < places.size(); ++i)
                if (places[i].pos >= 0 && places[i].pos <= d + 2047)
                    first = i;
            size_t end = first + 1;
            if (video)
                while (end < places.size() && !places[end].key)
                    ++end;
            else
                end = first + 3;
            touched = touched || (lost + 1 >= first && lost < end);
        }
        if (!touched)
            return ::testing::AssertionFailure() << (video ? "picture " : "audio frame ") << lost << " at byte "
                                                 << places[lost].pos << " is lost, away from the damage";
    }
    return ::testing::AssertionSuccess();
}

class TorvaneMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(TorvaneMatrix, ConvertsTheTitleSet)
{
    RequireTools();
    const Row& row = GetParam();
    QevTest::TempDir dir;
    const auto made = QevTest::MadeOnce("bash -c " + ShellQuote(std::string(kPrelude) + row.make) + " 2>&1", dir.Path());
    ASSERT_EQ(made.exitCode, 0) << made.output;
    if (row.afterPulldown) {
        auto es = QevTest::ReadFileBytes(dir / "film.m2v");
        FlagSoftPulldown(es);
        QevTest::WriteFileBytes(dir / "film.m2v", es.data(), es.size());
        const auto muxed = RunCommand("cd " + ShellQuote(dir.Path().string()) + " && bash -c " +
                                      ShellQuote(std::string(kPrelude) + row.afterPulldown) + " 2>&1");
        ASSERT_EQ(muxed.exitCode, 0) << muxed.output;
    }
    auto title = QevTest::ReadFileBytes(dir / "title.vob");
    ASSERT_GT(title.size(), 100u * 2048);
    Damage(title, row.damagedPacks);
    if (row.subpictures)
        title = WithSubpictures(title, 20);
    const auto parts = WriteParts(dir, title, row.cut);

    const std::string out = dir / "out.mkv";
    const auto r = RunCommand(Torvane() + " --script-mode " + ShellQuote(parts[0]) + " " + ShellQuote(out));
    if (row.exitCode != 0) {
        EXPECT_EQ(r.exitCode, row.exitCode) << r.output;
        EXPECT_TRUE(std::regex_match(r.output, std::regex(row.failure))) << r.output;
        return;
    }
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Notes follow the progress lines: the zeros of a copy's unreadable sectors hold no
    // program-stream data, and saying so is right.
    EXPECT_TRUE(std::regex_match(r.output, std::regex("(TIME=[0-9]+\\.[0-9]\\n)+" + QevTest::NoIfoNote(true) +
                                                      "(NOTE=[^\\n]+\\n)*")))
        << r.output;
    if (row.cut != Cut::ZeroGiB) {
        EXPECT_EQ(r.output.find("holds no program-stream data"), std::string::npos) << r.output;
    }

    const bool damaged = !row.damagedPacks.empty();
    QevTest::ExpectAcceptedMatroska(out, row.codecs, !damaged);
    EXPECT_NEAR(QevTest::FormatDuration(out), row.seconds, 0.1);
    // Copying the packets raises no warning either (time stamps that go back would). ffmpeg
    // guesses MPEG-1 decoding times in Matroska badly and warns on mkvmerge's file alike. Its
    // probe looks far enough to meet sound that starts seconds after the picture, or it would
    // only guess the channel layout.
    if (std::string(row.videoCodecId) != "V_MPEG1") {
        EXPECT_EQ(RunCommand("ffmpeg -nostdin -v warning -analyzeduration 30M -probesize 100M -i " + ShellQuote(out) +
                             " -map 0 -c copy -f null - 2>&1")
                      .output,
                  "");
    }
    const auto info = RunCommand("mkvinfo " + ShellQuote(out) + " 2>&1").output;
    EXPECT_NE(info.find(std::string("Codec ID: ") + row.videoCodecId + "\n"), std::string::npos) << info;
    if (row.fieldOrder) {
        EXPECT_EQ(FieldOrder(out), row.fieldOrder);
    }

    // The source as ffmpeg made it: undamaged, in one piece.
    const std::string source = dir / "title.vob";
    // Players show the picture at the source's shape (MPEG-1's pel ratios are rounded a little
    // differently by ffmpeg).
    EXPECT_NEAR(DisplayAspect(out), DisplayAspect(source), DisplayAspect(source) * 0.005);
    const int ac3 = QevTest::FirstStreamOf(source, "ac3");
    ASSERT_GE(ac3, 0);
    const auto srcV = QevTest::StreamPackets(source, "v:0"), outV = QevTest::StreamPackets(out, "v:0");
    const auto srcA = QevTest::StreamPackets(source, std::to_string(ac3)), outA = QevTest::StreamPackets(out, "a:0");
    if (damaged) {
        // The damage costs the GOPs it touches (a GOP here is at most 15 pictures) and the AC-3
        // frames in the damaged packs, nothing before or after.
        const auto v = QevTest::MatchPackets(srcV, outV), a = QevTest::MatchPackets(srcA, outA);
        const size_t n = row.damagedPacks.size();
        EXPECT_LE(v.lost, n * 2 * 15) << "video pictures lost";
        EXPECT_LE(v.extra, n * 2) << "damaged pictures kept";
        EXPECT_LE(a.lost, n * 4) << "audio frames lost";
        EXPECT_LE(a.extra, n * 2) << "damaged audio frames kept";
        EXPECT_GT(v.firstLost, 0u);
        EXPECT_LT(v.lastLost + 1, srcV.size());
        const auto placesV = QevTest::PacketPlaces(source, "v:0");
        const auto placesA = QevTest::PacketPlaces(source, std::to_string(ac3));
        ASSERT_EQ(placesV.size(), srcV.size());
        ASSERT_EQ(placesA.size(), srcA.size());
        EXPECT_TRUE(LostOnlyAtTheDamage(v, placesV, row.damagedPacks, true));
        EXPECT_TRUE(LostOnlyAtTheDamage(a, placesA, row.damagedPacks, false));
        const auto decode = RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(out) + " -f null - >/dev/null 2>&1");
        EXPECT_EQ(decode.exitCode, 0);
    } else {
        EXPECT_TRUE(QevTest::HoldsEveryPacket(srcV, outV, row.videoSlack));
        EXPECT_TRUE(QevTest::HoldsEveryPacket(srcA, outA, row.videoSlack ? 1 : 0));
    }

    if (row.checkOffset) {
        const auto sv = QevTest::EarliestMatched(srcV, outV), sa = QevTest::EarliestMatched(srcA, outA);
        const auto fv = QevTest::Earliest(outV), fa = QevTest::Earliest(outA);
        ASSERT_TRUE(sv && sa && fv && fa);
        EXPECT_NEAR(*fv - *fa, *sv - *sa, 0.001) << "audio/video start offset";
        if (!row.clockJumps && !damaged) {
            EXPECT_TRUE(KeepsItsTimes(srcV, outV, 2));
        }
    }
    ExpectClustersAndCues(out, 1);

    // Both readers give back every packet of the file on its own time line.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    for (bool splitter : {false, true})
        MkvReadTest::ExpectPlaysEveryPacket(out, splitter);
    CoUninitialize();
}

INSTANTIATE_TEST_SUITE_P(Rows, TorvaneMatrix, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A ten-minute title at a low rate: clusters of a GOP in the first minute, of at least a second
// after it, and cues on the key frames throughout.
TEST(TorvaneMatrixLong, TenMinuteTitle)
{
    RequireTools();
    QevTest::TempDir dir;
    const std::string in = dir / "VTS_01_1.VOB", out = dir / "out.mkv";
    const auto made = QevTest::MadeOnce(
        "ffmpeg -nostdin -hide_banner -loglevel fatal -y -f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 -t 600 -map 0:v -map 1:a -target pal-dvd -s 352x288 -b:v 300k "
        "-maxrate 600k -c:a ac3 -b:a 96k -ac 2 VTS_01_1.VOB 2>&1",
        dir.Path());
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const auto r = RunCommand(Torvane() + " --script-mode " + ShellQuote(in) + " " + ShellQuote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    QevTest::ExpectAcceptedMatroska(out, "mpeg2video\nac3\n");
    EXPECT_NEAR(QevTest::FormatDuration(out), 600, 0.1);
    EXPECT_TRUE(QevTest::HoldsEveryPacket(QevTest::StreamPackets(in, "v:0"), QevTest::StreamPackets(out, "v:0"), 0));
    EXPECT_TRUE(QevTest::HoldsEveryPacket(QevTest::StreamPackets(in, "a:0"), QevTest::StreamPackets(out, "a:0"), 0));
    ExpectClustersAndCues(out, 1);
}

} // namespace
