// Files: creation dispositions, whole transfers, positioning and size, refusal of anything that
// is not a regular file, and the error codes callers report.
#include "qev/win32.h"

#include "testsupport.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs the Win32-style file and mapping calls against real files in a temporary directory and
// compares results, error codes and bytes on disk. The first tests cover a handle's life: create,
// transfer, seek, cut, close and delete. The later ones cover mapped views, including a file that
// shrinks while it is mapped. Error codes are read straight after the failing call, because a
// later call may replace them. Tests that limit or kill a process do so in a forked child and
// judge it by its wait status.
TEST(Files, WriteReadSeekSizeAndTruncate)
{
    QevTest::TempDir dir;
    std::wstring path = QevTest::Wide(dir / "data.bin");
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The factor 7 is odd, so the byte pattern repeats only every 256 bytes, and data read from an
    // offset wrong by less than that would not compare equal.
    std::vector<unsigned char> data(3 * 1024 * 1024 + 17);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
    EXPECT_EQ(n, data.size());
    LARGE_INTEGER size{}, pos{}, to{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, static_cast<LONGLONG>(data.size()));

    to.QuadPart = 100;
    ASSERT_TRUE(SetFilePointerEx(h, to, &pos, FILE_BEGIN));
    EXPECT_EQ(pos.QuadPart, 100);
    std::vector<unsigned char> back(data.size());
    // Asks for the full size from position 100, which is 100 bytes more than remain.
    ASSERT_TRUE(ReadFile(h, back.data(), static_cast<DWORD>(back.size()), &n, nullptr));
    EXPECT_EQ(n, data.size() - 100); // a read meeting the end succeeds with what was there
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + n, data.begin() + 100));
    // At the end of the file a read still succeeds; the count of 0 is what tells the caller.
    ASSERT_TRUE(ReadFile(h, back.data(), 10, &n, nullptr));
    EXPECT_EQ(n, 0u);

    to.QuadPart = -10;
    ASSERT_TRUE(SetFilePointerEx(h, to, &pos, FILE_END));
    EXPECT_EQ(pos.QuadPart, static_cast<LONGLONG>(data.size()) - 10);
    // The file is cut at the current position, so the seek has to come first: 3145745 bytes less
    // 10 leaves 3145735.
    ASSERT_TRUE(SetEndOfFile(h));
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, static_cast<LONGLONG>(data.size()) - 10);
    to.QuadPart = -1;
    EXPECT_FALSE(SetFilePointerEx(h, to, &pos, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
    // h was checked above, so the expression yields INVALID_HANDLE_VALUE, which CloseHandle must
    // refuse.
    EXPECT_FALSE(CloseHandle(h == INVALID_HANDLE_VALUE ? nullptr : INVALID_HANDLE_VALUE));
}

// The steps build on each other: f.txt keeps its 5 bytes through OPEN_ALWAYS, is emptied by
// CREATE_ALWAYS, is then opened for reading only, and is deleted at the end.
TEST(Files, DispositionsAndErrors)
{
    QevTest::TempDir dir;
    std::wstring path = QevTest::Wide(dir / "f.txt");
    QevTest::WriteFileBytes(dir / "f.txt", "hello", 5);

    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);

    h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The open succeeded; the code only tells the caller that the file was there before.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(h);
    EXPECT_EQ(QevTest::ReadFileBytes(dir / "f.txt").size(), 5u);

    h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(QevTest::ReadFileBytes(dir / "f.txt").size(), 0u);

    // A missing file and a missing directory give different codes, and CREATE_ALWAYS does not
    // create the parent directory.
    struct Case {
        std::string path;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {dir / "missing.vob", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {dir / "nodir/missing.vob", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {dir / "nodir/new.mkv", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {dir.Path().string(), OPEN_EXISTING, ERROR_ACCESS_DENIED}, // a directory
        {"/dev/null", OPEN_EXISTING, ERROR_ACCESS_DENIED},         // a device
    };
    for (const auto& c : cases) {
        h = CreateFileW(QevTest::Wide(c.path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, c.disposition, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }

    std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (DWORD access : {GENERIC_READ, GENERIC_WRITE}) {
        // Neither blocks waiting for the other end, and neither is handed out.
        h = CreateFileW(QevTest::Wide(fifo).c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }

    h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr)); // opened for reading only
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(h);

    EXPECT_TRUE(DeleteFileW(path.c_str()));
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(QevTest::Wide(dir.Path().string()).c_str()) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
}

// The limit holds for a whole process, so a forked child takes it on and the parent can go on
// writing files.
TEST(Files, WriteThatMeetsTheSizeLimitReportsDiskFullAndWhatWasWritten)
{
    // A file-size limit makes the kernel refuse the rest of a write the way a full disk does.
    QevTest::TempDir dir;
    std::wstring path = QevTest::Wide(dir / "limited.bin");
    pid_t pid = fork();
    if (pid == 0) {
        // Crossing the limit raises SIGXFSZ, which would end the child by default. When it is
        // ignored, the write fails with an error instead.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        std::vector<char> data(10000, 'x');
        DWORD n = 0;
        // Of the 10000 bytes only 4096 fit. The call has to fail and still report those 4096 in n.
        BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
        DWORD e = GetLastError();
        // _exit runs no destructors, so the child leaves the temporary directory to the parent,
        // which still reads the file. The exit status carries the verdict, since a failed
        // expectation in the child would not reach the parent.
        _exit(!ok && e == ERROR_DISK_FULL && n == 4096 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(QevTest::ReadFileBytes(dir / "limited.bin").size(), 4096u);
}

// Handles are closed from the outside in: first the file, then the mapping, and the views are
// compared only after both are gone.
TEST(Files, MappingViewsReadTheFileAndOutliveTheirHandles)
{
    QevTest::TempDir dir;
    std::vector<unsigned char> data(3 * QEV_MAPPING_GRANULARITY + 1234);
    // i * 13 alone repeats every 256 bytes. Adding i >> 16 shifts the pattern in each 64 KiB
    // block, so a view of the wrong block would not match.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 13 + (i >> 16));
    QevTest::WriteFileBytes(dir / "m.bin", data.data(), data.size());
    QevTest::WriteFileBytes(dir / "empty.bin", "", 0);
    std::wstring path = QevTest::Wide(dir / "m.bin");
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    // A read-only mapping cannot extend the file, so even one byte more than its size is refused.
    EXPECT_EQ(CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, static_cast<DWORD>(data.size() + 1), nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A size of 0 takes the whole file.
    HANDLE m = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(CloseHandle(h)); // the mapping keeps the file

    struct Case {
        DWORD offset;
        SIZE_T bytes;
        DWORD error; // 0: the view maps
    };
    // The file is 3 granules and 1234 bytes long. The third case therefore ends exactly at its
    // last byte and the fifth one byte beyond it; the fourth starts off a granule boundary, and
    // the last starts past the end.
    const Case cases[] = {
        {0, 0, 0},
        {QEV_MAPPING_GRANULARITY, 100, 0},
        {2 * QEV_MAPPING_GRANULARITY, QEV_MAPPING_GRANULARITY + 1234, 0},
        {100, 10, ERROR_MAPPED_ALIGNMENT},
        {2 * QEV_MAPPING_GRANULARITY, QEV_MAPPING_GRANULARITY + 1235, ERROR_ACCESS_DENIED},
        {4 * QEV_MAPPING_GRANULARITY, 0, ERROR_ACCESS_DENIED},
    };
    std::vector<std::pair<const unsigned char*, const Case*>> views;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        auto* p = static_cast<const unsigned char*>(MapViewOfFile(m, FILE_MAP_READ, 0, c.offset, c.bytes));
        if (c.error) {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(GetLastError(), c.error);
        } else {
            ASSERT_NE(p, nullptr);
            // Keeps a pointer into cases, which outlives the list.
            views.emplace_back(p, &c);
        }
    }
    // The mapping was made with PAGE_READONLY, so it gives no view for writing.
    EXPECT_EQ(MapViewOfFile(m, GENERIC_WRITE, 0, 0, 0), nullptr);
    EXPECT_TRUE(CloseHandle(m)); // the views stay readable
    for (const auto& [p, c] : views) {
        // A length of 0 means from the offset to the end of the file.
        const size_t n = c->bytes ? c->bytes : data.size() - c->offset;
        EXPECT_TRUE(std::equal(p, p + n, data.begin() + c->offset)) << c->offset;
        EXPECT_TRUE(UnmapViewOfFile(p));
    }
    EXPECT_FALSE(UnmapViewOfFile(views.front().first)); // already gone
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);

    std::wstring empty = QevTest::Wide(dir / "empty.bin");
    h = CreateFileW(empty.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // An empty file has nothing to map, and a size of 0 cannot stand for its length, so the
    // mapping itself is refused.
    EXPECT_EQ(CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
    EXPECT_TRUE(CloseHandle(h));
}

namespace {

// A mapped view of the whole of path.
const unsigned char* MapWhole(const std::wstring& path)
{
    // Both handles are closed before returning, so the caller owns just the view and ends it with
    // UnmapViewOfFile. Null means that one of the three steps failed.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    HANDLE m = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
    CloseHandle(h);
    if (!m)
        return nullptr;
    const void* p = MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
    // Closed whether or not the view was mapped, so a failure leaks no handle.
    CloseHandle(m);
    return static_cast<const unsigned char*>(p);
}

} // namespace

// Touching a mapped page that lies wholly past the end of its file raises SIGBUS. A view has to
// turn that into zeros and remember that it happened.
TEST(Files, ViewOfAFileCutShortReadsZerosPastTheCutAndIsMarked)
{
    QevTest::TempDir dir;
    constexpr size_t kSize = 4 * QEV_MAPPING_GRANULARITY;
    constexpr size_t kCut = QEV_MAPPING_GRANULARITY + 100; // within a page: the rest of it reads 0
    std::vector<unsigned char> data(kSize);
    for (size_t i = 0; i < kSize; ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 1) | 1; // never 0
    QevTest::WriteFileBytes(dir / "cut.bin", data.data(), data.size());
    QevTest::WriteFileBytes(dir / "whole.bin", data.data(), data.size());
    const unsigned char* cut = MapWhole(QevTest::Wide(dir / "cut.bin"));
    const unsigned char* whole = MapWhole(QevTest::Wide(dir / "whole.bin"));
    ASSERT_NE(cut, nullptr);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(cut[kSize - 1], data[kSize - 1]); // in the page cache before the cut
    // Asked before the cut, to show that mapping and reading alone do not set the mark.
    EXPECT_FALSE(QevPlatform::IsViewCut(cut));

    // Another descriptor cuts the file, as another process would.
    const int fd = ::open((dir / "cut.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Both views are already mapped at full length, so the cut view now reaches almost three
    // granules past the end of its file.
    ASSERT_EQ(::ftruncate(fd, kCut), 0);
    ::close(fd);

    std::vector<unsigned char> copy(kSize);
    // The page holding the cut is still backed by the file, and its tail reads as 0 without a
    // fault. The pages after it are gone, and reading them faults.
    std::memcpy(copy.data(), cut, kSize); // through every page past the cut: no crash
    EXPECT_TRUE(std::equal(copy.begin(), copy.begin() + kCut, data.begin()));
    // Every byte written was odd, so a 0 here cannot be left over from the file.
    EXPECT_TRUE(std::all_of(copy.begin() + kCut, copy.end(), [](unsigned char c) { return c == 0; }));
    // Comes after the copy, which has touched the missing pages by now.
    EXPECT_TRUE(QevPlatform::IsViewCut(cut));
    EXPECT_FALSE(QevPlatform::IsViewCut(whole)); // the mark is the view's
    EXPECT_TRUE(std::equal(whole, whole + kSize, data.begin()));
    EXPECT_FALSE(QevPlatform::IsViewCut(nullptr));
    EXPECT_TRUE(UnmapViewOfFile(cut));
    EXPECT_TRUE(UnmapViewOfFile(whole));

    // A new view of the cut file starts unmarked.
    const unsigned char* again = MapWhole(QevTest::Wide(dir / "cut.bin"));
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(QevPlatform::IsViewCut(again));
    // The new view was made from the shortened file, so only kCut bytes may be compared.
    EXPECT_TRUE(std::equal(again, again + kCut, data.begin()));
    EXPECT_TRUE(UnmapViewOfFile(again));
}

// The counterpart of the test before: a fault at an address that belongs to no view must keep its
// deadly effect, or real errors would go unnoticed.
TEST(Files, BusErrorOutsideTheViewsStillEndsTheProcess)
{
    QevTest::TempDir dir;
    std::vector<unsigned char> data(2 * QEV_MAPPING_GRANULARITY, 1);
    QevTest::WriteFileBytes(dir / "raw.bin", data.data(), data.size());
    const unsigned char* view = MapWhole(QevTest::Wide(dir / "raw.bin")); // the guard is in place
    ASSERT_NE(view, nullptr);
    // The child inherits the signal handling set up for the view, so the guard is active there
    // too.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A mapping of its own, not a view: its fault is not the guard's to mend.
        const int fd = ::open((dir / "raw.bin").c_str(), O_RDWR);
        void* p = ::mmap(nullptr, data.size(), PROT_READ, MAP_SHARED, fd, 0);
        // The file is cut only after it has been mapped. Exit code 2 marks a failed setup, as
        // distinct from 0 or 1, which mean that the read came back.
        if (fd < 0 || p == MAP_FAILED || ::ftruncate(fd, 0) != 0)
            ::_exit(2);
        // volatile keeps the compiler from dropping the read. The file is now empty, so its former
        // last byte lies on a page with nothing behind it.
        const volatile unsigned char c = static_cast<const volatile unsigned char*>(p)[data.size() - 1];
        ::_exit(c == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The default action ends it with SIGBUS; a sanitizer's handler may abort instead.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_TRUE(WTERMSIG(status) == SIGBUS || WTERMSIG(status) == SIGABRT) << WTERMSIG(status);
    // The child emptied the file under this view too, so it is unmapped without being read.
    EXPECT_TRUE(UnmapViewOfFile(view));
}
