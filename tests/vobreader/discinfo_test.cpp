// Spindra's IQevDiscInfo on a dvdauthor disc of two title sets: the subpicture colours as the
// program chain stores them and as RGB, and SelectTitle serving one title's cells, also of a
// title set other than the one whose VOB was loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/classids.h"
#include "common/comptr.h"
#include "common/discinfo.h"
#include "discfixture.h"
#include "qev/dshow.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

class DiscInfo : public QevTest::SpindraTest {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        if (!QevTest::HaveDiscTools())
            return;
        s_tmp = std::make_unique<QevTest::TempDir>();
        // Black, white, red, green, then grey: Y, Cr, Cb as the program chain keeps them.
        std::string palette = "108080\nEB8080\n51F05A\n902236\n";
        for (int i = 4; i < 16; ++i)
            palette += "808080\n";
        const std::string paletteFile = *s_tmp / "palette.yuv";
        QevTest::WriteFileBytes(paletteFile, palette.data(), palette.size());
        s_videoTs = QevTest::MakeDisc(s_tmp->Path().string(),
                                      {{2, "0,0:01", "testsrc", paletteFile, 1}, {2, "0", "testsrc2", "", 2}});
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
        ASSERT_FALSE(s_videoTs.empty());
        OpenSpindra(s_videoTs + "/VTS_01_1.VOB");
    }

    static std::unique_ptr<QevTest::TempDir> s_tmp;
    static std::string s_videoTs;
};

std::unique_ptr<QevTest::TempDir> DiscInfo::s_tmp;
std::string DiscInfo::s_videoTs;

TEST_F(DiscInfo, PaletteIsTheProgramChainsColours)
{
    DWORD rgb[16], ycrcb[16];
    ASSERT_EQ(m_disc->GetPalette(0, rgb, ycrcb), S_OK);

    // As stored: what lsdvd reads from the same program chain.
    const auto r = QevTest::RunCommand("lsdvd -P -t 1 " + QevTest::ShellQuote(fs::path(s_videoTs).parent_path()) +
                                       " 2>/dev/null");
    const auto at = r.output.find("Palette: ");
    ASSERT_NE(at, std::string::npos) << r.output;
    std::istringstream listed(r.output.substr(at + 9));
    for (int i = 0; i < 16; ++i) {
        unsigned v = 0;
        listed >> std::hex >> v;
        EXPECT_EQ(ycrcb[i], v) << i;
    }
    // As a player shows them: studio-range BT.601, so Y 16 is black and Y 235 white.
    const DWORD expected[4] = {0x000000, 0xFFFFFF, 0xFE0000, 0x00FE00};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(rgb[i], expected[i]) << i;
    EXPECT_EQ(rgb[4], 0x828282u);

    // The title served is title 1 until another is selected.
    DWORD served[16];
    ASSERT_EQ(m_disc->GetPalette(QEV_DISC_SERVED, served, nullptr), S_OK);
    EXPECT_TRUE(std::equal(served, served + 16, rgb));
    EXPECT_EQ(m_disc->GetPalette(2, rgb, nullptr), E_INVALIDARG);
    EXPECT_EQ(m_disc->GetPalette(0, nullptr, nullptr), E_POINTER);
}

TEST_F(DiscInfo, ATitleIsServedAsItsCellsInPlayOrder)
{
    LONGLONG whole = 0, available = 0;
    ASSERT_EQ(m_reader->Length(&whole, &available), S_OK);
    // Title 1's two chapters, in its own set.
    const auto positions = ChapterPositions();
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(positions[0], 0);

    ASSERT_EQ(m_disc->SelectTitle(1), S_OK);
    LONGLONG served = 0;
    ASSERT_EQ(m_reader->Length(&served, &available), S_OK);
    EXPECT_LE(served, whole);
    EXPECT_EQ(ChapterPositions(), positions);
    BYTE head[4] = {};
    ASSERT_EQ(m_reader->SyncRead(0, 4, head), S_OK);
    EXPECT_EQ(std::vector<BYTE>(head, head + 4), (std::vector<BYTE>{0x00, 0x00, 0x01, 0xBA})); // a pack

    EXPECT_EQ(m_disc->SelectTitle(0), E_INVALIDARG);
    EXPECT_EQ(m_disc->SelectTitle(3), E_INVALIDARG);
}

TEST_F(DiscInfo, ATitleOfAnotherSetIsReadFromItsOwnParts)
{
    ULONG titles = 0;
    ASSERT_EQ(m_disc->GetTitleCount(&titles), S_OK);
    ASSERT_EQ(titles, 2u);
    QevDiscTitle t{};
    ASSERT_EQ(m_disc->GetTitle(1, &t), S_OK);
    EXPECT_EQ(t.number, 2u);
    EXPECT_EQ(t.titleSet, 2u);
    EXPECT_EQ(t.chapters, 1u);
    EXPECT_EQ(t.audioStreams, 2u);

    ASSERT_EQ(m_disc->SelectTitle(2), S_OK);
    LONGLONG served = 0, available = 0;
    ASSERT_EQ(m_reader->Length(&served, &available), S_OK);
    // The title is the whole of set 2's title VOB.
    const auto size = static_cast<LONGLONG>(fs::file_size(s_videoTs + "/VTS_02_1.VOB"));
    EXPECT_EQ(served, size);
    std::vector<BYTE> first(2048), expected = QevTest::ReadFileBytes(s_videoTs + "/VTS_02_1.VOB");
    ASSERT_EQ(m_reader->SyncRead(0, 2048, first.data()), S_OK);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), expected.begin()));
    EXPECT_EQ(ChapterPositions(), std::vector<LONGLONG>{0});

    QevDiscStream s{};
    ASSERT_EQ(m_disc->FindStream(0xBD81, &s), S_OK);
    EXPECT_EQ(std::wstring(s.language), L"ger");
    EXPECT_EQ(std::wstring(s.code), L"de");
    EXPECT_EQ(m_disc->FindStream(0xBD82, &s), VFW_E_NOT_FOUND);
}

} // namespace
