// Helpers of the Matroska reading tests (splitter, source filter, player): Matroska files made by
// the system's own conversion and by outside tools, the packets ffprobe reads from them, graphs of
// platform stand-ins without a clock, and the stand-ins' record (QEV_PRESENT_LOG).
#pragma once

#include <cmath>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/comptr.h"
#include "matroska/mkvids.h"
#include "qev/dshow.h"
#include "qev/dshowext.h"
#include "testsupport.h"

namespace MkvReadTest {

using Qev::ComPtr;

using QevTest::Wide;

inline std::string Upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// One frame as ffprobe reads it from a Matroska file.
struct Packet {
    long long pts = 0; // milliseconds (every file here has a timecode scale of 1 ms)
    long long duration = -1; // milliseconds, -1 where ffprobe gives none
    // The same in 100-ns units from ffprobe's seconds, for files of any timecode scale (to the
    // microsecond ffprobe prints); -1 where it gives none.
    long long start = 0, length = -1;
    long size = 0;
    std::string crc; // upper-case hex
    bool key = false;
};

// The frames of each stream, in file order, keyed by codec type ("video", "audio", "subtitle").
inline std::map<std::string, std::vector<Packet>> ProbePackets(const std::string& file)
{
    std::map<std::string, std::vector<Packet>> out;
    const auto r =
        QevTest::RunCommand("ffprobe -v error -show_packets -show_data_hash CRC32 -of compact '" + file + "'");
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        std::map<std::string, std::string> f;
        std::istringstream fields(line);
        std::string kv;
        while (std::getline(fields, kv, '|')) {
            const auto eq = kv.find('=');
            if (eq != std::string::npos)
                f[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        if (!f.count("codec_type"))
            continue;
        Packet p;
        p.pts = f["pts"] == "N/A" ? 0 : std::atoll(f["pts"].c_str());
        p.size = std::atol(f["size"].c_str());
        if (f.count("duration") && f["duration"] != "N/A")
            p.duration = std::atoll(f["duration"].c_str());
        if (f.count("pts_time") && f["pts_time"] != "N/A")
            p.start = std::llround(std::atof(f["pts_time"].c_str()) * 1e7);
        if (f.count("duration_time") && f["duration_time"] != "N/A")
            p.length = std::llround(std::atof(f["duration_time"].c_str()) * 1e7);
        const std::string hash = f["data_hash"];
        p.crc = Upper(hash.substr(hash.find(':') + 1));
        p.key = f["flags"].find('K') != std::string::npos;
        out[f["codec_type"]].push_back(p);
    }
    return out;
}

// The frames of every stream, in stream order, each with its codec type.
struct StreamPackets {
    std::string kind; // "video", "audio", "subtitle"
    std::vector<Packet> packets;
};

inline std::vector<StreamPackets> ProbeStreams(const std::string& file)
{
    std::vector<StreamPackets> out;
    const auto r = QevTest::RunCommand("ffprobe -v error -show_packets -show_data_hash CRC32 -of compact '" + file +
                                       "' 2>/dev/null");
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        std::map<std::string, std::string> f;
        std::istringstream fields(line);
        std::string kv;
        while (std::getline(fields, kv, '|')) {
            const auto eq = kv.find('=');
            if (eq != std::string::npos)
                f[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        if (!f.count("codec_type") || !f.count("stream_index"))
            continue;
        const size_t index = static_cast<size_t>(std::atol(f["stream_index"].c_str()));
        if (index >= out.size())
            out.resize(index + 1);
        out[index].kind = f["codec_type"];
        Packet p;
        p.pts = f["pts"] == "N/A" ? 0 : std::atoll(f["pts"].c_str());
        p.size = std::atol(f["size"].c_str());
        if (f["duration"] != "N/A" && !f["duration"].empty())
            p.duration = std::atoll(f["duration"].c_str());
        const std::string hash = f["data_hash"];
        p.crc = Upper(hash.substr(hash.find(':') + 1));
        p.key = f["flags"].find('K') != std::string::npos;
        out[index].packets.push_back(p);
    }
    return out;
}

// The stand-ins' record: every process of these tests appends to its own file.
struct LogEntry {
    std::string pin;
    bool eos = false;
    bool hasStart = false, hasStop = false;
    long long start = 0, stop = 0;
    bool sync = false, discont = false;
    long size = 0;
    std::string crc;
};

class PresentLog {
public:
    static PresentLog& Get()
    {
        static PresentLog log;
        return log;
    }
    const std::string& Path() const { return m_path; }
    // The position to read new entries from.
    size_t Mark() const { return QevTest::ReadFileBytes(m_path).size(); }
    std::vector<LogEntry> Since(size_t mark) const { return Parse(m_path, mark); }

    static std::vector<LogEntry> Parse(const std::string& path, size_t mark = 0)
    {
        const auto bytes = QevTest::ReadFileBytes(path);
        std::string text(bytes.begin() + std::min(mark, bytes.size()), bytes.end());
        std::vector<LogEntry> out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> t;
            std::istringstream fields(line);
            std::string s;
            while (std::getline(fields, s, '\t'))
                t.push_back(s);
            if (t.size() < 2)
                continue;
            LogEntry e;
            e.pin = t[0];
            if (t[1] == "eos") {
                e.eos = true;
            } else if (t.size() >= 8) {
                e.hasStart = t[2] != "-";
                e.start = e.hasStart ? std::atoll(t[2].c_str()) : 0;
                e.hasStop = t[3] != "-";
                e.stop = e.hasStop ? std::atoll(t[3].c_str()) : 0;
                e.sync = t[4] == "sync=1";
                e.discont = t[5] == "discont=1";
                e.size = std::atol(t[6].c_str() + 5);
                e.crc = Upper(t[7].substr(4));
            }
            out.push_back(e);
        }
        return out;
    }

    static std::vector<LogEntry> OfPin(const std::vector<LogEntry>& all, const std::string& pin, bool withEos = false)
    {
        std::vector<LogEntry> out;
        for (const auto& e : all)
            if (e.pin == pin && (withEos || !e.eos))
                out.push_back(e);
        return out;
    }

    static int EosCount(const std::vector<LogEntry>& all, const std::string& pin)
    {
        int n = 0;
        for (const auto& e : all)
            n += e.pin == pin && e.eos;
        return n;
    }

private:
    PresentLog()
    {
        static QevTest::TempDir dir;
        m_path = dir / "present.log";
        setenv("QEV_PRESENT_LOG", m_path.c_str(), 1);
    }
    std::string m_path;
};

// Files made once per test process.
class Files {
public:
    static Files& Get()
    {
        static Files f;
        return f;
    }
    const QevTest::TempDir& Dir() const { return m_dir; }

    // The bundled sample converted by Torvane (MPEG-2 video and AC-3, cluster index, cues).
    const std::string& Converted()
    {
        if (m_converted.empty()) {
            const std::string out = m_dir / "sample.mkv";
            const auto r = QevTest::RunCommand("'" + QevTest::BinDir() + "/Torvane' '" + QevTest::SampleDir() +
                                               "/VTS_01_1.VOB' '" + out + "' 2>&1");
            EXPECT_EQ(r.exitCode, 0) << r.output;
            m_converted = out;
        }
        return m_converted;
    }

    // The converted sample remuxed by mkvmerge with block groups only: no cluster index.
    std::string Remuxed()
    {
        const std::string out = m_dir / "mkvmerge.mkv";
        if (!std::ifstream(out)) {
            const auto r = QevTest::RunCommand("mkvmerge -q --engage no_simpleblocks --disable-lacing -o '" + out +
                                               "' '" + Converted() + "' 2>&1");
            EXPECT_LE(r.exitCode, 1) << r.output;
        }
        return out;
    }

private:
    QevTest::TempDir m_dir;
    std::string m_converted;
};

// A graph without a reference clock, with helpers to hang stand-ins on a filter's output pins.
class Graph {
public:
    Graph()
    {
        PresentLog::Get(); // the record's path must be set before the first stand-in writes
        EXPECT_EQ(CoCreateInstance(CLSID_FilterGraphNoThread, nullptr, CLSCTX_ALL, IID_IGraphBuilder, m_graph.AsOut()),
                  S_OK);
        ComPtr<IMediaFilter> mf;
        m_graph.As(IID_IMediaFilter, mf);
        mf->SetSyncSource(nullptr);
        m_graph.As(IID_IMediaControl, m_control);
        m_graph.As(IID_IMediaEvent, m_event);
    }
    ~Graph()
    {
        if (m_control)
            m_control->Stop();
    }

    IGraphBuilder* G() const { return m_graph.Get(); }
    IMediaControl* Control() const { return m_control.Get(); }

    static std::vector<ComPtr<IPin>> Pins(IBaseFilter* f, PIN_DIRECTION want)
    {
        std::vector<ComPtr<IPin>> out;
        ComPtr<IEnumPins> e;
        if (FAILED(f->EnumPins(e.GetAddressOf())))
            return out;
        for (;;) {
            ComPtr<IPin> p;
            if (e->Next(1, p.GetAddressOf(), nullptr) != S_OK)
                break;
            PIN_DIRECTION d;
            p->QueryDirection(&d);
            if (d == want)
                out.push_back(p);
        }
        return out;
    }

    // Connects every output pin of f (or those given) to a stand-in of its own.
    void RenderWithStandIns(IBaseFilter* f)
    {
        for (const auto& pin : Pins(f, PINDIR_OUTPUT))
            ConnectStandIn(pin.Get());
    }
    ComPtr<IBaseFilter> ConnectStandIn(IPin* pOut)
    {
        ComPtr<IBaseFilter> sink;
        EXPECT_EQ(CoCreateInstance(CLSID_QevPresenter, nullptr, CLSCTX_ALL, IID_IBaseFilter, sink.AsOut()), S_OK);
        const std::wstring name = L"sink" + std::to_wstring(++m_sinks);
        EXPECT_EQ(m_graph->AddFilter(sink.Get(), name.c_str()), S_OK);
        auto in = Pins(sink.Get(), PINDIR_INPUT);
        EXPECT_EQ(in.size(), 1u);
        EXPECT_EQ(m_graph->ConnectDirect(pOut, in[0].Get(), nullptr), S_OK);
        m_standIns.push_back(sink);
        return sink;
    }
    const std::vector<ComPtr<IBaseFilter>>& StandIns() const { return m_standIns; }

    // Takes events until one of `until` comes or the time runs out; returns every code taken
    // (0 appended on a timeout).
    std::vector<LONG> Events(std::initializer_list<LONG> until, int timeoutMs = 60000)
    {
        std::vector<LONG> codes;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            LONG code;
            LONG_PTR p1, p2;
            if (m_event->GetEvent(&code, &p1, &p2, 20) == S_OK) {
                m_event->FreeEventParams(code, p1, p2);
                codes.push_back(code);
                if (code == EC_ERRORABORT)
                    m_lastError = static_cast<HRESULT>(p1);
                if (std::find(until.begin(), until.end(), code) != until.end())
                    return codes;
                continue;
            }
            if (std::chrono::steady_clock::now() > end) {
                codes.push_back(0);
                return codes;
            }
        }
    }
    HRESULT LastError() const { return m_lastError; }

    static int Count(const std::vector<LONG>& codes, LONG code)
    {
        return static_cast<int>(std::count(codes.begin(), codes.end(), code));
    }

    // Samples the stand-ins have counted so far.
    LONGLONG SamplesPresented() const
    {
        LONGLONG n = 0;
        for (const auto& s : m_standIns) {
            ComPtr<IQevPresenter> p;
            s.As(IID_IQevPresenter, p);
            QevPresenterCounts c = {};
            p->GetCounts(&c);
            n += c.samples;
        }
        return n;
    }
    // Waits until the stand-ins' count stays the same for `quietMs`.
    void WaitQuiet(int quietMs = 300)
    {
        LONGLONG last = -1;
        for (int stable = 0; stable < quietMs; stable += 20) {
            const LONGLONG n = SamplesPresented();
            if (n != last)
                stable = 0;
            last = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    ComPtr<IGraphBuilder> m_graph;
    ComPtr<IMediaControl> m_control;
    ComPtr<IMediaEvent> m_event;
    std::vector<ComPtr<IBaseFilter>> m_standIns;
    int m_sinks = 0;
    HRESULT m_lastError = S_OK;
};

// The notes a filter offers through IQevNotes, as narrow text.
inline std::vector<std::string> Notes(IUnknown* pFilter)
{
    std::vector<std::string> out;
    ComPtr<IQevNotes> notes;
    if (FAILED(pFilter->QueryInterface(IID_IQevNotes, notes.AsOut())) || !notes)
        return out;
    for (ULONG i = 0;; ++i) {
        REFERENCE_TIME at = 0;
        LPWSTR text = nullptr;
        if (notes->GetNote(i, &at, &text) != S_OK)
            break;
        std::string n;
        for (const wchar_t* c = text; *c; ++c)
            n.push_back(static_cast<char>(*c));
        CoTaskMemFree(text);
        out.push_back(n);
    }
    return out;
}

// A minimal EBML walk over a whole file in memory, to find the elements a test damages.
struct Element {
    unsigned long id = 0; // with its length marker, as written
    size_t pos = 0;       // first byte of the identifier
    size_t sizePos = 0;   // first byte of the size field
    int sizeLen = 0;
    size_t body = 0;
    unsigned long long size = 0;
};

inline bool ReadElement(const std::vector<unsigned char>& d, size_t pos, Element& e)
{
    auto vint = [&](size_t p, int& len, bool keepMarker) -> unsigned long long {
        if (p >= d.size() || d[p] == 0)
            return ~0ull;
        len = 1;
        while (!(d[p] & (0x80 >> (len - 1))))
            ++len;
        if (p + len > d.size())
            return ~0ull;
        unsigned long long v = keepMarker ? d[p] : d[p] & (0xFF >> len);
        for (int i = 1; i < len; ++i)
            v = v << 8 | d[p + i];
        return v;
    };
    int idLen = 0;
    const auto id = vint(pos, idLen, true);
    if (id == ~0ull)
        return false;
    e.id = static_cast<unsigned long>(id);
    e.pos = pos;
    e.sizePos = pos + idLen;
    e.size = vint(e.sizePos, e.sizeLen, false);
    if (e.size == ~0ull)
        return false;
    e.body = e.sizePos + e.sizeLen;
    return true;
}

// The children of the element whose body is [body, body + size).
inline std::vector<Element> Children(const std::vector<unsigned char>& d, size_t body, unsigned long long size)
{
    std::vector<Element> out;
    for (size_t p = body; p < body + size;) {
        Element e;
        if (!ReadElement(d, p, e))
            break;
        out.push_back(e);
        p = e.body + e.size;
    }
    return out;
}

// The segment's top-level children (the EBML header comes first, the Segment second).
inline std::vector<Element> TopLevel(const std::vector<unsigned char>& d)
{
    Element ebml, segment;
    if (!ReadElement(d, 0, ebml) || !ReadElement(d, ebml.body + ebml.size, segment))
        return {};
    return Children(d, segment.body, segment.size);
}

inline std::vector<Element> OfId(const std::vector<Element>& all, unsigned long id)
{
    std::vector<Element> out;
    for (const auto& e : all)
        if (e.id == id)
            out.push_back(e);
    return out;
}

// Rewrites an element's size field as the largest known size of its length: the element then runs
// past its parent. All ones would not do: that is the unknown size, which a live writer leaves on a
// cluster and which a reader must then accept.
inline void BreakSize(std::vector<unsigned char>& d, const Element& e)
{
    d[e.sizePos] = static_cast<unsigned char>(0xFF >> (e.sizeLen - 1));
    for (int i = 1; i < e.sizeLen; ++i)
        d[e.sizePos + i] = 0xFF;
    d[e.sizePos + e.sizeLen - 1] &= 0xFE;
}

// Gives an element an identifier nobody reads (Tags, of the same length), so that it is skipped.
inline void Hide(std::vector<unsigned char>& d, const Element& e)
{
    static_assert(MkvId::Length(MkvId::Tags) == 4);
    for (int i = 0; i < 4; ++i)
        d[e.pos + i] = static_cast<unsigned char>(MkvId::Tags >> (24 - 8 * i));
}

// Registry access to another registry file than the process's own, for registration tests.
class OtherRegistry {
public:
    explicit OtherRegistry(const std::string& path)
    {
        const char* old = std::getenv("QEV_REGISTRY");
        m_old = old ? old : "";
        setenv("QEV_REGISTRY", path.c_str(), 1);
    }
    ~OtherRegistry() { setenv("QEV_REGISTRY", m_old.c_str(), 1); }

    // The "Source Filter" value of the ".mkv" extension entry; empty when there is none.
    std::wstring MkvSourceFilter() const
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"Media Type\\Extensions\\.mkv", 0, KEY_READ, &key) != ERROR_SUCCESS)
            return L"";
        wchar_t buf[64] = {};
        DWORD cb = sizeof buf, type = 0;
        const LSTATUS st = RegQueryValueExW(key, L"Source Filter", nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb);
        RegCloseKey(key);
        return st == ERROR_SUCCESS ? std::wstring(buf) : L"";
    }
    void SetMkvSourceFilter(const std::wstring& value) const
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"Media Type\\Extensions\\.mkv", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, L"Source Filter", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

private:
    std::string m_old;
};

