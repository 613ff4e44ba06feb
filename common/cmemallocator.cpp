/*
 * Runs a fixed pool of media samples with a linked free list and a count of the samples out.
 * SetProperties must come first and lifts m_cActive from -1 to 0; Commit then builds the list,
 * GetBuffer moves its head to a caller, and the sample's final Release leads through ReleaseBuffer
 * back onto the list, or to deletion if Decommit came in between. Commit and SetProperties refuse
 * while samples are out, so a pool never mixes samples made for different properties. A blocked
 * GetBuffer sleeps on m_hCond and checks the state again under the mutex whenever it wakes.
 */
#include "common/cmemallocator.h"

#include <cstdint>
#include <new>

#include "common/mediatypes.h"
#include "common/qevassert.h"

// Holds the allocator mutex for a scope, or until Unlock. The mutex is taken with
// CoWaitForMultipleHandles so that a thread of an apartment keeps serving COM calls meanwhile.
class CMemAllocator::Lock {
public:
    explicit Lock(HANDLE hMutex) : m_hMutex(hMutex) { Relock(); }
    ~Lock() { Unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Waits for the mutex, however long it takes.
    void Relock()
    {
        DWORD index;
        // With a single handle in the wait, index 0 is the only one that can be signalled.
        const HRESULT hr = CoWaitForMultipleHandles(0, INFINITE, 1, &m_hMutex, &index);
        QEV_ASSERT(SUCCEEDED(hr) && index == 0);
        m_bHeld = true;
    }

    void Unlock()
    {
        // Makes a second Unlock harmless, so the destructor can run whether or not the scope has
        // already given the mutex back.
        if (!m_bHeld)
            return;
        m_bHeld = false;
        const BOOL ok = ReleaseMutex(m_hMutex);
        QEV_ASSERT(ok);
    }

private:
    const HANDLE m_hMutex;
    bool m_bHeld = false;
};

HRESULT CMemAllocator::CreateInstance(IMemAllocator** pp)
{
    if (!pp)
        return E_POINTER;
    *pp = new (std::nothrow) CMemAllocator;
    return *pp ? S_OK : E_OUTOFMEMORY;
}

// The event is auto-reset and starts unsignalled; the mutex starts without an owner.
CMemAllocator::CMemAllocator()
    : m_hCond(CreateEventW(nullptr, FALSE, FALSE, nullptr)), m_hMutex(CreateMutexW(nullptr, FALSE, nullptr))
{
    QEV_ASSERT(m_hCond);
    QEV_ASSERT(m_hMutex);
}

CMemAllocator::~CMemAllocator()
{
    // Every sample out holds a reference, so none can be out now. A user that drops its last
    // reference without Decommit leaves only the free pool behind, which goes with the allocator.
    QEV_ASSERT(m_cActive <= 0);
    DestroyFreeList();
    CloseHandle(m_hMutex);
    CloseHandle(m_hCond);
}

STDMETHODIMP CMemAllocator::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
        *ppv = static_cast<IMemAllocator*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMemAllocator::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

STDMETHODIMP_(ULONG) CMemAllocator::Release()
{
    const LONG n = InterlockedDecrement(&m_cRef);
    QEV_ASSERT(n >= 0);
    if (n == 0)
        delete this;
    return static_cast<ULONG>(n);
}

// Stores the pool's properties for the next Commit; nothing is allocated here. Out-of-range values
// are corrected rather than refused: a request of {-3, 4096, 0, -1} becomes 0 buffers of 4096
// bytes, alignment 1 and no prefix, and pActual tells the caller so. A null pRequest restores the
// defaults.
STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual)
{
    Lock lock(m_hMutex);
    if (m_bCommitted)
        return VFW_E_ALREADY_COMMITTED;
    if (m_cActive > 0)
        return VFW_E_BUFFERS_OUTSTANDING;

    if (pRequest) {
        m_props.cBuffers = pRequest->cBuffers < 0 ? 0 : pRequest->cBuffers;
        m_props.cbBuffer = pRequest->cbBuffer < 0 ? 0 : pRequest->cbBuffer;
        // The alignment is a divisor in Sample::Init, so it must be at least 1.
        m_props.cbAlign = pRequest->cbAlign <= 0 ? 1 : pRequest->cbAlign;
        m_props.cbPrefix = pRequest->cbPrefix < 0 ? 0 : pRequest->cbPrefix;
    } else {
        m_props = {0, 0, 1, 0};
    }
    if (pActual)
        *pActual = m_props;
    // Zero instead of the initial -1 marks the properties as set, which GetProperties and Commit
    // test.
    m_cActive = 0;
    return S_OK;
}

