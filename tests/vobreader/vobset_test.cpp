// The VOB file set on temporary part files: finding the set from any part, the naming and
// numbering rules, and reads across part boundaries.
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport.h"
#include "vobreader/vobfileset.h"

namespace {

using QevTest::Wide;

// Part k's byte at offset i: distinct per part and position, so a read shows where it came from.
BYTE PartByte(int part, LONGLONG i)
{
    return static_cast<BYTE>(part * 37 + i * 7 + (i >> 8));
}

void MakePart(const QevTest::TempDir& dir, const std::string& name, int part, LONGLONG size)
{
    std::vector<BYTE> data(size);
    for (LONGLONG i = 0; i < size; ++i)
        data[i] = PartByte(part, i);
    QevTest::WriteFileBytes(dir / name, data.data(), data.size());
}

HRESULT LoadSet(Spindra::VobFileSet& set, const std::string& path)
{
    std::wstring full;
    std::size_t filePart;
    HRESULT hr = Spindra::VobFileSet::FullPath(Wide(path).c_str(), full, filePart);
    if (FAILED(hr))
        return hr;
    return set.Load(full, filePart);
}

TEST(VobFileSet, FindsTheWholeSetFromAnyPart)
{
    QevTest::TempDir dir;
    const LONGLONG sizes[] = {5000, 3000, 7000, 10, 4096};
    for (int k = 1; k <= 5; ++k)
        MakePart(dir, "VTS_01_" + std::to_string(k) + ".VOB", k, sizes[k - 1]);
    MakePart(dir, "VTS_02_1.VOB", 9, 100);  // another title set
    MakePart(dir, "VTS_01_10.VOB", 9, 100); // two digits: not in a one-digit set

    for (const char* given : {"VTS_01_1.VOB", "VTS_01_3.VOB", "vts_01_5.vob"}) {
        Spindra::VobFileSet set;
        ASSERT_EQ(LoadSet(set, dir / given), S_OK) << given;
        ASSERT_EQ(set.Parts().size(), 5u) << given;
        LONGLONG pos = 0;
        for (int k = 0; k < 5; ++k) {
            const auto& p = set.Parts()[k];
            EXPECT_EQ(p.m_pos, pos);
            EXPECT_EQ(p.m_size, sizes[k]);
            EXPECT_EQ(std::filesystem::path(std::string(p.m_path.begin(), p.m_path.end())).filename().string(),
                      "VTS_01_" + std::to_string(k + 1) + ".VOB");
            pos += sizes[k];
        }
        EXPECT_EQ(set.Length(), pos);
        EXPECT_EQ(LoadSet(set, dir / given), E_FAIL) << "a second load";
    }
}

TEST(VobFileSet, NumberingRules)
{
    struct Case {
        std::vector<std::string> files;
        std::string given;
        HRESULT hr;
        size_t parts;
    };
    const Case cases[] = {
        {{"VTS_01_1.VOB", "VTS_01_2.VOB", "VTS_01_4.VOB"}, "VTS_01_1.VOB", E_INVALIDARG, 0}, // gap at 3
        {{"VTS_01_2.VOB", "VTS_01_3.VOB"}, "VTS_01_2.VOB", E_INVALIDARG, 0},                 // no part 1
        // VTS_01_0.VOB is the title set's menu: left out.
        {{"VTS_01_0.VOB", "VTS_01_1.VOB", "VTS_01_2.VOB"}, "VTS_01_1.VOB", S_OK, 2},
        {{"VTS_01_0.VOB", "VTS_01_1.VOB"}, "VTS_01_0.VOB", S_OK, 1},
        {{"VTS_01_0.VOB"}, "VTS_01_0.VOB", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0},
        {{}, "VTS_01_1.VOB", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0},
        // Two-digit names form their own set.
        {{"VTS_01_01.VOB", "VTS_01_02.VOB", "VTS_01_3.VOB", "VTS_01_00.VOB"}, "VTS_01_01.VOB", S_OK, 2},
        {{"VTS_01_1.MPG", "VTS_01_2.mpg", "VTS_01_3.VOB"}, "VTS_01_1.MPG", S_OK, 2},
        // A non-digit where the part number belongs.
        {{"VTS_01_1.VOB", "VTS_01_X.VOB"}, "VTS_01_1.VOB", E_INVALIDARG, 0},
        // Two names for one part (they differ only in case): ambiguous.
        {{"VTS_01_1.VOB", "vts_01_1.vob"}, "VTS_01_1.VOB", E_FAIL, 0},
    };
    for (const Case& c : cases) {
        QevTest::TempDir dir;
        for (const auto& f : c.files)
            MakePart(dir, f, 1, 2048);
        Spindra::VobFileSet set;
        EXPECT_EQ(LoadSet(set, dir / c.given), c.hr) << c.given << " with " << c.files.size() << " files";
        EXPECT_EQ(set.Parts().size(), c.parts) << c.given;
        EXPECT_EQ(set.Loaded(), c.parts > 0);
    }
}

TEST(VobFileSet, RejectsBadNamesBeforeAnySearch)
{
    QevTest::TempDir dir;
    // Every one of these exists, so only the name can be what fails.
    const char* names[] = {"VTS_01_1.DAT", "VTX_01_1.VOB",   "VTS_0A_1.VOB", "VTS_01_.VOB", "VTS_01_123.VOB",
                           "VTS_011.VOB",  "VTS_01_100.VOB", "VTS__1.VOB",   "VTS_01_1",    "VTS_1_1.VOBX"};
    for (const char* n : names) {
        MakePart(dir, n, 1, 100);
        Spindra::VobFileSet set;
        EXPECT_EQ(LoadSet(set, dir / n), E_INVALIDARG) << n;
        EXPECT_FALSE(set.Loaded()) << n;
    }
    Spindra::VobFileSet set;
    EXPECT_EQ(LoadSet(set, dir.Path().string() + "/"), E_INVALIDARG) << "a folder";
}

TEST(VobFileSet, OpenFailureClosesWhatWasOpened)
{
    QevTest::TempDir dir;
    MakePart(dir, "VTS_01_1.VOB", 1, 100);
    std::filesystem::create_directory(dir / "VTS_01_2.VOB");
    Spindra::VobFileSet set;
    const HRESULT hr = LoadSet(set, dir / "VTS_01_1.VOB");
    EXPECT_TRUE(FAILED(hr));
    EXPECT_FALSE(set.Loaded());
}

class VobFileSetRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakePart(m_dir, "VTS_01_1.VOB", 1, 10000);
        MakePart(m_dir, "VTS_01_2.VOB", 2, 0); // an empty part in the middle
        MakePart(m_dir, "VTS_01_3.VOB", 3, 500);
        MakePart(m_dir, "VTS_01_4.VOB", 4, 6000);
        ASSERT_EQ(LoadSet(m_set, m_dir / "VTS_01_2.VOB"), S_OK);
        ASSERT_EQ(m_set.Length(), 16500);
    }

    // The expected bytes of [pos, pos+len) of the concatenation.
    std::vector<BYTE> Expected(LONGLONG pos, LONGLONG len)
    {
        const LONGLONG starts[] = {0, 10000, 10000, 10500, 16500};
        std::vector<BYTE> out;
        for (LONGLONG p = pos; p < pos + len && p < 16500; ++p) {
            int part = 1;
            while (p >= starts[part])
                ++part;
            out.push_back(PartByte(part, p - starts[part - 1]));
        }
        return out;
    }

    QevTest::TempDir m_dir;
    Spindra::VobFileSet m_set;
};

