#include "mkvread/readcache.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace Qev {

void CReadCache::Attach(IAsyncReader* pReader)
{
    std::lock_guard<QevPlatform::ShortLock> g(m_mutex);
    m_pReader = ComPtr<IAsyncReader>(pReader);
    m_pAttached.store(pReader, std::memory_order_release);
    m_pLending.Reset();
    if (pReader && FAILED(pReader->QueryInterface(IID_IQevLendingReader, m_pLending.AsOut())))
        m_pLending.Reset();
    m_pLendingRaw.store(m_pLending.Get(), std::memory_order_release);
    m_windows.clear();
    m_clock = 0;
}

STDMETHODIMP CReadCache::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IAsyncReader) {
        *ppv = static_cast<IAsyncReader*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

const BYTE* CReadCache::Lend(long long pos, long long size, void*& token)
{
    token = nullptr;
    IQevLendingReader* const pLending = m_pLendingRaw.load(std::memory_order_acquire);
    if (!pLending || pos < 0 || size <= 0 || size > LONG_MAX)
        return nullptr;
    const BYTE* p = nullptr;
    void* t = nullptr;
    if (pLending->LendSpan(pos, static_cast<LONG>(size), &p, &t) != S_OK || !p)
        return nullptr;
    token = t;
    return p;
}

bool CReadCache::Return(void* token)
{
    // Spans come back before the reader is detached.
    IQevLendingReader* const pLending = m_pLendingRaw.load(std::memory_order_acquire);
    return pLending && pLending->ReturnSpan(token) == S_OK;
}

STDMETHODIMP CReadCache::Length(LONGLONG* pTotal, LONGLONG* pAvailable)
{
    // The reader stays attached while the segment that calls this lives.
    IAsyncReader* pReader = m_pAttached.load(std::memory_order_acquire);
    return pReader ? pReader->Length(pTotal, pAvailable) : E_UNEXPECTED;
}

CReadCache::Window* CReadCache::Find(LONGLONG pos, LONG n)
{
    for (Window& w : m_windows) {
        if (pos >= w.pos && pos + n <= w.pos + w.size) {
            w.used = ++m_clock;
            return &w;
        }
    }
    return nullptr;
}

STDMETHODIMP CReadCache::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer)
{
    if (lLength <= 0 || lLength > s_directRead || llPosition < 0) {
        IAsyncReader* pReader = m_pAttached.load(std::memory_order_acquire);
        return pReader ? pReader->SyncRead(llPosition, lLength, pBuffer) : E_UNEXPECTED;
    }
    // A reader that lends its bytes has them in memory already: a header read is a copy out of
    // a lent span, with no window to fill and no lock of ours.
    void* token = nullptr;
    if (const BYTE* p = Lend(llPosition, lLength, token)) {
        std::memcpy(pBuffer, p, static_cast<size_t>(lLength));
        if (Return(token))
            return S_OK;
        // The span met a cut of the file: read it again as the file now stands.
    }
    std::unique_lock<QevPlatform::ShortLock> g(m_mutex);
    if (!m_pReader)
        return E_UNEXPECTED;
    IAsyncReader* const pReader = m_pReader.Get();
    if (Window* w = Find(llPosition, lLength)) {
        std::memcpy(pBuffer, w->bytes.get() + (llPosition - w->pos), static_cast<size_t>(lLength));
        return S_OK;
    }
    // A window of what is there from the boundary before llPosition on; the reader says nothing
    // of how much a short read delivered, so it is asked for exactly the bytes available.
    LONGLONG total = 0, available = 0;
    HRESULT hr = pReader->Length(&total, &available);
    if (FAILED(hr))
        return hr;
    const LONGLONG start = llPosition - llPosition % s_windowAlign;
    bool onward = false;
    for (const Window& w : m_windows)
        onward = onward || (llPosition >= w.pos && llPosition <= w.pos + w.size + s_onwardGap);
    const LONGLONG want = onward ? s_windowSize : std::max<LONGLONG>(s_hopWindowSize, llPosition - start + lLength);
    const LONGLONG n = std::min<LONGLONG>(want, std::min(available, total) - start);
    if (n < llPosition - start + lLength) {
        g.unlock();
        return pReader->SyncRead(llPosition, lLength, pBuffer); // the end of what is there
    }
    Window* w;
    if (m_windows.size() < s_windows) {
        m_windows.emplace_back();
        w = &m_windows.back();
    } else {
        w = &*std::min_element(m_windows.begin(), m_windows.end(),
                               [](const Window& a, const Window& b) { return a.used < b.used; });
    }
    if (!w->bytes) {
        w->bytes.reset(new (std::nothrow) BYTE[s_windowSize]);
        if (!w->bytes) {
            m_windows.erase(m_windows.begin() + (w - m_windows.data()));
            g.unlock();
            return pReader->SyncRead(llPosition, lLength, pBuffer);
        }
    }
    w->size = 0;
    hr = pReader->SyncRead(start, static_cast<LONG>(n), w->bytes.get());
    if (hr != S_OK) {
        if (FAILED(hr))
            return hr;
        g.unlock();
        return pReader->SyncRead(llPosition, lLength, pBuffer);
    }
    w->pos = start;
    w->size = static_cast<LONG>(n);
    w->used = ++m_clock;
    std::memcpy(pBuffer, w->bytes.get() + (llPosition - start), static_cast<size_t>(lLength));
    return S_OK;
}

} // namespace Qev
