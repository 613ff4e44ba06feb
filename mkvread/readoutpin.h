// The output pin shared by the two Matroska reading filters, the splitter (Riftel) and the
// source filter (Fontar): one pin per supported track, owning the track's parser stream.
//
// Pin: IPin and IMediaSeeking. Connect offers the stream's one media type and negotiates an
// allocator with the downstream IMemInputPin (the downstream's own, else a CMemAllocator).
// Thread: while the filter is paused or running, one delivery thread per connected pin gets a
// buffer, has the stream fill it under the filter lock (all but the frame's bytes, which it
// copies from the segment's reader after giving the lock up: that reader must take SyncRead
// from several threads at once), reads and parses the blocks of the cluster ahead of it, when
// no pin has yet, also without the lock, and delivers the sample with Receive without the lock; at the end of the track it sends EndOfStream. A fill that fails (a damaged cluster, a
// failed read) posts EC_ERRORABORT through the filter and sends EndOfStream, so the graph ends
// instead of waiting for ever. Seeking: SetPositions stops the thread with a downstream flush,
// repositions the stream through the filter's seek cache (so every pin sent the same position
// starts from the same cluster) and starts the thread again while the filter streams.
//
// Lock order: a pin's thread-control mutex, then the filter lock. Whoever stops a thread (the
// filter's Stop or a seek) holds the thread-control mutex and takes the thread handle under the
// filter lock, so no two callers ever join one thread, and a seek that overlaps a Stop restarts
// nothing once the filter has stopped streaming.
//
// The concrete pin (Riftel::Outpin, Fontar::Outpin) derives from MkvOutpin<Pin, Filter> and
// supplies, called as Pin::...:
//   AddRef, Release, QueryInternalConnections   the pin kind's counting and internal links
//   HRESULT OnUnderflow(MkvFilterLock& lock)    the stream's next block is not loaded yet (lock
//                                               held): S_OK to fill again with the lock held,
//                                               S_FALSE to end quietly (stopped), a failure to
//                                               end the stream with an error
//   void OnThreadStart()                        before a delivery thread is created (lock held)
//   void OnThreadStop()                         before the downstream flush that ends one
//   void OnThreadJoined()                       after it has ended
//   DWORD SeekJoinTimeout()                     how long a seek waits for the thread to end
// and the filter (see mkvread/readpin.h for the base's needs), called with the filter lock held
// unless said:
//   bool IsStreaming() const                    delivery threads may run (paused or running,
//                                               and not on the way to Stopped)
//   MkvSeekCache& SeekCache()
//   bool CanCacheSeek(Cluster* pBase) const     a seek result other pins may share
//   void ReportError(HRESULT hr)                EC_ERRORABORT, once per start of the filter;
//                                               lock not held (it takes the lock itself)
//
// A stream that fails posts EC_ERRORABORT before its EndOfStream: the stand-in renderers complete
// on EndOfStream, and an application that stops at the graph's completion must still find the
// error queued ahead of it.
#pragma once

#include <climits>
#include <mutex>
#include <utility>

#include "common/cmemallocator.h"
#include "mkvread/readpin.h"
#include "parser/mkvparserstream.h"

namespace Qev {

// The filter's record of its latest seek, shared by its pins: the position asked for, its
// positioning, the base cluster it found and an entry number. A pin uses an entry once; asked
// again (a second relative seek, say) it computes a new one.
struct MkvSeekCache {
    LONGLONG m_seekTime = LLONG_MIN; // LLONG_MIN: no entry
    DWORD m_seekFlags = 0;
    MkvParser::Cluster* m_pSeekBase = nullptr;
    ULONG m_serial = 0;

