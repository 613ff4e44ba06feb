// Fuzz target: the MPEG-2 Demultiplexer's reading side on a program stream. The first byte
// picks the block sizes in which the stream reaches the packet parser (carrying the unconsumed
// rest forward as the demultiplexer's reader does) and whether the filter itself is connected
// to the stream; the rest is the stream. Three paths are taken:
//   - the packet parser in blocks, every packet fed to its stream's header probe, with the
//     parser's promises checked (consumed counts, what it holds back, payloads inside the data);
//   - each header probe directly on the bare bytes, as if they were one stream's payload;
//   - the filter's input connected to the bytes, which probes the stream and makes the output
//     pins, whose media types are then listed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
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

class ProbeSink : public PsPacketSink {
public:
    std::map<uint32_t, PsStreamProbe> probes;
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
    }
};

void ParseInBlocks(const uint8_t* data, size_t size, BYTE mode)
{
    // No tiny blocks: a packet cut short is held back whole and parsed again with the next block,
    // so blocks far below a packet only make the run slow, as they would the reader.
    static const size_t kSizes[] = {188, 2048, 4096, 65536, 1 << 20, 2047, 6000, 100000};
    const size_t a = kSizes[mode & 7], b = kSizes[(mode >> 3) & 7];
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
    for (auto& [key, probe] : sink.probes) {
        probe.Finish();
        FUZZ_CHECK(probe.Ready() || probe.Failed());
        if (probe.Ready())
            FUZZ_CHECK(probe.MediaType().majortype != GUID_NULL);
    }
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

void ConnectFilter(const uint8_t* data, size_t size)
{
    static const HRESULT init = CoInitialize(nullptr);
    (void)init;
    ComRef<IBaseFilter> filter;
    if (FAILED(CoCreateInstance(CLSID_MPEG2Demultiplexer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(filter.Out()))))
        std::abort();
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
    pins[0]->Disconnect();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const BYTE mode = data[0];
    ++data;
    --size;
    ParseInBlocks(data, size, mode);
    ProbeBare(data, size);
    if (mode & 0x40)
        ConnectFilter(data, size);
    return 0;
}
