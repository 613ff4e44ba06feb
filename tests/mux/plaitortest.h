// Fixtures for the Plaitor tests: the sample title set's elementary streams cut into the frames
// a demultiplexer would deliver, media types built from them, a heap media sample, a source
// filter whose output pins push those frames on threads of their own (or leave the pushing to
// the test), and small helpers around graphs and outside tools.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cenumpins.h"
#include "common/comptr.h"
#include "qev/dshow.h"
#include "testsupport.h"

namespace PlaitorTest {

using Qev::ComPtr;

using QevTest::Wide;

// One frame of an elementary stream as a demultiplexer delivers it.
struct Packet {
    size_t offset = 0;
    size_t size = 0;
    REFERENCE_TIME start = MAX_TIME; // unset when the source had no time stamp
    bool key = false;
};

struct Elementary {
    std::vector<BYTE> data;
    std::vector<Packet> packets;
};

// The sample's first video and first AC-3 stream, extracted once per test program with ffmpeg,
// cut into packets as ffprobe lists them, with times relative to the earliest time stamp.
struct SampleStreams {
    Elementary video;
    Elementary audio;
    std::string error; // why the streams could not be made

    static const SampleStreams& Get()
    {
        static SampleStreams s = Make();
        return s;
    }

private:
    static SampleStreams Make()
    {
        SampleStreams s;
        QevTest::TempDir dir;
        const std::string in = "\"" + QevTest::SampleInput() + "\"";
        const std::string v = dir / "v.m2v", a = dir / "a.ac3";
        auto r = QevTest::RunCommand("ffmpeg -nostdin -v error -y -i " + in + " -map 0:v:0 -c copy -f mpeg2video " + v +
                                     " -map 0:a:0 -c copy -f ac3 " + a + " 2>&1");
        if (r.exitCode != 0) {
            s.error = "ffmpeg failed: " + r.output;
            return s;
        }
        s.video.data = QevTest::ReadFileBytes(v);
        s.audio.data = QevTest::ReadFileBytes(a);
        LONGLONG earliest = -1;
        for (auto [sel, es] : {std::pair{"v:0", &s.video}, std::pair{"a:0", &s.audio}}) {
            r = QevTest::RunCommand(std::string("ffprobe -v error -select_streams ") + sel +
                                    " -show_entries packet=pts,size,flags -of csv=p=0 " + in);
            std::istringstream lines(r.output);
            std::string line;
            size_t offset = 0;
            while (std::getline(lines, line)) {
                Packet p;
                std::string pts, size, flags;
                std::istringstream f(line);
                std::getline(f, pts, ',');
                std::getline(f, size, ',');
                std::getline(f, flags, ',');
                if (size.empty())
                    continue;
                p.offset = offset;
                p.size = std::stoul(size);
                p.key = flags.find('K') != std::string::npos;
                if (!pts.empty() && pts != "N/A") {
                    const LONGLONG t = std::stoll(pts);
                    p.start = t; // 90 kHz until made relative below
                    if (earliest < 0 || t < earliest)
                        earliest = t;
                }
                offset += p.size;
                es->packets.push_back(p);
            }
            if (offset != es->data.size()) {
                s.error = std::string("packet sizes of ") + sel + " do not add up to the extracted stream";
                return s;
            }
        }
        for (Elementary* es : {&s.video, &s.audio})
            for (Packet& p : es->packets)
                if (p.start != MAX_TIME)
                    p.start = (p.start - earliest) * 1000 / 9;
        return s;
    }
};

// A media type that owns its format block.
struct MediaType {
    AM_MEDIA_TYPE mt = {};
    std::vector<BYTE> format;