STDMETHODIMP CMemAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps)
{
    if (!pProps)
        return E_POINTER;
    Lock lock(m_hMutex);
    if (m_cActive < 0)
        return VFW_E_SIZENOTSET;
    *pProps = m_props;
    return S_OK;
}

STDMETHODIMP CMemAllocator::Commit()
{
    Lock lock(m_hMutex);
    if (m_bCommitted)
        return S_OK;
    // Samples of the previous pool are still with their users. Letting them return to a new pool
    // would break the match between the free list and m_cActive.
    if (m_cActive > 0)
        return VFW_E_BUFFERS_OUTSTANDING;
    if (m_cActive < 0)
        return VFW_E_SIZENOTSET;
    QEV_ASSERT(!m_samples);

    // With cBuffers at 0 the loop does nothing and Commit still succeeds with an empty pool.
    for (LONG i = 0; i < m_props.cBuffers; ++i) {
        auto* s = new (std::nothrow) Sample(this);
        const HRESULT hr = s ? s->Init(m_props) : E_OUTOFMEMORY;
        if (FAILED(hr)) {
            // Leave no half pool behind: a later Commit starts from an empty list.
            delete s;
            DestroyFreeList();
            return hr;
        }
        // Each new sample is pushed at the head, as in ReleaseBuffer, so the list works as a
        // stack: the sample returned last is handed out first.
        s->m_pNext = m_samples;
        m_samples = s;
    }
    m_bCommitted = true;
    return S_OK;
}

STDMETHODIMP CMemAllocator::Decommit()
{
    Lock lock(m_hMutex);
    // Cleared before the mutex is given back, so samples still out are deleted in ReleaseBuffer as
    // they return, and only the free ones are destroyed here.
    m_bCommitted = false;
    DestroyFreeList();
    // Wakes a caller blocked in GetBuffer; it passes the wake on (see GetBuffer), so every
    // blocked caller learns of the decommit.
    const BOOL ok = SetEvent(m_hCond);
    QEV_ASSERT(ok);
    return S_OK;
}

void CMemAllocator::DestroyFreeList()
{
    while (Sample* s = m_samples) {
        m_samples = s->m_pNext;
        delete s;
    }
}

STDMETHODIMP CMemAllocator::GetBuffer(IMediaSample** ppSample, REFERENCE_TIME*, REFERENCE_TIME*, DWORD dwFlags)
{
    if (!ppSample)
        return E_POINTER;
    *ppSample = nullptr;

    Lock lock(m_hMutex);
    // Waking proves nothing by itself: the event may still be set from an earlier Decommit, or
    // another caller may have taken the sample first. Each pass therefore tests the state anew
    // with the mutex held.
    for (;;) {
        if (!m_bCommitted) {
            // m_hCond is auto-reset: pass a decommit's wake on to the next blocked caller.
            if (m_cWaiting > 0) {
                // With three callers blocked, the first one woken has already lowered m_cWaiting
                // to 2 and signals, the second lowers it to 1 and signals, and the last finds 0
                // and leaves the event unset.
                const BOOL ok = SetEvent(m_hCond);
                QEV_ASSERT(ok);
            }
            return VFW_E_NOT_COMMITTED;
        }
        // While committed, the free list holds cBuffers - m_cActive samples. With 3 buffers and 2
        // out, one is free and is taken below; with 3 out the caller waits.
        if (m_cActive < m_props.cBuffers)
            break;
        if (dwFlags & AM_GBF_NOWAIT)
            return VFW_E_TIMEOUT;

        // Wait for a sample to come back, or for a decommit, without the lock. A signal that
        // comes before the wait starts stays in the event, so none is lost.
        ++m_cWaiting;
        // The mutex has to be free during the wait, because both ReleaseBuffer and Decommit need
        // it before they can signal. m_cWaiting is raised beforehand so that ReleaseBuffer sees
        // this caller.
        lock.Unlock();
        DWORD index;
        const HRESULT hr = CoWaitForMultipleHandles(0, INFINITE, 1, &m_hCond, &index);
        QEV_ASSERT(SUCCEEDED(hr));
        lock.Relock();
        --m_cWaiting;
    }

    Sample* s = m_samples;
    QEV_ASSERT(s && s->m_pAllocator == this && s->m_cRef == 0);
    m_samples = s->m_pNext;
    s->m_pNext = nullptr;
    // Gives the sample its single reference, which passes to the caller, and wipes what the
    // previous user set.
    s->Reset();
    ++m_cActive;
    AddRef(); // on the sample's behalf, dropped in ReleaseBuffer
    *ppSample = s;
    return S_OK;
}

