// Torvane on real DVD structures made by dvdauthor, with lsdvd as the oracle: the title listing,
// chapters at the disc's chapter starts, the sound track's language, one title of a two-title
// set, the backup IFO and a set without any IFO.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "discfixture.h"
#include "mediacheck.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// The set's second title starts its clock again near 0: the conversion closes the jump up and
// says so.
const std::string kSecondTitleJump =
    "NOTE=The source's time stamps jump by -[0-9]+\\.[0-9]{3} s at [0-9]:[0-9]{2}:[0-9]{2}\\.[0-9]{3}; the jump was "
    "closed up\\.\n";

using QevTest::RunCommand;
using QevTest::ShellQuote;

std::string Torvane()
{
    return QevTest::BinDir() + "/Torvane";
}

struct LsdvdTitle {
    double seconds = 0;
    std::vector<double> chapterStarts; // from the chapter lengths, as a player adds them up
    std::vector<std::string> audioLanguages;
};

double Clock(const std::string& hms)
{
    int h = 0, m = 0;
    double s = 0;
    std::sscanf(hms.c_str(), "%d:%d:%lf", &h, &m, &s);
    return h * 3600 + m * 60 + s;
}

std::vector<LsdvdTitle> Lsdvd(const std::string& videoTs)
{
    const auto r = RunCommand("lsdvd -a -c " + ShellQuote(fs::path(videoTs).parent_path()) + " 2>/dev/null");
    std::vector<LsdvdTitle> titles;
    std::istringstream lines(r.output);
    std::smatch m;
    const std::regex title("^Title: [0-9]+, Length: ([0-9:.]+) .*");
    const std::regex chapter(".*Chapter: [0-9]+, Length: ([0-9:.]+),.*");
    const std::regex audio(".*Audio: [0-9]+, Language: ([a-z]+) .*");
    double next = 0;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, m, title)) {
            titles.emplace_back();
            titles.back().seconds = Clock(m[1]);
            next = 0;
        } else if (!titles.empty() && std::regex_match(line, m, chapter)) {
            titles.back().chapterStarts.push_back(next);
            next += Clock(m[1]);
        } else if (!titles.empty() && std::regex_match(line, m, audio)) {
            titles.back().audioLanguages.push_back(m[1]);
        }
    }
    return titles;
}

struct Chapter {
    double start, end;
    std::string title;
};

std::vector<Chapter> Chapters(const std::string& file)
{
    const auto r = RunCommand("ffprobe -v warning -show_chapters -of compact=p=0:nk=0 " + ShellQuote(file) + " 2>&1");
    std::vector<Chapter> chapters;
    std::istringstream lines(r.output);
    const std::regex row(".*start_time=([0-9.]+)\\|.*end_time=([0-9.]+)\\|tag:title=(.*)");
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, m, row)) << r.output;
        if (std::regex_match(line, m, row))
            chapters.push_back({std::atof(m[1].str().c_str()), std::atof(m[2].str().c_str()), m[3]});
    }
    return chapters;
}

std::string AudioTag(const std::string& file, const char* tag)
{
    return RunCommand("ffprobe -v error -select_streams a:0 -show_entries stream_tags=" + std::string(tag) +
                      " -of default=nw=1:nk=1 " + ShellQuote(file))
        .output;
}

class TorvaneDisc : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!QevTest::HaveDiscTools())
            return;
        s_tmp = std::make_unique<QevTest::TempDir>();
        s_videoTs = QevTest::MakeDisc(s_tmp->Path().string(), {{6, "0,0:02,0:04", "testsrc", ""}, {4, "0,0:02", "testsrc2", ""}});
    }
    static void TearDownTestSuite() { s_tmp.reset(); }

    void SetUp() override
    {
        if (!QevTest::HaveDiscTools()) {
            if (QevTest::InCi())
                FAIL() << "dvdauthor, lsdvd or ffmpeg missing under CI";
            GTEST_SKIP() << "dvdauthor, lsdvd or ffmpeg not installed";
        }
        ASSERT_FALSE(s_videoTs.empty()) << "dvdauthor could not make the disc";
    }

    // A copy of the disc's folder under another name, to damage or strip.
    std::string CopyDisc(const QevTest::TempDir& dir, const std::string& name)
    {
        const fs::path to = dir.Path() / name;
        fs::copy(s_videoTs, to);
        return to.string();
    }

    static std::unique_ptr<QevTest::TempDir> s_tmp;
    static std::string s_videoTs;
};