// Runs qev-regsvr on a module of the build with the registry file `reg`; its exit code.
inline int RegSvr(const std::string& reg, const std::string& module, bool unregister = false)
{
    const auto r = QevTest::RunCommand("QEV_REGISTRY='" + reg + "' '" + QevTest::BinDir() + "/qev-regsvr' " +
                                       (unregister ? "-u '" : "'") + QevTest::BinDir() + "/" + module + "' 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.exitCode;
}

// A downstream input pin outside any graph: accepts every connection and sample, counts them,
// can refuse the allocator it is offered, and can hold samples until told to let them go
// (ignoring flushes, as a stuck renderer would).
class FakeSink : public IPin, public IMemInputPin {
public:
    std::atomic<int> received{0}, endOfStreams{0}, disconnects{0};
    HRESULT notifyResult = S_OK;
    std::atomic<bool> hold{false};

    void LetGo()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        hold = false;
        m_cv.notify_all();
    }
    // Waits (a minute at most) until the pin has received a sample / been told the stream ended.
    bool WaitReceived() { return WaitFor(received); }
    bool WaitEndOfStream() { return WaitFor(endOfStreams); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IPin)
            *ppv = static_cast<IPin*>(this);
        else if (riid == IID_IMemInputPin)
            *ppv = static_cast<IMemInputPin*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; } // lives on the test's stack

    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return S_OK; }
    STDMETHODIMP Disconnect() override
    {
        ++disconnects;
        return S_OK;
    }
    STDMETHODIMP ConnectedTo(IPin** pp) override
    {
        *pp = nullptr;
        return VFW_E_NOT_CONNECTED;
    }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return VFW_E_NOT_CONNECTED; }
    STDMETHODIMP QueryPinInfo(PIN_INFO* p) override
    {
        std::memset(p, 0, sizeof *p);
        return S_OK;
    }
    STDMETHODIMP QueryDirection(PIN_DIRECTION* d) override
    {
        *d = PINDIR_INPUT;
        return S_OK;
    }
    STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        ++endOfStreams;
        m_cv.notify_all();
        return S_OK;
    }
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    STDMETHODIMP GetAllocator(IMemAllocator**) override { return VFW_E_NO_ALLOCATOR; }
    STDMETHODIMP NotifyAllocator(IMemAllocator*, BOOL) override { return notifyResult; }
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
    STDMETHODIMP Receive(IMediaSample*) override
    {
        std::unique_lock<std::mutex> g(m_mutex);
        ++received;
        m_cv.notify_all();
        m_cv.wait(g, [this] { return !hold; });
        return S_OK;
    }
    STDMETHODIMP ReceiveMultiple(IMediaSample**, LONG, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP ReceiveCanBlock() override { return S_FALSE; }

private:
    bool WaitFor(const std::atomic<int>& count)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_cv.wait_for(g, std::chrono::minutes(1), [&] { return count > 0; });
    }

    std::atomic<ULONG> m_cRef{1};
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// The pin display names the conversion gives its two tracks.
inline const char* kVideoPin = "MPEG-2";
inline const char* kAudioPin = "AC-3";

