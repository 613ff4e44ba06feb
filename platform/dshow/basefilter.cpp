// The base of the platform's own filters and pins.
#include "dshow/basefilter.h"

#include <vector>

#include "dshow/enums.h"
#include "dshow/memallocator.h"

namespace QevPlatform {

using PinEnum = ComEnum<IEnumPins, IPin, IID_IEnumPins>;

namespace {
// Copies at most cap - 1 characters and always terminates, so a long name is cut rather than
// overrunning the fixed array. With a cap of 128, a 200-character name yields 127 characters and a
// terminator at index 127. cap must be at least 1, since cap - 1 would wrap at zero.
void CopyName(WCHAR* dst, size_t cap, const std::wstring& src)
{
    size_t n = std::min(src.size(), cap - 1);
    std::wmemcpy(dst, src.data(), n);
    dst[n] = 0;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// BaseFilter

BaseFilter::BaseFilter(const CLSID& clsid) : m_clsid(clsid) {}

BaseFilter::~BaseFilter() = default;

STDMETHODIMP BaseFilter::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    // These four interfaces form one inheritance chain, so a single IBaseFilter pointer serves
    // them all and IUnknown always yields the same address, as COM identity requires.
    if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter || riid == IID_IBaseFilter) {
        *ppv = static_cast<IBaseFilter*>(this);
    } else if (riid == IID_IAMFilterMiscFlags && MiscFlags() != 0) {
        *ppv = static_cast<IAMFilterMiscFlags*>(this);
    } else {
        // Returned as is, without passing the AddRef below, so an override that hands out a
        // pointer must count the reference itself.
        return QueryExtraInterface(riid, ppv);
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) BaseFilter::AddRef()
{
    return InterlockedIncrement(&m_cRef);
}

STDMETHODIMP_(ULONG) BaseFilter::Release()
{
    // The count is kept in a local because the member no longer exists once the object deletes
    // itself.
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0)
        delete this;
    return n;
}

STDMETHODIMP BaseFilter::GetClassID(CLSID* pClassID)
{
    if (!pClassID)
        return E_POINTER;
    *pClassID = m_clsid;
    return S_OK;
}

STDMETHODIMP BaseFilter::Stop()
{
    {
        std::lock_guard lock(m_lock);
        if (m_state == State_Stopped)
            return S_OK;
        m_state = State_Stopped;
    }
    // Decommitting first wakes streaming threads blocked for a buffer; the lock is not held, so
    // a thread that needs it to finish its current step can.
    for (int i = 0, n = PinCount(); i < n; ++i)
        GetPin(i)->Inactive();
    // Runs after every pin has gone inactive and, like the pin calls, without the filter lock held
    // by this method.
    OnStop();
    return S_OK;
}

STDMETHODIMP BaseFilter::Pause()
{
    std::lock_guard lock(m_lock);
    // Only a stopped filter needs its pins activated. Coming from running, they are already active
    // and just the state and OnPause follow.
    if (m_state == State_Stopped) {
        for (int i = 0, n = PinCount(); i < n; ++i) {
            HRESULT hr = GetPin(i)->Active();
            if (FAILED(hr))
                return hr;
        }
        // Pins come first, so the allocators of connected output pins are committed by the time
        // OnActive runs.
        HRESULT hr = OnActive();
        if (FAILED(hr))
            return hr;
    }
    m_state = State_Paused;
    return OnPause();
}

STDMETHODIMP BaseFilter::Run(REFERENCE_TIME tStart)
{
    std::lock_guard lock(m_lock);
    // A direct start from stopped goes through Pause, so Active, OnActive and OnPause have all run
    // before OnRun. Pause takes m_lock again on this thread, so the lock must be recursive.
    if (m_state == State_Stopped) {
        HRESULT hr = Pause();
        if (FAILED(hr))
            return hr;
    }
    m_tStart = tStart;
    m_state = State_Running;
    return OnRun(tStart);
}

// The state is read atomically without the lock, so a query does not wait behind a Pause or Run in
// progress. The timeout is ignored.
STDMETHODIMP BaseFilter::GetState(DWORD, FILTER_STATE* State)
{
    if (!State)
        return E_POINTER;
    *State = m_state.load();
    return S_OK;
}

STDMETHODIMP BaseFilter::SetSyncSource(IReferenceClock* pClock)
{
    std::lock_guard lock(m_lock);
    m_clock = ComRef<IReferenceClock>(pClock);
    return S_OK;
}

STDMETHODIMP BaseFilter::GetSyncSource(IReferenceClock** pClock)
{
    if (!pClock)
        return E_POINTER;
    std::lock_guard lock(m_lock);
    m_clock.CopyTo(pClock);
    return S_OK;
}

// Returns a reference of its own, so the caller can go on using the clock after the lock is
// released, even if SetSyncSource replaces it meanwhile.
ComRef<IReferenceClock> BaseFilter::Clock()
{
    std::lock_guard lock(m_lock);
    return m_clock;
}

STDMETHODIMP BaseFilter::EnumPins(IEnumPins** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    // The enumerator works on a snapshot taken under the lock. Pins added or removed later do not
    // show up in it.
    std::vector<ComRef<IPin>> pins;
    {
        std::lock_guard lock(m_lock);
        for (int i = 0, n = PinCount(); i < n; ++i)
            pins.emplace_back(GetPin(i));
    }
    return PinEnum::Create(std::move(pins), ppEnum);
}

STDMETHODIMP BaseFilter::FindPin(LPCWSTR Id, IPin** ppPin)
{
    if (!Id || !ppPin)
        return E_POINTER;
    *ppPin = nullptr;
    std::lock_guard lock(m_lock);
    for (int i = 0, n = PinCount(); i < n; ++i) {
        BasePin* p = GetPin(i);
        // The id of a pin is its name, matching what BasePin::QueryId hands out. The first match
        // in index order wins, so names should be unique within a filter.
        if (p->Name() == Id) {
            *ppPin = p;
            p->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP BaseFilter::QueryFilterInfo(FILTER_INFO* pInfo)
{
    if (!pInfo)
        return E_POINTER;
    std::lock_guard lock(m_lock);
    CopyName(pInfo->achName, MAX_FILTER_NAME, m_name);
    pInfo->pGraph = m_graph;
    // The caller receives a counted graph pointer and must release it, although the filter itself
    // holds the graph uncounted.
    if (m_graph)
        m_graph->AddRef();
    return S_OK;
}

STDMETHODIMP BaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName)
{
    std::lock_guard lock(m_lock);
    // Stored without a reference because the graph holds references to its filters, and counting
    // back would create a cycle that never frees. A null pGraph, passed when the filter leaves,
    // clears both the graph and the sink.
    m_graph = pGraph;
    m_name = pName ? pName : L"";
    IMediaEventSink* sink = nullptr;
    if (pGraph && SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink))))
        sink->Release(); // held without a count, as the graph pointer itself
    m_sink = sink;
    return S_OK;
}

