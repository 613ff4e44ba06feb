// The graph manager (CLSID_FilterGraph and CLSID_FilterGraphNoThread, the same object here).
//
// Holds a counted reference to each filter it was given, under a unique name, and hands each
// filter its own site as the IFilterGraph of JoinFilterGraph: the site forwards every call to the
// graph, but its IMediaEventSink tags events with the filter, so the graph knows whose
// EC_COMPLETE it is whatever the parameters (the muxer sends EC_COMPLETE, S_OK, 0).
//
// State changes go to the filters downstream first. The renderers (AM_FILTER_MISC_FLAGS_IS_RENDERER,
// or input pins and no output pins) are fixed when Run starts from Stopped; once every one of
// them sent EC_COMPLETE, one EC_COMPLETE is queued for the application. Notify only queues: it
// takes the event lock (never held while calling out) and no filter's lock, because filters call
// it from streaming threads that hold their own.
//
// Locks: m_lock (recursive) serialises the application's calls and graph building; pins may call
// back into the graph (Disconnect, Notify) from inside our calls on the same thread. m_evLock
// guards the event queue and the completion count only.
#include "dshow/filtergraph.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "com/builtin.h"
#include "com/comobject.h"
#include "dshow/comref.h"
#include "dshow/enums.h"
#include "dshow/filtermapper.h"
#include "dshow/mediatype.h"
#include "dshow/playbackfilters.h"
#include "dshow/systemclock.h"
#include "qev/dshowext.h"

namespace QevPlatform {
namespace {

using FilterEnum = ComEnum<IEnumFilters, IBaseFilter, IID_IEnumFilters>;

constexpr LONG AM_MEDIAEVENT_NONOTIFY = 1;
// How far apart in the future Run places stream time 0, so every filter has its start time
// before the first sample is due.
constexpr REFERENCE_TIME kRunLead = 100000; // 10 ms
// How long Run from Stopped waits, at most, for renderers to hold their first data.
constexpr std::chrono::milliseconds kPrerollWait{3000};
// Filters inserted between two pins by Connect or Render, one after another at most.
constexpr int kMaxChain = 4;

ComRef<IUnknown> Identity(IUnknown* p)
{
    ComRef<IUnknown> u;
    if (p)
        p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(u.Out()));
    return u;
}

std::vector<ComRef<IPin>> Pins(IBaseFilter* f, PIN_DIRECTION dir)
{
    std::vector<ComRef<IPin>> out;
    ComRef<IEnumPins> e;
    if (FAILED(f->EnumPins(e.Out())) || !e)
        return out;
    IPin* p = nullptr;
    while (e->Next(1, &p, nullptr) == S_OK) {
        ComRef<IPin> pin = ComRef<IPin>::Attach(p);
        PIN_DIRECTION d;
        if (SUCCEEDED(pin->QueryDirection(&d)) && d == dir)
            out.push_back(std::move(pin));
    }
    return out;
}

ComRef<IBaseFilter> PinFilter(IPin* pin)
{
    PIN_INFO info = {};
    if (FAILED(pin->QueryPinInfo(&info)))
        return {};
    return ComRef<IBaseFilter>::Attach(info.pFilter);
}

class FilterGraph;

// The IFilterGraph a filter sees: forwards to the graph, tags the filter's events.
class FilterSite final : public IFilterGraph, public IMediaEventSink {
public:
    FilterSite(FilterGraph* graph, IBaseFilter* filter) : m_graph(graph), m_filter(filter) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override;
    STDMETHODIMP RemoveFilter(IBaseFilter* pFilter) override;
    STDMETHODIMP EnumFilters(IEnumFilters** ppEnum) override;
    STDMETHODIMP FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override;
    STDMETHODIMP ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Reconnect(IPin* ppin) override;
    STDMETHODIMP Disconnect(IPin* ppin) override;
    STDMETHODIMP SetDefaultSyncSource() override;

    STDMETHODIMP Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override;

private:
    FilterGraph* m_graph;
    IBaseFilter* m_filter; // identity only; the graph holds the reference
};

class FilterGraph final : public IGraphBuilder,
                          public IMediaControl,
                          public IMediaEventEx,
                          public IMediaFilter,
                          public IMediaEventSink {
public:
    FilterGraph();
    ~FilterGraph();

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_cRef); }
    STDMETHODIMP_(ULONG) Release() override;

    // IFilterGraph
    STDMETHODIMP AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override;
    STDMETHODIMP RemoveFilter(IBaseFilter* pFilter) override;
    STDMETHODIMP EnumFilters(IEnumFilters** ppEnum) override;
    STDMETHODIMP FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override;
    STDMETHODIMP ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Reconnect(IPin* ppin) override;
    STDMETHODIMP Disconnect(IPin* ppin) override;
    STDMETHODIMP SetDefaultSyncSource() override;
    // IGraphBuilder
    STDMETHODIMP Connect(IPin* ppinOut, IPin* ppinIn) override;
    STDMETHODIMP Render(IPin* ppinOut) override;
    STDMETHODIMP RenderFile(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) override;
    STDMETHODIMP AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName, IBaseFilter** ppFilter) override;
    STDMETHODIMP SetLogFile(DWORD_PTR) override { return S_OK; }
    STDMETHODIMP Abort() override { return S_OK; }
    STDMETHODIMP ShouldOperationContinue() override { return S_OK; }

    // IMediaControl and IMediaFilter (Stop and Pause serve both)
    STDMETHODIMP Run() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP GetState(LONG msTimeout, OAFilterState* pfs) override;
    STDMETHODIMP StopWhenReady() override { return Stop(); }
    STDMETHODIMP GetClassID(CLSID* pClassID) override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;

    // IMediaEvent / IMediaEventEx
    STDMETHODIMP GetEventHandle(OAEVENT* hEvent) override;
    STDMETHODIMP GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) override;
    STDMETHODIMP WaitForCompletion(LONG msTimeout, LONG* pEvCode) override;
    STDMETHODIMP CancelDefaultHandling(LONG lEvCode) override;
    STDMETHODIMP RestoreDefaultHandling(LONG lEvCode) override;
    STDMETHODIMP FreeEventParams(LONG, LONG_PTR, LONG_PTR) override { return S_OK; }
    STDMETHODIMP SetNotifyWindow(OAHWND, LONG, LONG_PTR) override { return E_NOTIMPL; }
    STDMETHODIMP SetNotifyFlags(LONG lNoNotifyFlags) override;
    STDMETHODIMP GetNotifyFlags(LONG* lplNoNotifyFlags) override;

    // IMediaEventSink: events posted without a site (param 2 may name the filter).
    STDMETHODIMP Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override;

    // Queues an event from `sender` (null: unknown). Never blocks on anything but m_evLock.
    HRESULT QueueEvent(IBaseFilter* sender, LONG code, LONG_PTR p1, LONG_PTR p2);

