// UTF-8 conversion: the platform's counting rules and the lossless mapping of bytes that are
// not UTF-8, through to opening a file whose name is not UTF-8.
#include "qev/win32.h"

#include "testsupport.h"

#include <unistd.h>

namespace {

using QevTest::Wide;

std::string ToUtf8(const std::wstring& w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

} // namespace

TEST(Utf8, CountingRules)
{
    // -1 counts the terminator; an explicit length does not add one.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", 3, nullptr, 0), 2);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"h\u00E9\U0001F600", -1, nullptr, 0, nullptr, nullptr), 8);
    wchar_t small[2];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, small, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    wchar_t out[4];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, out, 4), 4);
    EXPECT_EQ(std::wstring(out), L"abc");
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 0, out, 4), 0);
}

TEST(Utf8, ValidTextDecodes)
{
    EXPECT_EQ(Wide("Gr\xC3\xBC\xC3\x9F"
                     "e \xE2\x82\xAC \xF0\x9F\x98\x80"),
              L"Gr\u00FC\u00DFe \u20AC \U0001F600");
    EXPECT_EQ(ToUtf8(L"Gr\u00FC\u00DFe \u20AC \U0001F600"), "Gr\xC3\xBC\xC3\x9F"
                                                            "e \xE2\x82\xAC \xF0\x9F\x98\x80");
}

TEST(Utf8, BytesThatAreNotUtf8RoundTripLosslessly)
{
    const std::string cases[] = {
        "caf\xE9.vob",            // Latin-1
        "\xFF\xFE",               // never valid
        "\xC3",                   // truncated sequence at the end
        "\xC0\xAF",               // overlong '/'
        "\xED\xA0\x80",           // an encoded surrogate
        "\xED\xB2\x80",           // an encoded U+DC80, which must not alias the raw byte 0x80
        "\xF4\x90\x80\x80",       // above U+10FFFF
        "ok\x80\xC3\xA9\xE2\x82", // mixed valid and not
    };
    for (const auto& s : cases) {
        std::wstring w = Wide(s);
        for (wchar_t c : w)
            EXPECT_TRUE(c < 0xD800 || c > 0xDFFF || (c >= 0xDC80 && c <= 0xDCFF));
        EXPECT_EQ(ToUtf8(w), s);
    }
    EXPECT_EQ(Wide("a\xE9"), std::wstring(L"a") + static_cast<wchar_t>(0xDCE9));
}

TEST(Utf8, FileWithNonUtf8NameOpensByItsConvertedName)
{
    QevTest::TempDir dir;
    std::string raw = dir / "VTS_\xE9\xFF_1.VOB";
    QevTest::WriteFileBytes(raw, "abc", 3);
    std::wstring wide = Wide(raw);
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[4] = {};
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, buf, 3, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "abc");
    CloseHandle(h);

    // The search hands back a name that opens the same file.
    WIN32_FIND_DATAW fd;
    std::wstring pattern = Wide(dir / "VTS_??_1.VOB");
    HANDLE f = FindFirstFileW(pattern.c_str(), &fd);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    FindClose(f);
    EXPECT_EQ(ToUtf8(fd.cFileName), "VTS_\xE9\xFF_1.VOB");
}
