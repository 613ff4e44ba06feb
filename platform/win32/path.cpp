// Full paths and the case-insensitive search of one directory.
#include "win32/casefold.h"
#include "win32/errors.h"
#include "win32/kobject.h"
#include "win32/utf8.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QevPlatform {

namespace {

// Built once, on the first call, since a function-local static is initialised under the language's
// own guard. Naming the locale keeps folding independent of whatever setlocale has chosen for the
// process. If neither locale can be made, the result is null and FoldCase returns non-ASCII
// characters unchanged.
locale_t CaseLocale()
{
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return loc;
}

} // namespace

// Folds one character to one character, so a folded name keeps its length; EqualNoCase and Match
// depend on this. ASCII is answered without touching the locale.
wchar_t FoldCase(wchar_t c)
{
    if (c < 0x80)
        return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
    if (c >= 0xDC80 && c <= 0xDCFF)
        return c; // a raw byte of a non-UTF-8 name folds to itself
    locale_t l = CaseLocale();
    return l ? static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), l)) : c;
}

bool EqualNoCase(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i]))
            return false;
    return true;
}

bool LessNoCase(std::wstring_view a, std::wstring_view b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        wchar_t x = FoldCase(a[i]), y = FoldCase(b[i]);
        if (x != y)
            return x < y;
    }
    // A name that is a prefix of the other sorts first. Names equal after folding fall back to the
    // exact comparison, so "Readme" comes before "readme" ('R' is 0x52, 'r' 0x72) and the sorted
    // order does not depend on the order of the input.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

namespace {

std::wstring CurrentDirectory()
{
    std::string buf(256, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size()))
            return Utf8ToWide(buf.c_str());
        // Only a buffer that is too small is worth another try, with 512 after 256 and so on.
        // Other failures give an empty string, and the callers turn errno into the last error.
        if (errno != ERANGE)
            return std::wstring();
        buf.resize(buf.size() * 2);
    }
}

