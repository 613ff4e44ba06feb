/*
 * Drives a muxer as a DirectShow filter: takes its pins and muxing context through stop, pause and
 * run, reports completion or failure to the graph, and answers progress, note and track-setup
 * calls. Entry points that touch shared state declare a Lock, test the result of Seize and hold
 * the filter mutex until they return. Pause or Run from the stopped state starts the inputs and
 * then the output; Stop and the destructor go the other way round and then commit the output
 * stream. Failures meet in m_hrFailure, which is cleared at each start and consulted before the
 * graph is told that the run completed. Chapters, track details and palette are accepted only
 * while stopped.
 */
#include "mux/mkvfilter.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "common/cenumpins.h"
#include "common/classids.h"
#include "common/qevassert.h"

namespace Plaitor {

namespace {

// Inputs of one kind at most: a DVD title has 8 sound and 32 subpicture streams, and track
// numbers stay below 128.
constexpr int kMaxInputsOfAKind = 32;

} // namespace

namespace {

constexpr DWORD kLockTimeoutMs = 5000;
// CheckCapabilities masks requests against this. Duration and stop position are answered too, but
// not advertised, since they merely repeat the current position.
constexpr DWORD kCapabilities = AM_SEEKING_CanGetCurrentPos;

// A null format counts as "not media time" here. ConvertTimeFormat makes its own test because
// there null stands for the format in use.
bool IsMediaTime(const GUID* pFormat)
{
    return pFormat && *pFormat == TIME_FORMAT_MEDIA_TIME;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Lock

HRESULT Filter::Lock::SeizeFor(DWORD timeout)
{
    // The mutex may be seized again by its owner, but each Lock object stands for one seizure, so
    // nested code needs a Lock of its own.
    QEV_ASSERT(!m_bHeld);
    DWORD index = 0;
    const HRESULT hr = CoWaitForMultipleHandles(0, timeout, 1, &m_hMutex, &index);
    // This code is how CoWaitForMultipleHandles says that the time ran out. It becomes the
    // DirectShow timeout code and m_bHeld stays false, so the destructor releases nothing.
    if (hr == RPC_S_CALLPENDING)
        return VFW_E_TIMEOUT;
    if (FAILED(hr))
        return hr;
    QEV_ASSERT(index == 0);
    m_bHeld = true;
    return S_OK;
}

HRESULT Filter::Lock::Seize()
{
    return SeizeFor(kLockTimeoutMs);
}

HRESULT Filter::Lock::SeizeStreaming()
{
    return SeizeFor(INFINITE);
}

void Filter::Lock::Release()
{
    // Makes a second Release harmless: the destructor calls this after an explicit Release as well
    // as after a Seize that failed. A mutex belongs to a thread, so a Lock must be released on the
    // thread that seized it.
    if (!m_bHeld)
        return;
    m_bHeld = false;
    const BOOL b = ReleaseMutex(m_hMutex);
    QEV_ASSERT(b);
}

// ---------------------------------------------------------------------------------------------
// Creation

HRESULT Filter::CreateInstance(IClassFactory* pFactory, IUnknown* pOuter, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // COM's aggregation rule: the outer object has to receive the non-delegating IUnknown, which
    // it gets only by asking for IID_IUnknown.
    if (pOuter && riid != IID_IUnknown)
        return E_INVALIDARG;
    Filter* p = new (std::nothrow) Filter(pFactory, pOuter);
    if (!p)
        return E_OUTOFMEMORY;
    // The count starts at 0, so the AddRef inside a successful query makes it 1, the caller's
    // reference. A refused interface leaves it at 0, Release would then never reach the delete,
    // and the filter is deleted directly below.
    const HRESULT hr = p->m_nondelegating.QueryInterface(riid, ppv);
    if (SUCCEEDED(hr)) {
        QEV_ASSERT(p->m_nondelegating.m_cRef == 1);
    } else {
        QEV_ASSERT(p->m_nondelegating.m_cRef == 0);
        QEV_ASSERT(*ppv == 0);
        delete p;
    }
    return hr;
}

Filter::Filter(IClassFactory* pFactory, IUnknown* pOuter)
    : m_pClassFactory(pFactory), m_nondelegating(this), m_pOuter(pOuter ? pOuter : &m_nondelegating),
      m_inpinVideo(this), m_outpin(this)
{
    // "audio" has to be created first: Pins() takes m_tracks[0] to list it between the video input
    // and the output.
    m_tracks.push_back(std::make_unique<InpinTrack>(this, L"audio", TrackKind::Sound));
    m_tracks.push_back(std::make_unique<InpinTrack>(this, L"subtitle", TrackKind::Subtitle));
    // Holds the server in memory while the filter lives; the destructor undoes it.
    if (m_pClassFactory)
        m_pClassFactory->LockServer(TRUE);
    // Created unowned. Lock copies the handle when it is constructed, so the mutex must exist
    // before the first Lock does.
    m_hMutex = CreateMutexW(nullptr, FALSE, nullptr);
    QEV_ASSERT(m_hMutex);
}

Filter::~Filter()
{
    // A filter released without Stop (a graph torn down by its last reference stops it first,
    // but a test or a careless caller may not) still finishes its file.
    if (m_state != State_Stopped)
        StopStreaming();
    CloseHandle(m_hMutex);
    if (m_pClassFactory)
        m_pClassFactory->LockServer(FALSE);
}

// ---------------------------------------------------------------------------------------------
// IUnknown

STDMETHODIMP Filter::nondelegating_t::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    IUnknown* p = nullptr;
    // IID_IUnknown alone yields this inner object. The other interfaces belong to the filter,
    // whose AddRef and Release go to the controlling unknown.
    if (riid == IID_IUnknown)
        p = this;
    else if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist)
        p = static_cast<IBaseFilter*>(m_pFilter);
    else if (riid == IID_IMediaSeeking)
        p = static_cast<IMediaSeeking*>(m_pFilter);
    else if (riid == IID_IAMFilterMiscFlags)
        p = static_cast<IAMFilterMiscFlags*>(m_pFilter);
    else if (riid == IID_IQevMuxInfo)
        p = static_cast<IQevMuxInfo*>(m_pFilter);
    else if (riid == IID_IQevNotes)
        p = static_cast<IQevNotes*>(m_pFilter);
    if (!p) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Called through p, so that the reference lands on the object that will be released: the inner
    // count for IUnknown, the controlling unknown for the rest.
    p->AddRef();
    *ppv = p;
    return S_OK;
}

STDMETHODIMP_(ULONG) Filter::nondelegating_t::AddRef()
{
    return InterlockedIncrement(&m_cRef);
}

STDMETHODIMP_(ULONG) Filter::nondelegating_t::Release()
{
    // The result is kept in a local because this object is a member of the filter: after the
    // delete, m_cRef no longer exists.
    const LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0)
        delete m_pFilter;
    return n;
}

