// The platform's MPEG-2 Demultiplexer (CLSID_MPEG2Demultiplexer; CLSID_MMSPLITTER is the same
// filter under the second identifier).
//
//   input    one pull pin: MEDIATYPE_Stream (MPEG-2 program stream, MPEG-1 system stream or an
//            unnamed subtype), read through the upstream's IAsyncReader::SyncRead only (a
//            WaitForNext that never blocks is never relied on). While it connects, on the
//            caller's thread, the start of the stream is probed - at most 16 MB, less once every
//            stream seen has its header and a few seconds of the stream have gone by - and one
//            output pin is made per elementary stream with a usable header; a stream without
//            one gets no pin, and an input without any is refused (VFW_E_UNSUPPORTED_STREAM).
//   outputs  video first, then AC-3, then the other audio (MPEG audio, DTS, LPCM), then DVD
//            subpictures, each kind in stream-id order; types in dshow/psparserprobe.h. A
//            subpicture stream that begins after the probed start gets its pin when the caller
//            expects it (IQevExpectedStreams, qev/dshowext.h); one that nobody expected is
//            named in the run's notes (IQevNotes), as its data is lost. Each
//            sample is one PES payload with the DVD substream header removed, timed from its
//            PTS relative to the earliest PTS found while probing.
//   threads  one reader thread parses the stream; each connected output pin has a delivery
//            thread fed by its own queue. Queues are bounded, except that the reader does not
//            wait on a full queue whose delivery has stalled while another pin starves (a muxer
//            holds one input until the other catches up; an audio gap must not deadlock it).
//            Past 256 MB queued in all the run is aborted with EC_ERRORABORT. Where a pin's
//            allocator is its own, its samples point into the blocks the reader read (no copy);
//            a block is read into again once every sample over it is released. The pool grows
//            to kReadBlocks; a downstream that keeps more makes the reader copy instead of wait.
//   owns     its pins (retired output pins stay allocated until the filter goes, because
//            references to them count on the filter), the reader reference, the queues.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dshow/basefilter.h"
#include "dshow/psparser.h"
#include "dshow/psparserprobe.h"
#include "dshow/pstimeline.h"
#include "qev/dshowext.h"

namespace QevPlatform {

class Mpeg2Demux;

// A block of the input as the reader read it. The samples of a pin whose allocator is its own
// point straight into it, and it goes back to the reader's pool once the last of them is
// released (the use count of the block tells).
using DemuxReadBlock = std::shared_ptr<uint8_t>;

// Payloads queued for one output pin from one block of input: the reader fills a batch while it
// parses a block and hands it over whole, so the queue lock is taken per block rather than per
// packet. A payload is borrowed - it lies in a read block, the one parsed or, for a packet the
// time line held back, an earlier one - or, when the reader could not lend the block (every block
// of the pool still held downstream), in the batch's own copy.
struct DemuxBatch {
    struct Item {
        const uint8_t* at; // a borrowed payload's bytes
        size_t offset;     // a copied payload's place in the copies
        size_t size;
        REFERENCE_TIME start;
        bool hasTime;
        bool sync;
        bool discontinuity;
        int64_t position; // input stream offset of the PES packet: the sample's media time
        bool progress; // no payload: the stream is quiet before `start` (IQevStreamProgress)
        bool copied;
        uint32_t owner; // a borrowed payload's owner in `owners`
    };
    // The read blocks the borrowed payloads lie in.
    std::vector<std::shared_ptr<const void>> owners;
    // The copied payloads, shared with the samples handed out over them: a batch emptied while
    // some of them are still held downstream takes a fresh vector.
    std::shared_ptr<std::vector<uint8_t>> data = std::make_shared<std::vector<uint8_t>>();
    std::vector<Item> items;
    size_t bytes = 0; // payload bytes of all items

    const uint8_t* Payload(const Item& item) const { return item.copied ? data->data() + item.offset : item.at; }
    // The owner of an item's bytes, for a sample over them.
    std::shared_ptr<const void> Keeper(const Item& item) const
    {
        if (item.copied)
            return data;
        return owners[item.owner];
    }
    void Clear()
    {
        if (data.use_count() > 1) {
            auto fresh = std::make_shared<std::vector<uint8_t>>();
            fresh->reserve(data->capacity()); // what the pin's batches need, without regrowth
            data = std::move(fresh);
        } else
            data->clear();
        owners.clear();
        items.clear();
        bytes = 0;
    }
};

class Mpeg2DemuxInputPin final : public BasePin {
public:
    explicit Mpeg2DemuxInputPin(Mpeg2Demux& filter);

protected:
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) override;
    HRESULT GetMediaType(int i, AM_MEDIA_TYPE* pmt) override;
    HRESULT CompleteConnect(IPin* pConnector) override;
    void BreakConnect() override;

private:
    Mpeg2Demux& m_demux;
};

class Mpeg2DemuxOutputPin final : public BaseOutputPin {
public:
    Mpeg2DemuxOutputPin(Mpeg2Demux& filter, const std::wstring& name, uint32_t key, PsStreamKind kind,
                        const PsMediaType& type);

    uint32_t Key() const { return m_key; }
    PsStreamKind Kind() const { return m_kind; }

protected:
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) override;
    HRESULT GetMediaType(int i, AM_MEDIA_TYPE* pmt) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;