std::unique_ptr<QevTest::TempDir> TorvaneDisc::s_tmp;
std::string TorvaneDisc::s_videoTs;

TEST_F(TorvaneDisc, TitlesListAsLsdvdReadsThem)
{
    const auto r = RunCommand(Torvane() + " --titles " + ShellQuote(s_videoTs + "/VTS_01_1.VOB"));
    EXPECT_EQ(r.exitCode, 1) << r.output;
    const auto expected = Lsdvd(s_videoTs);
    ASSERT_EQ(expected.size(), 2u);

    const std::regex title("Title ([0-9]+): ([0-9:.]+), ([0-9]+) chapters?, 1 angle, title set 1");
    const std::regex audio("  audio ([0-9]+): AC-3, 2 channels, 48000 Hz, language ([a-z]+) \\(([a-z]+)\\), stream 0x8[0-7]");
    std::vector<LsdvdTitle> listed;
    std::istringstream lines(r.output);
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, m, title)) {
            listed.emplace_back();
            listed.back().seconds = Clock(m[2]);
            listed.back().chapterStarts.resize(std::stoul(m[3]));
        } else if (std::regex_match(line, m, audio)) {
            ASSERT_FALSE(listed.empty()) << r.output;
            listed.back().audioLanguages.push_back(m[3]);
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    ASSERT_EQ(listed.size(), expected.size()) << r.output;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_NEAR(listed[i].seconds, expected[i].seconds, 0.001) << i;
        EXPECT_EQ(listed[i].chapterStarts.size(), expected[i].chapterStarts.size()) << i;
        EXPECT_EQ(listed[i].audioLanguages, expected[i].audioLanguages) << i;
    }
    EXPECT_NE(r.output.find("language ger (de)"), std::string::npos) << r.output;
}

