// A title with interleaved angle blocks (anglefixture.h): Spindra serves angle 1's interleaved
// units only, its chapters where they lie in what is served, and Torvane converts exactly angle
// 1's pictures; a navigation pack that contradicts the chain makes the cell convert whole, with
// one note.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "anglefixture.h"
#include "common/classids.h"
#include "common/comptr.h"
#include "common/discinfo.h"
#include "discfixture.h"
#include "mediacheck.h"
#include "qev/dshow.h"
#include "qev/dshowext.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using Qev::ComPtr;
using QevTest::RunCommand;
using QevTest::ShellQuote;

namespace {

std::string Torvane()
{
    return QevTest::BinDir() + "/Torvane";
}

std::vector<double> ChapterStarts(const std::string& file)
{
    const auto r = RunCommand("ffprobe -v error -show_entries chapter=start_time -of csv=p=0 " + ShellQuote(file));
    std::vector<double> starts;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        starts.push_back(std::stod(line));
    return starts;
}

class Angles : public QevTest::SpindraTest {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        if (!QevTest::HaveDiscTools())
            return;
        s_tmp = std::make_unique<QevTest::TempDir>();
        s_made = QevTest::MakeAngleDisc(s_tmp->Path().string(), 4, "0,0:02", s_disc);
    }
    static void TearDownTestSuite()
    {
        s_tmp.reset();
        CoUninitialize();
    }

    void SetUp() override
    {
        if (!QevTest::HaveDiscTools()) {
            if (QevTest::InCi())
                FAIL() << "dvdauthor, lsdvd or ffmpeg missing under CI";
            GTEST_SKIP() << "dvdauthor, lsdvd or ffmpeg not installed";
        }
        ASSERT_TRUE(s_made) << "the angle disc could not be made";
    }

    // Spindra on the disc's VOB, title 1 selected.
    void OpenTitle(const std::string& videoTs)
    {
        ASSERT_NO_FATAL_FAILURE(OpenSpindra(videoTs + "/VTS_01_1.VOB"));
        ASSERT_EQ(m_disc->SelectTitle(1), S_OK);
    }

    std::vector<std::wstring> Notes()
    {
        ComPtr<IQevNotes> notes;
        EXPECT_EQ(m_filter.As(IID_IQevNotes, notes), S_OK);
        std::vector<std::wstring> texts;
        for (ULONG i = 0;; ++i) {
            REFERENCE_TIME at = 0;
            LPWSTR text = nullptr;
            if (notes->GetNote(i, &at, &text) != S_OK)
                break;
            texts.push_back(text);
            CoTaskMemFree(text);
        }
        return texts;
    }

    // A copy of the disc whose given navigation pack says its ILVU ends past the cell.
    std::string DamagedCopy(const QevTest::TempDir& dir, std::uint32_t navSector)
    {
        const fs::path to = dir.Path() / "VIDEO_TS";
        fs::copy(s_disc.videoTs, to);
        std::vector<unsigned char> vob = QevTest::ReadFileBytes(to / "VTS_01_1.VOB");
        QevTest::angles::Put32(vob, navSector * 2048 + QevTest::angles::kDsiData + 34, 0x00100000);
        QevTest::WriteFileBytes(to / "VTS_01_1.VOB", vob.data(), vob.size());
        return to.string();
    }

    static std::unique_ptr<QevTest::TempDir> s_tmp;
    static QevTest::AngleDisc s_disc;
    static bool s_made;
};

std::unique_ptr<QevTest::TempDir> Angles::s_tmp;
QevTest::AngleDisc Angles::s_disc;
bool Angles::s_made = false;

