// The graph manager's contracts: teardown, ConnectDirect with null and partial types and its
// clean-up after a failed connection, Notify from a thread holding a filter lock, completion
// counting (no renderer, two renderers, repeated completions), Render to the stand-in.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "dshow/basefilter.h"
#include "qev/dshowext.h"
#include "testsupport.h"

using QevPlatform::BaseFilter;
using QevPlatform::BaseInputPin;
using QevPlatform::BaseOutputPin;
using QevPlatform::BasePin;

namespace {

// Every test runs on an empty registry of its own, so Render meets only the platform's filters.
QevTest::TempDir& RegistryDir()
{
    // A function-local static is built on its first call, so the folder exists by the time the
    // initialiser below asks for its path, whatever the order of the other globals.
    static QevTest::TempDir dir;
    return dir;
}
// Runs during static initialisation, before the first test body. The comma operator drops setenv's
// result and gives the constant its value; the 1 lets the call replace a QEV_REGISTRY already in
// the environment.
const bool s_registrySet = (setenv("QEV_REGISTRY", (RegistryDir() / "registry.qreg").c_str(), 1), true);

// Each test here declares this first, so it is destroyed last: the Refs declared after it let go
// of their objects before CoUninitialize runs. SUCCEEDED also accepts S_FALSE, which COM returns
// when the thread is already initialised.
struct Com {
    Com() { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    ~Com() { CoUninitialize(); }
};

// Owns exactly one COM reference and gives it back in the destructor. It can be moved but not
// copied or assigned, because the declared move constructor also deletes the implicit assignment
// operators.
template <class T> struct Ref {
    T* p = nullptr;
    Ref() = default;
    // Takes over a reference the caller already holds and does not call AddRef. Passing a borrowed
    // pointer would therefore release it once too often.
    explicit Ref(T* q) : p(q) {}
    ~Ref()
    {
        if (p)
            p->Release();
    }
    Ref(const Ref&) = delete;
    // The source is left null, so its destructor releases nothing and the reference is given back
    // once.
    Ref(Ref&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    // Made for out parameters: the old reference is released and the pointer cleared before the
    // callee fills it, so one Ref can serve several calls, as `peer` does below. The price is that
    // & on a Ref has a side effect: taking its address empties it.
    T** operator&()
    {
        if (p)
            p->Release();
        p = nullptr;
        return &p;
    }
    T* operator->() const { return p; }
    T* get() const { return p; }
    T* release() { return std::exchange(p, nullptr); }
};

// A failed creation is recorded as a test failure but does not end the test; the caller then gets
// whatever pointer the call left, starting from null.
template <class T> Ref<T> Create(const CLSID& clsid, const IID& iid)
{
    Ref<T> r;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, reinterpret_cast<void**>(&r)), S_OK);
    return r;
}

// The HRESULT is dropped, so a missing interface shows only as a null pointer, and a caller that
// needs to know must test get().
template <class T> Ref<T> Query(IUnknown* u, const IID& iid)
{
    Ref<T> r;
    u->QueryInterface(iid, reinterpret_cast<void**>(&r));
    return r;
}

// Next hands out a counted reference for each pin. The matching one moves into the returned Ref,
// and those passed over are released here. If no pin has the wanted direction, the Ref comes back
// empty.
Ref<IPin> FirstPin(IBaseFilter* f, PIN_DIRECTION dir)
{
    Ref<IEnumPins> e;
    EXPECT_EQ(f->EnumPins(&e), S_OK);
    IPin* p = nullptr;
    while (e->Next(1, &p, nullptr) == S_OK) {
        PIN_DIRECTION d;
        p->QueryDirection(&d);
        if (d == dir)
            return Ref<IPin>(p);
        p->Release();
    }
    return Ref<IPin>();
}

// What a test filter reports about its life.
struct Trace {
    // Counts only the Disconnect calls that returned S_OK, so a call on a pin that was not
    // connected adds nothing.
    std::atomic<int> disconnects{0};
    std::atomic<bool> leftGraph{false};
    std::atomic<bool> stoppedWhenLeaving{false};
    std::atomic<bool> destroyed{false};
    // Written when the sink's pin completes a connection. A test can reset it to GUID_NULL to tell
    // a new connection from an earlier one.
    GUID receivedSubtype = GUID_NULL;
};

// A renderer of our own: one input pin taking anything. The test posts its events.
class TestSink final : public BaseFilter {
public:
    // The filter and its pin keep references to the Trace, and the destructor still writes to it,
    // so the Trace has to outlive the last reference to the filter.
    explicit TestSink(Trace& t) : BaseFilter(GUID_NULL), m_trace(t), m_pin(*this, t) {}
    ~TestSink() override { m_trace.destroyed = true; }
    STDMETHODIMP JoinFilterGraph(IFilterGraph* g, LPCWSTR name) override
    {
        // A null graph means the filter is being removed. The state is sampled before the base
        // class handles the call, so it shows whether the graph had stopped the filter before
        // letting it go.
        if (!g) {
            m_trace.leftGraph = true;
            m_trace.stoppedWhenLeaving = IsStopped();
        }
        return BaseFilter::JoinFilterGraph(g, name);
    }
    IPin* Pin() { return &m_pin; }

protected:
    int PinCount() override { return 1; }
    BasePin* GetPin(int) override { return &m_pin; }

private:
    class In final : public BaseInputPin {
    public:
        In(TestSink& f, Trace& t) : BaseInputPin(f, L"in"), m_trace(t) {}
        // The sample's content is ignored; only the base class's streaming checks decide the
        // result.
        STDMETHODIMP Receive(IMediaSample* s) override { return CheckStreaming(s); }
        STDMETHODIMP Disconnect() override
        {
            // The base call comes first because its result tells whether there was a connection to
            // undo.
            HRESULT hr = BaseInputPin::Disconnect();
            if (hr == S_OK)
                ++m_trace.disconnects;
            return hr;
        }

