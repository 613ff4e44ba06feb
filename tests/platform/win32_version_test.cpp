// Version information read back from the file of a program that records it.
#include "qev/versioninfo.h"

#include "testsupport.h"

// Reads version information back from the running program's own file, where the macro here records
// it, and checks that files without such a record are refused. Reading takes three steps in a
// fixed order: ask for the size, load a block of that size, then query the block for an entry.
QEV_VERSION_INFO()

namespace {

std::wstring SelfPath()
{
    wchar_t buf[4096];
    DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
    return std::wstring(buf, n);
}

} // namespace

TEST(Version, FixedInfoOfThisProgram)
{
    std::wstring self = SelfPath();
    ASSERT_FALSE(self.empty());
    DWORD handle = 1;
    DWORD size = GetFileVersionInfoSizeW(self.c_str(), &handle);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(handle, 0u);
    std::vector<unsigned char> block(size + 8);
    ASSERT_TRUE(GetFileVersionInfoW(self.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    // The pointer returned leads into block, so block must live as long as info is used.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &len));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(len, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(info->dwProductVersionMS >> 16, static_cast<DWORD>(QEV_VERSION_MAJOR));
    EXPECT_EQ(info->dwProductVersionMS & 0xFFFF, static_cast<DWORD>(QEV_VERSION_MINOR));
    EXPECT_EQ(info->dwProductVersionLS >> 16, static_cast<DWORD>(QEV_VERSION_BUILD));
    EXPECT_EQ(info->dwProductVersionLS & 0xFFFF, static_cast<DWORD>(QEV_VERSION_REVISION));
    EXPECT_EQ(info->dwFileVersionMS, info->dwProductVersionMS);
    EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\FileDescription",
                                reinterpret_cast<void**>(&info), &len));
}

TEST(Version, FilesWithoutARecordFail)
{
    QevTest::TempDir dir;
    // The literal is split because E is a hex digit and would otherwise join the \x7F escape. The
    // length is 1 + 11 = 12 bytes.
    QevTest::WriteFileBytes(dir / "junk.bin",
                            "\x7F"
                            "ELF garbage",
                            12);
    std::string noRecord = "/bin/sh"; // an ELF program without the record
    for (const std::string& p : {dir / "junk.bin", dir / "missing", noRecord}) {
        // Widens byte by byte, which is right for ASCII paths only.
        std::wstring w(p.begin(), p.end());
        DWORD handle;
        EXPECT_EQ(GetFileVersionInfoSizeW(w.c_str(), &handle), 0u) << p;
        EXPECT_NE(GetLastError(), ERROR_SUCCESS);
        unsigned char block[128];
        EXPECT_FALSE(GetFileVersionInfoW(w.c_str(), 0, sizeof(block), block));
    }
}