private:
    struct Entry {
        // First, so it goes last: a filter may still call its site while it is released.
        std::unique_ptr<FilterSite> site;
        ComRef<IBaseFilter> filter;
        IUnknown* identity; // for comparisons; valid while `filter` is held
        std::wstring name;
    };
    struct Event {
        LONG code;
        LONG_PTR p1, p2;
    };

    Entry* Find(IUnknown* anyInterface);
    Entry* FindByName(const std::wstring& name);
    bool InGraph(IPin* pin);
    std::vector<IBaseFilter*> DownstreamFirst();
    bool IsRenderer(IBaseFilter* f);
    HRESULT ChangeState(FILTER_STATE target, REFERENCE_TIME tStart);
    void ChooseClockLocked();
    HRESULT RunLocked(bool haveStart, REFERENCE_TIME tStart);
    void DetachFilter(Entry& e);
    HRESULT ConnectVia(IPin* out, IPin* in, int depth);
    HRESULT RenderPin(IPin* out, int depth);
    void PushEventLocked(LONG code, LONG_PTR p1, LONG_PTR p2);
    void CheckCompleteLocked();

    LONG volatile m_cRef = 0;
    std::recursive_mutex m_lock;
    std::vector<std::unique_ptr<Entry>> m_filters;
    FILTER_STATE m_state = State_Stopped;
    ComRef<IReferenceClock> m_clock;
    ComRef<IReferenceClock> m_systemClock; // the default clock
    bool m_clockChosen = false;            // by the application: SetSyncSource
    REFERENCE_TIME m_tStart = 0;
    REFERENCE_TIME m_pausedAt = 0;
    bool m_wasRunning = false;

    std::mutex m_evLock;
    std::condition_variable m_evCv;
    std::deque<Event> m_events;
    HANDLE m_hEvent = nullptr;
    LONG m_notifyFlags = 0;
    bool m_passComplete = false;        // CancelDefaultHandling(EC_COMPLETE)
    bool m_active = false;              // paused or running: completions are taken
    bool m_counting = false;            // renderers fixed for this run
    std::set<IBaseFilter*> m_renderers; // by IBaseFilter pointer of the entry
    std::set<IBaseFilter*> m_completed;
    int m_anonymousCompletions = 0;
    bool m_completeSent = false;
    LONG m_terminalCode = 0; // for WaitForCompletion
};

// ---------------------------------------------------------------------------------------------
// FilterSite

STDMETHODIMP FilterSite::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IFilterGraph) {
        *ppv = static_cast<IFilterGraph*>(this);
    } else if (riid == IID_IMediaEventSink) {
        *ppv = static_cast<IMediaEventSink*>(this);
    } else {
        return m_graph->QueryInterface(riid, ppv);
    }
    AddRef();
    return S_OK;
}
STDMETHODIMP_(ULONG) FilterSite::AddRef()
{
    return m_graph->AddRef();
}
STDMETHODIMP_(ULONG) FilterSite::Release()
{
    return m_graph->Release();
}
STDMETHODIMP FilterSite::AddFilter(IBaseFilter* f, LPCWSTR n)
{
    return m_graph->AddFilter(f, n);
}
STDMETHODIMP FilterSite::RemoveFilter(IBaseFilter* f)
{
    return m_graph->RemoveFilter(f);
}
STDMETHODIMP FilterSite::EnumFilters(IEnumFilters** pp)
{
    return m_graph->EnumFilters(pp);
}
STDMETHODIMP FilterSite::FindFilterByName(LPCWSTR n, IBaseFilter** pp)
{
    return m_graph->FindFilterByName(n, pp);
}
STDMETHODIMP FilterSite::ConnectDirect(IPin* o, IPin* i, const AM_MEDIA_TYPE* pmt)
{
    return m_graph->ConnectDirect(o, i, pmt);
}
STDMETHODIMP FilterSite::Reconnect(IPin* p)
{
    return m_graph->Reconnect(p);
}
STDMETHODIMP FilterSite::Disconnect(IPin* p)
{
    return m_graph->Disconnect(p);
}
STDMETHODIMP FilterSite::SetDefaultSyncSource()
{
    return m_graph->SetDefaultSyncSource();
}
STDMETHODIMP FilterSite::Notify(LONG code, LONG_PTR p1, LONG_PTR p2)
{
    return m_graph->QueueEvent(m_filter, code, p1, p2);
}

