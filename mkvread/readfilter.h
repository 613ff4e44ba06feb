// The filter object shared by the two Matroska reading filters, the splitter (Riftel) and the
// source filter (Fontar): the inner unknown and aggregation, the IBaseFilter methods that are the
// same for both, the state bookkeeping of Stop, Pause and Run, the pin list for EnumPins and
// FindPin, the one EC_ERRORABORT per start, and the filter's notes (IQevNotes: what a load left
// out, such as tracks it cannot play). A template over the concrete filter, like the
// pins.
//
// Qev::MkvFilterBase<Filter> is the base of the concrete filter (Riftel::Filter,
// Fontar::Filter), which befriends it and supplies, called as Filter::...:
//   static const CLSID& ClassId()       for GetClassID
//   IUnknown* QueryOtherInterface(riid) an interface beyond IBaseFilter, IMediaFilter and
//                                       IPersist, or null (no reference added)
//   static constexpr bool s_pinsChange  whether the pin list changes while the filter is in a
//                                       graph, so that FindPin must read it under the lock
//   void ListPins(std::vector<MkvPin<Filter>*>&)  appends the pins in EnumPins order (lock held
//                                       when s_pinsChange)
//   void OnStart()                      leaving Stopped, lock held
//   void StopStreaming(MkvFilterLock&)  leaving Paused or Running: sets the state to Stopped
//                                       (when is the filter's choice); called and returning with
//                                       the lock held, it may give the lock up while it waits for
//                                       the filter's threads
// GetState answers the state at once; a filter with transitions to report overrides it.
//
// Members, in declaration order, come first in the concrete filter: the class factory (locked
// while the filter lives), the inner unknown, the controlling unknown, Run's start time, the
// clock, the filter info, the filter mutex and the state.
#pragma once

#include <cstring>
#include <new>
#include <vector>

#include <string>

#include "common/cenumpins.h"
#include "mkvread/readpin.h"
#include "qev/dshowext.h"

namespace Qev {

template <class Filter> class MkvFilterBase : public IBaseFilter, public IQevNotes {
public:
    // The creation function of the module's class factory (see common/cfactory.h).
    static HRESULT CreateInstance(IClassFactory* pFactory, IUnknown* pUnkOuter, REFIID riid, void** ppv)
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (pUnkOuter && riid != IID_IUnknown)
            return E_INVALIDARG;
        Filter* p = new (std::nothrow) Filter(pFactory, pUnkOuter);
        if (!p)
            return E_OUTOFMEMORY;
        const HRESULT hr = p->m_nondelegating.QueryInterface(riid, ppv);
        if (FAILED(hr)) {
            QEV_ASSERT(p->m_nondelegating.m_cRef == 0 && !*ppv);
            delete p;
            return hr;
        }
        QEV_ASSERT(p->m_nondelegating.m_cRef == 1);
        return hr;
    }

    // IUnknown, forwarded to the controlling unknown.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return m_pOuter->QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return m_pOuter->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_pOuter->Release(); }

    // IPersist, IMediaFilter, IBaseFilter

    STDMETHODIMP GetClassID(CLSID* pClassID) override
    {
        if (!pClassID)
            return E_POINTER;
        *pClassID = Filter::ClassId();
        return S_OK;
    }

    STDMETHODIMP Stop() override
    {
        MkvFilterLock lock;
        const HRESULT hr = lock.Seize(m_hMutex);
        if (FAILED(hr))
            return hr;
        if (m_state != State_Stopped)
            Self()->StopStreaming(lock);
        return S_OK;
    }

    STDMETHODIMP Pause() override
    {
        MkvFilterLock lock;
        const HRESULT hr = lock.Seize(m_hMutex);
        if (FAILED(hr))
            return hr;
        if (m_state == State_Stopped)
            Start();
        m_state = State_Paused;
        return S_OK;
    }