TEST_F(Angles, TheTitleListsTwoAnglesAsLsdvdReadsThem)
{
    const auto lsdvd =
        RunCommand("lsdvd -x -t 1 " + ShellQuote(fs::path(s_disc.videoTs).parent_path()) + " 2>/dev/null");
    EXPECT_NE(lsdvd.output.find("Number of Angles: 2\n"), std::string::npos) << lsdvd.output;
    const auto r = RunCommand(Torvane() + " --titles " + ShellQuote(s_disc.videoTs + "/VTS_01_1.VOB"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(std::regex_search(r.output, std::regex("^Title 1: [0-9:.]+, 2 chapters, 2 angles, title set 1\n")))
        << r.output;

    // Without the disc's title table the set's own chain tells the angles.
    QevTest::TempDir tmp;
    const fs::path copy = tmp.Path() / "VIDEO_TS";
    fs::copy(s_disc.videoTs, copy);
    fs::remove(copy / "VIDEO_TS.IFO");
    fs::remove(copy / "VIDEO_TS.BUP");
    const auto own = RunCommand(Torvane() + " --titles " + ShellQuote(copy / "VTS_01_1.VOB"));
    EXPECT_EQ(own.output, r.output);
}

TEST_F(Angles, OnlyAngleOnesUnitsAreServed)
{
    OpenTitle(s_disc.videoTs);
    const std::vector<unsigned char> vob = QevTest::ReadFileBytes(s_disc.videoTs + "/VTS_01_1.VOB");
    std::vector<unsigned char> expected;
    std::vector<LONGLONG> blockStarts;
    for (const auto& u : s_disc.units) {
        if (u.angle != 1)
            continue;
        if (u.group == 0)
            blockStarts.push_back(static_cast<LONGLONG>(expected.size()));
        expected.insert(expected.end(), vob.begin() + u.first * 2048LL, vob.begin() + (u.last + 1) * 2048LL);
    }
    LONGLONG total = 0, available = 0;
    ASSERT_EQ(m_reader->Length(&total, &available), S_OK);
    ASSERT_EQ(total, static_cast<LONGLONG>(expected.size()));
    std::vector<BYTE> served(expected.size());
    ASSERT_EQ(m_reader->SyncRead(0, static_cast<LONG>(served.size()), served.data()), S_OK);
    EXPECT_TRUE(std::equal(served.begin(), served.end(), expected.begin()));

    // Each chapter starts where its block's first unit lies in what is served.
    EXPECT_EQ(ChapterPositions(), blockStarts);
    EXPECT_TRUE(Notes().empty());
}

TEST_F(Angles, TheConversionHoldsExactlyAngleOnesPictures)
{
    QevTest::TempDir tmp;
    const std::string out = tmp / "angle1.mkv";
    const auto r = RunCommand(Torvane() + " --script-mode --title 1 " + ShellQuote(s_disc.videoTs + "/VTS_01_1.VOB") +
                              " " + ShellQuote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(std::regex_match(r.output, std::regex("(TIME=[0-9]+\\.[0-9]\\n)+"))) << r.output;
    QevTest::ExpectAcceptedMatroska(out, "mpeg2video\nac3\n");

    // dvdauthor's VOB holds angle 1's pictures, then angle 2's: the file has the first ones, in
    // order, and nothing else.
    const auto set = QevTest::StreamPackets(s_disc.original, "v:0");
    const std::size_t angle1 = QevTest::StreamPackets(*s_tmp / "angle1.mpg", "v:0").size();
    ASSERT_EQ(set.size(), angle1 + QevTest::StreamPackets(*s_tmp / "angle2.mpg", "v:0").size());
    const std::vector<QevTest::MediaPacket> source(set.begin(), set.begin() + static_cast<std::ptrdiff_t>(angle1));
    const auto file = QevTest::StreamPackets(out, "v:0");
    EXPECT_EQ(file.size(), angle1);
    EXPECT_TRUE(QevTest::HoldsEveryPacket(source, file, 0));

    // The chapters at the blocks' starts, within a frame: 0, and the length of the first block's
    // angle 1 cell (lsdvd's chapter lengths add up the cells of every angle).
    const auto starts = ChapterStarts(out);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NEAR(starts[0], 0, 0.040);
    const auto lsdvd =
        RunCommand("lsdvd -x -t 1 " + ShellQuote(fs::path(s_disc.videoTs).parent_path()) + " 2>/dev/null");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lsdvd.output, m, std::regex("Cell: 01, Length: 00:00:([0-9.]+)"))) << lsdvd.output;
    EXPECT_NEAR(starts[1], std::stod(m[1]), 0.040);
}

TEST_F(Angles, AContradictingNavigationPackServesTheCellWholeWithOneNote)
{
    QevTest::TempDir tmp;
    // The second unit of angle 1 in the first block: the walk has begun when it meets it.
    std::uint32_t second = 0;
    for (const auto& u : s_disc.units)
        if (u.angle == 1 && u.block == 0 && u.group == 1)
            second = u.first;
    ASSERT_NE(second, 0u);
    const std::string videoTs = DamagedCopy(tmp, second);

    OpenTitle(videoTs);
    const auto notes = Notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        notes[0], std::wregex(L"Title 1: the interleaved cell at sectors 0 to [0-9]+ cannot be followed \\(the "
                              L"interleaved unit at sector " +
                              std::to_wstring(second) +
                              L" ends at sector [0-9]+, past the cell\\); the cell is converted whole, with the "
                              L"pictures of every angle in it\\.")))
        << std::string(notes[0].begin(), notes[0].end());
    // The first cell whole, then the second block's angle 1 units.
    LONGLONG total = 0, available = 0;
    ASSERT_EQ(m_reader->Length(&total, &available), S_OK);
    LONGLONG expected = 0;
    std::uint32_t firstCellEnd = 0;
    for (const auto& u : s_disc.units)
        if (u.angle == 1)
            u.block == 0 ? void(firstCellEnd = u.last) : void(expected += (u.last - u.first + 1) * 2048LL);
    expected += (firstCellEnd + 1) * 2048LL;
    EXPECT_EQ(total, expected);

    // The conversion goes through and says it once.
    const std::string out = tmp / "whole.mkv";
    const auto r = RunCommand(Torvane() + " --script-mode --title 1 " + ShellQuote(videoTs + "/VTS_01_1.VOB") + " " +
                              ShellQuote(out));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::size_t said = 0;
    for (std::size_t at = 0; (at = r.output.find("NOTE=Title 1: the interleaved cell", at)) != std::string::npos; ++at)
        ++said;
    EXPECT_EQ(said, 1u) << r.output;
}

} // namespace