STDMETHODIMP BaseFilter::QueryVendorInfo(LPWSTR* pVendorInfo)
{
    if (pVendorInfo)
        *pVendorInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT BaseFilter::NotifyEvent(LONG code, LONG_PTR p1, LONG_PTR p2)
{
    // Loaded once, so the null test and the call use the same pointer even if JoinFilterGraph
    // changes m_sink in between. No filter lock is taken here.
    IMediaEventSink* sink = m_sink.load();
    return sink ? sink->Notify(code, p1, p2) : E_NOTIMPL;
}

// ---------------------------------------------------------------------------------------------
// BasePin

BasePin::BasePin(BaseFilter& filter, const wchar_t* name, PIN_DIRECTION dir)
    : m_filter(filter), m_name(name), m_dir(dir)
{
}

STDMETHODIMP BasePin::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPin) {
        *ppv = static_cast<IPin*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

bool BasePin::IsConnected()
{
    std::lock_guard lock(m_filter.Lock());
    return static_cast<bool>(m_peer);
}

ComRef<IPin> BasePin::Peer()
{
    std::lock_guard lock(m_filter.Lock());
    return m_peer;
}

// Reads m_peer directly, so the caller must already hold the filter lock, as Connect and
// ReceiveConnection do.
HRESULT BasePin::CheckCanConnect(IPin* pPeer)
{
    if (m_peer)
        return VFW_E_ALREADY_CONNECTED;
    if (!m_filter.IsStopped())
        return VFW_E_NOT_STOPPED;
    return CheckConnectTarget(pPeer);
}

HRESULT BasePin::CheckConnectTarget(IPin* pPeer)
{
    PIN_DIRECTION d;
    HRESULT hr = pPeer->QueryDirection(&d);
    if (FAILED(hr))
        return hr;
    // Two outputs or two inputs cannot be joined; the directions must differ.
    if (d == m_dir)
        return VFW_E_INVALID_DIRECTION;
    return S_OK;
}

// One attempt with a complete type: our check, the peer's ReceiveConnection, then our own
// completion, undoing the peer's side when that fails.
HRESULT BasePin::TryConnect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt)
{
    // Anything but S_OK counts as a refusal, so a CheckMediaType that returns S_FALSE also rejects
    // the type.
    if (CheckMediaType(pmt) != S_OK)
        return VFW_E_TYPE_NOT_ACCEPTED;
    HRESULT hr = m_mt.Set(pmt);
    if (FAILED(hr))
        return hr;
    // Type and peer are recorded before the peer is called, so they are already in place if it
    // queries this pin from inside ReceiveConnection.
    m_peer = ComRef<IPin>(pReceivePin);
    hr = pReceivePin->ReceiveConnection(this, pmt);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pReceivePin);
        if (SUCCEEDED(hr))
            return S_OK;
        // Only reached when the peer had accepted. Our half is broken first, then the peer is told
        // to drop its own; a peer that refused the connection has nothing for us to undo.
        BreakConnect();
        pReceivePin->Disconnect();
    }
    m_peer.Reset();
    m_mt.Reset();
    return hr;
}

