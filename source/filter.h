// Fontar::Filter, the Matroska source filter: opens a local Matroska file by name
// (IFileSourceFilter), reads it through its own CFileReader and delivers each supported track
// on an output pin.
//
// Pins: no input; one output pin per MPEG-2 or VP8 video track, then per AC-3 audio track, each
// group in ascending track number (identifiers "Video001", "Audio002", ...), created by Load and
// kept for the filter's life. Media types: those of the parser's track streams.
// Threads: one delivery thread per connected output pin while paused or running (see
// common/mkvoutpin.h); no loading thread, because Load parses the whole segment, cluster index
// included, so every cluster is known before the graph runs.
// Owns: the file reader, the parsed segment and the pins (which own their streams). The pins
// have no count of their own: their references are the filter's.
//
// One lock, the filter mutex, guards the filter, its pins, the segment and every read of the
// file reader (which has no lock of its own): Load holds it for the whole parse, the delivery
// threads around each fill. Stop gives it up while it waits for the pins' threads.
#pragma once

#include <string>
#include <vector>

#include "common/mkvoutpin.h"
#include "parser/mkvparserstream.h"
#include "source/cfilereader.h"

namespace Fontar {

class Filter;

// A track's output pin: the shared Matroska output pin, counted with its filter, with the
// source filter's differences: a fully parsed segment (a stream that runs out of loaded clusters
// is damaged), a seek that waits at most 5000 ms for the delivery thread, and a Stop that rewinds
// the stream to the start of the track.
class Outpin : public Qev::MkvOutpin<Outpin, Filter, MkvParser::Stream, MkvParser::Cluster> {
public:
    Outpin(Filter* pFilter, MkvParser::Stream* pStream);

    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // There is no input pin: *nPin = 0.
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;

    // Filter's Stop, lock not held: ends the thread, then rewinds the stream.
    void Stop();

    // Hooks of the shared pin.
    HRESULT OnUnderflow(Qev::MkvFilterLock&) { return VFW_E_INVALID_FILE_FORMAT; }
    void OnThreadStart() {}
    void OnThreadStop() {}
    void OnThreadJoined() {}
    DWORD SeekJoinTimeout() const { return 5000; }
};

class Filter : public IBaseFilter, public IFileSourceFilter, public IAMFilterMiscFlags {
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
    // Never intermediate: every cluster is known.
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;

    // IFileSourceFilter
    STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

    // IAMFilterMiscFlags: AM_FILTER_MISC_FLAGS_IS_SOURCE.
    STDMETHODIMP_(ULONG) GetMiscFlags() override;

    // For the pins (see common/mkvpin.h and common/mkvoutpin.h).
    HANDLE LockHandle() const { return m_hMutex; }
    bool IsStopped() const { return m_state == State_Stopped; }
    bool IsStreaming() const { return m_state != State_Stopped && !m_bStopping; }
    IBaseFilter* BaseFilter() { return this; }
    Qev::MkvSeekCache<MkvParser::Cluster>& SeekCache() { return m_seek; }
    bool CanCacheSeek(MkvParser::Cluster*) const { return true; }
    // Posts EC_ERRORABORT with hr, once per start of the filter. Takes the lock.
    void ReportError(HRESULT hr);

private:
    class nondelegating_t : public IUnknown {
    public:
        explicit nondelegating_t(Filter* pFilter) : m_pFilter(pFilter) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
        STDMETHODIMP_(ULONG) AddRef() override;
        STDMETHODIMP_(ULONG) Release() override;
        LONG m_cRef = 0;

    private:
        Filter* const m_pFilter;
    };

    Filter(IClassFactory* pFactory, IUnknown* pUnkOuter);
    virtual ~Filter();

    // The file is open and no segment exists: header, segment, index, Info, Tracks, pins.
    HRESULT Parse();
    void DeleteSegment();

    IClassFactory* const m_pClassFactory; // not counted; locked while the filter lives
    nondelegating_t m_nondelegating;
    IUnknown* const m_pOuter;
    REFERENCE_TIME m_tStart = 0;
    Qev::ComPtr<IReferenceClock> m_clock;
    FILTER_INFO m_info = {};
    HANDLE m_hMutex;
    FILTER_STATE m_state = State_Stopped;
    bool m_bStopping = false;      // Stop is ending the pins' threads; no seek restarts one
    bool m_bErrorReported = false; // EC_ERRORABORT sent since the last start
    CFileReader m_file;
    std::wstring m_filename;
    MkvParser::Segment* m_pSegment = nullptr;
    Qev::MkvSeekCache<MkvParser::Cluster> m_seek;
    std::vector<Outpin*> m_pins; // owned, in creation order
};

} // namespace Fontar
