// GraphUtil over small fake filters and pins: counting and finding pins by direction and
// offered major type, enumeration and direction failures, and ConnectFilters.
#include <vector>

#include "common/cenumpins.h"
#include "common/comptr.h"
#include "common/graphutil.h"
#include "common/mediatypes.h"
#include "testsupport.h"

namespace {

// A pin that only answers what GraphUtil asks: its direction and its proposed types.
class FakePin : public IPin {
public:
    // The failure flags affect only the answers, not the content: a pin built with typesFail still
    // holds its types but cannot enumerate them, and one with directionFails refuses to tell its
    // direction.
    FakePin(PIN_DIRECTION dir, std::vector<GUID> majors, bool directionFails = false, bool typesFail = false)
        : m_dir(dir), m_directionFails(directionFails), m_typesFail(typesFail)
    {
        for (const GUID& g : majors) {
            AM_MEDIA_TYPE mt{};
            mt.majortype = g;
            mt.cbFormat = 4; // a format block, so leaks of it show under the sanitizers
            // The block lives on the stack for one pass of the loop, which works because the list
            // stores a deep copy. For the same reason mt must not go to MediaTypeFree, which would
            // release memory that was never allocated.
            BYTE block[4] = {1, 2, 3, 4};
            mt.pbFormat = block;
            m_types.Add(mt);
        }
    }
    virtual ~FakePin() = default;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IPin) {
            *ppv = static_cast<IPin*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // A plain counter without interlocked operations, so a pin may be used from one thread only.
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override
    {
        ULONG n = --m_cRef;
        if (n == 0)
            delete this;
        return n;
    }
    STDMETHODIMP QueryDirection(PIN_DIRECTION* p) override
    {
        // Fails without writing to p, so a caller that ignores the result reads whatever its
        // variable held before.
        if (m_directionFails)
            return E_FAIL;
        *p = m_dir;
        return S_OK;
    }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** pp) override
    {
        if (m_typesFail)
            return E_FAIL;
        // The pin passes itself as the owner, and the enumerator holds a reference to it. A leaked
        // enumerator therefore shows up in m_cRef.
        return m_types.CreateEnum(this, pp);
    }
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect() override { return E_NOTIMPL; }
    STDMETHODIMP ConnectedTo(IPin**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return E_NOTIMPL; }
    STDMETHODIMP BeginFlush() override { return E_NOTIMPL; }
    STDMETHODIMP EndFlush() override { return E_NOTIMPL; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_NOTIMPL; }

    // Public so that tests can check for leaked references. The initial 1 is the reference that
    // FakeFilter::Add takes over.
    ULONG m_cRef = 1;

private:
    PIN_DIRECTION m_dir;
    bool m_directionFails, m_typesFail;
    CMediaTypes m_types;
};

