// The registry: one hive, HKEY_CLASSES_ROOT, kept in one file.
//
// The file is the truth. Every call looks at the file (a stat, and a reload when another process
// has replaced it), so a reader sees what any process wrote last. A writer takes an exclusive
// lock on a companion ".lock" file, reads the file again under that lock, applies its change,
// writes a temporary file beside it and renames it over the old one: two processes never lose
// each other's keys, and a reader never sees half a file.
//
// The format is text, one key or value per line, with a checksum line at the end:
//     QEVREG 1
//     K CLSID\{...}\InprocServer32
//     S @ /path/to/module.so            (REG_SZ; "@" is the default value)
//     V Merit 4 00006000                (any other type: type number and data in hex)
//     END <keys> <crc32>
// Names escape '%', '@' (when not the default value), blanks, control characters and bytes
// above 0x7E as %XX. A file that does not read back exactly (bad line, missing end, wrong
// checksum) is a damaged hive: every call reports ERROR_BADDB and no writer replaces it, so a
// damaged registry is never silently emptied.
#include "win32/casefold.h"
#include "win32/errors.h"
#include "win32/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace QevPlatform {

namespace {

struct Value {
    std::wstring name;
    DWORD type;
    std::vector<BYTE> data;
};

struct Key {
    std::wstring name;
    std::vector<std::unique_ptr<Key>> children; // ordered without regard to case
    std::vector<Value> values;

