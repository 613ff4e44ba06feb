// The platform's memory allocator (CLSID_MemoryAllocator) and its samples.
//
// A fixed pool of cBuffers buffers of cbBuffer bytes (plus cbPrefix in front, aligned to cbAlign),
// allocated at Commit. GetBuffer hands out a free sample, waiting for one unless AM_GBF_NOWAIT;
// the sample's last Release returns it to the pool. Commit and Decommit may be repeated. Decommit
// wakes every blocked GetBuffer (they fail with VFW_E_NOT_COMMITTED); the memory goes when the
// last outstanding sample comes back. Each outstanding sample holds a reference on the allocator,
// so the pool outlives whoever released the allocator first.
#include "dshow/memallocator.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "com/builtin.h"
#include "com/comobject.h"
#include "dshow/mediatype.h"

namespace QevPlatform {
namespace {

constexpr size_t kMinAlign = 64;

class MemAllocator;

class MemSample final : public IMediaSample {
public:
    MemSample(MemAllocator* owner, BYTE* buffer, LONG size) : m_owner(owner), m_buffer(buffer), m_size(size) {}
    // A sample over memory of someone else's, kept alive by `keep` until the sample goes.
    MemSample(BYTE* buffer, LONG size, std::shared_ptr<const void> keep)
        : m_owner(nullptr), m_buffer(buffer), m_size(size), m_actual(size), m_keep(std::move(keep))
    {
    }
    ~MemSample() { ClearMediaType(); }

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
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
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_cRef); }
    STDMETHODIMP_(ULONG) Release() override;
    LONG RefCount() const { return __atomic_load_n(&m_cRef, __ATOMIC_SEQ_CST); }

    // IMediaSample
    STDMETHODIMP GetPointer(BYTE** pp) override
    {
        if (!pp)
            return E_POINTER;
        *pp = m_buffer;
        return S_OK;
    }
    STDMETHODIMP_(LONG) GetSize() override { return m_size; }
    STDMETHODIMP GetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override
    {
        if (!m_startValid)
            return VFW_E_SAMPLE_TIME_NOT_SET;
        if (pStart)
            *pStart = m_start;
        if (!m_stopValid) {
            if (pEnd)
                *pEnd = m_start + 1;
            return VFW_S_NO_STOP_TIME;
        }
        if (pEnd)
            *pEnd = m_stop;
        return S_OK;
    }
    STDMETHODIMP SetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override
    {
        m_startValid = pStart != nullptr;
        m_stopValid = pStart && pEnd;
        if (pStart)
            m_start = *pStart;
        if (pEnd)
            m_stop = *pEnd;
        return S_OK;
    }
    STDMETHODIMP IsSyncPoint() override { return m_sync ? S_OK : S_FALSE; }
    STDMETHODIMP SetSyncPoint(BOOL b) override
    {
        m_sync = b != FALSE;
        return S_OK;
    }
    STDMETHODIMP IsPreroll() override { return m_preroll ? S_OK : S_FALSE; }
    STDMETHODIMP SetPreroll(BOOL b) override
    {
        m_preroll = b != FALSE;
        return S_OK;
    }
    STDMETHODIMP_(LONG) GetActualDataLength() override { return m_actual; }
    STDMETHODIMP SetActualDataLength(LONG len) override
    {
        if (len < 0 || len > m_size)
            return VFW_E_BUFFER_OVERFLOW;
        m_actual = len;
        return S_OK;
    }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppmt) override
    {
        if (!ppmt)
            return E_POINTER;
        *ppmt = nullptr;
        if (!m_pmt)
            return S_FALSE;
        *ppmt = CreateMediaType(m_pmt);
        return *ppmt ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pmt) override
    {
        ClearMediaType();
        if (!pmt)
            return S_OK;
        m_pmt = CreateMediaType(pmt);
        return m_pmt ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP IsDiscontinuity() override { return m_discontinuity ? S_OK : S_FALSE; }
    STDMETHODIMP SetDiscontinuity(BOOL b) override
    {
        m_discontinuity = b != FALSE;
        return S_OK;
    }
    STDMETHODIMP GetMediaTime(LONGLONG* pStart, LONGLONG* pEnd) override
    {
        if (!m_mediaTimeValid)
            return VFW_E_MEDIA_TIME_NOT_SET;
        if (pStart)
            *pStart = m_mediaStart;
        if (pEnd)
            *pEnd = m_mediaStop;
        return S_OK;
    }
    STDMETHODIMP SetMediaTime(LONGLONG* pStart, LONGLONG* pEnd) override
    {
        m_mediaTimeValid = pStart && pEnd;
        if (m_mediaTimeValid) {
            m_mediaStart = *pStart;
            m_mediaStop = *pEnd;
        }
        return S_OK;
    }

    // Back to the state of a fresh buffer before the pool hands the sample out again.
    void ResetProperties()
    {
        m_actual = 0;
        m_startValid = m_stopValid = m_mediaTimeValid = false;
        m_sync = m_preroll = m_discontinuity = false;
        ClearMediaType();
    }

private:
    void ClearMediaType()
    {
        DeleteMediaType(m_pmt);
        m_pmt = nullptr;
    }

    MemAllocator* m_owner; // null for a borrowed sample, which deletes itself
    BYTE* m_buffer;
    LONG m_size;
    LONG volatile m_cRef = 0;
    LONG m_actual = 0;
    REFERENCE_TIME m_start = 0, m_stop = 0;
    LONGLONG m_mediaStart = 0, m_mediaStop = 0;
    bool m_startValid = false, m_stopValid = false, m_mediaTimeValid = false;
    bool m_sync = false, m_preroll = false, m_discontinuity = false;
    AM_MEDIA_TYPE* m_pmt = nullptr;
    std::shared_ptr<const void> m_keep;
};