// ---------------------------------------------------------------------------------------------
// FilterGraph: life cycle

FilterGraph::FilterGraph()
{
    m_hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CreateSystemClock(m_systemClock.Out());
    m_clock = m_systemClock;
}

// Teardown: stop, disconnect both ends of every connection, let each filter leave, release.
FilterGraph::~FilterGraph()
{
    {
        std::lock_guard lock(m_lock);
        if (m_state != State_Stopped)
            ChangeState(State_Stopped, 0);
        for (auto& e : m_filters)
            DetachFilter(*e);
        // Filters may call back while leaving; release them only once none is listed.
        std::vector<std::unique_ptr<Entry>> filters = std::move(m_filters);
        m_filters.clear();
        filters.clear();
    }
    if (m_hEvent)
        CloseHandle(m_hEvent);
}

STDMETHODIMP_(ULONG) FilterGraph::Release()
{
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0) {
        // Filters leaving the graph may still AddRef and Release the graph (through their
        // site or QueryFilterInfo); a count far from zero keeps those from deleting it twice.
        m_cRef = 0x40000000;
        delete this;
    }
    return static_cast<ULONG>(n);
}

STDMETHODIMP FilterGraph::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IFilterGraph || riid == IID_IGraphBuilder)
        *ppv = static_cast<IGraphBuilder*>(this);
    else if (riid == IID_IMediaControl)
        *ppv = static_cast<IMediaControl*>(this);
    else if (riid == IID_IMediaEvent || riid == IID_IMediaEventEx)
        *ppv = static_cast<IMediaEventEx*>(this);
    else if (riid == IID_IMediaFilter || riid == IID_IPersist)
        *ppv = static_cast<IMediaFilter*>(this);
    else if (riid == IID_IMediaEventSink)
        *ppv = static_cast<IMediaEventSink*>(this);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Filters

FilterGraph::Entry* FilterGraph::Find(IUnknown* p)
{
    ComRef<IUnknown> id = Identity(p);
    for (auto& e : m_filters)
        if (e->identity == id.Get())
            return e.get();
    return nullptr;
}

FilterGraph::Entry* FilterGraph::FindByName(const std::wstring& name)
{
    for (auto& e : m_filters)
        if (e->name == name)
            return e.get();
    return nullptr;
}

STDMETHODIMP FilterGraph::AddFilter(IBaseFilter* pFilter, LPCWSTR pName)
{
    if (!pFilter)
        return E_POINTER;
    std::lock_guard lock(m_lock);
    if (Find(pFilter))
        return E_INVALIDARG;
    // Names are unique: a taken name gets " 0001", " 0002", ... and VFW_S_DUPLICATE_NAME.
    std::wstring base = pName && *pName ? pName : L"Filter";
    if (base.size() > MAX_FILTER_NAME - 6)
        base.resize(MAX_FILTER_NAME - 6);
    std::wstring name = base;
    HRESULT result = S_OK;
    for (int i = 1; FindByName(name); ++i) {
        if (i > 9999)
            return VFW_E_DUPLICATE_NAME;
        wchar_t suffix[8];
        std::swprintf(suffix, 8, L" %04d", i);
        name = base + suffix;
        result = VFW_S_DUPLICATE_NAME;
    }
    auto e = std::make_unique<Entry>();
    e->filter = ComRef<IBaseFilter>(pFilter);
    e->identity = Identity(pFilter).Get(); // held by e->filter
    e->name = name;
    e->site = std::make_unique<FilterSite>(this, pFilter);
    HRESULT hr = pFilter->JoinFilterGraph(e->site.get(), name.c_str());
    if (FAILED(hr))
        return hr;
    pFilter->SetSyncSource(m_clock.Get());
    m_filters.push_back(std::move(e));
    return result;
}

// Disconnects both ends of each of the filter's connections and lets it leave the graph.
void FilterGraph::DetachFilter(Entry& e)
{
    IBaseFilter* f = e.filter.Get();
    for (PIN_DIRECTION dir : {PINDIR_INPUT, PINDIR_OUTPUT}) {
        for (auto& pin : Pins(f, dir)) {
            ComRef<IPin> peer;
            if (SUCCEEDED(pin->ConnectedTo(peer.Out())) && peer) {
                peer->Disconnect();
                pin->Disconnect();
            }
        }
    }
    f->SetSyncSource(nullptr);
    f->JoinFilterGraph(nullptr, nullptr);
}

