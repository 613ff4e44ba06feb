// The File Writer and its buffered stream: a scripted mix of operations against an in-memory
// model (8 GiB pre-size and final truncate included), write errors, paths that cannot be created,
// and the filter's life cycle around Stop.
#include <sys/stat.h>

#include <atomic>
#include <random>

#include <functional>

#include "dshow/basefilter.h"
#include "dshow/filestream.h"
#include "qev/dshowext.h"
#include "testsupport.h"

namespace {

// The stream's contract as a plain buffer: bytes past `data` but below `size` read as zeros.
struct Model {
    std::vector<BYTE> data;
    ULONGLONG size = 0;
    ULONGLONG pos = 0;

    void Write(const BYTE* p, size_t n)
    {
        if (pos + n > data.size())
            data.resize(pos + n, 0);
        std::memcpy(data.data() + pos, p, n);
        pos += n;
        size = std::max<ULONGLONG>(size, pos);
    }
    std::vector<BYTE> Read(size_t n)
    {
        std::vector<BYTE> out;
        while (out.size() < n && pos < size) {
            out.push_back(pos < data.size() ? data[pos] : 0);
            ++pos;
        }
        return out;
    }
    void SetSize(ULONGLONG n)
    {
        size = n;
        if (data.size() > n)
            data.resize(n);
    }
};

struct Stream {
    IStream* p = nullptr;
    explicit Stream(const std::string& path)
    {
        std::wstring w(path.begin(), path.end());
        EXPECT_EQ(QevPlatform::CreateFileStream(w.c_str(), &p), S_OK);
    }
    ~Stream()
    {
        if (p)
            p->Release();
    }
    ULONGLONG Seek(LONGLONG move, DWORD origin)
    {
        LARGE_INTEGER li;
        li.QuadPart = move;
        ULARGE_INTEGER np = {};
        EXPECT_EQ(p->Seek(li, origin, &np), S_OK);
        return np.QuadPart;
    }
};

// A payload handed over with IQevSharedWrite: a heap copy the release frees (so a stream that
// read it after letting go would be caught by the sanitizers), counted.
struct SharedPayloads {
    int handed = 0;
    std::atomic<int> released{0};
    struct Payload {
        std::vector<BYTE> bytes;
        SharedPayloads* owner;
    };
    static void Release(void* c)
    {
        auto* p = static_cast<Payload*>(c);
        p->owner->released.fetch_add(1);
        delete p;
    }
    HRESULT Write(IStream* s, const BYTE* src, size_t n)
    {
        IQevSharedWrite* w = nullptr;
        EXPECT_EQ(s->QueryInterface(IID_IQevSharedWrite, reinterpret_cast<void**>(&w)), S_OK);
        auto* p = new Payload{std::vector<BYTE>(src, src + n), this};
        ++handed;
        ULONG done = 0;
        HRESULT hr = w->WriteShared(p->bytes.data(), static_cast<ULONG>(n), &Release, p, &done);
        EXPECT_EQ(done, SUCCEEDED(hr) ? n : 0u);
        w->Release();
        return hr;
    }
};

HRESULT SetSize(IStream* s, ULONGLONG n)
{
    ULARGE_INTEGER u;
    u.QuadPart = n;
    return s->SetSize(u);
}

TEST(FileStream, ScriptedOperationsMatchTheModel)
{
    QevTest::TempDir dir;
    const std::string path = dir / "out.bin";
    Model m;
    SharedPayloads shared;
    {
        Stream s(path);
        ASSERT_TRUE(s.p);
        std::mt19937 rng(12345);
        auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
        std::vector<BYTE> buf(6u << 20);
        for (auto& b : buf)
            b = static_cast<BYTE>(rng());

        // Pre-size as the muxer does, then build content around it.
        ASSERT_EQ(SetSize(s.p, 0x200000000ull), S_OK);
        m.SetSize(0x200000000ull);
        for (int step = 0; step < 20000; ++step) {
            unsigned op = pick(100);
            if (op < 60) { // small writes, as EBML serialisation makes them
                size_t n = 1 + pick(8);
                const BYTE* src = buf.data() + pick(1000);
                ULONG w = 0;
                ASSERT_EQ(s.p->Write(src, static_cast<ULONG>(n), &w), S_OK);
                ASSERT_EQ(w, n);
                m.Write(src, n);
            } else if (op < 70) { // block payloads, now and then one larger than the buffer
                size_t n = pick(50) == 0 ? (5u << 20) + pick(1000) : pick(200000);
                const BYTE* src = buf.data() + pick(1000);
                if (pick(2)) { // copied, or shared with the stream until it is written
                    ULONG w = 0;
                    ASSERT_EQ(s.p->Write(src, static_cast<ULONG>(n), &w), S_OK);
                } else {
                    ASSERT_EQ(shared.Write(s.p, src, n), S_OK);
                }
                m.Write(src, n);
            } else if (op < 85) { // seek back to patch, or forward again
                ULONGLONG end = m.data.size();
                ULONGLONG target = end ? rng() % (end + 16) : 0;
                if (pick(2)) {
                    ASSERT_EQ(s.Seek(static_cast<LONGLONG>(target), STREAM_SEEK_SET), target);
                } else {
                    LONGLONG d = static_cast<LONGLONG>(target) - static_cast<LONGLONG>(m.pos);
                    ASSERT_EQ(s.Seek(d, STREAM_SEEK_CUR), target);
                }
                m.pos = target;
            } else if (op < 97) { // read back a few bytes, as the muxer verifies an identifier
                size_t n = 1 + pick(pick(10) == 0 ? 70000 : 4);
                std::vector<BYTE> got(n);
                ULONG r = 0;
                HRESULT hr = s.p->Read(got.data(), static_cast<ULONG>(n), &r);
                std::vector<BYTE> want = m.Read(n);
                ASSERT_EQ(r, want.size());
                ASSERT_EQ(hr, r == n ? S_OK : S_FALSE);
                got.resize(r);
                ASSERT_EQ(got, want) << "step " << step;
            } else if (m.data.size() > 10) { // cut the tail, keeping the pre-size idea alive
                ULONGLONG n = m.data.size() - pick(static_cast<unsigned>(std::min<size_t>(m.data.size(), 5000)));
                ASSERT_EQ(SetSize(s.p, n), S_OK);
                m.SetSize(n);
                ASSERT_EQ(SetSize(s.p, 0x200000000ull), S_OK);
                m.SetSize(0x200000000ull);
            }
        }
        // The bytes of the pre-size were never written.
        ASSERT_EQ(s.p->Commit(0), S_OK);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(static_cast<ULONGLONG>(st.st_size), 0x200000000ull);
        EXPECT_LT(static_cast<ULONGLONG>(st.st_blocks) * 512, m.data.size() + (64u << 20));
        EXPECT_EQ(s.Seek(0, STREAM_SEEK_END), 0x200000000ull);
        // The final truncate to what was written.
        ASSERT_EQ(SetSize(s.p, m.data.size()), S_OK);
        m.SetSize(m.data.size());
    }
    EXPECT_GT(shared.handed, 100);
    EXPECT_EQ(shared.released.load(), shared.handed);
    std::vector<BYTE> file = QevTest::ReadFileBytes(path);
    ASSERT_EQ(file.size(), m.data.size());
    EXPECT_TRUE(file == m.data);
}

// Shared payloads beside copied bytes: a patch over a payload still in the run, read-back across
// payloads, and the payloads let go once each when the disk is full, after Stop's unbuffered
// mode, and after Close.
TEST(FileStream, SharedPayloadsAreWrittenInOrderAndLetGoOnce)
{
    QevTest::TempDir dir;
    const std::string path = dir / "out.bin";
    SharedPayloads shared;
    std::vector<BYTE> want;
    {
        QevPlatform::FileStream* fs = nullptr;
        const std::string ps = path;
        std::wstring w(ps.begin(), ps.end());
        ASSERT_EQ(QevPlatform::FileStream::Create(w.c_str(), &fs), S_OK);
        IStream* s = fs;
        const BYTE head[4] = {1, 2, 3, 4};
        std::vector<BYTE> a(5000, 0xAA), b(3000, 0xBB);
        ULONG n = 0;
        ASSERT_EQ(s->Write(head, 4, &n), S_OK);
        ASSERT_EQ(shared.Write(s, a.data(), a.size()), S_OK);
        ASSERT_EQ(s->Write(head, 2, &n), S_OK);
        ASSERT_EQ(shared.Write(s, b.data(), b.size()), S_OK);
        want.insert(want.end(), head, head + 4);
        want.insert(want.end(), a.begin(), a.end());
        want.insert(want.end(), head, head + 2);
        want.insert(want.end(), b.begin(), b.end());
        // Read-back across copied and shared bytes, still in the run.
        LARGE_INTEGER li;
        li.QuadPart = 2;
        ASSERT_EQ(s->Seek(li, STREAM_SEEK_SET, nullptr), S_OK);
        std::vector<BYTE> got(5006);
        ASSERT_EQ(s->Read(got.data(), 5006, &n), S_OK);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + 2));
        // A patch over copied bytes, and one over a payload (which goes out after the run).
        const BYTE fix[3] = {9, 9, 9};
        li.QuadPart = 1;
        ASSERT_EQ(s->Seek(li, STREAM_SEEK_SET, nullptr), S_OK);
        ASSERT_EQ(s->Write(fix, 2, &n), S_OK);
        li.QuadPart = 4 + 4998;
        ASSERT_EQ(s->Seek(li, STREAM_SEEK_SET, nullptr), S_OK);
        ASSERT_EQ(s->Write(fix, 3, &n), S_OK);
        std::copy(fix, fix + 2, want.begin() + 1);
        std::copy(fix, fix + 3, want.begin() + 4 + 4998);
        ASSERT_EQ(s->Seek(li, STREAM_SEEK_SET, nullptr), S_OK);
        ASSERT_EQ(s->Read(got.data(), 3, &n), S_OK);
        EXPECT_TRUE(std::equal(fix, fix + 3, got.begin()));
        // Unbuffered, as after Stop: written at once, let go at once.
        li.QuadPart = 0;
        ASSERT_EQ(s->Seek(li, STREAM_SEEK_END, nullptr), S_OK);
        ASSERT_EQ(fs->SetBuffered(false), S_OK);
        const int before = shared.released.load();
        ASSERT_EQ(shared.Write(s, a.data(), 100), S_OK);
        EXPECT_EQ(shared.released.load(), before + 1);
        want.insert(want.end(), a.begin(), a.begin() + 100);
        ASSERT_EQ(fs->Close(), S_OK);
        EXPECT_EQ(shared.Write(s, a.data(), 10), E_UNEXPECTED);
        s->Release();
    }
    EXPECT_EQ(shared.released.load(), shared.handed);
    EXPECT_TRUE(QevTest::ReadFileBytes(path) == want);

    if (std::filesystem::exists("/dev/full")) {
        SharedPayloads lost;
        Stream s("/dev/full");
        std::vector<BYTE> big(300000, 5);
        HRESULT hr = S_OK;
        for (int i = 0; i < 20 && SUCCEEDED(hr); ++i)
            hr = lost.Write(s.p, big.data(), big.size());
        if (SUCCEEDED(hr))
            hr = s.p->Commit(0);
        EXPECT_TRUE(hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL) || hr == HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL))
            << std::hex << hr;
        EXPECT_EQ(lost.Write(s.p, big.data(), 10), hr); // sticky, and let go at once
        s.p->Release();
        s.p = nullptr;
        EXPECT_EQ(lost.released.load(), lost.handed);
    }
}

