#include "source/filter.h"

#include <cstring>
#include <new>

#include "common/cenumpins.h"
#include "parser/mkvparserstreamaudio.h"
#include "parser/mkvparserstreamvideo.h"
#include "source/fontarclsid.h"

namespace Fontar {

// ---------------------------------------------------------------------------------------------
// Outpin

Outpin::Outpin(Filter* pFilter, MkvParser::Stream* pStream) : MkvOutpin(pFilter, pStream) {}

STDMETHODIMP_(ULONG) Outpin::AddRef()
{
    return m_pFilter->AddRef();
}

STDMETHODIMP_(ULONG) Outpin::Release()
{
    return m_pFilter->Release();
}

STDMETHODIMP Outpin::QueryInternalConnections(IPin**, ULONG* nPin)
{
    if (!nPin)
        return E_POINTER;
    *nPin = 0;
    return S_OK;
}

void Outpin::Stop()
{
    MkvOutpin::Stop();
    ResetStream();
}

// ---------------------------------------------------------------------------------------------
// Creation and identity

HRESULT Filter::CreateInstance(IClassFactory* pFactory, IUnknown* pUnkOuter, REFIID riid, void** ppv)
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

Filter::Filter(IClassFactory* pFactory, IUnknown* pUnkOuter)
    : m_pClassFactory(pFactory), m_nondelegating(this), m_pOuter(pUnkOuter ? pUnkOuter : &m_nondelegating)
{
    m_hMutex = CreateMutexW(nullptr, FALSE, nullptr);
    QEV_ASSERT(m_hMutex);
    if (m_pClassFactory)
        m_pClassFactory->LockServer(TRUE);
}

Filter::~Filter()
{
    while (!m_pins.empty()) {
        Outpin* pPin = m_pins.back();
        m_pins.pop_back();
        QEV_ASSERT(!pPin->IsConnected());
        delete pPin;
    }
    DeleteSegment();
    CloseHandle(m_hMutex);
    if (m_pClassFactory)
        m_pClassFactory->LockServer(FALSE);
    // m_file closes the file as it goes.
}

STDMETHODIMP Filter::nondelegating_t::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown)
        *ppv = static_cast<IUnknown*>(this);
    else if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist)
        *ppv = static_cast<IBaseFilter*>(m_pFilter);
    else if (riid == IID_IFileSourceFilter)
        *ppv = static_cast<IFileSourceFilter*>(m_pFilter);
    else if (riid == IID_IAMFilterMiscFlags)
        *ppv = static_cast<IAMFilterMiscFlags*>(m_pFilter);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    static_cast<IUnknown*>(*ppv)->AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) Filter::nondelegating_t::AddRef()
{
    return InterlockedIncrement(&m_cRef);
}

STDMETHODIMP_(ULONG) Filter::nondelegating_t::Release()
{
    const LONG n = InterlockedDecrement(&m_cRef);
    QEV_ASSERT(n >= 0);
    if (n == 0)
        delete m_pFilter;
    return static_cast<ULONG>(n);
}

STDMETHODIMP Filter::QueryInterface(REFIID riid, void** ppv)
{
    return m_pOuter->QueryInterface(riid, ppv);
}

STDMETHODIMP_(ULONG) Filter::AddRef()
{
    return m_pOuter->AddRef();
}

STDMETHODIMP_(ULONG) Filter::Release()
{
    return m_pOuter->Release();
}

