// Throughput of the platform's MPEG-2 Demultiplexer: File Source (Async.) -> demultiplexer -> a
// presentation stand-in on the first video and the first audio pin, in a graph without a clock,
// once per file given. Prints the bytes read, the elementary-stream bytes delivered, the seconds
// from Run to completion and MB/s; bench/demux_bench.sh sets these next to `cat` of the same files.
//
//   demuxbench FILE...
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/comptr.h"
#include "qev/com.h"
#include "qev/dshow.h"
#include "qev/dshowext.h"

namespace {

// Reports a failed call on stderr and returns whether it succeeded, so that setup steps can be
// chained with || and stop at the first failure.
bool Check(HRESULT hr, const char* what)
{
    if (FAILED(hr))
        std::fprintf(stderr, "demuxbench: %s failed (0x%08x)\n", what, static_cast<unsigned>(hr));
    return SUCCEEDED(hr);
}

// The length of -1 makes the first call count the terminator too; the resize then cuts it off. If
// the conversion fails, n is 0 and the result is an empty string.
std::wstring Wide(const char* s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring w(n > 0 ? n : 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
    w.resize(wcslen(w.c_str()));
    return w;
}

// Walks the media types the pin proposes and stops at the first one with the wanted major type. A
// pin that cannot list its types counts as not offering it.
bool OffersMajor(IPin* pin, const GUID& major)
{
    Qev::ComPtr<IEnumMediaTypes> e;
    if (FAILED(pin->EnumMediaTypes(&e)))
        return false;
    AM_MEDIA_TYPE* mt = nullptr;
    ULONG got = 0;
    bool found = false;
    while (!found && e->Next(1, &mt, &got) == S_OK) {
        found = mt->majortype == major;
        // Next allocates the structure and its format block separately, so both are freed, after
        // the comparison has read the major type.
        if (mt->pbFormat)
            CoTaskMemFree(mt->pbFormat);
        CoTaskMemFree(mt);
    }
    return found;
}

// Starts at zero because main adds the figures even when RunFile gave up before filling them in.
struct Result {
    long long inBytes = 0, outBytes = 0;
    double seconds = 0;
};

// Builds a new graph for one file, runs it to the end and fills in the result. It returns false if
// a setup step fails or the run ends with anything but EC_COMPLETE; in the latter case the figures
// are still set.
bool RunFile(const char* path, Result* r)
{
    Qev::ComPtr<IGraphBuilder> graph;
    if (!Check(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&graph)),
               "creating the graph"))
        return false;
    Qev::ComPtr<IMediaFilter> mf;
    graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mf));
    if (mf)
        mf->SetSyncSource(nullptr); // no clock: the stand-ins present at once

    Qev::ComPtr<IBaseFilter> reader, demux;
    if (!Check(CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&reader)),
               "creating the async reader") ||
        !Check(graph->AddFilter(reader.Get(), L"reader"), "adding the reader"))
        return false;
    Qev::ComPtr<IFileSourceFilter> source;
    reader->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source));
    if (!source || !Check(source->Load(Wide(path).c_str(), nullptr), path))
        return false;
    if (!Check(CoCreateInstance(CLSID_MPEG2Demultiplexer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&demux)),
               "creating the demultiplexer") ||
        !Check(graph->AddFilter(demux.Get(), L"demux"), "adding the demultiplexer"))
        return false;

    Qev::ComPtr<IPin> readerOut, demuxIn;
    reader->FindPin(L"Output", &readerOut);
    {
        Qev::ComPtr<IEnumPins> e;
        demux->EnumPins(&e);
        e->Next(1, &demuxIn, nullptr);
    }
    // Only the major type and subtype are given; the format type stays zero, which ConnectDirect
    // treats as open to any.
    AM_MEDIA_TYPE partial = {};
    partial.majortype = MEDIATYPE_Stream;
    partial.subtype = MEDIASUBTYPE_MPEG2_PROGRAM;
    if (!readerOut || !demuxIn || !Check(graph->ConnectDirect(readerOut.Get(), demuxIn.Get(), &partial), "connecting"))
        return false;

    // The first video and the first audio pin, as the conversion program takes them.
    std::vector<IQevPresenter*> presenters;
    bool haveVideo = false, haveAudio = false;
    Qev::ComPtr<IEnumPins> pins;
    demux->EnumPins(&pins);
    IPin* pin = nullptr;
    while (pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_DIRECTION dir;
        pin->QueryDirection(&dir);
        bool take = false;
        if (dir == PINDIR_OUTPUT && !haveVideo && OffersMajor(pin, MEDIATYPE_Video))
            take = haveVideo = true;
        else if (dir == PINDIR_OUTPUT && !haveAudio && OffersMajor(pin, MEDIATYPE_Audio))
            take = haveAudio = true;
        if (take) {
            Qev::ComPtr<IBaseFilter> stand;
            Qev::ComPtr<IPin> in;
            if (Check(CoCreateInstance(CLSID_QevPresenter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                       reinterpret_cast<void**>(&stand)),
                      "creating a stand-in")) {
                graph->AddFilter(stand.Get(), haveAudio && !presenters.empty() ? L"audio" : L"video");
                stand->FindPin(L"In", &in);
                if (in && Check(graph->ConnectDirect(pin, in.Get(), nullptr), "connecting a stand-in")) {
                    // These raw pointers own the reference from QueryInterface; the counting loop
                    // after the run releases them.
                    IQevPresenter* p = nullptr;
                    stand->QueryInterface(IID_IQevPresenter, reinterpret_cast<void**>(&p));
                    if (p)
                        presenters.push_back(p);
                }
            }
        }
        // Next hands over a reference for each pin, taken or not. The connection holds its own.
        pin->Release();
    }

    Qev::ComPtr<IMediaControl> control;
    Qev::ComPtr<IMediaEvent> events;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
    // The input size is the length the reader reports for the file, not a count of bytes that
    // passed through the graph.
    LONGLONG total = 0, available = 0;
    {
        Qev::ComPtr<IAsyncReader> async;
        readerOut->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&async));
        if (async)
            async->Length(&total, &available);
    }
    // Loading the file and building the graph are finished here, so the time covers only the run.
    auto t0 = std::chrono::steady_clock::now();
    bool ok = Check(control->Run(), "running");
    LONG code = 0;
    // The wait also succeeds when playback was aborted, so the event code has to be compared as
    // well.
    if (ok)
        ok = Check(events->WaitForCompletion(INFINITE, &code), "waiting for completion") && code == EC_COMPLETE;
    // Taken before Stop, which keeps the shutdown out of the measurement.
    r->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    control->Stop();
    r->inBytes = total;
    for (IQevPresenter* p : presenters) {
        QevPresenterCounts c = {};
        p->GetCounts(&c);
        r->outBytes += c.bytes;
        p->Release();
    }
    return ok;
}

} // namespace

// Returns 2 for wrong usage, 1 for a failure and 0 otherwise. The first file that fails ends the
// loop, and no totals are printed then.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: demuxbench FILE...\n");
        return 2;
    }
    if (FAILED(CoInitialize(nullptr)))
        return 1;
    Result sum;
    int rc = 0;
    for (int i = 1; i < argc && rc == 0; ++i) {
        Result r;
        if (!RunFile(argv[i], &r))
            rc = 1;
        sum.inBytes += r.inBytes;
        sum.outBytes += r.outBytes;
        sum.seconds += r.seconds;
    }
    // RunFile's smart pointers are gone once it has returned, so COM is closed with none of them
    // still alive.
    CoUninitialize();
    // The rate comes from the totals, not from averaging the files: 100 MB in 1 s and 100 MB in 3
    // s give 50.0 MB/s. A megabyte is 1e6 bytes of input.
    if (rc == 0)
        std::printf("demux %lld bytes in, %lld bytes delivered, %.3f s, %.1f MB/s\n", sum.inBytes, sum.outBytes,
                    sum.seconds, sum.inBytes / 1e6 / sum.seconds);
    return rc;
}