    protected:
        HRESULT CheckMediaType(const AM_MEDIA_TYPE*) override { return S_OK; }
        HRESULT CompleteConnect(IPin*) override
        {
            // Takes the subtype from the connection as the base class recorded it, so the tests
            // see what arrived at the input pin and not what they passed to ConnectDirect.
            m_trace.receivedSubtype = ConnectionType().subtype;
            return S_OK;
        }

    private:
        Trace& m_trace;
    };
    Trace& m_trace;
    In m_pin;
};

// A source of our own with one push output pin; it never streams.
class TestSource final : public BaseFilter {
public:
    explicit TestSource(Trace& t) : BaseFilter(GUID_NULL), m_trace(t), m_pin(*this, t) {}
    ~TestSource() override { m_trace.destroyed = true; }
    STDMETHODIMP JoinFilterGraph(IFilterGraph* g, LPCWSTR name) override
    {
        if (!g) {
            m_trace.leftGraph = true;
            m_trace.stoppedWhenLeaving = IsStopped();
        }
        return BaseFilter::JoinFilterGraph(g, name);
    }

protected:
    int PinCount() override { return 1; }
    BasePin* GetPin(int) override { return &m_pin; }

private:
    class Out final : public BaseOutputPin {
    public:
        Out(TestSource& f, Trace& t) : BaseOutputPin(f, L"out"), m_trace(t) {}
        STDMETHODIMP Disconnect() override
        {
            HRESULT hr = BaseOutputPin::Disconnect();
            if (hr == S_OK)
                ++m_trace.disconnects;
            return hr;
        }

