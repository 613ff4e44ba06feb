// The presentation stand-in: holding samples until their time on the graph's clock, delivering at
// once without a clock, releasing a held sample on Stop and BeginFlush, timing afresh after a
// flush, the QEV_PRESENT_LOG record, and Stop returning only after the streaming threads ended.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "dshow/basefilter.h"
#include "qev/dshowext.h"
#include "testsupport.h"

using QevPlatform::BaseFilter;
using QevPlatform::BaseOutputPin;
using QevPlatform::BasePin;
using Clock = std::chrono::steady_clock;

namespace {

// A function-local static is built on first call, so the directory exists before the initialisers
// of s_logPath and s_envSet below use it.
QevTest::TempDir& Dir()
{
    static QevTest::TempDir dir;
    return dir;
}
const std::string s_logPath = Dir() / "present.log";
// The comma expression runs both setenv calls during static initialisation and yields true. It
// must stay below s_logPath, because constants in one file are initialised in order and this one
// reads that string.
const bool s_envSet = (setenv("QEV_REGISTRY", (Dir() / "registry.qreg").c_str(), 1),
                       setenv("QEV_PRESENT_LOG", s_logPath.c_str(), 1), true);

// Keeps COM initialised for as long as the object lives. Declare it before any interface pointers
// are used, so that CoUninitialize runs after the last Release.
struct Com {
    Com() { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    ~Com() { CoUninitialize(); }
};

// The result code is dropped, so a missing interface shows up as a null pointer. A non-null result
// carries a reference that the caller must release.
template <class T> T* Query(IUnknown* u, const IID& iid)
{
    T* p = nullptr;
    u->QueryInterface(iid, reinterpret_cast<void**>(&p));
    return p;
}

long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A push source that delivers a script of timed samples on its own thread once active, then
// ends its stream; Stop joins the thread.
class TimedSource final : public BaseFilter {
public:
    struct Item {
        REFERENCE_TIME start, stop;
    };
    // The script is moved in and stays unchanged afterwards, so each activation plays it from the
    // first item.
    TimedSource(const wchar_t* pinName, std::vector<Item> script)
        : BaseFilter(GUID_NULL), m_pin(*this, pinName), m_script(std::move(script))
    {
    }
    ~TimedSource() override { Join(); }

    std::atomic<bool> threadEnded{false};
    std::atomic<HRESULT> lastDelivery{S_OK};
    std::atomic<int> delivered{0};
    QevTest::Waiter delivering; // announced before each delivery

protected:
    int PinCount() override { return 1; }
    BasePin* GetPin(int) override { return &m_pin; }
    HRESULT OnActive() override
    {
        // Both flags are reset before the thread exists; otherwise it could see the m_quit left by
        // an earlier stop and skip its end of stream. Assigning to m_thread also needs the
        // previous thread to have been joined, which OnStop does.
        m_quit = false;
        threadEnded = false;
        m_thread = std::thread([this] { Stream(); });
        return S_OK;
    }
    void OnStop() override
    {
        // Set before joining, so a thread that leaves its loop during a stop sends no end of
        // stream. The loop itself does not test this flag: it leaves early only when
        // GetDeliveryBuffer fails or Deliver returns something other than S_OK, and the join waits
        // for that.
        m_quit = true;
        Join();
    }

private:
    void Join()
    {
        // The check makes a second call harmless, as when the destructor follows OnStop, and
        // covers a source that was never started.
        if (m_thread.joinable())
            m_thread.join();
    }
    void Stream()
    {
        for (const Item& it : m_script) {
            IMediaSample* s = nullptr;
            HRESULT hr = m_pin.GetDeliveryBuffer(&s);
            if (FAILED(hr)) {
                lastDelivery = hr;
                break;
            }
            BYTE* p = nullptr;
            s->GetPointer(&p);
            // The count of earlier deliveries shifts the pattern, so consecutive samples differ:
            // the first holds 0, 7, ... 105 and the second 1, 8, ... 106.
            for (int i = 0; i < 16; ++i)
                p[i] = static_cast<BYTE>(i * 7 + delivered);
            s->SetActualDataLength(16);
            REFERENCE_TIME t0 = it.start, t1 = it.stop;
            s->SetTime(&t0, &t1);
            s->SetSyncPoint(TRUE);
            // Deliver can block until the sample is due, so the announcement has to come first. A
            // test that waits for it knows this thread is entering Deliver.
            delivering.Announce();
            hr = m_pin.Deliver(s);
            s->Release();
            lastDelivery = hr;
            // Compared with S_OK rather than tested with FAILED, because S_FALSE is a success code
            // that also means no more samples are wanted.
            if (hr != S_OK)
                break;
            ++delivered;
        }
        // Reached with S_OK only when the whole script was accepted. An empty script on a fresh
        // source also ends the stream at once, since lastDelivery starts as S_OK.
        if (!m_quit && lastDelivery == S_OK)
            m_pin.DeliverEndOfStream();
        // Set last, so a true value means this thread makes no further calls on the pin.
        threadEnded = true;
    }

