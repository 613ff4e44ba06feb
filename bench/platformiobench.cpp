// platformiobench write FILE MB: writes MB megabytes through the File Writer's stream the way the
//   Matroska muxer does (a block header a byte per call, the payload in one call, a cluster size
//   patched by seeking back, reading one byte and rewriting, cues at the end after a pre-size and
//   a final truncate), then prints the time.
// platformiobench read FILE: File Source (Async.) -> presentation stand-in (made by Render) without
//   a clock, run to completion; prints the bytes seen and the time.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qev/dshowext.h"

namespace {

// Always returns 1, so a caller can report an error and leave in one statement.
int Fail(const char* what, HRESULT hr)
{
    std::fprintf(stderr, "platformiobench: %s failed (0x%08x)\n", what, static_cast<unsigned>(hr));
    return 1;
}

// The count n includes the terminator, which the resize removes: for "ab" n is 3 and the result
// has 2 characters.
std::wstring Wide(const char* s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
    w.resize(static_cast<size_t>(n - 1));
    return w;
}

double Seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each round of the outer loop writes one cluster and then patches its header. The time runs from
// the pre-size until the stream has been released.
int Write(const char* path, long long mb)
{
    IStream* s = nullptr;
    HRESULT hr = QevPlatform::CreateFileStream(Wide(path).c_str(), &s);
    if (FAILED(hr))
        return Fail("CreateFileStream", hr);
    // The argument counts units of 1048576 bytes, whereas the printed rate uses 1e6.
    const long long total = mb << 20;
    std::vector<BYTE> payload(30000, 0x42);
    auto t0 = std::chrono::steady_clock::now();
    ULARGE_INTEGER size;
    // Extends the file to 8 GiB before any data is written; the SetSize near the end cuts it back
    // to the real length.
    size.QuadPart = 0x200000000ull;
    s->SetSize(size);
    ULONG n = 0;
    long long written = 0;
    while (written < total) {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        ULARGE_INTEGER clusterStart;
        // Seeking by zero from the current position only reports where the stream stands.
        s->Seek(zero, STREAM_SEEK_CUR, &clusterStart);
        for (int i = 0; i < 12; ++i) { // cluster header
            BYTE b = static_cast<BYTE>(i);
            if (FAILED(hr = s->Write(&b, 1, &n)))
                return Fail("Write", hr);
        }
        // A block adds 30012 bytes, so a full cluster counts 1920768. The limit is tested before
        // each block, so the last one may overshoot: for 1 MB, 35 blocks make 1050420 bytes.
        // Cluster headers are not counted.
        for (int block = 0; block < 64 && written < total; ++block) {
            for (int i = 0; i < 12; ++i) { // block header
                BYTE b = static_cast<BYTE>(i);
                if (FAILED(hr = s->Write(&b, 1, &n)))
                    return Fail("Write", hr);
            }
            if (FAILED(hr = s->Write(payload.data(), static_cast<ULONG>(payload.size()), &n)))
                return Fail("Write", hr);
            written += 12 + static_cast<long long>(payload.size());
        }
        // Saved before seeking back, because it is both the value patched in and the place to
        // resume writing.
        ULARGE_INTEGER end;
        s->Seek(zero, STREAM_SEEK_CUR, &end);
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(clusterStart.QuadPart) + 4;
        s->Seek(at, STREAM_SEEK_SET, nullptr);
        BYTE id = 0;
        // Reading moves the position on by one, so the patch starts 5 bytes into the cluster.
        s->Read(&id, 1, &n); // verify before patching, as the muxer does
        for (int i = 0; i < 8; ++i) {
            // Writes the highest byte first: i = 0 shifts by 56 bits and i = 7 by none.
            BYTE b = static_cast<BYTE>(end.QuadPart >> (8 * (7 - i)));
            s->Write(&b, 1, &n);
        }
        at.QuadPart = static_cast<LONGLONG>(end.QuadPart);
        // Without this return to the end, the next cluster would overwrite the blocks just
        // written.
        s->Seek(at, STREAM_SEEK_SET, nullptr);
    }
    // One byte for every 100000 bytes counted, so 1050420 gives 10.
    for (long long i = 0; i < written / 100000; ++i) { // cues
        BYTE b = static_cast<BYTE>(i);
        s->Write(&b, 1, &n);
    }
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    ULARGE_INTEGER end;
    s->Seek(zero, STREAM_SEEK_CUR, &end);
    s->SetSize(end);
    hr = s->Commit(0);
    // Released before the result is tested, so the stream is closed on failure too and closing it
    // counts towards the time.
    s->Release();
    if (FAILED(hr))
        return Fail("Commit", hr);
    double sec = Seconds(t0);
    std::printf("write %llu bytes, %.3f s, %.1f MB/s\n", static_cast<unsigned long long>(end.QuadPart), sec,
                static_cast<double>(end.QuadPart) / 1e6 / sec);
    return 0;
}

// The caller owns the returned reference and must release it; p stays null if the interface is not
// supported.
template <class T> T* Query(IUnknown* u, const IID& iid)
{
    T* p = nullptr;
    u->QueryInterface(iid, reinterpret_cast<void**>(&p));
    return p;
}

int Read(const char* path)
{
    IGraphBuilder* g = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraphNoThread, nullptr, CLSCTX_ALL, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&g));
    if (FAILED(hr))
        return Fail("graph", hr);
    IMediaFilter* mf = Query<IMediaFilter>(g, IID_IMediaFilter);
    mf->SetSyncSource(nullptr);
    mf->Release();
    // Unlike the demultiplexer benchmark, this time includes opening the file and building the
    // graph.
    auto t0 = std::chrono::steady_clock::now();
    IBaseFilter* src = nullptr;
    if (FAILED(hr = g->AddSourceFilter(Wide(path).c_str(), L"source", &src)))
        return Fail("AddSourceFilter", hr);
    IPin* out = nullptr;
    src->FindPin(L"Output", &out);
    if (FAILED(hr = g->Render(out)))
        return Fail("Render", hr);
    IPin* peer = nullptr;
    out->ConnectedTo(&peer);
    PIN_INFO info = {};
    // QueryPinInfo adds a reference to info.pFilter, which is released with the others below.
    peer->QueryPinInfo(&info);
    IQevPresenter* p = Query<IQevPresenter>(info.pFilter, IID_IQevPresenter);
    IMediaControl* mc = Query<IMediaControl>(g, IID_IMediaControl);
    IMediaEvent* ev = Query<IMediaEvent>(g, IID_IMediaEvent);
    mc->Run();
    LONG code = 0;
    // -1 means no time limit.
    ev->WaitForCompletion(-1, &code);
    double sec = Seconds(t0);
    mc->Stop();
    QevPresenterCounts c = {};
    p->GetCounts(&c);
    std::printf("read %lld bytes, %.3f s, %.1f MB/s\n", static_cast<long long>(c.bytes), sec,
                static_cast<double>(c.bytes) / 1e6 / sec);
    ev->Release();
    mc->Release();
    p->Release();
    info.pFilter->Release();
    peer->Release();
    out->Release();
    src->Release();
    g->Release();
    return code == EC_COMPLETE ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || (std::strcmp(argv[1], "write") == 0 && argc < 4)) {
        std::fprintf(stderr, "usage: platformiobench write FILE MB | read FILE\n");
        return 2;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    // Any first word other than "write" leads to Read. A size that is not a number becomes 0, and
    // Write then produces an empty file.
    int rc = std::strcmp(argv[1], "write") == 0 ? Write(argv[2], std::atoll(argv[3])) : Read(argv[2]);
    CoUninitialize();
    return rc;
}
