// Fuzz target: the MPEG-2 Demultiplexer's reading side on a program stream. The first byte
// picks the block sizes in which the stream reaches the packet parser (carrying the unconsumed
// rest forward as the demultiplexer's reader does), whether the filter itself is connected to
// the stream and whether it then plays it; the rest is the stream. The paths taken:
//   - the packet parser in blocks, every packet fed to its stream's header probe, with the
//     parser's promises checked (consumed counts, what it holds back, payloads inside the data,
//     the same packets whatever the block sizes);
//   - each header probe directly on the bare bytes, as if they were one stream's payload;
//   - the filter's input connected to the bytes, which probes the stream and makes the output
//     pins, whose media types are then listed;
//   - the filter played to the end into recording pins: each pin must receive exactly its
//     stream's payloads, then one end of stream.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fuzzcheck.h"
#include "dshow/comref.h"
#include "dshow/mediatype.h"
#include "dshow/psparser.h"
#include "dshow/psparserprobe.h"
#include "qev/com.h"
#include "qev/dshow.h"
#include "qev/dshowext.h"

using namespace QevPlatform;

namespace {

struct Packet {
    uint32_t key;
    std::vector<uint8_t> payload;
    bool hasPts;
    int64_t pts;
    int64_t position;
    bool operator==(const Packet&) const = default;
};

class ProbeSink : public PsPacketSink {
public:
    std::map<uint32_t, PsStreamProbe> probes;
    std::vector<Packet> packets;
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;

    void OnPacket(const PsPacket& p) override
    {
        FUZZ_CHECK(p.size == 0 || (p.payload >= begin && p.payload + p.size <= end));
        FUZZ_CHECK(p.substreamHeaderSize == 0 ||
                   (p.substreamHeader >= begin && p.substreamHeader + p.substreamHeaderSize <= end));
        PsStreamKind kind;
        FUZZ_CHECK(PsKindOfKey(p.key, &kind) && kind == p.kind);
        FUZZ_CHECK(!p.hasPts || (p.pts >= 0 && p.pts < (1LL << 33)));
        auto it = probes.find(p.key);
        if (it == probes.end())
            it = probes.emplace(p.key, PsStreamProbe(p.key, p.kind)).first;
        it->second.Feed(p);
        packets.push_back({p.key, std::vector<uint8_t>(p.payload, p.payload + p.size), p.hasPts, p.pts, p.position});
    }
};

// The packets of the stream parsed in blocks of sizes a and b by turns.
std::vector<Packet> ParseInBlocks(const uint8_t* data, size_t size, size_t a, size_t b, bool probe)
{
    PsParser parser;
    ProbeSink sink;
    std::vector<uint8_t> buf;
    size_t pos = 0;
    int64_t bufPos = 0;
    for (size_t k = 0;; ++k) {
        const size_t n = std::min(k % 2 ? b : a, size - pos);
        buf.insert(buf.end(), data + pos, data + pos + n);
        pos += n;
        const bool atEnd = pos == size;
        // The parser sees exactly the bytes it is given: a copy of their size.
        std::vector<uint8_t> block(buf);
        sink.begin = block.data();
        sink.end = block.data() + block.size();
        const size_t used = parser.Parse(block.data(), block.size(), bufPos, atEnd, sink);
        FUZZ_CHECK(used <= block.size());
        FUZZ_CHECK(block.size() - used <= PsParser::kMaxUnit);
        FUZZ_CHECK(!atEnd || used == block.size());
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
        bufPos += static_cast<int64_t>(used);
        if (atEnd)
            break;
    }
    if (probe) {
        for (auto& [key, p] : sink.probes) {
            p.Finish();
            FUZZ_CHECK(p.Ready() || p.Failed());
            if (p.Ready())
                FUZZ_CHECK(p.MediaType().majortype != GUID_NULL);
        }
    }
    return std::move(sink.packets);
}

void ProbeBare(const uint8_t* data, size_t size)
{
    MpegVideoHeader v;
    if (ParseMpegVideoSequence(data, size, &v) == ProbeResult::Found)
        MakeVideoMediaType(v);
    for (bool final : {false, true}) {
        AudioHeader h;
        if (ParseAc3Header(data, size, final, &h) == ProbeResult::Found)
            MakeAudioMediaType(h);
        h = {};
        if (ParseMpegAudioHeader(data, size, final, &h) == ProbeResult::Found)
            MakeAudioMediaType(h);
        h = {};
        if (ParseDtsHeader(data, size, final, &h) == ProbeResult::Found)
            MakeAudioMediaType(h);
    }
    AudioHeader l;
    if (ParseLpcmHeader(data, std::min<size_t>(size, 7), &l) == ProbeResult::Found)
        MakeAudioMediaType(l);
}

// The upstream of the filter: an output pin with IAsyncReader over the bytes.
class MemSource final : public IPin, public IAsyncReader {
public:
    MemSource(const uint8_t* data, size_t size) : m_data(data), m_size(static_cast<LONGLONG>(size)) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IPin)
            *ppv = static_cast<IPin*>(this);
        else if (riid == IID_IAsyncReader)
            *ppv = static_cast<IAsyncReader*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    STDMETHODIMP Disconnect() override { return S_OK; }
    STDMETHODIMP ConnectedTo(IPin**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryDirection(PIN_DIRECTION* d) override
    {
        *d = PINDIR_OUTPUT;
        return S_OK;
    }
    STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }
    STDMETHODIMP RequestAllocator(IMemAllocator*, ALLOCATOR_PROPERTIES*, IMemAllocator**) override { return E_NOTIMPL; }
    STDMETHODIMP Request(IMediaSample*, DWORD_PTR) override { return E_NOTIMPL; }
    STDMETHODIMP WaitForNext(DWORD, IMediaSample** pp, DWORD_PTR* pu) override
    {
        *pp = nullptr;
        if (pu)
            *pu = 0;
        return S_OK;
    }
    STDMETHODIMP SyncReadAligned(IMediaSample*) override { return E_NOTIMPL; }
    STDMETHODIMP SyncRead(LONGLONG pos, LONG len, BYTE* buf) override
    {
        if (pos < 0 || len < 0)
            return E_INVALIDARG;
        if (len == 0)
            return S_OK;
        if (pos >= m_size)
            return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
        const LONGLONG n = std::min<LONGLONG>(len, m_size - pos);
        std::memcpy(buf, m_data + pos, static_cast<size_t>(n));
        return n == len ? S_OK : S_FALSE;
    }
    STDMETHODIMP Length(LONGLONG* total, LONGLONG* avail) override
    {
        *total = m_size;
        *avail = m_size;
        return S_OK;
    }

private:
    const uint8_t* m_data;
    LONGLONG m_size;
};