// Lives on the stack of a test: AddRef and Release return fixed numbers and never delete it. It
// owns one reference to each of its pins and gives them back in the destructor.
class FakeFilter : public IBaseFilter {
public:
    explicit FakeFilter(bool enumFails = false) : m_enumFails(enumFails) {}
    ~FakeFilter()
    {
        for (FakePin* p : m_pins)
            p->Release();
    }
    // Takes over the creation reference instead of adding one, and returns the same pointer so
    // that a test can keep it for comparison. That pointer is good for as long as the filter
    // lives.
    FakePin* Add(FakePin* p)
    {
        m_pins.push_back(p);
        return p;
    }

    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP EnumPins(IEnumPins** pp) override
    {
        // Fails even when pins have been added, which sets a broken enumeration apart from an
        // empty filter.
        if (m_enumFails)
            return E_FAIL;
        // An array of FakePin pointers cannot be passed off as an array of IPin pointers, so each
        // element is converted into a second vector.
        std::vector<IPin*> pins(m_pins.begin(), m_pins.end());
        return CEnumPins::Create(pins.data(), static_cast<ULONG>(pins.size()), pp);
    }
    STDMETHODIMP GetClassID(CLSID*) override { return E_NOTIMPL; }
    STDMETHODIMP Stop() override { return E_NOTIMPL; }
    STDMETHODIMP Pause() override { return E_NOTIMPL; }
    STDMETHODIMP Run(REFERENCE_TIME) override { return E_NOTIMPL; }
    STDMETHODIMP GetState(DWORD, FILTER_STATE*) override { return E_NOTIMPL; }
    STDMETHODIMP SetSyncSource(IReferenceClock*) override { return E_NOTIMPL; }
    STDMETHODIMP GetSyncSource(IReferenceClock**) override { return E_NOTIMPL; }
    STDMETHODIMP FindPin(LPCWSTR, IPin**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryFilterInfo(FILTER_INFO*) override { return E_NOTIMPL; }
    STDMETHODIMP JoinFilterGraph(IFilterGraph*, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

private:
    bool m_enumFails;
    std::vector<FakePin*> m_pins;
};

// Records what ConnectDirect receives, so a test can tell which pins were chosen and whether the
// graph was asked at all.
class FakeGraph : public IFilterGraph {
public:
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* pmt) override
    {
        ++m_calls;
        m_out = out;
        m_in = in;
        m_pmt = pmt;
        // An error unlike the E_FAIL that ConnectFilters gives for missing pins, so the test can
        // see that the graph's own result is passed through.
        return VFW_E_NO_ACCEPTABLE_TYPES;
    }
    STDMETHODIMP AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
    STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
    STDMETHODIMP Reconnect(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }

    int m_calls = 0;
    // Borrowed pointers without a reference, meant only for comparing addresses.
    IPin* m_out = nullptr;
    IPin* m_in = nullptr;
    const AM_MEDIA_TYPE* m_pmt = nullptr;
};

TEST(GraphUtil, CountsAndFindsPinsByDirectionAndMajorType)
{
    FakeFilter f;
    // Placed first and offering video, so a search that took a failed direction query for a match
    // would return this pin.
    FakePin* broken = f.Add(new FakePin(PINDIR_OUTPUT, {MEDIATYPE_Video}, true)); // direction fails
    FakePin* outNone = f.Add(new FakePin(PINDIR_OUTPUT, {}));
    FakePin* outAudio = f.Add(new FakePin(PINDIR_OUTPUT, {MEDIATYPE_Stream, MEDIATYPE_Audio}));
    FakePin* inAudio = f.Add(new FakePin(PINDIR_INPUT, {MEDIATYPE_Audio}));
    FakePin* inVideo = f.Add(new FakePin(PINDIR_INPUT, {MEDIATYPE_Video}, false, true)); // types fail
    FakePin* inVideo2 = f.Add(new FakePin(PINDIR_INPUT, {MEDIATYPE_Audio, MEDIATYPE_Video}));

    // The pin with the unknown direction counts in the total but in neither direction: 2 outputs
    // and 3 inputs out of 6 pins.
    EXPECT_EQ(GraphUtil::PinCount(&f), 6u);
    EXPECT_EQ(GraphUtil::OutpinCount(&f), 2u);
    EXPECT_EQ(GraphUtil::InpinCount(&f), 3u);
    // Without a major type to look for, a pin that offers no types at all is still a valid result.
    EXPECT_EQ(GraphUtil::FindOutpin(&f).Get(), outNone);
    EXPECT_EQ(GraphUtil::FindInpin(&f).Get(), inAudio);
    // The search has to pass outNone and then look beyond the first type of outAudio, which lists
    // stream before audio.
    EXPECT_EQ(GraphUtil::FindOutpinAudio(&f).Get(), outAudio);
    EXPECT_EQ(GraphUtil::FindOutpinVideo(&f).Get(), nullptr) << "the video pin's direction is unknown";
    EXPECT_EQ(GraphUtil::FindInpinAudio(&f).Get(), inAudio);
    // inVideo comes earlier and holds a video type, but its enumeration fails. The search goes on
    // to inVideo2, where video is the second type.
    EXPECT_EQ(GraphUtil::FindInpinVideo(&f).Get(), inVideo2) << "a pin whose types fail offers none";
    EXPECT_FALSE(GraphUtil::OffersMajorType(outNone, MEDIATYPE_Video));
    // The check looks only at the offered types and does not need the direction, so it works for
    // this pin too.
    EXPECT_TRUE(GraphUtil::OffersMajorType(broken, MEDIATYPE_Video));
    EXPECT_FALSE(GraphUtil::OffersMajorType(inVideo, MEDIATYPE_Video));

    // Every reference taken was given back; a found pin is the caller's.
    for (FakePin* p : {broken, outNone, outAudio, inAudio, inVideo, inVideo2})
        EXPECT_EQ(p->m_cRef, 1u);
    {
        // The result carries one reference of its own, which raises the count from 1 to 2; the end
        // of the block gives it back.
        Qev::ComPtr<IPin> held = GraphUtil::FindInpinVideo(&f);
        EXPECT_EQ(inVideo2->m_cRef, 2u);
    }
    EXPECT_EQ(inVideo2->m_cRef, 1u);
}

TEST(GraphUtil, AFailingEnumerationHasNoPins)
{
    FakeFilter f(true);
    // The filter does have a pin, so the zeros and empty results below can only come from the
    // failed enumeration.
    f.Add(new FakePin(PINDIR_OUTPUT, {MEDIATYPE_Video}));
    EXPECT_EQ(GraphUtil::PinCount(&f), 0u);
    EXPECT_EQ(GraphUtil::InpinCount(&f), 0u);
    EXPECT_EQ(GraphUtil::OutpinCount(&f), 0u);
    EXPECT_FALSE(GraphUtil::FindOutpin(&f));
    EXPECT_FALSE(GraphUtil::FindOutpinVideo(&f));
}

TEST(GraphUtil, ConnectFiltersUsesTheFirstPinsOrFailsWithoutTouchingTheGraph)
{
    FakeFilter src, sink, noOut;
    FakePin* out = src.Add(new FakePin(PINDIR_OUTPUT, {MEDIATYPE_Stream}));
    // A second, equal output shows that the first one is taken. The sink in turn has an output
    // ahead of its input, so the pin there must be picked by direction and not by position.
    src.Add(new FakePin(PINDIR_OUTPUT, {MEDIATYPE_Stream}));
    sink.Add(new FakePin(PINDIR_OUTPUT, {}));
    FakePin* in = sink.Add(new FakePin(PINDIR_INPUT, {}));
    noOut.Add(new FakePin(PINDIR_INPUT, {}));

    FakeGraph g;
    AM_MEDIA_TYPE mt{};
    EXPECT_EQ(GraphUtil::ConnectFilters(&g, &src, &sink, &mt), VFW_E_NO_ACCEPTABLE_TYPES);
    EXPECT_EQ(g.m_calls, 1);
    EXPECT_EQ(g.m_out, out);
    EXPECT_EQ(g.m_in, in);
    EXPECT_EQ(g.m_pmt, &mt);

    // One call lacks an output on the source side, the other an input on the sink side. Both must
    // fail before ConnectDirect, which is why the call count stays at 1.
    EXPECT_EQ(GraphUtil::ConnectFilters(&g, &noOut, &sink, nullptr), E_FAIL);
    EXPECT_EQ(GraphUtil::ConnectFilters(&g, &src, &src, nullptr), E_FAIL);
    EXPECT_EQ(g.m_calls, 1);
}

} // namespace

