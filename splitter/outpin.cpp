#include "splitter/filter.h"

namespace Riftel {

Outpin* Outpin::CreateInstance(Filter* pFilter, MkvParser::Stream* pStream)
{
    Outpin* pPin = new Outpin(pFilter, pStream);
    pPin->AddRef();
    return pPin;
}

Outpin::Outpin(Filter* pFilter, MkvParser::Stream* pStream) : MkvOutpin(pFilter, pStream)
{
    m_hStop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hNewCluster = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    QEV_ASSERT(m_hStop && m_hNewCluster);
}

Outpin::~Outpin()
{
    if (m_pStream)
        Final();
}

STDMETHODIMP_(ULONG) Outpin::AddRef()
{
    m_pFilter->AddRef();
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

STDMETHODIMP_(ULONG) Outpin::Release()
{
    Filter* const pFilter = m_pFilter;
    const LONG n = InterlockedDecrement(&m_cRef);
    QEV_ASSERT(n >= 0); // the count was above 0
    if (n == 0)
        delete this;
    pFilter->Release();
    return static_cast<ULONG>(n);
}

STDMETHODIMP Outpin::QueryInternalConnections(IPin** apPin, ULONG* nPin)
{
    if (!nPin)
        return E_POINTER;
    Qev::MkvFilterLock lock;
    const HRESULT hr = lock.Seize(m_pFilter->LockHandle());
    if (FAILED(hr))
        return hr;
    if (*nPin >= 1) {
        if (!apPin) {
            *nPin = 0;
            return E_POINTER;
        }
        apPin[0] = m_pFilter->GetInpin();
        apPin[0]->AddRef();
        *nPin = 1;
        return S_OK;
    }
    if (apPin)
        return S_FALSE;
    *nPin = 1;
    return S_OK;
}

void Outpin::Final()
{
    if (m_hStop) {
        CloseHandle(m_hStop);
        m_hStop = nullptr;
    }
    if (m_hNewCluster) {
        CloseHandle(m_hNewCluster);
        m_hNewCluster = nullptr;
    }
    DeleteStream();
}

void Outpin::NotifyNewCluster()
{
    if (HasThread() && m_hNewCluster)
        SetEvent(m_hNewCluster);
}

HRESULT Outpin::OnUnderflow(Qev::MkvFilterLock& lock)
{
    MkvParser::Segment* const pSegment = m_pFilter->GetSegment();
    // Every cluster is loaded, or the loader has ended: nothing will come to end a wait. A
    // cluster found whole that now reads short (the file was cut under it) is damage.
    if (pSegment->GetUnparsedSize() == 0)
        return VFW_E_INVALID_FILE_FORMAT;
    m_pFilter->OnStarvation(pSegment->GetClusterCount());
    lock.Release();
    // The loader sets the event under the lock after this pin has released it, and the event
    // stays set until this wait, so no cluster is missed.
    const HANDLE handles[2] = {m_hStop, m_hNewCluster};
    const DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0 + 1)
        return S_FALSE;
    const HRESULT hr = lock.Seize(m_pFilter->LockHandle());
    return FAILED(hr) ? hr : S_OK;
}

void Outpin::OnThreadStart()
{
    ResetEvent(m_hStop);
    ResetEvent(m_hNewCluster);
}

void Outpin::OnThreadStop()
{
    SetEvent(m_hStop);
}

void Outpin::OnThreadJoined()
{
    ResetEvent(m_hStop);
}

} // namespace Riftel