// Many small lent pieces, each after a copied header as the muxer writes sound frames: runs of
// more stretches than one pwritev takes, the bytes in order, every piece let go once (after its
// write: a piece read after it is let go is caught by the sanitizers), and on a full disk too.
TEST(FileStream, ManySmallSharedPiecesKeepTheirOrder)
{
    const struct {
        const char* what;
        int pieces;
        size_t minLen, maxLen;
    } cases[] = {
        {"tiny pieces: a run of thousands of stretches, IOV_MAX at a time", 9000, 1, 40},
        {"sound frames", 3000, 384, 1792},
    };
    std::mt19937 rng(7);
    std::vector<BYTE> src(4096);
    for (auto& b : src)
        b = static_cast<BYTE>(rng());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QevTest::TempDir dir;
        const std::string path = dir / "out.bin";
        SharedPayloads shared;
        std::vector<BYTE> want;
        {
            Stream s(path);
            ASSERT_TRUE(s.p);
            for (int i = 0; i < c.pieces; ++i) {
                const BYTE head[2] = {BYTE(i), BYTE(i >> 8)};
                ULONG w = 0;
                ASSERT_EQ(s.p->Write(head, 1 + i % 2, &w), S_OK);
                want.insert(want.end(), head, head + 1 + i % 2);
                const size_t n = c.minLen + rng() % (c.maxLen - c.minLen + 1);
                const BYTE* p = src.data() + rng() % (src.size() - n);
                ASSERT_EQ(shared.Write(s.p, p, n), S_OK);
                want.insert(want.end(), p, p + n);
            }
            ASSERT_EQ(s.p->Commit(0), S_OK);
            EXPECT_EQ(shared.released.load(), shared.handed);
        }
        EXPECT_EQ(shared.released.load(), shared.handed);
        EXPECT_TRUE(QevTest::ReadFileBytes(path) == want);
    }
    if (std::filesystem::exists("/dev/full")) {
        SharedPayloads lost;
        HRESULT hr = S_OK;
        {
            Stream s("/dev/full");
            for (int i = 0; i < 20000 && SUCCEEDED(hr); ++i) {
                ULONG w = 0;
                hr = s.p->Write(src.data(), 3, &w);
                if (SUCCEEDED(hr))
                    hr = lost.Write(s.p, src.data() + i % 1000, 1 + i % 200);
            }
            if (SUCCEEDED(hr))
                hr = s.p->Commit(0);
        }
        EXPECT_TRUE(hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL) || hr == HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL))
            << std::hex << hr;
        EXPECT_EQ(lost.released.load(), lost.handed);
    }
}

