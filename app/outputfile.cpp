#include "app/outputfile.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <ostream>
#include <random>
#include <string>

#include "common/graphutil.h"
#include "matroska/mkvids.h"

namespace {

bool IsDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

wchar_t LowerAscii(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool EqualsNoCase(const std::wstring& a, const wchar_t* b)
{
    if (a.size() != std::wcslen(b))
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

HRESULT LastErrorResult()
{
    const DWORD e = GetLastError();
    return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

// The absolute path and where its file-name part begins (npos when it ends in a separator).
bool FullPath(LPCWSTR name, std::wstring& path, std::size_t& filePart)
{
    std::vector<wchar_t> buf(261);
    LPWSTR part = nullptr;
    for (;;) {
        const DWORD n = GetFullPathNameW(name, static_cast<DWORD>(buf.size()), buf.data(), &part);
        if (n == 0)
            return false;
        if (n < buf.size()) {
            path.assign(buf.data(), n);
            break;
        }
        buf.assign(2 * static_cast<std::size_t>(n) + 1, 0);
    }
    filePart = part ? static_cast<std::size_t>(part - buf.data()) : std::wstring::npos;
    return true;
}

// Device and file index of a regular file, whatever link or path leads to it.
struct FileId {
    DWORD volume = 0, high = 0, low = 0;
    bool operator==(const FileId& o) const { return volume == o.volume && high == o.high && low == o.low; }
};

bool IdentifyFile(const std::wstring& path, FileId& id)
{
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE || !h)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) != FALSE;
    CloseHandle(h);
    if (ok)
        id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return ok;
}

// Reads EBML element headers, and the few small bodies asked for, from a file.
class EbmlHeaderReader {
public:
    explicit EbmlHeaderReader(HANDLE h) : m_h(h)
    {
        LARGE_INTEGER size{};
        m_size = GetFileSizeEx(h, &size) ? size.QuadPart : 0;
    }
    LONGLONG Size() const { return m_size; }

    // The element at pos: its ID, where its body starts and its size (-1: unknown).
    bool Header(LONGLONG pos, ULONG& id, LONGLONG& body, LONGLONG& size)
    {
        BYTE b[12];
        const LONGLONG n = Read(pos, b, sizeof b);
        int len = 0;
        ULONGLONG v = 0;
        if (!VarInt(b, n, 0, len, v, true) || len > 4)
            return false;
        id = static_cast<ULONG>(v);
        int slen = 0;
        if (!VarInt(b, n, len, slen, v, false))
            return false;
        body = pos + len + slen;
        size = v == (1ull << (7 * slen)) - 1 ? -1 : static_cast<LONGLONG>(v);
        return true;
    }
    // An unsigned integer element's value (at most eight bytes, all in the file).
    bool UInt(LONGLONG body, LONGLONG size, ULONGLONG& v)
    {
        BYTE b[8];
        if (size < 0 || size > 8 || Read(body, b, static_cast<DWORD>(size)) != size)
            return false;
        v = 0;
        for (LONGLONG i = 0; i < size; ++i)
            v = (v << 8) | b[i];
        return true;
    }
    // A short string element's bytes (longer ones are cut to max).
    bool String(LONGLONG body, LONGLONG size, std::string& s, DWORD max = 32)
    {
        if (size < 0)
            return false;
        const DWORD n = static_cast<DWORD>(std::min<LONGLONG>(size, max));
        s.assign(n, '\0');
        if (n && Read(body, reinterpret_cast<BYTE*>(s.data()), n) != n)
            return false;
        s.resize(std::strlen(s.c_str())); // padded with NULs
        return true;
    }
    // A block's track number and its flags byte (the byte after the timecode).
    bool BlockHead(LONGLONG body, LONGLONG size, ULONGLONG& track, BYTE& flags)
    {
        BYTE b[12];
        const LONGLONG n = Read(body, b, static_cast<DWORD>(std::min<LONGLONG>(size, sizeof b)));
        int len = 0;
        if (!VarInt(b, n, 0, len, track, false) || len + 3 >= size || len + 3 > n)
            return false; // no room for the timecode, the flags and a byte of frame
        flags = b[len + 2];
        return true;
    }

private:
    LONGLONG Read(LONGLONG pos, BYTE* buf, DWORD n)
    {
        LARGE_INTEGER to;
        to.QuadPart = pos;
        DWORD got = 0;
        if (pos >= m_size || !SetFilePointerEx(m_h, to, nullptr, FILE_BEGIN) || !ReadFile(m_h, buf, n, &got, nullptr))
            return 0;
        return got;
    }
    // A variable-length number at b[at]: with its marker bit kept (an ID) or cleared (a size).
    static bool VarInt(const BYTE* b, LONGLONG n, int at, int& len, ULONGLONG& v, bool keepMarker)
    {
        if (at >= n || b[at] == 0)
            return false;
        len = 1;
        while (!(b[at] & (0x80 >> (len - 1))))
            ++len;
        if (at + len > n)
            return false;
        v = keepMarker ? b[at] : (b[at] & (0xFF >> len));
        for (int i = 1; i < len; ++i)
            v = (v << 8) | b[at + i];
        return true;
    }

    HANDLE m_h;
    LONGLONG m_size = 0;
};

constexpr ULONGLONG kTrackTypeVideo = 1;

// The children of the master whose body is [begin, end), in order; false when one has an unknown
// size or runs past the end (the master is incomplete) or fn says to stop.
template <typename Fn> bool EachChild(EbmlHeaderReader& r, LONGLONG begin, LONGLONG end, Fn&& fn)
{
    for (LONGLONG pos = begin; pos < end;) {
        ULONG id;
        LONGLONG body, size;
        if (!r.Header(pos, id, body, size) || size < 0 || body + size > end)
            return false;
        if (!fn(id, body, size))
            return false;
        pos = body + size;
    }
    return true;
}

// What the file says of one track.
struct TrackFacts {
    ULONGLONG number = 0, type = 0;
    std::string codec;
    bool codecPrivate = false;
    // Whether a key frame of it can be decoded alone: MPEG video needs its sequence header,
    // which a Matroska file carries only in CodecPrivate.
    bool Decodable() const { return codecPrivate || codec.rfind("V_MPEG", 0) != 0; }
};

} // namespace

bool OutputFile::HoldsAPicture(LPCWSTR path)
{
    const HANDLE h =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE || !h)
        return false;
    EbmlHeaderReader r(h);
    std::vector<TrackFacts> tracks;
    bool haveTracks = false, found = false;
    // Whether a block of this track (key: it refers to no other) is something a player can
    // show: where the file has video, only a key frame of a video track it can decode counts
    // (sound alone would leave a video track nobody can read); otherwise any block.
    const auto counts = [&](ULONGLONG number, bool key) {
        bool anyVideo = false;
        for (const TrackFacts& t : tracks)
            anyVideo = anyVideo || t.type == kTrackTypeVideo;
        for (const TrackFacts& t : tracks)
            if (t.number == number)
                return anyVideo ? t.type == kTrackTypeVideo && key && t.Decodable() : true;
        return false;
    };
    const auto readTracks = [&](LONGLONG body, LONGLONG size) {
        haveTracks = true;
        return EachChild(r, body, body + size, [&](ULONG id, LONGLONG ebody, LONGLONG esize) {
            if (id != MkvId::TrackEntry)
                return true;
            TrackFacts t;
            const bool whole = EachChild(r, ebody, ebody + esize, [&](ULONG cid, LONGLONG cbody, LONGLONG csize) {
                if (cid == MkvId::TrackNumber)
                    return r.UInt(cbody, csize, t.number);
                if (cid == MkvId::TrackType)
                    return r.UInt(cbody, csize, t.type);
                if (cid == MkvId::CodecID)
                    return r.String(cbody, csize, t.codec);
                if (cid == MkvId::CodecPrivate)
                    t.codecPrivate = csize > 0;
                return true;
            });
            if (!whole)
                return false;
            tracks.push_back(t);
            return true;
        });
    };
    const auto readCluster = [&](LONGLONG body, LONGLONG size) {
        return EachChild(r, body, body + size, [&](ULONG id, LONGLONG cbody, LONGLONG csize) {
            ULONGLONG track = 0;
            BYTE flags = 0;
            if (id == MkvId::SimpleBlock) {
                found = found || (r.BlockHead(cbody, csize, track, flags) && counts(track, (flags & 0x80) != 0));
            } else if (id == MkvId::BlockGroup) {
                // A block that refers to no other is a key frame.
                bool block = false, refers = false;
                if (!EachChild(r, cbody, cbody + csize, [&](ULONG gid, LONGLONG gbody, LONGLONG gsize) {
                        if (gid == MkvId::Block)
                            block = r.BlockHead(gbody, gsize, track, flags);
                        refers = refers || gid == MkvId::ReferenceBlock;
                        return true;
                    }))
                    return false;
                found = found || (block && counts(track, !refers));
            }
            return true;
        });
    };