    Key* Child(std::wstring_view n) const
    {
        for (const auto& c : children)
            if (EqualNoCase(c->name, n))
                return c.get();
        return nullptr;
    }
    Key* AddChild(const std::wstring& n)
    {
        auto k = std::make_unique<Key>();
        k->name = n;
        auto pos = std::lower_bound(
            children.begin(), children.end(), n,
            [](const std::unique_ptr<Key>& a, const std::wstring& b) { return LessNoCase(a->name, b); });
        return children.insert(pos, std::move(k))->get();
    }
    Value* FindValue(std::wstring_view n)
    {
        for (auto& v : values)
            if (EqualNoCase(v.name, n))
                return &v;
        return nullptr;
    }
};

using KeyPath = std::vector<std::wstring>;

void AddStandardKeys(Key& root)
{
    root.AddChild(L"CLSID");
    root.AddChild(L"Media Type")->AddChild(L"Extensions");
}

Key* Lookup(Key& root, const KeyPath& path)
{
    Key* k = &root;
    for (const auto& p : path) {
        k = k->Child(p);
        if (!k)
            return nullptr;
    }
    return k;
}

// ---------------------------------------------------------------------------------------------
// File format

std::uint32_t Crc32(const std::string& s)
{
    static std::uint32_t table[256] = {};
    static std::once_flag once;
    std::call_once(once, [] {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    });
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s)
        c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

const char kHex[] = "0123456789ABCDEF";

std::string Escape(const std::wstring& w, bool valueName)
{
    if (valueName && w.empty())
        return "@";
    std::string out;
    for (unsigned char b : WideToUtf8(w)) {
        if (b <= 0x20 || b >= 0x7F || b == '%' || b == '@') {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    return out;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool Unescape(const std::string& s, bool valueName, std::wstring& out)
{
    if (valueName && s == "@") {
        out.clear();
        return true;
    }
    std::string bytes;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            bytes.push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size())
            return false;
        int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    out = Utf8ToWide(bytes);
    return true;
}

// A REG_SZ that is exactly one terminated string is written as text; anything else as hex.
bool IsPlainString(const Value& v)
{
    if (v.type != REG_SZ || v.data.size() < sizeof(wchar_t) || v.data.size() % sizeof(wchar_t) != 0)
        return false;
    size_t n = v.data.size() / sizeof(wchar_t);
    const auto* w = reinterpret_cast<const wchar_t*>(v.data.data());
    if (w[n - 1] != 0)
        return false;
    for (size_t i = 0; i + 1 < n; ++i)
        if (w[i] == 0)
            return false;
    return true;
}

void WriteKey(const Key& k, std::string& prefix, std::string& out, size_t& count)
{
    for (const auto& c : k.children) {
        std::string path = prefix.empty() ? Escape(c->name, false) : prefix + "\\" + Escape(c->name, false);
        out += "K " + path + "\n";
        ++count;
        for (const auto& v : c->values) {
            if (IsPlainString(v)) {
                std::wstring text(reinterpret_cast<const wchar_t*>(v.data.data()), v.data.size() / sizeof(wchar_t) - 1);
                // The text keeps its blanks: it runs to the end of the line after one separator.
                out += "S " + Escape(v.name, true) + " " + Escape(text, false) + "\n";
            } else {
                out += "V " + Escape(v.name, true) + " " + std::to_string(v.type) + " ";
                for (BYTE b : v.data) {
                    out.push_back(kHex[b >> 4]);
                    out.push_back(kHex[b & 15]);
                }
                out += "\n";
            }
        }
        WriteKey(*c, path, out, count);
    }
}

std::string Serialise(const Key& root)
{
    std::string out = "QEVREG 1\n";
    size_t count = 0;
    std::string prefix;
    WriteKey(root, prefix, out, count);
    char end[64];
    std::snprintf(end, sizeof(end), "END %zu %08X\n", count, Crc32(out));
    return out + end;
}

std::vector<std::string> SplitFields(const std::string& line)
{
    std::vector<std::string> f;
    size_t i = 0;
    while (i <= line.size()) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos)
            j = line.size();
        f.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    return f;
}

bool Parse(const std::string& text, Key& root)
{
    const std::string header = "QEVREG 1\n";
    if (text.compare(0, header.size(), header) != 0)
        return false;
    size_t endPos = text.rfind("END ");
    if (endPos == std::string::npos || (endPos > 0 && text[endPos - 1] != '\n') || text.back() != '\n')
        return false;
    std::string body = text.substr(0, endPos);
    unsigned long long count = 0;
    unsigned crc = 0;
    char tail = 0;
    if (std::sscanf(text.c_str() + endPos, "END %llu %8X%c", &count, &crc, &tail) != 3 || tail != '\n' ||
        text.find('\n', endPos) != text.size() - 1 || Crc32(body) != crc)
        return false;

    Key* current = nullptr;
    unsigned long long keys = 0;
    size_t pos = header.size();
    while (pos < body.size()) {
        size_t nl = body.find('\n', pos);
        if (nl == std::string::npos)
            return false;
        std::string line = body.substr(pos, nl - pos);
        pos = nl + 1;
        auto f = SplitFields(line);
        if (f[0] == "K" && f.size() == 2) {
            Key* k = &root;
            size_t i = 0;
            const std::string& p = f[1];
            while (i <= p.size()) {
                size_t j = p.find('\\', i);
                if (j == std::string::npos)
                    j = p.size();
                std::wstring name;
                if (j == i || !Unescape(p.substr(i, j - i), false, name))
                    return false;
                // A key name holds no separator and no NUL (no call could name such a key, and
                // the writer would split a separator into two keys): the file is damaged.
                if (name.find_first_of(std::wstring_view(L"\\\0", 2)) != std::wstring::npos)
                    return false;
                Key* c = k->Child(name);
                k = c ? c : k->AddChild(name);
                i = j + 1;
            }
            current = k;
            ++keys;
        } else if (f[0] == "S" && f.size() == 3 && current) {
            Value v;
            std::wstring text;
            if (!Unescape(f[1], true, v.name) || !Unescape(f[2], false, text))
                return false;
            v.type = REG_SZ;
            const auto* b = reinterpret_cast<const BYTE*>(text.c_str());
            v.data.assign(b, b + (text.size() + 1) * sizeof(wchar_t));
            current->values.push_back(std::move(v));
        } else if (f[0] == "V" && f.size() == 4 && current) {
            Value v;
            if (!Unescape(f[1], true, v.name) || f[2].empty() || f[2].size() > 10 || f[3].size() % 2 != 0)
                return false;
            char* e = nullptr;
            unsigned long t = std::strtoul(f[2].c_str(), &e, 10);
            if (*e || t > 0xFFFFFFFFul)
                return false;
            v.type = static_cast<DWORD>(t);
            for (size_t i = 0; i < f[3].size(); i += 2) {
                int hi = HexDigit(f[3][i]), lo = HexDigit(f[3][i + 1]);
                if (hi < 0 || lo < 0)
                    return false;
                v.data.push_back(static_cast<BYTE>(hi * 16 + lo));
            }
            current->values.push_back(std::move(v));
        } else {
            return false;
        }
    }
    return keys == count;
}

// ---------------------------------------------------------------------------------------------
// The file and its cached contents

std::string RegistryPath()
{
    if (const char* e = std::getenv("QEV_REGISTRY"); e && *e)
        return e;
    std::string base;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
        base = x;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            passwd* pw = ::getpwuid(::getuid());
            home = pw ? pw->pw_dir : "/tmp";
        }
        base = std::string(home) + "/.local/share";
    }
    return base + "/qev/registry.qreg";
}

struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const FileId& o) const
    {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FileId Identify(const std::string& path)
{
    FileId id;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.size = st.st_size;
        id.mtime = st.st_mtim;
    }
    return id;
}

struct Store {
    std::recursive_mutex lock;
    std::string path;
    FileId id;
    bool loaded = false;
    DWORD error = ERROR_SUCCESS;
    Key root;
};

Store& TheStore()
{
    static auto* s = new Store();
    return *s;
}

// Reads the file into root; a missing file is the new hive with its standard keys.
DWORD LoadFile(const std::string& path, Key& root, FileId& id)
{
    root = Key();
    for (int attempt = 0; attempt < 3; ++attempt) {
        id = Identify(path);
        if (!id.exists) {
            AddStandardKeys(root);
            return ERROR_SUCCESS;
        }
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                continue; // replaced between stat and open
            return ERROR_CANTREAD;
        }
        std::string text;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof(buf))) != 0) {
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                ::close(fd);
                return ERROR_CANTREAD;
            }
            text.append(buf, static_cast<size_t>(n));
        }
        struct stat st;
        ::fstat(fd, &st);
        ::close(fd);
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.size = st.st_size;
        id.mtime = st.st_mtim;
        return Parse(text, root) ? ERROR_SUCCESS : ERROR_BADDB;
    }
    return ERROR_CANTREAD;
}

// A thread's batch of changes (see RegBeginBatch): a working copy that the thread reads and
// changes, and the changes themselves, replayed on the file's hive at commit. The changes capture
// what they need by value, so they can run again long after the call that made them.
struct Batch {
    bool active = false;
    DWORD error = ERROR_SUCCESS; // the hive could not be read: every call of the batch fails so
    Key working;
    std::vector<std::function<DWORD(Key&)>> changes;
};
thread_local Batch t_batch;
thread_local bool t_replaying = false; // handles may be closed by then: their checks are skipped

// The current hive for reading; the store's lock must be held.
DWORD Current(Store& s, Key*& root)
{
    if (t_batch.active) {
        root = &t_batch.working;
        return t_batch.error;
    }
    std::string path = RegistryPath();
    FileId id = Identify(path);
    if (!s.loaded || path != s.path || !(id == s.id)) {
        s.path = path;
        s.error = LoadFile(path, s.root, s.id);
        s.loaded = true;
    }
    root = &s.root;
    return s.error;
}

void MakeParents(const std::string& path)
{
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/') {
            std::string dir = path.substr(0, i);
            ::mkdir(dir.c_str(), 0777);
        }
    }
}

