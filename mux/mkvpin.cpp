/*
 * Holds what the input and output pins have in common: the name, direction, preferred types, and
 * the current connection with its media type. The derived pins fill in the connection when they
 * connect, and Disconnect clears it after giving them a chance to drop their own references.
 * Connection data is read and changed under the filter lock.
 */
#include "mux/mkvpin.h"

#include <cwchar>

#include "common/qevassert.h"
#include "mux/mkvfilter.h"

namespace Plaitor {

Pin::Pin(Filter* pFilter, PIN_DIRECTION dir, const wchar_t* name) : m_pFilter(pFilter), m_name(name), m_dir(dir) {}

Pin::~Pin() = default;

STDMETHODIMP_(ULONG) Pin::AddRef()
{
    // Pins keep no count of their own: a reference to a pin keeps the whole filter alive, and the
    // pin lives as long as the filter lets it.
    return m_pFilter->AddRef();
}

STDMETHODIMP_(ULONG) Pin::Release()
{
    return m_pFilter->Release();
}

STDMETHODIMP Pin::Disconnect()
{
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    if (m_pFilter->GetStateLocked() != State_Stopped)
        return VFW_E_NOT_STOPPED;
    m_connection_mt.Clear();
    if (!m_connection)
        return S_FALSE;
    // Runs before m_connection is reset, so an override can still reach the other pin.
    OnDisconnect();
    m_connection.Reset();
    return S_OK;
}

STDMETHODIMP Pin::ConnectedTo(IPin** pPin)
{
    if (!pPin)
        return E_POINTER;
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    m_connection.CopyTo(pPin);
    return m_connection ? S_OK : VFW_E_NOT_CONNECTED;
}

STDMETHODIMP Pin::ConnectionMediaType(AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_POINTER;
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    if (!m_connection)
        return VFW_E_NOT_CONNECTED;
    QEV_ASSERT(m_connection_mt.Size() == 1);
    return m_connection_mt.Copy(0, pmt);
}

STDMETHODIMP Pin::QueryPinInfo(PIN_INFO* pInfo)
{
    if (!pInfo)
        return E_POINTER;
    pInfo->pFilter = m_pFilter->GetBaseFilter();
    // The caller receives this reference and must release it.
    pInfo->pFilter->AddRef();
    pInfo->dir = m_dir;
    size_t n = 0;
    // Cuts a long name to fit the fixed array: MAX_PIN_NAME is 128, so at most 127 characters are
    // copied and the terminator always has room.
    for (; n + 1 < MAX_PIN_NAME && n < m_name.size(); ++n)
        pInfo->achName[n] = m_name[n];
    pInfo->achName[n] = 0;
    return S_OK;
}

STDMETHODIMP Pin::QueryDirection(PIN_DIRECTION* pPinDir)
{
    if (!pPinDir)
        return E_POINTER;
    *pPinDir = m_dir;
    return S_OK;
}

STDMETHODIMP Pin::QueryId(LPWSTR* Id)
{
    if (!Id)
        return E_POINTER;
    // Unlike QueryPinInfo, gives the whole name. "audio 2" has 7 characters, so 8 are allocated
    // with the terminator; the caller frees them with CoTaskMemFree.
    const size_t cb = (m_name.size() + 1) * sizeof(wchar_t);
    *Id = static_cast<LPWSTR>(CoTaskMemAlloc(cb));
    if (!*Id)
        return E_OUTOFMEMORY;
    std::wmemcpy(*Id, m_name.c_str(), m_name.size() + 1);
    return S_OK;
}

STDMETHODIMP Pin::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    return m_preferred.CreateEnum(this, ppEnum);
}

} // namespace Plaitor
