/*
 * Answers questions about the pin from what it keeps: the peer, the agreed type, the offered types
 * and a fixed identifier. The derived pin fills these in when it is built and connected;
 * Disconnect here clears the connection. Methods that use the connection or the type lists check
 * their output pointer, then take the filter's lock.
 */
#include "vobreader/pin.h"

#include <cstring>
#include <cwchar>

#include "vobreader/filter.h"

namespace Spindra {

Pin::Pin(Filter* pFilter) : m_pFilter(pFilter) {}

Pin::~Pin() = default;

ULONG Pin::AddRef()
{
    // A reference to the pin keeps the whole filter alive, as the pin cannot outlive it.
    return m_pFilter->AddRef();
}
ULONG Pin::Release()
{
    return m_pFilter->Release();
}

HRESULT Pin::Disconnect()
{
    Filter::Lock lock;
    HRESULT hr = lock.Seize(m_pFilter);
    if (FAILED(hr))
        return hr;
    if (!m_connection)
        return S_FALSE;
    // Peer and type go together: Connect asserts that no type is left over from an earlier
    // connection.
    m_connection.Reset();
    m_connection_mt.Clear();
    return S_OK;
}

HRESULT Pin::ConnectedTo(IPin** ppPin)
{
    if (!ppPin)
        return E_POINTER;
    *ppPin = nullptr;
    Filter::Lock lock;
    HRESULT hr = lock.Seize(m_pFilter);
    if (FAILED(hr))
        return hr;
    if (!m_connection)
        return VFW_E_NOT_CONNECTED;
    m_connection.CopyTo(ppPin);
    return S_OK;
}

HRESULT Pin::ConnectionMediaType(AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_POINTER;
    Filter::Lock lock;
    HRESULT hr = lock.Seize(m_pFilter);
    if (FAILED(hr))
        return hr;
    if (!m_connection || m_connection_mt.Empty())
        return VFW_E_NOT_CONNECTED;
    return m_connection_mt.Copy(0, pmt);
}

HRESULT Pin::QueryPinInfo(PIN_INFO* pInfo)
{
    if (!pInfo)
        return E_POINTER;
    Filter::Lock lock;
    HRESULT hr = lock.Seize(m_pFilter);
    if (FAILED(hr))
        return hr;
    pInfo->pFilter = static_cast<IBaseFilter*>(m_pFilter);
    // This reference is the caller's, who must release it.
    pInfo->pFilter->AddRef();
    pInfo->dir = PINDIR_OUTPUT;
    std::wcscpy(pInfo->achName, s_id);
    return S_OK;
}

HRESULT Pin::QueryId(LPWSTR* Id)
{
    if (!Id)
        return E_POINTER;
    // Includes the terminating null: six characters and one more, 14 bytes with two-byte WCHARs.
    // The caller frees the block with CoTaskMemFree.
    const std::size_t bytes = (std::wcslen(s_id) + 1) * sizeof(WCHAR);
    *Id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*Id)
        return E_OUTOFMEMORY;
    std::memcpy(*Id, s_id, bytes);
    return S_OK;
}

HRESULT Pin::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    Filter::Lock lock;
    HRESULT hr = lock.Seize(m_pFilter);
    if (FAILED(hr))
        return hr;
    return m_preferred.CreateEnum(this, ppEnum);
}

HRESULT Pin::QueryInternalConnections(IPin**, ULONG* nPin)
{
    if (!nPin)
        return E_POINTER;
    *nPin = 0;
    return S_OK;
}

} // namespace Spindra