bool WriteAll(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

constexpr DWORD kUnchanged = 0xFFFFFFFFu;

// What a user can act on (no permission, no room) keeps its own code; anything else is a write
// failure of the registry.
DWORD WriteError(int e)
{
    DWORD w = Win32ErrorFromErrno(e);
    return w == ERROR_ACCESS_DENIED || w == ERROR_DISK_FULL ? w : ERROR_CANTWRITE;
}

// Applies a change under the file lock to the hive as it is in the file now. The change returns
// ERROR_SUCCESS to have the hive written, kUnchanged when nothing needs writing, or an error.
DWORD Modify(const std::function<DWORD(Key&)>& change)
{
    Store& s = TheStore();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (t_batch.active) {
        if (t_batch.error != ERROR_SUCCESS)
            return t_batch.error;
        const DWORD r = change(t_batch.working);
        if (r == ERROR_SUCCESS)
            t_batch.changes.push_back(change);
        return r == kUnchanged ? ERROR_SUCCESS : r;
    }
    std::string path = RegistryPath();
    MakeParents(path);
    std::string lockPath = path + ".lock";
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lockFd < 0)
        return WriteError(errno);
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); } // closing drops the lock
    } unlock{lockFd};
    while (::flock(lockFd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return ERROR_CANTWRITE;
    }

    s.path = path;
    s.loaded = true;
    s.error = LoadFile(path, s.root, s.id);
    if (s.error != ERROR_SUCCESS)
        return s.error;
    // The change works on the store's copy; a failed change or write reloads it from the file.
    DWORD r = change(s.root);
    if (r == kUnchanged)
        return ERROR_SUCCESS;
    if (r != ERROR_SUCCESS) {
        s.loaded = false;
        return r;
    }
    std::string text = Serialise(s.root);
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
    int e = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        s.loaded = false;
        return WriteError(e);
    }
    s.id = Identify(path);
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Handles

struct KeyHandle {
    static constexpr std::uint32_t kTag = 0x51524B48u; // "QRKH"
    std::uint32_t tag = kTag;
    KeyPath path;
};

bool IsRoot(HKEY h)
{
    return h == HKEY_CLASSES_ROOT;
}

// The path a handle names, or false when it names none.
bool HandlePath(HKEY h, KeyPath& out)
{
    if (IsRoot(h)) {
        out.clear();
        return true;
    }
    auto bits = reinterpret_cast<std::uintptr_t>(h);
    // The platform's other predefined keys (0x80000001...) name no hive here.
    if (!h || bits % alignof(KeyHandle) != 0 || (bits >= 0x80000000u && bits < 0x80000100u))
        return false;
    auto* k = reinterpret_cast<KeyHandle*>(h);
    if (k->tag != KeyHandle::kTag)
        return false;
    out = k->path;
    return true;
}

// Splits "a\b\c"; empty components (doubled or trailing separators) are skipped.
KeyPath SplitSubKey(LPCWSTR sub)
{
    KeyPath parts;
    if (!sub)
        return parts;
    std::wstring s = sub;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find(L'\\', i);
        if (j == std::wstring::npos)
            j = s.size();
        if (j > i)
            parts.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

LSTATUS Resolve(HKEY h, LPCWSTR sub, KeyPath& full)
{
    if (!HandlePath(h, full))
        return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    for (auto& p : SplitSubKey(sub))
        full.push_back(std::move(p));
    return ERROR_SUCCESS;
}

HKEY NewHandle(const KeyPath& path)
{
    auto* k = new (std::nothrow) KeyHandle();
    if (!k)
        return nullptr;
    k->path = path;
    return reinterpret_cast<HKEY>(k);
}

// The key behind a handle must still exist.
LSTATUS CheckHandleKey(Key& root, HKEY h)
{
    KeyPath own;
    HandlePath(h, own);
    return Lookup(root, own) ? ERROR_SUCCESS : static_cast<LSTATUS>(ERROR_KEY_DELETED);
}

// Runs `read` on the hive as it is now, under the store's lock, with the key at `path` - null when
// it is not there (another process may have deleted it since a handle to it was opened).
template <class Read> LSTATUS ReadKey(const KeyPath& path, Read read)
{
    Store& s = TheStore();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    Key* root;
    if (DWORD e = Current(s, root))
        return static_cast<LSTATUS>(e);
    return read(Lookup(*root, path));
}

} // namespace

} // namespace QevPlatform