// Short scripts aimed at the edges of the write-back run: W n = write n bytes, S p = seek to p,
// T n = SetSize(n), R n = read n bytes back and compare with the model.
TEST(FileStream, EdgeScriptsMatchTheModel)
{
    struct Op {
        char op;
        ULONGLONG n;
    };
    const struct {
        const char* what;
        std::vector<Op> ops;
    } scripts[] = {
        {"cut inside the run, then grow: the cut bytes read as zeros",
         {{'W', 100}, {'T', 50}, {'T', 100}, {'S', 40}, {'R', 60}, {'S', 100}, {'W', 5}}},
        {"a write past the end leaves a hole of zeros", {{'S', 1000}, {'W', 10}, {'S', 0}, {'R', 1010}}},
        {"a write larger than the buffer, then read back", {{'W', 5u << 20}, {'S', 7}, {'R', 100}, {'W', 3}}},
        {"patch before the run, read it back, append",
         {{'W', 100},
          {'S', 10u << 20},
          {'W', 10},
          {'S', 4},
          {'W', 2},
          {'S', 0},
          {'R', 16},
          {'S', (10u << 20) + 10},
          {'W', 1}}},
        {"pre-size, write, truncate to what was written",
         {{'T', 0x200000000ull}, {'W', 300}, {'S', 20}, {'R', 4}, {'T', 300}}},
        {"reads past the end stop at the end", {{'W', 10}, {'S', 5}, {'R', 20}, {'R', 1}}},
    };
    std::vector<BYTE> src(6u << 20);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<BYTE>(i * 131 + 7);
    for (const auto& sc : scripts) {
        SCOPED_TRACE(sc.what);
        QevTest::TempDir dir;
        const std::string path = dir / "out.bin";
        Model m;
        {
            Stream s(path);
            ASSERT_TRUE(s.p);
            size_t turn = 0;
            for (const Op& op : sc.ops) {
                const BYTE* p = src.data() + (turn++ * 13) % 1000;
                if (op.op == 'W') {
                    ULONG w = 0;
                    ASSERT_EQ(s.p->Write(p, static_cast<ULONG>(op.n), &w), S_OK);
                    m.Write(p, op.n);
                } else if (op.op == 'S') {
                    ASSERT_EQ(s.Seek(static_cast<LONGLONG>(op.n), STREAM_SEEK_SET), op.n);
                    m.pos = op.n;
                } else if (op.op == 'T') {
                    ASSERT_EQ(SetSize(s.p, op.n), S_OK);
                    m.SetSize(op.n);
                } else {
                    std::vector<BYTE> got(op.n);
                    ULONG r = 0;
                    s.p->Read(got.data(), static_cast<ULONG>(op.n), &r);
                    got.resize(r);
                    ASSERT_EQ(got, m.Read(op.n));
                }
            }
        }
        std::vector<BYTE> want = m.data;
        want.resize(m.size, 0);
        EXPECT_TRUE(QevTest::ReadFileBytes(path) == want);
    }
}