    class Out final : public BaseOutputPin {
    public:
        Out(TimedSource& f, const wchar_t* name) : BaseOutputPin(f, name) {}

    protected:
        HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) override
        {
            return pmt->majortype == MEDIATYPE_Audio ? S_OK : S_FALSE;
        }
        HRESULT GetMediaType(int i, AM_MEDIA_TYPE* pmt) override
        {
            // Only index 0 has a type; S_FALSE tells the caller that the list is finished.
            if (i)
                return S_FALSE;
            std::memset(pmt, 0, sizeof *pmt);
            pmt->majortype = MEDIATYPE_Audio;
            pmt->subtype = MEDIASUBTYPE_DOLBY_AC3;
            pmt->formattype = FORMAT_None;
            return S_OK;
        }
        HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override
        {
            // Two buffers of 64 bytes leave room for the 16 bytes that Stream writes into each
            // sample.
            p->cBuffers = 2;
            p->cbBuffer = 64;
            ALLOCATOR_PROPERTIES act;
            return a->SetProperties(p, &act);
        }
    };
    Out m_pin;
    std::vector<Item> m_script;
    std::thread m_thread;
    std::atomic<bool> m_quit{false};
};

// source -> stand-in, rendered by the graph.
struct Rig {
    Com com;
    IGraphBuilder* graph = nullptr;
    IMediaControl* control = nullptr;
    IMediaEvent* events = nullptr;
    TimedSource* source = nullptr;
    IQevPresenter* presenter = nullptr;