TEST_F(VobFileSetRead, ReadsAcrossPartBoundaries)
{
    struct Case {
        LONGLONG pos, len, got;
    };
    const Case cases[] = {
        {0, 100, 100},      {9000, 4096, 4096}, // 1000 from part 1, the rest from part 3 (2 is empty)
        {9999, 2, 2},       {10000, 500, 500},  // exactly part 3
        {9500, 6500, 6500}, {0, 16500, 16500},  // three parts, the whole set
        {16460, 100, 40},   {16500, 10, 0},     // short at the end; nothing at the end
        {20000, 10, 0},     {100, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> buf(std::max<LONGLONG>(c.len, 1), 0xEE);
        EXPECT_EQ(m_set.Read(c.pos, c.len, buf.data()), c.got) << c.pos << "+" << c.len;
        buf.resize(c.got);
        EXPECT_EQ(buf, Expected(c.pos, c.got)) << c.pos << "+" << c.len;
    }
}

TEST_F(VobFileSetRead, APartShorterThanRecordedFailsTheRead)
{
    std::filesystem::resize_file(m_dir / "VTS_01_3.VOB", 100);
    std::vector<BYTE> buf(1000);
    EXPECT_EQ(m_set.Read(9900, 1000, buf.data()), -1);
    EXPECT_EQ(m_set.Read(0, 1000, buf.data()), 1000) << "untouched parts still read";
}

} // namespace