class MemAllocator final : public SingleInterfaceObject<MemAllocator, IMemAllocator, IID_IMemAllocator> {
public:
    ~MemAllocator() { FreeBuffers(); }

    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override
    {
        if (!pRequest || !pActual)
            return E_POINTER;
        std::lock_guard lock(m_mutex);
        if (m_committed)
            return VFW_E_ALREADY_COMMITTED;
        if (m_outstanding)
            return VFW_E_BUFFERS_OUTSTANDING;
        ALLOCATOR_PROPERTIES p = *pRequest;
        if (p.cbAlign == 0)
            p.cbAlign = 1;
        if (p.cbAlign < 0 || (p.cbAlign & (p.cbAlign - 1)) != 0)
            return VFW_E_BADALIGN;
        if (p.cBuffers < 0 || p.cbBuffer < 0 || p.cbPrefix < 0)
            return E_INVALIDARG;
        // Buffers are addressed with LONG sizes; refuse pools that could not be described.
        if (static_cast<long long>(p.cbBuffer) + p.cbPrefix + p.cbAlign > 0x7FFFFFFFLL)
            return E_INVALIDARG;
        if (p.cBuffers != m_props.cBuffers || p.cbBuffer != m_props.cbBuffer || p.cbAlign != m_props.cbAlign ||
            p.cbPrefix != m_props.cbPrefix)
            FreeBuffers();
        m_props = p;
        m_propsSet = true;
        *pActual = p;
        return S_OK;
    }
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override
    {
        if (!pProps)
            return E_POINTER;
        std::lock_guard lock(m_mutex);
        *pProps = m_props;
        return S_OK;
    }
    STDMETHODIMP Commit() override
    {
        std::lock_guard lock(m_mutex);
        if (m_committed)
            return S_OK;
        if (!m_propsSet)
            return VFW_E_SIZENOTSET;
        if (m_samples.empty() && m_props.cBuffers > 0) {
            HRESULT hr = AllocateBuffers();
            if (FAILED(hr))
                return hr;
        }
        m_committed = true;
        return S_OK;
    }
    STDMETHODIMP Decommit() override
    {
        std::lock_guard lock(m_mutex);
        if (!m_committed)
            return S_OK;
        m_committed = false;
        m_cv.notify_all();
        if (m_outstanding == 0)
            FreeBuffers();
        return S_OK;
    }
    // Waits, without any filter lock of ours, until a sample comes back or the pool is decommitted.
    STDMETHODIMP GetBuffer(IMediaSample** pp, REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd, DWORD flags) override
    {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_committed)
                return VFW_E_NOT_COMMITTED;
            if (!m_free.empty())
                break;
            if (flags & AM_GBF_NOWAIT)
                return VFW_E_TIMEOUT;
            m_cv.wait(lock);
        }
        MemSample* s = m_free.back();
        m_free.pop_back();
        ++m_outstanding;
        lock.unlock();
        AddRef(); // released when the sample comes back
        s->ResetProperties();
        if (pStart)
            s->SetTime(pStart, pEnd);
        s->AddRef();
        *pp = s;
        return S_OK;
    }
    // Samples come back by their own last Release; a sample still referenced, one of another
    // pool, or one already back is refused rather than handed out twice.
    STDMETHODIMP ReleaseBuffer(IMediaSample* pSample) override
    {
        if (!pSample)
            return E_POINTER;
        MemSample* s = nullptr;
        {
            std::lock_guard lock(m_mutex);
            for (MemSample* m : m_samples)
                if (static_cast<IMediaSample*>(m) == pSample)
                    s = m;
            if (!s || s->RefCount() != 0 || std::find(m_free.begin(), m_free.end(), s) != m_free.end())
                return E_INVALIDARG;
        }
        ReturnSample(s);
        return S_OK;
    }

    void ReturnSample(MemSample* s)
    {
        {
            std::lock_guard lock(m_mutex);
            m_free.push_back(s);
            --m_outstanding;
            if (!m_committed && m_outstanding == 0)
                FreeBuffers();
            else
                m_cv.notify_one();
        }
        Release();
    }