TEST(FileStream, DiskFullIsReportedNeverSuccess)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    const HRESULT full1 = HRESULT_FROM_WIN32(ERROR_DISK_FULL), full2 = HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL);
    {
        // Small writes sit in the buffer; the error comes from the call whose flush meets it.
        Stream s("/dev/full");
        ASSERT_TRUE(s.p);
        BYTE b[3] = {1, 2, 3};
        ULONG w = 0;
        ASSERT_EQ(s.p->Write(b, 3, &w), S_OK);
        HRESULT hr = s.p->Commit(0);
        EXPECT_TRUE(hr == full1 || hr == full2) << std::hex << hr;
        // And sticks: the bytes are gone, so later writes fail too.
        EXPECT_EQ(s.p->Write(b, 3, &w), hr);
        EXPECT_EQ(w, 0u);
    }
    {
        // A large write goes straight through and fails itself.
        Stream s("/dev/full");
        std::vector<BYTE> big(8u << 20, 7);
        ULONG w = 0;
        HRESULT hr = s.p->Write(big.data(), static_cast<ULONG>(big.size()), &w);
        EXPECT_TRUE(hr == full1 || hr == full2) << std::hex << hr;
    }
}

// The writer reserves the file's blocks ahead of its runs; however the file ends (closed as it
// stands, cut shorter, or emptied and begun again), it holds its bytes and no blocks past them.
TEST(FileStream, BlocksReservedAheadAreGivenBackAtTheEnd)
{
    enum class End { Close, Cut, Restart };
    for (End end : {End::Close, End::Cut, End::Restart}) {
        SCOPED_TRACE(static_cast<int>(end));
        QevTest::TempDir dir;
        const std::string path = dir / "out.bin";
        std::vector<BYTE> want((20u << 20) + 12345);
        for (size_t i = 0; i < want.size(); ++i)
            want[i] = static_cast<BYTE>(i * 7 + (i >> 13));
        {
            Stream s(path);
            ASSERT_TRUE(s.p);
            for (size_t at = 0; at < want.size(); at += 300000) {
                const ULONG n = static_cast<ULONG>(std::min<size_t>(300000, want.size() - at));
                ASSERT_EQ(s.p->Write(want.data() + at, n, nullptr), S_OK);
            }
            ASSERT_EQ(s.p->Commit(0), S_OK);
            if (end == End::Cut) {
                ASSERT_EQ(SetSize(s.p, 5u << 20), S_OK);
                want.resize(5u << 20);
            } else if (end == End::Restart) {
                auto* fs = static_cast<QevPlatform::FileStream*>(s.p);
                ASSERT_EQ(fs->Restart(), S_OK);
                want.assign(want.begin() + 100, want.begin() + 3100);
                ASSERT_EQ(s.p->Write(want.data(), static_cast<ULONG>(want.size()), nullptr), S_OK);
            }
        }
        EXPECT_TRUE(QevTest::ReadFileBytes(path) == want);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_LE(static_cast<ULONGLONG>(st.st_blocks) * 512, ((want.size() + 4095) & ~4095ull) + (1u << 20));
    }
}

