// The MPEG-2 Demultiplexer's filter, pins and threads (the statement of pins, types and threads
// is in mpeg2demux.h). The file runs in the order a graph meets the filter: the input pin's
// connection drives discovery, the output pins come from it, Run starts one reader thread and one
// delivery thread per connected output, Stop ends them all before it returns. The reader takes
// the filter lock only to pick up the upstream reader; a delivery thread takes a whole batch off
// its queue and sends its payloads holding no lock at all, so a downstream Stop or flush can
// always get through.
#include "dshow/mpeg2demux.h"

#include "dshow/memallocator.h"
#include "qev/startcode.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <cwchar>
#include <new>
#include <set>
#include <string>

#include "com/builtin.h"
#include "com/comobject.h"

namespace QevPlatform {

namespace {

// MPEG-1 system streams are program streams of the older syntax; the parser reads both.
constexpr GUID kMpeg1System = {0xE436EB84, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};

constexpr size_t kReadBlock = 1u << 20;    // bytes per SyncRead while streaming
// Room in front of each read block's read for the rest of the previous block: a whole unit, kept
// on a page boundary so the reads land aligned.
constexpr size_t kReadFront = (PsParser::kMaxUnit + 4095) / 4096 * 4096;
constexpr size_t kProbeBlock = 256u << 10; // bytes per SyncRead while the input connects
constexpr size_t kSampleBuffer = 1u << 16; // holds any PES payload
constexpr size_t kSpareBatches = 8;        // emptied batches kept per pin for reuse
constexpr size_t kGroupSamples = 16;       // samples handed downstream in one ReceiveMultiple
constexpr size_t kBorrowedGroup = 64;      // the same for samples over the read blocks
static_assert(kBorrowedGroup >= kGroupSamples);
// A stream whose own stamps step further than this (2 s) on the time line has a gap, flagged as a
// discontinuity of its samples.
constexpr int64_t kJump = 2 * 90000;
// A connected stream without data for this long while the program's clock runs on is quiet: its
// pin is told so (when it asks, through IQevStreamProgress), again every kQuietRepeat, so that a
// muxer need not hold the other streams back for it.
constexpr int64_t kQuietAfter = 90000;
constexpr int64_t kQuietRepeat = 45000;
constexpr int64_t kQuietMargin = 9000; // the mark stays this far behind the clock
// Discovery stops early no sooner than after this much stream time or this many bytes. Titles
// whose sound starts several seconds after the picture exist (a silent opening cut without an
// audio track), so the span covers six seconds; at DVD rates that is well under the 16 MB limit.
constexpr int64_t kDiscoverySpan = 6 * 90000;
constexpr int64_t kDiscoveryEnough = 12ll << 20;
// A full queue whose delivery thread made no progress for this long is taken as held downstream.
constexpr auto kStalled = std::chrono::milliseconds(100);
// How long Stop lets delivery threads finish by themselves before it flushes downstream.
constexpr auto kStopGrace = std::chrono::milliseconds(200);
// At most this many streams first met while streaming are remembered for the notes.
constexpr size_t kLateStreamsKept = 64;

constexpr std::align_val_t kReadAlign{4096};
constexpr size_t kReadBlockBytes = kReadFront + kReadBlock;

// The reader's blocks, shared with the samples over them: a block is lent out as a shared
// reference whose last release puts it back on the free list, under the pool's lock, so the
// reader's next read into it comes after every reader of its bytes.
struct ReadBlockPool {
    std::mutex lock;
    std::vector<uint8_t*> blocks; // every block, owned here
    std::vector<uint8_t*> free;   // blocks nobody holds; room for all of them is reserved
    ~ReadBlockPool()
    {
        for (uint8_t* b : blocks)
            ::operator delete(b, kReadAlign);
    }
};

// A block of the pool nobody holds, or a new one while the pool may grow, lent out; null when
// every block is held (or memory is short).
DemuxReadBlock LendReadBlock(const std::shared_ptr<ReadBlockPool>& pool, size_t limit)
{
    uint8_t* block = nullptr;
    {
        std::lock_guard lk(pool->lock);
        if (!pool->free.empty()) {
            block = pool->free.back();
            pool->free.pop_back();
        } else if (pool->blocks.size() < limit && pool->blocks.size() < pool->blocks.capacity()) {
            block = static_cast<uint8_t*>(::operator new(kReadBlockBytes, kReadAlign, std::nothrow));
            if (!block)
                return nullptr;
            pool->blocks.push_back(block);
        } else {
            return nullptr;
        }
    }
    try {
        return DemuxReadBlock(block, [pool](uint8_t* b) {
            std::lock_guard lk(pool->lock);
            pool->free.push_back(b); // within the reserved room: no allocation
        });
    } catch (const std::bad_alloc&) {
        return nullptr; // the deleter has put the block back
    }
}

// A block of the reader's own (never lent), or null when memory is short.
DemuxReadBlock NewReadBlock()
{
    void* p = ::operator new(kReadBlockBytes, kReadAlign, std::nothrow);
    if (!p)
        return nullptr;
    try {
        return DemuxReadBlock(static_cast<uint8_t*>(p), [](uint8_t* q) { ::operator delete(q, kReadAlign); });
    } catch (const std::bad_alloc&) {
        return nullptr; // the deleter has freed the block
    }
}

int KindRank(PsStreamKind k)
{
    switch (k) {
    case PsStreamKind::Video:
        return 0;
    case PsStreamKind::Ac3:
        return 1;
    case PsStreamKind::MpegAudio:
        return 2;
    case PsStreamKind::Dts:
        return 3;
    case PsStreamKind::Lpcm:
        return 4;
    case PsStreamKind::Subpicture:
        return 5;
    }
    return 6;
}

std::wstring PinName(PsStreamKind k, uint32_t key)
{
    const wchar_t* kind = L"";
    switch (k) {
    case PsStreamKind::Video:
        kind = L"Video";
        break;
    case PsStreamKind::Ac3:
        kind = L"AC-3";
        break;
    case PsStreamKind::MpegAudio:
        kind = L"MPEG Audio";
        break;
    case PsStreamKind::Dts:
        kind = L"DTS";
        break;
    case PsStreamKind::Lpcm:
        kind = L"LPCM";
        break;
    case PsStreamKind::Subpicture:
        kind = L"Subpicture";
        break;
    }
    wchar_t buf[40];
    std::swprintf(buf, 40, L"%ls %02X", kind, static_cast<unsigned>(key & 0xFF));
    return buf;
}

// A sequence or GOP header in the payload: where decoding can start.
bool HoldsVideoEntryPoint(const uint8_t* p, size_t n)
{
    const uint8_t* const end = p + n;
    for (const uint8_t* q = FindStartCodePrefix(p, end); q + 3 < end; q = FindStartCodePrefix(q + 1, end)) {
        if (q[3] == 0xB3 || q[3] == 0xB8)
            return true;
    }
    return false;
}

// Discovery's view of the stream: a probe per elementary stream, and the stream time covered by
// the stamps the time line trusts (a damaged stamp must not make a few packets look like hours).
class DiscoverySink : public PsPacketSink, private PsTimedSink {
public:
    std::map<uint32_t, PsStreamProbe> probes;
    bool haveTime = false;
    int64_t low = 0, high = 0;

