// File Source (Async.): Load and its errors, SyncRead at the edges of the file, requests by sample
// with WaitForNext and flushing, lent spans (at the edges of views and of the file, views held
// while lent, a file cut short under a span), and many threads reading and borrowing at once.
#include <atomic>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "qev/dshowext.h"
#include "testsupport.h"

namespace {

struct Com {
    Com() { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    ~Com() { CoUninitialize(); }
};

constexpr LONGLONG kUnits = 10000000;

struct Reader {
    IBaseFilter* filter = nullptr;
    IFileSourceFilter* source = nullptr;
    IPin* pin = nullptr;
    IAsyncReader* reader = nullptr;
    IQevLendingReader* lender = nullptr;

    Reader()
    {
        EXPECT_EQ(CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_ALL, IID_IBaseFilter,
                                   reinterpret_cast<void**>(&filter)),
                  S_OK);
        filter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source));
        IEnumPins* e = nullptr;
        filter->EnumPins(&e);
        EXPECT_EQ(e->Next(1, &pin, nullptr), S_OK); // the pin exists from creation
        e->Release();
        pin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&reader));
        EXPECT_EQ(pin->QueryInterface(IID_IQevLendingReader, reinterpret_cast<void**>(&lender)), S_OK);
    }
    ~Reader()
    {
        lender->Release();
        reader->Release();
        pin->Release();
        source->Release();
        EXPECT_EQ(filter->Release(), 0u);
    }
    HRESULT Load(const std::string& path, const AM_MEDIA_TYPE* pmt = nullptr)
    {
        std::wstring w(path.begin(), path.end());
        return source->Load(w.c_str(), pmt);
    }
};

std::vector<BYTE> Pattern(size_t n)
{
    std::vector<BYTE> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<BYTE>((i * 2654435761u) >> 13);
    return v;
}

