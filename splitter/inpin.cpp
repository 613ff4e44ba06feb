/*
 * Holds the filter's connection to an upstream pin. ReceiveConnection obtains the connector's
 * IAsyncReader, takes the filter lock, checks state and type, and has the filter parse through the
 * reader before it records the connection. OnDisconnect takes this down again, filter first and
 * reader last. Data is pulled through the reader, so push calls such as EndOfStream just answer
 * E_UNEXPECTED.
 */
#include "splitter/filter.h"

namespace Riftel {

Inpin::Inpin(Filter* pFilter) : Pin(pFilter, PINDIR_INPUT, L"input") {}

Inpin::~Inpin() = default;

STDMETHODIMP Inpin::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPin) {
        *ppv = static_cast<IPin*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) Inpin::AddRef()
{
    return m_pFilter->AddRef();
}

STDMETHODIMP_(ULONG) Inpin::Release()
{
    return m_pFilter->Release();
}

STDMETHODIMP Inpin::Connect(IPin*, const AM_MEDIA_TYPE*)
{
    return E_UNEXPECTED;
}

STDMETHODIMP Inpin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt)
{
    if (!pConnector)
        return E_INVALIDARG;
    // A connector that proposes no type at all is taken as one that proposes any stream.
    const AM_MEDIA_TYPE none = {};
    if (!pmt)
        pmt = &none;
    Qev::ComPtr<IAsyncReader> pReader;
    HRESULT hr = pConnector->QueryInterface(IID_IAsyncReader, pReader.AsOut());
    if (FAILED(hr))
        return hr;
    if (!pReader)
        return E_NOINTERFACE;
    Qev::MkvFilterLock lock;
    hr = lock.Seize(m_pFilter->LockHandle());
    if (FAILED(hr))
        return hr;
    if (!m_pFilter->IsStopped())
        return VFW_E_NOT_STOPPED;
    if (m_pPinConnection)
        return VFW_E_ALREADY_CONNECTED;
    m_connection_mtv.Clear();
    // QueryAccept refuses with S_FALSE, which is a success code, so a FAILED test here would let a
    // video type through. A major type of GUID_NULL skips the check.
    if (pmt->majortype != GUID_NULL && QueryAccept(pmt) != S_OK)
        return VFW_E_TYPE_NOT_ACCEPTED;
    hr = m_connection_mtv.Add(*pmt);
    if (FAILED(hr))
        return hr;
    hr = m_pFilter->OnConnectInpin(pReader.Get());
    if (FAILED(hr)) {
        m_connection_mtv.Clear();
        return hr;
    }
    // Recorded only once the filter has taken the reader, so a failed attempt leaves the pin
    // unconnected.
    m_pPinConnection = Qev::ComPtr<IPin>(pConnector);
    m_pReader = std::move(pReader);
    return S_OK;
}

STDMETHODIMP Inpin::QueryAccept(const AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_INVALIDARG;
    return pmt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
}

STDMETHODIMP Inpin::QueryInternalConnections(IPin** apPin, ULONG* nPin)
{
    if (!nPin)
        return E_POINTER;
    Qev::MkvFilterLock lock;
    const HRESULT hr = lock.Seize(m_pFilter->LockHandle());
    if (FAILED(hr))
        return hr;
    const auto& pins = m_pFilter->GetOutpins();
    const ULONG n = *nPin;
    const ULONG c = static_cast<ULONG>(pins.size());
    // A count of 0 without an array is a query for the number of pins.
    if (n == 0) {
        if (apPin)
            return S_FALSE;
        *nPin = c;
        return S_OK;
    }
    // All or nothing: with three output pins and room for two, the caller gets a count of 0 and no
    // references to release.
    if (n < c) {
        *nPin = 0;
        return S_FALSE;
    }
    if (!apPin) {
        *nPin = 0;
        return E_POINTER;
    }
    for (ULONG i = 0; i < c; ++i) {
        apPin[i] = pins[i].Get();
        apPin[i]->AddRef();
    }
    *nPin = c;
    return S_OK;
}

STDMETHODIMP Inpin::EndOfStream()
{
    return E_UNEXPECTED;
}

STDMETHODIMP Inpin::BeginFlush()
{
    return E_UNEXPECTED;
}

STDMETHODIMP Inpin::EndFlush()
{
    return E_UNEXPECTED;
}

STDMETHODIMP Inpin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double)
{
    return E_UNEXPECTED;
}

HRESULT Inpin::GetName(PIN_INFO& info)
{
    Qev::CopyName(info.achName, L"MKV");
    return S_OK;
}

HRESULT Inpin::OnDisconnect()
{
    const HRESULT hr = m_pFilter->OnDisconnectInpin();
    QEV_ASSERT(SUCCEEDED(hr));
    // Dropped last, so GetReader still answers while the filter tears down.
    m_pReader.Reset();
    return S_OK;
}

} // namespace Riftel