// Waits (a minute at most) until the log since `mark` satisfies `done`, then until nothing more is
// presented, so that whatever follows would be seen too. A pause of the streaming threads on a
// loaded machine must not be taken for the quiet the test waits for.
template <typename Done> void WaitLogged(Graph& graph, size_t mark, Done done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done(PresentLog::Get().Since(mark)) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    graph.WaitQuiet();
}

// Both tracks have ended their streams: a seek while running replays to the end without a new
// EC_COMPLETE, and a second end would be seen too.
inline void WaitEnded(Graph& graph, size_t mark)
{
    WaitLogged(graph, mark, [](const std::vector<LogEntry>& log) {
        return PresentLog::EosCount(log, kVideoPin) > 0 && PresentLog::EosCount(log, kAudioPin) > 0;
    });
}

// Video has been presented and then has come to rest (waiting for data that is not there yet).
inline void WaitVideoAtRest(Graph& graph, size_t mark)
{
    WaitLogged(graph, mark,
               [](const std::vector<LogEntry>& log) { return !PresentLog::OfPin(log, kVideoPin).empty(); });
}

// Checks that `got` is exactly the frames `want[from...]` (data, size, key flag on video) and
// that the samples' times sit at one fixed offset from the frames' times, as times relative to
// one base cluster must; returns that offset in 100-ns units.
inline long long ExpectFrames(const std::vector<LogEntry>& got, const std::vector<Packet>& want, size_t from,
                              bool video, const std::string& what)
{
    EXPECT_EQ(got.size(), want.size() - from) << what;
    bool haveOffset = false;
    long long offset = 0;
    for (size_t i = 0; i < got.size() && from + i < want.size(); ++i) {
        const LogEntry& g = got[i];
        const Packet& w = want[from + i];
        EXPECT_EQ(g.crc, w.crc) << what << " frame " << i;
        EXPECT_EQ(g.size, w.size) << what << " frame " << i;
        EXPECT_EQ(g.discont, i == 0) << what << " frame " << i;
        if (video)
            EXPECT_EQ(g.sync, w.key) << what << " frame " << i;
        else
            EXPECT_FALSE(g.sync) << what << " frame " << i;
        if (g.hasStart) {
            const long long off = w.pts * 10000 - g.start;
            if (!haveOffset)
                offset = off, haveOffset = true;
            EXPECT_EQ(off, offset) << what << " frame " << i;
        }
        if (!video) {
            // Audio: start and stop; the stop is the next frame's start, none on the last.
            EXPECT_TRUE(g.hasStart) << what << " frame " << i;
            if (from + i + 1 < want.size()) {
                EXPECT_TRUE(g.hasStop) << what << " frame " << i;
                EXPECT_EQ(g.stop, want[from + i + 1].pts * 10000 - offset) << what << " frame " << i;
            } else {
                EXPECT_FALSE(g.hasStop) << what << " last frame";
            }
        } else {
            EXPECT_FALSE(g.hasStop) << what << " frame " << i;
        }
        if (::testing::Test::HasFailure())
            break;
    }
    return offset;
}