    ULONG id;
    LONGLONG body, size;
    // A complete file: the EBML header, then a segment of known size that ends where the file
    // ends, made of whole elements; the tracks come before the clusters.
    bool whole = r.Header(0, id, body, size) && id == MkvId::EBML && size >= 0 &&
                 r.Header(body + size, id, body, size) && id == MkvId::Segment && size >= 0 && body + size == r.Size();
    if (whole)
        whole = EachChild(r, body, body + size, [&](ULONG cid, LONGLONG cbody, LONGLONG csize) {
            if (cid == MkvId::Tracks)
                return !haveTracks && readTracks(cbody, csize);
            if (cid == MkvId::Cluster)
                return haveTracks && (found || readCluster(cbody, csize));
            return true;
        });
    CloseHandle(h);
    return whole && found;
}

std::vector<std::wstring> OutputFile::InputFiles(LPCWSTR input)
{
    std::vector<std::wstring> files{input};
    std::wstring path;
    std::size_t filePart;
    if (!FullPath(input, path, filePart) || filePart == std::wstring::npos)
        return files;
    // The reader takes the set from the name: VTS_tt_n.VOB or .mpg, with the same number of
    // index digits as the name given.
    const std::wstring name = path.substr(filePart);
    const std::size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos || name.size() < 4 || !EqualsNoCase(name.substr(0, 4), L"vts_"))
        return files;
    const std::size_t under = name.find(L'_', 4);
    if (under == std::wstring::npos || under > dot)
        return files;
    const std::size_t digits = dot - under - 1;
    if (digits < 1 || digits > 2 || !IsDigit(name[under + 1]) || !IsDigit(name[dot - 1]))
        return files;
    const std::wstring pattern = path.substr(0, filePart + under + 1) + std::wstring(digits, L'?') + name.substr(dot);
    WIN32_FIND_DATAW fd{};
    const HANDLE hFind = FindFirstFileW(pattern.c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE || !hFind)
        return files;
    do
        files.push_back(path.substr(0, filePart) + fd.cFileName);
    while (FindNextFileW(hFind, &fd));
    FindClose(hFind);
    return files;
}