// Lexical normalisation, as the platform does it: "." goes, ".." takes the previous component
// (never above the root), repeated separators collapse, a trailing '/' stays.
std::wstring Normalise(const std::wstring& absolute)
{
    std::vector<std::wstring> parts;
    size_t i = 0;
    // Example: "/a/./b//../c/" pushes a and b, skips "." and the empty part, pops b at "..",
    // pushes c, and comes out as "/a/c/".
    while (i < absolute.size()) {
        size_t j = absolute.find(L'/', i);
        if (j == std::wstring::npos)
            j = absolute.size();
        std::wstring part = absolute.substr(i, j - i);
        if (part == L"..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != L".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::wstring out;
    for (const auto& p : parts)
        out += L"/" + p;
    bool trailing = !absolute.empty() && absolute.back() == L'/';
    // One test covers both cases, so the root gets a single slash: "/" and "/.." both give "/".
    if (out.empty() || trailing)
        out += L"/";
    return out;
}

// '?' is exactly one character, '*' any run; letters compare without regard to case.
bool Match(const wchar_t* p, const wchar_t* n)
{
    // star is the latest '*' and resume the place in the name where its run currently ends. On a
    // mismatch the run grows by one character and matching restarts after the star. With "*ab"
    // against "aab", 'b' fails on the second 'a', resume moves to 1, and "ab" then matches.
    const wchar_t* star = nullptr;
    const wchar_t* resume = nullptr;
    while (*n) {
        // The star is tested before the literal comparison, because a file name may itself contain
        // '*'.
        if (*p == L'*') {
            star = p++;
            resume = n;
        } else if (*p == L'?' || (*p && FoldCase(*p) == FoldCase(*n))) {
            ++p;
            ++n;
        } else if (star) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match an empty run, so "a*" accepts "a".
    while (*p == L'*')
        ++p;
    return *p == 0;
}

constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ull;

FILETIME ToFileTime(const timespec& ts)
{
    // FILETIME counts units of 100 ns: 1 s and 500 ns past the epoch adds 10000005. A negative
    // tv_sec wraps in the unsigned arithmetic and still lands before the epoch value.
    ULONGLONG t = kUnixEpochAsFileTime + static_cast<ULONGLONG>(ts.tv_sec) * 10000000ull +
                  static_cast<ULONGLONG>(ts.tv_nsec) / 100u;
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

struct FoundEntry {
    std::wstring name;
    DWORD attributes;
    ULONGLONG size;
    FILETIME created, accessed, written;
};

// Holds the whole listing, taken when the search begins, so later changes to the directory do not
// show. m_next is the index of the entry to hand out next.
class FindObject final : public KernelObject {
public:
    FindObject() : KernelObject(ObjectKind::Find) {}
    std::vector<FoundEntry> m_entries;
    size_t m_next = 0;
};

void Fill(const FoundEntry& e, WIN32_FIND_DATAW* d)
{
    std::memset(d, 0, sizeof(*d));
    d->dwFileAttributes = e.attributes;
    d->ftCreationTime = e.created;
    d->ftLastAccessTime = e.accessed;
    d->ftLastWriteTime = e.written;
    d->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
    d->nFileSizeLow = static_cast<DWORD>(e.size);
    // copy writes no terminator; the zeroed structure supplies it, which needs a name shorter than
    // MAX_PATH, as FindFirstFileW ensures.
    e.name.copy(d->cFileName, e.name.size());
}

} // namespace

} // namespace QevPlatform

using namespace QevPlatform;

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer)
{
    std::wstring cwd = CurrentDirectory();
    if (cwd.empty())
        return FailFromErrno();
    // The two results differ by the terminator: a path of 4 characters needs a buffer of 5, so a
    // length of 4 returns 5 and writes nothing, while success returns 4.
    if (nBufferLength <= cwd.size() || !lpBuffer)
        return static_cast<DWORD>(cwd.size() + 1);
    cwd.copy(lpBuffer, cwd.size());
    lpBuffer[cwd.size()] = 0;
    return static_cast<DWORD>(cwd.size());
}

DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart)
{
    if (lpFilePart)
        *lpFilePart = nullptr;
    if (!lpFileName || !*lpFileName) {
        SetLastError(lpFileName ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring path = lpFileName;
    if (path[0] != L'/') {
        std::wstring cwd = CurrentDirectory();
        if (cwd.empty()) {
            FailFromErrno();
            return 0;
        }
        // With the root as current directory this doubles the slash, which Normalise collapses.
        path = cwd + L"/" + path;
    }
    std::wstring full = Normalise(path);
    if (nBufferLength <= full.size() || !lpBuffer)
        return static_cast<DWORD>(full.size() + 1);
    full.copy(lpBuffer, full.size());
    lpBuffer[full.size()] = 0;
    // Points into the caller's buffer: at "b" for "/a/b". A path ending in a slash has no file
    // part and leaves the pointer null.
    if (lpFilePart && full.back() != L'/')
        *lpFilePart = lpBuffer + full.find_last_of(L'/') + 1;
    return static_cast<DWORD>(full.size());
}

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData)
{
    if (!lpFileName || !lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::wstring spec = lpFileName;
    size_t slash = spec.find_last_of(L'/');
    // "x*" searches ".", "/x*" searches "/", and "a/x*" searches "a".
    std::wstring dir = slash == std::wstring::npos ? L"." : (slash == 0 ? L"/" : spec.substr(0, slash));
    std::wstring pattern = slash == std::wstring::npos ? spec : spec.substr(slash + 1);
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The platform's "*.*" means every name, dotted or not.
    if (pattern == L"*.*")
        pattern = L"*";

    std::string dirPath = WideToUtf8(dir);
    DIR* d = ::opendir(dirPath.c_str());
    if (!d) {
        DWORD e = Win32ErrorFromErrno(errno);
        // A missing directory is a path error; file-not-found is kept for a directory where
        // nothing matches.
        SetLastError(e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e);
        return INVALID_HANDLE_VALUE;
    }
    auto* find = new (std::nothrow) FindObject();
    if (!find) {
        ::closedir(d);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // The descriptor belongs to d and goes with closedir. Lookups relative to it stay in the
    // opened directory even if its path is renamed meanwhile.
    int dfd = ::dirfd(d);
    errno = 0;
    while (dirent* de = ::readdir(d)) {
        std::string raw = de->d_name;
        if (raw == "." || raw == "..")
            continue;
        std::wstring name = Utf8ToWide(raw);
        // A name the find data cannot hold whole is left out rather than handed out cut short.
        if (name.size() >= MAX_PATH || !Match(pattern.c_str(), name.c_str()))
            continue;
        struct stat st;
        // The first call follows a symbolic link and describes its target; the second describes
        // the link itself when the target is missing.
        if (::fstatat(dfd, de->d_name, &st, 0) != 0 && ::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // vanished since it was listed
        FoundEntry e;
        e.name = name;
        e.attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
        // Only a refusal of permission marks the entry read-only; other failures, such as a
        // dangling link, do not.
        if (::faccessat(dfd, de->d_name, W_OK, 0) != 0 && errno == EACCES)
            e.attributes |= FILE_ATTRIBUTE_READONLY;
        if (e.attributes == 0)
            e.attributes = FILE_ATTRIBUTE_NORMAL;
        e.size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
        // st_ctim is the time of the last status change; struct stat carries no creation time.
        e.created = ToFileTime(st.st_ctim);
        e.accessed = ToFileTime(st.st_atim);
        e.written = ToFileTime(st.st_mtim);
        find->m_entries.push_back(std::move(e));
    }
    ::closedir(d);
    if (find->m_entries.empty()) {
        find->Release();
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Directory order on Linux is arbitrary; the platform's file systems list names sorted.
    std::sort(find->m_entries.begin(), find->m_entries.end(),
              [](const FoundEntry& x, const FoundEntry& y) { return LessNoCase(x.name, y.name); });
    Fill(find->m_entries[0], lpFindFileData);
    find->m_next = 1;
    return find->ToHandle();
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData)
{
    auto* find = HandleAs<FindObject>(hFindFile, ObjectKind::Find);
    if (!find)
        return FALSE;
    if (!lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // m_next stays at the end, so further calls keep giving the same answer.
    if (find->m_next >= find->m_entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    Fill(find->m_entries[find->m_next++], lpFindFileData);
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile)
{
    auto* find = HandleAs<FindObject>(hFindFile, ObjectKind::Find);
    if (!find)
        return FALSE;
    // Drops the reference the object was created with, which the handle stands for; the handle
    // must not be used afterwards.
    find->Release();
    return TRUE;
}