    const AM_MEDIA_TYPE* Get()
    {
        mt.cbFormat = static_cast<ULONG>(format.size());
        mt.pbFormat = format.empty() ? nullptr : format.data();
        return &mt;
    }
};

// The sequence header (with its extensions) at the start of an MPEG-2 elementary stream.
inline std::vector<BYTE> FirstSequenceHeader(const std::vector<BYTE>& es)
{
    for (size_t i = 0; i + 4 <= es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB3) {
            size_t j = i + 4;
            for (; j + 4 <= es.size(); ++j)
                if (es[j] == 0 && es[j + 1] == 0 && es[j + 2] == 1 && es[j + 3] != 0xB5)
                    break;
            return std::vector<BYTE>(es.begin() + i, es.begin() + j);
        }
    }
    return {};
}

inline MediaType Mpeg2VideoType(const std::vector<BYTE>& seq, LONG width, LONG height)
{
    MediaType t;
    t.mt.majortype = MEDIATYPE_Video;
    t.mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
    t.mt.bTemporalCompression = TRUE;
    t.mt.formattype = FORMAT_MPEG2Video;
    t.format.assign(132 + seq.size(), 0);
    MPEG2VIDEOINFO info = {};
    info.hdr.AvgTimePerFrame = 400000;
    info.hdr.dwPictAspectRatioX = 4;
    info.hdr.dwPictAspectRatioY = 3;
    info.hdr.bmiHeader.biSize = 40;
    info.hdr.bmiHeader.biWidth = width;
    info.hdr.bmiHeader.biHeight = height;
    info.cbSequenceHeader = static_cast<DWORD>(seq.size());
    std::memcpy(t.format.data(), &info, 132);
    if (!seq.empty())
        std::memcpy(t.format.data() + 132, seq.data(), seq.size());
    return t;
}

// The video type of the sample, as a demultiplexer would build it.
inline MediaType SampleVideoType()
{
    const std::vector<BYTE> seq = FirstSequenceHeader(SampleStreams::Get().video.data);
    const LONG w = seq.size() >= 7 ? seq[4] * 16 + (seq[5] >> 4) : 0;
    const LONG h = seq.size() >= 7 ? (seq[5] & 0x0F) * 256 + seq[6] : 0;
    return Mpeg2VideoType(seq, w, h);
}

inline MediaType Ac3Type(WORD channels, DWORD rate)
{
    MediaType t;
    t.mt.majortype = MEDIATYPE_Audio;
    t.mt.subtype = MEDIASUBTYPE_DOLBY_AC3;
    t.mt.bFixedSizeSamples = TRUE;
    t.mt.lSampleSize = 1;
    t.mt.formattype = FORMAT_WaveFormatEx;
    WAVEFORMATEX wfx = {};
    wfx.wFormatTag = WAVE_FORMAT_DOLBY_AC3;
    wfx.nChannels = channels;
    wfx.nSamplesPerSec = rate;
    wfx.nAvgBytesPerSec = 192000 / 8;
    wfx.nBlockAlign = 1;
    t.format.resize(sizeof wfx);
    std::memcpy(t.format.data(), &wfx, sizeof wfx);
    return t;
}

