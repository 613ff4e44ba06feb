// Torvane --all-streams on titles whose subtitles dvdauthor's spumux rendered into the program
// stream: the VobSub track holds every subpicture unit of the source at its time with the
// display stop as its duration, mkvextract gives it back as an .idx/.sub pair that ffmpeg decodes
// into the subtitles that went in, a unit the file ends inside is left out, and on a disc the
// IFO gives the track its language and its colours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "discfixture.h"
#include "mediacheck.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

using QevTest::RunCommand;
using QevTest::ShellQuote;

const char kNoColours[] = "The disc gives no subpicture colours: the subtitle tracks have a neutral grey palette.";

std::string Torvane()
{
    return QevTest::BinDir() + "/Torvane";
}

bool HaveTools()
{
    return QevTest::HaveDiscTools() && QevTest::ToolAvailable("convert") && QevTest::ToolAvailable("mkvextract");
}

struct Spu {
    const char* start;
    const char* end; // "" for none
    const char* image;
};

// Draws the pictures (s1.png: a small box; s2.png: vertical stripes, a unit of about 26 KB that
// a dozen PES packets carry) and writes a spumux description of the subtitles in dir; returns
// its path.
std::string MakeSubtitles(const fs::path& dir, const std::string& name, const std::vector<Spu>& spus)
{
    std::string stripes;
    for (int x = 0; x < 704; x += 16)
        stripes += " rectangle " + std::to_string(x) + ",250 " + std::to_string(x + 7) + ",549";
    const std::string box = " rectangle 100,460 500,500";
    for (const auto& [file, draw] : {std::pair{"s1.png", box}, {"s2.png", stripes}}) {
        if (fs::exists(dir / file))
            continue;
        const auto r = RunCommand("convert -size 720x576 xc:none +antialias -fill white -draw " + ShellQuote(draw) + " " +
                                  ShellQuote(dir / file) + " 2>&1");
        EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    std::string xml = "<subpictures>\n <stream>\n";
    for (const Spu& s : spus) {
        xml += std::string("  <spu start=\"") + s.start + "\"" + (*s.end ? std::string(" end=\"") + s.end + "\"" : "") +
               " image=\"" + (dir / s.image).string() + "\"/>\n";
    }
    xml += " </stream>\n</subpictures>\n";
    const std::string file = (dir / name).string();
    QevTest::WriteFileBytes(file, xml.data(), xml.size());
    return file;
}

struct Subtitle {
    double pts = 0;
    long endMs = 0; // the display stop after pts, 0 for none
};

// The subtitles of a file's first subpicture stream as ffmpeg decodes them.
std::vector<Subtitle> Decoded(const std::string& file)
{
    const auto r = RunCommand("ffprobe -v error -select_streams s:0 -show_frames -show_entries "
                              "subtitle=pts_time,end_display_time -of csv=p=0 " +
                              ShellQuote(file) + " 2>&1");
    std::vector<Subtitle> out;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        EXPECT_NE(comma, std::string::npos) << r.output;
        if (comma != std::string::npos)
            out.push_back({std::atof(line.c_str()), std::atol(line.c_str() + comma + 1)});
    }
    return out;
}

// The BlockDuration of each packet of the file's subpicture track in ms, -1 where it has none.
std::vector<long> BlockDurations(const std::string& file)
{
    const auto r = RunCommand("ffprobe -v error -select_streams s:0 -show_entries packet=duration_time -of csv=p=0 " +
                              ShellQuote(file) + " 2>&1");
    std::vector<long> out;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        out.push_back(line == "N/A" ? -1 : std::lround(std::atof(line.c_str()) * 1000));
    return out;
}

// A stream's packets relative to the file's first picture, as each file's own clock runs.
std::vector<double> Offsets(const std::string& file, const std::string& stream)
{
    const auto video = QevTest::StreamPackets(file, "v:0");
    const double first = QevTest::Earliest(video).value_or(0);
    std::vector<double> out;
    for (const auto& p : QevTest::StreamPackets(file, stream))
        out.push_back(p.pts - first);
    return out;
}