STDMETHODIMP BasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt)
{
    if (!pReceivePin)
        return E_POINTER;
    // Connections are started from the output side; input pins take part through
    // ReceiveConnection.
    if (m_dir != PINDIR_OUTPUT)
        return E_UNEXPECTED;
    std::lock_guard lock(m_filter.Lock());
    HRESULT hr = CheckCanConnect(pReceivePin);
    if (FAILED(hr))
        return hr;

    // GUID_NULL in any of the three fields is a wildcard. A video major type with a null subtype,
    // for example, is partial and goes through the candidate search below, while a complete type
    // gets exactly one attempt.
    const bool complete =
        pmt && pmt->majortype != GUID_NULL && pmt->subtype != GUID_NULL && pmt->formattype != GUID_NULL;
    if (complete)
        return TryConnect(pReceivePin, pmt);

    // Remains the answer when no candidate passes the partial-type filter, so that no attempt was
    // made at all.
    HRESULT last = VFW_E_NO_ACCEPTABLE_TYPES;
    // True once a candidate connected; a failure is kept as the answer if nothing does.
    auto tryType = [&](const MediaType& mt) {
        if (!MatchesPartialType(mt.Get(), pmt))
            return false;
        // hr is the variable of the enclosing method, which is how the success code reaches the
        // return statements in the loops below.
        hr = TryConnect(pReceivePin, &mt.Get());
        if (SUCCEEDED(hr))
            return true;
        last = hr;
        return false;
    };
    // Our own types first, then the peer's.
    for (int i = 0;; ++i) {
        MediaType mt;
        // The first index that does not give S_OK ends the list, so GetMediaType must number its
        // types from 0 without gaps.
        if (GetMediaType(i, &mt.Get()) != S_OK)
            break;
        if (tryType(mt))
            return hr;
    }
    ComRef<IEnumMediaTypes> types;
    if (SUCCEEDED(pReceivePin->EnumMediaTypes(types.Out())) && types) {
        AM_MEDIA_TYPE* p = nullptr;
        ULONG got = 0;
        while (types->Next(1, &p, &got) == S_OK && got == 1) {
            MediaType mt;
            // The type is copied and the enumerator's allocation freed at once, before the result
            // is tested, so neither the error return nor a successful match leaks it.
            HRESULT setHr = mt.Set(p);
            DeleteMediaType(p);
            if (FAILED(setHr))
                return setHr;
            if (tryType(mt))
                return hr;
        }
    }
    return last;
}

