// Fuzz target: the registry's file reader. The first byte picks the way: bit 0 clear, the rest
// is the whole file; bit 0 set, the rest is the body after the "QEVREG 1" line and the target
// appends the END line with the right key count and checksum, so that mutations reach the
// line parser instead of stopping at the checksum. The hive is then read through the registry
// API (every key enumerated and opened, its default value read). With bit 1 set as well, a
// value is written, which rewrites the whole file, and the hive must read back with the same
// keys and values: a file the reader accepts must survive the writer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzzcheck.h"
#include "qev/win32.h"

namespace {

uint32_t Crc32(const std::string& s)
{
    static uint32_t table[256];
    static bool made = false;
    if (!made) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        made = true;
    }
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s)
        c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::string SealedFile(const uint8_t* data, size_t size)
{
    std::string body = "QEVREG 1\n";
    body.append(reinterpret_cast<const char*>(data), size);
    if (body.back() != '\n')
        body.push_back('\n');
    size_t keys = 0;
    for (size_t at = 0; at < body.size(); at = body.find('\n', at) + 1)
        if (body.compare(at, 2, "K ") == 0)
            ++keys;
    char end[64];
    std::snprintf(end, sizeof end, "END %zu %08X\n", keys, Crc32(body));
    return body + end;
}

// Each run uses the other of two file names, so the registry never mistakes the new file for
// the one it has cached (same size and time stamp within one clock tick).
const std::string& WorkDir()
{
    return FuzzScratchDir("qev-registry-fuzz");
}

void WriteFile(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
        std::abort();
}

struct Walk {
    LSTATUS status = ERROR_SUCCESS;
    std::vector<std::wstring> lines; // key paths and default values, in enumeration order
    bool operator==(const Walk& o) const { return status == o.status && lines == o.lines; }
};

constexpr size_t kMaxKeys = 4096;

void WalkKey(HKEY h, const std::wstring& path, int depth, Walk& w)
{
    DWORD type = 0, size = 0;
    LSTATUS r = RegQueryValueExW(h, L"", nullptr, &type, nullptr, &size);
    if (r == ERROR_SUCCESS) {
        std::vector<BYTE> v(size + 1);
        DWORD got = size;
        FUZZ_CHECK(RegQueryValueExW(h, L"", nullptr, &type, v.data(), &got) == ERROR_SUCCESS && got == size);
        w.lines.push_back(path + L" = " + std::to_wstring(type) + L":" + std::wstring(v.begin(), v.begin() + got));
    } else if (r != ERROR_FILE_NOT_FOUND) {
        w.status = r;
        return;
    }
    if (depth > 16)
        return;
    std::vector<wchar_t> name(64);
    for (DWORD i = 0; w.lines.size() < kMaxKeys; ++i) {
        DWORD n = static_cast<DWORD>(name.size());
        r = RegEnumKeyExW(h, i, name.data(), &n, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_MORE_DATA) {
            name.resize(name.size() * 4);
            --i;
            continue;
        }
        if (r == ERROR_NO_MORE_ITEMS)
            return;
        if (r != ERROR_SUCCESS) {
            w.status = r;
            return;
        }
        const std::wstring child(name.data(), n);
        w.lines.push_back(path + L"\\" + child);
        HKEY k = nullptr;
        // A key the registry lists must be one it can open by that name.
        FUZZ_CHECK(RegOpenKeyExW(h, child.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS);
        WalkKey(k, path + L"\\" + child, depth + 1, w);
        RegCloseKey(k);
        if (w.status != ERROR_SUCCESS)
            return;
    }
}

Walk WalkHive()
{
    Walk w;
    WalkKey(HKEY_CLASSES_ROOT, L"", 0, w);
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static unsigned run = 0;
    const std::string path = WorkDir() + ((run++ & 1) ? "/b.qreg" : "/a.qreg");
    const uint8_t mode = data[0];
    const std::string text = (mode & 1) ? SealedFile(data + 1, size - 1)
                                        : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    WriteFile(path, text);
    ::setenv("QEV_REGISTRY", path.c_str(), 1);

    const Walk before = WalkHive();
    FUZZ_CHECK(before.status == ERROR_SUCCESS || before.status == ERROR_BADDB);
    if (before.status == ERROR_SUCCESS && (mode & 2)) {
        HKEY clsid = nullptr;
        if (RegCreateKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &clsid, nullptr) ==
            ERROR_SUCCESS) {
            const DWORD one = 1;
            FUZZ_CHECK(RegSetValueExW(clsid, L"qev fuzz probe", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                                      sizeof one) == ERROR_SUCCESS);
            RegCloseKey(clsid);
            Walk after = WalkHive();
            // Creating CLSID may have added that one key; nothing else may change.
            if (after.lines.size() == before.lines.size() + 1) {
                auto it = std::find(after.lines.begin(), after.lines.end(), L"\\CLSID");
                if (it != after.lines.end())
                    after.lines.erase(it);
            }
            FUZZ_CHECK(after == before);
        }
    }
    ::unlink(path.c_str());
    return 0;
}
