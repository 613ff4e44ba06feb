#include "vobreader/vobfileset.h"

#include "qev/startcode.h"

#include <algorithm>
#include <cstring>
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

// The clock reference of an MPEG-2 pack header at p (14 bytes or more), 90 kHz; -1 when p is no
// pack header. MPEG-1 packs carry theirs differently and count as packs without a time.
LONGLONG PackScr(const BYTE* p, LONGLONG n)
{
    if (n < 4 || p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] != 0xBA)
        return -2;
    if (n < 10 || (p[4] & 0xC4) != 0x44)
        return -1;
    return (static_cast<LONGLONG>(p[4] & 0x38) << 27) | (static_cast<LONGLONG>(p[4] & 0x03) << 28) |
           (static_cast<LONGLONG>(p[5]) << 20) | (static_cast<LONGLONG>(p[6] & 0xF8) << 12) |
           (static_cast<LONGLONG>(p[6] & 0x03) << 13) | (static_cast<LONGLONG>(p[7]) << 5) | (p[8] >> 3);
}

std::wstring Quoted(const std::wstring& s)
{
    return L"\"" + s + L"\"";
}

std::wstring Decimal(LONGLONG v)
{
    return std::to_wstring(v);
}

std::wstring Seconds(LONGLONG ticks90k)
{
    wchar_t text[32];
    std::swprintf(text, 32, L"%.1f", static_cast<double>(ticks90k) / 90000.0);
    return text;
}

// Far longer than any pack of a program stream (a DVD's are 2048 bytes): a stretch between two
// pack headers beyond this holds something else.
constexpr LONGLONG kLongestPack = 256 * 1024;
// The size of a DVD sector, which holds one pack.
constexpr LONGLONG kSector = 2048;

} // namespace

