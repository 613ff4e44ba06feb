/*
 * Reads the product version from the version resource of the running executable and prints it. The
 * path leads to the resource block, and the block to the fixed record inside it; a failure at any
 * step ends the process through QEV_ASSERT, so the program must carry a version resource.
 */
#include "common/versionhandling.h"

#include <ostream>
#include <vector>

#include "common/qevassert.h"
#include "qev/win32.h"

void GetProductVersion(WORD& major, WORD& minor, WORD& build, WORD& revision)
{
    std::vector<WCHAR> path(256);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        QEV_ASSERT(n != 0);
        // A result equal to the buffer size means the path was cut, so the buffer doubles, 256 to
        // 512, and the call repeats.
        if (n < path.size())
            break;
        path.assign(2 * path.size(), 0);
    }
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.data(), &handle);
    QEV_ASSERT(size != 0);
    std::vector<BYTE> block(size + 8);
    QEV_ASSERT(GetFileVersionInfoW(path.data(), handle, size, block.data()));
    void* info = nullptr;
    UINT len = 0;
    QEV_ASSERT(VerQueryValueW(block.data(), L"\\", &info, &len) && info && len);
    // Points into block, which must outlive these reads.
    const auto* ffi = static_cast<const VS_FIXEDFILEINFO*>(info);
    // Each DWORD packs two parts, high word first: 0x00010004 gives 1 and 4.
    major = static_cast<WORD>(ffi->dwProductVersionMS >> 16);
    minor = static_cast<WORD>(ffi->dwProductVersionMS & 0xFFFF);
    build = static_cast<WORD>(ffi->dwProductVersionLS >> 16);
    revision = static_cast<WORD>(ffi->dwProductVersionLS & 0xFFFF);
}

void WriteVersion(std::wostream& stream)
{
    WORD major, minor, build, revision;
    GetProductVersion(major, minor, build, revision);
    stream << static_cast<unsigned>(major) << L"." << static_cast<unsigned>(minor) << L"."
           << static_cast<unsigned>(build) << L"." << static_cast<unsigned>(revision);
}