// The .idx text mkvextract writes for the file's subpicture track (track ID 2: after the video
// and the sound).
std::string ExtractIdx(const std::string& file, const fs::path& dir)
{
    const auto r = RunCommand("mkvextract tracks " + ShellQuote(file) + " 2:" + ShellQuote(dir / "x.sub") + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const auto idx = QevTest::ReadFileBytes((dir / "x.idx").string());
    return std::string(idx.begin(), idx.end());
}

class TorvaneSubtitles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!HaveTools())
            return;
        s_tmp = std::make_unique<QevTest::TempDir>();
        const fs::path dir = s_tmp->Path();
        // A small box shown 0.5 s to 1.5 s, stripes from 2.0 s to 3.2 s and stripes from 4.0 s
        // with no end (no display stop).
        const std::string spumux = MakeSubtitles(dir, "spu.xml",
                                                 {{"00:00:00.50", "00:00:01.50", "s1.png"},
                                                  {"00:00:02.00", "00:00:03.20", "s2.png"},
                                                  {"00:00:04.00", "", "s2.png"}});
        s_title = (dir / "VTS_01_1.VOB").string();
        const auto r = RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i "
                                  "sine=f=440:r=48000 -t 6 -map 0:v -map 1:a -target pal-dvd -c:a ac3 -ac 2 -b:a 128k "
                                  "-g 12 " +
                                  ShellQuote(s_title) + " 2>&1");
        if (r.exitCode != 0 || !QevTest::AddSubtitles(s_title, spumux))
            s_title.clear();
    }
    static void TearDownTestSuite() { s_tmp.reset(); }

    void SetUp() override
    {
        if (!HaveTools()) {
            if (QevTest::InCi())
                FAIL() << "dvdauthor, spumux, lsdvd, ffmpeg, ImageMagick or mkvtoolnix missing under CI";
            GTEST_SKIP() << "dvdauthor, spumux, lsdvd, ffmpeg, ImageMagick or mkvtoolnix not installed";
        }
        ASSERT_FALSE(s_title.empty()) << "ffmpeg or spumux could not make the title";
    }

    static std::unique_ptr<QevTest::TempDir> s_tmp;
    static std::string s_title;
};

std::unique_ptr<QevTest::TempDir> TorvaneSubtitles::s_tmp;
std::string TorvaneSubtitles::s_title;

