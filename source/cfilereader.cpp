/*
 * Reads byte ranges of one open file, either into a caller's sample or buffer or by lending a
 * pointer into a mapped view. Queued requests are only checked when they arrive; the reading
 * happens in WaitForNext, on the caller's thread. Reads into memory meet in ReadAt, which copies
 * from mapped views where it can and otherwise uses the file handle with a small buffer window.
 * m_lock guards the choice of views as well as the window and file position, while a count in each
 * view keeps it mapped after the lock is gone. Once a view is found cut, m_bCut keeps later reads
 * off the mapping until the next Open.
 */
#include "source/cfilereader.h"

#include <algorithm>
#include <cstring>

#include "common/cmemallocator.h"
#include "common/qevassert.h"

namespace Fontar {

namespace {

constexpr LONGLONG s_unit = 10000000; // one byte offset in sample times
constexpr DWORD s_windowSize = 64 * 1024;
constexpr DWORD s_loadWindowSize = 4 * 1024; // while loading: a cluster header and its timecode
constexpr DWORD s_smallRead = 4096; // reads up to this size go through the window

HRESULT LastError()
{
    const DWORD e = GetLastError();
    // HRESULT_FROM_WIN32(0) is S_OK, so without E_FAIL a failure that set no error code would pass
    // for success.
    return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

} // namespace

CFileReader::~CFileReader()
{
    UnmapAll();
    if (IsOpen()) {
        // Clears the thread's last error so that the assertion sees only what CloseHandle sets.
        SetLastError(0);
        const BOOL b = CloseHandle(m_hFile);
        QEV_ASSERT(b || GetLastError() == 0);
    }
    m_requests.clear(); // dropped without touching the caller's samples
}

HRESULT CFileReader::Open(LPCWSTR pszFileName)
{
    if (!pszFileName)
        return E_INVALIDARG;
    if (IsOpen())
        return E_UNEXPECTED;
    HANDLE h = CreateFileW(pszFileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_READONLY,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return LastError();
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) {
        const HRESULT hr = LastError();
        CloseHandle(h);
        return hr;
    }
    m_hFile = h;
    // The length is taken once, here; the later range checks and view sizes all rest on this
    // value.
    m_length = size.QuadPart < 0 ? 0 : size.QuadPart;
    m_bCut.store(false, std::memory_order_relaxed);
    // An empty file has nothing to map; a failure to map leaves the reads to the file.
    if (m_length > 0)
        m_hMapping = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
    // An empty window matches no position, so nothing buffered from an earlier file can be served.
    // A new handle stands at offset 0, which m_filePos has to mirror.
    m_window.clear();
    m_windowPos = 0;
    m_filePos = 0;
    return S_OK;
}

HRESULT CFileReader::Close()
{
    if (!IsOpen())
        return S_FALSE;
    UnmapAll();
    const BOOL b = CloseHandle(m_hFile);
    // The error is fetched before any other call can replace it. The handle is forgotten even when
    // closing failed, so it is not closed a second time.
    const HRESULT hr = b ? S_OK : LastError();
    m_hFile = INVALID_HANDLE_VALUE;
    m_window.clear();
    return hr;
}

STDMETHODIMP CFileReader::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_INVALIDARG;
    if (riid == IID_IUnknown || riid == IID_IAsyncReader) {
        *ppv = static_cast<IAsyncReader*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP CFileReader::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                           IMemAllocator** ppActual)
{
    if (!IsOpen())
        return E_UNEXPECTED;
    if (!ppActual)
        return E_POINTER;
    *ppActual = nullptr;
    // One reference is held from here on, whether added to the preferred allocator or received
    // from the new one. It passes to the caller through ppActual, or is released when the
    // properties are refused. A preferred allocator that refuses them ends the call; there is no
    // second try with an own one.
    IMemAllocator* pAllocator = nullptr;
    if (pPreferred) {
        pAllocator = pPreferred;
        pAllocator->AddRef();
    } else {
        const HRESULT hr = CMemAllocator::CreateInstance(&pAllocator);
        if (FAILED(hr))
            return hr;
    }
    ALLOCATOR_PROPERTIES request = {0, 0, 1, 0};
    if (pProps) {
        request.cBuffers = std::max<LONG>(pProps->cBuffers, 0);
        request.cbBuffer = std::max<LONG>(pProps->cbBuffer, 0);
        request.cbAlign = std::max<LONG>(pProps->cbAlign, 1);
        request.cbPrefix = std::max<LONG>(pProps->cbPrefix, 0);
    }
    ALLOCATOR_PROPERTIES actual = {};
    const HRESULT hr = pAllocator->SetProperties(&request, &actual);
    if (FAILED(hr)) {
        pAllocator->Release();
        return hr;
    }
    // Keeps what the allocator granted, which may differ from what was requested.
    m_props = actual;
    *ppActual = pAllocator;
    return hr;
}

// Shared by the queued and the direct reads. bQueued adds only the refusal during a flush;
// WaitForNext passes false because it deals with flushing itself. first and last may be used only
// after success.
HRESULT CFileReader::CheckRequest(IMediaSample* pSample, bool bQueued, LONGLONG& first, LONGLONG& last)
{
    if (!pSample)
        return E_INVALIDARG;
    REFERENCE_TIME tStart, tStop;
    // Compared with S_OK because GetTime also has a success code for a sample with a start but no
    // stop time, which is not enough here.
    if (pSample->GetTime(&tStart, &tStop) != S_OK)
        return VFW_E_SAMPLE_TIME_NOT_SET;
    if (tStart % s_unit != 0 || tStop % s_unit != 0)
        return E_INVALIDARG;
    if (pSample->GetSize() <= 0)
        return E_INVALIDARG;
    if (!IsOpen())
        return E_UNEXPECTED;
    if (bQueued && m_bFlushing)
        return VFW_E_WRONG_STATE;
    // Sample times carry byte offsets: a start of 40,960,000,000 is byte 4096. Only the start has
    // to lie inside the file; a range running past the end becomes a short read.
    first = tStart / s_unit;
    last = tStop / s_unit;
    if (first < 0)
        return E_INVALIDARG; // a byte before the file: no such offset to read from
    if (first >= m_length)
        return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
    return S_OK;
}

HRESULT CFileReader::ReadIntoSample(IMediaSample* pSample, LONGLONG first, LONGLONG last)
{
    // The last byte belongs to the range: first 100 and last 199 make 100 bytes.
    const LONGLONG count = last - first + 1;
    if (count <= 0) {
        pSample->SetActualDataLength(0);
        return S_OK;
    }
    const LONG size = pSample->GetSize();
    QEV_ASSERT(size > 0);
    BYTE* p = nullptr;
    if (FAILED(pSample->GetPointer(&p)) || !p)
        return E_POINTER;
    const DWORD n = static_cast<DWORD>(std::min<LONGLONG>(size, count));
    DWORD got = 0;
    const HRESULT hr = ReadAt(first, p, n, &got);
    if (FAILED(hr))
        return hr;
    pSample->SetActualDataLength(static_cast<LONG>(got));
    // S_FALSE marks a range not delivered whole, because the file ended or the sample was too
    // small. A 4096-byte sample asked for 8192 bytes is filled completely and still gives S_FALSE.
    return got == n && size >= count ? S_OK : S_FALSE;
}

STDMETHODIMP CFileReader::Request(IMediaSample* pSample, DWORD_PTR dwUser)
{
    LONGLONG first, last;
    const HRESULT hr = CheckRequest(pSample, true, first, last);
    if (FAILED(hr))
        return hr;
    m_requests.emplace_back(pSample, dwUser);
    return S_OK;
}

// The timeout is ignored, since nothing runs in the background: the oldest request is taken and
// read right here. An empty queue outside a flush gives S_OK with a null sample.
STDMETHODIMP CFileReader::WaitForNext(DWORD, IMediaSample** ppSample, DWORD_PTR* pdwUser)
{
    if (!ppSample)
        return E_POINTER;
    *ppSample = nullptr;
    if (!IsOpen())
        return E_UNEXPECTED;
    if (m_requests.empty()) {
        if (m_bFlushing)
            return VFW_E_WRONG_STATE;
        if (pdwUser)
            *pdwUser = 0;
        return S_OK;
    }
    const auto [pSample, dwUser] = m_requests.front();
    m_requests.pop_front();
    *ppSample = pSample;
    if (pdwUser)
        *pdwUser = dwUser;
    // During a flush each call hands back one queued sample, unread and with length 0, so the
    // caller recovers its samples. A null sample with the same code then tells that the queue is
    // empty.
    if (m_bFlushing) {
        pSample->SetActualDataLength(0);
        return VFW_E_WRONG_STATE;
    }
    LONGLONG first, last;
    const HRESULT hr = CheckRequest(pSample, false, first, last);
    QEV_ASSERT(SUCCEEDED(hr)); // the caller must not retime a queued sample
    return ReadIntoSample(pSample, first, last);
}

STDMETHODIMP CFileReader::SyncReadAligned(IMediaSample* pSample)
{
    LONGLONG first, last;
    const HRESULT hr = CheckRequest(pSample, false, first, last);
    if (FAILED(hr))
        return hr;
    return ReadIntoSample(pSample, first, last);
}

STDMETHODIMP CFileReader::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer)
{
    if (llPosition < 0)
        return E_INVALIDARG;
    // An empty or negative length succeeds before the buffer and the open state are looked at.
    if (lLength <= 0)
        return S_OK;
    if (!pBuffer)
        return E_POINTER;
    if (!IsOpen())
        return E_UNEXPECTED;
    if (llPosition >= m_length)
        return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
    DWORD got = 0;
    const HRESULT hr = ReadAt(llPosition, pBuffer, static_cast<DWORD>(lLength), &got);
    if (FAILED(hr))
        return hr;
    return got == static_cast<DWORD>(lLength) ? S_OK : S_FALSE;
}

// Takes no lock and requires that no copy or loan is still under way, as their pointers would lose
// their pages.
void CFileReader::UnmapAll()
{
    for (View& v : m_views) {
        QEV_ASSERT(v.copies.load() == 0);
        if (v.p) {
            const BOOL b = UnmapViewOfFile(v.p);
            QEV_ASSERT(b);
        }
        // View positions start at 0, so -1 matches no lookup.
        v.pos = -1;
        v.size = 0;
        v.p = nullptr;
        v.used = 0;
    }
    m_clock = 0;
    if (m_hMapping) {
        CloseHandle(m_hMapping);
        m_hMapping = nullptr;
    }
}

CFileReader::View* CFileReader::AcquireView(LONGLONG base)
{
    // The view replaced is unmapped after the lock goes: taking a large view's pages down is
    // slow, and the other pins need the lock only to find their own views.
    const void* old = nullptr;
    View* v = FindOrMapView(base, old);
    if (old) {
        const BOOL b = UnmapViewOfFile(old);
        QEV_ASSERT(b);
    }
    return v;
}

// Returns the view that starts at base, mapping it if needed, with its copy count raised by one;
// the caller has to lower it again. base has to be a multiple of the view size and below the
// file's length. A displaced mapping goes out through old, to be unmapped by the caller.
CFileReader::View* CFileReader::FindOrMapView(LONGLONG base, const void*& old)
{
    std::lock_guard<QevPlatform::ShortLock> g(m_lock);
    View* v = nullptr;
    for (View& w : m_views) {
        if (w.pos == base) {
            v = &w;
            break;
        }
    }
    if (!v) {
        for (View& w : m_views) {
            // Picks the idle view used longest ago: with use marks 5, 9 and 3, where 3 is being
            // copied from, the view marked 5 is replaced. The acquire load pairs with the release
            // when a count is lowered, so the last reads from a view are over before it is
            // unmapped.
            if (w.copies.load(std::memory_order_acquire) == 0 && (!v || w.used < v->used))
                v = &w;
        }
        if (!v)
            return nullptr; // every view is being copied from
        if (v->p) {
            old = v->p;
            // Emptied before the new mapping is tried, so that a failure leaves a free slot and
            // not a pointer to pages about to go.
            v->pos = -1;
            v->p = nullptr;
        }
        const auto size = static_cast<DWORD>(std::min<LONGLONG>(s_viewSize, m_length - base));
        // The 64-bit offset is passed in two halves: 0x140000000 becomes 1 and 0x40000000.
        const void* mapped = MapViewOfFile(m_hMapping, FILE_MAP_READ, static_cast<DWORD>(base >> 32),
                                           static_cast<DWORD>(base & 0xFFFFFFFF), size);
        if (!mapped)
            return nullptr;
        v->pos = base;
        v->size = size;
        v->p = static_cast<const BYTE*>(mapped);
    }
    v->used = ++m_clock;
    // Raised while the lock is still held; otherwise another thread could choose this view for
    // replacement before the copy begins.
    v->copies.fetch_add(1, std::memory_order_relaxed);
    return v;
}

// pos has to lie inside the file, which the callers of ReadAt check beforehand; the subtraction
// below relies on it. True means that everything up to n or the end of the file was copied.
bool CFileReader::CopyMapped(LONGLONG pos, BYTE* p, DWORD n, DWORD* pRead)
{
    *pRead = 0;
    n = static_cast<DWORD>(std::min<LONGLONG>(n, m_length - pos));
    while (n > 0) {
        // Each round stays within one view. A read of 300 bytes starting 100 bytes before a view's
        // edge copies 100 bytes, then 200 from the start of the next view.
        const LONGLONG base = pos - pos % s_viewSize;
        View* v = AcquireView(base);
        if (!v)
            return false; // *pRead says what was copied; the caller reads the rest
        const DWORD offset = static_cast<DWORD>(pos - base);
        const DWORD k = std::min(n, v->size - offset);
        std::memcpy(p, v->p + offset, k);
        // Asked after the copy, as the file may shrink while it runs, and before the count drops,
        // as v->p may be replaced afterwards.
        const bool cut = QevPlatform::IsViewCut(v->p);
        v->copies.fetch_sub(1, std::memory_order_release);
        if (cut) {
            m_bCut.store(true, std::memory_order_relaxed);
            return false; // what this view gave may be zeros: the file serves it again
        }
        *pRead += k;
        pos += k;
        p += k;
        n -= k;
    }
    return true;
}

// The pointer stays valid until its token is given to Return, because the raised count keeps the
// view mapped. A null result leaves the token null, and there is nothing to return.
const BYTE* CFileReader::Lend(long long pos, long long size, void*& token)
{
    token = nullptr;
    // The end is tested as m_length - size because pos + size could overflow for a huge pos.
    if (!m_hMapping || m_bLoading || m_bCut.load(std::memory_order_relaxed) || pos < 0 || size <= 0 ||
        pos > m_length - size)
        return nullptr;
    const LONGLONG base = pos - pos % s_viewSize;
    if (pos + size > base + s_viewSize)
        return nullptr; // across a view's edge
    View* v = AcquireView(base);
    if (!v)
        return nullptr;
    token = v;
    return v->p + (pos - base);
}

// Needs a token from a successful Lend, once per loan. False means the view was cut, so the bytes
// read through the pointer may be zeros and must not be used.
bool CFileReader::Return(void* token)
{
    View* v = static_cast<View*>(token);
    const bool cut = QevPlatform::IsViewCut(v->p);
    v->copies.fetch_sub(1, std::memory_order_release);
    if (cut)
        m_bCut.store(true, std::memory_order_relaxed);
    return !cut;
}

HRESULT CFileReader::ReadAt(LONGLONG pos, BYTE* p, DWORD n, DWORD* pRead)
{
    *pRead = 0;
    if (m_hMapping && !m_bLoading && !m_bCut.load(std::memory_order_relaxed)) {
        DWORD copied = 0;
        if (CopyMapped(pos, p, n, &copied) && (copied == n || pos + copied >= m_length)) {
            *pRead = copied;
            return S_OK;
        }
        // A view that cannot be mapped (address space, say): the file itself serves the rest.
        DWORD rest = 0;
        // Continues where the views stopped: if 400 of 1000 bytes were copied, the file supplies
        // the other 600 from pos + 400. Bytes from a cut view are not in copied, so they are read
        // again.
        const HRESULT hr = ReadThroughFile(pos + copied, p + copied, n - copied, &rest);
        *pRead = copied + rest;
        return hr;
    }
    return ReadThroughFile(pos, p, n, pRead);
}

HRESULT CFileReader::ReadThroughFile(LONGLONG pos, BYTE* p, DWORD n, DWORD* pRead)
{
    // Held through the whole read, because the window and the handle's file position are shared by
    // all callers.
    std::lock_guard<QevPlatform::ShortLock> g(m_lock);
    *pRead = 0;
    // What the window holds is copied from there; the rest follows it in the file, so reading
    // on through a cluster needs no repositioning at all.
    const LONGLONG windowEnd = m_windowPos + static_cast<LONGLONG>(m_window.size());
    // With a full window over bytes 0 to 65535, a read of 100 bytes at 65500 takes 36 from it. The
    // other 64 start at 65536, where the file position already stands.
    if (pos >= m_windowPos && pos < windowEnd) {
        const DWORD k = static_cast<DWORD>(std::min<LONGLONG>(n, windowEnd - pos));
        std::memcpy(p, m_window.data() + (pos - m_windowPos), k);
        *pRead = k;
        if (k == n || m_window.size() < m_windowAsked)
            return S_OK; // done, or the window met the end of the file
        pos += k;
        p += k;
        n -= k;
    }
    if (m_filePos != pos) {
        LARGE_INTEGER li;
        li.QuadPart = pos;
        const BOOL moved = SetFilePointerEx(m_hFile, li, nullptr, FILE_BEGIN);
        QEV_ASSERT(moved);
        m_filePos = pos;
    }
    DWORD got = 0;
    // n is now what the window could not supply, so a larger request may still end up here. A
    // direct read leaves the window's contents valid.
    if (n > s_smallRead) {
        // Frames go straight into the caller's buffer.
        const BOOL ok = ReadFile(m_hFile, p, n, &got, nullptr);
        // After a failed read the position is unknown; -1 equals no offset and forces a reposition
        // next time.
        m_filePos = ok ? pos + got : -1;
        if (!ok)
            return LastError();
        *pRead += got;
        return S_OK;
    }
    // Remembered so that a window shorter than this can be recognised as one that met the end of
    // the file.
    m_windowAsked = m_bLoading ? s_loadWindowSize : s_windowSize;
    m_window.resize(m_windowAsked);
    const BOOL ok = ReadFile(m_hFile, m_window.data(), m_windowAsked, &got, nullptr);
    m_filePos = ok ? pos + got : -1;
    if (!ok) {
        // The buffer no longer holds the bytes that m_windowPos stands for, so it must not be
        // served again.
        m_window.clear();
        return LastError();
    }
    m_window.resize(got);
    m_windowPos = pos;
    const DWORD k = std::min(n, got);
    std::memcpy(p, m_window.data(), k);
    *pRead += k;
    return S_OK;
}

STDMETHODIMP CFileReader::Length(LONGLONG* pTotal, LONGLONG* pAvailable)
{
    if (!IsOpen())
        return E_UNEXPECTED;
    if (pTotal)
        *pTotal = m_length;
    if (pAvailable)
        *pAvailable = m_length;
    return S_OK;
}

// Sets the flag only. New requests are refused and queued ones come back unread through
// WaitForNext, while the synchronous reads go on.
STDMETHODIMP CFileReader::BeginFlush()
{
    m_bFlushing = true;
    return S_OK;
}

STDMETHODIMP CFileReader::EndFlush()
{
    // Requests not collected during the flush are still queued and will be read normally from now
    // on.
    m_bFlushing = false;
    return S_OK;
}

} // namespace Fontar