STDMETHODIMP BasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt)
{
    if (!pConnector || !pmt)
        return E_POINTER;
    if (m_dir != PINDIR_INPUT)
        return E_UNEXPECTED;
    std::lock_guard lock(m_filter.Lock());
    HRESULT hr = CheckCanConnect(pConnector);
    if (FAILED(hr))
        return hr;
    if (CheckMediaType(pmt) != S_OK)
        return VFW_E_TYPE_NOT_ACCEPTED;
    hr = m_mt.Set(pmt);
    if (FAILED(hr))
        return hr;
    m_peer = ComRef<IPin>(pConnector);
    hr = CompleteConnect(pConnector);
    // The connector only resets its own side when this call fails, so everything set here has to
    // be undone here.
    if (FAILED(hr)) {
        BreakConnect();
        m_peer.Reset();
        m_mt.Reset();
    }
    return hr;
}

STDMETHODIMP BasePin::Disconnect()
{
    std::lock_guard lock(m_filter.Lock());
    if (!m_filter.IsStopped())
        return VFW_E_NOT_STOPPED;
    // Not being connected is no error, so disconnecting twice is harmless and the second call
    // gives S_FALSE.
    if (!m_peer)
        return S_FALSE;
    BreakConnect();
    // Dropping the peer may release the last reference to another filter: do it last.
    ComRef<IPin> peer = std::move(m_peer);
    m_mt.Reset();
    return S_OK;
}

STDMETHODIMP BasePin::ConnectedTo(IPin** pPin)
{
    if (!pPin)
        return E_POINTER;
    std::lock_guard lock(m_filter.Lock());
    m_peer.CopyTo(pPin);
    return m_peer ? S_OK : VFW_E_NOT_CONNECTED;
}

STDMETHODIMP BasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_POINTER;
    std::lock_guard lock(m_filter.Lock());
    if (!m_peer) {
        // Zeroed so that a caller who frees the structure regardless of the result finds no format
        // block or pointer in it.
        std::memset(pmt, 0, sizeof *pmt);
        return VFW_E_NOT_CONNECTED;
    }
    // A deep copy: the caller owns the format block and must free it.
    return CopyMediaType(pmt, &m_mt.Get());
}

STDMETHODIMP BasePin::QueryPinInfo(PIN_INFO* pInfo)
{
    if (!pInfo)
        return E_POINTER;
    pInfo->pFilter = &m_filter;
    // The reference belongs to the caller, who must release pFilter after use.
    m_filter.AddRef();
    pInfo->dir = m_dir;
    CopyName(pInfo->achName, MAX_PIN_NAME, m_name);
    return S_OK;
}

STDMETHODIMP BasePin::QueryDirection(PIN_DIRECTION* pPinDir)
{
    if (!pPinDir)
        return E_POINTER;
    *pPinDir = m_dir;
    return S_OK;
}

STDMETHODIMP BasePin::QueryId(LPWSTR* Id)
{
    if (!Id)
        return E_POINTER;
    // Counts the terminator and converts to bytes: a three-character name needs (3 + 1) * 2 = 8.
    // The caller frees the block with CoTaskMemFree.
    size_t bytes = (m_name.size() + 1) * sizeof(WCHAR);
    *Id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*Id)
        return E_OUTOFMEMORY;
    std::memcpy(*Id, m_name.c_str(), bytes);
    return S_OK;
}

STDMETHODIMP BasePin::QueryAccept(const AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_POINTER;
    // Every refusal, error codes included, is reduced to S_FALSE, so callers must compare with
    // S_OK rather than use SUCCEEDED.
    return CheckMediaType(pmt) == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP BasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    // Like EnumPins, this collects a snapshot under the lock and builds the enumerator outside it,
    // using the same stop rule as Connect: the first result other than S_OK ends the list.
    std::vector<MediaType> types;
    {
        std::lock_guard lock(m_filter.Lock());
        for (int i = 0;; ++i) {
            MediaType mt;
            if (GetMediaType(i, &mt.Get()) != S_OK)
                break;
            types.push_back(std::move(mt));
        }
    }
    return MediaTypeEnum::Create(std::move(types), ppEnum);
}

STDMETHODIMP BasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    // The values are only stored here; nothing is passed downstream. An output pin forwards a
    // segment through DeliverNewSegment.
    m_segStart = tStart;
    m_segStop = tStop;
    m_segRate = dRate;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// BaseOutputPin