HRESULT VobFileSet::Fail(HRESULT hr, std::wstring text)
{
    m_notes.push_back({-1, std::move(text)});
    return hr;
}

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
    m_notes.clear();
    const DWORD attrs = GetFileAttributesW(fullPath.c_str());
    // A path that names a folder has no file name to take the set from.
    if (filePart == std::wstring::npos || filePart >= fullPath.size() ||
        (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)))
        return Fail(E_INVALIDARG, L"The input " + Quoted(fullPath) +
                                      L" is a folder: name a part of its title set, such as VTS_01_1.VOB in it.");

    const std::wstring name = fullPath.substr(filePart);
    const std::wstring notAPart = L"The input " + Quoted(fullPath) +
                                  L" is not named as a part of a title set (VTS_tt_n.VOB, or .mpg).";
    const std::size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos)
        return Fail(E_INVALIDARG, notAPart);
    const std::wstring ext = name.substr(dot);
    if (EqualsNoCase(ext, L".ifo") || EqualsNoCase(ext, L".bup"))
        return Fail(E_INVALIDARG, L"The input " + Quoted(fullPath) +
                                      L" describes the disc; name a part of the title, such as VTS_01_1.VOB.");
    if (!EqualsNoCase(ext, L".vob") && !EqualsNoCase(ext, L".mpg"))
        return Fail(E_INVALIDARG, notAPart);
    if (name.size() <= 10)
        return Fail(E_INVALIDARG, notAPart);
    if (!EqualsNoCase(name.substr(0, 4), L"vts_"))
        return Fail(E_INVALIDARG, notAPart);
    const std::size_t under = name.find(L'_', 4);
    if (under == std::wstring::npos || under == 4 || under > dot)
        return Fail(E_INVALIDARG, notAPart);
    if (!AllDigits(name.substr(4, under - 4)))
        return Fail(E_INVALIDARG, notAPart);
    const std::wstring index = name.substr(under + 1, dot - under - 1);
    if (index.size() < 1 || index.size() > 2 || !AllDigits(index))
        return Fail(E_INVALIDARG, notAPart);
    const std::size_t digits = index.size();

    const std::wstring dir = fullPath.substr(0, filePart);
    const std::wstring pattern = fullPath.substr(0, filePart + under + 1) + std::wstring(digits, L'?') + ext;

    WIN32_FIND_DATAW fd{};
    HANDLE hFind = FindFirstFileW(pattern.c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE || hFind == nullptr) {
        const HRESULT hr = LastErrorResult();
        return Fail(hr, L"No part of the title set " + Quoted(name.substr(0, under + 1) + std::wstring(digits, L'n') + ext) +
                            L" is in the folder " + Quoted(dir) + L".");
    }
    std::wstring menu;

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
        if (part == 0)
            menu = dir + found;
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
                hr = Fail(E_FAIL, Quoted(slot.m_path) + L" and " + Quoted(dir + found) + L" are two names for part " +
                                      Decimal(part) + L" of the title set: keep one of them.");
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
        return Fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                    L"The folder " + Quoted(dir) + L" holds only the menu " + Quoted(menu) +
                        L" of this title set, no part of the title (" + name.substr(0, under + 1) +
                        std::wstring(digits - 1, L'0') + L"1" + ext + L" and on).");
    for (std::size_t i = 0; i < files.size(); ++i)
        if (files[i].m_path.empty()) {
            wchar_t number[4];
            std::swprintf(number, 4, digits == 1 ? L"%d" : L"%02d", static_cast<int>(i + 1));
            return Fail(E_INVALIDARG, L"Part " + Decimal(static_cast<LONGLONG>(i + 1)) + L" of the title set is missing: " +
                                          Quoted(dir + name.substr(0, under + 1) + number + ext) +
                                          L" is not there, though part " + Decimal(static_cast<LONGLONG>(files.size())) +
                                          L" is.");
        }

    m_files = std::move(files);
    m_length = 0;
    for (Part& p : m_files) {
        p.m_hFile = CreateFileW(p.m_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_READONLY | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (p.m_hFile == INVALID_HANDLE_VALUE || p.m_hFile == nullptr) {
            p.m_hFile = nullptr;
            hr = LastErrorResult();
            const DWORD a = GetFileAttributesW(p.m_path.c_str());
            const std::wstring path = p.m_path;
            CloseAll();
            if (a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
                return Fail(hr, L"The part " + Quoted(path) + L" is not a regular file but " +
                                    ((a & FILE_ATTRIBUTE_DIRECTORY) ? L"a folder." : L"a device, pipe or socket."));
            return Fail(hr, L"The part " + Quoted(path) + L" cannot be opened.");
        }
        p.m_pos = m_length;
        m_length += p.m_size;
        if (p.m_size == 0) {
            m_notes.push_back({-1, L"The part " + Quoted(p.m_path) + L" is empty: it adds nothing to the title"});
            m_pending.push_back({p.m_pos, m_notes.size() - 1});
        }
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

LONGLONG VobFileSet::ReadSet(LONGLONG pos, LONGLONG len, BYTE* buffer, bool check)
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
            if (!ReadFile(it->m_hFile, buffer + done, chunk, &got, nullptr) || got != chunk) {
                LARGE_INTEGER now{};
                if (!m_readFailed && GetFileSizeEx(it->m_hFile, &now)) {
                    m_readFailed = true;
                    if (now.QuadPart != it->m_size)
                        m_notes.push_back({-1, L"The part " + Quoted(it->m_path) + L" changed size while it was read, from " +
                                                   Decimal(it->m_size) + L" to " + Decimal(now.QuadPart) + L" bytes."});
                    else
                        m_notes.push_back({-1, L"The part " + Quoted(it->m_path) + L" could not be read at byte " +
                                                   Decimal(off + done) + L"."});
                }
                return -1;
            }
            done += got;
        }
        if (check)
            CheckPacks(pos, buffer, want);
        buffer += want;
        pos += want;
        remaining -= want;
    }
    return len - remaining;
}