// Without aggregation m_pOuter points at m_nondelegating, so these three forwarders serve both
// cases without a test.
STDMETHODIMP Filter::QueryInterface(REFIID riid, void** ppv)
{
    return m_pOuter->QueryInterface(riid, ppv);
}

STDMETHODIMP_(ULONG) Filter::AddRef()
{
    return m_pOuter->AddRef();
}

STDMETHODIMP_(ULONG) Filter::Release()
{
    return m_pOuter->Release();
}

// ---------------------------------------------------------------------------------------------
// IPersist, IMediaFilter

STDMETHODIMP Filter::GetClassID(CLSID* pClassID)
{
    if (!pClassID)
        return E_POINTER;
    *pClassID = CLSID_Plaitor;
    return S_OK;
}

// The input pins attach their streams before the output pin opens the file: Open numbers the
// tracks and writes the Tracks element from the streams attached at that moment.
HRESULT Filter::StartStreaming()
{
    // Cleared before anything starts, so that a failure of the previous run does not silence this
    // one: Fail ignores all but the first.
    m_hrFailure = S_OK;
    HRESULT hr = S_OK;
    for (Inpin* p : Inputs())
        if (SUCCEEDED(hr))
            hr = p->Start();
    if (SUCCEEDED(hr))
        hr = m_outpin.Activate();
    if (FAILED(hr)) {
        // Every input is stopped, including those after the failing one that were not started, so
        // an input's Stop has to accept that. The callers return before they change m_state, and
        // the filter remains stopped.
        for (Inpin* p : Inputs())
            p->Stop();
        return hr;
    }
    // Writing the head of the file may already have met a full disk.
    CheckFailure();
    // The start succeeds even if CheckFailure found something: the graph learns of it through
    // EC_ERRORABORT, and m_hrFailure keeps it for the rest of the run.
    return S_OK;
}

