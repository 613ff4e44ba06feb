// Reads a Matroska file through the Fontar source filter (or, with -s, through File Source
// (Async.) and the Riftel splitter) into one presentation stand-in per track, in a graph without
// a reference clock, so the filter delivers as fast as it can. Prints the wall time of the run
// (Run to the last EC_COMPLETE) and what the stand-ins counted. With -l it only loads the file
// through Fontar and prints how long that took (the whole cluster list is read at load).
// Usage: fontar_bench [-s | -l] FILE.mkv   (QEV_REGISTRY names a registry with the modules
// registered)
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/comptr.h"
#include "qev/dshow.h"
#include "qev/dshowext.h"

int wmain(int argc, wchar_t** argv)
{
    // A switch is recognised only together with a file name; a single argument is always taken as
    // the file. Wrapping argv[1] in a wstring compares the text instead of the pointers.
    const bool splitter = argc == 3 && std::wstring(argv[1]) == L"-s";
    const bool loadOnly = argc == 3 && std::wstring(argv[1]) == L"-l";
    if (argc != 2 && !splitter && !loadOnly) {
        std::fprintf(stdout, "usage: fontar_bench [-s | -l] FILE.mkv\n");
        return 2;
    }
    const wchar_t* file = argv[argc - 1];
    if (FAILED(CoInitialize(nullptr)))
        return 1;
    int rc = 1;
    {
        // On the way through to the end, this block releases the smart pointers before
        // CoUninitialize below.
        Qev::ComPtr<IGraphBuilder> graph;
        CLSID clsid;
        // With -s this holds the splitter, otherwise the source filter. Both are found by name in
        // the registry, so the modules must be registered, and the code after loading treats them
        // alike.
        Qev::ComPtr<IBaseFilter> source;
        if (FAILED(
                CoCreateInstance(CLSID_FilterGraphNoThread, nullptr, CLSCTX_ALL, IID_IGraphBuilder, graph.AsOut())) ||
            FAILED(CLSIDFromProgID(splitter ? L"Qev.Riftel" : L"Qev.Fontar", &clsid)) ||
            FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IBaseFilter, source.AsOut()))) {
            std::fprintf(stdout, "cannot create the graph or the filter\n");
            return 1;
        }
        Qev::ComPtr<IMediaFilter> mf;
        graph.As(IID_IMediaFilter, mf);
        mf->SetSyncSource(nullptr);
        graph->AddFilter(source.Get(), L"source");
        // The load time starts once the graph and the filter exist. With -s it also covers
        // creating the reader and connecting it to the splitter.
        const auto t0 = std::chrono::steady_clock::now();
        HRESULT hr;
        // The splitter gets its data through its input pin, so a reader opens the file and the two
        // are connected. Without -s the filter opens the file itself.
        if (splitter) {
            Qev::ComPtr<IBaseFilter> reader;
            Qev::ComPtr<IFileSourceFilter> fs;
            hr = CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_ALL, IID_IBaseFilter, reader.AsOut());
            if (SUCCEEDED(hr)) {
                graph->AddFilter(reader.Get(), L"reader");
                reader.As(IID_IFileSourceFilter, fs);
                hr = fs->Load(file, nullptr);
            }
            if (SUCCEEDED(hr)) {
                // The first pin of each filter is used: the reader's as the output and the
                // splitter's as the input.
                Qev::ComPtr<IEnumPins> re, se;
                Qev::ComPtr<IPin> out, in;
                reader->EnumPins(re.GetAddressOf());
                re->Next(1, out.GetAddressOf(), nullptr);
                source->EnumPins(se.GetAddressOf());
                se->Next(1, in.GetAddressOf(), nullptr);
                // Only the major type is set; the zero subtype and format type leave the rest to
                // the two pins.
                AM_MEDIA_TYPE mt = {};
                mt.majortype = MEDIATYPE_Stream;
                hr = graph->ConnectDirect(out.Get(), in.Get(), &mt);
            }
        } else {
            Qev::ComPtr<IFileSourceFilter> fs;
            source.As(IID_IFileSourceFilter, fs);
            hr = fs->Load(file, nullptr);
        }
        const double load = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (FAILED(hr)) {
            std::fprintf(stdout, "Load failed: 0x%08x\n", static_cast<unsigned>(hr));
            return 1;
        }
        if (loadOnly) {
            std::fprintf(stdout, "load %.3f s\n", load);
            CoUninitialize();
            return 0;
        }
        std::vector<Qev::ComPtr<IBaseFilter>> sinks;
        Qev::ComPtr<IEnumPins> e;
        // The pins are listed only after the file is loaded and, with -s, the splitter is
        // connected.
        source->EnumPins(e.GetAddressOf());
        for (;;) {
            // Declared inside the loop so that each Next call writes into an empty pointer and the
            // previous pin is released.
            Qev::ComPtr<IPin> out;
            if (e->Next(1, out.GetAddressOf(), nullptr) != S_OK)
                break;
            PIN_DIRECTION dir;
            out->QueryDirection(&dir);
            if (dir != PINDIR_OUTPUT)
                continue;
            Qev::ComPtr<IBaseFilter> sink;
            CoCreateInstance(CLSID_QevPresenter, nullptr, CLSCTX_ALL, IID_IBaseFilter, sink.AsOut());
            const std::wstring name = L"sink" + std::to_wstring(sinks.size());
            graph->AddFilter(sink.Get(), name.c_str());
            Qev::ComPtr<IEnumPins> se;
            sink->EnumPins(se.GetAddressOf());
            Qev::ComPtr<IPin> in;
            se->Next(1, in.GetAddressOf(), nullptr);
            if (FAILED(graph->ConnectDirect(out.Get(), in.Get(), nullptr))) {
                std::fprintf(stdout, "cannot connect a pin\n");
                return 1;
            }
            sinks.push_back(sink);
        }
        Qev::ComPtr<IMediaControl> control;
        Qev::ComPtr<IMediaEvent> events;
        graph.As(IID_IMediaControl, control);
        graph.As(IID_IMediaEvent, events);
        const auto t1 = std::chrono::steady_clock::now();
        control->Run();
        LONG code = 0;
        // Waits without a time limit and passes over other events until the run completes or is
        // aborted.
        for (;;) {
            LONG_PTR p1, p2;
            if (events->GetEvent(&code, &p1, &p2, INFINITE) != S_OK)
                break;
            // Every event received must have its parameters freed, including those that are
            // skipped, since they may own strings or references. The code is a plain number and
            // stays usable afterwards.
            events->FreeEventParams(code, p1, p2);
            if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT)
                break;
        }
        // The time is read before Stop, so shutting down the graph is not counted.
        const double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
        control->Stop();
        LONGLONG samples = 0, bytes = 0;
        for (const auto& s : sinks) {
            Qev::ComPtr<IQevPresenter> p;
            s.As(IID_IQevPresenter, p);
            QevPresenterCounts c = {};
            p->GetCounts(&c);
            samples += c.samples;
            bytes += c.bytes;
        }
        std::fprintf(stdout, "load %.3f s, run %.3f s, %lld samples, %lld bytes, %s\n", load, run,
                     static_cast<long long>(samples), static_cast<long long>(bytes),
                     code == EC_COMPLETE ? "complete" : "FAILED");
        // An abort still prints the figures, marked FAILED, but gives exit code 1.
        rc = code == EC_COMPLETE ? 0 : 1;
    }
    CoUninitialize();
    return rc;
}