STDMETHODIMP FilterGraph::RemoveFilter(IBaseFilter* pFilter)
{
    if (!pFilter)
        return E_POINTER;
    std::lock_guard lock(m_lock);
    Entry* e = Find(pFilter);
    if (!e)
        return VFW_E_NOT_FOUND;
    if (m_state != State_Stopped) {
        HRESULT hr = ChangeState(State_Stopped, 0);
        if (FAILED(hr))
            return hr;
    }
    DetachFilter(*e);
    if (m_clock && Identity(m_clock.Get()).Get() == e->identity) {
        // The clock leaves with its filter; the graph goes back to the system clock.
        m_clock = m_systemClock;
        for (auto& other : m_filters)
            if (other.get() != e)
                other->filter->SetSyncSource(m_clock.Get());
    }
    std::unique_ptr<Entry> gone;
    for (auto it = m_filters.begin(); it != m_filters.end(); ++it) {
        if (it->get() == e) {
            gone = std::move(*it);
            m_filters.erase(it);
            break;
        }
    }
    {
        std::lock_guard ev(m_evLock);
        m_renderers.erase(pFilter);
        m_completed.erase(pFilter);
    }
    return S_OK;
}

STDMETHODIMP FilterGraph::EnumFilters(IEnumFilters** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    std::vector<ComRef<IBaseFilter>> list;
    {
        std::lock_guard lock(m_lock);
        for (auto& e : m_filters)
            list.push_back(e->filter);
    }
    return FilterEnum::Create(std::move(list), ppEnum);
}

STDMETHODIMP FilterGraph::FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter)
{
    if (!pName || !ppFilter)
        return E_POINTER;
    *ppFilter = nullptr;
    std::lock_guard lock(m_lock);
    Entry* e = FindByName(pName);
    if (!e)
        return VFW_E_NOT_FOUND;
    e->filter.CopyTo(ppFilter);
    return S_OK;
}

bool FilterGraph::InGraph(IPin* pin)
{
    ComRef<IBaseFilter> f = PinFilter(pin);
    return f && Find(f.Get());
}

// ---------------------------------------------------------------------------------------------
// Connections

STDMETHODIMP FilterGraph::ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt)
{
    if (!ppinOut || !ppinIn)
        return E_POINTER;
    std::lock_guard lock(m_lock);
    if (!InGraph(ppinOut) || !InGraph(ppinIn))
        return VFW_E_NOT_IN_GRAPH;
    PIN_DIRECTION dOut, dIn;
    if (FAILED(ppinOut->QueryDirection(&dOut)) || FAILED(ppinIn->QueryDirection(&dIn)) || dOut != PINDIR_OUTPUT ||
        dIn != PINDIR_INPUT)
        return VFW_E_INVALID_DIRECTION;
    HRESULT hr = ppinOut->Connect(ppinIn, pmt);
    if (FAILED(hr)) {
        // A receiving pin that accepted and was then abandoned must not stay half-connected.
        ComRef<IPin> peer;
        if (SUCCEEDED(ppinIn->ConnectedTo(peer.Out())) && peer)
            ppinIn->Disconnect();
    }
    return hr;
}

STDMETHODIMP FilterGraph::Disconnect(IPin* ppin)
{
    if (!ppin)
        return E_POINTER;
    return ppin->Disconnect();
}

STDMETHODIMP FilterGraph::Reconnect(IPin* ppin)
{
    if (!ppin)
        return E_POINTER;
    std::lock_guard lock(m_lock);
    ComRef<IPin> peer;
    HRESULT hr = ppin->ConnectedTo(peer.Out());
    if (FAILED(hr))
        return hr;
    MediaType mt;
    hr = ppin->ConnectionMediaType(&mt.Get());
    if (FAILED(hr))
        return hr;
    PIN_DIRECTION d;
    ppin->QueryDirection(&d);
    IPin* out = d == PINDIR_OUTPUT ? ppin : peer.Get();
    IPin* in = d == PINDIR_OUTPUT ? peer.Get() : ppin;
    out->Disconnect();
    in->Disconnect();
    return ConnectDirect(out, in, &mt.Get());
}

STDMETHODIMP FilterGraph::SetDefaultSyncSource()
{
    std::lock_guard lock(m_lock);
    if (m_state != State_Stopped)
        return VFW_E_NOT_STOPPED;
    m_clockChosen = false;
    ChooseClockLocked();
    return S_OK;
}