    DiscoverySink() : m_timeline(*this) { m_timeline.Reset({}); }

    void OnPack(int64_t scr, int64_t) override { m_timeline.OnPack(scr); }
    void OnPacket(const PsPacket& p) override
    {
        auto it = probes.find(p.key);
        if (it == probes.end())
            it = probes.emplace(p.key, PsStreamProbe(p.key, p.kind)).first;
        it->second.Feed(p);
        m_timeline.OnPacket(p);
    }
    bool AllResolved() const
    {
        bool ready = false;
        for (auto& [key, probe] : probes) {
            if (!probe.Ready() && !probe.Failed())
                return false;
            ready = ready || probe.Ready();
        }
        return ready;
    }

private:
    void OnTimedPacket(const PsPacket&, bool hasTime, int64_t time, bool) override
    {
        if (!hasTime)
            return;
        low = haveTime ? std::min(low, time) : time;
        high = haveTime ? std::max(high, time) : time;
        haveTime = true;
    }

    PsTimeline m_timeline;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Input pin

Mpeg2DemuxInputPin::Mpeg2DemuxInputPin(Mpeg2Demux& filter)
    : BasePin(filter, L"MPEG-2 Stream", PINDIR_INPUT), m_demux(filter)
{
}

HRESULT Mpeg2DemuxInputPin::CheckMediaType(const AM_MEDIA_TYPE* pmt)
{
    if (!pmt || pmt->majortype != MEDIATYPE_Stream)
        return S_FALSE;
    if (pmt->subtype == MEDIASUBTYPE_MPEG2_PROGRAM || pmt->subtype == kMpeg1System || pmt->subtype == GUID_NULL)
        return S_OK;
    return S_FALSE;
}

HRESULT Mpeg2DemuxInputPin::GetMediaType(int i, AM_MEDIA_TYPE* pmt)
{
    if (i != 0)
        return S_FALSE;
    std::memset(pmt, 0, sizeof *pmt);
    pmt->majortype = MEDIATYPE_Stream;
    pmt->subtype = MEDIASUBTYPE_MPEG2_PROGRAM;
    pmt->formattype = FORMAT_None;
    return S_OK;
}

HRESULT Mpeg2DemuxInputPin::CompleteConnect(IPin* pConnector)
{
    ComRef<IAsyncReader> reader;
    HRESULT hr = pConnector->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(reader.Out()));
    if (FAILED(hr) || !reader)
        return FAILED(hr) ? hr : E_NOINTERFACE;
    return m_demux.Discover(reader.Get());
}

void Mpeg2DemuxInputPin::BreakConnect()
{
    m_demux.RetireOutputs();
}

// ---------------------------------------------------------------------------------------------
// Output pins

Mpeg2DemuxOutputPin::Mpeg2DemuxOutputPin(Mpeg2Demux& filter, const std::wstring& name, uint32_t key, PsStreamKind kind,
                                         const PsMediaType& type)
    : BaseOutputPin(filter, name.c_str()), m_key(key), m_kind(kind)
{
    AM_MEDIA_TYPE& mt = m_type.Get();
    mt.majortype = type.majortype;
    mt.subtype = type.subtype;
    mt.formattype = type.formattype;
    mt.bFixedSizeSamples = FALSE;
    mt.bTemporalCompression = type.bTemporalCompression;
    mt.lSampleSize = 0;
    if (!type.format.empty()) {
        mt.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(type.format.size()));
        if (mt.pbFormat) {
            std::memcpy(mt.pbFormat, type.format.data(), type.format.size());
            mt.cbFormat = static_cast<ULONG>(type.format.size());
        }
    }
}

HRESULT Mpeg2DemuxOutputPin::CheckMediaType(const AM_MEDIA_TYPE* pmt)
{
    const AM_MEDIA_TYPE& mt = m_type.Get();
    if (!pmt || pmt->majortype != mt.majortype || pmt->subtype != mt.subtype || pmt->formattype != mt.formattype)
        return S_FALSE;
    // The stream is what it is: a type with another format block (other picture size, another
    // sequence header) or none at all would describe data this pin does not carry.
    if (pmt->cbFormat != mt.cbFormat ||
        (mt.cbFormat && (!pmt->pbFormat || std::memcmp(pmt->pbFormat, mt.pbFormat, mt.cbFormat))))
        return S_FALSE;
    return S_OK;
}

HRESULT Mpeg2DemuxOutputPin::GetMediaType(int i, AM_MEDIA_TYPE* pmt)
{
    if (i != 0)
        return S_FALSE;
    return CopyMediaType(pmt, &m_type.Get());
}

HRESULT Mpeg2DemuxOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest)
{
    // Downstream filters may hold a few samples (a renderer waits for presentation time).
    ALLOCATOR_PROPERTIES req = *pRequest;
    req.cBuffers = std::max<LONG>(req.cBuffers, static_cast<LONG>(2 * kGroupSamples));
    req.cbBuffer = std::max<LONG>(req.cbBuffer, static_cast<LONG>(kSampleBuffer));
    req.cbAlign = std::max<LONG>(req.cbAlign, 1);
    req.cbPrefix = std::max<LONG>(req.cbPrefix, 0);
    ALLOCATOR_PROPERTIES actual = {};
    HRESULT hr = pAlloc->SetProperties(&req, &actual);
    if (FAILED(hr))
        return hr;
    if (actual.cBuffers < 1 || actual.cbBuffer < static_cast<LONG>(kSampleBuffer))
        return VFW_E_SIZENOTSET;
    *pRequest = actual;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Filter

Mpeg2Demux::Mpeg2Demux(const CLSID& clsid) : BaseFilter(clsid), m_input(*this) {}

Mpeg2Demux::~Mpeg2Demux()
{
    StopStreaming();
}

int Mpeg2Demux::PinCount()
{
    return 1 + static_cast<int>(m_outputs.size());
}

BasePin* Mpeg2Demux::GetPin(int i)
{
    if (i == 0)
        return &m_input;
    if (i > 0 && static_cast<size_t>(i) <= m_outputs.size())
        return m_outputs[i - 1].get();
    return nullptr;
}

HRESULT Mpeg2Demux::Discover(IAsyncReader* pReader)
{
    LONGLONG total = 0, available = 0;
    HRESULT hr = pReader->Length(&total, &available);
    if (FAILED(hr))
        return hr;
    if (total <= 0)
        return VFW_E_UNSUPPORTED_STREAM;

    const int64_t limit = std::min<int64_t>(total, kDiscoveryLimit);
    DiscoverySink sink;
    PsParser parser;
    std::vector<uint8_t> buf(kProbeBlock + PsParser::kMaxUnit);
    size_t have = 0;
    int64_t readPos = 0, bufPos = 0;
    for (;;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(kProbeBlock, limit - readPos));
        hr = pReader->SyncRead(readPos, static_cast<LONG>(n), buf.data() + have);
        if (FAILED(hr))
            return hr;
        bool atEnd = readPos + static_cast<int64_t>(n) >= limit;
        if (hr == S_FALSE) {
            // Short read: the stream is shorter than it said. Only what Length now reports counts.
            LONGLONG now = 0;
            if (FAILED(pReader->Length(&now, &available)) || now < readPos)
                now = readPos;
            n = static_cast<size_t>(std::min<int64_t>(n, now - readPos));
            atEnd = true;
        }
        readPos += static_cast<int64_t>(n);
        have += n;
        size_t used = parser.Parse(buf.data(), have, bufPos, atEnd, sink);
        std::memmove(buf.data(), buf.data() + used, have - used);
        have -= used;
        bufPos += static_cast<int64_t>(used);
        // Every stream seen has its header; but a stream that starts a moment after the others
        // (audio a second after the video) must not be missed, so the early stop waits until a
        // few seconds of the stream or a few megabytes have gone by.
        const bool seenEnough = sink.high - sink.low >= kDiscoverySpan || readPos >= kDiscoveryEnough;
        if (atEnd || (seenEnough && sink.AllResolved()))
            break;
    }
    for (auto& [key, probe] : sink.probes)
        probe.Finish();

    std::vector<const PsStreamProbe*> ready;
    for (auto& [key, probe] : sink.probes) {
        if (probe.Ready())
            ready.push_back(&probe);
    }
    if (ready.empty())
        return VFW_E_UNSUPPORTED_STREAM;
    std::sort(ready.begin(), ready.end(), [](const PsStreamProbe* a, const PsStreamProbe* b) {
        int ra = KindRank(a->Kind()), rb = KindRank(b->Kind());
        return ra != rb ? ra < rb : a->Key() < b->Key();
    });

    std::vector<std::unique_ptr<Mpeg2DemuxOutputPin>> pins;
    for (const PsStreamProbe* p : ready) {
        auto* pin = new (std::nothrow)
            Mpeg2DemuxOutputPin(*this, PinName(p->Kind(), p->Key()), p->Key(), p->Kind(), p->MediaType());
        if (!pin)
            return E_OUTOFMEMORY;
        pins.emplace_back(pin);
        if (!p->MediaType().format.empty() && pin->m_type.Get().cbFormat == 0)
            return E_OUTOFMEMORY;
    }
    RetireOutputs();
    m_outputs = std::move(pins);
    m_reader = ComRef<IAsyncReader>(pReader);
    return S_OK;
}