// A filter without pins for the run loop: the graph counts no renderer, so it completes as soon
// as it runs. It fails Run or sends an aborting error from Run or Stop when asked.
class StubFilter : public FakeFilter {
public:
    HRESULT m_runResult = S_OK;
    HRESULT m_abortOnRun = S_OK;  // a failure here is sent as EC_ERRORABORT from Run
    HRESULT m_abortOnStop = S_OK; // and here from Stop
    // Counts the calls to Stop and also limits the abort to the first of them.
    int m_stops = 0;

    // The graph calls this with itself when the filter is added and with null when it is removed.
    // Resetting first drops the old sink in both cases, so the filter holds a reference to the
    // graph only while it belongs to it.
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR) override
    {
        m_pSink.Reset();
        if (pGraph)
            pGraph->QueryInterface(IID_IMediaEventSink, m_pSink.AsOut());
        return S_OK;
    }
    STDMETHODIMP SetSyncSource(IReferenceClock*) override { return S_OK; }
    STDMETHODIMP Pause() override { return S_OK; }
    STDMETHODIMP Run(REFERENCE_TIME) override
    {
        // Sent before Run returns, and independent of its result: the filter can report success
        // and still abort the graph.
        if (FAILED(m_abortOnRun))
            m_pSink->Notify(EC_ERRORABORT, m_abortOnRun, 0);
        return m_runResult;
    }
    STDMETHODIMP Stop() override
    {
        // The count is compared before it is incremented: the first call sees 0 and sends the
        // abort, a second sees 1 and only counts.
        if (m_stops++ == 0 && FAILED(m_abortOnStop))
            m_pSink->Notify(EC_ERRORABORT, m_abortOnStop, 0);
        return S_OK;
    }