void Filter::StopStreaming()
{
    // The output goes first, then the inputs in the reverse of their starting order. The commit
    // comes last, when no input can add to the file.
    m_outpin.Deactivate();
    const std::vector<Inpin*> inputs = Inputs();
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it)
        (*it)->Stop();
    // The result is not passed on: a failed commit reaches the graph as an event while Stop itself
    // returns S_OK.
    FinishOutput();
}

STDMETHODIMP Filter::Stop()
{
    Lock lock(this);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    if (m_state != State_Stopped) {
        // Stopped first, so that receivers woken by the pins' Stop see it.
        m_state = State_Stopped;
        StopStreaming();
    }
    return S_OK;
}

STDMETHODIMP Filter::Pause()
{
    Lock lock(this);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    // Only a stopped filter is started. Coming from running, the pins and the open file carry on
    // and just the state changes.
    if (m_state == State_Stopped) {
        hr = StartStreaming();
        if (FAILED(hr))
            return hr;
    }
    // Set after a successful start, so a failed one leaves State_Stopped and a later Pause or Run
    // tries the whole start again.
    m_state = State_Paused;
    return S_OK;
}

STDMETHODIMP Filter::Run(REFERENCE_TIME tStart)
{
    Lock lock(this);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    // Handles a Run that comes without a Pause before it.
    if (m_state == State_Stopped) {
        hr = StartStreaming();
        if (FAILED(hr))
            return hr;
    }
    m_state = State_Running;
    m_tStart = tStart;
    // Receivers held by the pause look again.
    for (Inpin* p : Inputs())
        p->SignalStateChange();
    return S_OK;
}

// The timeout argument is unused: a state change completes under the lock, so there is no
// intermediate state to wait for.
STDMETHODIMP Filter::GetState(DWORD, FILTER_STATE* pState)
{
    if (!pState)
        return E_POINTER;
    Lock lock(this);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    *pState = m_state;
    return S_OK;
}

STDMETHODIMP Filter::SetSyncSource(IReferenceClock* pClock)
{
    Lock lock(this);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    m_clock = Qev::ComPtr<IReferenceClock>(pClock);
    return S_OK;
}