    protected:
        HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) override
        {
            // S_FALSE is a success code but still means "not this type", so callers have to
            // compare with S_OK; SUCCEEDED would take a refusal for consent.
            return pmt->majortype == MEDIATYPE_Video ? S_OK : S_FALSE;
        }
        HRESULT GetMediaType(int i, AM_MEDIA_TYPE* pmt) override
        {
            // Index 0 is the one type on offer; S_FALSE for other indexes ends the enumeration.
            if (i)
                return S_FALSE;
            // Clearing the structure leaves the format pointer null and its size zero, which fits
            // FORMAT_None, so there is no format block to allocate or free.
            std::memset(pmt, 0, sizeof *pmt);
            pmt->majortype = MEDIATYPE_Video;
            pmt->subtype = MEDIASUBTYPE_MPEG2_VIDEO;
            pmt->formattype = FORMAT_None;
            return S_OK;
        }
        HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override
        {
            // One buffer of 100 bytes is enough to let the connection settle on an allocator,
            // since this source sends no samples. The allocator's answer in `act` is not compared
            // with the request.
            p->cBuffers = 1;
            p->cbBuffer = 100;
            ALLOCATOR_PROPERTIES act;
            return a->SetProperties(p, &act);
        }

    private:
        Trace& m_trace;
    };
    Trace& m_trace;
    Out m_pin;
};

// An output pin that breaks the handshake: its peer accepts, then Connect reports failure
// without undoing the peer's side.
class BadSource final : public BaseFilter {
public:
    BadSource() : BaseFilter(GUID_NULL), m_pin(*this) {}

protected:
    int PinCount() override { return 1; }
    BasePin* GetPin(int) override { return &m_pin; }

private:
    class Out final : public BasePin {
    public:
        explicit Out(BadSource& f) : BasePin(f, L"out", PINDIR_OUTPUT) {}
        STDMETHODIMP Connect(IPin* in, const AM_MEDIA_TYPE*) override
        {
            AM_MEDIA_TYPE mt = {};
            mt.majortype = MEDIATYPE_Video;
            // The result is ignored on purpose: whether or not the peer accepted, Connect reports
            // E_FAIL. A peer that accepted stays connected until someone else disconnects it, and
            // that is the graph's job in the test.
            in->ReceiveConnection(this, &mt);
            return E_FAIL;
        }

    protected:
        HRESULT CheckMediaType(const AM_MEDIA_TYPE*) override { return S_OK; }
    };
    Out m_pin;
};

// The arguments are taken as lvalue references, so a Trace reaches the constructor as the test's
// own object and not as a copy. The AddRef supplies the reference that Ref takes over; with no
// arguments the pack is empty, as for BadSource.
template <class F, class... A> Ref<IBaseFilter> Make(A&... args)
{
    auto* f = new F(args...);
    f->AddRef();
    return Ref<IBaseFilter>(static_cast<IBaseFilter*>(f));
}

std::string WriteRandomFile(const QevTest::TempDir& dir, size_t size, std::vector<BYTE>& bytes)
{
    // The fixed seed gives the same content on every run. The bytes also go back through `bytes`,
    // so a test can compare them with what came out of the graph.
    std::mt19937 rng(7);
    bytes.resize(size);
    for (auto& b : bytes)
        b = static_cast<BYTE>(rng());
    std::string path = dir / "input.bin";
    QevTest::WriteFileBytes(path, bytes.data(), bytes.size());
    return path;
}

// Takes events until `code` comes or `ms` pass; returns how many `code` events came.
int CountEvents(IMediaEvent* ev, LONG code, LONG ms)
{
    // Counting goes on after a match until the time is up or GetEvent fails, so a second, unwanted
    // event within the window shows as 2. Expecting 0 therefore normally costs the whole of `ms`.
    // Events with other codes are taken off the queue and lost to later calls.
    int n = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Each wait gets only what is left until one fixed deadline, so a stream of other events
        // cannot stretch the total time.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return n;
        LONG c;
        LONG_PTR p1, p2;
        if (ev->GetEvent(&c, &p1, &p2, static_cast<LONG>(left.count())) != S_OK)
            return n;
        // Parameters can carry references or memory, so each event taken is freed, whether or not
        // it is the one being counted.
        ev->FreeEventParams(c, p1, p2);
        if (c == code)
            ++n;
    }
}