HRESULT BaseOutputPin::CompleteConnect(IPin* pReceivePin)
{
    // Samples travel through IMemInputPin, so a peer without it cannot be connected.
    HRESULT hr = pReceivePin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(m_input.Out()));
    if (FAILED(hr))
        return hr;

    ALLOCATOR_PROPERTIES req = {};
    // The result is ignored because a pin may have no requirements to state; req then stays
    // zeroed. An alignment of 0 is raised to 1, meaning no constraint.
    m_input->GetAllocatorRequirements(&req);
    if (req.cbAlign == 0)
        req.cbAlign = 1;

    // The peer's allocator first, then ours.
    ComRef<IMemAllocator> alloc;
    if (SUCCEEDED(m_input->GetAllocator(alloc.Out())) && alloc) {
        // Each attempt starts from its own copy of the requirements, so whatever DecideBufferSize
        // writes for the peer's allocator does not carry over to ours.
        ALLOCATOR_PROPERTIES props = req;
        // Both steps must succeed: the sizes have to be agreed and the peer has to accept the
        // allocator. If either fails, the code falls through to an allocator of our own instead of
        // failing the connection.
        if (SUCCEEDED(DecideBufferSize(alloc.Get(), &props)) &&
            SUCCEEDED(m_input->NotifyAllocator(alloc.Get(), FALSE))) {
            m_allocator = std::move(alloc);
            m_ownAllocator = false;
            return S_OK;
        }
    }
    hr = CreateMemAllocator(alloc.Out());
    if (FAILED(hr)) {
        m_input.Reset();
        return hr;
    }
    ALLOCATOR_PROPERTIES props = req;
    hr = DecideBufferSize(alloc.Get(), &props);
    if (SUCCEEDED(hr))
        hr = m_input->NotifyAllocator(alloc.Get(), FALSE);
    // The second attempt is the last one, so its error fails the connection. m_allocator is
    // assigned only on success.
    if (FAILED(hr)) {
        m_input.Reset();
        return hr;
    }
    m_allocator = std::move(alloc);
    m_ownAllocator = true;
    return S_OK;
}

void BaseOutputPin::BreakConnect()
{
    // Also called after a failed CompleteConnect, when there may be no allocator. Decommitting
    // before the release wakes any thread still waiting for a buffer.
    if (m_allocator)
        m_allocator->Decommit();
    m_allocator.Reset();
    m_ownAllocator = false;
    m_input.Reset();
}

HRESULT BaseOutputPin::Active()
{
    // An unconnected pin has no allocator and reports success, so it does not keep the filter from
    // pausing.
    return m_allocator ? m_allocator->Commit() : S_OK;
}

// Without the filter lock: Stop must get through even while a streaming thread holds it. The
// allocator only changes while connecting or disconnecting, which needs a stopped filter.
void BaseOutputPin::Inactive()
{
    if (m_allocator)
        m_allocator->Decommit();
}

HRESULT BaseOutputPin::GetDeliveryBuffer(IMediaSample** pp, DWORD flags)
{
    if (!pp)
        return E_POINTER;
    *pp = nullptr;
    // The lock is held only to take a reference. GetBuffer can block until a sample is free, and
    // waiting with the filter lock held would stall every other call that needs it; the reference
    // keeps the allocator alive meanwhile.
    ComRef<IMemAllocator> alloc;
    {
        std::lock_guard lock(m_filter.Lock());
        alloc = m_allocator;
    }
    if (!alloc)
        return VFW_E_NO_ALLOCATOR;
    return alloc->GetBuffer(pp, nullptr, nullptr, flags);
}

HRESULT BaseOutputPin::Deliver(IMediaSample* pSample)
{
    // As in GetDeliveryBuffer, the downstream call is made on a private reference outside the
    // lock, since Receive may block or run a long chain of filters.
    ComRef<IMemInputPin> input;
    {
        std::lock_guard lock(m_filter.Lock());
        input = m_input;
    }
    return input ? input->Receive(pSample) : VFW_E_NOT_CONNECTED;
}

HRESULT BaseOutputPin::DeliverEndOfStream()
{
    // Peer() takes and releases the filter lock itself, so this method and the three below call
    // downstream without holding it.
    ComRef<IPin> peer = Peer();
    return peer ? peer->EndOfStream() : VFW_E_NOT_CONNECTED;
}