    STDMETHODIMP Run(REFERENCE_TIME tStart) override
    {
        MkvFilterLock lock;
        const HRESULT hr = lock.Seize(m_hMutex);
        if (FAILED(hr))
            return hr;
        if (m_state == State_Stopped)
            Start();
        m_tStart = tStart;
        m_state = State_Running;
        return S_OK;
    }

    STDMETHODIMP GetState(DWORD, FILTER_STATE* State) override
    {
        if (!State)
            return E_POINTER;
        MkvFilterLock lock;
        if (FAILED(lock.Seize(m_hMutex)))
            return E_FAIL;
        *State = m_state;
        return S_OK;
    }

    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override
    {
        MkvFilterLock lock;
        const HRESULT hr = lock.Seize(m_hMutex);
        if (FAILED(hr))
            return hr;
        m_clock = ComPtr<IReferenceClock>(pClock);
        return S_OK;
    }

    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override
    {
        if (!pClock)
            return E_POINTER;
        MkvFilterLock lock;
        const HRESULT hr = lock.Seize(m_hMutex);
        if (FAILED(hr))
            return hr;
        m_clock.CopyTo(pClock);
        return S_OK;
    }

    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override
    {
        MkvFilterLock lock;
        const HRESULT hr = lock.Seize(m_hMutex);
        if (FAILED(hr))
            return hr;
        std::vector<MkvPin<Filter>*> pins;
        Self()->ListPins(pins);
        std::vector<IPin*> ipins(pins.begin(), pins.end());
        return CEnumPins::Create(ipins.data(), static_cast<ULONG>(ipins.size()), ppEnum);
    }

    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override
    {
        if (!ppPin)
            return E_POINTER;
        *ppPin = nullptr;
        if (!Id)
            return E_INVALIDARG;
        MkvFilterLock lock;
        if constexpr (Filter::s_pinsChange) {
            const HRESULT hr = lock.Seize(m_hMutex);
            if (FAILED(hr))
                return hr;
        }
        std::vector<MkvPin<Filter>*> pins;
        Self()->ListPins(pins);
        for (MkvPin<Filter>* pPin : pins) {
            if (pPin->Id() == Id) {
                *ppPin = pPin;
                pPin->AddRef();
                return S_OK;
            }
        }
        return VFW_E_NOT_FOUND;
    }

    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override
    {
        if (!pInfo)
            return E_POINTER;
        MkvFilterLock lock;
        const HRESULT hr = lock.Seize(m_hMutex);
        if (FAILED(hr))
            return hr;
        std::memcpy(pInfo->achName, m_info.achName, sizeof m_info.achName);
        pInfo->pGraph = m_info.pGraph;
        if (pInfo->pGraph)
            pInfo->pGraph->AddRef();
        return S_OK;
    }

    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override
    {
        MkvFilterLock lock;
        const HRESULT hr = lock.Seize(m_hMutex);
        if (FAILED(hr))
            return hr;
        m_info.pGraph = pGraph; // not counted: the graph holds the filter
        CopyName(m_info.achName, pName ? pName : L"");
        return S_OK;
    }

    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override
    {
        if (!pVendorInfo)
            return E_POINTER;
        *pVendorInfo = nullptr;
        return E_NOTIMPL;
    }

    // IQevNotes: the notes of every load, in the order they were made; none has a time.
    STDMETHODIMP GetNote(ULONG index, REFERENCE_TIME* pTime, LPWSTR* ppText) override
    {
        if (!pTime || !ppText)
            return E_POINTER;
        *ppText = nullptr;
        *pTime = QEV_NOTE_NO_TIME;
        MkvFilterLock lock;
        const HRESULT hr = lock.Seize(m_hMutex);
        if (FAILED(hr))
            return hr;
        if (index >= m_notes.size())
            return S_FALSE;
        const std::wstring& text = m_notes[index];
        const size_t bytes = (text.size() + 1) * sizeof(WCHAR);
        *ppText = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (!*ppText)
            return E_OUTOFMEMORY;
        std::memcpy(*ppText, text.c_str(), bytes);
        return S_OK;
    }