// Reached from Sample::Release once the sample's count is 0, so a holder gives a sample back by
// releasing it, not by calling this directly.
STDMETHODIMP CMemAllocator::ReleaseBuffer(IMediaSample* pSample)
{
    if (!pSample)
        return E_POINTER;
    auto* s = static_cast<Sample*>(pSample);
    QEV_ASSERT(s->m_pAllocator == this && s->m_cRef == 0);
    {
        // The inner scope ends the lock before the Release below, whose destructor may close the
        // mutex handle.
        Lock lock(m_hMutex);
        QEV_ASSERT(m_cActive > 0);
        --m_cActive;
        if (m_bCommitted) {
            // Dropped on return rather than at the next hand-out, since Reset requires that no
            // media type is attached.
            MediaTypeDelete(s->m_pmt);
            s->m_pmt = nullptr;
            s->m_pNext = m_samples;
            m_samples = s;
        } else {
            delete s;
        }
        // Only a blocked GetBuffer needs the signal; skipping it otherwise keeps the per-frame
        // return cheap.
        if (m_cWaiting > 0) {
            const BOOL ok = SetEvent(m_hCond);
            QEV_ASSERT(ok);
        }
    }
    // Last: this may destroy the allocator.
    Release();
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Sample

CMemAllocator::Sample::Sample(CMemAllocator* pAllocator)
    : m_pAllocator(pAllocator), m_tStart(MAX_TIME), m_tStop(MAX_TIME), m_tMediaStart(MAX_TIME), m_tMediaStop(MAX_TIME)
{
}

CMemAllocator::Sample::~Sample()
{
    MediaTypeDelete(m_pmt);
    delete[] m_buf;
}

// Allocates one block with room for the prefix, the data and the worst alignment gap. For cbAlign
// 16, cbPrefix 8 and cbBuffer 1000 that is 16 + 8 + 1000 - 1 = 1023 bytes.
HRESULT CMemAllocator::Sample::Init(const ALLOCATOR_PROPERTIES& props)
{
    QEV_ASSERT(props.cbAlign >= 1 && props.cbPrefix >= 0 && props.cbBuffer >= 0);
    // GetSize reports a LONG: a request whose total does not fit cannot be served.
    const long long len =
        static_cast<long long>(props.cbAlign) + props.cbPrefix + static_cast<long long>(props.cbBuffer) - 1;
    if (len > 0x7FFFFFFFLL)
        return E_OUTOFMEMORY;
    // The length is 0 when the alignment is 1 and both other sizes are 0; one byte is allocated
    // then.
    m_buf = new (std::nothrow) BYTE[len > 0 ? static_cast<size_t>(len) : 1];
    if (!m_buf)
        return E_OUTOFMEMORY;
    m_buflen = static_cast<LONG>(len);
    const auto addr = reinterpret_cast<std::uintptr_t>(m_buf);
    const auto align = static_cast<std::uintptr_t>(props.cbAlign);
    // The distance from m_buf to the next multiple of align, 0 if it is already on one. For align
    // 16 and an address with remainder 8 this is (16 - 8) % 16 = 8; the outer remainder turns a
    // result of 16 into 0.
    const auto pad = static_cast<LONG>((align - addr % align) % align);
    // It is the start of the prefix that is aligned; the data area follows cbPrefix bytes later,
    // at offset 16 in the example with prefix 8 and gap 8.
    m_off = props.cbPrefix + pad;
    QEV_ASSERT(m_off <= m_buflen);
    return S_OK;
}

void CMemAllocator::Sample::Reset()
{
    QEV_ASSERT(m_buf && !m_pmt);
    m_bSyncPoint = false;
    m_bPreroll = false;
    m_bDiscontinuity = false;
    m_lActual = 0;
    m_tStart = m_tStop = MAX_TIME;
    m_tMediaStart = m_tMediaStop = MAX_TIME;
    m_cRef = 1;
}

STDMETHODIMP CMemAllocator::Sample::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMediaSample) {
        *ppv = static_cast<IMediaSample*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMemAllocator::Sample::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

STDMETHODIMP_(ULONG) CMemAllocator::Sample::Release()
{
    const LONG n = InterlockedDecrement(&m_cRef);
    QEV_ASSERT(n >= 0);
    if (n == 0) {
        // The sample may be deleted in this call, or already be in use by another thread, so no
        // member may be touched after it.
        m_pAllocator->ReleaseBuffer(this);
        return 0;
    }
    return static_cast<ULONG>(n);
}

STDMETHODIMP CMemAllocator::Sample::GetPointer(BYTE** ppBuffer)
{
    if (!ppBuffer)
        return E_POINTER;
    *ppBuffer = m_buf + m_off;
    return S_OK;
}

// At least cbBuffer, and more when the alignment gap was smaller than the worst case: 1023 - 16 =
// 1007 bytes for a request of 1000 with prefix 8 and gap 8.
STDMETHODIMP_(LONG) CMemAllocator::Sample::GetSize()
{
    return m_buflen - m_off;
}

// MAX_TIME stands for a time that is not set. With only a start time the call succeeds with
// VFW_S_NO_STOP_TIME and leaves *pStop unwritten, so callers must look at the code before using
// it.
STDMETHODIMP CMemAllocator::Sample::GetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pStop)
{
    if (m_tStart == MAX_TIME)
        return VFW_E_SAMPLE_TIME_NOT_SET;
    if (pStart)
        *pStart = m_tStart;
    if (m_tStop == MAX_TIME)
        return VFW_S_NO_STOP_TIME;
    if (pStop)
        *pStop = m_tStop;
    return S_OK;
}

