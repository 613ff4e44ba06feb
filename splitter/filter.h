// Riftel::Filter, the Matroska splitter: turns a Matroska byte stream pulled from an upstream
// IAsyncReader into elementary streams.
//
// Pins: one input pin ("input", MEDIATYPE_Stream, any subtype); one output pin per MPEG-2 or VP8
// video track, then per AC-3 audio track, each group in ascending track number, created while the
// input connects (the EBML header, Info and Tracks are parsed then, on the caller's thread) and
// removed when it disconnects.
// Threads: while paused or running, a cluster-loading thread finds the segment's clusters one by
// one (searching without the lock, appending with it), and each connected output pin runs a
// delivery thread. Data not there yet makes the loader poll the upstream's available length;
// a delivery thread that needs a cluster not loaded yet raises EC_STARVATION and waits, and
// GetState reports the transition as intermediate until a new cluster arrives.
// Owns: the segment (and through it everything the parser made) and its output pins, which are
// also counted by their users; every reference to a pin is one on the filter, so the filter
// lives until its input disconnects.
//
// One lock, the filter mutex, guards the filter, both pin kinds, the segment's cluster list and
// every stream's position.
#pragma once

#include <vector>

#include "common/comptr.h"
#include "splitter/pins.h"
#include "splitter/readcache.h"

namespace Riftel {

class Filter : public IBaseFilter {
public:
    // The creation function of the module's class factory (see common/cfactory.h).
    static HRESULT CreateInstance(IClassFactory* pFactory, IUnknown* pUnkOuter, REFIID riid, void** ppv);

    // IUnknown, forwarded to the controlling unknown.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IPersist, IMediaFilter, IBaseFilter
    STDMETHODIMP GetClassID(CLSID* pClassID) override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    // Intermediate while a starvation is pending: waits for the loader's next cluster.
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;

    // For the pins, lock held.
    HRESULT OnConnectInpin(IAsyncReader* pReader);
    HRESULT OnDisconnectInpin();
    void OnStarvation(long clusters);
    Inpin* GetInpin() { return &m_inpin; }
    const std::vector<Qev::ComPtr<Outpin>>& GetOutpins() const { return m_outpins; }
    MkvParser::Segment* GetSegment() const { return m_pSegment; }

    // For the shared pin code (see common/mkvpin.h and common/mkvoutpin.h).
    HANDLE LockHandle() const { return m_hMutex; }
    bool IsStopped() const { return m_state == State_Stopped; }
    bool IsStreaming() const { return m_state != State_Stopped; }
    IBaseFilter* BaseFilter() { return this; }
    Qev::MkvSeekCache<MkvParser::Cluster>& SeekCache() { return m_seek; }
    bool CanCacheSeek(MkvParser::Cluster* pBase) const;
    // Posts EC_ERRORABORT with hr, once per start of the filter. Takes the lock.
    void ReportError(HRESULT hr);

private:
    class CNondelegating : public IUnknown {
    public:
        explicit CNondelegating(Filter* pFilter) : m_pFilter(pFilter) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
        STDMETHODIMP_(ULONG) AddRef() override;
        STDMETHODIMP_(ULONG) Release() override;
        LONG m_cRef = 0;

    private:
        Filter* const m_pFilter;
    };

    Filter(IClassFactory* pFactory, IUnknown* pUnkOuter);
    virtual ~Filter();

    void OnStart(); // lock held
    void OnStop();  // lock not held
    void DeleteSegment();
    // Whether a pending starvation is over: a new cluster, nothing more to load, or stopped.
    bool StarvationOver() const;

    // The cluster-loading thread.
    static unsigned LoaderMain(void* p);
    unsigned Load();
    // Waits until the upstream holds more than `available` bytes (polling its length every
    // 50 ms, without the lock) or the filter stops: S_OK to search again, S_FALSE when stopped,
    // the failure when nothing more can come.
    HRESULT WaitForData(HRESULT hrUnderflow);
    // Lock held: the loader has ended on a failure; what is loaded stays playable and nobody
    // waits for more.
    void OnLoadFailed(HRESULT hr);
    void OnNewCluster(); // lock held

    IClassFactory* const m_pClassFactory; // not counted; locked while the filter lives
    CNondelegating m_nondelegating;
    IUnknown* const m_pOuter;
    REFERENCE_TIME m_tStart = 0;
    Qev::ComPtr<IReferenceClock> m_clock;
    FILTER_INFO m_info = {};
    HANDLE m_hMutex;
    FILTER_STATE m_state = State_Stopped;
    Inpin m_inpin;
    Qev::MkvSeekCache<MkvParser::Cluster> m_seek; // m_pSeekBase and m_seekTime
    std::vector<Qev::ComPtr<Outpin>> m_outpins;
    HANDLE m_hThread = nullptr; // the loader
    CReadCache m_cache;         // the upstream reader as the segment reads it
    MkvParser::Segment* m_pSegment = nullptr;
    HANDLE m_hNewCluster;
    long m_cStarvation = -1;
    bool m_bErrorReported = false; // EC_ERRORABORT sent since the last start
};

} // namespace Riftel