using namespace QevPlatform;

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                        PHKEY phkResult, LPDWORD lpdwDisposition)
{
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyPath full;
    if (LSTATUS r = Resolve(hKey, lpSubKey, full))
        return r;
    bool created = false;
    return ReadKey(full, [&](Key* existing) -> LSTATUS {
        if (!existing) {
            DWORD e = Modify([full, hKey, createdOut = &created](Key& r) -> DWORD {
                if (LSTATUS c = t_replaying ? ERROR_SUCCESS : CheckHandleKey(r, hKey))
                    return static_cast<DWORD>(c);
                Key* k = &r;
                bool added = false;
                for (const auto& p : full) {
                    Key* c = k->Child(p);
                    if (!c) {
                        c = k->AddChild(p);
                        added = true;
                    }
                    k = c;
                }
                if (!t_replaying)
                    *createdOut = added;
                return added ? ERROR_SUCCESS : kUnchanged;
            });
            if (e)
                return static_cast<LSTATUS>(e);
        }
        HKEY h = NewHandle(full);
        if (!h)
            return ERROR_NOT_ENOUGH_MEMORY;
        *phkResult = h;
        if (lpdwDisposition)
            *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult)
{
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyPath full;
    if (LSTATUS r = Resolve(hKey, lpSubKey, full))
        return r;
    return ReadKey(full, [&](Key* k) -> LSTATUS {
        if (!k)
            return ERROR_FILE_NOT_FOUND;
        HKEY h = NewHandle(full);
        if (!h)
            return ERROR_NOT_ENOUGH_MEMORY;
        *phkResult = h;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegCloseKey(HKEY hKey)
{
    if (IsRoot(hKey))
        return ERROR_SUCCESS;
    KeyPath p;
    if (!HandlePath(hKey, p))
        return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    auto* k = reinterpret_cast<KeyHandle*>(hKey);
    k->tag = 0;
    delete k;
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    KeyPath full;
    if (LSTATUS r = Resolve(hKey, nullptr, full))
        return r;
    if (!lpData && cbData > 0)
        return ERROR_INVALID_PARAMETER;
    std::wstring name = lpValueName ? lpValueName : L"";
    std::vector<BYTE> data(lpData, lpData + cbData);
    DWORD e = Modify([full, name, dwType, data](Key& root) -> DWORD {
        Key* k = Lookup(root, full);
        if (!k)
            return ERROR_KEY_DELETED;
        Value* v = k->FindValue(name);
        if (!v) {
            k->values.push_back(Value{name, dwType, {}});
            v = &k->values.back();
        }
        v->type = dwType;
        v->data = data;
        return ERROR_SUCCESS;
    });
    return static_cast<LSTATUS>(e);
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    KeyPath full;
    if (LSTATUS r = Resolve(hKey, nullptr, full))
        return r;
    if (lpData && !lpcbData)
        return ERROR_INVALID_PARAMETER;
    return ReadKey(full, [&](Key* k) -> LSTATUS {
        if (!k)
            return ERROR_KEY_DELETED;
        Value* v = k->FindValue(lpValueName ? lpValueName : L"");
        if (!v)
            return ERROR_FILE_NOT_FOUND;
        if (lpType)
            *lpType = v->type;
        auto size = static_cast<DWORD>(v->data.size());
        if (!lpcbData)
            return ERROR_SUCCESS;
        if (lpData) {
            if (*lpcbData < size) {
                *lpcbData = size;
                return ERROR_MORE_DATA;
            }
            std::copy(v->data.begin(), v->data.end(), lpData);
        }
        *lpcbData = size;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
    KeyPath full;
    if (LSTATUS r = Resolve(hKey, nullptr, full))
        return r;
    std::wstring name = lpValueName ? lpValueName : L"";
    return static_cast<LSTATUS>(Modify([full, name](Key& root) -> DWORD {
        Key* k = Lookup(root, full);
        if (!k)
            return ERROR_KEY_DELETED;
        for (auto it = k->values.begin(); it != k->values.end(); ++it)
            if (EqualNoCase(it->name, name)) {
                k->values.erase(it);
                return ERROR_SUCCESS;
            }
        return ERROR_FILE_NOT_FOUND;
    }));
}

static LSTATUS DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool recursive)
{
    KeyPath full;
    if (LSTATUS r = Resolve(hKey, lpSubKey, full))
        return r;
    if (full.empty())
        return ERROR_ACCESS_DENIED; // the hive's root stays
    return static_cast<LSTATUS>(Modify([full, recursive](Key& root) -> DWORD {
        KeyPath parentPath(full.begin(), full.end() - 1);
        Key* parent = Lookup(root, parentPath);
        Key* k = parent ? parent->Child(full.back()) : nullptr;
        if (!k)
            return ERROR_FILE_NOT_FOUND;
        if (!recursive && !k->children.empty())
            return ERROR_ACCESS_DENIED; // as on the platform: only a key without subkeys goes
        auto& c = parent->children;
        c.erase(std::find_if(c.begin(), c.end(), [k](const std::unique_ptr<Key>& p) { return p.get() == k; }));
        return ERROR_SUCCESS;
    }));
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey)
{
    if (!lpSubKey)
        return ERROR_INVALID_PARAMETER;
    return DeleteKey(hKey, lpSubKey, false);
}

LSTATUS SHDeleteKeyW(HKEY hkey, LPCWSTR pszSubKey)
{
    return DeleteKey(hkey, pszSubKey, true);
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR lpClass,
                      LPDWORD lpcchClass, FILETIME* lpftLastWriteTime)
{
    if (!lpName || !lpcchName)
        return ERROR_INVALID_PARAMETER;
    KeyPath full;
    if (LSTATUS r = Resolve(hKey, nullptr, full))
        return r;
    return ReadKey(full, [&](Key* k) -> LSTATUS {
        if (!k)
            return ERROR_KEY_DELETED;
        if (dwIndex >= k->children.size())
            return ERROR_NO_MORE_ITEMS;
        const std::wstring& name = k->children[dwIndex]->name;
        if (*lpcchName <= name.size())
            return ERROR_MORE_DATA;
        name.copy(lpName, name.size());
        lpName[name.size()] = 0;
        *lpcchName = static_cast<DWORD>(name.size());
        if (lpClass && lpcchClass && *lpcchClass > 0)
            lpClass[0] = 0;
        if (lpcchClass)
            *lpcchClass = 0;
        if (lpftLastWriteTime)
            *lpftLastWriteTime = FILETIME{0, 0};
        return ERROR_SUCCESS;
    });
}

std::wstring QevPlatform::RegistryFilePath()
{
    return Utf8ToWide(RegistryPath());
}

LSTATUS QevPlatform::RegBeginBatch()
{
    Store& s = TheStore();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (t_batch.active)
        return ERROR_INVALID_PARAMETER;
    Key* root;
    const DWORD e = Current(s, root);
    t_batch = Batch();
    t_batch.error = e;
    // A copy through the file form, which the hive has read back from already.
    if (e == ERROR_SUCCESS && !Parse(Serialise(*root), t_batch.working))
        t_batch.error = ERROR_BADDB;
    t_batch.active = true;
    return ERROR_SUCCESS;
}

LSTATUS QevPlatform::RegCommitBatch()
{
    Store& s = TheStore();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (!t_batch.active)
        return ERROR_INVALID_PARAMETER;
    Batch batch = std::move(t_batch);
    t_batch = Batch();
    if (batch.error != ERROR_SUCCESS)
        return static_cast<LSTATUS>(batch.error);
    if (batch.changes.empty())
        return ERROR_SUCCESS;
    t_replaying = true;
    const DWORD e = Modify([&batch](Key& root) -> DWORD {
        bool changed = false;
        for (const auto& change : batch.changes) {
            const DWORD r = change(root);
            if (r == kUnchanged)
                continue;
            if (r != ERROR_SUCCESS)
                return r;
            changed = true;
        }
        return changed ? ERROR_SUCCESS : kUnchanged;
    });
    t_replaying = false;
    return static_cast<LSTATUS>(e);
}

void QevPlatform::RegAbandonBatch()
{
    Store& s = TheStore();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    t_batch = Batch();
}