STDMETHODIMP Mpeg2Demux::ExpectStream(ULONG key)
{
    PsStreamKind kind;
    if (!PsKindOfKey(key, &kind) || kind != PsStreamKind::Subpicture)
        return E_INVALIDARG;
    std::lock_guard lock(Lock());
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    if (!m_reader)
        return VFW_E_NOT_CONNECTED;
    for (const auto& pin : m_outputs) {
        if (pin->m_key == key)
            return S_FALSE;
    }
    // A subpicture's type needs nothing from its data, so the pin is what discovery would have
    // made, and it takes its place in the order of the others.
    std::unique_ptr<Mpeg2DemuxOutputPin> pin(new (std::nothrow)
                                                 Mpeg2DemuxOutputPin(*this, PinName(kind, key), key, kind, MakeSubpictureMediaType()));
    if (!pin)
        return E_OUTOFMEMORY;
    auto at = std::find_if(m_outputs.begin(), m_outputs.end(), [&](const auto& p) {
        const int r = KindRank(p->m_kind);
        return r > KindRank(kind) || (r == KindRank(kind) && p->m_key > key);
    });
    m_outputs.insert(at, std::move(pin));
    return S_OK;
}

void Mpeg2Demux::RetireOutputs()
{
    // Pins may still be referenced (their counts are the filter's), so they stay allocated;
    // their connections go now, both ends, so no peer keeps a pin nobody can enumerate.
    for (auto& pin : m_outputs) {
        if (ComRef<IPin> peer = pin->Peer()) {
            pin->Disconnect();
            peer->Disconnect();
        }
        m_retired.push_back(std::move(pin));
    }
    m_outputs.clear();
    m_reader.Reset();
}