private:
    HRESULT AllocateBuffers()
    {
        // Buffers sit on at least a cache line whatever cbAlign asks: the kernel copies file data
        // into a 16-byte-misaligned buffer several times slower than into an aligned one.
        const size_t align = std::max<size_t>(static_cast<size_t>(m_props.cbAlign), kMinAlign);
        const size_t prefix = static_cast<size_t>(m_props.cbPrefix);
        const size_t stride = (prefix + static_cast<size_t>(m_props.cbBuffer) + align - 1) / align * align;
        const size_t total = stride * static_cast<size_t>(m_props.cBuffers);
        const size_t blockAlign = align < alignof(std::max_align_t) ? alignof(std::max_align_t) : align;
        // The first buffer's data (after its prefix) must sit on the alignment.
        size_t lead = (align - prefix % align) % align;
        void* block = ::operator new(total + lead + blockAlign, std::align_val_t(blockAlign), std::nothrow);
        if (!block)
            return E_OUTOFMEMORY;
        m_block = block;
        m_blockAlign = blockAlign;
        BYTE* base = static_cast<BYTE*>(block) + lead;
        try {
            m_samples.reserve(static_cast<size_t>(m_props.cBuffers));
            m_free.reserve(static_cast<size_t>(m_props.cBuffers));
            for (LONG i = 0; i < m_props.cBuffers; ++i) {
                auto* s = new MemSample(this, base + stride * static_cast<size_t>(i) + prefix, m_props.cbBuffer);
                m_samples.push_back(s);
                m_free.push_back(s);
            }
        } catch (const std::bad_alloc&) {
            FreeBuffers();
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    void FreeBuffers()
    {
        for (MemSample* s : m_samples)
            delete s;
        m_samples.clear();
        m_free.clear();
        if (m_block)
            ::operator delete(m_block, std::align_val_t(m_blockAlign));
        m_block = nullptr;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    ALLOCATOR_PROPERTIES m_props = {0, 0, 1, 0};
    bool m_propsSet = false;
    bool m_committed = false;
    LONG m_outstanding = 0;
    std::vector<MemSample*> m_samples;
    std::vector<MemSample*> m_free;
    void* m_block = nullptr;
    size_t m_blockAlign = 0;
};

ULONG MemSample::Release()
{
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0) {
        if (m_owner)
            m_owner->ReturnSample(this);
        else
            delete this;
    }
    return n;
}

HRESULT CreateMemAllocatorInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateComObject<MemAllocator>(pUnkOuter, riid, ppv);
}

} // namespace

HRESULT CreateMemAllocator(IMemAllocator** pp)
{
    return CreateMemAllocatorInstance(nullptr, IID_IMemAllocator, reinterpret_cast<void**>(pp));
}

HRESULT CreateBorrowedSample(BYTE* data, LONG size, std::shared_ptr<const void> keep, IMediaSample** pp)
{
    if (!pp)
        return E_POINTER;
    *pp = nullptr;
    if (size < 0 || (!data && size))
        return E_INVALIDARG;
    auto* s = new (std::nothrow) MemSample(data, size, std::move(keep));
    if (!s)
        return E_OUTOFMEMORY;
    s->AddRef();
    *pp = s;
    return S_OK;
}

} // namespace QevPlatform

QEV_BUILTIN_CLASS(CLSID_MemoryAllocator, QevPlatform::CreateMemAllocatorInstance)