    void Clear()
    {
        m_seekTime = LLONG_MIN;
        m_seekFlags = 0;
        m_pSeekBase = nullptr;
    }
};

template <class Pin, class Filter> class MkvOutpin : public MkvPin<Filter>, public IMediaSeeking {
    using Base = MkvPin<Filter>;
    using Stream = MkvParser::Stream;
    using Cluster = MkvParser::Cluster;

public:
    MkvOutpin(Filter* pFilter, Stream* pStream) : Base(pFilter, PINDIR_OUTPUT, pStream->GetPinId()), m_pStream(pStream)
    {
        const HRESULT hr = m_pStream->ListMediaTypes(this->m_preferred);
        QEV_ASSERT(SUCCEEDED(hr));
    }
    ~MkvOutpin() override
    {
        QEV_ASSERT(!m_hThread && !m_pAllocator && !m_pInputPin);
        delete m_pStream;
    }

    Stream* GetStream() const { return m_pStream; }

    // ---- IUnknown (counting is the concrete pin's)

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IPin)
            *ppv = static_cast<IPin*>(this);
        else if (riid == IID_IMediaSeeking)
            *ppv = static_cast<IMediaSeeking*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        Self()->AddRef();
        return S_OK;
    }

    // ---- IPin

    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override
    {
        if (!pReceivePin)
            return E_POINTER;
        ComPtr<IMemInputPin> pInputPin;
        HRESULT hr = pReceivePin->QueryInterface(IID_IMemInputPin, pInputPin.AsOut());
        if (FAILED(hr))
            return hr;
        MkvFilterLock lock;
        hr = lock.Seize(this->m_pFilter->LockHandle());
        if (FAILED(hr))
            return hr;
        if (!m_pStream)
            return E_FAIL;
        if (!this->m_pFilter->IsStopped())
            return VFW_E_NOT_STOPPED;
        if (this->m_pPinConnection)
            return VFW_E_ALREADY_CONNECTED;
        this->m_connection_mtv.Clear();

        if (!pmt) {
            hr = VFW_E_NO_ACCEPTABLE_TYPES;
            for (ULONG i = 0; i < this->m_preferred.Size(); ++i) {
                if (SUCCEEDED(pReceivePin->ReceiveConnection(this, &this->m_preferred[i]))) {
                    hr = this->m_connection_mtv.Add(this->m_preferred[i]);
                    if (FAILED(hr))
                        pReceivePin->Disconnect();
                    break;
                }
            }
            if (FAILED(hr))
                return hr;
        } else {
            if (m_pStream->QueryAccept(pmt) != S_OK)
                return VFW_E_TYPE_NOT_ACCEPTED;
            hr = pReceivePin->ReceiveConnection(this, pmt);
            if (FAILED(hr))
                return hr;
            hr = this->m_connection_mtv.Add(*pmt);
            if (FAILED(hr)) {
                pReceivePin->Disconnect();
                return hr;
            }
        }

        ComPtr<IMemAllocator> pAllocator;
        hr = NegotiateAllocator(pInputPin.Get(), pAllocator);
        if (FAILED(hr)) {
            // The downstream pin has accepted the connection already; it must not stay half
            // connected to a pin that is not.
            pReceivePin->Disconnect();
            this->m_connection_mtv.Clear();
            return hr;
        }
        this->m_pPinConnection = ComPtr<IPin>(pReceivePin);
        m_pAllocator = std::move(pAllocator);
        m_pInputPin = std::move(pInputPin);
        return S_OK;
    }

    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
    STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_UNEXPECTED; }

    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override
    {
        if (!pmt)
            return E_INVALIDARG;
        return m_pStream ? m_pStream->QueryAccept(pmt) : S_FALSE;
    }

    HRESULT GetName(PIN_INFO& info) override
    {
        CopyName(info.achName, m_pStream ? m_pStream->GetPinName() : this->m_id);
        return S_OK;
    }

    HRESULT OnDisconnect() override
    {
        m_pInputPin.Reset();
        m_pAllocator.Reset();
        return S_OK;
    }

    // ---- Operations for the filter

    // Filter leaving Stopped, lock held: S_FALSE for an unconnected pin.
    HRESULT Start()
    {
        QEV_ASSERT(!m_hThread);
        if (!this->m_pPinConnection)
            return S_FALSE;
        const HRESULT hr = m_pAllocator->Commit();
        QEV_ASSERT(SUCCEEDED(hr));
        StartThread();
        return S_OK;
    }

    // Filter's Stop, lock not held: decommits the allocator, so a pending or later GetBuffer
    // fails, then ends the thread with a downstream flush and waits for it.
    void Stop()
    {
        std::lock_guard<std::mutex> ctl(m_threadControl);
        {
            MkvFilterLock lock;
            const HRESULT hr = lock.Seize(this->m_pFilter->LockHandle());
            QEV_ASSERT(SUCCEEDED(hr));
            if (!this->m_pPinConnection)
                return;
        }
        const HRESULT hr = m_pAllocator->Decommit();
        QEV_ASSERT(SUCCEEDED(hr));
        StopThread(INFINITE);
    }

    // Whether the delivery thread exists (lock held).
    bool HasThread() const { return m_hThread != nullptr; }

    // ---- IMediaSeeking

    STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override
    {
        if (!pCapabilities)
            return E_POINTER;
        *pCapabilities = s_caps;
        return S_OK;
    }
    STDMETHODIMP CheckCapabilities(DWORD* pCapabilities) override
    {
        if (!pCapabilities)
            return E_POINTER;
        const DWORD asked = *pCapabilities;
        if (asked == 0)
            return E_INVALIDARG;
        *pCapabilities = asked & s_caps;
        if (*pCapabilities == 0)
            return E_FAIL;
        return *pCapabilities == asked ? S_OK : S_FALSE;
    }
    STDMETHODIMP IsFormatSupported(const GUID* pFormat) override
    {
        if (!pFormat)
            return E_POINTER;
        return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
    }
    STDMETHODIMP QueryPreferredFormat(GUID* pFormat) override
    {
        if (!pFormat)
            return E_POINTER;
        *pFormat = TIME_FORMAT_MEDIA_TIME;
        return S_OK;
    }
    STDMETHODIMP GetTimeFormat(GUID* pFormat) override { return QueryPreferredFormat(pFormat); }
    STDMETHODIMP IsUsingTimeFormat(const GUID* pFormat) override
    {
        if (!pFormat)
            return E_INVALIDARG;
        return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
    }
    STDMETHODIMP SetTimeFormat(const GUID* pFormat) override
    {
        return pFormat && *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
    }
    STDMETHODIMP GetDuration(LONGLONG* pDuration) override
    {
        return ReadPosition(pDuration, [](Stream* s) { return s->GetDuration(); });
    }
    STDMETHODIMP GetStopPosition(LONGLONG* pStop) override
    {
        return ReadPosition(pStop, [](Stream* s) { return s->GetStopTime(); });
    }
    STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override
    {
        return ReadPosition(pCurrent, [](Stream* s) { return s->GetCurrentTime(); });
    }
    STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                   const GUID* pSourceFormat) override
    {
        if (!pTarget)
            return E_POINTER;
        if ((pTargetFormat && *pTargetFormat != TIME_FORMAT_MEDIA_TIME) ||
            (pSourceFormat && *pSourceFormat != TIME_FORMAT_MEDIA_TIME) || Source < 0)
            return E_INVALIDARG;
        *pTarget = Source;
        return S_OK;
    }

    STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override
    {
        const DWORD currentPos = dwCurrentFlags & AM_SEEKING_PositioningBitsMask;
        const DWORD stopPos = dwStopFlags & AM_SEEKING_PositioningBitsMask;
        std::lock_guard<std::mutex> ctl(m_threadControl);
        MkvFilterLock lock;
        HRESULT hr = lock.Seize(this->m_pFilter->LockHandle());
        if (FAILED(hr))
            return hr;
        if (!m_pStream)
            return E_FAIL;
        if (!this->m_pPinConnection)
            return VFW_E_NOT_CONNECTED;

        if (currentPos == AM_SEEKING_NoPositioning) {
            if (dwCurrentFlags & AM_SEEKING_ReturnTime) {
                if (!pCurrent)
                    return E_POINTER;
                *pCurrent = m_pStream->GetCurrentTime();
            }
            if (stopPos == AM_SEEKING_NoPositioning) {
                if (dwStopFlags & AM_SEEKING_ReturnTime) {
                    if (!pStop)
                        return E_POINTER;
                    *pStop = m_pStream->GetStopTime();
                }
                return S_FALSE;
            }
            if (!pStop)
                return E_INVALIDARG;
            m_pStream->SeekStop(dwStopFlags, *pStop);
            if (dwStopFlags & AM_SEEKING_ReturnTime)
                *pStop = m_pStream->GetStopTime();
            return S_OK;
        }

        if (currentPos == AM_SEEKING_IncrementalPositioning || !pCurrent)
            return E_INVALIDARG;
        if (stopPos != AM_SEEKING_NoPositioning && !pStop)
            return E_INVALIDARG;
        if (stopPos == AM_SEEKING_NoPositioning && (dwStopFlags & AM_SEEKING_ReturnTime) && !pStop)
            return E_POINTER;
        if (*pCurrent == LLONG_MIN)
            return E_INVALIDARG;

        if (this->m_pFilter->IsStreaming()) {
            lock.Release();
            hr = StopThread(Self()->SeekJoinTimeout());
            if (FAILED(hr))
                return hr; // the thread is still there, the downstream pin still flushing
            hr = lock.Seize(this->m_pFilter->LockHandle());
            QEV_ASSERT(SUCCEEDED(hr));
        }
        // Stop may have detached nothing, but the input may have gone meanwhile (splitter).
        if (!m_pStream)
            return E_FAIL;

        auto& cache = this->m_pFilter->SeekCache();
        if (cache.m_seekTime != LLONG_MIN && cache.m_seekTime == *pCurrent && cache.m_seekFlags == currentPos &&
            m_usedSeek != cache.m_serial) {
            m_pStream->SeekToBase(cache.m_pSeekBase);
            m_usedSeek = cache.m_serial;
        } else {
            Cluster* pBase = m_pStream->SeekCurrent(dwCurrentFlags, *pCurrent);
            if (this->m_pFilter->CanCacheSeek(pBase)) {
                cache.m_seekTime = *pCurrent;
                cache.m_seekFlags = currentPos;
                cache.m_pSeekBase = pBase;
                m_usedSeek = ++cache.m_serial;
            } else {
                cache.Clear();
                m_usedSeek = 0;
            }
        }
        if (stopPos == AM_SEEKING_NoPositioning)
            m_pStream->ClearStop();
        else
            m_pStream->SeekStop(dwStopFlags, *pStop);
        if (dwCurrentFlags & AM_SEEKING_ReturnTime)
            *pCurrent = m_pStream->GetCurrentTime();
        if ((dwStopFlags & AM_SEEKING_ReturnTime) && pStop)
            *pStop = m_pStream->GetStopTime();
        if (this->m_pFilter->IsStreaming() && !m_hThread)
            StartThread();
        return S_OK;
    }

    STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override
    {
        MkvFilterLock lock;
        const HRESULT hr = lock.Seize(this->m_pFilter->LockHandle());
        if (FAILED(hr))
            return hr;
        if (!m_pStream)
            return E_FAIL;
        if (pCurrent)
            *pCurrent = m_pStream->GetCurrentTime();
        if (pStop)
            *pStop = m_pStream->GetStopTime();
        return S_OK;
    }

    STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override
    {
        if (pEarliest)
            *pEarliest = 0;
        if (!pLatest)
            return E_POINTER;
        MkvFilterLock lock;
        const HRESULT hr = lock.Seize(this->m_pFilter->LockHandle());
        if (FAILED(hr))
            return hr;
        if (!m_pStream)
            return E_FAIL;
        return m_pStream->GetAvailable(pLatest);
    }

    STDMETHODIMP SetRate(double dRate) override
    {
        if (dRate == 1.0)
            return S_OK;
        return dRate <= 0 ? E_INVALIDARG : E_NOTIMPL;
    }
    STDMETHODIMP GetRate(double* pdRate) override
    {
        if (!pdRate)
            return E_POINTER;
        *pdRate = 1.0;
        return S_OK;
    }
    STDMETHODIMP GetPreroll(LONGLONG* pllPreroll) override
    {
        if (!pllPreroll)
            return E_POINTER;
        *pllPreroll = 0;
        return S_OK;
    }