private:
    friend class Mpeg2Demux;
    using Clock = std::chrono::steady_clock;

    uint32_t m_key;
    PsStreamKind m_kind;
    MediaType m_type;

    // Streaming state of one run. The queue fields are guarded by the demultiplexer's queue lock.
    std::atomic<bool> m_active{false}; // connected at the start and still delivering
    std::deque<std::unique_ptr<DemuxBatch>> m_queue;
    std::vector<std::unique_ptr<DemuxBatch>> m_spare;
    size_t m_queuedBytes = 0;
    bool m_ended = false; // no more data will be queued
    bool m_done = true;   // the delivery thread has finished
    std::atomic<Clock::rep> m_lastProgress{0};
    std::condition_variable m_dataReady;
    std::thread m_thread;
    // Owned by the reader thread.
    std::unique_ptr<DemuxBatch> m_filling;
    bool m_firstSample = true;
    bool m_hasLastTime = false;
    int64_t m_lastTime = 0;     // output time of the last stamped payload, 90 kHz
    int64_t m_lag = 0;          // how far that stamp lay behind the clock when it came (0: not behind)
    int64_t m_lastProgressMark = 0; // output time of the last quiet mark
};

class Mpeg2Demux final : public BaseFilter,
                         public IQevNotes,
                         public IQevExpectedStreams,
                         private PsPacketSink,
                         private PsTimedSink {
public:
    explicit Mpeg2Demux(const CLSID& clsid);
    ~Mpeg2Demux() override;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return BaseFilter::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return BaseFilter::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return BaseFilter::Release(); }
    // IQevNotes: the last run's clock jumps closed up and damaged stamps ignored.
    STDMETHODIMP GetNote(ULONG index, REFERENCE_TIME* pTime, LPWSTR* ppText) override;
    // IQevExpectedStreams: a pin for a subpicture stream discovery did not meet.
    STDMETHODIMP ExpectStream(ULONG key) override;

    // The queue limits: a pin's queue counts as full past kPinQueueLimit; past kTotalQueueLimit
    // in all the run is aborted.
    static constexpr size_t kPinQueueLimit = 4u << 20;
    static constexpr size_t kTotalQueueLimit = 256u << 20;
    // At most this much of the stream is read while the input connects.
    static constexpr size_t kDiscoveryLimit = 16u << 20;
    // The reader's pool of read blocks grows to at most this many while samples over them are
    // held; with every one held it reads into a block of its own and copies the payloads.
    static constexpr size_t kReadBlocks = 16;

protected:
    int PinCount() override;
    BasePin* GetPin(int i) override;
    HRESULT QueryExtraInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IQevExpectedStreams)
            return QueryOneExtraInterface(riid, IID_IQevExpectedStreams, static_cast<IQevExpectedStreams*>(this), ppv);
        return QueryOneExtraInterface(riid, IID_IQevNotes, static_cast<IQevNotes*>(this), ppv);
    }
    HRESULT OnActive() override;
    void OnStop() override;

private:
    friend class Mpeg2DemuxInputPin;
    friend class Mpeg2DemuxOutputPin;
    using Clock = std::chrono::steady_clock;

    // Connection of the input (under the filter lock): probes the stream and makes the pins.
    // Waits for the upstream's reads, holding the filter lock (nothing streams while stopped).
    HRESULT Discover(IAsyncReader* pReader);
    void RetireOutputs();

    void ReaderThread();
    void DeliveryThread(Mpeg2DemuxOutputPin* pin);
    void OnPacket(const PsPacket& packet) override;
    void OnPack(int64_t scr, int64_t position) override;
    void OnTimedPacket(const PsPacket& packet, bool hasTime, int64_t time, bool segmentStart) override;
    void OnClock(int64_t time) override;
    // Hands the batches filled from one block to the delivery threads, then waits while a queue
    // is full (unless the no-deadlock rule says not to). False when the run must end now.
    bool PublishAndThrottle();
    // Marks every queue ended so each delivery thread sends EndOfStream after its data; with
    // drop set the queued data is discarded first.
    void EndStreams(bool drop);
    // Ends the run: waits (without the filter lock) for the delivery threads, flushing downstream
    // any that stay blocked in Receive, and joins every thread.
    void StopStreaming();
    Mpeg2DemuxOutputPin* Route(uint32_t key) const;

    Mpeg2DemuxInputPin m_input;
    std::vector<std::unique_ptr<Mpeg2DemuxOutputPin>> m_outputs;
    std::vector<std::unique_ptr<Mpeg2DemuxOutputPin>> m_retired;
    ComRef<IAsyncReader> m_reader;

    // Streaming.
    std::mutex m_queueLock;
    std::condition_variable m_readerWake; // queue space freed, a pin starving, or stopping
    std::condition_variable m_threadDone;
    std::atomic<bool> m_stopping{false};
    bool m_streaming = false;
    size_t m_totalQueued = 0;
    std::thread m_readerThread;
    PsParser m_parser;
    PsTimeline m_timeline{*this}; // reader thread
    // Reader thread: the block being parsed when its payloads may be lent to samples, and the
    // bytes of it that hold input.
    std::shared_ptr<const void> m_lendBlock;
    const uint8_t* m_lendBegin = nullptr;
    const uint8_t* m_lendEnd = nullptr;
    std::mutex m_notesLock;
    std::vector<PsTimeNote> m_notes; // the last run's, once its reader has finished

    // Streams met while streaming that discovery did not see (they begin past what it reads) and
    // nobody expected: they have no pin, so their data is lost, which the notes say.
    struct LateStream {
        uint32_t key = 0;
        PsStreamKind kind = PsStreamKind::Video;
        int64_t at = 0; // output time of its first stamped packet (90 kHz)
    };
    bool HasPin(uint32_t key) const;
    int64_t m_clock = 0;                // reader thread: the program's clock on the time line
    std::vector<LateStream> m_late;     // reader thread
    std::vector<LateStream> m_lateNotes; // the last run's, under m_notesLock
};

} // namespace QevPlatform
