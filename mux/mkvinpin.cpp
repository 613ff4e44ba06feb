/*
 * Takes media from the upstream filters into the muxer and decides when the delivering thread may
 * go on. A connection only checks and stores the media type; Start builds the stream object from
 * that type and Stop deletes it, so samples are taken only between the two. Receive and
 * ReceiveMultiple pass samples to the stream object, wake the other inputs, then sit in
 * WaitUntilReleased. The flags and the stream pointer are guarded by the filter lock; parsing
 * ahead, which runs without it, is covered by m_parsing and m_streamGeneration, and BeginFlush and
 * Stop wait for it to end.
 */
#include "mux/mkvinpin.h"

#include <cstring>
#include <new>

#include "common/fourccguid.h"
#include "common/qevassert.h"
#include "mux/mkvfilter.h"
#include "mux/mkvparseahead.h"
#include "mux/mkvstream.h"

namespace Plaitor {

namespace {

AM_MEDIA_TYPE PreferredType(const GUID& major, const GUID& sub, BOOL temporal)
{
    AM_MEDIA_TYPE mt = {};
    mt.majortype = major;
    mt.subtype = sub;
    mt.bTemporalCompression = temporal;
    mt.formattype = GUID_NULL;
    return mt;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Inpin

Inpin::Inpin(Filter* pFilter, const wchar_t* name, TrackKind kind) : Pin(pFilter, PINDIR_INPUT, name), m_kind(kind)
{
    // Both events are auto-reset and start unsignalled: a signal sent just before the receiver
    // begins to wait is kept, and one wait uses it up.
    m_hSample = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    QEV_ASSERT(m_hSample);
    m_hStateChangeOrFlush = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    QEV_ASSERT(m_hStateChangeOrFlush);
}

Inpin::~Inpin()
{
    // The filter must have called Stop before the pin goes, since nothing here detaches or deletes
    // the stream object.
    QEV_ASSERT(m_pStream == 0);
    CloseHandle(m_hStateChangeOrFlush);
    CloseHandle(m_hSample);
}

STDMETHODIMP Inpin::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    // IUnknown is answered with the IPin base, so that the pin has one COM identity whichever of
    // its interfaces is asked.
    if (riid == IID_IUnknown || riid == IID_IPin)
        *ppv = static_cast<IPin*>(this);
    else if (riid == IID_IMemInputPin)
        *ppv = static_cast<IMemInputPin*>(this);
    else if (riid == IID_IQevStreamProgress)
        *ppv = static_cast<IQevStreamProgress*>(this);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP Inpin::Connect(IPin*, const AM_MEDIA_TYPE*)
{
    // An input pin does not start a connection; the upstream output pin calls ReceiveConnection
    // instead.
    return E_UNEXPECTED;
}

STDMETHODIMP Inpin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt)
{
    if (!pConnector || !pmt)
        return E_POINTER;
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    if (m_pFilter->GetStateLocked() != State_Stopped)
        return VFW_E_NOT_STOPPED;
    if (m_connection)
        return VFW_E_ALREADY_CONNECTED;
    m_connection_mt.Clear();
    if (QueryAccept(pmt) != S_OK)
        return VFW_E_TYPE_NOT_ACCEPTED;
    hr = CheckMediaType(pConnector, *pmt);
    if (FAILED(hr))
        return hr;
    hr = m_connection_mt.Add(*pmt);
    if (FAILED(hr))
        return hr;
    // Set last, because a non-null m_connection is what marks the pin as connected: a type refused
    // above leaves it free for another try.
    m_connection = Qev::ComPtr<IPin>(pConnector);
    m_pFilter->OnInputConnected(this);
    return S_OK;
}

STDMETHODIMP Inpin::QueryAccept(const AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_INVALIDARG;
    TrackKind kind = TrackKind::None;
    // With no context and no place for a stream object, MakeStream is used only to classify the
    // type. An error code still passes here if the kind matches; CheckMediaType is stricter and
    // wants exactly S_OK, so a type accepted here can still be refused by ReceiveConnection.
    const HRESULT hr = MakeStream(*pmt, nullptr, &kind, nullptr);
    return hr != S_FALSE && kind == m_kind ? S_OK : S_FALSE;
}

HRESULT Inpin::CheckMediaType(IPin*, const AM_MEDIA_TYPE& mt)
{
    TrackKind kind = TrackKind::None;
    const HRESULT hr = MakeStream(mt, nullptr, &kind, nullptr);
    return hr == S_OK && kind == m_kind ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT Inpin::CreateStream()
{
    QEV_ASSERT(m_connection);
    QEV_ASSERT(m_connection_mt.Size() == 1);
    TrackKind kind = TrackKind::None;
    MkvStream* p = nullptr;
    const HRESULT hr = MakeStream(m_connection_mt[0], &m_pFilter->GetContext(), &kind, &p);
    if (FAILED(hr))
        return hr;
    // The connection's checks passed; anything else breaks them.
    if (hr != S_OK || kind != m_kind || !p) {
        delete p;
        return E_FAIL;
    }
    p->Attach();
    m_pStream = p;
    // Null when the track has no parse-ahead side; ReceiveMultiple then takes the plain path. It
    // points into the same object as m_pStream and is not owned separately.
    m_pAhead = dynamic_cast<ParseAhead*>(p);
    ++m_streamGeneration;
    return S_OK;
}

void Inpin::DestroyStream()
{
    // Only detaches. Stop deletes the object afterwards and clears the pointers.
    m_pStream->Detach();
}

STDMETHODIMP Inpin::QueryInternalConnections(IPin** apPin, ULONG* nPin)
{
    if (!nPin)
        return E_POINTER;
    if (*nPin > 0) {
        if (!apPin) {
            *nPin = 0;
            return E_POINTER;
        }
        IPin* pOut = &m_pFilter->GetOutpin();
        // The reference belongs to the caller, who releases it.
        pOut->AddRef();
        apPin[0] = pOut;
        *nPin = 1;
        return S_OK;
    }
    if (apPin)
        return S_FALSE;
    *nPin = 1;
    return S_OK;
}

STDMETHODIMP Inpin::EndOfStream()
{
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.SeizeStreaming();
    if (FAILED(hr))
        return hr;
    if (!m_connection)
        return VFW_E_NOT_CONNECTED;
    if (m_pFilter->GetStateLocked() == State_Stopped)
        return VFW_E_WRONG_STATE;
    // A repeated end is answered with S_FALSE, so the stream object hears of it once per Start.
    if (m_bEndOfStream)
        return S_FALSE;
    m_bEndOfStream = true;
    OnEndOfStream();
    return S_OK;
}

void Inpin::OnEndOfStream()
{
    const StreamEnd end = m_pStream ? m_pStream->EndOfStream() : StreamEnd::OthersRemain;
    // The other inputs may be held waiting for this one; with this input ended they go on.
    m_pFilter->WakeOtherInputs(this);
    if (end == StreamEnd::FileFinished)
        m_pFilter->NotifyComplete();
    else
        m_pFilter->CheckFailure();
}

STDMETHODIMP Inpin::BeginFlush()
{
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.SeizeStreaming();
    if (FAILED(hr))
        return hr;
    if (!m_connection)
        return VFW_E_NOT_CONNECTED;
    if (m_bFlushing)
        return S_FALSE;
    // While stopped there is no stream object, and nothing queued to write.
    if (m_pStream) {
        // Waiting with the filter lock held cannot deadlock: the parsing thread clears m_parsing
        // before it asks for the lock again. Flushing without the wait would change the parser's
        // state while ParseSample uses it.
        WaitForParse();
        m_pStream->Flush();
        m_pFilter->CheckFailure();
    }
    m_bFlushing = true;
    // Wakes a receiver held in WaitUntilReleased, which sees m_bFlushing and returns S_FALSE to
    // its upstream.
    SetEvent(m_hStateChangeOrFlush);
    return S_OK;
}

STDMETHODIMP Inpin::EndFlush()
{
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.SeizeStreaming();
    if (FAILED(hr))
        return hr;
    if (!m_connection)
        return VFW_E_NOT_CONNECTED;
    // If no receiver was held, the signal from BeginFlush is still pending; it is dropped here so
    // that it does not wake a later wait for nothing.
    ResetEvent(m_hStateChangeOrFlush);
    if (!m_bFlushing)
        return S_FALSE;
    m_bFlushing = false;
    return S_OK;
}

STDMETHODIMP Inpin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double)
{
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.SeizeStreaming();
    if (FAILED(hr))
        return hr;
    return m_connection ? S_OK : VFW_E_NOT_CONNECTED;
}

STDMETHODIMP Inpin::GetAllocator(IMemAllocator** ppAllocator)
{
    if (ppAllocator)
        *ppAllocator = nullptr;
    // The pin has no allocator of its own to offer, so the upstream has to bring one.
    return VFW_E_NO_ALLOCATOR;
}

STDMETHODIMP Inpin::NotifyAllocator(IMemAllocator*, BOOL)
{
    return S_OK;
}

STDMETHODIMP Inpin::ReceiveCanBlock()
{
    // S_OK means that Receive may block, which it does in WaitUntilReleased.
    return S_OK;
}

// Flushing gives S_FALSE, a success code, so callers must compare the result with S_OK and not use
// FAILED. The order decides which answer wins: a stopped pin reports stoppedResult even if its end
// of stream was also reached.
HRESULT Inpin::CheckReceive(HRESULT stoppedResult) const
{
    if (!m_connection)
        return VFW_E_NOT_CONNECTED;
    if (m_pFilter->GetStateLocked() == State_Stopped || !m_pStream)
        return stoppedResult;
    if (m_bEndOfStream)
        return VFW_E_SAMPLE_REJECTED_EOS;
    if (m_bFlushing)
        return S_FALSE;
    return S_OK;
}

HRESULT Inpin::ReceiveOne(IMediaSample* pSample)
{
    // Once the output has failed nothing more is muxed, so that the upstream threads stop.
    HRESULT hr = m_pFilter->CheckFailure();
    if (FAILED(hr))
        return hr;
    hr = m_pStream->Receive(pSample);
    if (FAILED(hr)) {
        m_pFilter->Fail(hr);
        return hr;
    }
    // Asked again because the output may have failed while the stream object itself reported
    // success.
    return m_pFilter->CheckFailure();
}

// Entered with the lock held. Each pass checks everything afresh, flush and stop before the
// failure and the pace, so it does not matter which event woke it, and a stray signal costs one
// more pass.
template <class Lock> HRESULT Inpin::WaitUntilReleased(Lock& lock)
{
    for (;;) {
        if (m_bFlushing)
            return S_FALSE;
        const FILTER_STATE state = m_pFilter->GetStateLocked();
        if (state == State_Stopped || !m_pStream)
            return VFW_E_NOT_RUNNING;
        HRESULT hr = m_pFilter->CheckFailure();
        if (FAILED(hr))
            return hr;
        if (state == State_Running && !m_pStream->Wait())
            return S_OK;
        // Paused, or running too far ahead of the others: wait, without the lock, for a state
        // change, a flush or another input's move.
        const HANDLE handles[2] = {m_hStateChangeOrFlush, m_hSample};
        lock.Release();
        DWORD index = 0;
        // With flags 0 either event ends the wait. The index is not looked at, as the next pass
        // checks all conditions anyway.
        hr = CoWaitForMultipleHandles(0, INFINITE, 2, handles, &index);
        // The lock is retaken before the wait's own result is examined, because the caller's lock
        // object expects to hold it again.
        const HRESULT hrLock = lock.SeizeStreaming();
        if (FAILED(hr))
            return hr;
        if (FAILED(hrLock))
            return hrLock;
    }
}

STDMETHODIMP Inpin::Receive(IMediaSample* pSample)
{
    if (!pSample)
        return E_INVALIDARG;
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.SeizeStreaming();
    if (FAILED(hr))
        return hr;
    hr = CheckReceive(VFW_E_NOT_RUNNING);
    if (hr != S_OK)
        return hr;
    hr = ReceiveOne(pSample);
    if (FAILED(hr))
        return hr;
    // The sample may have moved this input far enough for the others, so they are woken before
    // this thread is itself held.
    m_pFilter->WakeOtherInputs(this);
    return WaitUntilReleased(lock);
}

STDMETHODIMP Inpin::NoDataBefore(REFERENCE_TIME t)
{
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.SeizeStreaming();
    if (FAILED(hr))
        return hr;
    hr = CheckReceive(VFW_E_NOT_RUNNING);
    if (hr != S_OK)
        return hr;
    m_pStream->NoDataBefore(t);
    m_pFilter->WakeOtherInputs(this); // the others may be waiting for this one
    return m_pFilter->CheckFailure();
}

STDMETHODIMP Inpin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed)
{
    if (!nSamplesProcessed)
        return E_POINTER;
    *nSamplesProcessed = 0;
    if (nSamples <= 0)
        return S_OK;
    if (!pSamples)
        return E_INVALIDARG;
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.SeizeStreaming();
    if (FAILED(hr))
        return hr;
    // The group goes the parse-ahead way only if a plain receive would be accepted now. Otherwise
    // the loop below runs and reports the exact error, sample by sample.
    if (m_pAhead && CheckReceive(VFW_E_WRONG_STATE) == S_OK && SUCCEEDED(m_pFilter->CheckFailure()) &&
        m_pAhead->BeginParse() == S_OK)
        return ReceiveParsingAhead(lock, pSamples, nSamples, nSamplesProcessed);
    for (LONG i = 0; i < nSamples; ++i) {
        if (!pSamples[i])
            return E_INVALIDARG;
        hr = CheckReceive(VFW_E_WRONG_STATE);
        if (hr != S_OK)
            return hr;
        hr = ReceiveOne(pSamples[i]);
        if (FAILED(hr))
            return hr;
        ++*nSamplesProcessed;
    }
    m_pFilter->WakeOtherInputs(this);
    // The hold comes once, after the whole group, so a group can carry its input further ahead
    // than a single sample would.
    return WaitUntilReleased(lock);
}

template <class Lock>
HRESULT Inpin::ReceiveParsingAhead(Lock& lock, IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed)
{
    // Both are copied under the lock, as the members may change once it is released. If the group
    // starts at generation 3 and a Stop and Start pass meanwhile, the member reads 4 and pAhead,
    // now dangling, is not used. After a Stop alone it still reads 3, but CheckReceive finds no
    // stream object.
    const std::uint64_t generation = m_streamGeneration;
    ParseAhead* const pAhead = m_pAhead;
    {
        std::lock_guard guard(m_parseMutex);
        // Set before the lock is released, so that a Stop or BeginFlush that gets the lock next is
        // sure to see it and wait.
        m_parsing = true;
    }
    lock.Release();
    LONG parsed = 0;
    HRESULT hrSample = S_OK;
    bool nullSample = false; // reported as the plain path does, without failing the muxer
    for (; parsed < nSamples; ++parsed) {
        if (!pSamples[parsed]) {
            nullSample = true;
            break;
        }
        // S_FALSE does not end the loop: the sample counts as processed although the parser takes
        // no more.
        const HRESULT hr = pAhead->ParseSample(pSamples[parsed]);
        if (FAILED(hr)) {
            hrSample = hr;
            break;
        }
    }
    {
        std::lock_guard guard(m_parseMutex);
        m_parsing = false;
    }
    m_parseDone.notify_all();
    HRESULT hr = lock.SeizeStreaming();
    if (FAILED(hr))
        return hr;
    // Stopped, flushed or ended meanwhile: what was parsed went with the stream object or its
    // flush.
    if (m_streamGeneration != generation)
        return VFW_E_WRONG_STATE;
    hr = CheckReceive(VFW_E_WRONG_STATE);
    if (hr != S_OK)
        return hr;
    hr = m_pFilter->CheckFailure();
    if (FAILED(hr))
        return hr;
    // Frames from the samples before a bad one are still queued. With five samples and a null at
    // index 2, parsed is 2: two samples are taken and reported as processed, then E_INVALIDARG is
    // returned.
    hr = pAhead->TakeParsed();
    if (SUCCEEDED(hr))
        hr = m_pFilter->CheckFailure();
    if (FAILED(hr)) {
        m_pFilter->Fail(hr);
        return hr;
    }
    *nSamplesProcessed = parsed;
    if (nullSample)
        return E_INVALIDARG;
    if (FAILED(hrSample)) {
        m_pFilter->Fail(hrSample);
        return hrSample;
    }
    m_pFilter->WakeOtherInputs(this);
    return WaitUntilReleased(lock);
}

void Inpin::WaitForParse()
{
    std::unique_lock guard(m_parseMutex);
    m_parseDone.wait(guard, [this] { return !m_parsing; });
}

HRESULT Inpin::Start()
{
    m_bFlushing = false;
    m_bEndOfStream = false;
    // Stop leaves its event signalled when no receiver was held, so both are cleared for the new
    // run.
    ResetEvent(m_hSample);
    ResetEvent(m_hStateChangeOrFlush);
    QEV_ASSERT(m_pStream == 0);
    // An unconnected pin is no error; it runs without a stream object.
    if (!m_connection)
        return S_OK;
    const HRESULT hr = CreateStream();
    if (FAILED(hr))
        return hr;
    QEV_ASSERT(m_pStream);
    m_pStream->SetTrackInfo(m_language, m_trackName);
    return S_OK;
}

void Inpin::Stop()
{
    if (m_pStream) {
        // The parsing thread works on the object without the filter lock, so it must be done
        // before the object is detached and deleted.
        WaitForParse();
        DestroyStream();
        delete m_pStream;
        m_pStream = nullptr;
        m_pAhead = nullptr;
    }
    // Sent after the pointers are cleared; a held receiver then finds no stream object and returns
    // VFW_E_NOT_RUNNING.
    SignalStateChange();
}

bool Inpin::HeldAhead() const
{
    return m_pStream && m_pFilter->GetStateLocked() == State_Running && m_pStream->Wait();
}

void Inpin::SignalStateChange()
{
    SetEvent(m_hStateChangeOrFlush);
}

// ---------------------------------------------------------------------------------------------
// InpinVideo

InpinVideo::InpinVideo(Filter* pFilter) : Inpin(pFilter, L"video", TrackKind::Video)
{
    const PinTypes t = TypesOf(TrackKind::Video);
    for (UINT i = 0; i < t.count; ++i) {
        // TRUE marks video as temporally compressed, where a frame may depend on others;
        // InpinTrack passes FALSE.
        const HRESULT hr = m_preferred.Add(PreferredType(*t.types[i].clsMajorType, *t.types[i].clsMinorType, TRUE));
        QEV_ASSERT(SUCCEEDED(hr));
    }
}

STDMETHODIMP InpinVideo::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps)
{
    if (!pProps)
        return E_POINTER;
    // The lock keeps m_connection_mt steady while it is read. Before a connection its size is 0
    // and the answer is one buffer.
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.SeizeStreaming();
    if (FAILED(hr))
        return hr;
    // Many buffers for VP8, so that an upstream whose samples stay referenced while their frames
    // wait to be interleaved does not run dry.
    const bool vp8 = m_connection_mt.Size() == 1 && m_connection_mt[0].subtype == MEDIASUBTYPE_VP80;
    *pProps = {vp8 ? 90 : 1, 0, 0, 0};
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// InpinTrack

InpinTrack::InpinTrack(Filter* pFilter, const std::wstring& name, TrackKind kind) : Inpin(pFilter, name.c_str(), kind)
{
    const PinTypes t = TypesOf(kind);
    for (UINT i = 0; i < t.count; ++i) {
        const HRESULT hr = m_preferred.Add(PreferredType(*t.types[i].clsMajorType, *t.types[i].clsMinorType, FALSE));
        QEV_ASSERT(SUCCEEDED(hr));
    }
}

STDMETHODIMP InpinTrack::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps)
{
    if (!pProps)
        return E_POINTER;
    *pProps = {2, 0, 0, 0};
    return S_OK;
}

} // namespace Plaitor