// Inserts one registered filter (or, rendering, the stand-in) after `out`, then connects its
// outputs on to `in` or renders them; a filter that leads nowhere is taken out again.
HRESULT FilterGraph::ConnectVia(IPin* out, IPin* in, int depth)
{
    const HRESULT failure = in ? VFW_E_CANNOT_CONNECT : VFW_E_CANNOT_RENDER;
    if (depth >= kMaxChain)
        return failure;

    std::vector<GUID> types; // major/minor pairs
    {
        ComRef<IEnumMediaTypes> e;
        if (SUCCEEDED(out->EnumMediaTypes(e.Out())) && e) {
            AM_MEDIA_TYPE* p = nullptr;
            while (e->Next(1, &p, nullptr) == S_OK) {
                types.push_back(p->majortype);
                types.push_back(p->subtype);
                DeleteMediaType(p);
            }
        }
        if (types.empty()) {
            types.push_back(GUID_NULL);
            types.push_back(GUID_NULL);
        }
    }

    struct Candidate {
        ComRef<IMoniker> moniker; // null: the stand-in
        CLSID clsid;
        DWORD merit;
        std::wstring name;
    };
    std::vector<Candidate> candidates;
    ComRef<IFilterMapper2> mapper;
    if (SUCCEEDED(CreateFilterMapper(mapper.Out()))) {
        ComRef<IEnumMoniker> e;
        if (SUCCEEDED(mapper->EnumMatchingFilters(e.Out(), 0, FALSE, MERIT_DO_NOT_USE + 1, TRUE,
                                                  static_cast<DWORD>(types.size() / 2), types.data(), nullptr, nullptr,
                                                  FALSE, FALSE, 0, nullptr, nullptr, nullptr)) &&
            e) {
            IMoniker* m = nullptr;
            while (e->Next(1, &m, nullptr) == S_OK) {
                Candidate c{ComRef<IMoniker>::Attach(m), GUID_NULL, 0, L""};
                ComRef<IQevFilterMoniker> info = c.moniker.As<IQevFilterMoniker>(IID_IQevFilterMoniker);
                if (!info)
                    continue;
                info->GetClassID(&c.clsid);
                info->GetMerit(&c.merit);
                LPWSTR name = nullptr;
                if (SUCCEEDED(info->GetFriendlyName(&name)) && name) {
                    c.name = name;
                    CoTaskMemFree(name);
                }
                if (c.merit > MERIT_DO_NOT_USE)
                    candidates.push_back(std::move(c));
            }
        }
    }
    // Rendering an elementary stream: the platform's decoders and renderers by merit among the
    // registered filters, when its kind of device exists and QEV_STANDIN does not turn them off.
    const PlaybackKind kind = in ? PlaybackKind::None : PlaybackKindOf(types);
    const bool forcedOff = PlaybackForcedOff();
    if (kind != PlaybackKind::None && !forcedOff && PlaybackDeviceAvailable(kind)) {
        for (const PlaybackCandidate& p : MatchPlaybackFilters(types)) {
            auto pos = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const Candidate& c) { return c.merit < p.merit; });
            candidates.insert(pos, Candidate{ComRef<IMoniker>(), p.clsid, p.merit, p.name});
        }
    }

    CLSID upstreamClass = GUID_NULL;
    if (ComRef<IBaseFilter> up = PinFilter(out))
        up->GetClassID(&upstreamClass);

    // The stand-in renders anything: after every registered filter of at least its merit. A
    // platform decoder's output is for a real renderer only: when none takes it, the decoder
    // leads nowhere and the stream goes to the stand-in undecoded.
    if (!in && !IsPlaybackDecoder(upstreamClass)) {
        auto pos = std::find_if(candidates.begin(), candidates.end(),
                                [](const Candidate& c) { return c.merit < MERIT_NORMAL; });
        candidates.insert(pos, Candidate{ComRef<IMoniker>(), CLSID_QevPresenter, MERIT_NORMAL, L"Presentation Stand-in"});
    }
    // A picture or sound stream that ends in the stand-in while playback was wanted is played
    // without being seen or heard; Render says so with its success code.
    const HRESULT standInResult = kind == PlaybackKind::None || forcedOff ? S_OK
                                  : kind == PlaybackKind::Video         ? VFW_S_VIDEO_NOT_RENDERED
                                                                        : VFW_S_AUDIO_NOT_RENDERED;

    for (Candidate& c : candidates) {
        if (c.clsid == upstreamClass)
            continue; // never another copy of the filter we start from
        ComRef<IBaseFilter> f;
        HRESULT hr = c.moniker
                         ? c.moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(f.Out()))
                         : CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                            reinterpret_cast<void**>(f.Out()));
        if (FAILED(hr) || !f)
            continue;
        if (FAILED(AddFilter(f.Get(), c.name.c_str())))
            continue;
        bool connected = false;
        for (auto& pin : Pins(f.Get(), PINDIR_INPUT)) {
            ComRef<IPin> peer;
            if (SUCCEEDED(pin->ConnectedTo(peer.Out())))
                continue;
            if (SUCCEEDED(ConnectDirect(out, pin.Get(), nullptr))) {
                connected = true;
                break;
            }
        }
        if (connected) {
            std::vector<ComRef<IPin>> outs = Pins(f.Get(), PINDIR_OUTPUT);
            if (in) {
                for (auto& o : outs) {
                    if (SUCCEEDED(ConnectDirect(o.Get(), in, nullptr)) || SUCCEEDED(ConnectVia(o.Get(), in, depth + 1)))
                        return S_OK;
                }
            } else {
                if (outs.empty())
                    return c.clsid == CLSID_QevPresenter ? standInResult : S_OK;
                size_t rendered = 0;
                HRESULT note = S_OK; // a stream further down that plays unseen or unheard
                for (auto& o : outs) {
                    HRESULT r = RenderPin(o.Get(), depth + 1);
                    if (SUCCEEDED(r)) {
                        ++rendered;
                        if (r == VFW_S_VIDEO_NOT_RENDERED || r == VFW_S_AUDIO_NOT_RENDERED)
                            note = note == S_OK || note == r ? r : VFW_S_PARTIAL_RENDER;
                    }
                }
                if (rendered == outs.size())
                    return note;
                if (rendered)
                    return VFW_S_PARTIAL_RENDER;
            }
        }
        RemoveFilter(f.Get());
    }
    return failure;
}

HRESULT FilterGraph::RenderPin(IPin* out, int depth)
{
    ComRef<IPin> peer;
    if (SUCCEEDED(out->ConnectedTo(peer.Out())) && peer)
        return VFW_E_ALREADY_CONNECTED;
    return ConnectVia(out, nullptr, depth);
}