// A media sample on the heap, with its own copy of the data.
class Sample : public IMediaSample {
public:
    static ComPtr<IMediaSample> Make(const BYTE* p, size_t n, REFERENCE_TIME start, bool sync)
    {
        auto* s = new Sample;
        s->m_data.assign(p, p + n);
        s->m_start = start;
        s->m_sync = sync;
        return ComPtr<IMediaSample>::Attach(s);
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IMediaSample) {
            *ppv = static_cast<IMediaSample*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override
    {
        const ULONG n = --m_cRef;
        if (n == 0)
            delete this;
        return n;
    }
    STDMETHODIMP GetPointer(BYTE** pp) override
    {
        *pp = m_data.data();
        return S_OK;
    }
    STDMETHODIMP_(LONG) GetSize() override { return static_cast<LONG>(m_data.size()); }
    STDMETHODIMP GetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override
    {
        if (m_start == MAX_TIME)
            return VFW_E_SAMPLE_TIME_NOT_SET;
        *pStart = m_start;
        *pEnd = m_start + 1;
        return VFW_S_NO_STOP_TIME;
    }
    STDMETHODIMP SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    STDMETHODIMP IsSyncPoint() override { return m_sync ? S_OK : S_FALSE; }
    STDMETHODIMP SetSyncPoint(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP IsPreroll() override { return S_FALSE; }
    STDMETHODIMP SetPreroll(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP_(LONG) GetActualDataLength() override { return static_cast<LONG>(m_data.size()); }
    STDMETHODIMP SetActualDataLength(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppmt) override
    {
        *ppmt = nullptr;
        return S_FALSE;
    }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
    STDMETHODIMP SetDiscontinuity(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP GetMediaTime(LONGLONG*, LONGLONG*) override { return VFW_E_MEDIA_TIME_NOT_SET; }
    STDMETHODIMP SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }

private:
    virtual ~Sample() = default;
    std::atomic<ULONG> m_cRef{1};
    std::vector<BYTE> m_data;
    REFERENCE_TIME m_start = MAX_TIME;
    bool m_sync = false;
};

inline ComPtr<IMediaSample> MakeSample(const Elementary& es, size_t i)
{
    const Packet& p = es.packets[i];
    return Sample::Make(es.data.data() + p.offset, p.size, p.start, p.key);
}

// Delivers every packet of `es` to `input` and then ends the stream on `pin`, as an upstream
// streaming thread does. Returns the first result other than S_OK, or S_OK.
inline HRESULT PushAll(IMemInputPin* input, IPin* pin, const Elementary& es)
{
    HRESULT result = S_OK;
    for (size_t i = 0; i < es.packets.size() && result == S_OK; ++i)
        result = input->Receive(MakeSample(es, i).Get());
    const HRESULT eos = pin->EndOfStream();
    return result != S_OK ? result : eos;
}

class Source;

// An output pin of the test source. In push mode it delivers its packets on a thread of its own
// from Pause on, then ends the stream (also after a refused sample, as the platform's sources
// do); in manual mode the test delivers through Input().
class SourcePin : public IPin {
public:
    SourcePin(Source* pFilter, std::wstring name, MediaType type, const Elementary* es)
        : m_pFilter(pFilter), m_name(std::move(name)), m_type(std::move(type)), m_es(es)
    {
    }
    ~SourcePin() { StopPushing(); }

    IMemInputPin* Input() const { return m_input.Get(); }
    // The first result other than S_OK that the downstream pin gave, S_OK when there was none.
    HRESULT ReceiveResult() const { return m_result; }
    size_t Delivered() const { return m_delivered; }
    bool Finished() const { return m_finished; }
    // Waits for the pushing thread to have ended its stream. The graph may report completion while
    // the thread is still returning from EndOfStream, so a test that has seen EC_COMPLETE waits here
    // instead of reading Finished() at once.
    bool WaitFinished(std::chrono::milliseconds limit = std::chrono::seconds(60)) const
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!m_finished && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return m_finished;
    }
    bool m_push = true;

    void StartPushing()
    {
        if (!m_push || !m_input || m_thread.joinable())
            return;
        m_stop = false;
        m_finished = false;
        m_delivered = 0;
        m_result = S_OK;
        m_thread = std::thread([this] { Push(); });
    }
    void StopPushing()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IPin) {
            *ppv = static_cast<IPin*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE*) override
    {
        HRESULT hr = pReceivePin->ReceiveConnection(this, m_type.Get());
        if (FAILED(hr))
            return hr;
        m_connection = ComPtr<IPin>(pReceivePin);
        pReceivePin->QueryInterface(IID_IMemInputPin, m_input.AsOut());
        return S_OK;
    }
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    STDMETHODIMP Disconnect() override
    {
        if (!m_connection)
            return S_FALSE;
        m_connection.Reset();
        m_input.Reset();
        return S_OK;
    }
    STDMETHODIMP ConnectedTo(IPin** pp) override
    {
        m_connection.CopyTo(pp);
        return m_connection ? S_OK : VFW_E_NOT_CONNECTED;
    }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* p) override
    {
        *p = PINDIR_OUTPUT;
        return S_OK;
    }
    STDMETHODIMP QueryId(LPWSTR* Id) override
    {
        *Id = static_cast<LPWSTR>(CoTaskMemAlloc((m_name.size() + 1) * sizeof(wchar_t)));
        std::wmemcpy(*Id, m_name.c_str(), m_name.size() + 1);
        return S_OK;
    }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
    STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_UNEXPECTED; }

