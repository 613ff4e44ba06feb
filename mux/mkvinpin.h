// The muxer's input pins: "video" (MPEG-2 or VP8), the sound pins "audio", "audio 2", ... (AC-3,
// DTS, MPEG audio or DVD LPCM) and the subtitle pins "subtitle", "subtitle 2", ...; a new free
// sound or subtitle pin appears when the last one of its kind is connected. Each hands its
// samples to its stream object (made by MakeStream, mkvstreamfactory.h) on the upstream filter's
// streaming thread, under the filter lock (a track that can parse ahead, mkvparseahead.h, cuts a
// group of ReceiveMultiple's samples without it first), and holds that thread back while the graph is paused
// or while its input runs more than a second ahead of the others. The stream object exists only
// while the filter is paused or running.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "mux/mkvpin.h"
#include "mux/mkvstreamfactory.h"
#include "qev/dshowext.h"

namespace Plaitor {

class MkvStream;
class ParseAhead;

class Inpin : public Pin, public IMemInputPin, public IQevStreamProgress {
public:
    Inpin(Filter* pFilter, const wchar_t* name, TrackKind kind);
    ~Inpin() override;

    // IUnknown (shared by IPin and IMemInputPin).
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return Pin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return Pin::Release(); }

    // IPin
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
    // S_OK for a type of this pin's kind (MakeStream), else S_FALSE.
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;

    // IMemInputPin
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) override;
    STDMETHODIMP ReceiveCanBlock() override;

    // IQevStreamProgress: the upstream says this input is quiet before t; the other input need
    // not wait for it up to there.
    STDMETHODIMP NoDataBefore(REFERENCE_TIME t) override;

    // Filter state changes, under the filter lock. Start creates the stream object of a connected
    // pin and attaches it to the muxing context; Stop detaches and deletes it and wakes a
    // receiver held in the pin.
    HRESULT Start();
    void Stop();

    // Wakes a receiver held in the pin so that it looks at the filter's state again.
    void SignalStateChange();
    // Another input has moved (a sample, its end, a quiet stretch): a receiver held in the pin
    // because its input ran ahead looks again.
    void SignalOtherInput() { SetEvent(m_hSample); }
    // Under the filter lock: whether a receiver of this input would be held for running ahead
    // of the others now.
    bool HeldAhead() const;

    TrackKind GetKind() const { return m_kind; }

    // The language and name the track fed by this pin gets from the next Start on.
    void SetTrackInfo(std::string language, std::wstring name)
    {
        m_language = std::move(language);
        m_trackName = std::move(name);
    }

protected:
    // Extra connection checks beyond QueryAccept: what the stream object needs of the format.
    HRESULT CheckMediaType(IPin* pConnector, const AM_MEDIA_TYPE& mt);
    HRESULT CreateStream();
    void DestroyStream();
    void OnEndOfStream();

    const TrackKind m_kind;
    MkvStream* m_pStream = nullptr;
    // The stream's parse-ahead side, when it has one.
    ParseAhead* m_pAhead = nullptr;
    // Counts the stream objects made, so a receiver that let go of the lock knows whether the
    // one it parsed for is still there.
    std::uint64_t m_streamGeneration = 0;
    // Set when another input moves; a receiver held for running ahead waits for it.
    HANDLE m_hSample = nullptr;
    HANDLE m_hStateChangeOrFlush = nullptr;
    bool m_bEndOfStream = false;
    bool m_bFlushing = false;

private:
    std::string m_language;
    std::wstring m_trackName;

    // The checks every receive makes first; `stoppedResult` differs between Receive and
    // ReceiveMultiple.
    HRESULT CheckReceive(HRESULT stoppedResult) const;
    // Gives one sample to the stream object; any failure is also the filter's.
    HRESULT ReceiveOne(IMediaSample* pSample);
    // Returns when the sample's thread may go on: running and not too far ahead, stopped,
    // flushing, or the muxer failed. Waits with the filter lock released, without a time limit.
    template <class Lock> HRESULT WaitUntilReleased(Lock& lock);
    // ReceiveMultiple for a track that parses ahead: the group is parsed without the filter
    // lock, then queued under it.
    template <class Lock>
    HRESULT ReceiveParsingAhead(Lock& lock, IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed);
    // Under the filter lock: returns once no group is being parsed without it, so the stream
    // object may be flushed or destroyed. The parsing thread never needs the lock to finish.
    void WaitForParse();

    // Set while a receiver parses a group without the filter lock (guarded by m_parseMutex).
    std::mutex m_parseMutex;
    std::condition_variable m_parseDone;
    bool m_parsing = false;
};

class InpinVideo : public Inpin {
public:
    explicit InpinVideo(Filter* pFilter);

    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
};

// A sound or subtitle input.
class InpinTrack : public Inpin {
public:
    InpinTrack(Filter* pFilter, const std::wstring& name, TrackKind kind);

    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
};

} // namespace Plaitor
