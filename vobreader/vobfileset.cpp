#include "vobreader/vobfileset.h"

#include <algorithm>
#include <cwchar>

namespace Spindra {

namespace {

bool IsDigit(WCHAR c)
{
    return c >= L'0' && c <= L'9';
}

WCHAR LowerAscii(WCHAR c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<WCHAR>(c - L'A' + L'a') : c;
}

bool EqualsNoCase(const std::wstring& a, const wchar_t* b)
{
    std::size_t n = std::wcslen(b);
    if (a.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

bool AllDigits(const std::wstring& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit);
}

// A Win32 failure whose code went missing must still read as a failure.
HRESULT LastErrorResult()
{
    DWORD e = GetLastError();
    return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

} // namespace

VobFileSet::~VobFileSet()
{
    CloseAll();
}

void VobFileSet::CloseAll()
{
    for (auto it = m_files.rbegin(); it != m_files.rend(); ++it)
        if (it->m_hFile) {
            CloseHandle(it->m_hFile);
            it->m_hFile = nullptr;
        }
    m_files.clear();
    m_length = 0;
    m_served.clear();
    m_servedLength = 0;
}

HRESULT VobFileSet::FullPath(LPCWSTR name, std::wstring& path, std::size_t& filePart)
{
    std::vector<WCHAR> buf(261);
    LPWSTR part = nullptr;
    DWORD n;
    for (;;) {
        n = GetFullPathNameW(name, static_cast<DWORD>(buf.size()), buf.data(), &part);
        if (n == 0)
            return LastErrorResult();
        if (n < buf.size())
            break;
        buf.assign(2 * buf.size() + 1, 0);
    }
    path.assign(buf.data(), n);
    filePart = part ? static_cast<std::size_t>(part - buf.data()) : std::wstring::npos;
    return S_OK;
}

HRESULT VobFileSet::Load(const std::wstring& fullPath, std::size_t filePart)
{
    if (!m_files.empty())
        return E_FAIL;
    // A path that names a folder has no file name to take the set from.
    if (filePart == std::wstring::npos || filePart >= fullPath.size())
        return E_INVALIDARG;

    const std::wstring name = fullPath.substr(filePart);
    const std::size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos)
        return E_INVALIDARG;
    const std::wstring ext = name.substr(dot);
    if (!EqualsNoCase(ext, L".vob") && !EqualsNoCase(ext, L".mpg"))
        return E_INVALIDARG;
    if (name.size() <= 10)
        return E_INVALIDARG;
    if (!EqualsNoCase(name.substr(0, 4), L"vts_"))
        return E_INVALIDARG;
    const std::size_t under = name.find(L'_', 4);
    if (under == std::wstring::npos || under == 4 || under > dot)
        return E_INVALIDARG;
    if (!AllDigits(name.substr(4, under - 4)))
        return E_INVALIDARG;
    const std::wstring index = name.substr(under + 1, dot - under - 1);
    if (index.size() < 1 || index.size() > 2 || !AllDigits(index))
        return E_INVALIDARG;
    const std::size_t digits = index.size();

    const std::wstring dir = fullPath.substr(0, filePart);
    const std::wstring pattern = fullPath.substr(0, filePart + under + 1) + std::wstring(digits, L'?') + ext;

    WIN32_FIND_DATAW fd{};
    HANDLE hFind = FindFirstFileW(pattern.c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE || hFind == nullptr)
        return LastErrorResult();

    std::vector<Part> files;
    files.reserve(99);
    HRESULT hr = S_OK;
    for (;;) {
        const std::wstring found = fd.cFileName;
        if (found.size() < 11) {
            hr = E_INVALIDARG;
            break;
        }
        const std::wstring num = found.substr(found.size() - 4 - digits, digits);
        if (!AllDigits(num)) {
            hr = E_INVALIDARG;
            break;
        }
        const int part = std::stoi(num);
        // VTS_tt_0.VOB is the title set's menu, which most VIDEO_TS folders hold beside the title.
        if (part != 0) {
            if (part > 99) {
                hr = E_INVALIDARG;
                break;
            }
            if (files.size() < static_cast<std::size_t>(part))
                files.resize(part);
            Part& slot = files[part - 1];
            // Two names for one part: the folder is ambiguous (names that differ only in case).
            if (!slot.m_path.empty()) {
                hr = E_FAIL;
                break;
            }
            slot.m_path = dir + found;
            slot.m_size = static_cast<LONGLONG>((static_cast<ULONGLONG>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
        }
        if (!FindNextFileW(hFind, &fd)) {
            DWORD e = GetLastError();
            if (e != ERROR_NO_MORE_FILES)
                hr = e ? HRESULT_FROM_WIN32(e) : E_FAIL;
            break;
        }
    }
    FindClose(hFind);
    if (FAILED(hr))
        return hr;
    // Only the menu matched: there is no title to read.
    if (files.empty())
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    for (const Part& p : files)
        if (p.m_path.empty())
            return E_INVALIDARG;

    m_files = std::move(files);
    m_length = 0;
    for (Part& p : m_files) {
        p.m_hFile = CreateFileW(p.m_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_READONLY | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (p.m_hFile == INVALID_HANDLE_VALUE || p.m_hFile == nullptr) {
            p.m_hFile = nullptr;
            hr = LastErrorResult();
            CloseAll();
            return hr;
        }
        p.m_pos = m_length;
        m_length += p.m_size;
    }
    return S_OK;
}

bool VobFileSet::Select(const std::vector<Range>& ranges, std::vector<LONGLONG>* starts)
{
    std::vector<Served> served;
    LONGLONG at = 0;
    if (starts)
        starts->clear();
    for (const Range& r : ranges) {
        // A cell that reaches past the set (a table that does not fit the parts) ends with it.
        const LONGLONG end = std::min(r.end, m_length);
        if (starts)
            starts->push_back(r.begin < 0 || r.begin >= end ? -1 : at);
        if (r.begin < 0 || r.begin >= end)
            continue;
        served.push_back({at, r.begin, end - r.begin});
        at += end - r.begin;
    }
    if (served.empty())
        return false;
    m_served = std::move(served);
    m_servedLength = at;
    return true;
}

LONGLONG VobFileSet::Length() const
{
    return m_served.empty() ? m_length : m_servedLength;
}

LONGLONG VobFileSet::Read(LONGLONG pos, LONGLONG len, BYTE* buffer)
{
    if (m_served.empty())
        return ReadSet(pos, len, buffer);
    if (pos >= m_servedLength || len <= 0)
        return 0;
    // The last stretch that starts at or before pos.
    auto it = std::upper_bound(m_served.begin(), m_served.end(), pos,
                               [](LONGLONG p, const Served& s) { return p < s.m_pos; });
    --it;
    LONGLONG remaining = len;
    for (; it != m_served.end() && remaining > 0; ++it) {
        const LONGLONG off = pos - it->m_pos;
        const LONGLONG want = std::min(it->m_size - off, remaining);
        const LONGLONG got = ReadSet(it->m_setPos + off, want, buffer);
        if (got < 0)
            return -1;
        if (got != want)
            return -1; // the set is shorter than it was at Select
        buffer += want;
        pos += want;
        remaining -= want;
    }
    return len - remaining;
}

LONGLONG VobFileSet::ReadSet(LONGLONG pos, LONGLONG len, BYTE* buffer)
{
    if (pos >= m_length || len <= 0)
        return 0;
    // The last part that starts at or before pos.
    auto it = std::upper_bound(m_files.begin(), m_files.end(), pos,
                               [](LONGLONG p, const Part& part) { return p < part.m_pos; });
    --it;
    LONGLONG remaining = len;
    for (; it != m_files.end() && remaining > 0; ++it) {
        const LONGLONG off = pos - it->m_pos;
        LARGE_INTEGER to;
        to.QuadPart = off;
        if (!SetFilePointerEx(it->m_hFile, to, nullptr, FILE_BEGIN))
            return -1;
        const LONGLONG avail = it->m_size - off;
        const LONGLONG want = std::min(avail, remaining);
        // ReadFile moves at most 4 GB - 1 at once.
        LONGLONG done = 0;
        while (done < want) {
            const DWORD chunk = static_cast<DWORD>(std::min<LONGLONG>(want - done, 0x40000000));
            DWORD got = 0;
            // A part that has shrunk since Load delivers fewer bytes than its recorded size.
            if (!ReadFile(it->m_hFile, buffer + done, chunk, &got, nullptr) || got != chunk)
                return -1;
            done += got;
        }
        buffer += want;
        pos += want;
        remaining -= want;
    }
    return len - remaining;
}

} // namespace Spindra