// Downstream: an input pin that records what it receives.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
};

class SinkPin final : public IPin, public IMemInputPin {
public:
    explicit SinkPin(Gate& gate) : m_gate(gate) {}

    std::vector<uint8_t> data;
    int endOfStreams = 0;
    bool afterEnd = false; // a sample came after the end of stream
    ComRef<IPin> peer;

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
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    STDMETHODIMP ReceiveConnection(IPin* p, const AM_MEDIA_TYPE*) override
    {
        peer = ComRef<IPin>(p);
        return S_OK;
    }
    STDMETHODIMP Disconnect() override
    {
        peer.Reset();
        return S_OK;
    }
    STDMETHODIMP ConnectedTo(IPin** pp) override
    {
        peer.CopyTo(pp);
        return peer ? S_OK : VFW_E_NOT_CONNECTED;
    }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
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
        std::lock_guard lk(m_gate.m);
        ++endOfStreams;
        m_gate.cv.notify_all();
        return S_OK;
    }
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }
    STDMETHODIMP GetAllocator(IMemAllocator** pp) override
    {
        *pp = nullptr;
        return VFW_E_NO_ALLOCATOR;
    }
    STDMETHODIMP NotifyAllocator(IMemAllocator*, BOOL) override { return S_OK; }
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* p) override
    {
        *p = {1, 0, 0, 0};
        return S_OK;
    }
    STDMETHODIMP Receive(IMediaSample* s) override
    {
        std::lock_guard lk(m_gate.m);
        BYTE* p = nullptr;
        const LONG n = s->GetActualDataLength();
        FUZZ_CHECK(n >= 0 && n <= s->GetSize() && SUCCEEDED(s->GetPointer(&p)) && (n == 0 || p));
        data.insert(data.end(), p, p + n);
        afterEnd = afterEnd || endOfStreams > 0;
        return S_OK;
    }
    STDMETHODIMP ReceiveMultiple(IMediaSample**, LONG, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP ReceiveCanBlock() override { return S_FALSE; }

private:
    Gate& m_gate;
};

// A graph stand-in that takes the filter's events.
class EventGraph final : public IFilterGraph, public IMediaEventSink {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IFilterGraph)
            *ppv = static_cast<IFilterGraph*>(this);
        else if (riid == IID_IMediaEventSink)
            *ppv = static_cast<IMediaEventSink*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
    STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP Reconnect(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }
    STDMETHODIMP Notify(LONG, LONG_PTR, LONG_PTR) override { return S_OK; }
};

std::vector<ComRef<IPin>> Pins(IBaseFilter* f)
{
    std::vector<ComRef<IPin>> pins;
    ComRef<IEnumPins> e;
    if (FAILED(f->EnumPins(e.Out())))
        return pins;
    IPin* p = nullptr;
    ULONG got = 0;
    while (e->Next(1, &p, &got) == S_OK)
        pins.push_back(ComRef<IPin>::Attach(p));
    return pins;
}