// Checks that `got` is exactly the subpicture units `want` (data, size), each a sync point, at
// its time less `offset` (100-ns units), lasting its duration where the file gives one.
inline void ExpectSubtitleFrames(const std::vector<LogEntry>& got, const std::vector<Packet>& want, long long offset,
                                 const std::string& what)
{
    EXPECT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        const LogEntry& g = got[i];
        const Packet& w = want[i];
        EXPECT_EQ(g.crc, w.crc) << what << " unit " << i;
        EXPECT_EQ(g.size, w.size) << what << " unit " << i;
        EXPECT_EQ(g.discont, i == 0) << what << " unit " << i;
        EXPECT_TRUE(g.sync) << what << " unit " << i;
        EXPECT_TRUE(g.hasStart) << what << " unit " << i;
        EXPECT_EQ(g.start, w.pts * 10000 - offset) << what << " unit " << i;
        if (w.duration > 0) {
            EXPECT_TRUE(g.hasStop) << what << " unit " << i;
            EXPECT_EQ(g.stop - g.start, w.duration * 10000) << what << " unit " << i;
        }
        if (::testing::Test::HasFailure())
            break;
    }
}

// Plays a file through the source filter (Qev.Fontar), or with `splitter` through File Source
// (Async.) and the splitter (Qev.Riftel), into a stand-in per output pin without a clock, to the
// end, and checks against ffprobe's packets what each stand-in got: every packet once, in order,
// with its size, data and key flag, at its time on the file's time line (from the earliest
// packet). The pins of one kind take the streams of that kind in order (both list them by track
// number): any number of sound and subtitle tracks. The caller has initialised COM.
inline void ExpectPlaysEveryPacket(const std::string& path, bool splitter)
{
    SCOPED_TRACE(splitter ? "Riftel" : "Fontar");
    const auto streams = ProbeStreams(path);
    ASSERT_FALSE(streams.empty());
    long long earliest = LLONG_MAX;
    for (const StreamPackets& st : streams)
        for (const Packet& pk : st.packets)
            earliest = std::min(earliest, pk.pts);
    Graph graph;
    ComPtr<IBaseFilter> filter, reader;
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(splitter ? L"Qev.Riftel" : L"Qev.Fontar", &clsid), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IBaseFilter, filter.AsOut()), S_OK);
    ASSERT_EQ(graph.G()->AddFilter(filter.Get(), L"reader under test"), S_OK);
    ComPtr<IFileSourceFilter> file;
    if (splitter) {
        ASSERT_EQ(CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_ALL, IID_IBaseFilter, reader.AsOut()), S_OK);
        ASSERT_EQ(graph.G()->AddFilter(reader.Get(), L"file"), S_OK);
        ASSERT_EQ(reader.As(IID_IFileSourceFilter, file), S_OK);
    } else {
        ASSERT_EQ(filter.As(IID_IFileSourceFilter, file), S_OK);
    }
    ASSERT_EQ(file->Load(Wide(path).c_str(), nullptr), S_OK);
    if (splitter) {
        AM_MEDIA_TYPE mt = {};
        mt.majortype = MEDIATYPE_Stream;
        const auto out = Graph::Pins(reader.Get(), PINDIR_OUTPUT);
        const auto in = Graph::Pins(filter.Get(), PINDIR_INPUT);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(in.size(), 1u);
        ASSERT_EQ(graph.G()->ConnectDirect(out[0].Get(), in[0].Get(), &mt), S_OK);
    }
    const auto pins = Graph::Pins(filter.Get(), PINDIR_OUTPUT);
    ASSERT_EQ(pins.size(), streams.size());
    graph.RenderWithStandIns(filter.Get());
    const size_t mark = PresentLog::Get().Mark();
    ASSERT_EQ(graph.Control()->Run(), S_OK);
    EXPECT_EQ(graph.Events({EC_COMPLETE, EC_ERRORABORT}).back(), EC_COMPLETE) << std::hex << graph.LastError();
    const auto log = PresentLog::Get().Since(mark);
    std::vector<bool> taken(streams.size(), false);
    for (const auto& pin : pins) {
        PIN_INFO info = {};
        pin->QueryPinInfo(&info);
        if (info.pFilter)
            info.pFilter->Release();
        std::string name;
        for (const wchar_t* c = info.achName; *c; ++c)
            name.push_back(static_cast<char>(*c));
        LPWSTR id = nullptr;
        ASSERT_EQ(pin->QueryId(&id), S_OK);
        const std::string kind = id[0] == L'V' ? "video" : id[0] == L'A' ? "audio" : "subtitle";
        CoTaskMemFree(id);
        // The next stream of the pin's kind.
        size_t index = 0;
        while (index < streams.size() && (streams[index].kind != kind || taken[index]))
            ++index;
        ASSERT_LT(index, streams.size()) << name << ": no " << kind << " stream left";
        taken[index] = true;
        const auto got = PresentLog::OfPin(log, name);
        if (kind == "subtitle") {
            ExpectSubtitleFrames(got, streams[index].packets, earliest * 10000, name);
        } else {
            const long long offset = ExpectFrames(got, streams[index].packets, 0, kind == "video", name);
            EXPECT_EQ(offset, earliest * 10000) << name << ": on the file's time line";
        }
        EXPECT_EQ(PresentLog::EosCount(log, name), 1) << name;
    }
    graph.Control()->Stop();
}

} // namespace MkvReadTest
