// The pin base and the filter lock shared by the two Matroska reading filters, the splitter
// (Riftel) and the source filter (Fontar). Templates over the concrete filter, which each
// module instantiates for its own filter type.
//
// Qev::MkvFilterLock is the scope object over a filter's mutex: a Win32 mutex, recursive for its
// owner, seized through CoWaitForMultipleHandles with a 5000 ms limit (VFW_E_TIMEOUT).
//
// Qev::MkvPin<Filter> keeps a pin's identity (owning filter, direction, identifier), the media
// types it offers, the connection's type and the peer, and implements the IPin methods that are
// the same for every pin kind. What it needs of Filter, all called with the filter lock held
// unless said:
//   HANDLE LockHandle() const     the filter mutex (no lock needed)
//   bool IsStopped() const        the filter's state is State_Stopped
//   IBaseFilter* BaseFilter()     the filter's IBaseFilter (no lock needed)
#pragma once

#include <cstring>
#include <string>

#include "common/comptr.h"
#include "common/mediatypes.h"
#include "common/qevassert.h"
#include "qev/dshow.h"

namespace Qev {

class MkvFilterLock {
public:
    static constexpr DWORD s_timeout = 5000;
    static constexpr int s_spins = 200;

    MkvFilterLock() = default;
    ~MkvFilterLock() { Release(); }
    MkvFilterLock(const MkvFilterLock&) = delete;
    MkvFilterLock& operator=(const MkvFilterLock&) = delete;

    // Waits up to 5000 ms for the mutex, dispatching COM calls meanwhile. Nothing may be held.
    HRESULT Seize(HANDLE hMutex)
    {
        QEV_ASSERT(!m_hMutex);
        // The delivery threads of one filter take turns at the lock for a few microseconds each:
        // trying for a moment before going to sleep spares them a wake-up across processors
        // per sample, which otherwise costs more than the fill itself.
        for (int i = 0; i < s_spins; ++i) {
            const DWORD w = WaitForSingleObject(hMutex, 0);
            if (w == WAIT_OBJECT_0) {
                m_hMutex = hMutex;
                return S_OK;
            }
            if (w != WAIT_TIMEOUT)
                break;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        DWORD index = 0;
        const HRESULT hr = CoWaitForMultipleHandles(0, s_timeout, 1, &hMutex, &index);
        if (hr == RPC_S_CALLPENDING)
            return VFW_E_TIMEOUT;
        if (FAILED(hr))
            return hr;
        QEV_ASSERT(index == 0);
        m_hMutex = hMutex;
        return S_OK;
    }

    void Release()
    {
        if (m_hMutex) {
            const BOOL b = ReleaseMutex(m_hMutex);
            QEV_ASSERT(b);
            m_hMutex = nullptr;
        }
    }

    bool Held() const
    {
        return m_hMutex != nullptr;
    }

private:
    HANDLE m_hMutex = nullptr;
};

// Copies text into a fixed name buffer of MAX_PIN_NAME / MAX_FILTER_NAME characters, cutting
// longer text at 127 characters so that the terminator always fits.
inline void CopyName(WCHAR* dst, const std::wstring& src)
{
    constexpr size_t cap = 127;
    const size_t n = src.size() < cap ? src.size() : cap;
    std::wmemcpy(dst, src.data(), n);
    dst[n] = L'\0';
}

template <class Filter> class MkvPin : public IPin {
public:
    MkvPin(Filter* pFilter, PIN_DIRECTION dir, std::wstring id) : m_pFilter(pFilter), m_dir(dir), m_id(std::move(id)) {}
    virtual ~MkvPin()
    {
        QEV_ASSERT(!m_pPinConnection);
        m_preferred.Clear();
        m_connection_mtv.Clear();
    }
    MkvPin(const MkvPin&) = delete;
    MkvPin& operator=(const MkvPin&) = delete;

    const std::wstring& Id() const { return m_id; }
    bool IsConnected() const { return static_cast<bool>(m_pPinConnection); }

    STDMETHODIMP Disconnect() override
    {
        MkvFilterLock lock;
        HRESULT hr = lock.Seize(m_pFilter->LockHandle());
        if (FAILED(hr))
            return hr;
        if (!m_pFilter->IsStopped())
            return VFW_E_NOT_STOPPED;
        if (!m_pPinConnection)
            return S_FALSE;
        hr = OnDisconnect();
        QEV_ASSERT(SUCCEEDED(hr));
        m_pPinConnection.Reset();
        m_connection_mtv.Clear();
        return S_OK;
    }

    STDMETHODIMP ConnectedTo(IPin** ppPin) override
    {
        if (!ppPin)
            return E_POINTER;
        *ppPin = nullptr;
        MkvFilterLock lock;
        const HRESULT hr = lock.Seize(m_pFilter->LockHandle());
        if (FAILED(hr))
            return hr;
        if (!m_pPinConnection)
            return VFW_E_NOT_CONNECTED;
        m_pPinConnection.CopyTo(ppPin);
        return S_OK;
    }

    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override
    {
        if (!pmt)
            return E_POINTER;
        MkvFilterLock lock;
        const HRESULT hr = lock.Seize(m_pFilter->LockHandle());
        if (FAILED(hr))
            return hr;
        if (!m_pPinConnection)
            return VFW_E_NOT_CONNECTED;
        QEV_ASSERT(m_connection_mtv.Size() == 1);
        return m_connection_mtv.Copy(0, pmt);
    }

    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override
    {
        if (!pInfo)
            return E_POINTER;
        MkvFilterLock lock;
        HRESULT hr = lock.Seize(m_pFilter->LockHandle());
        if (FAILED(hr))
            return hr;
        pInfo->pFilter = m_pFilter->BaseFilter();
        pInfo->pFilter->AddRef();
        pInfo->dir = m_dir;
        hr = GetName(*pInfo);
        QEV_ASSERT(SUCCEEDED(hr));
        return S_OK;
    }

    STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override
    {
        if (!pPinDir)
            return E_POINTER;
        *pPinDir = m_dir;
        return S_OK;
    }

    STDMETHODIMP QueryId(LPWSTR* Id) override
    {
        if (!Id)
            return E_POINTER;
        const size_t bytes = (m_id.size() + 1) * sizeof(WCHAR);
        *Id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (!*Id)
            return E_OUTOFMEMORY;
        std::memcpy(*Id, m_id.c_str(), bytes);
        return S_OK;
    }

    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override
    {
        MkvFilterLock lock;
        const HRESULT hr = lock.Seize(m_pFilter->LockHandle());
        if (FAILED(hr))
            return hr;
        return m_preferred.CreateEnum(this, ppEnum);
    }

    // The pin's display name into PIN_INFO::achName.
    virtual HRESULT GetName(PIN_INFO& info) = 0;
    // The pin kind's own work when it is disconnected (filter lock held).
    virtual HRESULT OnDisconnect() { return S_OK; }

protected:
    Filter* const m_pFilter; // not counted: the filter owns its pins
    const PIN_DIRECTION m_dir;
    const std::wstring m_id;
    CMediaTypes m_preferred;
    CMediaTypes m_connection_mtv; // exactly the connection's type while connected
    ComPtr<IPin> m_pPinConnection;
};

} // namespace Qev