STDMETHODIMP Filter::GetSyncSource(IReferenceClock** ppClock)
{
    if (!ppClock)
        return E_POINTER;
    Lock lock(this);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    m_clock.CopyTo(ppClock);
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// IBaseFilter

STDMETHODIMP Filter::EnumPins(IEnumPins** ppEnum)
{
    Lock lock(this);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    // Taken under the lock because OnInputConnected can lengthen the list. The enumerator shows
    // the pins of this moment; an input added later needs a new enumeration.
    const std::vector<Pin*> all = Pins();
    std::vector<IPin*> pins(all.begin(), all.end());
    return CEnumPins::Create(pins.data(), static_cast<ULONG>(pins.size()), ppEnum);
}

STDMETHODIMP Filter::FindPin(LPCWSTR Id, IPin** ppPin)
{
    if (!ppPin)
        return E_POINTER;
    *ppPin = nullptr;
    if (!Id)
        return E_INVALIDARG;
    Lock lock(this);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    for (Pin* p : Pins()) {
        // The pin's name doubles as its identifier and must match exactly, as in "audio 2". The
        // reference added below is the caller's to release.
        if (p->GetName() == Id) {
            p->AddRef();
            *ppPin = p;
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP Filter::QueryFilterInfo(FILTER_INFO* pInfo)
{
    if (!pInfo)
        return E_POINTER;
    Lock lock(this);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    *pInfo = m_info;
    // The stored graph pointer is not counted, but the copy handed out is: the caller has to
    // release it.
    if (pInfo->pGraph)
        pInfo->pGraph->AddRef();
    return S_OK;
}

STDMETHODIMP Filter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName)
{
    Lock lock(this);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    // The graph owns the filter: holding a reference back would keep both alive.
    m_info.pGraph = pGraph;
    // A longer name is cut to what FILTER_INFO holds rather than refused.
    size_t n = 0;
    // The test n + 1 < MAX_FILTER_NAME keeps one element for the terminator: with room for 128, at
    // most 127 characters are copied. A null name leaves n at 0 and stores an empty string.
    if (pName)
        for (; n + 1 < MAX_FILTER_NAME && pName[n]; ++n)
            m_info.achName[n] = pName[n];
    m_info.achName[n] = 0;
    return S_OK;
}

STDMETHODIMP Filter::QueryVendorInfo(LPWSTR* pVendorInfo)
{
    if (!pVendorInfo)
        return E_POINTER;
    *pVendorInfo = nullptr;
    return E_NOTIMPL;
}

// ---------------------------------------------------------------------------------------------
// IQevNotes

namespace {

// Formats milliseconds as h:mm:ss.mmm. For 3723045 the parts are 1 hour, 62 % 60 = 2 minutes, 3723
// % 60 = 3 seconds and 45 ms, giving "1:02:03.045".
std::wstring ClockText(std::int64_t ms)
{
    wchar_t buf[32];
    std::swprintf(buf, 32, L"%lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    return buf;
}

} // namespace

// Callers count index up from 0 until S_FALSE. The text comes from CoTaskMemAlloc and belongs to
// the caller, who frees it with CoTaskMemFree.
STDMETHODIMP Filter::GetNote(ULONG index, REFERENCE_TIME* pTime, LPWSTR* ppText)
{
    if (!pTime || !ppText)
        return E_POINTER;
    *ppText = nullptr;
    *pTime = QEV_NOTE_NO_TIME;
    Lock lock(this);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    const auto& notes = m_ctx.GetNotes();
    // S_FALSE is a success code, so a caller that tests only SUCCEEDED would run past the end; the
    // text pointer is null in this case.
    if (index >= notes.size())
        return S_FALSE;
    const MkvContext::Note& n = notes[index];
    std::wstring text;
    // With several sound tracks the note says which one it is about.
    const std::wstring track = !n.video && n.track > 0 && m_ctx.GetSoundTrackCount() > 1
                                   ? L" of track " + std::to_wstring(n.track)
                                   : std::wstring();
    const wchar_t* what = n.video ? L"picture" : L"sound";
    // A gap words the track differently, so `track` serves only as a flag here. Sound missing on
    // track 2 from 60000 to 62500 ms reads "No sound on track 2 from 0:01:00.000 to 0:01:02.500."
    if (n.kind == MkvContext::Note::Gap) {
        text = std::wstring(L"No ") + what + (track.empty() ? L"" : L" on track " + std::to_wstring(n.track)) +
               L" from " + ClockText(n.at_ms) + L" to " + ClockText(n.until_ms) + L".";
    } else {
        const wchar_t* lost = n.video        ? (n.count == 1 ? L" picture" : L" pictures")
                              : n.subpicture ? (n.count == 1 ? L" subpicture" : L" subpictures")
                                             : (n.count == 1 ? L" sound frame" : L" sound frames");
        // Three late sound frames of track 2 at 61000 ms read "3 sound frames of track 2 left out
        // near 0:01:01.000: they came too late to be placed." Subpictures drop the track suffix,
        // which depends on the number of sound tracks.
        text = std::to_wstring(n.count) + lost + (n.subpicture ? std::wstring() : track) +
               (n.late ? L" left out near " + ClockText(n.at_ms) + (n.count == 1 ? L": it came" : L": they came") + L" too late to be placed."
                       : L" lost to damaged data near " + ClockText(n.at_ms) + L".");
    }
    // The size includes the terminator, which memcpy copies along with the text. The time is
    // stored after the allocation has succeeded, converted from milliseconds to 100 ns units.
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *ppText = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*ppText)
        return E_OUTOFMEMORY;
    std::memcpy(*ppText, text.c_str(), bytes);
    *pTime = n.at_ms * 10000;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// IAMFilterMiscFlags

STDMETHODIMP_(ULONG) Filter::GetMiscFlags()
{
    return AM_FILTER_MISC_FLAGS_IS_RENDERER;
}

// ---------------------------------------------------------------------------------------------
// IMediaSeeking

STDMETHODIMP Filter::GetCapabilities(DWORD* pCapabilities)
{
    if (!pCapabilities)
        return E_POINTER;
    *pCapabilities = kCapabilities;
    return S_OK;
}

STDMETHODIMP Filter::CheckCapabilities(DWORD* pCapabilities)
{
    if (!pCapabilities)
        return E_POINTER;
    // Kept because *pCapabilities is overwritten with the part that is supported. Asking for
    // current position plus absolute seeking leaves the first and gives S_FALSE; asking for
    // absolute seeking alone leaves 0 and gives E_FAIL.
    const DWORD asked = *pCapabilities;
    if (asked == 0)
        return E_INVALIDARG;
    *pCapabilities = asked & kCapabilities;
    if (*pCapabilities == 0)
        return E_FAIL;
    return *pCapabilities == asked ? S_OK : S_FALSE;
}

STDMETHODIMP Filter::IsFormatSupported(const GUID* pFormat)
{
    if (!pFormat)
        return E_POINTER;
    return IsMediaTime(pFormat) ? S_OK : S_FALSE;
}

STDMETHODIMP Filter::QueryPreferredFormat(GUID* pFormat)
{
    if (!pFormat)
        return E_POINTER;
    *pFormat = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
}

STDMETHODIMP Filter::GetTimeFormat(GUID* pFormat)
{
    // Media time is the one format accepted, so the preferred format is also the one in use.
    return QueryPreferredFormat(pFormat);
}

STDMETHODIMP Filter::IsUsingTimeFormat(const GUID* pFormat)
{
    if (!pFormat)
        return E_INVALIDARG;
    return IsMediaTime(pFormat) ? S_OK : S_FALSE;
}

STDMETHODIMP Filter::SetTimeFormat(const GUID* pFormat)
{
    return IsMediaTime(pFormat) ? S_OK : E_INVALIDARG;
}

// Under the filter lock: the position, or VFW_E_NOT_CONNECTED while there is no output stream.
HRESULT Filter::PositionLocked(LONGLONG* pPos)
{
    // The context counts in milliseconds and media time in 100 ns units: 1500 ms becomes 15000000.
    if (!m_outpin.GetStream())
        return VFW_E_NOT_CONNECTED;
    *pPos = static_cast<LONGLONG>(m_ctx.GetDuration()) * 10000;
    return S_OK;
}

// Gives the length muxed so far, which grows during a run. Stop and current position return the
// same value, so dividing one by another says nothing about progress.
STDMETHODIMP Filter::GetDuration(LONGLONG* pDuration)
{
    if (!pDuration)
        return E_POINTER;
    Lock lock(this);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    return PositionLocked(pDuration);
}

STDMETHODIMP Filter::GetStopPosition(LONGLONG* pStop)
{
    return GetDuration(pStop);
}

STDMETHODIMP Filter::GetCurrentPosition(LONGLONG* pCurrent)
{
    return GetDuration(pCurrent);
}

STDMETHODIMP Filter::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                       const GUID* pSourceFormat)
{
    if (!pTarget)
        return E_POINTER;
    // A null format means the current one, which is media time. Both sides are then the same
    // format and the value passes through unchanged.
    const bool targetOk = !pTargetFormat || *pTargetFormat == TIME_FORMAT_MEDIA_TIME;
    const bool sourceOk = !pSourceFormat || *pSourceFormat == TIME_FORMAT_MEDIA_TIME;
    if (!targetOk || !sourceOk || Source < 0)
        return E_INVALIDARG;
    *pTarget = Source;
    return S_OK;
}

// Answers position queries and accepts a move to the start, but moves nothing: no branch changes
// the filter's state.
STDMETHODIMP Filter::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags)
{
    Lock lock(this);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    LONGLONG pos = 0;
    hr = PositionLocked(&pos);
    if (FAILED(hr))
        return hr;
    if (dwStopFlags & AM_SEEKING_PositioningBitsMask)
        return E_NOTIMPL;
    const DWORD positioning = dwCurrentFlags & AM_SEEKING_PositioningBitsMask;
    // With no positioning asked for the call is a query: each pointer is needed only if its
    // ReturnTime flag is set, and S_FALSE says that nothing moved.
    if (positioning == AM_SEEKING_NoPositioning) {
        if (dwCurrentFlags & AM_SEEKING_ReturnTime) {
            if (!pCurrent)
                return E_POINTER;
            *pCurrent = pos;
        }
        if (dwStopFlags & AM_SEEKING_ReturnTime) {
            if (!pStop)
                return E_POINTER;
            *pStop = pos;
        }
        return S_FALSE;
    }
    // Absolute and relative positioning remain after this test, as incremental is meant for a stop
    // position.
    if (!pCurrent || positioning == AM_SEEKING_IncrementalPositioning)
        return E_INVALIDARG;
    if (positioning == AM_SEEKING_AbsolutePositioning && *pCurrent < 0)
        return E_INVALIDARG;
    // Zero is the only value accepted, absolute or relative. An absolute -5 has already been
    // refused as invalid, while a relative -5 ends here as not implemented.
    if (*pCurrent != 0)
        return E_NOTIMPL;
    if (m_state != State_Stopped)
        return VFW_E_NOT_STOPPED;
    if (dwStopFlags & AM_SEEKING_ReturnTime) {
        if (!pStop)
            return E_POINTER;
        *pStop = 0;
    }
    return S_OK;
}

STDMETHODIMP Filter::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop)
{
    Lock lock(this);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    LONGLONG pos = 0;
    hr = PositionLocked(&pos);
    if (FAILED(hr))
        return hr;
    if (pCurrent)
        *pCurrent = pos;
    if (pStop)
        *pStop = pos;
    return S_OK;
}

STDMETHODIMP Filter::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest)
{
    // The start is known without the lock, so a caller that asks only for the earliest time does
    // not wait for a cluster being written.
    if (pEarliest)
        *pEarliest = 0;
    if (!pLatest)
        return S_OK;
    Lock lock(this);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    return PositionLocked(pLatest);
}