STDMETHODIMP FilterGraph::Connect(IPin* ppinOut, IPin* ppinIn)
{
    if (!ppinOut || !ppinIn)
        return E_POINTER;
    std::lock_guard lock(m_lock);
    HRESULT hr = ConnectDirect(ppinOut, ppinIn, nullptr);
    if (SUCCEEDED(hr) || hr == VFW_E_NOT_IN_GRAPH || hr == VFW_E_INVALID_DIRECTION || hr == VFW_E_ALREADY_CONNECTED ||
        hr == VFW_E_NOT_STOPPED)
        return hr;
    HRESULT via = ConnectVia(ppinOut, ppinIn, 0);
    return SUCCEEDED(via) ? via : hr;
}

STDMETHODIMP FilterGraph::Render(IPin* ppinOut)
{
    if (!ppinOut)
        return E_POINTER;
    std::lock_guard lock(m_lock);
    if (!InGraph(ppinOut))
        return VFW_E_NOT_IN_GRAPH;
    PIN_DIRECTION d;
    if (FAILED(ppinOut->QueryDirection(&d)) || d != PINDIR_OUTPUT)
        return VFW_E_INVALID_DIRECTION;
    return RenderPin(ppinOut, 0);
}

STDMETHODIMP FilterGraph::AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName, IBaseFilter** ppFilter)
{
    if (!lpcwstrFileName || !ppFilter)
        return E_POINTER;
    *ppFilter = nullptr;
    ComRef<IBaseFilter> f;
    HRESULT hr = CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void**>(f.Out()));
    if (FAILED(hr))
        return hr;
    ComRef<IFileSourceFilter> src = f.As<IFileSourceFilter>(IID_IFileSourceFilter);
    if (!src)
        return E_NOINTERFACE;
    hr = src->Load(lpcwstrFileName, nullptr);
    if (FAILED(hr))
        return hr;
    hr = AddFilter(f.Get(), lpcwstrFilterName ? lpcwstrFilterName : lpcwstrFileName);
    if (FAILED(hr))
        return hr;
    *ppFilter = f.Detach();
    return S_OK;
}

STDMETHODIMP FilterGraph::RenderFile(LPCWSTR lpcwstrFile, LPCWSTR)
{
    ComRef<IBaseFilter> src;
    HRESULT hr = AddSourceFilter(lpcwstrFile, nullptr, src.Out());
    if (FAILED(hr))
        return hr;
    HRESULT result = VFW_E_CANNOT_RENDER;
    for (auto& pin : Pins(src.Get(), PINDIR_OUTPUT)) {
        hr = Render(pin.Get());
        if (SUCCEEDED(hr))
            result = result == VFW_E_CANNOT_RENDER ? hr : result;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// State

bool FilterGraph::IsRenderer(IBaseFilter* f)
{
    if (ComRef<IAMFilterMiscFlags> flags = ComRef<IBaseFilter>(f).As<IAMFilterMiscFlags>(IID_IAMFilterMiscFlags))
        if (flags->GetMiscFlags() & AM_FILTER_MISC_FLAGS_IS_RENDERER)
            return true;
    return !Pins(f, PINDIR_INPUT).empty() && Pins(f, PINDIR_OUTPUT).empty();
}

// The filters ordered so that each comes before every filter upstream of it.
std::vector<IBaseFilter*> FilterGraph::DownstreamFirst()
{
    std::vector<IBaseFilter*> order;
    std::set<Entry*> done, visiting;
    std::function<void(Entry*)> visit = [&](Entry* e) {
        if (done.count(e) || visiting.count(e))
            return;
        visiting.insert(e);
        for (auto& pin : Pins(e->filter.Get(), PINDIR_OUTPUT)) {
            ComRef<IPin> peer;
            if (FAILED(pin->ConnectedTo(peer.Out())) || !peer)
                continue;
            if (ComRef<IBaseFilter> down = PinFilter(peer.Get()))
                if (Entry* d = Find(down.Get()))
                    visit(d);
        }
        visiting.erase(e);
        done.insert(e);
        order.push_back(e->filter.Get());
    };
    for (auto& e : m_filters)
        visit(e.get());
    return order;
}

HRESULT FilterGraph::ChangeState(FILTER_STATE target, REFERENCE_TIME tStart)
{
    HRESULT result = S_OK;
    for (IBaseFilter* f : DownstreamFirst()) {
        HRESULT hr = target == State_Stopped ? f->Stop() : target == State_Paused ? f->Pause() : f->Run(tStart);
        if (FAILED(hr) && target != State_Stopped) {
            // Leave no filter half way: stop everything and report the failure.
            for (IBaseFilter* g : DownstreamFirst())
                g->Stop();
            m_state = State_Stopped;
            return hr;
        }
        if (hr == S_FALSE)
            result = S_FALSE;
    }
    m_state = target;
    return result;
}

STDMETHODIMP FilterGraph::Pause()
{
    std::lock_guard lock(m_lock);
    if (m_state == State_Paused)
        return S_OK;
    if (m_state == State_Stopped) {
        ChooseClockLocked();
        std::lock_guard ev(m_evLock);
        m_active = true;
    }
    if (m_state == State_Running && m_clock)
        m_clock->GetTime(&m_pausedAt);
    return ChangeState(State_Paused, 0);
}

STDMETHODIMP FilterGraph::Stop()
{
    std::lock_guard lock(m_lock);
    {
        // From here a renderer's completion belongs to no run: an upstream thread that ends
        // while the graph stops must not count for the next Run.
        std::lock_guard ev(m_evLock);
        m_active = false;
    }
    HRESULT hr = m_state == State_Stopped ? S_OK : ChangeState(State_Stopped, 0);
    m_wasRunning = false;
    std::lock_guard ev(m_evLock);
    m_counting = false;
    m_renderers.clear();
    m_completed.clear();
    m_anonymousCompletions = 0;
    m_completeSent = false;
    return hr;
}

HRESULT FilterGraph::RunLocked(bool haveStart, REFERENCE_TIME tStart)
{
    if (m_state == State_Running)
        return S_OK;
    const bool fromStopped = m_state == State_Stopped;
    if (fromStopped) {
        ChooseClockLocked();
        {
            std::lock_guard ev(m_evLock);
            m_active = true;
        }
        HRESULT hr = ChangeState(State_Paused, 0);
        if (FAILED(hr))
            return hr;
        // Prerolled: a renderer still waiting for its first data (VFW_S_STATE_INTERMEDIATE)
        // gets up to kPrerollWait in all, so the clock does not start before the picture and
        // sound are there. Filters that never report intermediate cost nothing.
        const auto until = std::chrono::steady_clock::now() + kPrerollWait;
        for (auto& e : m_filters) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            FILTER_STATE fs;
            if (left.count() <= 0 ||
                e->filter->GetState(static_cast<DWORD>(left.count()), &fs) != VFW_S_STATE_INTERMEDIATE)
                continue;
        }
    }
    // The renderers are fixed before any filter runs, so completions that come while Run is
    // still going count.
    std::set<IBaseFilter*> renderers;
    for (auto& e : m_filters)
        if (IsRenderer(e->filter.Get()))
            renderers.insert(e->filter.Get());
    {
        std::lock_guard ev(m_evLock);
        if (!m_counting) {
            m_counting = true;
            m_renderers = std::move(renderers);
            m_completeSent = false;
            m_terminalCode = 0;
            CheckCompleteLocked();
        }
    }
    if (haveStart) {
        m_tStart = tStart;
    } else if (m_clock) {
        REFERENCE_TIME now = 0;
        m_clock->GetTime(&now);
        if (m_wasRunning && !fromStopped)
            m_tStart += now - m_pausedAt; // resume where the pause left stream time
        else
            m_tStart = now + kRunLead;
    } else {
        m_tStart = 0;
    }
    HRESULT hr = ChangeState(State_Running, m_tStart);
    if (SUCCEEDED(hr))
        m_wasRunning = true;
    return hr;
}

STDMETHODIMP FilterGraph::Run()
{
    std::lock_guard lock(m_lock);
    return RunLocked(false, 0);
}

STDMETHODIMP FilterGraph::Run(REFERENCE_TIME tStart)
{
    std::lock_guard lock(m_lock);
    return RunLocked(true, tStart);
}

STDMETHODIMP FilterGraph::GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State)
{
    if (!State)
        return E_POINTER;
    std::lock_guard lock(m_lock);
    *State = m_state;
    HRESULT result = S_OK;
    for (auto& e : m_filters) {
        FILTER_STATE fs;
        HRESULT hr = e->filter->GetState(dwMilliSecsTimeout, &fs);
        if (FAILED(hr))
            return hr;
        if (hr == VFW_S_STATE_INTERMEDIATE)
            result = hr;
    }
    return result;
}