// The stream key of an output pin, from its name ("Video E0", "AC-3 80", "MPEG Audio C0", ...):
// video and MPEG audio keep their stream id, the others are substreams of private stream 1.
uint32_t PinKey(IPin* pin)
{
    LPWSTR id = nullptr;
    FUZZ_CHECK(SUCCEEDED(pin->QueryId(&id)) && id);
    const std::wstring name(id);
    CoTaskMemFree(id);
    const size_t blank = name.rfind(L' ');
    FUZZ_CHECK(blank != std::wstring::npos);
    const auto low = static_cast<uint32_t>(std::wcstoul(name.c_str() + blank + 1, nullptr, 16));
    const bool ownId = name.starts_with(L"Video ") || name.starts_with(L"MPEG Audio ");
    return ownId ? low : (kPsPrivate1Key | low);
}

void ConnectFilter(const uint8_t* data, size_t size, bool play, const std::vector<Packet>& packets)
{
    static const HRESULT init = CoInitialize(nullptr);
    (void)init;
    ComRef<IBaseFilter> filter;
    FUZZ_CHECK(SUCCEEDED(CoCreateInstance(CLSID_MPEG2Demultiplexer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                          reinterpret_cast<void**>(filter.Out()))));
    EventGraph graph;
    filter->JoinFilterGraph(&graph, L"demux");
    auto pins = Pins(filter.Get());
    FUZZ_CHECK(!pins.empty());
    MemSource src(data, size);
    AM_MEDIA_TYPE mt = {};
    mt.majortype = MEDIATYPE_Stream;
    mt.subtype = MEDIASUBTYPE_MPEG2_PROGRAM;
    const HRESULT hr = pins[0]->ReceiveConnection(&src, &mt);
    pins = Pins(filter.Get());
    // Pins exist only for a stream the filter accepted, and an accepted stream has some.
    FUZZ_CHECK(SUCCEEDED(hr) == (pins.size() > 1));
    for (size_t i = 1; i < pins.size(); ++i) {
        ComRef<IEnumMediaTypes> e;
        if (FAILED(pins[i]->EnumMediaTypes(e.Out())))
            continue;
        AM_MEDIA_TYPE* t = nullptr;
        ULONG got = 0;
        while (e->Next(1, &t, &got) == S_OK) {
            FUZZ_CHECK(t->cbFormat == 0 || t->pbFormat);
            DeleteMediaType(t);
        }
    }
    if (play && pins.size() > 1) {
        Gate gate;
        std::vector<std::unique_ptr<SinkPin>> sinks;
        for (size_t i = 1; i < pins.size(); ++i) {
            sinks.push_back(std::make_unique<SinkPin>(gate));
            FUZZ_CHECK(pins[i]->Connect(sinks.back().get(), nullptr) == S_OK);
        }
        FUZZ_CHECK(filter->Pause() == S_OK && filter->Run(0) == S_OK);
        {
            std::unique_lock lk(gate.m);
            // An end that does not come is a hang.
            FUZZ_CHECK(gate.cv.wait_for(lk, std::chrono::seconds(20), [&] {
                return std::all_of(sinks.begin(), sinks.end(), [](const auto& p) { return p->endOfStreams > 0; });
            }));
        }
        filter->Stop();
        for (size_t i = 1; i < pins.size(); ++i) {
            SinkPin& sink = *sinks[i - 1];
            FUZZ_CHECK(sink.endOfStreams == 1 && !sink.afterEnd);
            // Exactly the stream's payloads, in order.
            const uint32_t key = PinKey(pins[i].Get());
            std::vector<uint8_t> want;
            for (const Packet& p : packets)
                if (p.key == key)
                    want.insert(want.end(), p.payload.begin(), p.payload.end());
            FUZZ_CHECK(sink.data == want);
            pins[i]->Disconnect();
            sink.Disconnect();
        }
    }
    pins[0]->Disconnect();
    filter->JoinFilterGraph(nullptr, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const BYTE mode = data[0];
    ++data;
    --size;
    // No tiny blocks: a packet cut short is held back whole and parsed again with the next block,
    // so blocks far below a packet only make the run slow, as they would the reader.
    static const size_t kSizes[] = {188, 2048, 4096, 65536, 1 << 20, 2047, 6000, 100000};
    const auto packets = ParseInBlocks(data, size, kSizes[mode & 7], kSizes[(mode >> 3) & 7], true);
    // Block boundaries do not change what the parser delivers (positions included).
    FUZZ_CHECK(ParseInBlocks(data, size, size + 1, size + 1, false) == packets);
    ProbeBare(data, size);
    if (mode & 0x40)
        ConnectFilter(data, size, mode & 0x80, packets);
    return 0;
}