STDMETHODIMP Filter::SetRate(double dRate)
{
    if (dRate == 1.0)
        return S_OK;
    // Zero and negative rates are invalid arguments; other rates are meaningful but not offered.
    return dRate <= 0 ? E_INVALIDARG : E_NOTIMPL;
}

STDMETHODIMP Filter::GetRate(double* pdRate)
{
    if (!pdRate)
        return E_POINTER;
    *pdRate = 1.0;
    return S_OK;
}

STDMETHODIMP Filter::GetPreroll(LONGLONG* pllPreroll)
{
    if (!pllPreroll)
        return E_POINTER;
    *pllPreroll = 0;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Completion and failure, called by the pins under the filter lock

void Filter::PostEvent(LONG code, LONG_PTR param1, LONG_PTR param2)
{
    // A filter outside a graph (a unit under test) has nobody to tell.
    if (!m_info.pGraph)
        return;
    // The sink is looked up for each event and let go on return, so the filter keeps no counted
    // reference to the graph that owns it.
    Qev::ComPtr<IMediaEventSink> pSink;
    m_info.pGraph->QueryInterface(IID_IMediaEventSink, pSink.AsOut());
    QEV_ASSERT(bool(pSink));
    const HRESULT hr = pSink->Notify(code, param1, param2);
    QEV_ASSERT(SUCCEEDED(hr));
}

void Filter::Fail(HRESULT hr)
{
    QEV_ASSERT(FAILED(hr));
    // CheckFailure passes the same latched error on each look; without this test each one would
    // post another EC_ERRORABORT.
    if (FAILED(m_hrFailure))
        return;
    // Stored before the event and the wake-up, so that whoever reacts to either finds the failure
    // in place.
    m_hrFailure = hr;
    PostEvent(EC_ERRORABORT, hr, 0);
    for (Inpin* p : Inputs())
        p->SignalStateChange();
}

HRESULT Filter::CheckFailure()
{
    const HRESULT hr = m_ctx.GetError();
    if (FAILED(hr))
        Fail(hr);
    // Returns the recorded failure rather than hr: the run may have failed earlier for a reason
    // the context does not know, such as a rejected sample.
    return m_hrFailure;
}

// The output is finished: the context closed the file. The stream may still hold its last
// writes in a buffer; committing them here lets a full disk fail the run before anyone is told
// it completed.
HRESULT Filter::FinishOutput()
{
    // After a failure the commit is skipped and the first error is what the caller gets.
    if (FAILED(CheckFailure()))
        return m_hrFailure;
    const HRESULT hr = m_outpin.CommitStream();
    if (FAILED(hr))
        Fail(hr);
    return m_hrFailure;
}

void Filter::NotifyComplete()
{
    // A run that failed must never look like a finished one: no end of stream downstream (the
    // writer would answer it with a completion of its own) and no EC_COMPLETE.
    if (FAILED(FinishOutput()))
        return;
    // ConnectedTo hands out a counted pin, which the ComPtr releases. If no pin is connected, the
    // end of stream is skipped and completion is still posted.
    Qev::ComPtr<IPin> pDownstream;
    if (SUCCEEDED(m_outpin.ConnectedTo(&pDownstream))) {
        const HRESULT hr = pDownstream->EndOfStream();
        if (FAILED(hr)) {
            // The writer's final flush failed. A renderer whose end of stream fails reports it
            // with EC_ERRORABORT itself (the platform's File Writer does), so the muxer only
            // records the failure: one report, and no completion.
            m_hrFailure = hr;
            return;
        }
    }
    PostEvent(EC_COMPLETE, S_OK, 0);
}

} // namespace Plaitor