protected:
    static constexpr DWORD s_caps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards |
                                    AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanGetCurrentPos |
                                    AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;

    // Forgets the stream (splitter, when its input disconnects). Lock held, no thread.
    void DeleteStream()
    {
        QEV_ASSERT(!m_hThread);
        this->m_preferred.Clear();
        delete m_pStream;
        m_pStream = nullptr;
    }

    // Back to the start of the track (source filter, after Stop). Takes the lock.
    void ResetStream()
    {
        MkvFilterLock lock;
        const HRESULT hr = lock.Seize(this->m_pFilter->LockHandle());
        QEV_ASSERT(SUCCEEDED(hr));
        if (m_pStream)
            m_pStream->Reset();
    }

    Stream* m_pStream; // owned
    ComPtr<IMemAllocator> m_pAllocator;
    ComPtr<IMemInputPin> m_pInputPin;
    HANDLE m_hThread = nullptr;

private:
    Pin* Self() { return static_cast<Pin*>(this); }

    template <class Get> HRESULT ReadPosition(LONGLONG* p, Get get)
    {
        if (!p)
            return E_POINTER;
        MkvFilterLock lock;
        const HRESULT hr = lock.Seize(this->m_pFilter->LockHandle());
        if (FAILED(hr))
            return hr;
        if (!m_pStream)
            return E_FAIL;
        *p = get(m_pStream);
        return S_OK;
    }

    // Lock held: the downstream's allocator (or a CMemAllocator) sized for the stream.
    HRESULT NegotiateAllocator(IMemInputPin* pInputPin, ComPtr<IMemAllocator>& pAllocator)
    {
        HRESULT hr = pInputPin->GetAllocator(pAllocator.GetAddressOf());
        if (FAILED(hr) || !pAllocator) {
            hr = CMemAllocator::CreateInstance(pAllocator.GetAddressOf());
            if (FAILED(hr))
                return VFW_E_NO_ALLOCATOR;
        }
        ALLOCATOR_PROPERTIES request = {-1, -1, -1, -1};
        pInputPin->GetAllocatorRequirements(&request);
        hr = m_pStream->AdjustAllocatorProperties(request);
        if (FAILED(hr))
            return hr;
        ALLOCATOR_PROPERTIES actual = {};
        hr = pAllocator->SetProperties(&request, &actual);
        if (FAILED(hr))
            return hr;
        hr = pInputPin->NotifyAllocator(pAllocator.Get(), FALSE);
        if (FAILED(hr) && hr != E_NOTIMPL)
            return hr;
        return S_OK;
    }

    // Lock held, no thread.
    void StartThread()
    {
        QEV_ASSERT(!m_hThread);
        Self()->OnThreadStart();
        m_hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &MkvOutpin::ThreadMain, this, 0, nullptr));
        QEV_ASSERT(m_hThread);
    }

    // Lock not held, thread-control mutex held. Ends the thread with a downstream flush and waits
    // up to timeout ms: VFW_E_TIMEOUT leaves the handle in place and the downstream flushing.
    HRESULT StopThread(DWORD timeout)
    {
        HANDLE hThread;
        ComPtr<IPin> pPeer;
        {
            MkvFilterLock lock;
            const HRESULT hr = lock.Seize(this->m_pFilter->LockHandle());
            QEV_ASSERT(SUCCEEDED(hr));
            hThread = std::exchange(m_hThread, nullptr);
            pPeer = this->m_pPinConnection;
        }
        if (!hThread)
            return S_OK;
        Self()->OnThreadStop();
        HRESULT hr = pPeer->BeginFlush();
        QEV_ASSERT(SUCCEEDED(hr));
        const DWORD w = WaitForSingleObject(hThread, timeout);
        if (w == WAIT_TIMEOUT) {
            MkvFilterLock lock;
            hr = lock.Seize(this->m_pFilter->LockHandle());
            QEV_ASSERT(SUCCEEDED(hr));
            m_hThread = hThread;
            return VFW_E_TIMEOUT;
        }
        QEV_ASSERT(w == WAIT_OBJECT_0);
        CloseHandle(hThread);
        hr = pPeer->EndFlush();
        QEV_ASSERT(SUCCEEDED(hr));
        Self()->OnThreadJoined();
        return S_OK;
    }

    static unsigned ThreadMain(void* p)
    {
        static_cast<MkvOutpin*>(p)->Deliver();
        return 0;
    }

    // The delivery loop. The connection's objects do not change while a thread exists.
    void Deliver()
    {
        for (;;) {
            IMediaSample* pSample = nullptr;
            if (m_pAllocator->GetBuffer(&pSample, nullptr, nullptr, 0) != S_OK || !pSample)
                return;
            MkvParser::FrameCopy copy;
            Cluster* pAhead = nullptr;
            HRESULT hr = Fill(pSample, copy, pAhead);
            // The frame's bytes are copied without the lock, so that the pins copy at once.
            if (hr == S_OK && copy.size > 0) {
                hr = MkvParser::FrameReadResult(copy.pReader->SyncRead(copy.offset, copy.size, copy.dest));
            }
            if (pAhead)
                ParseAhead(pAhead);
            if (hr != S_OK) {
                pSample->Release();
                if (FAILED(hr))
                    this->m_pFilter->ReportError(hr);
                if (hr != s_stopped)
                    this->m_pPinConnection->EndOfStream();
                return;
            }
            const HRESULT hrReceive = m_pInputPin->Receive(pSample);
            pSample->Release();
            if (hrReceive != S_OK)
                return;
        }
    }

    // Stopped while waiting: end without EndOfStream.
    static constexpr HRESULT s_stopped = static_cast<HRESULT>(0x00000002);

    // S_OK filled (but for the bytes copy names), S_FALSE end of stream, s_stopped, or the
    // failure that ends the stream.
    HRESULT Fill(IMediaSample* pSample, MkvParser::FrameCopy& copy, Cluster*& pAhead)
    {
        MkvFilterLock lock;
        HRESULT hr = lock.Seize(this->m_pFilter->LockHandle());
        if (FAILED(hr))
            return hr;
        for (;;) {
            hr = m_pStream->FillNextSample(pSample, &copy);
            if (hr == S_OK)
                pAhead = m_pStream->ClaimClusterAhead();
            if (hr != VFW_E_BUFFER_UNDERFLOW)
                return hr;
            hr = Self()->OnUnderflow(lock);
            if (hr == S_FALSE)
                return s_stopped;
            if (FAILED(hr))
                return hr;
        }
    }

    // Reads and parses the blocks of a cluster this thread claimed without the lock, then takes
    // the lock to hand them over: the cluster walk, the largest piece of work under the lock,
    // no longer holds up the other pins. A lock that cannot be had leaves the claim standing;
    // the cluster is then loaded under the lock when a pin reaches it, as any other.
    void ParseAhead(Cluster* pCluster)
    {
        Cluster::Parsed parsed;
        pCluster->ParseApart(parsed);
        MkvFilterLock lock;
        if (SUCCEEDED(lock.Seize(this->m_pFilter->LockHandle())))
            pCluster->Adopt(parsed);
    }

    std::mutex m_threadControl; // held by whoever stops or restarts this pin's thread
    ULONG m_usedSeek = 0;       // the seek-cache entry this pin used last
};

} // namespace Qev