STDMETHODIMP FilterGraph::GetState(LONG msTimeout, OAFilterState* pfs)
{
    if (!pfs)
        return E_POINTER;
    FILTER_STATE fs;
    HRESULT hr = GetState(static_cast<DWORD>(msTimeout < 0 ? INFINITE : msTimeout), &fs);
    *pfs = fs;
    return hr;
}

STDMETHODIMP FilterGraph::GetClassID(CLSID* pClassID)
{
    if (!pClassID)
        return E_POINTER;
    *pClassID = CLSID_FilterGraph;
    return S_OK;
}

// Leaving Stopped without a clock the application chose: a filter's own clock (the audio
// renderer's, so picture follows sound), else the system clock.
void FilterGraph::ChooseClockLocked()
{
    if (m_clockChosen)
        return;
    ComRef<IReferenceClock> chosen;
    for (auto& e : m_filters) {
        if (e->filter->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(chosen.Out())) == S_OK && chosen)
            break;
        chosen.Reset();
    }
    if (!chosen)
        chosen = m_systemClock;
    if (chosen.Get() == m_clock.Get())
        return;
    m_clock = chosen;
    for (auto& e : m_filters)
        e->filter->SetSyncSource(m_clock.Get());
}

STDMETHODIMP FilterGraph::SetSyncSource(IReferenceClock* pClock)
{
    std::lock_guard lock(m_lock);
    if (m_state != State_Stopped)
        return VFW_E_NOT_STOPPED;
    m_clockChosen = true;
    m_clock = ComRef<IReferenceClock>(pClock);
    for (auto& e : m_filters)
        e->filter->SetSyncSource(pClock);
    return S_OK;
}

STDMETHODIMP FilterGraph::GetSyncSource(IReferenceClock** pClock)
{
    if (!pClock)
        return E_POINTER;
    std::lock_guard lock(m_lock);
    m_clock.CopyTo(pClock);
    return m_clock ? S_OK : S_FALSE;
}

// ---------------------------------------------------------------------------------------------
// Events