TEST(FilterGraph, LastReleaseStopsDisconnectsBothEndsAndFreesEveryFilter)
{
    Com com;
    Trace src, sink;
    // A plain pointer and not a Ref, because the test needs the count that the last Release
    // returns.
    IGraphBuilder* g = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraphNoThread, nullptr, CLSCTX_ALL, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&g)),
              S_OK);
    {
        // This scope ends the test's own references to the filters and pins. After it only the
        // graph keeps them alive, so their destruction can be put down to the graph's release.
        Ref<IBaseFilter> s = Make<TestSource>(src);
        Ref<IBaseFilter> k = Make<TestSink>(sink);
        ASSERT_EQ(g->AddFilter(s.get(), L"source"), S_OK);
        // VFW_S_DUPLICATE_NAME is a success: the filter is added, under a changed name. The second
        // "source" is then found as "source 0001".
        ASSERT_EQ(g->AddFilter(k.get(), L"source"), VFW_S_DUPLICATE_NAME);
        Ref<IBaseFilter> found;
        EXPECT_EQ(g->FindFilterByName(L"source 0001", &found), S_OK);
        EXPECT_EQ(found.get(), k.get());
        Ref<IPin> out = FirstPin(s.get(), PINDIR_OUTPUT), in = FirstPin(k.get(), PINDIR_INPUT);
        ASSERT_EQ(g->ConnectDirect(out.get(), in.get(), nullptr), S_OK);
        Ref<IMediaControl> mc = Query<IMediaControl>(g, IID_IMediaControl);
        ASSERT_TRUE(SUCCEEDED(mc->Run()));
        // A filter asking for its graph gets a counted reference, which it gives back.
        FILTER_INFO info = {};
        ASSERT_EQ(s->QueryFilterInfo(&info), S_OK);
        ASSERT_NE(info.pGraph, nullptr);
        info.pGraph->Release();
    }
    EXPECT_FALSE(src.destroyed);
    EXPECT_EQ(g->Release(), 0u); // still running: the graph stops it itself
    for (Trace* t : {&src, &sink}) {
        EXPECT_TRUE(t->destroyed);
        EXPECT_TRUE(t->leftGraph);
        EXPECT_TRUE(t->stoppedWhenLeaving);
        // Exactly one successful Disconnect on each pin: none would mean one end was left
        // connected, two that a connection was undone twice.
        EXPECT_EQ(t->disconnects.load(), 1);
    }
}