TEST(FileStream, MissingFolderFailsAtCreation)
{
    QevTest::TempDir dir;
    std::string p = dir / "no/such/folder/out.mkv";
    std::wstring w(p.begin(), p.end());
    IStream* s = nullptr;
    EXPECT_EQ(QevPlatform::CreateFileStream(w.c_str(), &s), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(s, nullptr);
    std::wstring d(dir.Path().wstring());
    EXPECT_EQ(QevPlatform::CreateFileStream(d.c_str(), &s), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    // A pipe cannot take seeks and read-backs.
    std::string fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::wstring wf(fifo.begin(), fifo.end());
    EXPECT_EQ(QevPlatform::CreateFileStream(wf.c_str(), &s), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
}

} // namespace

namespace {

struct Com {
    Com() { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    ~Com() { CoUninitialize(); }
};

template <class T> T* Query(IUnknown* u, const IID& iid)
{
    T* p = nullptr;
    u->QueryInterface(iid, reinterpret_cast<void**>(&p));
    return p;
}

IBaseFilter* NewWriter()
{
    IBaseFilter* f = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_ALL, IID_IBaseFilter, reinterpret_cast<void**>(&f)),
              S_OK);
    return f;
}

HRESULT SetFileName(IBaseFilter* f, const std::string& path)
{
    IFileSinkFilter* sink = Query<IFileSinkFilter>(f, IID_IFileSinkFilter);
    std::wstring w(path.begin(), path.end());
    HRESULT hr = sink->SetFileName(w.c_str(), nullptr);
    sink->Release();
    return hr;
}

TEST(FileWriter, SetFileNameCreatesAtOnceOrFailsWithThePathError)
{
    Com com;
    QevTest::TempDir dir;
    IBaseFilter* f = NewWriter();
    EXPECT_EQ(SetFileName(f, dir / "missing/out.mkv"), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    const std::string path = dir / "out.mkv";
    QevTest::WriteFileBytes(path, "old content", 11);
    ASSERT_EQ(SetFileName(f, path), S_OK);
    EXPECT_EQ(std::filesystem::file_size(path), 0u); // created, or here truncated, at once
    IFileSinkFilter* sink = Query<IFileSinkFilter>(f, IID_IFileSinkFilter);
    LPOLESTR name = nullptr;
    EXPECT_EQ(sink->GetCurFile(&name, nullptr), S_OK);
    EXPECT_EQ(std::wstring(name), std::wstring(path.begin(), path.end()));
    CoTaskMemFree(name);
    sink->Release();
    EXPECT_EQ(f->Release(), 0u);
}

// The muxer's side of the connection: an output pin that takes the writer's IStream and, like
// the muxer, finishes its file during its own Stop.
class StreamOut final : public QevPlatform::BasePin {
public:
    explicit StreamOut(QevPlatform::BaseFilter& f) : BasePin(f, L"outpin", PINDIR_OUTPUT) {}
    IStream* stream = nullptr;

protected:
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) override
    {
        return pmt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
    }
    HRESULT GetMediaType(int i, AM_MEDIA_TYPE* pmt) override
    {
        if (i)
            return S_FALSE;
        std::memset(pmt, 0, sizeof *pmt);
        pmt->majortype = MEDIATYPE_Stream;
        pmt->formattype = FORMAT_None;
        return S_OK;
    }
    HRESULT CompleteConnect(IPin* peer) override
    {
        return peer->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream));
    }
    void BreakConnect() override
    {
        if (stream)
            stream->Release();
        stream = nullptr;
    }
};