private:
    Qev::ComPtr<IMediaEventSink> m_pSink;
};

TEST(GraphUtil, RunGraphReportsHowTheRunEndedAndAlwaysStops)
{
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    struct Case {
        const char* what;
        HRESULT runResult, abortOnRun, abortOnStop;
        // lateAbortAfterQuit matters only after a quit. The last two cases differ in this flag
        // alone and end as Quit and Failed, while an abort during the stop after completion counts
        // even with the flag off.
        bool quitFirst, lateAbortAfterQuit;
        GraphUtil::RunEnd end;
        HRESULT failure;
    };
    // ERROR_DISK_FULL is 112, so this is 0x80070070, a failure code that cannot be confused with
    // the E_ACCESSDENIED case.
    const HRESULT kDiskFull = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    const Case cases[] = {
        {"completes", S_OK, S_OK, S_OK, false, false, GraphUtil::RunEnd::Completed, S_OK},
        {"Run fails", E_ACCESSDENIED, S_OK, S_OK, false, false, GraphUtil::RunEnd::Failed, E_ACCESSDENIED},
        {"abort behind completion", S_OK, kDiskFull, S_OK, false, false, GraphUtil::RunEnd::Failed, kDiskFull},
        {"abort while stopping after completion", S_OK, S_OK, kDiskFull, false, false, GraphUtil::RunEnd::Failed,
         kDiskFull},
        {"quit", S_OK, S_OK, S_OK, true, true, GraphUtil::RunEnd::Quit, S_OK},
        {"abort while stopping after quit, ignored", S_OK, S_OK, kDiskFull, true, false, GraphUtil::RunEnd::Quit, S_OK},
        {"abort while stopping after quit, counted", S_OK, S_OK, kDiskFull, true, true, GraphUtil::RunEnd::Failed,
         kDiskFull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qev::ComPtr<IFilterGraph> pGraph;
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraphNoThread, nullptr, CLSCTX_ALL, IID_IFilterGraph, pGraph.AsOut()),
                  S_OK);
        // On the stack and not kept alive by references, so the graph must let go of it through
        // RemoveFilter before the pass ends.
        StubFilter filter;
        filter.m_runResult = c.runResult;
        filter.m_abortOnRun = c.abortOnRun;
        filter.m_abortOnStop = c.abortOnStop;
        ASSERT_TRUE(SUCCEEDED(pGraph->AddFilter(&filter, L"stub")));
        // An auto-reset event, signalled from the start when quitFirst is set. The stub would
        // complete at once, so those cases also require a pending quit to win over completion.
        HANDLE hQuit = CreateEventW(nullptr, FALSE, c.quitFirst, nullptr);
        int ticks = 0;
        GraphUtil::RunOptions options;
        options.tickMs = 10;
        options.tick = [&] { ++ticks; };
        options.lateAbortAfterQuit = c.lateAbortAfterQuit;
        const GraphUtil::RunOutcome outcome = GraphUtil::RunGraph(pGraph.Get(), hQuit, options);
        // The enumerators are cast so that gtest can compare and print them as numbers.
        EXPECT_EQ(static_cast<int>(outcome.end), static_cast<int>(c.end));
        EXPECT_EQ(outcome.failure, c.failure);
        // Only a lower bound, since the number of times the graph stops its filters is not part of
        // what is tested.
        EXPECT_GE(filter.m_stops, 1);
        if (c.end == GraphUtil::RunEnd::Completed) {
            EXPECT_GE(ticks, 1); // the position at completion is shown
        }
        pGraph->RemoveFilter(&filter);
        CloseHandle(hQuit);
    }
    CoUninitialize();
}