TEST(FilterGraph, ConnectDirectPassesNullAndPartialTypesAndCleansUpAfterFailure)
{
    Com com;
    QevTest::TempDir dir;
    std::vector<BYTE> bytes;
    std::string path = WriteRandomFile(dir, 1000, bytes);
    std::wstring wpath(path.begin(), path.end());
    Ref<IGraphBuilder> g = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);

    // `partial` chooses between passing `major` and `sub` as a type and passing a null pointer.
    // `received` is compared only where `expect` is a success.
    struct Case {
        const char* what;
        bool partial;
        GUID major, sub;
        HRESULT expect;
        GUID received;
    };
    // GUID_NULL in a partial type leaves that field open. With only the subtype given, the
    // connection still succeeds and the sink sees MPEG2_PROGRAM; with no type at all it sees
    // GUID_NULL; asking for video fails, since the reader offers a stream.
    const Case cases[] = {
        {"null type", false, GUID_NULL, GUID_NULL, S_OK, GUID_NULL},
        {"stream / MPEG-2 program", true, MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM, S_OK,
         MEDIASUBTYPE_MPEG2_PROGRAM},
        {"subtype only", true, GUID_NULL, MEDIASUBTYPE_MPEG2_PROGRAM, S_OK, MEDIASUBTYPE_MPEG2_PROGRAM},
        {"not a stream", true, MEDIATYPE_Video, GUID_NULL, VFW_E_TYPE_NOT_ACCEPTED, GUID_NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Trace t;
        Ref<IBaseFilter> reader = Create<IBaseFilter>(CLSID_AsyncReader, IID_IBaseFilter);
        Ref<IBaseFilter> sink = Make<TestSink>(t);
        ASSERT_TRUE(SUCCEEDED(g->AddFilter(reader.get(), L"reader")));
        ASSERT_TRUE(SUCCEEDED(g->AddFilter(sink.get(), L"sink")));
        Ref<IPin> out = FirstPin(reader.get(), PINDIR_OUTPUT), in = FirstPin(sink.get(), PINDIR_INPUT);
        // Before Load the reader has nothing to offer.
        EXPECT_TRUE(FAILED(g->ConnectDirect(out.get(), in.get(), nullptr)));
        Ref<IFileSourceFilter> fs = Query<IFileSourceFilter>(reader.get(), IID_IFileSourceFilter);
        ASSERT_EQ(fs->Load(wpath.c_str(), nullptr), S_OK);
        // A reader takes one file in its life, so even the same path is refused the second time.
        EXPECT_EQ(fs->Load(wpath.c_str(), nullptr), E_UNEXPECTED);
        AM_MEDIA_TYPE mt = {};
        mt.majortype = c.major;
        mt.subtype = c.sub;
        EXPECT_EQ(g->ConnectDirect(out.get(), in.get(), c.partial ? &mt : nullptr), c.expect);
        Ref<IPin> peer;
        if (SUCCEEDED(c.expect)) {
            EXPECT_EQ(in->ConnectedTo(&peer), S_OK);
            EXPECT_TRUE(t.receivedSubtype == c.received);
        } else {
            EXPECT_EQ(in->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
        }
        // The graph outlives this pass while the Trace does not, so both filters have to leave it
        // here. The pin is still valid for the check that follows because `sink` keeps its filter
        // alive.
        EXPECT_EQ(g->RemoveFilter(reader.get()), S_OK);
        EXPECT_EQ(g->RemoveFilter(sink.get()), S_OK);
        EXPECT_EQ(in->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    }

    // A pin that lets its peer accept and then fails: the graph disconnects the peer.
    Trace t;
    Ref<IBaseFilter> bad = Make<BadSource>();
    Ref<IBaseFilter> sink = Make<TestSink>(t);
    g->AddFilter(bad.get(), L"bad");
    g->AddFilter(sink.get(), L"sink");
    Ref<IPin> out = FirstPin(bad.get(), PINDIR_OUTPUT), in = FirstPin(sink.get(), PINDIR_INPUT);
    // The caller gets the source's own E_FAIL, not an error from the clean-up, and the sink must
    // be free again although it had accepted the connection.
    EXPECT_EQ(g->ConnectDirect(out.get(), in.get(), nullptr), E_FAIL);
    Ref<IPin> peer;
    EXPECT_EQ(in->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    // Pins of filters outside the graph, and pins the wrong way round, are refused.
    Trace t2;
    Ref<IBaseFilter> outsider = Make<TestSink>(t2);
    Ref<IPin> outsiderIn = FirstPin(outsider.get(), PINDIR_INPUT);
    // `out` belongs to a filter in the graph, so it is the outsider's input pin that causes the
    // refusal. The next call uses two pins that are both in the graph and fails on their direction
    // alone.
    EXPECT_EQ(g->ConnectDirect(out.get(), outsiderIn.get(), nullptr), VFW_E_NOT_IN_GRAPH);
    EXPECT_EQ(g->ConnectDirect(in.get(), out.get(), nullptr), VFW_E_INVALID_DIRECTION);
}

TEST(FilterGraph, ReconnectKeepsTheTypeAndDisconnectTouchesOnePin)
{
    Com com;
    QevTest::TempDir dir;
    std::vector<BYTE> bytes;
    std::wstring wpath;
    {
        std::string path = WriteRandomFile(dir, 100, bytes);
        wpath.assign(path.begin(), path.end());
    }
    Ref<IGraphBuilder> g = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    Ref<IBaseFilter> reader;
    ASSERT_EQ(g->AddSourceFilter(wpath.c_str(), L"reader", &reader), S_OK);
    Trace t;
    Ref<IBaseFilter> sink = Make<TestSink>(t);
    ASSERT_EQ(g->AddFilter(sink.get(), L"sink"), S_OK);
    Ref<IPin> out = FirstPin(reader.get(), PINDIR_OUTPUT), in = FirstPin(sink.get(), PINDIR_INPUT);
    AM_MEDIA_TYPE partial = {};
    partial.majortype = MEDIATYPE_Stream;
    partial.subtype = MEDIASUBTYPE_MPEG2_PROGRAM;
    ASSERT_EQ(g->ConnectDirect(out.get(), in.get(), &partial), S_OK);
    // Cleared so that the next check can only pass if Reconnect really connected again. It also
    // tells the types apart: connecting this reader with a null type would give GUID_NULL, so
    // MPEG2_PROGRAM shows that the old type was used.
    t.receivedSubtype = GUID_NULL;
    // Only the input pin is given; the graph has to find the other end and the type from the
    // existing connection.
    ASSERT_EQ(g->Reconnect(in.get()), S_OK);
    EXPECT_TRUE(t.receivedSubtype == MEDIASUBTYPE_MPEG2_PROGRAM);
    Ref<IPin> peer;
    EXPECT_EQ(in->ConnectedTo(&peer), S_OK);
    EXPECT_EQ(peer.get(), out.get());
    // The graph's Disconnect only undoes the pin it is given.
    EXPECT_EQ(g->Disconnect(in.get()), S_OK);
    EXPECT_EQ(in->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    // The output pin still names its peer after the input has let go, so a full disconnection
    // takes one call for each end. A further call on a free pin returns S_FALSE.
    EXPECT_EQ(out->ConnectedTo(&peer), S_OK);
    EXPECT_EQ(g->Disconnect(out.get()), S_OK);
    EXPECT_EQ(g->Disconnect(out.get()), S_FALSE);
}

TEST(FilterGraph, NotifyFromAThreadHoldingAFilterLockNeverBlocks)
{
    Com com;
    Trace t;
    // The typed pointer is kept beside the Ref because Lock and NotifyEvent are not part of
    // IBaseFilter. `holder` owns the reference.
    auto* sink = new TestSink(t);
    sink->AddRef();
    Ref<IBaseFilter> holder(static_cast<IBaseFilter*>(sink));
    Ref<IGraphBuilder> g = Create<IGraphBuilder>(CLSID_FilterGraphNoThread, IID_IGraphBuilder);
    ASSERT_EQ(g->AddFilter(holder.get(), L"holder"), S_OK);
    Ref<IMediaControl> mc = Query<IMediaControl>(g.get(), IID_IMediaControl);
    Ref<IMediaEvent> ev = Query<IMediaEvent>(g.get(), IID_IMediaEvent);
    ASSERT_TRUE(SUCCEEDED(mc->Run()));
    CountEvents(ev.get(), EC_COMPLETE, 0);

    // A streaming thread holds the filter lock and posts while the application's Stop waits
    // for that lock inside the graph.
    std::atomic<bool> holding{false};
    // Starts as a failure, so the S_OK expected at the end can only come from NotifyEvent.
    std::atomic<HRESULT> notified{E_FAIL};
    QevTest::Waiter stopping;
    std::thread streaming([&] {
        std::lock_guard lock(sink->Lock());
        holding = true;
        // The event is posted only after this wait, with the filter lock still held, so that
        // Notify meets a Stop already under way. If Notify needed a lock that Stop holds, each
        // thread would wait for the other.
        EXPECT_TRUE(stopping.WaitUntilWaiting());
        notified = sink->NotifyEvent(EC_STARVATION, 0, 0);
    });
    // Stop must not start before the other thread owns the filter lock, or it could finish without
    // meeting it.
    while (!holding)
        std::this_thread::yield();
    auto stopped = std::async(std::launch::async, [&] {
        stopping.Announce();
        return mc->Stop();
    });
    if (stopped.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "Notify blocked behind the graph";
        // Blocked threads cannot be joined, and the future's destructor would wait for Stop
        // without end. Leaving the process at once turns a deadlock into a reported failure
        // instead of a hanging test run.
        std::_Exit(1);
    }
    streaming.join();
    EXPECT_EQ(stopped.get(), S_OK);
    EXPECT_EQ(notified.load(), S_OK);
    // The event posted during Stop must still be in the queue afterwards, once.
    EXPECT_EQ(CountEvents(ev.get(), EC_STARVATION, 1000), 1);
}

TEST(FilterGraph, WithoutRenderersRunQueuesCompletionAtOnce)
{
    Com com;
    Trace t;
    Ref<IGraphBuilder> g = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    Ref<IBaseFilter> s = Make<TestSource>(t);
    ASSERT_EQ(g->AddFilter(s.get(), L"source"), S_OK);
    Ref<IMediaControl> mc = Query<IMediaControl>(g.get(), IID_IMediaControl);
    Ref<IMediaEvent> ev = Query<IMediaEvent>(g.get(), IID_IMediaEvent);
    OAEVENT h = 0;
    ASSERT_EQ(ev->GetEventHandle(&h), S_OK);
    // A timeout of 0 only polls the handle. Seeing it unset here proves that the signal after Run
    // comes from the completion Run queued.
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(h), 0), WAIT_TIMEOUT);
    ASSERT_EQ(mc->Run(), S_OK);
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(h), 0), WAIT_OBJECT_0);
    LONG code = 0;
    LONG_PTR p1, p2;
    ASSERT_EQ(ev->GetEvent(&code, &p1, &p2, 0), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    EXPECT_EQ(ev->FreeEventParams(code, p1, p2), S_OK);
    // The handle is set only while events are queued.
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(h), 0), WAIT_TIMEOUT);
    // E_ABORT is how GetEvent reports that nothing arrived in time, so the one completion was all
    // there was.
    EXPECT_EQ(ev->GetEvent(&code, &p1, &p2, 0), E_ABORT);
    EXPECT_EQ(mc->Stop(), S_OK);
}