class FakeMuxer final : public QevPlatform::BaseFilter {
public:
    FakeMuxer() : BaseFilter(GUID_NULL), pin(*this) {}
    StreamOut pin;
    std::function<void(IStream*)> onStop;

protected:
    int PinCount() override { return 1; }
    QevPlatform::BasePin* GetPin(int) override { return &pin; }
    ULONG MiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }
    void OnStop() override
    {
        if (onStop && pin.stream)
            onStop(pin.stream);
    }
};

TEST(FileWriter, AfterStopTheStreamStillWorksAndTheFileHoldsEverythingOnceReleased)
{
    Com com;
    QevTest::TempDir dir;
    const std::string path = dir / "out.mkv";
    IGraphBuilder* g = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraphNoThread, nullptr, CLSCTX_ALL, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&g)),
              S_OK);
    IBaseFilter* writer = NewWriter();
    ASSERT_EQ(SetFileName(writer, path), S_OK);
    auto* mux = new FakeMuxer();
    mux->AddRef();
    HRESULT finishHr = E_FAIL;
    std::vector<BYTE> tail;
    SharedPayloads shared;
    // What the muxer does in its Stop: patch a size near the start, read it back, append cues.
    mux->onStop = [&](IStream* s) {
        LARGE_INTEGER li;
        li.QuadPart = 4;
        finishHr = s->Seek(li, STREAM_SEEK_SET, nullptr);
        BYTE patch[2] = {0xAA, 0xBB}, back[2] = {};
        ULONG n = 0;
        if (SUCCEEDED(finishHr))
            finishHr = s->Write(patch, 2, &n);
        li.QuadPart = -2;
        s->Seek(li, STREAM_SEEK_CUR, nullptr);
        s->Read(back, 2, &n);
        if (back[0] != 0xAA || back[1] != 0xBB)
            finishHr = E_FAIL;
        li.QuadPart = 0;
        s->Seek(li, STREAM_SEEK_END, nullptr);
        tail.assign(300, 0x5C);
        if (SUCCEEDED(finishHr))
            finishHr = s->Write(tail.data(), 300, &n);
        if (SUCCEEDED(finishHr)) // the pin's shared writes too, written at once after Stop
            finishHr = shared.Write(s, tail.data(), 300);
    };
    ASSERT_EQ(g->AddFilter(mux, L"plaitor"), S_OK);
    ASSERT_EQ(g->AddFilter(writer, L"writer"), S_OK);
    IPin* in = nullptr;
    ASSERT_EQ(writer->FindPin(L"in", &in), S_OK);
    ASSERT_EQ(g->ConnectDirect(&mux->pin, in, nullptr), S_OK);
    ASSERT_TRUE(mux->pin.stream);

    IMediaControl* mc = Query<IMediaControl>(g, IID_IMediaControl);
    IMediaEvent* ev = Query<IMediaEvent>(g, IID_IMediaEvent);
    ASSERT_TRUE(SUCCEEDED(mc->Run()));
    std::vector<BYTE> body(100000);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<BYTE>(i * 31);
    for (size_t i = 0; i < body.size(); ++i) { // a byte at a time, as EBML serialisation does
        ULONG n = 0;
        ASSERT_EQ(mux->pin.stream->Write(&body[i], 1, &n), S_OK);
    }
    ASSERT_EQ(shared.Write(mux->pin.stream, body.data(), body.size()), S_OK);
    // The writer's end of stream completes it; the muxer's own completion makes two of two.
    ASSERT_EQ(in->EndOfStream(), S_OK);
    mux->NotifyEvent(EC_COMPLETE, S_OK, 0);
    LONG code = 0;
    EXPECT_EQ(ev->WaitForCompletion(5000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    ASSERT_EQ(mc->Stop(), S_OK); // writer first, then the muxer finishes the file
    EXPECT_EQ(finishHr, S_OK);

    mc->Release();
    ev->Release();
    in->Release();
    writer->Release();
    mux->Release();
    EXPECT_EQ(g->Release(), 0u);

    std::vector<BYTE> want = body;
    want.insert(want.end(), body.begin(), body.end());
    want[4] = 0xAA;
    want[5] = 0xBB;
    want.insert(want.end(), tail.begin(), tail.end());
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_TRUE(QevTest::ReadFileBytes(path) == want);
    EXPECT_EQ(shared.released.load(), 2);
}

TEST(FileWriter, DiskFullThroughTheWriterIsAnErrorNeverACompletion)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    Com com;
    IGraphBuilder* g = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL, IID_IGraphBuilder, reinterpret_cast<void**>(&g)),
              S_OK);
    IBaseFilter* writer = NewWriter();
    ASSERT_EQ(SetFileName(writer, "/dev/full"), S_OK);
    auto* mux = new FakeMuxer();
    mux->AddRef();
    g->AddFilter(mux, L"plaitor");
    g->AddFilter(writer, L"writer");
    IPin* in = nullptr;
    writer->FindPin(L"in", &in);
    ASSERT_EQ(g->ConnectDirect(&mux->pin, in, nullptr), S_OK);
    IMediaControl* mc = Query<IMediaControl>(g, IID_IMediaControl);
    IMediaEvent* ev = Query<IMediaEvent>(g, IID_IMediaEvent);
    ASSERT_TRUE(SUCCEEDED(mc->Run()));
    BYTE b[4] = {1, 2, 3, 4};
    ULONG n = 0;
    ASSERT_EQ(mux->pin.stream->Write(b, 4, &n), S_OK); // buffered: the error comes later
    HRESULT hr = in->EndOfStream();
    const HRESULT full1 = HRESULT_FROM_WIN32(ERROR_DISK_FULL), full2 = HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL);
    EXPECT_TRUE(hr == full1 || hr == full2) << std::hex << hr;
    EXPECT_EQ(mux->pin.stream->Write(b, 4, &n), hr);
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    ASSERT_EQ(ev->GetEvent(&code, &p1, &p2, 1000), S_OK);
    EXPECT_EQ(code, EC_ERRORABORT);
    EXPECT_EQ(static_cast<HRESULT>(p1), hr);
    EXPECT_EQ(ev->GetEvent(&code, &p1, &p2, 100), E_ABORT); // and no completion
    mc->Stop();
    mc->Release();
    ev->Release();
    in->Release();
    writer->Release();
    mux->Release();
    EXPECT_EQ(g->Release(), 0u);
}

} // namespace