// Null pointers clear: SetTime(nullptr, nullptr) makes GetTime report that no time is set.
STDMETHODIMP CMemAllocator::Sample::SetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pStop)
{
    m_tStart = pStart ? *pStart : MAX_TIME;
    m_tStop = pStop ? *pStop : MAX_TIME;
    return S_OK;
}

STDMETHODIMP CMemAllocator::Sample::IsSyncPoint()
{
    return m_bSyncPoint ? S_OK : S_FALSE;
}

STDMETHODIMP CMemAllocator::Sample::SetSyncPoint(BOOL b)
{
    m_bSyncPoint = b != 0;
    return S_OK;
}

STDMETHODIMP CMemAllocator::Sample::IsPreroll()
{
    return m_bPreroll ? S_OK : S_FALSE;
}

STDMETHODIMP CMemAllocator::Sample::SetPreroll(BOOL b)
{
    m_bPreroll = b != 0;
    return S_OK;
}

STDMETHODIMP_(LONG) CMemAllocator::Sample::GetActualDataLength()
{
    return m_lActual;
}

STDMETHODIMP CMemAllocator::Sample::SetActualDataLength(LONG n)
{
    // A length beyond the buffer would have the receiver read past it.
    if (n < 0 || n > GetSize())
        return VFW_E_BUFFER_OVERFLOW;
    m_lActual = n;
    return S_OK;
}

STDMETHODIMP CMemAllocator::Sample::GetMediaType(AM_MEDIA_TYPE** ppmt)
{
    if (!ppmt)
        return E_POINTER;
    if (!m_pmt) {
        *ppmt = nullptr;
        return S_FALSE;
    }
    // The caller receives a media type of its own to free, never the sample's m_pmt.
    return MediaTypeCreate(*m_pmt, ppmt);
}

STDMETHODIMP CMemAllocator::Sample::SetMediaType(AM_MEDIA_TYPE* pmt)
{
    if (!pmt) {
        MediaTypeDelete(m_pmt);
        m_pmt = nullptr;
        return S_OK;
    }
    // The copy is made before the old type is deleted, so a failure leaves the sample's current
    // type as it was.
    AM_MEDIA_TYPE* copy;
    const HRESULT hr = MediaTypeCreate(*pmt, &copy);
    if (FAILED(hr))
        return hr;
    MediaTypeDelete(m_pmt);
    m_pmt = copy;
    return S_OK;
}

STDMETHODIMP CMemAllocator::Sample::IsDiscontinuity()
{
    return m_bDiscontinuity ? S_OK : S_FALSE;
}

STDMETHODIMP CMemAllocator::Sample::SetDiscontinuity(BOOL b)
{
    m_bDiscontinuity = b != 0;
    return S_OK;
}

STDMETHODIMP CMemAllocator::Sample::GetMediaTime(LONGLONG* pStart, LONGLONG* pStop)
{
    if (m_tMediaStart == MAX_TIME)
        return VFW_E_MEDIA_TIME_NOT_SET;
    if (pStart)
        *pStart = m_tMediaStart;
    // Unlike GetTime, a missing stop is filled in as one unit after the start: start 500 alone
    // gives the range 500 to 501.
    if (pStop)
        *pStop = m_tMediaStop == MAX_TIME ? m_tMediaStart + 1 : m_tMediaStop;
    return S_OK;
}

STDMETHODIMP CMemAllocator::Sample::SetMediaTime(LONGLONG* pStart, LONGLONG* pStop)
{
    m_tMediaStart = pStart ? *pStart : MAX_TIME;
    m_tMediaStop = pStop ? *pStop : MAX_TIME;
    return S_OK;
}
