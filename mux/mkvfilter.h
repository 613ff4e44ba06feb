// Plaitor::Filter, the Matroska muxer filter.
//
//   pins      "video" in  (MPEG-2 video with an MPEG2VIDEOINFO, or VP8 with a VIDEOINFOHEADER[2])
//             "audio" in  (AC-3, DTS, MPEG audio or DVD LPCM with a WAVEFORMATEX)
//             "outpin" out (MEDIATYPE_Stream, to a pin that offers IStream: the File Writer)
//             "subtitle" in (subpictures)
//             then "audio 2", "subtitle 2", ...: a free sound or subtitle input appears when the
//             last one of its kind is connected, listed after the others in that order.
//   threads   none of its own: the upstream streaming threads deliver, mux and write clusters
//             under the filter lock; the graph thread changes state; the application reads the
//             progress through IMediaSeeking.
//   owns      its pins (members, the added ones held until the filter goes), the muxing context
//             and through it the open file and the queued frames.
//
// It declares itself a renderer, so the graph waits for its EC_COMPLETE, which it sends once the
// last input has ended and the file is finished. A failure of the output stream or a sample the
// streams reject is reported once as EC_ERRORABORT and then never followed by EC_COMPLETE.
//
// IQevMuxInfo (common/discinfo.h) takes, while stopped, the chapters as byte positions of the
// input program stream, each track's language and name, and the subpicture colours.
#pragma once

#include "common/discinfo.h"
#include "qev/dshowext.h"

#include "mux/mkvcontext.h"
#include "mux/mkvinpin.h"
#include "mux/mkvoutpin.h"
#include "qev/dshow.h"

#include <memory>
#include <vector>

namespace Plaitor {

class Filter : public IBaseFilter, public IMediaSeeking, public IAMFilterMiscFlags, public IQevMuxInfo, public IQevNotes {
public:
    // The class factory's creation function.
    static HRESULT CreateInstance(IClassFactory* pFactory, IUnknown* pOuter, REFIID riid, void** ppv);

    // The filter lock: the filter's mutex, seized through CoWaitForMultipleHandles so that an
    // apartment caller keeps dispatching while it waits. Recursive for its owner.
    class Lock {
    public:
        explicit Lock(Filter* pFilter) : m_hMutex(pFilter->m_hMutex) {}
        ~Lock() { Release(); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        // Waits at most 5000 ms: the graph's calls and the seeking queries, which must not hang
        // on a filter that is stuck. A timeout gives VFW_E_TIMEOUT.
        HRESULT Seize();
        // Waits without a limit: the streaming paths, because a slow disk can hold a cluster
        // write for longer than 5 s and that must not fail a conversion.
        HRESULT SeizeStreaming();
        void Release();

    private:
        HRESULT SeizeFor(DWORD timeout);

        HANDLE m_hMutex;
        bool m_bHeld = false;
    };

    // IUnknown: forwarded to the controlling unknown.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IPersist
    STDMETHODIMP GetClassID(CLSID* pClassID) override;

    // IMediaFilter
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* pState) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** ppClock) override;

    // IBaseFilter
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;

    // IMediaSeeking: how much has been muxed, and nothing else.
    STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override;
    STDMETHODIMP CheckCapabilities(DWORD* pCapabilities) override;
    STDMETHODIMP IsFormatSupported(const GUID* pFormat) override;
    STDMETHODIMP QueryPreferredFormat(GUID* pFormat) override;
    STDMETHODIMP GetTimeFormat(GUID* pFormat) override;
    STDMETHODIMP IsUsingTimeFormat(const GUID* pFormat) override;
    STDMETHODIMP SetTimeFormat(const GUID* pFormat) override;
    STDMETHODIMP GetDuration(LONGLONG* pDuration) override;
    STDMETHODIMP GetStopPosition(LONGLONG* pStop) override;
    STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override;
    STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                   const GUID* pSourceFormat) override;
    STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override;
    STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
    STDMETHODIMP SetRate(double dRate) override;
    STDMETHODIMP GetRate(double* pdRate) override;
    STDMETHODIMP GetPreroll(LONGLONG* pllPreroll) override;

    // IAMFilterMiscFlags
    STDMETHODIMP_(ULONG) GetMiscFlags() override;

    STDMETHODIMP SetChapters(ULONG count, const LONGLONG* pPositions) override;
    STDMETHODIMP SetTrackInfo(LPCWSTR pin, LPCWSTR language, LPCWSTR name) override;
    STDMETHODIMP SetPalette(const DWORD* pRgb16) override;
    // IQevNotes: the last file's stretches without sound or picture, and frames lost.
    STDMETHODIMP GetNote(ULONG index, REFERENCE_TIME* pTime, LPWSTR* ppText) override;

    // For the pins, under the filter lock.
    FILTER_STATE GetStateLocked() const { return m_state; }
    MkvContext& GetContext() { return m_ctx; }
    InpinVideo& GetVideoPin() { return m_inpinVideo; }
    Outpin& GetOutpin() { return m_outpin; }
    // An input was connected: when no free input of its kind remains, one more appears.
    void OnInputConnected(Inpin* pPin);
    // Wakes every input but `pFrom` that waits for another input to move.
    void WakeOtherInputs(Inpin* pFrom);
    IBaseFilter* GetBaseFilter() { return this; }

    // The last input has ended and the file is closed: end the downstream stream and tell the
    // graph, or, when the run failed, report nothing more.
    void NotifyComplete();
    // Looks for a failure latched by the output since the last look and reports it. Returns the
    // run's failure (S_OK while there is none).
    HRESULT CheckFailure();
    // Records a failure of the run, reports it once as EC_ERRORABORT and wakes every receiver so
    // that no upstream thread stays held for an input that will not come.
    void Fail(HRESULT hr);

private:
    Filter(IClassFactory* pFactory, IUnknown* pOuter);
    virtual ~Filter();

    struct nondelegating_t : IUnknown {
        explicit nondelegating_t(Filter* p) : m_pFilter(p) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
        STDMETHODIMP_(ULONG) AddRef() override;
        STDMETHODIMP_(ULONG) Release() override;

        Filter* const m_pFilter;
        LONG m_cRef = 0;
    };

    // The start and stop sequences shared by Pause and Run.
    HRESULT StartStreaming();
    void StopStreaming();
    HRESULT PositionLocked(LONGLONG* pPos);
    void PostEvent(LONG code, LONG_PTR param1, LONG_PTR param2);
    HRESULT FinishOutput();

    IClassFactory* const m_pClassFactory; // not counted
    nondelegating_t m_nondelegating;
    IUnknown* const m_pOuter;
    REFERENCE_TIME m_tStart = 0;
    Qev::ComPtr<IReferenceClock> m_clock;
    FILTER_INFO m_info = {};
    HANDLE m_hMutex = nullptr;
    FILTER_STATE m_state = State_Stopped;
    // Every input, for the walks that treat them alike.
    std::vector<Inpin*> Inputs();
    // Every pin in the order they are listed.
    std::vector<Pin*> Pins();

    InpinVideo m_inpinVideo;
    Outpin m_outpin;
    // "audio", "subtitle", then the ones added, in the order they appeared.
    std::vector<std::unique_ptr<InpinTrack>> m_tracks;
    MkvContext m_ctx;
    // The run's first failure; S_OK while there is none. Reset when the filter starts.
    HRESULT m_hrFailure = S_OK;
};

} // namespace Plaitor