    // For the pins (see mkvread/readpin.h and mkvread/readoutpin.h).
    HANDLE LockHandle() const { return m_hMutex; }
    bool IsStopped() const { return m_state == State_Stopped; }
    IBaseFilter* BaseFilter() { return this; }

    // Posts EC_ERRORABORT with hr, once per start of the filter. Takes the lock.
    void ReportError(HRESULT hr)
    {
        MkvFilterLock lock;
        if (FAILED(lock.Seize(m_hMutex)) || m_bErrorReported || !m_info.pGraph)
            return;
        m_bErrorReported = true;
        ComPtr<IMediaEventSink> pSink;
        if (SUCCEEDED(m_info.pGraph->QueryInterface(IID_IMediaEventSink, pSink.AsOut())) && pSink)
            pSink->Notify(EC_ERRORABORT, static_cast<LONG_PTR>(hr), 0);
    }

protected:
    // The inner, non-delegating unknown: its count is the filter's.
    class Nondelegating : public IUnknown {
    public:
        explicit Nondelegating(MkvFilterBase* pFilter) : m_pFilter(pFilter) {}

        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
        {
            if (!ppv)
                return E_POINTER;
            if (riid == IID_IUnknown)
                *ppv = static_cast<IUnknown*>(this);
            else if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist)
                *ppv = static_cast<IBaseFilter*>(m_pFilter);
            else if (riid == IID_IQevNotes)
                *ppv = static_cast<IQevNotes*>(m_pFilter);
            else if (IUnknown* p = m_pFilter->Self()->QueryOtherInterface(riid))
                *ppv = p;
            else {
                *ppv = nullptr;
                return E_NOINTERFACE;
            }
            static_cast<IUnknown*>(*ppv)->AddRef();
            return S_OK;
        }

        STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_cRef); }

        STDMETHODIMP_(ULONG) Release() override
        {
            const LONG n = InterlockedDecrement(&m_cRef);
            QEV_ASSERT(n >= 0);
            if (n == 0)
                delete m_pFilter;
            return static_cast<ULONG>(n);
        }

        LONG m_cRef = 0;

    private:
        MkvFilterBase* const m_pFilter;
    };

    MkvFilterBase(IClassFactory* pFactory, IUnknown* pUnkOuter)
        : m_pClassFactory(pFactory), m_nondelegating(this), m_pOuter(pUnkOuter ? pUnkOuter : &m_nondelegating)
    {
        m_hMutex = CreateMutexW(nullptr, FALSE, nullptr);
        QEV_ASSERT(m_hMutex);
        if (m_pClassFactory)
            m_pClassFactory->LockServer(TRUE);
    }

    virtual ~MkvFilterBase()
    {
        CloseHandle(m_hMutex);
        if (m_pClassFactory)
            m_pClassFactory->LockServer(FALSE);
    }

    MkvFilterBase(const MkvFilterBase&) = delete;
    MkvFilterBase& operator=(const MkvFilterBase&) = delete;

    // No interface beyond IBaseFilter; a filter with more hides this.
    IUnknown* QueryOtherInterface(REFIID) { return nullptr; }

    IClassFactory* const m_pClassFactory; // not counted; locked while the filter lives
    Nondelegating m_nondelegating;
    IUnknown* const m_pOuter;
    REFERENCE_TIME m_tStart = 0;
    ComPtr<IReferenceClock> m_clock;
    FILTER_INFO m_info = {};
    HANDLE m_hMutex;
    FILTER_STATE m_state = State_Stopped;
    bool m_bErrorReported = false; // EC_ERRORABORT sent since the last start
    std::vector<std::wstring> m_notes; // IQevNotes, lock held to change

private:
    Filter* Self() { return static_cast<Filter*>(this); }

    // Leaving Stopped, lock held: a new start may report a new error.
    void Start()
    {
        m_bErrorReported = false;
        Self()->OnStart();
    }
};

} // namespace Qev
