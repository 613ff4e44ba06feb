/*
 * Answers small reads from windows of bytes fetched ahead and passes other reads to the upstream.
 * Attach has to supply a reader first, or reads and length queries fail with E_UNEXPECTED.
 * SyncRead looks for a window through Find and otherwise fills one, bounded by what the upstream's
 * Length reports; one mutex guards the windows, the clock and the reader pointer.
 */
#include "splitter/readcache.h"

#include <algorithm>
#include <cstring>

namespace Riftel {

void CReadCache::Attach(IAsyncReader* pReader)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_pReader = Qev::ComPtr<IAsyncReader>(pReader);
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

STDMETHODIMP CReadCache::Length(LONGLONG* pTotal, LONGLONG* pAvailable)
{
    IAsyncReader* pReader;
    {
        // The lock covers just the copy of the pointer, so it is not held during the upstream
        // call.
        std::lock_guard<std::mutex> g(m_mutex);
        pReader = m_pReader.Get();
    }
    // The reader stays attached while the segment that calls this lives.
    return pReader ? pReader->Length(pTotal, pAvailable) : E_UNEXPECTED;
}

CReadCache::Window* CReadCache::Find(LONGLONG pos, LONG n)
{
    for (Window& w : m_windows) {
        if (pos >= w.pos && pos + n <= w.pos + static_cast<LONGLONG>(w.bytes.size())) {
            // The clock rises with each hit or fill, so the smallest stamp marks the window unused
            // for longest.
            w.used = ++m_clock;
            return &w;
        }
    }
    return nullptr;
}

STDMETHODIMP CReadCache::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer)
{
    std::unique_lock<std::mutex> g(m_mutex);
    if (!m_pReader)
        return E_UNEXPECTED;
    IAsyncReader* const pReader = m_pReader.Get();
    if (lLength <= 0 || lLength > s_smallRead || llPosition < 0) {
        g.unlock();
        return pReader->SyncRead(llPosition, lLength, pBuffer);
    }
    if (Window* w = Find(llPosition, lLength)) {
        std::memcpy(pBuffer, w->bytes.data() + (llPosition - w->pos), static_cast<size_t>(lLength));
        return S_OK;
    }
    // A window of what is there from llPosition on; the upstream says nothing of how much a
    // short read delivered, so it is asked for exactly the bytes available.
    LONGLONG total = 0, available = 0;
    HRESULT hr = pReader->Length(&total, &available);
    if (FAILED(hr))
        return hr;
    // With 1,000,000 bytes there, a 1-byte read at 100 gives n = 65536 and a window over [100,
    // 65636). With 104 there, n is 4, and a read of 8 goes straight upstream.
    const LONGLONG n = std::min<LONGLONG>(s_windowSize, std::min(available, total) - llPosition);
    if (n < lLength) {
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
    w->bytes.resize(static_cast<size_t>(n));
    hr = pReader->SyncRead(llPosition, static_cast<LONG>(n), w->bytes.data());
    if (hr != S_OK) {
        // The contents can't be relied on after a failed or short read. An empty window matches
        // nothing in Find, because the length asked for is at least 1.
        w->bytes.clear();
        if (FAILED(hr))
            return hr;
        g.unlock();
        return pReader->SyncRead(llPosition, lLength, pBuffer);
    }
    w->pos = llPosition;
    w->used = ++m_clock;
    std::memcpy(pBuffer, w->bytes.data(), static_cast<size_t>(lLength));
    return S_OK;
}

} // namespace Riftel