namespace Plaitor {

// ---------------------------------------------------------------------------------------------
// IQevMuxInfo

STDMETHODIMP Filter::SetChapters(ULONG count, const LONGLONG* pPositions)
{
    // A null array is fine with a count of 0, which replaces the chapters with an empty list.
    if (count && !pPositions)
        return E_POINTER;
    Lock lock(this);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    // Tested under the lock, so that no Pause or Run can start the file between this test and the
    // change.
    if (m_state != State_Stopped)
        return VFW_E_NOT_STOPPED;
    std::vector<std::int64_t> positions;
    // Negative positions are dropped and the others keep their order: {0, -1, 2048} becomes {0,
    // 2048}.
    for (ULONG i = 0; i < count; ++i)
        if (pPositions[i] >= 0)
            positions.push_back(pPositions[i]);
    m_ctx.SetChapters(std::move(positions));
    return S_OK;
}

STDMETHODIMP Filter::SetTrackInfo(LPCWSTR pin, LPCWSTR language, LPCWSTR name)
{
    if (!pin)
        return E_POINTER;
    std::string lang;
    // A null or empty language leaves lang empty and is accepted; "eng" passes, "en" and "ENG" are
    // refused. This runs before the lock because it touches nothing shared.
    if (language) {
        // ISO 639-2: three lower-case letters.
        for (const wchar_t* p = language; *p; ++p) {
            if (*p < L'a' || *p > L'z')
                return E_INVALIDARG;
            lang += static_cast<char>(*p);
        }
        if (!lang.empty() && lang.size() != 3)
            return E_INVALIDARG;
    }
    Lock lock(this);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    if (m_state != State_Stopped)
        return VFW_E_NOT_STOPPED;
    const std::wstring id = pin;
    // The pin must exist already: "audio 2" is not found until "audio" has been connected. The
    // video input can be named as well.
    for (Inpin* p : Inputs()) {
        if (p->GetName() == id) {
            p->SetTrackInfo(lang, name ? name : L"");
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

// The video input comes first, which makes it the first started and the last stopped. The raw
// pointers stay valid when m_tracks grows, because the vector moves its unique_ptrs and not the
// pins.
std::vector<Inpin*> Filter::Inputs()
{
    std::vector<Inpin*> r{&m_inpinVideo};
    for (const auto& p : m_tracks)
        r.push_back(p.get());
    return r;
}

std::vector<Pin*> Filter::Pins()
{
    // Gives video, audio, output, subtitle, then the added inputs. The loop begins at 1 because
    // m_tracks[0] is already in the list.
    std::vector<Pin*> r{&m_inpinVideo, m_tracks[0].get(), &m_outpin};
    for (std::size_t i = 1; i < m_tracks.size(); ++i)
        r.push_back(m_tracks[i].get());
    return r;
}

void Filter::OnInputConnected(Inpin* pPin)
{
    const TrackKind kind = pPin->GetKind();
    if (kind != TrackKind::Sound && kind != TrackKind::Subtitle)
        return;
    // Counts the inputs of this kind and leaves at the first unconnected one, so code after the
    // loop runs only when all are taken. The pin just connected must therefore already report
    // itself as connected.
    int count = 0;
    for (const auto& p : m_tracks) {
        if (p->GetKind() != kind)
            continue;
        ++count;
        if (!p->IsConnected())
            return; // a free one is left
    }
    // Track numbers go up to 127; a DVD title has at most 8 sound and 32 subpicture streams.
    if (count >= kMaxInputsOfAKind)
        return;
    // The first input has no number, so count + 1 names the next: with "audio" alone connected,
    // count is 1 and "audio 2" appears. Inputs are not removed, so the names stay unique.
    const std::wstring name = (kind == TrackKind::Sound ? L"audio " : L"subtitle ") + std::to_wstring(count + 1);
    m_tracks.push_back(std::make_unique<InpinTrack>(this, name, kind));
}

void Filter::WakeOtherInputs(Inpin* pFrom)
{
    // Only an input that would now be let go is woken: one still ahead would look, find itself
    // ahead and wait again, taking the lock from the input that is moving for nothing.
    for (Inpin* p : Inputs())
        if (p != pFrom && !p->HeldAhead())
            p->SignalOtherInput();
}

STDMETHODIMP Filter::SetPalette(const DWORD* pRgb16)
{
    Lock lock(this);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    if (m_state != State_Stopped)
        return VFW_E_NOT_STOPPED;
    m_ctx.SetPalette(pRgb16);
    return S_OK;
}

} // namespace Plaitor