    Rig(const wchar_t* pinName, std::vector<TimedSource::Item> script, bool withClock)
    {
        EXPECT_EQ(CoCreateInstance(CLSID_FilterGraphNoThread, nullptr, CLSCTX_ALL, IID_IGraphBuilder,
                                   reinterpret_cast<void**>(&graph)),
                  S_OK);
        // The clock is removed before anything is rendered or run, so the graph does not pick a
        // default one.
        if (!withClock) {
            IMediaFilter* mf = Query<IMediaFilter>(graph, IID_IMediaFilter);
            mf->SetSyncSource(nullptr);
            mf->Release();
        }
        source = new TimedSource(pinName, std::move(script));
        // The rig's own reference keeps the source's counters readable until the destructor
        // releases it.
        source->AddRef();
        EXPECT_EQ(graph->AddFilter(source, L"source"), S_OK);
        IPin* out = nullptr;
        EXPECT_EQ(source->FindPin(pinName, &out), S_OK);
        EXPECT_EQ(graph->Render(out), S_OK);
        IPin* peer = nullptr;
        EXPECT_EQ(out->ConnectedTo(&peer), S_OK);
        PIN_INFO info = {};
        peer->QueryPinInfo(&info);
        presenter = Query<IQevPresenter>(info.pFilter, IID_IQevPresenter);
        // QueryPinInfo returns the filter with an added reference, which has to be given back here
        // or the final count check on the graph would be at risk.
        info.pFilter->Release();
        peer->Release();
        out->Release();
        control = Query<IMediaControl>(graph, IID_IMediaControl);
        events = Query<IMediaEvent>(graph, IID_IMediaEvent);
    }
    ~Rig()
    {
        // Stopping first joins the source's thread before any interface goes away. The graph is
        // released last, and a count of zero shows that no reference to it leaked.
        control->Stop();
        presenter->Release();
        control->Release();
        events->Release();
        source->Release();
        EXPECT_EQ(graph->Release(), 0u);
    }
    LONGLONG Samples()
    {
        QevPresenterCounts c = {};
        presenter->GetCounts(&c);
        return c.samples;
    }
    // Milliseconds from Run until `n` samples were presented (-1: not within `limitMs`).
    long long RunUntilSamples(LONGLONG n, long long limitMs)
    {
        auto t0 = Clock::now();
        EXPECT_TRUE(SUCCEEDED(control->Run()));
        // Polling every 2 ms makes the measured time slightly late, never early.
        while (Samples() < n) {
            if (MsSince(t0) > limitMs)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return MsSince(t0);
    }
};

std::vector<std::string> LogLines(const std::string& pin)
{
    std::vector<std::string> out;
    std::ifstream f(s_logPath);
    std::string line;
    // The tests share one log, so lines are picked by pin name. Including the tab in the prefix
    // keeps a name such as held20 from matching held200. A missing file gives an empty list.
    while (std::getline(f, line))
        if (line.rfind(pin + "\t", 0) == 0)
            out.push_back(line);
    return out;
}

TEST(Presenter, UnderTheSystemClockHoldsASampleUntilItsTime)
{
    // Times are in units of 100 ns, so 2000000 is 200 ms after the start.
    Rig rig(L"held200", {{2000000, 2100000}}, true);
    long long ms = rig.RunUntilSamples(1, 5000);
    // Generous bounds: the point is that it waited, not how precisely.
    EXPECT_GE(ms, 150);
    EXPECT_LT(ms, 3000);
    LONG code = 0;
    EXPECT_EQ(rig.events->WaitForCompletion(5000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);

    // The record: one line for the sample, one for the end of the stream.
    std::vector<std::string> lines = LogLines("held200");
    // An assertion, because the checks below index both lines.
    ASSERT_EQ(lines.size(), 2u);
    BYTE data[16];
    for (int i = 0; i < 16; ++i)
        data[i] = static_cast<BYTE>(i * 7);
    char want[128];
    std::snprintf(want, sizeof want, "held200\tsample\t2000000\t2100000\tsync=1\tdiscont=0\tsize=16\tcrc=%08X",
                  static_cast<unsigned>(QevTest::Crc32(data, sizeof data)));
    EXPECT_EQ(lines[0], want);
    EXPECT_EQ(lines[1], "held200\teos");
}

TEST(Presenter, WithoutAClockDeliversAtOnce)
{
    // This graph's record goes to a file of its own: the stand-ins follow the variable.
    const std::string own = Dir() / "noclock.log";
    setenv("QEV_PRESENT_LOG", own.c_str(), 1);
    {
        Rig rig(L"noclock", {{50000000, 50100000}, {100000000, 100100000}}, false);
        long long ms = rig.RunUntilSamples(2, 5000);
        // A timeout returns -1, which would pass the upper bound alone.
        EXPECT_GE(ms, 0);
        EXPECT_LT(ms, 1000); // the samples are stamped 5 s and 10 s
        LONG code = 0;
        EXPECT_EQ(rig.events->WaitForCompletion(5000, &code), S_OK);
    }
    // Restored after the rig is gone, so later graphs write to the shared log again.
    setenv("QEV_PRESENT_LOG", s_logPath.c_str(), 1);
    std::ifstream f(own);
    int lines = 0;
    for (std::string line; std::getline(f, line);)
        lines += line.rfind("noclock\t", 0) == 0;
    // Two samples and one end of stream.
    EXPECT_EQ(lines, 3);
    EXPECT_TRUE(LogLines("noclock").empty());
}

TEST(Presenter, StopReleasesAHeldSampleAndReturnsAfterTheThreadsEnded)
{
    Rig rig(L"held60s", {{600000000, 600100000}}, true);
    ASSERT_TRUE(SUCCEEDED(rig.control->Run()));
    EXPECT_TRUE(rig.source->delivering.WaitUntilWaiting());
    EXPECT_FALSE(rig.source->threadEnded); // its thread waits inside the stand-in's Receive
    auto t0 = Clock::now();
    ASSERT_EQ(rig.control->Stop(), S_OK);
    EXPECT_LT(MsSince(t0), 3000);
    // Read straight after Stop returns, with no wait, which is what proves the order.
    EXPECT_TRUE(rig.source->threadEnded);
    EXPECT_NE(rig.source->lastDelivery.load(), S_OK);
    EXPECT_EQ(rig.Samples(), 0);
}

TEST(Presenter, AnUnconnectedStandInCompletesAtRun)
{
    Com com;
    IGraphBuilder* g = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL, IID_IGraphBuilder, reinterpret_cast<void**>(&g)),
              S_OK);
    IBaseFilter* f = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_QevPresenter, nullptr, CLSCTX_ALL, IID_IBaseFilter, reinterpret_cast<void**>(&f)),
              S_OK);
    ASSERT_EQ(g->AddFilter(f, L"left over"), S_OK);
    IMediaControl* mc = Query<IMediaControl>(g, IID_IMediaControl);
    IMediaEvent* ev = Query<IMediaEvent>(g, IID_IMediaEvent);
    ASSERT_TRUE(SUCCEEDED(mc->Run()));
    LONG code = 0;
    EXPECT_EQ(ev->WaitForCompletion(2000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    mc->Stop();
    mc->Release();
    ev->Release();
    f->Release();
    EXPECT_EQ(g->Release(), 0u);
}

TEST(Presenter, FlushReleasesAHeldSampleAndTimingStartsAfresh)
{
    Com com;
    IBaseFilter* f = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_QevPresenter, nullptr, CLSCTX_ALL, IID_IBaseFilter, reinterpret_cast<void**>(&f)),
              S_OK);
    IReferenceClock* clock = nullptr;
    ASSERT_EQ(
        CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_ALL, IID_IReferenceClock, reinterpret_cast<void**>(&clock)),
        S_OK);
    f->SetSyncSource(clock);
    IPin* pin = nullptr;
    ASSERT_EQ(f->FindPin(L"In", &pin), S_OK);
    IMemInputPin* input = Query<IMemInputPin>(pin, IID_IMemInputPin);
    IMemAllocator* alloc = nullptr;
    ASSERT_EQ(input->GetAllocator(&alloc), S_OK);
    // Four buffers of 16 bytes: one stays with the held sample while another call to receive takes
    // its own. With a single buffer, GetBuffer would block instead.
    ALLOCATOR_PROPERTIES req = {4, 16, 1, 0}, act;
    alloc->SetProperties(&req, &act);
    alloc->Commit();
    auto receive = [&](REFERENCE_TIME t) {
        IMediaSample* s = nullptr;
        EXPECT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
        REFERENCE_TIME t1 = t + 1;
        s->SetTime(&t, &t1);
        HRESULT hr = input->Receive(s);
        s->Release();
        return hr;
    };
    // Stopped: refused at once.
    EXPECT_EQ(receive(0), VFW_E_WRONG_STATE);
    REFERENCE_TIME now = 0;
    clock->GetTime(&now);
    // Starting at the clock's present time makes stream time zero mean now, so a stamp of
    // 600000000 lies 60 s ahead.
    ASSERT_EQ(f->Run(now), S_OK);

    auto held = std::async(std::launch::async, [&] { return receive(600000000); }); // due in 60 s
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    auto t0 = Clock::now();
    ASSERT_EQ(pin->BeginFlush(), S_OK);
    EXPECT_EQ(held.get(), S_FALSE);
    EXPECT_EQ(receive(0), S_FALSE); // flushing: at once
    ASSERT_EQ(pin->EndFlush(), S_OK);
    // The first sample after the flush is due now; the next keeps its 200 ms distance from it.
    EXPECT_EQ(receive(600000000), S_OK);
    // Measured from before BeginFlush, so the limit covers releasing the held sample, the refusal
    // and the first new sample, although that one carries the same 60 s stamp.
    EXPECT_LT(MsSince(t0), 1000);
    auto t1 = Clock::now();
    // 602000000 minus 600000000 is 2000000, or 200 ms. The lower bound of 150 allows for t1 being
    // taken slightly after the previous sample was presented.
    EXPECT_EQ(receive(602000000), S_OK);
    long long gap = MsSince(t1);
    EXPECT_GE(gap, 150);
    EXPECT_LT(gap, 3000);
    // End of stream is answered in every state.
    EXPECT_EQ(pin->EndOfStream(), S_OK);
    f->Stop();
    EXPECT_EQ(pin->EndOfStream(), S_OK);
    EXPECT_EQ(pin->BeginFlush(), S_OK);
    EXPECT_EQ(pin->EndFlush(), S_OK);

    alloc->Decommit();
    alloc->Release();
    input->Release();
    pin->Release();
    clock->Release();
    EXPECT_EQ(f->Release(), 0u);
}

} // namespace
