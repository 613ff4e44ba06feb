// Fuzz target: the VOB set's name handling, in the reader (Spindra's file set) and in Torvane's
// input vetting. The input is lines: the first is the name given (UTF-8, taken relative to a
// scratch folder), each further line names a file made in that folder for this run (at most 16,
// '/' and NUL replaced). The set is loaded from the given name; a loaded set must hold its parts
// in the order of their numbers, each once, and read back as the files' bytes end to end. The
// verbose listing vets the same name, and a name the reader accepted must be one the vetting
// calls correct. Names also go through the platform's UTF-8 conversion, which must give back
// the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzzcheck.h"
#include "app/cmdline.h"
#include "qev/versioninfo.h"
#include "vobreader/vobfileset.h"
#include "win32/utf8.h"

QEV_VERSION_INFO()

namespace {

constexpr size_t kMaxFiles = 16;

const std::string& WorkDir()
{
    return FuzzScratchDir("qev-vobset-fuzz");
}

uint8_t FileByte(size_t file, size_t i)
{
    return static_cast<uint8_t>(file * 37 + i * 7 + 1);
}

// The number a part's file name ends in, before its extension.
int PartNumber(const std::wstring& path)
{
    const size_t dot = path.rfind(L'.');
    size_t b = dot;
    while (b > 0 && path[b - 1] >= L'0' && path[b - 1] <= L'9')
        --b;
    FUZZ_CHECK(dot != std::wstring::npos && b < dot);
    return std::stoi(path.substr(b, dot - b));
}

void CheckSet(Spindra::VobFileSet& set, const std::vector<std::string>& made, const std::vector<size_t>& sizes)
{
    const auto& parts = set.Parts();
    FUZZ_CHECK(!parts.empty() && parts.size() <= 99);
    LONGLONG pos = 0;
    std::vector<uint8_t> want;
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto& p = parts[i];
        FUZZ_CHECK(PartNumber(p.m_path) == static_cast<int>(i + 1));
        FUZZ_CHECK(p.m_pos == pos && p.m_hFile);
        // The part is one of the files made for this run.
        const std::string bytes = QevPlatform::WideToUtf8(p.m_path);
        const size_t slash = bytes.rfind('/');
        auto it = std::find(made.begin(), made.end(), bytes.substr(slash + 1));
        FUZZ_CHECK(it != made.end());
        const size_t f = static_cast<size_t>(it - made.begin());
        FUZZ_CHECK(p.m_size == static_cast<LONGLONG>(sizes[f]));
        for (size_t k = 0; k < sizes[f]; ++k)
            want.push_back(FileByte(f, k));
        pos += p.m_size;
    }
    FUZZ_CHECK(set.Length() == pos);
    std::vector<uint8_t> got(want.size() + 1);
    FUZZ_CHECK(set.Read(0, static_cast<LONGLONG>(got.size()), got.data()) == static_cast<LONGLONG>(want.size()));
    got.pop_back();
    FUZZ_CHECK(got == want);
    // A read across a part boundary from the middle.
    if (want.size() > 2) {
        const LONGLONG from = static_cast<LONGLONG>(want.size() / 3);
        std::vector<uint8_t> mid(want.size());
        FUZZ_CHECK(set.Read(from, static_cast<LONGLONG>(mid.size()), mid.data()) ==
                   static_cast<LONGLONG>(want.size()) - from);
        FUZZ_CHECK(std::equal(want.begin() + from, want.end(), mid.begin()));
    }
}

std::wstring Vetting(const std::wstring& input)
{
    std::vector<std::wstring> store = {L"Torvane", L"--list", L"--verbose", input, L"out.mkv"};
    std::vector<wchar_t*> argv;
    for (auto& s : store)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::wostringstream out;
    CommandLine cmd(out);
    cmd.Parse(static_cast<int>(store.size()), argv.data());
    return out.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    lines.push_back(cur);

    for (const std::string& l : lines)
        FUZZ_CHECK(QevPlatform::WideToUtf8(QevPlatform::Utf8ToWide(l)) == l);

    const std::string& dir = WorkDir();
    std::vector<std::string> made;
    std::vector<size_t> sizes;
    for (size_t i = 1; i < lines.size() && made.size() < kMaxFiles; ++i) {
        std::string n = lines[i].substr(0, 200);
        std::replace(n.begin(), n.end(), '/', '_');
        std::replace(n.begin(), n.end(), '\0', '_');
        if (n.empty() || n == "." || n == ".." || std::find(made.begin(), made.end(), n) != made.end())
            continue;
        const size_t f = made.size();
        const size_t len = (f * 53) % 300 + 1;
        std::vector<uint8_t> bytes(len);
        for (size_t k = 0; k < len; ++k)
            bytes[k] = FileByte(f, k);
        const std::string path = dir + "/" + n;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            continue;
        const bool ok = ::write(fd, bytes.data(), len) == static_cast<ssize_t>(len);
        ::close(fd);
        if (!ok)
            std::abort();
        made.push_back(n);
        sizes.push_back(len);
    }

    // The given name, cut at a NUL as a wide string of the API would be.
    const std::string given = lines[0].substr(0, lines[0].find('\0'));
    const std::wstring input = QevPlatform::Utf8ToWide(dir + "/" + given);
    std::wstring full;
    std::size_t filePart = 0;
    bool loaded = false;
    if (SUCCEEDED(Spindra::VobFileSet::FullPath(input.c_str(), full, filePart))) {
        Spindra::VobFileSet set;
        const HRESULT hr = set.Load(full, filePart);
        FUZZ_CHECK(SUCCEEDED(hr) == set.Loaded());
        if (SUCCEEDED(hr)) {
            loaded = true;
            // Only a set in the scratch folder is one of this run's files (".." may lead out).
            if (QevPlatform::WideToUtf8(full.substr(0, filePart)) == dir + "/")
                CheckSet(set, made, sizes);
            FUZZ_CHECK(set.Load(full, filePart) == E_FAIL);
        }
    }
    const std::wstring listing = Vetting(input);
    if (loaded)
        FUZZ_CHECK(listing.find(L"Input filename has correct syntax.\n") != std::wstring::npos);

    for (const std::string& n : made)
        ::unlink((dir + "/" + n).c_str());
    return 0;
}