private:
    void Push()
    {
        for (size_t i = 0; i < m_es->packets.size() && !m_stop; ++i) {
            const HRESULT hr = m_input->Receive(MakeSample(*m_es, i).Get());
            if (hr != S_OK) {
                m_result = hr;
                break;
            }
            ++m_delivered;
        }
        if (!m_stop)
            m_connection->EndOfStream();
        m_finished = true;
    }

    Source* const m_pFilter;
    const std::wstring m_name;
    MediaType m_type;
    const Elementary* const m_es;
    ComPtr<IPin> m_connection;
    ComPtr<IMemInputPin> m_input;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::atomic<size_t> m_delivered{0};
    std::atomic<HRESULT> m_result{S_OK};
};

// The test source filter: no clock, no seeking, pins given at construction.
class Source : public IBaseFilter {
public:
    static ComPtr<Source> Make() { return ComPtr<Source>::Attach(new Source); }

    SourcePin& AddPin(const std::wstring& name, MediaType type, const Elementary* es)
    {
        m_pins.push_back(std::make_unique<SourcePin>(this, name, std::move(type), es));
        return *m_pins.back();
    }
    SourcePin& PinAt(size_t i) { return *m_pins[i]; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist) {
            *ppv = static_cast<IBaseFilter*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override
    {
        const ULONG n = --m_cRef;
        if (n == 0)
            delete this;
        return n;
    }
    STDMETHODIMP GetClassID(CLSID* p) override
    {
        *p = GUID_NULL;
        return S_OK;
    }
    STDMETHODIMP Stop() override
    {
        for (auto& p : m_pins)
            p->StopPushing();
        m_state = State_Stopped;
        return S_OK;
    }
    STDMETHODIMP Pause() override
    {
        if (m_state == State_Stopped)
            for (auto& p : m_pins)
                p->StartPushing();
        m_state = State_Paused;
        return S_OK;
    }
    STDMETHODIMP Run(REFERENCE_TIME) override
    {
        if (m_state == State_Stopped)
            Pause();
        m_state = State_Running;
        return S_OK;
    }
    STDMETHODIMP GetState(DWORD, FILTER_STATE* p) override
    {
        *p = m_state;
        return S_OK;
    }
    STDMETHODIMP SetSyncSource(IReferenceClock*) override { return S_OK; }
    STDMETHODIMP GetSyncSource(IReferenceClock** pp) override
    {
        *pp = nullptr;
        return S_OK;
    }
    // The graph walks the pins to change states from downstream to upstream: without them it
    // could start this source's threads before the muxer has left Stopped.
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override
    {
        std::vector<IPin*> pins;
        for (auto& p : m_pins)
            pins.push_back(p.get());
        return CEnumPins::Create(pins.data(), static_cast<ULONG>(pins.size()), ppEnum);
    }
    STDMETHODIMP FindPin(LPCWSTR, IPin**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* p) override
    {
        *p = {};
        p->pGraph = m_graph;
        if (m_graph)
            m_graph->AddRef();
        return S_OK;
    }
    STDMETHODIMP JoinFilterGraph(IFilterGraph* g, LPCWSTR) override
    {
        m_graph = g;
        return S_OK;
    }
    STDMETHODIMP QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

private:
    Source() = default;
    virtual ~Source() { m_pins.clear(); }
    std::atomic<ULONG> m_cRef{1};
    std::vector<std::unique_ptr<SourcePin>> m_pins;
    FILTER_STATE m_state = State_Stopped;
    IFilterGraph* m_graph = nullptr;
};

inline STDMETHODIMP_(ULONG) SourcePin::AddRef()
{
    return m_pFilter->AddRef();
}
inline STDMETHODIMP_(ULONG) SourcePin::Release()
{
    return m_pFilter->Release();
}
inline STDMETHODIMP SourcePin::QueryPinInfo(PIN_INFO* pInfo)
{
    pInfo->pFilter = m_pFilter;
    m_pFilter->AddRef();
    pInfo->dir = PINDIR_OUTPUT;
    std::wcsncpy(pInfo->achName, m_name.c_str(), MAX_PIN_NAME - 1);
    pInfo->achName[MAX_PIN_NAME - 1] = 0;
    return S_OK;
}

inline ComPtr<IPin> FindPin(IBaseFilter* f, const wchar_t* id)
{
    ComPtr<IPin> p;
    f->FindPin(id, &p);
    return p;
}

// Collects every event the graph queued until EC_COMPLETE, EC_ERRORABORT or the time limit.
struct Events {
    std::vector<std::pair<LONG, LONG_PTR>> list;
    int Count(LONG code) const
    {
        int n = 0;
        for (auto& e : list)
            n += e.first == code;
        return n;
    }
    LONG_PTR Param(LONG code) const
    {
        for (auto& e : list)
            if (e.first == code)
                return e.second;
        return 0;
    }
};

// Reads events until one of `until` arrives or `ms` pass without any event; returns what came.
inline Events DrainEvents(IMediaEvent* pEvent, std::initializer_list<LONG> until, LONG ms)
{
    Events ev;
    for (;;) {
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        if (pEvent->GetEvent(&code, &p1, &p2, ms) != S_OK)
            return ev;
        ev.list.emplace_back(code, p1);
        pEvent->FreeEventParams(code, p1, p2);
        for (LONG u : until)
            if (code == u)
                return ev;
    }
}

// The per-packet MD5 column of `ffmpeg -f framemd5` for one stream of a file.
inline std::vector<std::string> PacketHashes(const std::string& path, const std::string& stream)
{
    auto r = QevTest::RunCommand("ffmpeg -nostdin -v error -i " + path + " -map 0:" + stream +
                                 " -c copy -f framemd5 - 2>/dev/null");
    std::vector<std::string> hashes;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t comma = line.rfind(',');
        if (comma != std::string::npos)
            hashes.push_back(line.substr(comma + 1));
    }
    return hashes;
}

