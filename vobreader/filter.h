// Spindra::Filter, the VOB set reader: a source filter with one output pin, "outpin", and no
// input. Load takes one VOB name of a DVD title set and opens every part of the set; the pin
// offers the parts as one MPEG-2 program stream (MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM)
// through IAsyncReader, which a demultiplexer pulls from.
//
// No threads of its own: every read happens on the caller's thread, inside the call that asks
// for it. One lock, m_hMutex (recursive, 5000 ms limit), guards all state including the part
// files' file pointers; the data calls hold it for their whole duration, file reads included.
// The filter owns the pin (embedded; its AddRef and Release are the filter's) and the open parts.
//
// Load also reads the disc's information files beside the VOB (ifoinfo.h) and offers them
// through IQevDiscInfo (common/discinfo.h); SelectTitle makes the pin serve one title's cells in
// play order instead of the whole set.
#pragma once

#include <string>

#include "common/comptr.h"
#include "common/discinfo.h"
#include "qev/dshow.h"
#include "vobreader/ifoinfo.h"
#include "qev/dshowext.h"
#include "vobreader/outpin.h"
#include "vobreader/vobfileset.h"

namespace Spindra {

// It also offers the platform's IQevNotes: why a Load failed, naming the file, and what the
// parts yield nothing for (an empty part, a stretch without program-stream data).
class Filter : public IBaseFilter, public IFileSourceFilter, public IQevDiscInfo, public IQevNotes {
public:
    // The creation function of the module's class factory.
    static HRESULT CreateInstance(IClassFactory* pFactory, IUnknown* pUnkOuter, REFIID riid, void** ppv);

    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    // IUnknown, forwarded to the outer unknown.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IPersist, IMediaFilter, IBaseFilter
    STDMETHODIMP GetClassID(CLSID* pClsID) override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* pState) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** ppClock) override;
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;

    // IFileSourceFilter
    STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

    // IQevDiscInfo
    STDMETHODIMP GetIfoState() override;
    STDMETHODIMP GetTitleCount(ULONG* pCount) override;
    STDMETHODIMP GetTitle(ULONG index, QevDiscTitle* pTitle) override;
    STDMETHODIMP GetStream(ULONG index, ULONG kind, ULONG stream, QevDiscStream* pStream) override;
    STDMETHODIMP GetPalette(ULONG index, DWORD* pRgb, DWORD* pYCrCb) override;
    STDMETHODIMP SelectTitle(ULONG number) override;
    STDMETHODIMP GetChapters(ULONG max, LONGLONG* pPositions, ULONG* pCount) override;
    STDMETHODIMP FindStream(ULONG streamId, QevDiscStream* pStream) override;

    // IQevNotes
    STDMETHODIMP GetNote(ULONG index, REFERENCE_TIME* pTime, LPWSTR* ppText) override;

    // The filter lock as a scope object. Seize waits up to 5000 ms for m_hMutex, dispatching COM
    // calls meanwhile; a timeout is VFW_E_TIMEOUT.
    class Lock {
    public:
        Lock() = default;
        ~Lock() { Release(); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        HRESULT Seize(Filter* pFilter);
        void Release();

    private:
        HANDLE m_hMutex = nullptr;
    };

    // Pin side: the loaded set, read with the lock held.
    VobFileSet& Files() { return m_files; }

private:
    Filter(IClassFactory* pFactory, IUnknown* pUnkOuter);
    virtual ~Filter();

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

    // The module may unload once the last lock goes, so the lock is the last thing undone.
    class ServerLock {
    public:
        explicit ServerLock(IClassFactory* p) : m_p(p)
        {
            if (m_p)
                m_p->LockServer(TRUE);
        }
        ~ServerLock()
        {
            if (m_p)
                m_p->LockServer(FALSE);
        }
        ServerLock(const ServerLock&) = delete;
        ServerLock& operator=(const ServerLock&) = delete;

    private:
        IClassFactory* const m_p;
    };

    ServerLock m_serverLock;
    nondelegating_t m_nondelegating;
    IUnknown* const m_pOuter;
    REFERENCE_TIME m_start = 0;
    Qev::ComPtr<IReferenceClock> m_clock;
    FILTER_INFO m_info;
    FILTER_STATE m_state = State_Stopped;
    // The title the pin serves, or null for the whole set; the title whose streams name the
    // tracks (the selected one, else the set's first).
    const IfoTitle* ServedTitle() const;
    // Loads the parts of another title set of the same folder in place of the loaded ones.
    HRESULT LoadTitleSet(int titleSet);
    static std::string Utf8(const std::wstring& w);

    std::wstring m_curFile;
    HANDLE m_hMutex;
    VobFileSet m_files;
    // Where the loaded set lies: the full path up to its title-set number, and after it.
    std::wstring m_setPrefix, m_setSuffix;
    int m_titleSet = 0;
    IfoInfo m_ifo;
    const IfoTitle* m_selected = nullptr;
    std::vector<LONGLONG> m_selectedStarts; // served position of each stretch served, -1 if left out
    std::vector<std::size_t> m_cellFirstStretch; // per cell of the title, its first stretch
    Outpin m_outpin; // last: its construction and destruction see the rest of the filter

    friend class Pin;
};

} // namespace Spindra