bool Mpeg2Demux::HasPin(uint32_t key) const
{
    for (const auto& pin : m_outputs)
        if (pin->m_key == key)
            return true;
    return false;
}

Mpeg2DemuxOutputPin* Mpeg2Demux::Route(uint32_t key) const
{
    for (const auto& pin : m_outputs) {
        if (pin->m_key == key)
            return pin->m_active.load(std::memory_order_relaxed) ? pin.get() : nullptr;
    }
    return nullptr;
}

HRESULT Mpeg2Demux::OnActive()
{
    // Under the filter lock, leaving Stopped: a fresh run from the start of the stream.
    if (!m_reader)
        return S_OK;
    StopStreaming();
    m_stopping = false;
    m_totalQueued = 0;
    m_parser.Reset();
    std::set<uint32_t> expected;
    for (auto& pin : m_outputs)
        if (pin->IsConnected() && pin->m_allocator)
            expected.insert(pin->m_key);
    m_timeline.Reset(expected);
    {
        std::lock_guard lk(m_notesLock);
        m_notes.clear();
        m_lateNotes.clear();
    }
    m_late.clear();
    m_clock = 0;
    const auto now = Clock::now().time_since_epoch().count();
    for (auto& pin : m_outputs) {
        pin->m_queue.clear();
        pin->m_queuedBytes = 0;
        pin->m_ended = false;
        pin->m_firstSample = true;
        pin->m_hasLastTime = false;
        pin->m_lag = 0;
        pin->m_lastProgressMark = 0;
        pin->m_lastProgress = now;
        pin->m_filling = std::make_unique<DemuxBatch>();
        const bool connected = pin->IsConnected() && pin->m_allocator;
        pin->m_active = connected;
        pin->m_done = !connected;
    }
    m_streaming = true;
    try {
        for (auto& pin : m_outputs) {
            if (pin->m_active)
                pin->m_thread = std::thread(&Mpeg2Demux::DeliveryThread, this, pin.get());
        }
        m_readerThread = std::thread(&Mpeg2Demux::ReaderThread, this);
    } catch (const std::system_error&) {
        StopStreaming();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void Mpeg2Demux::OnStop()
{
    StopStreaming();
}

void Mpeg2Demux::StopStreaming()
{
    if (!m_streaming)
        return;
    {
        std::lock_guard lk(m_queueLock);
        m_stopping = true;
        for (auto& pin : m_outputs)
            pin->m_dataReady.notify_all();
        m_readerWake.notify_all();
    }
    // A delivery thread blocked inside a downstream Receive is released by a flush; give the
    // threads a moment to end by themselves first, since most downstream filters stop before us.
    std::vector<Mpeg2DemuxOutputPin*> flushed;
    {
        std::unique_lock lk(m_queueLock);
        m_threadDone.wait_for(lk, kStopGrace, [&] {
            return std::all_of(m_outputs.begin(), m_outputs.end(), [](auto& p) { return p->m_done; });
        });
        for (auto& pin : m_outputs) {
            if (!pin->m_done)
                flushed.push_back(pin.get());
        }
    }
    for (Mpeg2DemuxOutputPin* pin : flushed)
        pin->DeliverBeginFlush();
    if (m_readerThread.joinable())
        m_readerThread.join();
    for (auto& pin : m_outputs) {
        if (pin->m_thread.joinable())
            pin->m_thread.join();
    }
    for (Mpeg2DemuxOutputPin* pin : flushed)
        pin->DeliverEndFlush();
    std::lock_guard lk(m_queueLock);
    for (auto& pin : m_outputs) {
        pin->m_queue.clear();
        pin->m_spare.clear();
        pin->m_filling.reset();
        pin->m_queuedBytes = 0;
        pin->m_active = false;
    }
    m_totalQueued = 0;
    m_streaming = false;
}

// ---------------------------------------------------------------------------------------------
// Reader thread

void Mpeg2Demux::ReaderThread()
{
    ComRef<IAsyncReader> reader;
    {
        std::lock_guard lock(Lock());
        reader = m_reader;
    }
    LONGLONG total = 0, available = 0;
    HRESULT hr = reader ? reader->Length(&total, &available) : E_UNEXPECTED;
    // Read blocks: the pool the samples borrow from, and one block of the reader's own for when
    // every pooled block is still held (its payloads are copied, so it is never held).
    std::shared_ptr<ReadBlockPool> pool;
    DemuxReadBlock own;
    if (SUCCEEDED(hr)) {
        try {
            pool = std::make_shared<ReadBlockPool>();
            pool->blocks.reserve(kReadBlocks);
            pool->free.reserve(kReadBlocks);
        } catch (const std::bad_alloc&) {
            pool.reset();
        }
        own = NewReadBlock();
        if (!own || !pool)
            hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        NotifyEvent(EC_ERRORABORT, hr, 0);
        EndStreams(false);
        return;
    }
    // A free block for the next read: one lent from the pool, else the reader's own.
    auto takeBlock = [&](bool* lend) -> DemuxReadBlock {
        if (DemuxReadBlock b = LendReadBlock(pool, kReadBlocks)) {
            *lend = true;
            return b;
        }
        *lend = false;
        return own;
    };

    // Each block holds the unparsed rest of the previous one in front of kReadFront, where the
    // next read goes, so that reads land on an aligned address and a unit cut by the end of one
    // read is whole in the next block (copied over: at most PsParser::kMaxUnit bytes).
    DemuxReadBlock cur = own;
    size_t start = kReadFront, have = 0; // input bytes at cur[start, start + have)
    int64_t readPos = 0, bufPos = 0;
    while (!m_stopping) {
        bool lend = false;
        DemuxReadBlock next = takeBlock(&lend);
        std::memmove(next.get() + kReadFront - have, cur.get() + start, have);
        cur = std::move(next);
        start = kReadFront - have;

        size_t n = static_cast<size_t>(std::clamp<int64_t>(total - readPos, 0, kReadBlock));
        bool atEnd = readPos + static_cast<int64_t>(n) >= total;
        if (n > 0) {
            hr = reader->SyncRead(readPos, static_cast<LONG>(n), cur.get() + kReadFront);
            if (FAILED(hr)) {
                // A read error ends the run: report it, then end every stream after its data.
                NotifyEvent(EC_ERRORABORT, hr, 0);
                break;
            }
            if (hr == S_FALSE) {
                LONGLONG now = 0;
                if (FAILED(reader->Length(&now, &available)) || now < readPos)
                    now = readPos;
                n = static_cast<size_t>(std::min<int64_t>(n, now - readPos));
                atEnd = true;
            }
        }
        readPos += static_cast<int64_t>(n);
        have += n;
        if (lend) {
            m_lendBlock = cur;
            m_lendBegin = cur.get() + start;
            m_lendEnd = cur.get() + start + have;
            m_timeline.LendPayloads(m_lendBlock, m_lendBegin, m_lendEnd);
        }
        const size_t used = m_parser.Parse(cur.get() + start, have, bufPos, atEnd, *this);
        start += used;
        have -= used;
        bufPos += static_cast<int64_t>(used);
        if (atEnd)
            m_timeline.Finish(); // what is still held for a decision goes out with the rest
        m_lendBlock.reset();
        m_lendBegin = m_lendEnd = nullptr;
        m_timeline.LendPayloads(nullptr, nullptr, nullptr);
        if (!PublishAndThrottle() || atEnd)
            break;
    }
    {
        std::lock_guard lk(m_notesLock);
        m_notes = m_timeline.Notes();
        m_lateNotes.clear();
        m_lateNotes = m_late;
    }
    m_timeline.Reset({}); // a run stopped early lets go of the blocks its time line held
    if (!m_stopping)
        EndStreams(false);
}

void Mpeg2Demux::OnPack(int64_t scr, int64_t)
{
    m_timeline.OnPack(scr);
}

void Mpeg2Demux::OnPacket(const PsPacket& p)
{
    if (Route(p.key)) {
        m_timeline.OnPacket(p);
        return;
    }
    // A stream without a connected pin is not read on; one without any pin is remembered from
    // its first stamped packet (damage can make a stray packet of a stream that does not exist,
    // but seldom one with a well-formed time stamp).
    if (!p.hasPts || HasPin(p.key))
        return;
    if (m_late.size() < kLateStreamsKept &&
        std::none_of(m_late.begin(), m_late.end(), [&](const LateStream& l) { return l.key == p.key; }))
        m_late.push_back({p.key, p.kind, m_clock});
}

void Mpeg2Demux::OnTimedPacket(const PsPacket& p, bool hasTime, int64_t time, bool segmentStart)
{
    Mpeg2DemuxOutputPin* pin = Route(p.key);
    if (!pin)
        return;
    DemuxBatch& b = *pin->m_filling;
    DemuxBatch::Item item = {nullptr, 0, p.size, 0, false, false, pin->m_firstSample || segmentStart, p.position, false,
                             false, 0};
    pin->m_firstSample = false;
    if (hasTime) {
        // A gap of the stream's own (a cell without sound) is flagged too.
        if (pin->m_hasLastTime && (time - pin->m_lastTime > kJump || pin->m_lastTime - time > kJump))
            item.discontinuity = true;
        pin->m_hasLastTime = true;
        pin->m_lastTime = time;
        pin->m_lag = std::max<int64_t>(0, m_clock - time);
        item.hasTime = true;
        item.start = time * 1000 / 9;
        item.sync = pin->m_kind != PsStreamKind::Video || HoldsVideoEntryPoint(p.payload, p.size);
    }
    // A payload of the block being parsed, or one the time line held in an earlier block, is
    // borrowed; one the time line copied (the copy goes when the call returns), or one of a block
    // that may not be lent, is copied.
    const std::shared_ptr<const void>* owner = nullptr;
    if (p.owner)
        owner = &p.owner;
    else if (p.payload >= m_lendBegin && p.payload + p.size <= m_lendEnd)
        owner = &m_lendBlock;
    if (owner) {
        if (b.owners.empty() || b.owners.back() != *owner)
            b.owners.push_back(*owner);
        item.owner = static_cast<uint32_t>(b.owners.size() - 1);
        item.at = p.payload;
    } else {
        item.copied = true;
        item.offset = b.data->size();
        b.data->insert(b.data->end(), p.payload, p.payload + p.size);
    }
    b.bytes += p.size;
    b.items.push_back(item);
}

void Mpeg2Demux::OnClock(int64_t time)
{
    m_clock = time;
    for (auto& pin : m_outputs) {
        if (!pin->m_active.load(std::memory_order_relaxed))
            continue;
        // A stream multiplexed behind the clock (its packets come after the time they are
        // stamped with) is as far behind in its next packets: its mark stays behind by as much,
        // so it is quiet only once none of its packets came for kQuietAfter of the clock.
        const int64_t mark = time - kQuietMargin - pin->m_lag;
        const int64_t since = pin->m_hasLastTime ? pin->m_lastTime : 0;
        if (mark - since < kQuietAfter || mark - pin->m_lastProgressMark < kQuietRepeat)
            continue;
        pin->m_lastProgressMark = mark;
        DemuxBatch& b = *pin->m_filling;
        b.items.push_back({nullptr, 0, 0, mark * 1000 / 9, true, false, false, 0, true, true, 0});
    }
}

namespace {

std::wstring ClockText(int64_t ms)
{
    wchar_t buf[32];
    std::swprintf(buf, 32, L"%lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    return buf;
}

const wchar_t* StreamName(PsStreamKind k)
{
    switch (k) {
    case PsStreamKind::Video:
        return L"picture";
    case PsStreamKind::Subpicture:
        return L"subpicture";
    default:
        return L"sound";
    }
}

HRESULT CopyNote(const std::wstring& text, int64_t atMs, REFERENCE_TIME* pTime, LPWSTR* ppText)
{
    const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *ppText = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*ppText)
        return E_OUTOFMEMORY;
    std::memcpy(*ppText, text.c_str(), bytes);
    *pTime = atMs * 10000;
    return S_OK;
}

} // namespace

STDMETHODIMP Mpeg2Demux::GetNote(ULONG index, REFERENCE_TIME* pTime, LPWSTR* ppText)
{
    if (!pTime || !ppText)
        return E_POINTER;
    *ppText = nullptr;
    *pTime = QEV_NOTE_NO_TIME;
    std::lock_guard lk(m_notesLock);
    if (index >= m_notes.size() + m_lateNotes.size())
        return S_FALSE;
    std::wstring text;
    int64_t atMs = 0;
    if (index >= m_notes.size()) {
        const LateStream& l = m_lateNotes[index - m_notes.size()];
        atMs = std::max<int64_t>(l.at, 0) / 90;
        text = L"The stream \"" + PinName(l.kind, l.key) + L"\" first appears at " + ClockText(atMs) +
               L", after the streams were chosen from the start of the input: it is not converted.";
        return CopyNote(text, atMs, pTime, ppText);
    }
    const PsTimeNote& n = m_notes[index];
    atMs = std::max<int64_t>(n.at, 0) / 90;
    if (n.kind == PsTimeNote::Jump) {
        wchar_t step[48];
        std::swprintf(step, 48, L"%+.3f s", static_cast<double>(n.amount) / 90000.0);
        text = L"The source's time stamps jump by " + std::wstring(step) + L" at " + ClockText(atMs) +
               L"; the jump was closed up.";
    } else {
        text = std::to_wstring(n.count) + (n.count == 1 ? L" damaged time stamp" : L" damaged time stamps") +
               L" of the " + StreamName(n.stream) + L" ignored near " + ClockText(atMs) + L".";
    }
    return CopyNote(text, atMs, pTime, ppText);
}

bool Mpeg2Demux::PublishAndThrottle()
{
    std::unique_lock lk(m_queueLock);
    const auto now = Clock::now().time_since_epoch().count();
    for (auto& pin : m_outputs) {
        std::unique_ptr<DemuxBatch>& f = pin->m_filling;
        if (!f || f->items.empty())
            continue;
        if (!pin->m_active) {
            f->Clear();
            continue;
        }
        if (pin->m_queue.empty())
            pin->m_lastProgress = now; // its thread starts on this batch now
        pin->m_queuedBytes += f->bytes;
        m_totalQueued += f->bytes;
        pin->m_queue.push_back(std::move(f));
        if (!pin->m_spare.empty()) {
            f = std::move(pin->m_spare.back());
            pin->m_spare.pop_back();
        } else {
            f = std::make_unique<DemuxBatch>();
        }
        pin->m_dataReady.notify_one();
    }

    for (;;) {
        if (m_stopping)
            return false;
        if (m_totalQueued > kTotalQueueLimit) {
            // Something downstream holds a stream while another is not fed: rather than use
            // memory without bound, end the run as an error.
            lk.unlock();
            NotifyEvent(EC_ERRORABORT, E_OUTOFMEMORY, 0);
            EndStreams(true);
            return false;
        }
        Mpeg2DemuxOutputPin* full = nullptr;
        for (auto& pin : m_outputs) {
            if (pin->m_active && pin->m_queuedBytes > kPinQueueLimit) {
                full = pin.get();
                break;
            }
        }
        if (!full)
            return true;
        // The no-deadlock rule: if another connected pin is waiting for data while this one is
        // held downstream, only reading on can feed the starving pin and release the held one.
        bool starving = false;
        for (auto& pin : m_outputs) {
            if (pin.get() != full && pin->m_active && !pin->m_ended && pin->m_queue.empty())
                starving = true;
        }
        const auto idle = Clock::duration(Clock::now().time_since_epoch().count() - full->m_lastProgress.load());
        if (starving && idle >= kStalled)
            return true;
        // Waits for queue space, a starving pin, or Stop; holds no filter lock.
        m_readerWake.wait_for(lk, std::chrono::milliseconds(20));
    }
}

void Mpeg2Demux::EndStreams(bool drop)
{
    std::lock_guard lk(m_queueLock);
    for (auto& pin : m_outputs) {
        if (drop) {
            m_totalQueued -= pin->m_queuedBytes;
            pin->m_queuedBytes = 0;
            pin->m_queue.clear();
        }
        pin->m_ended = true;
        pin->m_dataReady.notify_all();
    }
}

// ---------------------------------------------------------------------------------------------
// Delivery threads

void Mpeg2Demux::DeliveryThread(Mpeg2DemuxOutputPin* pin)
{
    bool endOfStream = true;
    // The connection cannot change until Stop has joined this thread, so the peer's input and the
    // allocator are taken once rather than under the filter lock for every sample.
    ComRef<IMemInputPin> input;
    ComRef<IMemAllocator> allocator;
    ComRef<IQevStreamProgress> progress;
    // With an allocator of its own making, the pin hands out samples over the batches' bytes.
    bool borrow = false;
    {
        std::lock_guard lock(Lock());
        input = pin->m_input;
        allocator = pin->m_allocator;
        borrow = pin->m_ownAllocator;
        if (ComRef<IPin> peer = pin->Peer())
            peer->QueryInterface(IID_IQevStreamProgress, reinterpret_cast<void**>(progress.Out()));
    }
    // At most half the allocator's buffers are held in one group, so a peer that keeps a few
    // samples (a renderer waiting for their time) never leaves GetBuffer waiting on the group.
    // Borrowed samples take no buffer of the allocator, so their groups are larger: the peer's
    // lock and its wake-ups come once per kBorrowedGroup samples.
    size_t groupMax = 1;
    ALLOCATOR_PROPERTIES props = {};
    if (borrow)
        groupMax = kBorrowedGroup;
    else if (allocator && SUCCEEDED(allocator->GetProperties(&props)))
        groupMax = std::clamp<size_t>(static_cast<size_t>(std::max<LONG>(props.cBuffers, 0)) / 2, 1, kGroupSamples);
    bool multiple = true;
    std::vector<ComRef<IMediaSample>> group;
    group.reserve(groupMax);
    pin->DeliverNewSegment(0, MAX_TIME, 1.0);
    for (;;) {
        std::unique_ptr<DemuxBatch> batch;
        {
            // Waits for data, the end of the data, or Stop; holds only the queue lock.
            std::unique_lock lk(m_queueLock);
            while (pin->m_queue.empty() && !pin->m_ended && !m_stopping) {
                m_readerWake.notify_all(); // this pin now starves
                pin->m_dataReady.wait(lk);
            }
            if (m_stopping || pin->m_queue.empty())
                break;
            batch = std::move(pin->m_queue.front());
            pin->m_queue.pop_front();
        }

        // Samples go downstream a group at a time through ReceiveMultiple, so a peer that locks
        // per call (the muxer) takes its lock once per group; a peer without it gets Receive.
        bool failed = false;
        auto deliverGroup = [&]() -> bool {
            if (group.empty())
                return true;
            HRESULT hr = input ? S_OK : VFW_E_NOT_CONNECTED;
            size_t done = 0;
            if (input && multiple) {
                IMediaSample* raws[kBorrowedGroup];
                for (size_t i = 0; i < group.size(); ++i)
                    raws[i] = group[i].Get();
                LONG processed = 0;
                hr = input->ReceiveMultiple(raws, static_cast<LONG>(group.size()), &processed);
                if (hr == E_NOTIMPL && processed == 0) {
                    multiple = false;
                    hr = S_OK;
                } else {
                    done = group.size();
                }
            }
            for (; input && done < group.size() && hr == S_OK; ++done)
                hr = input->Receive(group[done].Get());
            group.clear();
            pin->m_lastProgress = Clock::now().time_since_epoch().count();
            return hr == S_OK;
        };
        for (const DemuxBatch::Item& item : batch->items) {
            if (m_stopping)
                break;
            if (item.progress) {
                if (!deliverGroup()) {
                    failed = true;
                    break;
                }
                if (progress)
                    progress->NoDataBefore(item.start);
                continue;
            }
            IMediaSample* raw = nullptr;
            HRESULT hr;
            if (borrow) {
                // The sample points into the batch, which it keeps alive: no copy.
                hr = CreateBorrowedSample(const_cast<BYTE*>(batch->Payload(item)), static_cast<LONG>(item.size),
                                          batch->Keeper(item), &raw);
            } else {
                hr = allocator ? allocator->GetBuffer(&raw, nullptr, nullptr, 0) : VFW_E_NO_ALLOCATOR;
            }
            if (FAILED(hr) || !raw) {
                failed = true; // a stopping run decommits the allocator: nothing more goes out
                break;
            }
            ComRef<IMediaSample> sample = ComRef<IMediaSample>::Attach(raw);
            if (!borrow) {
                BYTE* dst = nullptr;
                if (FAILED(sample->GetPointer(&dst)) || !dst || sample->GetSize() < static_cast<LONG>(item.size))
                    continue; // an allocator that shrank its buffers: drop the payload, never overrun
                std::memcpy(dst, batch->Payload(item), item.size);
                sample->SetActualDataLength(static_cast<LONG>(item.size));
            }
            REFERENCE_TIME start = item.start;
            if (item.hasTime)
                sample->SetTime(&start, nullptr);
            else
                sample->SetTime(nullptr, nullptr);
            // Where in the input the payload came from, for a downstream that maps input
            // positions (chapter starts) onto its output.
            LONGLONG mediaStart = item.position, mediaStop = item.position + 1;
            sample->SetMediaTime(&mediaStart, &mediaStop);
            sample->SetSyncPoint(item.sync ? TRUE : FALSE);
            sample->SetDiscontinuity(item.discontinuity ? TRUE : FALSE);
            sample->SetPreroll(FALSE);
            group.push_back(std::move(sample));
            if (group.size() >= groupMax && !deliverGroup()) {
                failed = true;
                break;
            }
        }
        if (!failed && !m_stopping && !deliverGroup())
            failed = true;
        group.clear(); // what a stop left undelivered goes back to the allocator

        std::lock_guard lk(m_queueLock);
        const size_t bytes = batch->bytes;
        pin->m_queuedBytes -= bytes;
        m_totalQueued -= bytes;
        batch->Clear();
        if (pin->m_spare.size() < kSpareBatches)
            pin->m_spare.push_back(std::move(batch)); // keeps its capacity for the reader
        m_readerWake.notify_all();
        if (failed) {
            // Downstream refused a sample: this pin's delivery ends until the next run, and its
            // data is dropped from now on. Its stream is still ended, so the graph can complete.
            pin->m_active = false;
            m_totalQueued -= pin->m_queuedBytes;
            pin->m_queuedBytes = 0;
            pin->m_queue.clear();
            break;
        }
    }
    // No end of stream during Stop (the allocator's decommit also fails GetBuffer before our
    // stopping flag is set; the filter state tells).
    if (m_stopping || IsStopped())
        endOfStream = false;
    if (endOfStream)
        pin->DeliverEndOfStream();
    std::lock_guard lk(m_queueLock);
    pin->m_done = true;
    m_threadDone.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Creation

namespace {

HRESULT CreateWithClsid(const CLSID& clsid, IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateComObject<Mpeg2Demux>(pUnkOuter, riid, ppv, clsid);
}

HRESULT CreateMpeg2Demultiplexer(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateWithClsid(CLSID_MPEG2Demultiplexer, pUnkOuter, riid, ppv);
}

HRESULT CreateMmSplitter(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateWithClsid(CLSID_MMSPLITTER, pUnkOuter, riid, ppv);
}

} // namespace

} // namespace QevPlatform

QEV_BUILTIN_CLASS(CLSID_MPEG2Demultiplexer, QevPlatform::CreateMpeg2Demultiplexer)
QEV_BUILTIN_CLASS(CLSID_MMSPLITTER, QevPlatform::CreateMmSplitter)