TEST_F(TorvaneDisc, TheWholeSetGetsEveryChapterAndTheSoundsLanguage)
{
    QevTest::TempDir tmp;
    const std::string out = tmp / "all.mkv";
    const auto r = RunCommand(Torvane() + " --script-mode " + ShellQuote(s_videoTs + "/VTS_01_1.VOB") + " " + ShellQuote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // An IFO was found: no note of it; the second title's clock starts again, which is closed up
    // and said.
    EXPECT_TRUE(std::regex_match(r.output, std::regex("(TIME=[0-9]+\\.[0-9]\\n)+" + kSecondTitleJump))) << r.output;
    QevTest::ExpectAcceptedMatroska(out, "mpeg2video\nac3\n");

    // The chapters of both titles in the order their cells lie in the set.
    std::vector<double> starts;
    double base = 0, laterTitles = 1e9;
    for (const LsdvdTitle& t : Lsdvd(s_videoTs)) {
        if (base > 0)
            laterTitles = std::min(laterTitles, base);
        for (double s : t.chapterStarts)
            starts.push_back(base + s);
        base += t.seconds;
    }
    const auto chapters = Chapters(out);
    ASSERT_EQ(chapters.size(), starts.size());
    for (std::size_t k = 0; k < chapters.size(); ++k) {
        // Within one frame; a later title starts after the longer track of the one before, whose
        // sound may run up to two AC-3 frames past its picture.
        EXPECT_NEAR(chapters[k].start, starts[k], starts[k] >= laterTitles ? 0.040 + 0.064 : 0.040) << k;
        EXPECT_EQ(chapters[k].title, (k < 9 ? "Chapter 0" : "Chapter ") + std::to_string(k + 1));
        if (k + 1 < chapters.size()) {
            EXPECT_DOUBLE_EQ(chapters[k].end, chapters[k + 1].start) << k;
        }
    }
    EXPECT_NEAR(chapters.back().end, QevTest::FormatDuration(out), 0.001);
    EXPECT_EQ(AudioTag(out, "language"), "eng\n");
    EXPECT_EQ(AudioTag(out, "title"), "AC-3 2.0\n");

    // mkvinfo finds the chapters through the first SeekHead, with their language.
    const auto info = RunCommand("mkvinfo -v " + ShellQuote(out) + " 2>&1");
    EXPECT_NE(info.output.find("Chapter language: eng"), std::string::npos);
}

// With --all-streams each sound stream gets its own language and name from the IFO.
TEST_F(TorvaneDisc, EveryStreamGetsItsLanguageFromTheIfo)
{
    QevTest::TempDir tmp;
    const std::string out = tmp / "t1.mkv";
    const auto r = RunCommand(Torvane() + " --all-streams --title 1 --script-mode " +
                              ShellQuote(s_videoTs + "/VTS_01_1.VOB") + " " + ShellQuote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    QevTest::ExpectAcceptedMatroska(out, "mpeg2video\nac3\nac3\n");
    const auto tags = RunCommand("ffprobe -v error -select_streams a -show_entries stream_tags=language,title "
                                 "-of default=nw=1:nk=1 " +
                                 ShellQuote(out))
                          .output;
    EXPECT_EQ(tags, "eng\nAC-3 2.0\nger\nAC-3 2.0\n");
}

TEST_F(TorvaneDisc, OneTitleHoldsExactlyItsOwnFrames)
{
    QevTest::TempDir tmp;
    const std::string out = tmp / "t2.mkv";
    const auto r = RunCommand(Torvane() + " --script-mode --title 2 " + ShellQuote(s_videoTs + "/VTS_01_1.VOB") + " " +
                              ShellQuote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    QevTest::ExpectAcceptedMatroska(out, "mpeg2video\nac3\n");

    // Paired by content with the pictures the set holds after title 1's (dvdauthor rewrites the
    // first GOP header of each title, so the set's own packets are the source): every picture
    // of title 2, in order, and nothing else.
    const auto set = QevTest::StreamPackets(s_videoTs + "/VTS_01_1.VOB", "v:0");
    const std::size_t title1 = QevTest::StreamPackets(*s_tmp / "t1.mpg", "v:0").size();
    const std::size_t title2 = QevTest::StreamPackets(*s_tmp / "t2.mpg", "v:0").size();
    ASSERT_EQ(set.size(), title1 + title2);
    const std::vector<QevTest::MediaPacket> source(set.begin() + static_cast<std::ptrdiff_t>(title1), set.end());
    const auto file = QevTest::StreamPackets(out, "v:0");
    EXPECT_EQ(file.size(), title2);
    EXPECT_TRUE(QevTest::HoldsEveryPacket(source, file, 0));

    const auto expected = Lsdvd(s_videoTs)[1];
    const auto chapters = Chapters(out);
    ASSERT_EQ(chapters.size(), expected.chapterStarts.size());
    for (std::size_t k = 0; k < chapters.size(); ++k)
        EXPECT_NEAR(chapters[k].start, expected.chapterStarts[k], 0.040) << k;
}

TEST_F(TorvaneDisc, ATitleTheDiscLacksIsRefused)
{
    const auto r = RunCommand(Torvane() + " --title 3 " + ShellQuote(s_videoTs + "/VTS_01_1.VOB") + " x.mkv");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output.rfind("Unable to select title 3.\nThe disc has no such title.\n", 0), 0u) << r.output;
}

TEST_F(TorvaneDisc, ADamagedIfoIsReadFromItsBackup)
{
    QevTest::TempDir tmp;
    // Any folder name, any case of the file names beside the VOB.
    const std::string dir = CopyDisc(tmp, "my disc");
    const std::vector<char> zeros(fs::file_size(dir + "/VTS_01_0.IFO"), 0);
    QevTest::WriteFileBytes(dir + "/VTS_01_0.IFO", zeros.data(), zeros.size());
    const auto listed = RunCommand(Torvane() + " --titles " + ShellQuote(dir + "/VTS_01_1.VOB"));
    const auto original = RunCommand(Torvane() + " --titles " + ShellQuote(s_videoTs + "/VTS_01_1.VOB"));
    EXPECT_EQ(listed.exitCode, 1);
    EXPECT_EQ(listed.output, original.output);

    const std::string out = tmp / "bup.mkv";
    const auto r = RunCommand(Torvane() + " --script-mode " + ShellQuote(dir + "/VTS_01_1.VOB") + " " + ShellQuote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Chapters(out).size(), 5u);
}

TEST_F(TorvaneDisc, TheInformationFilesAreFoundInAnyCaseOfTheirNames)
{
    // The files beside the VOB as a copy from another system may name them: each arrangement keeps
    // only these of the disc's four, under these names.
    const std::vector<std::vector<std::pair<std::string, std::string>>> arrangements = {
        {{"VTS_01_0.IFO", "vts_01_0.ifo"}, {"VIDEO_TS.IFO", "video_ts.ifo"}},
        {{"VTS_01_0.BUP", "Vts_01_0.Bup"}, {"VIDEO_TS.BUP", "video_ts.bup"}},
    };
    const auto original = RunCommand(Torvane() + " --titles " + ShellQuote(s_videoTs + "/VTS_01_1.VOB"));
    for (const auto& keep : arrangements) {
        QevTest::TempDir tmp;
        const std::string dir = CopyDisc(tmp, "VIDEO_TS");
        for (const auto& [from, to] : keep)
            fs::rename(dir + "/" + from, dir + "/" + to);
        for (const char* f : {"VTS_01_0.IFO", "VTS_01_0.BUP", "VIDEO_TS.IFO", "VIDEO_TS.BUP"})
            fs::remove(dir + "/" + f);
        const auto listed = RunCommand(Torvane() + " --titles " + ShellQuote(dir + "/VTS_01_1.VOB"));
        EXPECT_EQ(listed.output, original.output) << keep[0].second;
    }
}

TEST_F(TorvaneDisc, WithoutAnyIfoTheSetConvertsAsBeforeWithOneNote)
{
    QevTest::TempDir tmp;
    const std::string dir = CopyDisc(tmp, "VIDEO_TS");
    for (const char* f : {"VTS_01_0.IFO", "VTS_01_0.BUP", "VIDEO_TS.IFO", "VIDEO_TS.BUP"})
        fs::remove(dir + "/" + f);
    const std::string out = tmp / "none.mkv";
    const auto r = RunCommand(Torvane() + " --script-mode " + ShellQuote(dir + "/VTS_01_1.VOB") + " " + ShellQuote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(
        std::regex_match(r.output, std::regex("(TIME=[0-9]+\\.[0-9]\\n)+" + QevTest::NoIfoNote(true) + kSecondTitleJump)))
        << r.output;
    QevTest::ExpectAcceptedMatroska(out, "mpeg2video\nac3\n");
    EXPECT_TRUE(Chapters(out).empty());
    EXPECT_EQ(AudioTag(out, "title"), "AC-3 audio stream\n");

    const auto listed = RunCommand(Torvane() + " --titles " + ShellQuote(dir + "/VTS_01_1.VOB"));
    EXPECT_EQ(listed.exitCode, 1);
    EXPECT_EQ(listed.output, "No usable IFO or BUP found beside the input: no titles to list.\n");
}

} // namespace
