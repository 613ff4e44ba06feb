// The base of the platform's own filters and pins (async file source, file writer, presentation
// stand-in, MPEG-2 demultiplexer). Names others build on:
//
//   QevPlatform::BaseFilter      IBaseFilter (+ IAMFilterMiscFlags when MiscFlags() is not 0):
//                                reference count, one recursive lock (Lock()), state, clock,
//                                graph and event sink (held without a count: platform filters
//                                never keep their graph alive), pin enumeration from
//                                PinCount()/GetPin(), and the hooks OnActive/OnRun/OnPause/OnStop.
//   QevPlatform::BasePin         IPin: peer and media type of the connection, type enumeration
//                                from GetMediaType(i), the connection handshake; AddRef/Release
//                                go to the filter, which owns its pins.
//   QevPlatform::BaseOutputPin   a push output pin: allocator negotiation (the peer's allocator
//                                first, else the platform's) and the Deliver* helpers.
//   QevPlatform::BaseInputPin    a push input pin with IMemInputPin: allocator bookkeeping,
//                                flushing and end-of-stream state, CheckStreaming() for Receive.
//
// State changes: Pause/Run from Stopped call OnActive() (output pins commit their allocators)
// under the lock; Stop sets the state under the lock, then - without the lock, so streaming
// threads that need it can finish - decommits the output pins' allocators (waking threads blocked
// in GetBuffer) and calls OnStop(), which must not return before the filter's threads ended.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "dshow/comref.h"
#include "dshow/mediatype.h"
#include "qev/dshow.h"

namespace QevPlatform {

class BasePin;

class BaseFilter : public IBaseFilter, public IAMFilterMiscFlags {
public:
    BaseFilter(const CLSID& clsid);
    virtual ~BaseFilter();

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // IPersist
    STDMETHODIMP GetClassID(CLSID* pClassID) override;
    // IMediaFilter
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;
    // IBaseFilter
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;
    // IAMFilterMiscFlags
    STDMETHODIMP_(ULONG) GetMiscFlags() override { return MiscFlags(); }

    // The filter lock: guards state, pins' connections and what subclasses put under it.
    std::recursive_mutex& Lock() { return m_lock; }
    FILTER_STATE State() const { return m_state.load(); }
    bool IsStopped() const { return m_state.load() == State_Stopped; }
    REFERENCE_TIME StartTime() const { return m_tStart.load(); }
    // The graph's clock, or null. Take it under the lock.
    ComRef<IReferenceClock> Clock();
    // Posts an event to the graph; safe from any thread, with or without locks.
    HRESULT NotifyEvent(LONG code, LONG_PTR p1, LONG_PTR p2);
    const std::wstring& Name() const { return m_name; }

protected:
    virtual int PinCount() = 0;
    virtual BasePin* GetPin(int i) = 0;
    virtual ULONG MiscFlags() { return 0; }
    // Extra interfaces of the subclass; return E_NOINTERFACE for the rest.
    virtual HRESULT QueryExtraInterface(REFIID, void** ppv)
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // QueryExtraInterface of a filter with one extra interface, itf (identified by iid).
    template <class Itf> HRESULT QueryOneExtraInterface(REFIID riid, const IID& iid, Itf* itf, void** ppv)
    {
        if (riid != iid) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = itf;
        AddRef();
        return S_OK;
    }
    // Under the lock, when leaving Stopped.
    virtual HRESULT OnActive() { return S_OK; }
    // Under the lock, after the state became Running / Paused.
    virtual HRESULT OnRun(REFERENCE_TIME) { return S_OK; }
    virtual HRESULT OnPause() { return S_OK; }
    // Without the lock, after the state became Stopped and the allocators were decommitted:
    // end and join the filter's threads here.
    virtual void OnStop() {}

private:
    LONG volatile m_cRef = 0;
    CLSID m_clsid;
    std::recursive_mutex m_lock;
    std::atomic<FILTER_STATE> m_state{State_Stopped};
    std::atomic<REFERENCE_TIME> m_tStart{0}; // read by streaming threads without the lock
    ComRef<IReferenceClock> m_clock;
    IFilterGraph* m_graph = nullptr;               // not counted
    std::atomic<IMediaEventSink*> m_sink{nullptr}; // not counted
    std::wstring m_name;
};

class BasePin : public IPin {
public:
    BasePin(BaseFilter& filter, const wchar_t* name, PIN_DIRECTION dir);
    virtual ~BasePin() = default;