TEST_F(TorvaneSubtitles, TheSubtitlesComeBackFromTheVobSubTrack)
{
    QevTest::TempDir tmp;
    const std::string out = tmp / "subs.mkv";
    const auto r = RunCommand(Torvane() + " --script-mode --all-streams " + ShellQuote(s_title) + " " + ShellQuote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // A bare title set has no IFO and so no colours: said once.
    const auto note = r.output.find(std::string("NOTE=") + kNoColours + "\n");
    EXPECT_NE(note, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(kNoColours, note + sizeof kNoColours), std::string::npos) << r.output;
    QevTest::ExpectAcceptedMatroska(out, "mpeg2video\nac3\ndvd_subtitle\n");

    // Every unit, whole, in order, at its time against the picture.
    const auto source = QevTest::StreamPackets(s_title, "s:0");
    const auto file = QevTest::StreamPackets(out, "s:0");
    ASSERT_EQ(source.size(), 3u);
    EXPECT_TRUE(QevTest::HoldsEveryPacket(source, file, 0));
    const auto sourceAt = Offsets(s_title, "s:0"), fileAt = Offsets(out, "s:0");
    ASSERT_EQ(fileAt.size(), sourceAt.size());
    for (std::size_t i = 0; i < fileAt.size(); ++i)
        EXPECT_NEAR(fileAt[i], sourceAt[i], 0.0015) << i;

    // Each block lasts as its unit's display stop says (none for the last, which has no stop).
    const auto inSource = Decoded(s_title);
    const auto durations = BlockDurations(out);
    ASSERT_EQ(inSource.size(), 3u);
    ASSERT_EQ(durations.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        if (inSource[i].endMs == 0)
            EXPECT_EQ(durations[i], -1) << i;
        else
            EXPECT_NEAR(durations[i], inSource[i].endMs, 1) << i;
    }

    // mkvextract's .idx/.sub pair decodes into the same subtitles at the file's times.
    const std::string idx = ExtractIdx(out, tmp.Path());
    EXPECT_NE(idx.find("\nsize: 720x576\n"), std::string::npos) << idx;
    EXPECT_NE(idx.find("\npalette: 000000, 111111, 222222, 333333, 444444, 555555, 666666, 777777, 888888, 999999, "
                       "aaaaaa, bbbbbb, cccccc, dddddd, eeeeee, ffffff\n"),
              std::string::npos)
        << idx;
    // ffprobe decodes them without a word on its error output (Decoded reads it too).
    const auto extracted = Decoded((tmp.Path() / "x.idx").string());
    ASSERT_EQ(extracted.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(extracted[i].pts, file[i].pts, 0.0005) << i;
        EXPECT_EQ(extracted[i].endMs, inSource[i].endMs) << i;
    }
}

TEST_F(TorvaneSubtitles, AUnitTheFileEndsInsideIsLeftOut)
{
    // The file cut a few packs into the last subtitle's unit.
    QevTest::TempDir tmp;
    const auto places = QevTest::PacketPlaces(s_title, "s:0");
    ASSERT_EQ(places.size(), 3u);
    ASSERT_GT(places[2].pos, 0);
    auto bytes = QevTest::ReadFileBytes(s_title);
    bytes.resize(static_cast<std::size_t>(places[2].pos) + 3 * 2048);
    const std::string cut = tmp / "VTS_01_1.VOB";
    QevTest::WriteFileBytes(cut, bytes.data(), bytes.size());

    const std::string out = tmp / "cut.mkv";
    const auto r = RunCommand(Torvane() + " --script-mode --all-streams " + ShellQuote(cut) + " " + ShellQuote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Said, at the unit's time.
    EXPECT_TRUE(std::regex_search(r.output, std::regex("\nNOTE=1 subpicture lost to damaged data near 0:00:04\\.0[0-9]{2}\\.\n")))
        << r.output;
    QevTest::ExpectAcceptedMatroska(out, "mpeg2video\nac3\ndvd_subtitle\n", false);
    const auto source = QevTest::StreamPackets(s_title, "s:0");
    const auto file = QevTest::StreamPackets(out, "s:0");
    ASSERT_EQ(file.size(), 2u);
    EXPECT_TRUE(file[0].SameData(source[0]));
    EXPECT_TRUE(file[1].SameData(source[1]));
}

// The disc's subtitles begin late, after the part of the title the splitter reads to find its
// streams: the IFO lists the stream, so it gets its track all the same.
TEST_F(TorvaneSubtitles, TheDiscGivesTheTrackItsLanguageAndColoursAndItsPlace)
{
    QevTest::TempDir tmp;
    const std::string spumux =
        MakeSubtitles(tmp.Path(), "late.xml", {{"00:00:08.00", "00:00:08.60", "s1.png"}, {"00:00:09.00", "00:00:09.50", "s2.png"}});
    // The colours as stored (Y Cr Cb); a player shows them as 000000, ffffff, fe0000, 00fe00 and
    // 828282 (studio-range BT.601).
    std::string palette = "108080\nEB8080\n51F05A\n902236\n";
    for (int i = 4; i < 16; ++i)
        palette += "808080\n";
    const std::string paletteFile = tmp / "palette.yuv";
    QevTest::WriteFileBytes(paletteFile, palette.data(), palette.size());
    QevTest::DiscTitle title{10, "0", "testsrc", paletteFile};
    title.spumux = spumux;
    const std::string videoTs = QevTest::MakeDisc(tmp.Path().string(), {title});
    ASSERT_FALSE(videoTs.empty()) << "dvdauthor could not make the disc";

    const std::string out = tmp / "disc.mkv";
    const auto r = RunCommand(Torvane() + " --script-mode --all-streams " + ShellQuote(videoTs + "/VTS_01_1.VOB") + " " +
                              ShellQuote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find(kNoColours), std::string::npos) << r.output;
    const auto language = RunCommand("ffprobe -v error -select_streams s:0 -show_entries stream_tags=language -of "
                                     "default=nw=1:nk=1 " +
                                     ShellQuote(out));
    EXPECT_EQ(language.output, "ger\n");
    std::string expected = "\npalette: 000000, ffffff, fe0000, 00fe00";
    for (int i = 4; i < 16; ++i)
        expected += ", 828282";
    // The disc's title has two sound streams: the subtitles are track ID 3.
    const auto r2 = RunCommand("mkvextract tracks " + ShellQuote(out) + " 3:" + ShellQuote(tmp / "d.sub") + " 2>&1");
    ASSERT_EQ(r2.exitCode, 0) << r2.output;
    const auto idx = QevTest::ReadFileBytes(tmp / "d.idx");
    const std::string text(idx.begin(), idx.end());
    EXPECT_NE(text.find(expected + "\n"), std::string::npos) << text;
    const auto subtitles = Decoded(out), source = Decoded(tmp / "t1.mpg");
    ASSERT_EQ(source.size(), 2u);
    ASSERT_EQ(subtitles.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(subtitles[i].endMs, source[i].endMs) << i;
}

} // namespace