TEST(FilterGraph, RenderOfTheAsyncReaderEndsInTheStandInWithEveryByte)
{
    Com com;
    QevTest::TempDir dir;
    std::vector<BYTE> bytes;
    // 3 MiB plus 12345 bytes, 3158073 in all, is not a round size, so the end of the file is a
    // short piece that must arrive neither cut nor padded.
    std::string path = WriteRandomFile(dir, (3u << 20) + 12345, bytes);
    std::wstring wpath(path.begin(), path.end());
    Ref<IGraphBuilder> g = Create<IGraphBuilder>(CLSID_FilterGraphNoThread, IID_IGraphBuilder);
    Ref<IBaseFilter> reader = Create<IBaseFilter>(CLSID_AsyncReader, IID_IBaseFilter);
    ASSERT_EQ(g->AddFilter(reader.get(), L"reader"), S_OK);
    Ref<IFileSourceFilter> fs = Query<IFileSourceFilter>(reader.get(), IID_IFileSourceFilter);
    ASSERT_EQ(fs->Load(wpath.c_str(), nullptr), S_OK);
    Ref<IPin> out = FirstPin(reader.get(), PINDIR_OUTPUT);
    ASSERT_EQ(g->Render(out.get()), S_OK);
    EXPECT_EQ(g->Render(out.get()), VFW_E_ALREADY_CONNECTED);

    Ref<IQevPresenter> presenter;
    {
        Ref<IEnumFilters> e;
        ASSERT_EQ(g->EnumFilters(&e), S_OK);
        IBaseFilter* f = nullptr;
        int n = 0;
        while (e->Next(1, &f, nullptr) == S_OK) {
            ++n;
            // Once the presenter is found, the query must not run again: taking the Ref's address
            // would release the pointer and clear it, and a later filter without the interface
            // would leave it null.
            if (!presenter.get())
                f->QueryInterface(IID_IQevPresenter, reinterpret_cast<void**>(&presenter));
            f->Release();
        }
        // The reader and one renderer: Render added a single filter and nothing in between.
        EXPECT_EQ(n, 2);
    }
    ASSERT_TRUE(presenter.get());
    // Switched on before Run, so the checksum covers the data from the first byte.
    presenter->EnableDataCrc(TRUE);
    Ref<IMediaControl> mc = Query<IMediaControl>(g.get(), IID_IMediaControl);
    Ref<IMediaEvent> ev = Query<IMediaEvent>(g.get(), IID_IMediaEvent);
    ASSERT_TRUE(SUCCEEDED(mc->Run()));
    LONG code = 0;
    EXPECT_EQ(ev->WaitForCompletion(20000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    // The completion is expected to be still in the queue after WaitForCompletion, and to be the
    // only one.
    EXPECT_EQ(CountEvents(ev.get(), EC_COMPLETE, 100), 1);
    QevPresenterCounts c = {};
    ASSERT_EQ(presenter->GetCounts(&c), S_OK);
    EXPECT_EQ(c.bytes, static_cast<LONGLONG>(bytes.size()));
    EXPECT_EQ(c.endOfStreams, 1);
    DWORD crc = 0;
    ASSERT_EQ(presenter->GetDataCrc(&crc), S_OK);
    EXPECT_EQ(crc, QevTest::Crc32(bytes));
    EXPECT_EQ(mc->Stop(), S_OK);
}

TEST(FilterGraph, TwoRenderersGiveOneCompletionAndEachCountsOncePerRun)
{
    Com com;
    Trace t1, t2;
    auto* r1 = new TestSink(t1);
    auto* r2 = new TestSink(t2);
    r1->AddRef();
    r2->AddRef();
    Ref<IBaseFilter> f1(static_cast<IBaseFilter*>(r1)), f2(static_cast<IBaseFilter*>(r2));
    Ref<IGraphBuilder> g = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    ASSERT_EQ(g->AddFilter(f1.get(), L"one"), S_OK);
    ASSERT_EQ(g->AddFilter(f2.get(), L"two"), S_OK);
    Ref<IMediaControl> mc = Query<IMediaControl>(g.get(), IID_IMediaControl);
    Ref<IMediaEvent> ev = Query<IMediaEvent>(g.get(), IID_IMediaEvent);
    // The second pass shows that the count starts again with each Run, and that the completions
    // posted after the first Stop have not carried over.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(mc->Run(), S_OK);
        // The first renderer completes twice, with different parameters: still one of two.
        r1->NotifyEvent(EC_COMPLETE, S_OK, 0);
        r1->NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(r1)));
        // Two events from one renderer must not pass for two renderers, so nothing may come out
        // yet. In the second pass a leftover completion from `r2` would make two of two here and
        // fail this check.
        EXPECT_EQ(CountEvents(ev.get(), EC_COMPLETE, 200), 0);
        r2->NotifyEvent(EC_COMPLETE, S_OK, 0);
        EXPECT_EQ(CountEvents(ev.get(), EC_COMPLETE, 300), 1);
        // Both renderers are already counted, so a late repeat must not start another completion
        // within the same run.
        r2->NotifyEvent(EC_COMPLETE, S_OK, 0);
        EXPECT_EQ(CountEvents(ev.get(), EC_COMPLETE, 200), 0);
        // Other events pass as they come.
        r1->NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
        EXPECT_EQ(CountEvents(ev.get(), EC_ERRORABORT, 200), 1);
        ASSERT_EQ(mc->Stop(), S_OK);
        // Streams that end while the graph stops belong to no run: the next Run counts afresh.
        r1->NotifyEvent(EC_COMPLETE, S_OK, 0);
        r2->NotifyEvent(EC_COMPLETE, S_OK, 0);
    }
}

} // namespace