HRESULT BaseOutputPin::DeliverBeginFlush()
{
    ComRef<IPin> peer = Peer();
    return peer ? peer->BeginFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT BaseOutputPin::DeliverEndFlush()
{
    ComRef<IPin> peer = Peer();
    return peer ? peer->EndFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT BaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    ComRef<IPin> peer = Peer();
    return peer ? peer->NewSegment(tStart, tStop, dRate) : VFW_E_NOT_CONNECTED;
}

// ---------------------------------------------------------------------------------------------
// BaseInputPin

STDMETHODIMP BaseInputPin::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IMemInputPin) {
        *ppv = static_cast<IMemInputPin*>(this);
        AddRef();
        return S_OK;
    }
    // Everything but IMemInputPin is left to the base pin, which also sets the pointer to null for
    // unknown interfaces.
    return BasePin::QueryInterface(riid, ppv);
}

STDMETHODIMP BaseInputPin::BeginFlush()
{
    // From here CheckStreaming answers S_FALSE and EndOfStream is ignored until EndFlush, or until
    // Inactive resets the pin.
    m_flushing = true;
    return S_OK;
}

STDMETHODIMP BaseInputPin::EndFlush()
{
    m_flushing = false;
    // A flush discards the old stream together with its end, so samples of the next one are
    // accepted again.
    m_eos = false;
    return S_OK;
}

STDMETHODIMP BaseInputPin::EndOfStream()
{
    // An end of stream that arrives during a flush belongs to data being thrown away and must not
    // mark the stream as finished.
    if (m_flushing)
        return S_FALSE;
    m_eos = true;
    return S_OK;
}

STDMETHODIMP BaseInputPin::GetAllocator(IMemAllocator** ppAllocator)
{
    if (!ppAllocator)
        return E_POINTER;
    *ppAllocator = nullptr;
    // The allocator has a lock of its own, apart from the filter lock. Disconnect reaches
    // BreakConnect with the filter lock held and then takes this one, so code needing both should
    // keep that order.
    std::lock_guard lock(m_allocLock);
    // Created on the first request and kept, so repeated calls return the same allocator until
    // NotifyAllocator replaces it or BreakConnect drops it.
    if (!m_allocator) {
        HRESULT hr = CreateMemAllocator(m_allocator.Out());
        if (FAILED(hr))
            return hr;
    }
    m_allocator.CopyTo(ppAllocator);
    return S_OK;
}

// Any allocator is fine: platform input pins only use IMediaSample methods on what they receive.
STDMETHODIMP BaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL)
{
    if (!pAllocator)
        return E_POINTER;
    std::lock_guard lock(m_allocLock);
    m_allocator = ComRef<IMemAllocator>(pAllocator);
    return S_OK;
}

STDMETHODIMP BaseInputPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed)
{
    if (!pSamples || !nSamplesProcessed)
        return E_POINTER;
    *nSamplesProcessed = 0;
    HRESULT hr = S_OK;
    while (*nSamplesProcessed < nSamples) {
        hr = Receive(pSamples[*nSamplesProcessed]);
        // S_FALSE stops the batch just as an error does, and the refused sample is not counted. If
        // the third of five samples gives S_FALSE, the count is 2 and S_FALSE is returned. An
        // nSamples of zero gives S_OK with a count of 0.
        if (hr != S_OK)
            break;
        ++*nSamplesProcessed;
    }
    return hr;
}

void BaseInputPin::Inactive()
{
    // Clears what the last run left behind, so the next start does not begin at end of stream or
    // in the middle of a flush.
    m_eos = false;
    m_flushing = false;
}

// The order of the tests decides the answer: a stopped filter gives an error even during a flush,
// and a flush gives S_FALSE even after end of stream. Only S_OK means the sample may be processed.
HRESULT BaseInputPin::CheckStreaming(IMediaSample* pSample)
{
    if (!pSample)
        return E_POINTER;
    if (m_filter.IsStopped())
        return VFW_E_WRONG_STATE;
    if (m_flushing)
        return S_FALSE;
    if (m_eos)
        return VFW_E_SAMPLE_REJECTED_EOS;
    return S_OK;
}

void BaseInputPin::BreakConnect()
{
    std::lock_guard lock(m_allocLock);
    m_allocator.Reset();
}

} // namespace QevPlatform