    // IUnknown: the filter owns the pin.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return m_filter.AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_filter.Release(); }
    // IPin
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** pPin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
    STDMETHODIMP QueryId(LPWSTR* Id) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
    STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    const std::wstring& Name() const { return m_name; }
    PIN_DIRECTION Direction() const { return m_dir; }
    bool IsConnected();
    // The peer, with a new reference (null when not connected).
    ComRef<IPin> Peer();
    // The connection's type; valid while connected, read it under the filter lock.
    const AM_MEDIA_TYPE& ConnectionType() const { return m_mt.Get(); }
    BaseFilter& Filter() { return m_filter; }

    // Called by BaseFilter around state changes.
    virtual HRESULT Active() { return S_OK; }
    virtual void Inactive() {}

protected:
    // S_OK when the pin can take the type.
    virtual HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) = 0;
    // The i-th preferred type into *pmt (owned by the caller); S_FALSE past the last.
    virtual HRESULT GetMediaType(int, AM_MEDIA_TYPE*) { return S_FALSE; }
    // Under the filter lock, with the peer and type set; a failure undoes the connection.
    virtual HRESULT CompleteConnect(IPin*) { return S_OK; }
    // Under the filter lock, before the peer and type are dropped.
    virtual void BreakConnect() {}

    // One attempt with a complete type, under the filter lock; undoes itself on failure.
    HRESULT TryConnect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt);
    // Under the filter lock: not yet connected, stopped, and the peer faces the other way.
    HRESULT CheckCanConnect(IPin* pPeer);
    HRESULT CheckConnectTarget(IPin* pPeer);

    BaseFilter& m_filter;
    REFERENCE_TIME m_segStart = 0, m_segStop = 0;
    double m_segRate = 1.0;

private:
    std::wstring m_name;
    PIN_DIRECTION m_dir;
    ComRef<IPin> m_peer;
    MediaType m_mt;
};

class BaseOutputPin : public BasePin {
public:
    BaseOutputPin(BaseFilter& filter, const wchar_t* name) : BasePin(filter, name, PINDIR_OUTPUT) {}

    HRESULT Active() override;
    void Inactive() override;

    // A free sample from the connection's allocator; waits for one (without the filter lock -
    // never call it holding the lock Stop needs).
    HRESULT GetDeliveryBuffer(IMediaSample** pp, DWORD flags = 0);
    HRESULT Deliver(IMediaSample* pSample);
    HRESULT DeliverEndOfStream();
    HRESULT DeliverBeginFlush();
    HRESULT DeliverEndFlush();
    HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

protected:
    // Fills in the sizes the pin wants and calls SetProperties on the allocator.
    virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) = 0;
    // Push pins need the peer's IMemInputPin and an allocator; pull pins override this.
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    void BreakConnect() override;

    ComRef<IMemInputPin> m_input;
    ComRef<IMemAllocator> m_allocator;
    // The allocator is the pin's own, not the peer's: the peer set no buffers of its own, so the
    // pin may hand it samples over memory it holds anyway (see CreateBorrowedSample).
    bool m_ownAllocator = false;
};

class BaseInputPin : public BasePin, public IMemInputPin {
public:
    BaseInputPin(BaseFilter& filter, const wchar_t* name) : BasePin(filter, name, PINDIR_INPUT) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return m_filter.AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_filter.Release(); }

    // IPin
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP EndOfStream() override;
    // IMemInputPin
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
    STDMETHODIMP Receive(IMediaSample* pSample) override = 0;
    STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) override;
    STDMETHODIMP ReceiveCanBlock() override { return S_OK; }

    void Inactive() override;
    bool IsFlushing() const { return m_flushing.load(); }
    bool AtEndOfStream() const { return m_eos.load(); }

protected:
    // Receive's checks: stopped gives VFW_E_WRONG_STATE, flushing S_FALSE, after end of stream
    // VFW_E_SAMPLE_REJECTED_EOS; null sample E_POINTER.
    HRESULT CheckStreaming(IMediaSample* pSample);
    void BreakConnect() override;

    std::atomic<bool> m_flushing{false};
    std::atomic<bool> m_eos{false};
    std::mutex m_allocLock;
    ComRef<IMemAllocator> m_allocator;
};

} // namespace QevPlatform