TEST(AsyncReader, LoadRefusesWhatItCannotServe)
{
    Com com;
    QevTest::TempDir dir;
    struct Case {
        const char* what;
        std::string path;
        HRESULT expect;
    };
    const Case cases[] = {
        {"missing file", dir / "none.vob", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {"missing folder", dir / "no/none.vob", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
        {"a folder", dir.Path().string(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reader r;
        EXPECT_EQ(r.Load(c.path), c.expect);
        LPOLESTR name = nullptr;
        EXPECT_EQ(r.source->GetCurFile(&name, nullptr), S_FALSE);
        LONGLONG total, avail;
        EXPECT_TRUE(FAILED(r.reader->Length(&total, &avail)));
    }
}

TEST(AsyncReader, OffersTheLoadedSubtypeAndServesSyncReadsAtTheEdges)
{
    Com com;
    QevTest::TempDir dir;
    const std::vector<BYTE> data = Pattern(100000);
    const std::string path = dir / "VTS_01_1.VOB";
    QevTest::WriteFileBytes(path, data.data(), data.size());
    Reader r;
    AM_MEDIA_TYPE given = {};
    given.majortype = MEDIATYPE_Stream;
    given.subtype = MEDIASUBTYPE_MPEG2_PROGRAM;
    ASSERT_EQ(r.Load(path, &given), S_OK);
    EXPECT_EQ(r.Load(path), E_UNEXPECTED);

    IEnumMediaTypes* types = nullptr;
    ASSERT_EQ(r.pin->EnumMediaTypes(&types), S_OK);
    AM_MEDIA_TYPE* mt = nullptr;
    ASSERT_EQ(types->Next(1, &mt, nullptr), S_OK);
    EXPECT_TRUE(mt->majortype == MEDIATYPE_Stream && mt->subtype == MEDIASUBTYPE_MPEG2_PROGRAM);
    CoTaskMemFree(mt->pbFormat);
    CoTaskMemFree(mt);
    types->Release();

    LONGLONG total = 0, avail = 0;
    ASSERT_EQ(r.reader->Length(&total, &avail), S_OK);
    EXPECT_EQ(total, 100000);
    EXPECT_EQ(avail, total);

    struct Case {
        LONGLONG pos;
        LONG len;
        HRESULT expect;
        size_t valid; // bytes that must match the file
    };
    const Case cases[] = {
        {0, 4096, S_OK, 4096},
        {99990, 10, S_OK, 10},                                // up to the last byte
        {99990, 20, S_FALSE, 10},                             // short at the end
        {100000, 1, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), 0}, // past the end
        {5, 0, S_OK, 0},
        {-1, 4, E_INVALIDARG, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pos);
        std::vector<BYTE> buf(static_cast<size_t>(c.len) + 1, 0xEE);
        EXPECT_EQ(r.reader->SyncRead(c.pos, c.len, buf.data()), c.expect);
        for (size_t i = 0; i < c.valid; ++i)
            ASSERT_EQ(buf[i], data[static_cast<size_t>(c.pos) + i]);
    }
}

TEST(AsyncReader, RequestsComeBackThroughWaitForNextAndFlushEndsTheWait)
{
    Com com;
    QevTest::TempDir dir;
    const std::vector<BYTE> data = Pattern(10000);
    const std::string path = dir / "in.bin";
    QevTest::WriteFileBytes(path, data.data(), data.size());
    Reader r;
    ASSERT_EQ(r.Load(path), S_OK);
    ALLOCATOR_PROPERTIES props = {3, 4096, 1, 0};
    IMemAllocator* alloc = nullptr;
    ASSERT_EQ(r.reader->RequestAllocator(nullptr, &props, &alloc), S_OK);
    ASSERT_EQ(alloc->Commit(), S_OK);

    // Two requests, the second running past the end of the file.
    const LONGLONG starts[2] = {0, 8192};
    for (int i = 0; i < 2; ++i) {
        IMediaSample* s = nullptr;
        ASSERT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
        REFERENCE_TIME t0 = starts[i] * kUnits, t1 = (starts[i] + 4096) * kUnits;
        s->SetTime(&t0, &t1);
        ASSERT_EQ(r.reader->Request(s, 100 + i), S_OK);
        s->Release(); // the reader holds it until WaitForNext hands it back
    }
    for (int i = 0; i < 2; ++i) {
        IMediaSample* s = nullptr;
        DWORD_PTR user = 0;
        HRESULT hr = r.reader->WaitForNext(1000, &s, &user);
        ASSERT_TRUE(s);
        EXPECT_EQ(user, static_cast<DWORD_PTR>(100 + i));
        EXPECT_EQ(hr, i == 0 ? S_OK : S_FALSE);
        LONG n = s->GetActualDataLength();
        EXPECT_EQ(n, i == 0 ? 4096 : 10000 - 8192);
        BYTE* p = nullptr;
        s->GetPointer(&p);
        EXPECT_EQ(std::memcmp(p, data.data() + starts[i], static_cast<size_t>(n)), 0);
        s->Release();
    }
    IMediaSample* s = nullptr;
    DWORD_PTR user = 0;
    EXPECT_EQ(r.reader->WaitForNext(50, &s, &user), VFW_E_TIMEOUT);

    // A flush wakes a waiting caller.
    QevTest::Waiter waiting;
    std::thread flusher([&] {
        EXPECT_TRUE(waiting.WaitUntilWaiting());
        r.reader->BeginFlush();
    });
    waiting.Announce();
    EXPECT_EQ(r.reader->WaitForNext(INFINITE, &s, &user), VFW_E_WRONG_STATE);
    EXPECT_EQ(s, nullptr);
    flusher.join();
    ASSERT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    REFERENCE_TIME t0 = 0, t1 = 10 * kUnits;
    s->SetTime(&t0, &t1);
    EXPECT_EQ(r.reader->Request(s, 0), VFW_E_WRONG_STATE);
    EXPECT_EQ(r.reader->EndFlush(), S_OK);
    EXPECT_EQ(r.reader->SyncReadAligned(s), S_OK);
    EXPECT_EQ(s->GetActualDataLength(), 10);
    s->Release();
    alloc->Decommit();
    alloc->Release();
}

constexpr LONGLONG kView = 16 * 1024 * 1024; // the reader's view size

BYTE PatternAt(LONGLONG pos)
{
    return static_cast<BYTE>((static_cast<size_t>(pos) * 2654435761u) >> 13);
}

// Whether n bytes at p are Pattern's bytes at pos.
bool IsPatternAt(const BYTE* p, LONGLONG pos, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != PatternAt(pos + static_cast<LONGLONG>(i)))
            return false;
    return true;
}

// A file of `size` bytes of which only the ranges (position, length) hold Pattern's bytes, the
// rest a hole: tests over many views need not write them whole.
void WriteSparse(const std::string& path, LONGLONG size, const std::vector<std::pair<LONGLONG, size_t>>& ranges)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    for (const auto& [pos, n] : ranges) {
        std::vector<BYTE> b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = PatternAt(pos + static_cast<LONGLONG>(i));
        ASSERT_EQ(::pwrite(fd, b.data(), n, pos), static_cast<ssize_t>(n));
    }
    ::close(fd);
}

TEST(AsyncReader, LendsSpansWithinAViewOfTheFile)
{
    Com com;
    QevTest::TempDir dir;
    const LONGLONG size = kView + 100000;
    const std::string path = dir / "in.bin";
    WriteSparse(path, size, {{0, 4096}, {kView - 10, 1010}, {size - 10, 10}});
    Reader r;
    const BYTE* p = nullptr;
    void* token = nullptr;
    EXPECT_EQ(r.lender->LendSpan(0, 10, &p, &token), E_UNEXPECTED) << "nothing loaded";
    ASSERT_EQ(r.Load(path), S_OK);
    struct Case {
        const char* what;
        LONGLONG pos;
        LONG cb;
        HRESULT expect;
    };
    const Case cases[] = {
        {"the start", 0, 4096, S_OK},
        {"up to a view's edge", kView - 10, 10, S_OK},
        {"across a view's edge", kView - 10, 11, S_FALSE},
        {"from a view's edge", kView, 1000, S_OK},
        {"up to the last byte", size - 10, 10, S_OK},
        {"past the end", size - 10, 11, S_FALSE},
        {"beyond the end", size, 1, S_FALSE},
        {"nothing", 5, 0, S_FALSE},
        {"a negative position", -1, 4, E_INVALIDARG},
        {"a negative size", 0, -1, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p = reinterpret_cast<const BYTE*>(1);
        token = &token;
        EXPECT_EQ(r.lender->LendSpan(c.pos, c.cb, &p, &token), c.expect);
        if (c.expect != S_OK) {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(token, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(IsPatternAt(p, c.pos, static_cast<size_t>(c.cb)));
        EXPECT_EQ(r.lender->ReturnSpan(token), S_OK);
    }
    EXPECT_EQ(r.lender->LendSpan(0, 1, nullptr, &token), E_POINTER);
    EXPECT_EQ(r.lender->LendSpan(0, 1, &p, nullptr), E_POINTER);
    EXPECT_EQ(r.lender->ReturnSpan(nullptr), E_POINTER);
}

// A view with a span out is not replaced: with every view lent, one more span is refused and
// reads elsewhere still come right (through the file), and the spans keep their bytes.
TEST(AsyncReader, LentViewsStayUntilTheirSpansComeBack)
{
    Com com;
    QevTest::TempDir dir;
    constexpr int kRegions = 8; // more than the reader keeps views
    const std::string path = dir / "in.bin";
    std::vector<std::pair<LONGLONG, size_t>> ranges;
    for (int i = 0; i < kRegions; ++i)
        ranges.emplace_back(i * kView, 400000);
    WriteSparse(path, kRegions * kView, ranges);
    Reader r;
    ASSERT_EQ(r.Load(path), S_OK);
    std::vector<std::pair<const BYTE*, void*>> out;
    int refusedAt = -1;
    for (int i = 0; i < kRegions && refusedAt < 0; ++i) {
        const BYTE* p = nullptr;
        void* token = nullptr;
        const HRESULT hr = r.lender->LendSpan(i * kView + 100, 5000, &p, &token);
        ASSERT_TRUE(hr == S_OK || hr == S_FALSE);
        if (hr == S_OK)
            out.emplace_back(p, token);
        else
            refusedAt = i;
    }
    ASSERT_GT(refusedAt, 1) << "a few views, not one";
    std::vector<BYTE> buf(300000);
    for (int i = 0; i < kRegions; ++i) {
        ASSERT_EQ(r.reader->SyncRead(i * kView + 7, static_cast<LONG>(buf.size()), buf.data()), S_OK);
        ASSERT_TRUE(IsPatternAt(buf.data(), i * kView + 7, buf.size())) << i;
    }
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_TRUE(IsPatternAt(out[i].first, static_cast<LONGLONG>(i) * kView + 100, 5000)) << i;
        EXPECT_EQ(r.lender->ReturnSpan(out[i].second), S_OK);
    }
    const BYTE* p = nullptr;
    void* token = nullptr;
    ASSERT_EQ(r.lender->LendSpan(refusedAt * kView + 100, 5000, &p, &token), S_OK);
    EXPECT_TRUE(IsPatternAt(p, refusedAt * kView + 100, 5000));
    EXPECT_EQ(r.lender->ReturnSpan(token), S_OK);
}

// Another process cuts the file short while a span is out: its bytes past the cut read as zeros
// instead of killing the process, ReturnSpan says so, and from then on nothing is lent and
// reads come back short at the new end.
TEST(AsyncReader, FileCutShortUnderALentSpan)
{
    Com com;
    QevTest::TempDir dir;
    constexpr LONGLONG kCut = kView + 5000;
    const std::string path = dir / "in.bin";
    WriteSparse(path, 2 * kView, {{0, 200000}, {kView, 600000}});
    Reader r;
    ASSERT_EQ(r.Load(path), S_OK);
    const BYTE* before = nullptr;
    const BYTE* across = nullptr;
    void* tBefore = nullptr;
    void* tAcross = nullptr;
    ASSERT_EQ(r.lender->LendSpan(1000, 100000, &before, &tBefore), S_OK);
    ASSERT_EQ(r.lender->LendSpan(kView + 1000, 500000, &across, &tAcross), S_OK);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kCut), 0);
    ::close(fd);
    unsigned sum = 0;
    for (LONG i = 0; i < 500000; ++i)
        sum += across[i]; // reaches past the cut
    EXPECT_EQ(across[500000 - 1], 0) << sum;
    EXPECT_TRUE(IsPatternAt(before, 1000, 100000));
    EXPECT_EQ(r.lender->ReturnSpan(tAcross), S_FALSE);
    EXPECT_EQ(r.lender->ReturnSpan(tBefore), S_OK);
    const BYTE* p = nullptr;
    void* token = nullptr;
    EXPECT_EQ(r.lender->LendSpan(0, 100, &p, &token), S_FALSE);
    std::vector<BYTE> buf(10000);
    EXPECT_EQ(r.reader->SyncRead(kCut - 100, 10000, buf.data()), S_FALSE);
    EXPECT_TRUE(IsPatternAt(buf.data(), kCut - 100, 100));
}

// Threads reading and borrowing at once, in more places than the reader keeps views: views are
// replaced under them, never one in use.
TEST(AsyncReader, ManyThreadsReadAtOnce)
{
    Com com;
    QevTest::TempDir dir;
    constexpr int kRegions = 8;
    constexpr LONGLONG kRegion = 64 * 1024; // written at the start of each view
    const std::string path = dir / "in.bin";
    std::vector<std::pair<LONGLONG, size_t>> ranges;
    for (int i = 0; i < kRegions; ++i)
        ranges.emplace_back(i * kView, static_cast<size_t>(kRegion));
    WriteSparse(path, kRegions * kView, ranges);
    Reader r;
    ASSERT_EQ(r.Load(path), S_OK);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            std::vector<BYTE> buf(5000);
            for (int i = 0; i < 500; ++i) {
                const LONGLONG pos = (rng() % kRegions) * kView + rng() % (kRegion - 5000);
                const BYTE* p = nullptr;
                void* token = nullptr;
                // Half the threads borrow, and read what is refused.
                if (t % 2 && r.lender->LendSpan(pos, 5000, &p, &token) == S_OK) {
                    if (!IsPatternAt(p, pos, buf.size()) || r.lender->ReturnSpan(token) != S_OK)
                        ++bad;
                } else if (r.reader->SyncRead(pos, 5000, buf.data()) != S_OK || !IsPatternAt(buf.data(), pos, buf.size()))
                    ++bad;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