STDMETHODIMP Filter::GetClassID(CLSID* pClassID)
{
    if (!pClassID)
        return E_POINTER;
    *pClassID = CLSID_Fontar;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// States

STDMETHODIMP Filter::Stop()
{
    Qev::MkvFilterLock lock;
    HRESULT hr = lock.Seize(m_hMutex);
    if (FAILED(hr))
        return hr;
    if (m_state != State_Stopped) {
        // The state turns Stopped only once the threads have ended; meanwhile no seek may start
        // a new one.
        m_bStopping = true;
        const std::vector<Outpin*> pins = m_pins;
        lock.Release();
        for (Outpin* pPin : pins)
            pPin->Stop();
        hr = lock.Seize(m_hMutex);
        QEV_ASSERT(SUCCEEDED(hr));
        m_bStopping = false;
    }
    m_state = State_Stopped;
    return S_OK;
}

STDMETHODIMP Filter::Pause()
{
    Qev::MkvFilterLock lock;
    const HRESULT hr = lock.Seize(m_hMutex);
    if (FAILED(hr))
        return hr;
    if (m_state == State_Stopped) {
        m_bErrorReported = false;
        for (Outpin* pPin : m_pins)
            pPin->Start();
    }
    m_state = State_Paused;
    return S_OK;
}

STDMETHODIMP Filter::Run(REFERENCE_TIME tStart)
{
    Qev::MkvFilterLock lock;
    const HRESULT hr = lock.Seize(m_hMutex);
    if (FAILED(hr))
        return hr;
    if (m_state == State_Stopped) {
        m_bErrorReported = false;
        for (Outpin* pPin : m_pins)
            pPin->Start();
    }
    m_tStart = tStart;
    m_state = State_Running;
    return S_OK;
}

STDMETHODIMP Filter::GetState(DWORD, FILTER_STATE* State)
{
    if (!State)
        return E_POINTER;
    Qev::MkvFilterLock lock;
    if (FAILED(lock.Seize(m_hMutex)))
        return E_FAIL;
    *State = m_state;
    return S_OK;
}

STDMETHODIMP Filter::SetSyncSource(IReferenceClock* pClock)
{
    Qev::MkvFilterLock lock;
    const HRESULT hr = lock.Seize(m_hMutex);
    if (FAILED(hr))
        return hr;
    m_clock = Qev::ComPtr<IReferenceClock>(pClock);
    return S_OK;
}

STDMETHODIMP Filter::GetSyncSource(IReferenceClock** pClock)
{
    if (!pClock)
        return E_POINTER;
    Qev::MkvFilterLock lock;
    const HRESULT hr = lock.Seize(m_hMutex);
    if (FAILED(hr))
        return hr;
    m_clock.CopyTo(pClock);
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Pins and identity in the graph

STDMETHODIMP Filter::EnumPins(IEnumPins** ppEnum)
{
    Qev::MkvFilterLock lock;
    const HRESULT hr = lock.Seize(m_hMutex);
    if (FAILED(hr))
        return hr;
    std::vector<IPin*> pins(m_pins.begin(), m_pins.end());
    return CEnumPins::Create(pins.data(), static_cast<ULONG>(pins.size()), ppEnum);
}

STDMETHODIMP Filter::FindPin(LPCWSTR Id, IPin** ppPin)
{
    if (!ppPin)
        return E_POINTER;
    *ppPin = nullptr;
    if (!Id)
        return E_INVALIDARG;
    // The pins are fixed once Load has made them.
    for (Outpin* pPin : m_pins) {
        if (pPin->Id() == Id) {
            *ppPin = pPin;
            pPin->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP Filter::QueryFilterInfo(FILTER_INFO* pInfo)
{
    if (!pInfo)
        return E_POINTER;
    Qev::MkvFilterLock lock;
    const HRESULT hr = lock.Seize(m_hMutex);
    if (FAILED(hr))
        return hr;
    std::memcpy(pInfo->achName, m_info.achName, sizeof m_info.achName);
    pInfo->pGraph = m_info.pGraph;
    if (pInfo->pGraph)
        pInfo->pGraph->AddRef();
    return S_OK;
}

STDMETHODIMP Filter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName)
{
    Qev::MkvFilterLock lock;
    const HRESULT hr = lock.Seize(m_hMutex);
    if (FAILED(hr))
        return hr;
    m_info.pGraph = pGraph; // not counted: the graph holds the filter
    Qev::CopyName(m_info.achName, pName ? pName : L"");
    return S_OK;
}

STDMETHODIMP Filter::QueryVendorInfo(LPWSTR* pVendorInfo)
{
    if (!pVendorInfo)
        return E_POINTER;
    *pVendorInfo = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP_(ULONG) Filter::GetMiscFlags()
{
    return AM_FILTER_MISC_FLAGS_IS_SOURCE;
}

void Filter::ReportError(HRESULT hr)
{
    Qev::MkvFilterLock lock;
    if (FAILED(lock.Seize(m_hMutex)) || m_bErrorReported || !m_info.pGraph)
        return;
    m_bErrorReported = true;
    Qev::ComPtr<IMediaEventSink> pSink;
    if (SUCCEEDED(m_info.pGraph->QueryInterface(IID_IMediaEventSink, pSink.AsOut())) && pSink)
        pSink->Notify(EC_ERRORABORT, static_cast<LONG_PTR>(hr), 0);
}

// ---------------------------------------------------------------------------------------------
// The file

STDMETHODIMP Filter::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*)
{
    Qev::MkvFilterLock lock;
    HRESULT hr = lock.Seize(m_hMutex);
    if (FAILED(hr))
        return hr;
    if (m_file.IsOpen())
        return E_UNEXPECTED;
    hr = m_file.Open(pszFileName);
    if (FAILED(hr))
        return hr;
    hr = Parse();
    if (FAILED(hr)) {
        m_file.Close();
        return hr;
    }
    m_filename = pszFileName;
    return S_OK;
}

STDMETHODIMP Filter::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt)
{
    if (pmt)
        std::memset(pmt, 0, sizeof *pmt);
    if (!ppszFileName)
        return E_POINTER;
    *ppszFileName = nullptr;
    Qev::MkvFilterLock lock;
    const HRESULT hr = lock.Seize(m_hMutex);
    if (FAILED(hr))
        return hr;
    if (!m_file.IsOpen())
        return S_FALSE;
    const size_t bytes = (m_filename.size() + 1) * sizeof(WCHAR);
    *ppszFileName = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (!*ppszFileName)
        return E_OUTOFMEMORY;
    std::memcpy(*ppszFileName, m_filename.c_str(), bytes);
    return S_OK;
}

namespace {

// A load result as an HRESULT: a complete local file never needs more data, so a request for
// more means the file is shorter than its structure says.
HRESULT LoadResult(long long r)
{
    if (r < 0)
        return static_cast<HRESULT>(r);
    return r == 0 ? S_OK : VFW_E_INVALID_FILE_FORMAT;
}

} // namespace

HRESULT Filter::Parse()
{
    QEV_ASSERT(!m_pSegment && m_pins.empty());
    MkvParser::EbmlHeader header;
    long long pos = 0;
    HRESULT hr = LoadResult(header.Read(&m_file, pos));
    if (FAILED(hr))
        return hr;
    if (!header.IsAcceptable())
        return VFW_E_INVALID_FILE_FORMAT;
    hr = LoadResult(MkvParser::Segment::Open(&m_file, pos, m_pSegment));
    if (FAILED(hr)) {
        DeleteSegment();
        return hr;
    }
    hr = LoadResult(m_pSegment->LoadWithIndex());
    if (FAILED(hr)) {
        DeleteSegment();
        return hr;
    }
    MkvParser::Tracks* pTracks = m_pSegment->GetTracks();
    if (!pTracks) {
        DeleteSegment();
        return S_FALSE; // loaded, with nothing to play
    }
    // Every time and seek computation needs the timecode scale and the duration.
    if (!m_pSegment->GetInfo()) {
        DeleteSegment();
        return VFW_E_INVALID_FILE_FORMAT;
    }
    for (MkvParser::VideoTrack* pTrack : pTracks->GetVideoTracks())
        if (MkvParser::Stream* pStream = MkvParser::VideoStream::Create(pTrack))
            m_pins.push_back(new Outpin(this, pStream));
    for (MkvParser::AudioTrack* pTrack : pTracks->GetAudioTracks())
        if (MkvParser::Stream* pStream = MkvParser::AudioStream::Create(pTrack))
            m_pins.push_back(new Outpin(this, pStream));
    if (m_pins.empty()) {
        DeleteSegment();
        return VFW_E_INVALID_FILE_FORMAT;
    }
    m_seek.Clear();
    return S_OK;
}

void Filter::DeleteSegment()
{
    delete m_pSegment;
    m_pSegment = nullptr;
}

} // namespace Fontar
