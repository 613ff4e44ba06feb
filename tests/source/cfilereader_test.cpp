// CFileReader on temporary files: lengths, synchronous reads at and past the end, reads out of
// the file's views from several threads, sample requests with the last-byte rule, queued
// requests and flushing, opening twice, null arguments.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <unistd.h>
#include <numeric>
#include <thread>
#include <vector>

#include "common/cmemallocator.h"
#include "common/comptr.h"
#include "source/cfilereader.h"
#include "testsupport.h"

namespace {

using Fontar::CFileReader;
using Qev::ComPtr;

constexpr LONGLONG kUnit = 10000000;

using QevTest::Wide;

// A file of n bytes whose byte i is i mod 251.
std::string MakeFile(const QevTest::TempDir& dir, const std::string& name, size_t n)
{
    std::vector<unsigned char> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(i % 251);
    const std::string path = dir / name;
    QevTest::WriteFileBytes(path, bytes.data(), bytes.size());
    return path;
}

// Samples of a committed allocator with buffers of `size` bytes.
class Samples {
public:
    explicit Samples(LONG size, LONG count = 4)
    {
        EXPECT_EQ(CMemAllocator::CreateInstance(m_alloc.GetAddressOf()), S_OK);
        ALLOCATOR_PROPERTIES req = {count, size, 1, 0}, act = {};
        EXPECT_EQ(m_alloc->SetProperties(&req, &act), S_OK);
        EXPECT_EQ(m_alloc->Commit(), S_OK);
    }
    ~Samples() { m_alloc->Decommit(); }
    ComPtr<IMediaSample> Get(LONGLONG firstByte, LONGLONG lastByte)
    {
        ComPtr<IMediaSample> s;
        EXPECT_EQ(m_alloc->GetBuffer(s.GetAddressOf(), nullptr, nullptr, 0), S_OK);
        REFERENCE_TIME t0 = firstByte * kUnit, t1 = lastByte * kUnit;
        s->SetTime(&t0, &t1);
        return s;
    }
    IMemAllocator* Allocator() { return m_alloc.Get(); }

private:
    ComPtr<IMemAllocator> m_alloc;
};

bool HoldsFileBytes(IMediaSample* s, LONGLONG first)
{
    BYTE* p = nullptr;
    s->GetPointer(&p);
    for (LONG i = 0; i < s->GetActualDataLength(); ++i)
        if (p[i] != static_cast<BYTE>((first + i) % 251))
            return false;
    return true;
}

TEST(CFileReader, EmptyFileHasLengthZeroAndNothingToRead)
{
    QevTest::TempDir dir;
    CFileReader r;
    ASSERT_EQ(r.Open(Wide(MakeFile(dir, "empty", 0)).c_str()), S_OK);
    LONGLONG total = -1, available = -1;
    EXPECT_EQ(r.Length(&total, &available), S_OK);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(available, 0);
    BYTE b;
    EXPECT_EQ(r.SyncRead(0, 1, &b), HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
}

TEST(CFileReader, SyncReadStopsAtTheEndWithSFalse)
{
    QevTest::TempDir dir;
    CFileReader r;
    ASSERT_EQ(r.Open(Wide(MakeFile(dir, "f", 1000)).c_str()), S_OK);
    struct Case {
        LONGLONG pos;
        LONG len;
        HRESULT hr;
    };
    const Case cases[] = {
        {0, 1000, S_OK}, {996, 10, S_FALSE},    {999, 1, S_OK}, {1000, 1, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)},
        {5000, 0, S_OK}, {-1, 1, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> buf(c.len > 0 ? c.len : 1, 0xEE);
        EXPECT_EQ(r.SyncRead(c.pos, c.len, buf.data()), c.hr) << c.pos << "+" << c.len;
        if (SUCCEEDED(c.hr) && c.len > 0) {
            const LONGLONG n = std::min<LONGLONG>(c.len, 1000 - c.pos);
            for (LONGLONG i = 0; i < n; ++i)
                ASSERT_EQ(buf[i], (c.pos + i) % 251) << c.pos << "+" << i;
        }
    }
}

// The read-ahead window must never serve stale or shifted bytes: small reads scattered over a
// file larger than the window, interleaved with large ones, read exactly the file.
TEST(CFileReader, ScatteredSmallAndLargeReadsSeeTheFile)
{
    QevTest::TempDir dir;
    const size_t size = 300000;
    CFileReader r;
    ASSERT_EQ(r.Open(Wide(MakeFile(dir, "f", size)).c_str()), S_OK);
    std::vector<BYTE> buf(70000);
    const LONGLONG positions[] = {0, 65535, 65536, 131000, 299999, 10, 200000, 299990, 64000};
    for (LONGLONG pos : positions) {
        for (LONG len : {1, 7, 4096, 4097, 70000}) {
            const HRESULT hr = r.SyncRead(pos, len, buf.data());
            const LONGLONG n = std::min<LONGLONG>(len, size - pos);
            ASSERT_EQ(hr, n == len ? S_OK : S_FALSE) << pos << "+" << len;
            for (LONGLONG i = 0; i < n; ++i)
                ASSERT_EQ(buf[i], (pos + i) % 251) << pos << "+" << len << " at " << i;
        }
    }
}

// Reads are copies out of a few views of the file, replaced as reads move on, while
// several pins read at once: every read, whichever view it starts in, across a view's edge,
// larger than a view, or while another thread has a view replaced, sees exactly the file; and
// while the file loads, the reads through the file see the same.
TEST(CFileReader, ViewsServeConcurrentReadsAcrossTheirEdges)
{
    QevTest::TempDir dir;
    constexpr LONGLONG kView = CFileReader::s_viewSize;
    const size_t size = static_cast<size_t>(9 * kView + 1000); // more regions than views
    CFileReader r;
    ASSERT_EQ(r.Open(Wide(MakeFile(dir, "big", size)).c_str()), S_OK);
    auto check = [&](LONGLONG pos, LONG len, std::vector<BYTE>& buf) {
        const HRESULT hr = r.SyncRead(pos, len, buf.data());
        const LONGLONG n = std::min<LONGLONG>(len, static_cast<LONGLONG>(size) - pos);
        if (hr != (n == len ? S_OK : S_FALSE))
            return false;
        for (LONGLONG i = 0; i < n; ++i) {
            if (buf[static_cast<size_t>(i)] != (pos + i) % 251)
                return false;
        }
        return true;
    };
    const LONG lens[] = {1, 13, 5000, static_cast<LONG>(kView + 3)};
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<BYTE> buf(static_cast<size_t>(kView + 3));
            unsigned x = 12345u + static_cast<unsigned>(t);
            for (int i = 0; i < 300; ++i) {
                x = x * 1103515245u + 12345u;
                // Every other read at the edge of a view, the rest anywhere.
                const LONGLONG edge = ((x >> 8) % 9 + 1) * kView;
                const LONGLONG pos = (i % 2) ? std::min<LONGLONG>(edge + 4 - (x % 9), size - 1)
                                             : static_cast<LONGLONG>(x % size);
                if (!check(pos, lens[(x >> 4) % 4], buf))
                    ++bad;
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);

    // A span within one view is lent where it lies; one across a view's edge, or while the file
    // loads, is not.
    void* token = nullptr;
    const BYTE* lent = r.Lend(3 * kView + 10, 5000, token);
    ASSERT_NE(lent, nullptr);
    for (LONGLONG i = 0; i < 5000; ++i)
        ASSERT_EQ(lent[i], (3 * kView + 10 + i) % 251);
    r.Return(token);
    EXPECT_EQ(r.Lend(3 * kView - 10, 20, token), nullptr);

    r.SetLoading(true);
    EXPECT_EQ(r.Lend(10, 20, token), nullptr);
    std::vector<BYTE> buf(static_cast<size_t>(kView + 3));
    for (LONGLONG pos : {LONGLONG(0), kView - 2, 5 * kView + 77, static_cast<LONGLONG>(size) - 3}) {
        for (LONG len : lens)
            EXPECT_TRUE(check(pos, len, buf)) << pos << "+" << len;
    }
    r.SetLoading(false);
    EXPECT_TRUE(check(kView - 2, 5000, buf));
}

// Another process cuts the file short under the views: a copy or a lent span that meets the cut
// is not taken for the file's bytes, and the reads from then on come back short as from the file.
TEST(CFileReader, FileCutShortUnderTheViewsReadsShort)
{
    QevTest::TempDir dir;
    constexpr LONGLONG kView = CFileReader::s_viewSize;
    constexpr LONGLONG kCut = kView + 1000;
    const std::string path = MakeFile(dir, "cut", static_cast<size_t>(3 * kView));
    CFileReader lender, copier;
    ASSERT_EQ(lender.Open(Wide(path).c_str()), S_OK);
    ASSERT_EQ(copier.Open(Wide(path).c_str()), S_OK);
    std::vector<BYTE> buf(5000);
    ASSERT_EQ(copier.SyncRead(2 * kView + 5, 10, buf.data()), S_OK); // its view is mapped
    void* token = nullptr;
    const BYTE* lent = lender.Lend(2 * kView + 10, 5000, token);
    ASSERT_NE(lent, nullptr);

    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kCut), 0);
    ::close(fd);