int OutputFile::Prepare(LPCWSTR output, LPCWSTR input)
{
    m_output = output;
    m_writePath = output;
    m_inPlace = false;
    const DWORD attrs = GetFileAttributesW(output);
    if (attrs == INVALID_FILE_ATTRIBUTES)
        return 0; // nothing there yet (or no folder for it, which creating the file reports)
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        m_out << L"The output \"" << output << L"\" is a folder, not a file." << std::endl;
        return 1;
    }
    if (attrs & FILE_ATTRIBUTE_DEVICE) {
        // A device, FIFO or socket has no folder entry to replace: written in place, where the
        // writer can.
        m_inPlace = true;
        return 0;
    }
    m_readOnly = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
    FileId out;
    if (!IdentifyFile(output, out))
        return 0; // unreadable, so it is none of the inputs; creating the file reports the rest
    for (const std::wstring& in : InputFiles(input)) {
        FileId id;
        if (IdentifyFile(in, id) && id == out) {
            m_out << L"The output \"" << output << L"\" is the same file as the input \"" << in
                  << L"\"; nothing was written." << std::endl;
            return 1;
        }
    }
    return 0;
}

HRESULT OutputFile::Create()
{
    if (m_inPlace)
        return S_OK;
    if (m_readOnly)
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    std::wstring path;
    std::size_t filePart;
    if (!FullPath(m_output.c_str(), path, filePart))
        return LastErrorResult();
    if (filePart == std::wstring::npos)
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED); // a folder's name
    std::random_device rd;
    for (int attempt = 0;; ++attempt) {
        wchar_t suffix[24];
        std::swprintf(suffix, 24, L".%08x.part", static_cast<unsigned>(rd()));
        const std::wstring temp = path + suffix;
        const HANDLE h =
            CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE && h) {
            CloseHandle(h);
            m_temp = temp;
            m_writePath = temp;
            return S_OK;
        }
        const DWORD e = GetLastError();
        if ((e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) || attempt == 100)
            return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
    }
}

int OutputFile::Commit()
{
    if (m_temp.empty())
        return 0;
    if (!MoveFileExW(m_temp.c_str(), m_output.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const HRESULT hr = LastErrorResult();
        m_out << L"Unable to give the converted file the output's name \"" << m_output << L"\"." << std::endl;
        GraphUtil::WriteErrorReport(m_out, hr);
        m_out << L"The converted file stays under the name \"" << m_temp << L"\"." << std::endl;
        m_temp.clear();
        return 1;
    }
    m_temp.clear();
    return 0;
}

void OutputFile::Discard()
{
    if (m_temp.empty())
        return;
    DeleteFileW(m_temp.c_str());
    m_temp.clear();
}
