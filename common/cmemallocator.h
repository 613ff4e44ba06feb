// CMemAllocator: the system's IMemAllocator, a fixed pool of samples created at Commit and
// destroyed at Decommit. An output pin's streaming thread takes empty samples with GetBuffer
// (blocking while every sample is out, unless AM_GBF_NOWAIT), fills and delivers them; whoever
// holds the last reference to a sample returns it to the pool by releasing it. Each sample out
// holds a reference on the allocator, so the allocator outlives its samples.
//
// Locking: one mutex guards all allocator state, taken with CoWaitForMultipleHandles so an
// apartment thread keeps COM calls flowing while it waits. It is never held while GetBuffer waits
// for a sample; m_hCond (auto-reset) is signalled when a sample comes back or on Decommit.
// Sample fields are not locked: a sample has one user at a time between GetBuffer and its final
// Release.
//
// Hot path: GetBuffer and the last Release of a sample are a list operation under the mutex,
// with no allocation; every buffer is allocated once, at Commit.
#pragma once

#include "qev/dshow.h"

class CMemAllocator : public IMemAllocator {
public:
    // A new allocator with one reference in *pp.
    static HRESULT CreateInstance(IMemAllocator** pp);

    CMemAllocator(const CMemAllocator&) = delete;
    CMemAllocator& operator=(const CMemAllocator&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    STDMETHODIMP Commit() override;
    STDMETHODIMP Decommit() override;
    // Waits (without the allocator lock) until a sample is free or the allocator is decommitted,
    // unless dwFlags holds AM_GBF_NOWAIT. pStart and pEnd are not used.
    STDMETHODIMP GetBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd,
                           DWORD dwFlags) override;
    STDMETHODIMP ReleaseBuffer(IMediaSample* pSample) override;

    class Sample : public IMediaSample {
    public:
        Sample(const Sample&) = delete;
        Sample& operator=(const Sample&) = delete;

        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
        STDMETHODIMP_(ULONG) AddRef() override;
        // The last release hands the sample back to its allocator.
        STDMETHODIMP_(ULONG) Release() override;

        STDMETHODIMP GetPointer(BYTE** ppBuffer) override;
        STDMETHODIMP_(LONG) GetSize() override;
        STDMETHODIMP GetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pStop) override;
        STDMETHODIMP SetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pStop) override;
        STDMETHODIMP IsSyncPoint() override;
        STDMETHODIMP SetSyncPoint(BOOL b) override;
        STDMETHODIMP IsPreroll() override;
        STDMETHODIMP SetPreroll(BOOL b) override;
        STDMETHODIMP_(LONG) GetActualDataLength() override;
        STDMETHODIMP SetActualDataLength(LONG n) override;
        STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppmt) override;
        STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pmt) override;
        STDMETHODIMP IsDiscontinuity() override;
        STDMETHODIMP SetDiscontinuity(BOOL b) override;
        STDMETHODIMP GetMediaTime(LONGLONG* pStart, LONGLONG* pStop) override;
        STDMETHODIMP SetMediaTime(LONGLONG* pStart, LONGLONG* pStop) override;

    private:
        friend class CMemAllocator;

        explicit Sample(CMemAllocator* pAllocator);
        virtual ~Sample();

        // Makes the buffer for props (cbAlign >= 1, cbPrefix >= 0, cbBuffer >= 0); E_OUTOFMEMORY
        // when it cannot be had.
        HRESULT Init(const ALLOCATOR_PROPERTIES& props);
        // Fresh state for a hand-out: no flags, no data, no times, one reference.
        void Reset();

        CMemAllocator* const m_pAllocator; // not counted
        LONG m_cRef = 0;                   // 0 while in the free list
        Sample* m_pNext = nullptr;         // free-list link
        bool m_bSyncPoint = false;
        bool m_bPreroll = false;
        bool m_bDiscontinuity = false;
        REFERENCE_TIME m_tStart;
        REFERENCE_TIME m_tStop;
        LONGLONG m_tMediaStart;
        LONGLONG m_tMediaStop;
        LONG m_lActual = 0;
        BYTE* m_buf = nullptr;
        LONG m_buflen = 0;
        LONG m_off = 0;                 // start of the data area inside m_buf
        AM_MEDIA_TYPE* m_pmt = nullptr; // task-allocated, owned
    };

private:
    class Lock;

    CMemAllocator();
    virtual ~CMemAllocator();

    // Destroys every sample of the free list. Called with the lock held.
    void DestroyFreeList();

    LONG m_cRef = 1;
    HANDLE m_hCond;
    HANDLE m_hMutex;
    ALLOCATOR_PROPERTIES m_props = {0, 0, 1, 0};
    bool m_bCommitted = false;
    LONG m_cActive = -1; // samples out; -1 until properties are set
    Sample* m_samples = nullptr;
    LONG m_cWaiting = 0; // callers blocked in GetBuffer
};