// mkvinfo reads the file without an error or a warning. (For a file without frames this is the
// only judge: ffmpeg looks for a first cluster that such a file does not have.)
inline void ExpectMkvinfoAccepts(const std::string& path)
{
    auto r = QevTest::RunCommand("mkvinfo " + path + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Every line of the listing is part of the element tree; anything else is a complaint.
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_TRUE(!line.empty() && (line[0] == '|' || line[0] == '+')) << line;
}

// The packets of `es` `times` over, each pass `period` later than the one before: a longer
// stream from the same frames.
inline Elementary Repeat(const Elementary& es, int times, REFERENCE_TIME period)
{
    Elementary r;
    for (int k = 0; k < times; ++k) {
        for (Packet p : es.packets) {
            p.offset += r.data.size();
            if (p.start != MAX_TIME)
                p.start += k * period;
            r.packets.push_back(p);
        }
        r.data.insert(r.data.end(), es.data.begin(), es.data.end());
    }
    return r;
}

// Checks a finished Matroska file with the outside tools: mkvinfo and ffprobe without a warning,
// ffmpeg decoding without a line of output.
inline void ExpectValidMatroska(const std::string& path)
{
    ExpectMkvinfoAccepts(path);
    auto r = QevTest::RunCommand("ffprobe -v warning -i " + path + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "") << r.output;
    r = QevTest::RunCommand("ffmpeg -nostdin -v error -i " + path + " -f null - 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "") << r.output;
}

} // namespace PlaitorTest