void FilterGraph::PushEventLocked(LONG code, LONG_PTR p1, LONG_PTR p2)
{
    if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT)
        if (!m_terminalCode)
            m_terminalCode = code;
    if (m_notifyFlags & AM_MEDIAEVENT_NONOTIFY)
        return;
    m_events.push_back(Event{code, p1, p2});
    SetEvent(m_hEvent);
    m_evCv.notify_all();
}

void FilterGraph::CheckCompleteLocked()
{
    if (!m_counting || m_completeSent)
        return;
    size_t done = static_cast<size_t>(m_anonymousCompletions);
    for (IBaseFilter* r : m_renderers)
        done += m_completed.count(r);
    if (done >= m_renderers.size()) {
        m_completeSent = true;
        PushEventLocked(EC_COMPLETE, S_OK, 0);
    }
}

HRESULT FilterGraph::QueueEvent(IBaseFilter* sender, LONG code, LONG_PTR p1, LONG_PTR p2)
{
    std::lock_guard ev(m_evLock);
    if (code != EC_COMPLETE || m_passComplete) {
        PushEventLocked(code, p1, p2);
        return S_OK;
    }
    if (!m_active)
        return S_OK; // stopped: nothing is running to complete
    // Each renderer counts once per run, whatever it sent with the event.
    if (sender) {
        m_completed.insert(sender);
    } else if (m_renderers.count(reinterpret_cast<IBaseFilter*>(p2))) {
        m_completed.insert(reinterpret_cast<IBaseFilter*>(p2));
    } else {
        ++m_anonymousCompletions;
    }
    CheckCompleteLocked();
    return S_OK;
}

STDMETHODIMP FilterGraph::Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2)
{
    return QueueEvent(nullptr, EventCode, EventParam1, EventParam2);
}

STDMETHODIMP FilterGraph::GetEventHandle(OAEVENT* hEvent)
{
    if (!hEvent)
        return E_POINTER;
    *hEvent = reinterpret_cast<OAEVENT>(m_hEvent);
    return m_hEvent ? S_OK : E_OUTOFMEMORY;
}

// Waits up to msTimeout (negative: for ever) for an event, holding only the event lock's
// condition, never the graph lock.
STDMETHODIMP FilterGraph::GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout)
{
    if (!lEventCode || !lParam1 || !lParam2)
        return E_POINTER;
    std::unique_lock ev(m_evLock);
    auto ready = [&] { return !m_events.empty(); };
    if (msTimeout < 0)
        m_evCv.wait(ev, ready);
    else if (!m_evCv.wait_for(ev, std::chrono::milliseconds(msTimeout), ready)) {
        *lEventCode = 0;
        *lParam1 = *lParam2 = 0;
        return E_ABORT;
    }
    Event e = m_events.front();
    m_events.pop_front();
    if (m_events.empty())
        ResetEvent(m_hEvent);
    *lEventCode = e.code;
    *lParam1 = e.p1;
    *lParam2 = e.p2;
    return S_OK;
}

STDMETHODIMP FilterGraph::WaitForCompletion(LONG msTimeout, LONG* pEvCode)
{
    if (!pEvCode)
        return E_POINTER;
    *pEvCode = 0;
    {
        std::lock_guard lock(m_lock);
        if (m_state != State_Running)
            return VFW_E_WRONG_STATE;
    }
    std::unique_lock ev(m_evLock);
    auto ready = [&] { return m_terminalCode != 0; };
    if (msTimeout < 0)
        m_evCv.wait(ev, ready);
    else if (!m_evCv.wait_for(ev, std::chrono::milliseconds(msTimeout), ready))
        return E_ABORT;
    *pEvCode = m_terminalCode;
    return S_OK;
}

STDMETHODIMP FilterGraph::CancelDefaultHandling(LONG lEvCode)
{
    if (lEvCode != EC_COMPLETE)
        return E_INVALIDARG;
    std::lock_guard ev(m_evLock);
    m_passComplete = true;
    return S_OK;
}

STDMETHODIMP FilterGraph::RestoreDefaultHandling(LONG lEvCode)
{
    if (lEvCode != EC_COMPLETE)
        return E_INVALIDARG;
    std::lock_guard ev(m_evLock);
    m_passComplete = false;
    return S_OK;
}

STDMETHODIMP FilterGraph::SetNotifyFlags(LONG lNoNotifyFlags)
{
    if (lNoNotifyFlags & ~AM_MEDIAEVENT_NONOTIFY)
        return E_INVALIDARG;
    std::lock_guard ev(m_evLock);
    m_notifyFlags = lNoNotifyFlags;
    if (m_notifyFlags & AM_MEDIAEVENT_NONOTIFY) {
        m_events.clear();
        ResetEvent(m_hEvent);
    }
    return S_OK;
}

STDMETHODIMP FilterGraph::GetNotifyFlags(LONG* lplNoNotifyFlags)
{
    if (!lplNoNotifyFlags)
        return E_POINTER;
    std::lock_guard ev(m_evLock);
    *lplNoNotifyFlags = m_notifyFlags;
    return S_OK;
}

} // namespace

HRESULT CreateFilterGraph(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateComObject<FilterGraph>(pUnkOuter, riid, ppv);
}

} // namespace QevPlatform

QEV_BUILTIN_CLASS(CLSID_FilterGraph, QevPlatform::CreateFilterGraph)
QEV_BUILTIN_CLASS(CLSID_FilterGraphNoThread, QevPlatform::CreateFilterGraph)
