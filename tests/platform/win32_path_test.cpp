// Full paths and the case-insensitive directory search.
#include "qev/win32.h"

#include "testsupport.h"

#include <set>
#include <unistd.h>

namespace {

// Tests how paths are made full and how a directory search matches names, with / as the separator.
// The path cases compare the returned length, the text and the pointer to the last component;
// relative inputs are expected below the current directory that Cwd reads. The search tests fill a
// temporary directory, walk the matches until FindNextFileW fails, and check names, counts, sizes,
// attributes and the last error.
std::wstring Cwd()
{
    wchar_t buf[4096];
    DWORD n = GetCurrentDirectoryW(4096, buf);
    return std::wstring(buf, n);
}

} // namespace

TEST(FullPath, NormalisesAndFindsTheFileNamePart)
{
    std::wstring cwd = Cwd();
    ASSERT_FALSE(cwd.empty());
    // In the root directory, cwd + "/b/c" would give "//b/c"; an empty base gives "/b/c".
    std::wstring base = cwd == L"/" ? L"" : cwd;
    struct Case {
        std::wstring in;
        std::wstring out;
        const wchar_t* filePart; // null: none
    } cases[] = {
        {L"a/../b/./c", base + L"/b/c", L"c"},
        {L"/x//y/./z/../w", L"/x/y/w", L"w"},
        {L"/x/y/", L"/x/y/", nullptr},
        {L"dir/", base + L"/dir/", nullptr},
        {L"/..", L"/", nullptr},
        {L"/a/b/..", L"/a", L"a"},
        {L"VTS_01_1.VOB", base + L"/VTS_01_1.VOB", L"VTS_01_1.VOB"},
    };
    for (const auto& c : cases) {
        wchar_t buf[1024];
        // Starts as a non-null dummy, so a null afterwards proves that the call wrote it.
        LPWSTR part = reinterpret_cast<LPWSTR>(1);
        DWORD n = GetFullPathNameW(c.in.c_str(), 1024, buf, &part);
        ASSERT_EQ(n, c.out.size());
        EXPECT_EQ(std::wstring(buf), c.out);
        if (c.filePart) {
            ASSERT_NE(part, nullptr);
            EXPECT_EQ(std::wstring(part), c.filePart);
        } else {
            EXPECT_EQ(part, nullptr);
        }
    }
}

TEST(FullPath, SmallBufferGetsTheNeededSize)
{
    DWORD need = GetFullPathNameW(L"/abc/def", 0, nullptr, nullptr);
    EXPECT_EQ(need, 9u); // with the terminator
    wchar_t buf[8];
    // Eight characters and the terminator need 9, so this buffer is one short and the needed size
    // comes back. On success the result is 8, without the terminator.
    EXPECT_EQ(GetFullPathNameW(L"/abc/def", 8, buf, nullptr), 9u);
    wchar_t ok[9];
    EXPECT_EQ(GetFullPathNameW(L"/abc/def", 9, ok, nullptr), 8u);
    EXPECT_EQ(GetFullPathNameW(L"", 9, ok, nullptr), 0u);
}

TEST(FindFiles, SingleCharacterWildcardIgnoresCase)
{
    QevTest::TempDir dir;
    for (const char* n : {"vts_01_1.vob", "VTS_01_2.VOB", "VTS_01_10.VOB", "VTS_02_1.VOB", "VTS_01_1.IFO"})
        QevTest::WriteFileBytes(dir / n, "12345", 5);
    // The ? stands for exactly one character, so VTS_01_10.VOB stays out, while vts_01_1.vob
    // matches and is reported in its own case.
    std::wstring pattern = QevTest::Wide(dir.Path().string()) + L"/VTS_01_?.VOB";
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::set<std::wstring> found;
    do {
        found.insert(fd.cFileName);
        EXPECT_EQ(fd.nFileSizeLow, 5u);
        EXPECT_EQ(fd.nFileSizeHigh, 0u);
        EXPECT_EQ(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    } while (FindNextFileW(h, &fd));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    EXPECT_EQ(found, (std::set<std::wstring>{L"vts_01_1.vob", L"VTS_01_2.VOB"}));
}

TEST(FindFiles, StarsDirectoriesAndFailures)
{
    QevTest::TempDir dir;
    QevTest::WriteFileBytes(dir / "a.mkv", "x", 1);
    QevTest::WriteFileBytes(dir / "B.MKV", "xy", 2);
    QevTest::WriteFileBytes(dir / "c.txt", "", 0);
    std::filesystem::create_directory(dir.Path() / "sub");
    std::wstring d = QevTest::Wide(dir.Path().string());
    struct Case {
        std::wstring pattern;
        size_t count;
    } cases[] = {{L"/*.mkv", 2}, {L"/*", 4}, {L"/*.*", 4}, {L"/?.*", 3}, {L"/S*", 1}, {L"/a.MKV", 1}};
    for (const auto& c : cases) {
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW((d + c.pattern).c_str(), &fd);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.pattern.size();
        // FindFirstFileW has already delivered the first match.
        size_t n = 1;
        while (FindNextFileW(h, &fd))
            ++n;
        FindClose(h);
        EXPECT_EQ(n, c.count);
    }
    WIN32_FIND_DATAW fd;
    EXPECT_EQ(FindFirstFileW((d + L"/*.vob").c_str(), &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A missing directory is told apart from a directory without matches by the error code alone.
    EXPECT_EQ(FindFirstFileW((d + L"/nodir/*.vob").c_str(), &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    HANDLE h = FindFirstFileW((d + L"/sub").c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
    FindClose(h);
}

TEST(FindFiles, SizeAbove4GiBUsesTheHighWord)
{
    QevTest::TempDir dir;
    std::string p = dir / "big.vob";
    QevTest::WriteFileBytes(p, "", 0);
    // Growing the file by truncate sets its size without writing the data. 5 GiB + 3 is one whole
    // 4 GiB, the high word, and 1 GiB + 3 in the low word.
    if (truncate(p.c_str(), (5LL << 30) + 3) != 0)
        GTEST_SKIP() << "no sparse files here";
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(QevTest::Wide(p).c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.nFileSizeHigh, 1u);
    EXPECT_EQ(fd.nFileSizeLow, (1u << 30) + 3);
    FindClose(h);
}