void VobFileSet::CheckPacks(LONGLONG pos, const BYTE* data, LONGLONG n)
{
    // Only reads that go on where the last one ended are looked at, so the set is judged once,
    // in order, however the demultiplexer seeks.
    if (pos > m_checked || pos + n <= m_checked)
        return;
    const LONGLONG from = m_checked - pos;
    // A header that begins in the last bytes of the previous read is looked at with the first
    // bytes of this one.
    BYTE joint[26];
    const LONGLONG carry = std::min<LONGLONG>(m_checked, 13);
    const LONGLONG take = std::min<LONGLONG>(n - from, 13);
    std::memcpy(joint, m_tail + 13 - carry, static_cast<std::size_t>(carry));
    std::memcpy(joint + carry, data + from, static_cast<std::size_t>(take));
    for (LONGLONG k = 0; k + 4 <= carry + take; ++k)
        if (k < carry && joint[k] == 0 && joint[k + 1] == 0 && joint[k + 2] == 1 && joint[k + 3] == 0xBA)
            SeePack(m_checked - carry + k, PackScr(joint + k, carry + take - k));
    const BYTE* const end = data + n;
    for (const BYTE* q = QevPlatform::FindStartCodePrefix(data + from, end); q + 3 < end;
         q = QevPlatform::FindStartCodePrefix(q + 1, end)) {
        if (q[3] != 0xBA)
            continue;
        SeePack(pos + (q - data), PackScr(q, end - q));
        // A DVD's packs fill one sector each: while the next sector begins with a pack header,
        // the sector between holds no stretch worth a note, so its start codes need no search.
        while (end - q >= kSector + 4 && q[kSector] == 0 && q[kSector + 1] == 0 && q[kSector + 2] == 1 &&
               q[kSector + 3] == 0xBA) {
            q += kSector;
            SeePack(pos + (q - data), PackScr(q, end - q));
        }
    }
    // Keep the last bytes for the next read.
    const LONGLONG keep = std::min<LONGLONG>(n, 13);
    std::memmove(m_tail, m_tail + keep, static_cast<std::size_t>(13 - keep));
    std::memcpy(m_tail + 13 - keep, data + n - keep, static_cast<std::size_t>(keep));
    m_checked = pos + n;
    if (m_checked >= m_length && m_lastPack >= 0 && m_length - m_lastPack > kLongestPack)
        NoteStretch(m_lastPack, m_length);
}

void VobFileSet::SeePack(LONGLONG at, LONGLONG scr)
{
    if (m_lastPack >= 0 && at - m_lastPack > kLongestPack)
        NoteStretch(m_lastPack, at);
    m_lastPack = at;
    if (scr >= 0) {
        if (m_firstScr < 0)
            m_firstScr = scr;
        ResolvePending(at, scr);
        m_lastScr = scr;
    }
}

void VobFileSet::NoteStretch(LONGLONG from, LONGLONG to)
{
    // Named after the part that holds the middle of the stretch.
    const LONGLONG mid = from + (to - from) / 2;
    auto it = std::upper_bound(m_files.begin(), m_files.end(), mid,
                               [](LONGLONG p, const Part& part) { return p < part.m_pos; });
    --it;
    m_notes.push_back({-1, L"The part " + Quoted(it->m_path) + L" holds no program-stream data in about " +
                               Decimal(to - from) + L" bytes from byte " + Decimal(std::max<LONGLONG>(from - it->m_pos, 0))});
    m_pending.push_back({to, m_notes.size() - 1});
}

void VobFileSet::ResolvePending(LONGLONG pos, LONGLONG scr)
{
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->pos > pos) {
            ++it;
            continue;
        }
        Note& n = m_notes[it->note];
        if (m_lastScr >= 0 && m_firstScr >= 0) {
            n.time = (m_lastScr - m_firstScr) * 1000 / 9; // 90 kHz to 100 ns
            // A pack or two of clock stand between neighbours; a jump beyond that is what the
            // stretch held.
            if (scr - m_lastScr > 9000)
                n.text += L"; about " + Seconds(scr - m_lastScr) + L" s of the title are missing from the output";
        }
        it = m_pending.erase(it);
    }
}

const std::vector<VobFileSet::Note>& VobFileSet::Notes()
{
    // A stretch that runs to the end of the title has no pack after it to measure by.
    m_pending.clear();
    for (Note& n : m_notes)
        if (n.text.empty() || n.text.back() != L'.')
            n.text += L".";
    return m_notes;
}

} // namespace Spindra