    const BYTE sum = std::accumulate(lent, lent + 5000, BYTE(0)); // faults past the cut: zeros
    EXPECT_EQ(sum, 0);
    EXPECT_FALSE(lender.Return(token));
    EXPECT_EQ(lender.Lend(10, 20, token), nullptr) << "no more spans once cut";
    EXPECT_EQ(copier.SyncRead(2 * kView, 100, buf.data()), S_FALSE);
    for (CFileReader* r : {&lender, &copier}) {
        // What the file still holds reads whole; what it lost, short.
        std::fill(buf.begin(), buf.end(), BYTE(0xEE));
        EXPECT_EQ(r->SyncRead(kCut - 1000, 1000, buf.data()), S_OK);
        EXPECT_EQ(buf[999], static_cast<BYTE>((kCut - 1) % 251));
        EXPECT_EQ(r->SyncRead(kCut - 10, 100, buf.data()), S_FALSE);
        EXPECT_EQ(buf[9], static_cast<BYTE>((kCut - 1) % 251));
    }
}

TEST(CFileReader, SampleRequestsNameTheirLastByte)
{
    QevTest::TempDir dir;
    CFileReader r;
    ASSERT_EQ(r.Open(Wide(MakeFile(dir, "f", 150)).c_str()), S_OK);
    Samples samples(100);
    {
        // stop = 99: bytes 0..99, exactly the buffer.
        ComPtr<IMediaSample> s = samples.Get(0, 99);
        EXPECT_EQ(r.SyncReadAligned(s.Get()), S_OK);
        EXPECT_EQ(s->GetActualDataLength(), 100);
        EXPECT_TRUE(HoldsFileBytes(s.Get(), 0));
    }
    {
        // stop = 100 asks for 101 bytes: the buffer takes 100 of them.
        ComPtr<IMediaSample> s = samples.Get(0, 100);
        EXPECT_EQ(r.SyncReadAligned(s.Get()), S_FALSE);
        EXPECT_EQ(s->GetActualDataLength(), 100);
    }
    {
        // Past the end of the file: what is there.
        ComPtr<IMediaSample> s = samples.Get(120, 200);
        EXPECT_EQ(r.SyncReadAligned(s.Get()), S_FALSE);
        EXPECT_EQ(s->GetActualDataLength(), 30);
        EXPECT_TRUE(HoldsFileBytes(s.Get(), 120));
    }
    {
        // A stop before the start reads nothing.
        ComPtr<IMediaSample> s = samples.Get(10, 5);
        EXPECT_EQ(r.SyncReadAligned(s.Get()), S_OK);
        EXPECT_EQ(s->GetActualDataLength(), 0);
    }
    {
        ComPtr<IMediaSample> s = samples.Get(150, 160);
        EXPECT_EQ(r.SyncReadAligned(s.Get()), HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
        EXPECT_EQ(r.Request(s.Get(), 0), HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
    }
    {
        ComPtr<IMediaSample> s = samples.Get(0, 0);
        REFERENCE_TIME t0 = kUnit / 2, t1 = kUnit;
        s->SetTime(&t0, &t1);
        EXPECT_EQ(r.Request(s.Get(), 0), E_INVALIDARG);
        s->SetTime(nullptr, nullptr);
        EXPECT_EQ(r.Request(s.Get(), 0), VFW_E_SAMPLE_TIME_NOT_SET);
    }
    EXPECT_EQ(r.Request(nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(r.SyncReadAligned(nullptr), E_INVALIDARG);
}

TEST(CFileReader, QueuedRequestsAndFlushing)
{
    QevTest::TempDir dir;
    CFileReader r;
    ASSERT_EQ(r.Open(Wide(MakeFile(dir, "f", 500)).c_str()), S_OK);
    Samples samples(50);

    IMediaSample* got = reinterpret_cast<IMediaSample*>(1);
    DWORD_PTR user = 99;
    EXPECT_EQ(r.WaitForNext(0, &got, &user), S_OK); // nothing queued: at once
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(user, 0u);

    ComPtr<IMediaSample> a = samples.Get(0, 49), b = samples.Get(100, 149);
    EXPECT_EQ(r.Request(a.Get(), 1), S_OK);
    EXPECT_EQ(r.Request(b.Get(), 2), S_OK);
    EXPECT_EQ(r.WaitForNext(INFINITE, &got, &user), S_OK);
    EXPECT_EQ(got, a.Get());
    EXPECT_EQ(user, 1u);
    EXPECT_TRUE(HoldsFileBytes(a.Get(), 0));

    EXPECT_EQ(r.BeginFlush(), S_OK);
    EXPECT_EQ(r.Request(a.Get(), 3), VFW_E_WRONG_STATE);
    EXPECT_EQ(r.WaitForNext(0, &got, &user), VFW_E_WRONG_STATE); // hands back the queued one
    EXPECT_EQ(got, b.Get());
    EXPECT_EQ(user, 2u);
    EXPECT_EQ(b->GetActualDataLength(), 0);
    EXPECT_EQ(r.WaitForNext(0, &got, &user), VFW_E_WRONG_STATE);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(r.EndFlush(), S_OK);

    EXPECT_EQ(r.Request(b.Get(), 4), S_OK);
    EXPECT_EQ(r.WaitForNext(0, &got, &user), S_OK);
    EXPECT_EQ(got, b.Get());
    EXPECT_TRUE(HoldsFileBytes(b.Get(), 100));
    EXPECT_EQ(b->GetActualDataLength(), 50);
    EXPECT_EQ(r.WaitForNext(0, nullptr, &user), E_POINTER);
}

TEST(CFileReader, OpenCloseAndInterface)
{
    QevTest::TempDir dir;
    const std::wstring path = Wide(MakeFile(dir, "f", 10));
    CFileReader r;
    BYTE b;
    LONGLONG total;
    EXPECT_EQ(r.Length(&total, nullptr), E_UNEXPECTED);
    EXPECT_EQ(r.SyncRead(0, 1, &b), E_UNEXPECTED);
    EXPECT_EQ(r.Close(), S_FALSE);
    EXPECT_EQ(r.Open(nullptr), E_INVALIDARG);
    EXPECT_EQ(r.Open(Wide(dir / "missing").c_str()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(r.IsOpen());
    ASSERT_EQ(r.Open(path.c_str()), S_OK);
    EXPECT_EQ(r.Open(path.c_str()), E_UNEXPECTED);
    EXPECT_EQ(r.Length(&total, nullptr), S_OK);
    EXPECT_EQ(total, 10);
    EXPECT_EQ(r.Close(), S_OK);
    EXPECT_EQ(r.Close(), S_FALSE);

    EXPECT_EQ(r.QueryInterface(IID_IAsyncReader, nullptr), E_INVALIDARG);
    void* p = nullptr;
    EXPECT_EQ(r.QueryInterface(IID_IAsyncReader, &p), S_OK);
    EXPECT_EQ(p, static_cast<IAsyncReader*>(&r));
    EXPECT_EQ(r.QueryInterface(IID_IPin, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(r.AddRef(), 2u);
    EXPECT_EQ(r.Release(), 1u);
}

TEST(CFileReader, RequestAllocatorNormalisesTheProperties)
{
    QevTest::TempDir dir;
    CFileReader r;
    IMemAllocator* pActual = nullptr;
    EXPECT_EQ(r.RequestAllocator(nullptr, nullptr, &pActual), E_UNEXPECTED);
    ASSERT_EQ(r.Open(Wide(MakeFile(dir, "f", 10)).c_str()), S_OK);
    ALLOCATOR_PROPERTIES props = {-3, -1, 0, -2};
    ASSERT_EQ(r.RequestAllocator(nullptr, &props, &pActual), S_OK);
    ComPtr<IMemAllocator> own = ComPtr<IMemAllocator>::Attach(pActual);
    ALLOCATOR_PROPERTIES got = {};
    EXPECT_EQ(own->GetProperties(&got), S_OK);
    EXPECT_EQ(got.cbAlign, 1);
    EXPECT_EQ(got.cbPrefix, 0);
    EXPECT_GE(got.cBuffers, 0);

    Samples preferred(8);
    ALLOCATOR_PROPERTIES want = {2, 64, 1, 0};
    preferred.Allocator()->Decommit();
    ASSERT_EQ(r.RequestAllocator(preferred.Allocator(), &want, &pActual), S_OK);
    EXPECT_EQ(pActual, preferred.Allocator());
    pActual->Release();
    EXPECT_EQ(r.RequestAllocator(preferred.Allocator(), &want, nullptr), E_POINTER);
}

} // namespace
