#include "source/filter.h"

#include <cstring>

#include "common/classids.h"
#include "mkvread/segmentopen.h"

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

Filter::Filter(IClassFactory* pFactory, IUnknown* pUnkOuter) : MkvFilterBase(pFactory, pUnkOuter) {}

Filter::~Filter()
{
    while (!m_pins.empty()) {
        Outpin* pPin = m_pins.back();
        m_pins.pop_back();
        QEV_ASSERT(!pPin->IsConnected());
        delete pPin;
    }
    DeleteSegment();
    // m_file closes the file as it goes; the base then closes the mutex and unlocks the server.
}

const CLSID& Filter::ClassId()
{
    return CLSID_Fontar;
}

IUnknown* Filter::QueryOtherInterface(REFIID riid)
{
    if (riid == IID_IFileSourceFilter)
        return static_cast<IFileSourceFilter*>(this);
    if (riid == IID_IAMFilterMiscFlags)
        return static_cast<IAMFilterMiscFlags*>(this);
    return nullptr;
}

void Filter::ListPins(std::vector<Qev::MkvPin<Filter>*>& pins)
{
    pins.insert(pins.end(), m_pins.begin(), m_pins.end());
}

STDMETHODIMP_(ULONG) Filter::GetMiscFlags()
{
    return AM_FILTER_MISC_FLAGS_IS_SOURCE;
}

// ---------------------------------------------------------------------------------------------
// States

void Filter::OnStart()
{
    for (Outpin* pPin : m_pins)
        pPin->Start();
}

void Filter::StopStreaming(Qev::MkvFilterLock& lock)
{
    // The state turns Stopped only once the threads have ended; meanwhile no seek may start
    // a new one.
    m_bStopping = true;
    const std::vector<Outpin*> pins = m_pins;
    lock.Release();
    for (Outpin* pPin : pins)
        pPin->Stop();
    const HRESULT hr = lock.Seize(m_hMutex);
    QEV_ASSERT(SUCCEEDED(hr));
    m_bStopping = false;
    m_state = State_Stopped;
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

HRESULT Filter::Parse()
{
    QEV_ASSERT(!m_pSegment && m_pins.empty());
    // A complete local file never needs more data: a request for more means the file is shorter
    // than its structure says.
    constexpr HRESULT hrMore = VFW_E_INVALID_FILE_FORMAT;
    m_file.SetLoading(true);
    HRESULT hr = Qev::OpenMkvSegment(&m_file, hrMore, m_pSegment);
    if (SUCCEEDED(hr))
        m_pSegment->SetLender(&m_file);
    if (SUCCEEDED(hr))
        hr = Qev::MkvLoadResult(m_pSegment->LoadAllClusters(), hrMore);
    m_file.SetLoading(false);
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
    const auto declined = Qev::CreateTrackStreams(
        *pTracks, [&](MkvParser::Stream* pStream) { m_pins.push_back(new Outpin(this, pStream)); });
    for (const MkvParser::DeclinedTrack& track : declined)
        m_notes.push_back(Qev::DeclinedTrackNote(track));
    if (m_pins.empty()) {
        DeleteSegment();
        if (declined.empty())
            return VFW_E_INVALID_FILE_FORMAT;
        m_notes.push_back(Qev::NoPlayableTrackNote(declined));
        return VFW_E_UNSUPPORTED_STREAM;
    }
    // The walk stopped at damage or at the end of a file cut short: the streams end there with
    // an error.
    if (m_pSegment->GetUnparsedSize() > 0)
        m_notes.push_back(L"The file is damaged or cut short; it plays up to the damage.");
    m_seek.Clear();
    return S_OK;
}

void Filter::DeleteSegment()
{
    delete m_pSegment;
    m_pSegment = nullptr;
}

} // namespace Fontar
