// The Plaitor filter in process: its interfaces and pins, the IMediaSeeking table, the media
// types it refuses at connection, the input pins' state rules, and the module's registration
// through qev-regsvr into a registry of the test's own.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "common/classids.h"
#include "mux/mkvfilter.h"
#include "mux/mkvinpin.h"
#include "mediacheck.h"
#include "plaitortest.h"
#include "qev/dshowext.h"

using namespace PlaitorTest;

namespace {

// The caller owns the one reference returned. The filter lives until the last pointer to it is
// reset, which is what Rig::Close uses to get the output file finished.
ComPtr<IBaseFilter> NewFilter()
{
    ComPtr<IBaseFilter> f;
    EXPECT_EQ(Plaitor::Filter::CreateInstance(nullptr, nullptr, IID_IBaseFilter, f.AsOut()), S_OK);
    return f;
}

// A pin that only has to exist: the connector handed to ReceiveConnection.
class StubPin : public IPin {
public:
    // The pointer goes out without an AddRef because the counts below are constants. A stub
    // belongs to the test that declares it, so it must stay in scope longer than the filter it is
    // connected to.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IPin) {
            *ppv = static_cast<IPin*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed counts: no Release can destroy the stub, however many references the filter takes or
    // gives back. Its lifetime is that of the C++ object alone.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    // Keeps the major type the filter's output pin proposed, so that a test can look at it after
    // Connect. A null type is recorded as GUID_NULL.
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE* pmt) override
    {
        m_received = pmt ? pmt->majortype : GUID_NULL;
        return S_OK;
    }
    STDMETHODIMP Disconnect() override { return S_OK; }
    STDMETHODIMP ConnectedTo(IPin**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryDirection(PIN_DIRECTION* p) override
    {
        *p = PINDIR_OUTPUT;
        return S_OK;
    }
    STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    // Counts the ends of stream passed on to this pin. On the downstream stub the count shows when
    // the filter regards its whole output as finished: it stays 0 while a connected input is still
    // open and becomes 1 when the last one ends.
    STDMETHODIMP EndOfStream() override
    {
        ++m_eos;
        return S_OK;
    }
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    GUID m_received = GUID_NULL;
    int m_eos = 0;
};

// A downstream pin offering the IStream of a plain file, as the File Writer's input pin does.
class StreamPin : public StubPin {
public:
    // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be used
    // in a constructor. If the file cannot be created the test is marked as failed and goes on.
    explicit StreamPin(const std::string& path)
    {
        EXPECT_EQ(QevPlatform::CreateFileStream(Wide(path).c_str(), &m_stream), S_OK);
    }
    // Unlike the pin itself, the stream is reference counted: the filter gets a reference of its
    // own beside m_stream. The file is therefore closed once both are gone, and Rig::Close drops
    // them both.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IStream) {
            m_stream.CopyTo(reinterpret_cast<IStream**>(ppv));
            return S_OK;
        }
        return StubPin::QueryInterface(riid, ppv);
    }
    ComPtr<IStream> m_stream;
};

// A stream over another one whose next write, once armed, is held until the test lets it go (a
// minute at most): a slow disk. The test waits for the write to have begun instead of guessing how
// long the filter takes to reach it.
class SlowStream : public IStream {
public:
    // The wrapped stream is kept as a plain pointer without a reference, so its owner must outlive
    // this object.
    explicit SlowStream(IStream* p) : m_p(p) {}
    // Atomic because the test's thread sets it while the write that takes it comes from a thread
    // inside the filter.
    std::atomic<bool> m_armed{false};
    // Returns false after a minute, so that a write which never comes fails the test and does not
    // hang it. m_held stays set once the write has begun, so it makes no difference whether the
    // wait or the write comes first.
    bool WaitHeld()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [this] { return m_held; });
    }
    // The flag is set under the mutex that the held write waits with, so the wake-up cannot be
    // lost between its check and its sleep. It is not reset: a write armed after this call would
    // pass straight through.
    void LetGo()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_letGo = true;
        m_cv.notify_all();
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream) {
            *ppv = static_cast<IStream*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcb) override { return m_p->Read(pv, cb, pcb); }
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcb) override
    {
        // The exchange disarms the stream as it tests it, so a single write is held for one arming
        // and later ones go straight on. The mutex is released when this block ends, before the
        // real write; while the thread waits, wait_for gives it up too, which lets WaitHeld and
        // LetGo in.
        if (m_armed.exchange(false)) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_held = true;
            m_cv.notify_all();
            m_cv.wait_for(lock, std::chrono::seconds(60), [this] { return m_letGo; });
        }
        return m_p->Write(pv, cb, pcb);
    }
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) override
    {
        return m_p->Seek(move, origin, pos);
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER n) override { return m_p->SetSize(n); }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD f) override { return m_p->Commit(f); }
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

private:
    IStream* m_p;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_held = false;
    bool m_letGo = false;
};

// A filter with its output on a file and its inputs connected to stub pins with the sample's
// types (the audio pin only when asked).
struct Rig {
    // The order of the members matters. The path needs the directory and the downstream pin needs
    // the path, so they are initialized in that order. Destruction runs backwards, so the filter
    // goes before the stub pins, whose constant counts would not keep them alive for it.
    QevTest::TempDir dir;
    std::string path = dir / "out.mkv";
    StubPin upVideo, upAudio;
    StreamPin down{path};
    ComPtr<IBaseFilter> filter = NewFilter();
    MediaType videoType = SampleVideoType();
    MediaType audioType = Ac3Type(2, 48000);

    // Connects the output first, then the inputs. With the default argument two inputs are
    // connected, so a test has to end both before the downstream pin sees the end of the stream.
    explicit Rig(bool audio = true)
    {
        EXPECT_EQ(Pin(L"outpin")->Connect(&down, nullptr), S_OK);
        EXPECT_EQ(Pin(L"video")->ReceiveConnection(&upVideo, videoType.Get()), S_OK);
        if (audio) {
            EXPECT_EQ(Pin(L"audio")->ReceiveConnection(&upAudio, audioType.Get()), S_OK);
        }
    }
    // Looks the pin up afresh at each call. This matters for the sound inputs, since "audio 2" and
    // its successors exist only after the input before them has been connected.
    ComPtr<IPin> Pin(const wchar_t* id) { return FindPin(filter.Get(), id); }
    // Lets go of the filter and the stream, so that the file is complete on disk.
    void Close()
    {
        // A test that still holds an interface of the filter itself, such as IMediaSeeking or
        // IQevNotes, must reset it before calling Close; otherwise this Reset is not the last one
        // and the filter lives on.
        filter.Reset();
        down.m_stream.Reset();
    }
    ComPtr<IMemInputPin> Input(const wchar_t* id)
    {
        ComPtr<IMemInputPin> p;
        Pin(id)->QueryInterface(IID_IMemInputPin, p.AsOut());
        return p;
    }
    // The pointer returned is one more reference to the filter and has to be reset before Close.
    ComPtr<IMediaSeeking> Seeking()
    {
        ComPtr<IMediaSeeking> s;
        filter->QueryInterface(IID_IMediaSeeking, s.AsOut());
        return s;
    }
};

// Base of the tests that feed the sample title set through the filter. Tests of creation, pins and
// registration need no streams and use plain TEST, so they do not depend on the tools asked for
// here.
class PlaitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QEV_REQUIRE_TOOL("ffmpeg");
        QEV_REQUIRE_TOOL("ffprobe");
        // A fatal failure in SetUp keeps the test body from running, so the bodies can index the
        // sample's packets without looking at the error again.
        ASSERT_EQ(SampleStreams::Get().error, "");
    }
};

// Checks the filter before anything is connected: its state, the order, names and directions of
// its pins, the lookup by name, its class and the interfaces it answers to.
TEST(PlaitorFilter, FreshFilterIsStoppedWithItsPinsInOrder)
{
    auto f = NewFilter();
    FILTER_STATE st = State_Running;
    EXPECT_EQ(f->GetState(0, &st), S_OK);
    EXPECT_EQ(st, State_Stopped);

    ComPtr<IEnumPins> e;
    ASSERT_EQ(f->EnumPins(&e), S_OK);
    IPin* pins[5] = {};
    ULONG n = 0;
    // Asks for one pin more than there should be. S_FALSE together with a count of 4 shows that
    // the enumeration ended there, which a request for exactly four would leave open.
    EXPECT_EQ(e->Next(5, pins, &n), S_FALSE);
    ASSERT_EQ(n, 4u);
    // The Part's three pins first, as they were; the free subtitle input after them.
    const wchar_t* names[] = {L"video", L"audio", L"outpin", L"subtitle"};
    const PIN_DIRECTION dirs[] = {PINDIR_INPUT, PINDIR_INPUT, PINDIR_OUTPUT, PINDIR_INPUT};
    for (int i = 0; i < 4; ++i) {
        LPWSTR id = nullptr;
        EXPECT_EQ(pins[i]->QueryId(&id), S_OK);
        EXPECT_STREQ(id, names[i]);
        // The identifier is allocated for the caller and has to be freed here. PIN_INFO likewise
        // carries a reference to the filter, released below; without these releases the filter
        // would outlive the test.
        CoTaskMemFree(id);
        PIN_INFO info;
        EXPECT_EQ(pins[i]->QueryPinInfo(&info), S_OK);
        EXPECT_EQ(info.dir, dirs[i]);
        EXPECT_STREQ(info.achName, names[i]);
        EXPECT_EQ(static_cast<IUnknown*>(info.pFilter), static_cast<IUnknown*>(f.Get()));
        info.pFilter->Release();
        pins[i]->Release();
    }

    ComPtr<IPin> p;
    // The lookup is sensitive to case: "Video" finds nothing although "video" exists, and the
    // output pointer is left null.
    EXPECT_EQ(f->FindPin(L"Video", &p), VFW_E_NOT_FOUND);
    EXPECT_FALSE(p);
    EXPECT_EQ(f->FindPin(nullptr, &p), E_INVALIDARG);
    EXPECT_EQ(f->FindPin(L"audio", &p), S_OK);

    CLSID clsid;
    EXPECT_EQ(f->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, Plaitor::CLSID_Plaitor);

    ComPtr<IAMFilterMiscFlags> flags;
    ASSERT_EQ(f->QueryInterface(IID_IAMFilterMiscFlags, flags.AsOut()), S_OK);
    // The filter calls itself a renderer although it has an output pin.
    EXPECT_EQ(flags->GetMiscFlags(), AM_FILTER_MISC_FLAGS_IS_RENDERER);

    ComPtr<IMediaSeeking> s;
    ASSERT_EQ(f->QueryInterface(IID_IMediaSeeking, s.AsOut()), S_OK);
    LONGLONG pos = 0;
    EXPECT_EQ(s->GetCurrentPosition(&pos), VFW_E_NOT_CONNECTED);

    ComPtr<IUnknown> other;
    EXPECT_EQ(f->QueryInterface(IID_IMemInputPin, other.AsOut()), E_NOINTERFACE);
    EXPECT_FALSE(other);
}

TEST(PlaitorFilter, CreationRefusesAggregationWithAnotherInterface)
{
    StubPin outer;
    // Starts as a non-null value so that the null checks below prove that a refused creation
    // clears the caller's pointer. With an outer object, COM permits a request for IUnknown alone,
    // hence the refusal of IBaseFilter.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(Plaitor::Filter::CreateInstance(nullptr, &outer, IID_IBaseFilter, &p), E_INVALIDARG);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(Plaitor::Filter::CreateInstance(nullptr, nullptr, IID_IMemInputPin, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(Plaitor::Filter::CreateInstance(nullptr, nullptr, IID_IBaseFilter, nullptr), E_POINTER);
}

TEST(PlaitorFilter, JoinFilterGraphCutsALongName)
{
    auto f = NewFilter();
    // 300 characters are more than FILTER_INFO::achName can hold. The expected name is
    // MAX_FILTER_NAME - 1 characters long, which leaves the last place for the terminating zero.
    std::wstring name(300, L'x');
    EXPECT_EQ(f->JoinFilterGraph(nullptr, name.c_str()), S_OK);
    FILTER_INFO info;
    EXPECT_EQ(f->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(std::wstring(info.achName), std::wstring(MAX_FILTER_NAME - 1, L'x'));
    EXPECT_EQ(info.pGraph, nullptr);
}

// Goes through three stages on one filter: stopped with nothing muxed, running, and stopped again
// after a full run. In the last one the reported times are compared with the duration stored in
// the file.
TEST_F(PlaitorTest, SeekingMethodsFollowTheTable)
{
    Rig rig;
    auto s = rig.Seeking();
    LONGLONG cur = -1, stop = -1;
    // Stopped, connected, nothing muxed yet.
    EXPECT_EQ(s->GetCurrentPosition(&cur), S_OK);
    EXPECT_EQ(cur, 0);

    struct SetCase {
        LONGLONG current;
        DWORD currentFlags, stopFlags;
        HRESULT expected;
    };
    // Position 0 is accepted as absolute or relative, since neither moves anything. A move to
    // 10000000 (one second in units of 100 ns) is well formed but not supported, while a negative
    // position or an unsuitable flag is an invalid argument. A stop position cannot be set either.
    // The last case positions nothing and merely asks for times back, which gives S_FALSE.
    const SetCase cases[] = {
        {0, AM_SEEKING_AbsolutePositioning, 0, S_OK},
        {0, AM_SEEKING_RelativePositioning, 0, S_OK},
        {10000000, AM_SEEKING_AbsolutePositioning, 0, E_NOTIMPL},
        {-1, AM_SEEKING_AbsolutePositioning, 0, E_INVALIDARG},
        {0, AM_SEEKING_IncrementalPositioning, 0, E_INVALIDARG},
        {0, AM_SEEKING_NoPositioning, AM_SEEKING_AbsolutePositioning, E_NOTIMPL},
        {0, AM_SEEKING_NoPositioning | AM_SEEKING_ReturnTime, AM_SEEKING_ReturnTime, S_FALSE},
    };
    for (const auto& c : cases) {
        // SetPositions takes pointers it may write through, so it gets a copy of the constant
        // table's value, and stop is set anew for each case.
        LONGLONG current = c.current;
        stop = -1;
        EXPECT_EQ(s->SetPositions(&current, c.currentFlags, &stop, c.stopFlags), c.expected)
            << c.current << " " << c.currentFlags << " " << c.stopFlags;
    }
    EXPECT_EQ(s->SetPositions(nullptr, AM_SEEKING_AbsolutePositioning, nullptr, 0), E_INVALIDARG);
    LONGLONG zero = 0;
    // The position itself would be accepted; the error comes from asking for the stop time to be
    // returned without giving a place for it.
    EXPECT_EQ(s->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_ReturnTime), E_POINTER);

    struct RateCase {
        double rate;
        HRESULT expected;
    };
    // Two kinds of refusal: 2.0 and 0.5 are meaningful rates the filter does not offer, whereas
    // zero and negative rates are invalid arguments. GetRate below still reports 1.0 after them.
    for (const auto& c : {RateCase{1.0, S_OK}, RateCase{2.0, E_NOTIMPL}, RateCase{0.5, E_NOTIMPL},
                          RateCase{0.0, E_INVALIDARG}, RateCase{-1.0, E_INVALIDARG}})
        EXPECT_EQ(s->SetRate(c.rate), c.expected) << c.rate;
    double rate = 0;
    EXPECT_EQ(s->GetRate(&rate), S_OK);
    EXPECT_EQ(rate, 1.0);

    // CheckCapabilities cuts the caller's mask down to what is supported. One of two gives S_FALSE
    // with the supported bit left, none gives E_FAIL, an empty question is invalid and a full
    // match gives S_OK. The mask is overwritten, so it has to be set again before each call.
    DWORD caps = AM_SEEKING_CanGetCurrentPos | AM_SEEKING_CanSeekAbsolute;
    EXPECT_EQ(s->CheckCapabilities(&caps), S_FALSE);
    EXPECT_EQ(caps, AM_SEEKING_CanGetCurrentPos);
    caps = AM_SEEKING_CanSeekAbsolute;
    EXPECT_EQ(s->CheckCapabilities(&caps), E_FAIL);
    caps = 0;
    EXPECT_EQ(s->CheckCapabilities(&caps), E_INVALIDARG);
    caps = AM_SEEKING_CanGetCurrentPos;
    EXPECT_EQ(s->CheckCapabilities(&caps), S_OK);

    GUID other = FORMAT_None;
    EXPECT_EQ(s->IsFormatSupported(&TIME_FORMAT_MEDIA_TIME), S_OK);
    EXPECT_EQ(s->IsFormatSupported(&other), S_FALSE);
    EXPECT_EQ(s->SetTimeFormat(&other), E_INVALIDARG);
    EXPECT_EQ(s->SetTimeFormat(nullptr), E_INVALIDARG);
    EXPECT_EQ(s->IsUsingTimeFormat(nullptr), E_INVALIDARG);
    LONGLONG target = -1;
    // A null format stands for the current one, here media time, so the value comes back
    // unchanged. A negative source time is refused.
    EXPECT_EQ(s->ConvertTimeFormat(&target, nullptr, 1234, &TIME_FORMAT_MEDIA_TIME), S_OK);
    EXPECT_EQ(target, 1234);
    EXPECT_EQ(s->ConvertTimeFormat(&target, &other, 1234, nullptr), E_INVALIDARG);
    EXPECT_EQ(s->ConvertTimeFormat(&target, nullptr, -1, nullptr), E_INVALIDARG);
    LONGLONG earliest = -1;
    EXPECT_EQ(s->GetAvailable(&earliest, nullptr), S_OK);
    EXPECT_EQ(earliest, 0);

    // Running: positioning is refused, and the position follows what is written.
    ASSERT_EQ(rig.filter->Run(0), S_OK);
    // Refused for the state alone: the same request for position 0 was accepted while the filter
    // was stopped.
    EXPECT_EQ(s->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, 0), VFW_E_NOT_STOPPED);
    const auto& es = SampleStreams::Get();
    // Start as failures, so a result that its thread did not set cannot pass for success.
    HRESULT hrVideo = E_FAIL, hrAudio = E_FAIL;
    // The inputs are fed from separate threads, as separate upstream branches would do it. A
    // Receive may block while the muxer waits for the other input, so pushing one whole stream
    // before the other from a single thread could come to a standstill.
    std::thread tv([&] { hrVideo = PushAll(rig.Input(L"video").Get(), rig.Pin(L"video").Get(), es.video); });
    std::thread ta([&] { hrAudio = PushAll(rig.Input(L"audio").Get(), rig.Pin(L"audio").Get(), es.audio); });
    tv.join();
    ta.join();
    EXPECT_EQ(hrVideo, S_OK);
    EXPECT_EQ(hrAudio, S_OK);
    // A null sample is reported as an invalid argument even though this input has already ended; a
    // real sample would be rejected for the end of the stream.
    EXPECT_EQ(rig.Input(L"audio")->Receive(nullptr), E_INVALIDARG);
    EXPECT_EQ(rig.down.m_eos, 1);
    ASSERT_EQ(rig.filter->Stop(), S_OK);

    // After the run the current position, stop, duration and latest available time agree, since
    // they describe the same written output. The pointers that are null here show that either half
    // of GetPositions and GetAvailable can be left out.
    LONGLONG latest = -1, dur = -1;
    EXPECT_EQ(s->GetCurrentPosition(&cur), S_OK);
    EXPECT_EQ(s->GetPositions(nullptr, &stop), S_OK);
    EXPECT_EQ(s->GetDuration(&dur), S_OK);
    EXPECT_EQ(s->GetAvailable(nullptr, &latest), S_OK);
    EXPECT_EQ(stop, cur);
    EXPECT_EQ(dur, cur);
    EXPECT_EQ(latest, cur);
    s.Reset();
    rig.Close();

    // Duration in the file is the largest block timecode written; the position reports it too.
    const auto bytes = QevTest::ReadFileBytes(rig.path);
    // The highest index read below is 160, so the size is checked with a fatal assertion before
    // the bytes are touched.
    ASSERT_GT(bytes.size(), 161u);
    ASSERT_EQ(bytes[154], 0x44);
    ASSERT_EQ(bytes[155], 0x89);
    // The float is stored with its most significant byte first. It is put together in an integer
    // and its bits are then copied into a float, which works whatever the byte order of the
    // machine and breaks no aliasing rule.
    const uint32_t bits =
        uint32_t(bytes[157]) << 24 | uint32_t(bytes[158]) << 16 | uint32_t(bytes[159]) << 8 | bytes[160];
    float duration;
    std::memcpy(&duration, &bits, 4);
    EXPECT_GT(duration, 9000.0f);
    // The file counts in milliseconds and the filter in units of 100 ns, hence the factor 10000: a
    // duration of 9500 would have to appear as position 95000000.
    EXPECT_EQ(cur, static_cast<LONGLONG>(duration) * 10000);
    ExpectValidMatroska(rig.path);
}

// Each type the stream objects could not work with is refused when the pin connects, so the
// filter still starts and stops cleanly afterwards.
TEST_F(PlaitorTest, UnusableTypesAreRefusedAtConnection)
{
    const std::vector<BYTE> seq = FirstSequenceHeader(SampleStreams::Get().video.data);
    // The helpers below change bytes 3 and 7 of this header, so a short one must stop the test
    // here.
    ASSERT_GE(seq.size(), 12u);
    const LONG w = 720, h = 576;
    // Byte 7 of an MPEG-2 sequence header holds the aspect ratio in its upper four bits and the
    // frame-rate code in its lower four. The mask keeps the first and replaces the second, so the
    // cases differ from the accepted type in the rate code alone.
    auto withRate = [&](int code) {
        auto s = seq;
        s[7] = static_cast<BYTE>((s[7] & 0xF0) | code);
        return Mpeg2VideoType(s, w, h);
    };
    // Lengthens the header with zeros behind its real contents. The cases use it from both sides
    // of the size limit: 4096 bytes are accepted and 16384 are refused.
    auto padded = [&](size_t n) {
        auto s = seq;
        s.resize(n, 0);
        return Mpeg2VideoType(s, w, h);
    };
    struct Case {
        const char* what;
        const wchar_t* pin;
        MediaType type;
        HRESULT expected;
    };
    std::vector<Case> cases;
    cases.push_back({"zero channels", L"audio", Ac3Type(0, 48000), VFW_E_TYPE_NOT_ACCEPTED});
    cases.push_back({"zero rate", L"audio", Ac3Type(2, 0), VFW_E_TYPE_NOT_ACCEPTED});
    cases.push_back(
        {"44.1 kHz, whose frames the parser passes over", L"audio", Ac3Type(2, 44100), VFW_E_TYPE_NOT_ACCEPTED});
    cases.push_back({"32 kHz", L"audio", Ac3Type(2, 32000), VFW_E_TYPE_NOT_ACCEPTED});
    {
        MediaType t = Ac3Type(2, 48000);
        // Ten bytes end inside the WAVEFORMATEX structure, so its later fields cannot be read from
        // this block.
        t.format.resize(10);
        cases.push_back({"short WAVEFORMATEX", L"audio", std::move(t), VFW_E_TYPE_NOT_ACCEPTED});
    }
    {
        MediaType t = Ac3Type(2, 48000);
        t.mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
        cases.push_back({"a subtype no sound track is made of", L"audio", std::move(t), VFW_E_TYPE_NOT_ACCEPTED});
    }
    {
        MediaType t = Ac3Type(2, 48000);
        t.mt.subtype = MEDIASUBTYPE_DVD_LPCM_AUDIO;
        cases.push_back({"LPCM of 0 bits", L"audio", std::move(t), VFW_E_TYPE_NOT_ACCEPTED});
    }
    cases.push_back({"width differs", L"video", Mpeg2VideoType(seq, 704, h), VFW_E_TYPE_NOT_ACCEPTED});
    cases.push_back({"height differs", L"video", Mpeg2VideoType(seq, w, 480), VFW_E_TYPE_NOT_ACCEPTED});
    cases.push_back({"frame-rate code 0", L"video", withRate(0), VFW_E_TYPE_NOT_ACCEPTED});
    cases.push_back({"frame-rate code 9", L"video", withRate(9), VFW_E_TYPE_NOT_ACCEPTED});
    cases.push_back({"frame-rate code 15", L"video", withRate(15), VFW_E_TYPE_NOT_ACCEPTED});
    cases.push_back({"sequence header too large", L"video", padded(16384), VFW_E_TYPE_NOT_ACCEPTED});
    {
        auto s = seq;
        // Turns the sequence header's start code 00 00 01 B3 into that of an extension, 00 00 01
        // B5, and leaves everything after it as it was.
        s[3] = 0xB5;
        cases.push_back({"no sequence header code", L"video", Mpeg2VideoType(s, w, h), VFW_E_TYPE_NOT_ACCEPTED});
    }
    {
        MediaType t = Mpeg2VideoType(seq, w, h);
        // Leaves the 132 fixed bytes of MPEG2VIDEOINFO and just four bytes of sequence header,
        // while the length field inside still announces the full header. The length must be
        // checked against the block before the header is read.
        t.format.resize(132 + 4);
        cases.push_back({"format shorter than its sequence header", L"video", std::move(t), VFW_E_TYPE_NOT_ACCEPTED});
    }
    {
        MediaType t = Mpeg2VideoType(seq, w, h);
        t.format.clear();
        cases.push_back({"no format block", L"video", std::move(t), VFW_E_TYPE_NOT_ACCEPTED});
    }
    {
        MediaType t = Mpeg2VideoType(seq, w, h);
        t.mt.majortype = MEDIATYPE_Audio;
        cases.push_back({"audio major type", L"video", std::move(t), VFW_E_TYPE_NOT_ACCEPTED});
    }
    // The remaining cases are accepted ones. They show that the refusals above come from the
    // altered field and not from the way the types are built.
    cases.push_back({"the sample's video", L"video", Mpeg2VideoType(seq, w, h), S_OK});
    cases.push_back({"frame-rate code 8", L"video", withRate(8), S_OK});
    cases.push_back({"sequence header padded to 4 KB", L"video", padded(4096), S_OK});
    cases.push_back({"six channels", L"audio", Ac3Type(6, 48000), S_OK});

    for (auto& c : cases) {
        QevTest::TempDir dir;
        {
            // The pins are declared before the filter in this scope, so the filter is destroyed
            // first. The scope closes before mkvinfo runs, because the file is complete only when
            // the filter and the pin have let go of the stream.
            StreamPin down(dir / "out.mkv");
            StubPin up;
            auto f = NewFilter();
            ASSERT_EQ(FindPin(f.Get(), L"outpin")->Connect(&down, nullptr), S_OK);
            auto pin = FindPin(f.Get(), c.pin);
            EXPECT_EQ(pin->ReceiveConnection(&up, c.type.Get()), c.expected) << c.what;
            ComPtr<IPin> peer;
            // A refused type must leave the pin unconnected, as if the attempt had not been made;
            // otherwise Pause would start a run with a type the stream objects cannot use.
            EXPECT_EQ(pin->ConnectedTo(&peer), c.expected == S_OK ? S_OK : VFW_E_NOT_CONNECTED) << c.what;
            EXPECT_EQ(f->Pause(), S_OK) << c.what;
            EXPECT_EQ(f->Stop(), S_OK) << c.what;
            if (c.expected == S_OK) {
                // ConnectionMediaType fills in a structure whose format block belongs to the
                // caller, hence the MediaTypeFree. Its size shows that the whole block was kept,
                // the padded 4096-byte header included.
                AM_MEDIA_TYPE mt;
                ASSERT_EQ(pin->ConnectionMediaType(&mt), S_OK);
                EXPECT_EQ(mt.cbFormat, c.type.format.size());
                MediaTypeFree(mt);
            }
        }
        // A frameless run still writes a whole file, the track entries included.
        ExpectMkvinfoAccepts(dir / "out.mkv");
    }
}

// Takes the video input through its life: stopped, flushed while stopped, running, ended and
// disconnected. The order of the calls is part of the test, since many of the expected codes
// depend on the state left by the call before.
TEST_F(PlaitorTest, InputPinStateRules)
{
    Rig rig;
    auto video = rig.Input(L"video");
    auto vpin = rig.Pin(L"video");
    const auto& es = SampleStreams::Get();
    auto sample = MakeSample(es.video, 0);

    // Stopped.
    EXPECT_EQ(video->Receive(sample.Get()), VFW_E_NOT_RUNNING);
    IMediaSample* one[] = {sample.Get()};
    LONG done = -1;
    EXPECT_EQ(video->ReceiveMultiple(one, 1, &done), VFW_E_WRONG_STATE);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(video->ReceiveMultiple(nullptr, 1, &done), E_INVALIDARG);
    // A group of zero samples succeeds even while stopped, as there is nothing in it that the
    // state could forbid.
    EXPECT_EQ(video->ReceiveMultiple(one, 0, &done), S_OK);
    EXPECT_EQ(video->ReceiveMultiple(one, 1, nullptr), E_POINTER);
    EXPECT_EQ(vpin->EndOfStream(), VFW_E_WRONG_STATE);
    // No stream object exists while stopped; the flush touches none.
    EXPECT_EQ(vpin->BeginFlush(), S_OK);
    // Flushes do not nest. A second BeginFlush and an EndFlush without an open flush return
    // S_FALSE and change nothing.
    EXPECT_EQ(vpin->BeginFlush(), S_FALSE);
    EXPECT_EQ(vpin->EndFlush(), S_OK);
    EXPECT_EQ(vpin->EndFlush(), S_FALSE);
    // An input pin does not start a connection itself, and one that is already connected refuses
    // another.
    EXPECT_EQ(vpin->Connect(&rig.upVideo, nullptr), E_UNEXPECTED);
    EXPECT_EQ(vpin->ReceiveConnection(&rig.upVideo, rig.videoType.Get()), VFW_E_ALREADY_CONNECTED);

    ComPtr<IMemAllocator> alloc;
    // The pin supplies no allocator of its own, so the upstream side has to bring one. The
    // requirements below differ by input: one buffer for video, two for sound.
    EXPECT_EQ(video->GetAllocator(&alloc), VFW_E_NO_ALLOCATOR);
    EXPECT_EQ(video->ReceiveCanBlock(), S_OK);
    ALLOCATOR_PROPERTIES props;
    EXPECT_EQ(video->GetAllocatorRequirements(&props), S_OK);
    EXPECT_EQ(props.cBuffers, 1);
    EXPECT_EQ(rig.Input(L"audio")->GetAllocatorRequirements(&props), S_OK);
    EXPECT_EQ(props.cBuffers, 2);

    ULONG n = 0;
    // A null array asks just for the number of pins. The second call passes an array with its
    // capacity in n and receives a counted reference, which is released after the comparison.
    EXPECT_EQ(vpin->QueryInternalConnections(nullptr, &n), S_OK);
    EXPECT_EQ(n, 1u);
    IPin* internal[1] = {};
    n = 1;
    EXPECT_EQ(vpin->QueryInternalConnections(internal, &n), S_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(internal[0], rig.Pin(L"outpin").Get());
    internal[0]->Release();
    n = 0;
    EXPECT_EQ(rig.Pin(L"outpin")->QueryInternalConnections(nullptr, &n), S_OK);
    // Two and not four: the subtitle input and the second sound input also exist at this point,
    // but they are not connected and are not counted.
    EXPECT_EQ(n, 2u);

    // Running, one input only until it ends.
    ASSERT_EQ(rig.filter->Run(0), S_OK);
    EXPECT_EQ(vpin->Disconnect(), VFW_E_NOT_STOPPED);
    EXPECT_EQ(video->Receive(sample.Get()), S_OK);
    auto s1 = MakeSample(es.video, 1), s2 = MakeSample(es.video, 2);
    // The group continues with packets 1 and 2 after packet 0 was sent singly, so the stream stays
    // in order across the two ways of delivery.
    IMediaSample* two[] = {s1.Get(), s2.Get()};
    EXPECT_EQ(video->ReceiveMultiple(two, 2, &done), S_OK);
    EXPECT_EQ(done, 2);
    EXPECT_EQ(vpin->EndOfStream(), S_OK);
    // The end is accepted once. Repeating it gives S_FALSE, and the downstream count checked below
    // shows that the repeat does not count as the end of the other input.
    EXPECT_EQ(vpin->EndOfStream(), S_FALSE);
    EXPECT_EQ(video->Receive(sample.Get()), VFW_E_SAMPLE_REJECTED_EOS);
    EXPECT_EQ(rig.down.m_eos, 0); // the audio input has not ended
    // The sound input ends without having received a sample. That still counts as its end and
    // completes the file, which has to be valid with an empty sound track.
    EXPECT_EQ(rig.Pin(L"audio")->EndOfStream(), S_OK);
    EXPECT_EQ(rig.down.m_eos, 1);
    EXPECT_EQ(rig.filter->Stop(), S_OK);
    EXPECT_EQ(vpin->Disconnect(), S_OK);
    EXPECT_EQ(vpin->Disconnect(), S_FALSE);
    // Lets go of the test's own pin pointers before the file is closed and examined.
    video.Reset();
    vpin.Reset();
    rig.Close();
    ExpectValidMatroska(rig.path);
}

// A sample that holds the thread reading its bytes until the test lets it go; the rest is the
// wrapped sample's.
class HeldSample : public IMediaSample {
public:
    // Keeps a reference to the real sample for as long as the wrapper exists. The wrapper itself
    // is not counted and has to outlive the call it is handed to.
    explicit HeldSample(ComPtr<IMediaSample> inner) : m_inner(std::move(inner)) {}
    bool WaitHeld()
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [this] { return m_held; });
    }
    void LetGo()
    {
        std::lock_guard lock(m_mutex);
        m_letGo = true;
        m_cv.notify_all();
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IMediaSample) {
            *ppv = static_cast<IMediaSample*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // The hold sits here because a receiver has to call GetPointer before it can read the data, so
    // a held thread is known to be in the middle of its group. The mutex is released before the
    // inner call. After LetGo, further calls pass without waiting.
    STDMETHODIMP GetPointer(BYTE** pp) override
    {
        {
            std::unique_lock lock(m_mutex);
            m_held = true;
            m_cv.notify_all();
            m_cv.wait_for(lock, std::chrono::seconds(60), [this] { return m_letGo; });
        }
        return m_inner->GetPointer(pp);
    }
    STDMETHODIMP_(LONG) GetSize() override { return m_inner->GetSize(); }
    STDMETHODIMP GetTime(REFERENCE_TIME* s, REFERENCE_TIME* e) override { return m_inner->GetTime(s, e); }
    STDMETHODIMP SetTime(REFERENCE_TIME* s, REFERENCE_TIME* e) override { return m_inner->SetTime(s, e); }
    STDMETHODIMP IsSyncPoint() override { return m_inner->IsSyncPoint(); }
    STDMETHODIMP SetSyncPoint(BOOL b) override { return m_inner->SetSyncPoint(b); }
    STDMETHODIMP IsPreroll() override { return m_inner->IsPreroll(); }
    STDMETHODIMP SetPreroll(BOOL b) override { return m_inner->SetPreroll(b); }
    STDMETHODIMP_(LONG) GetActualDataLength() override { return m_inner->GetActualDataLength(); }
    STDMETHODIMP SetActualDataLength(LONG n) override { return m_inner->SetActualDataLength(n); }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** pp) override { return m_inner->GetMediaType(pp); }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* p) override { return m_inner->SetMediaType(p); }
    STDMETHODIMP IsDiscontinuity() override { return m_inner->IsDiscontinuity(); }
    STDMETHODIMP SetDiscontinuity(BOOL b) override { return m_inner->SetDiscontinuity(b); }
    STDMETHODIMP GetMediaTime(LONGLONG* s, LONGLONG* e) override { return m_inner->GetMediaTime(s, e); }
    STDMETHODIMP SetMediaTime(LONGLONG* s, LONGLONG* e) override { return m_inner->SetMediaTime(s, e); }

private:
    ComPtr<IMediaSample> m_inner;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_held = false;
    bool m_letGo = false;
};

// ReceiveMultiple cuts the pictures of its samples without the filter lock: the other input goes
// on meanwhile; a Stop or a flush waits for the cutting to end, and the receiver then reports
// that the state changed, without a frame of the stopped run written afterwards.
TEST_F(PlaitorTest, VideoGroupIsParsedOutsideTheLockAndStopWaitsForIt)
{
    const auto& es = SampleStreams::Get();
    // Once with Stop and once with BeginFlush as the change that arrives while the group is being
    // cut. Each round has a filter and a file of its own.
    for (const bool flush : {false, true}) {
        Rig rig;
        auto video = rig.Input(L"video");
        auto audio = rig.Input(L"audio");
        ASSERT_EQ(rig.filter->Run(0), S_OK);
        auto first = MakeSample(es.video, 0);
        HeldSample held(MakeSample(es.video, 1));
        // The first sample is an ordinary one and the second blocks, so the change comes when part
        // of the group has already been taken in.
        IMediaSample* group[] = {first.Get(), &held};
        LONG done = -1;
        auto receiving = std::async(std::launch::async, [&] { return video->ReceiveMultiple(group, 2, &done); });
        ASSERT_TRUE(held.WaitHeld());
        // The lock is free while the group is cut: sound is muxed meanwhile.
        auto sound = std::async(std::launch::async, [&] { return audio->Receive(MakeSample(es.audio, 0).Get()); });
        // Were the lock held during cutting, this Receive would wait for the held sample, which is
        // let go only further down, and the check would fail after 30 seconds.
        ASSERT_EQ(sound.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(sound.get(), S_OK);
        auto pin = rig.Pin(L"video");
        auto change = std::async(std::launch::async, [&] { return flush ? pin->BeginFlush() : rig.filter->Stop(); });
        // The timeout is the wanted result: after 200 ms the call has not returned because the
        // group is still being cut. Letting the sample go is what allows it to finish.
        EXPECT_EQ(change.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        held.LetGo();
        EXPECT_EQ(change.get(), S_OK);
        // The receiver notices on its return that the run has changed: S_FALSE for a flush,
        // VFW_E_WRONG_STATE for a stop. The count is 0 in both cases, although the first sample of
        // the group had been complete.
        EXPECT_EQ(receiving.get(), flush ? S_FALSE : VFW_E_WRONG_STATE);
        EXPECT_EQ(done, 0);
        if (flush) {
            EXPECT_EQ(pin->EndFlush(), S_OK);
            EXPECT_EQ(rig.filter->Stop(), S_OK);
        }
        video.Reset();
        audio.Reset();
        pin.Reset();
        rig.Close();
        ExpectMkvinfoAccepts(rig.path);
    }
}

// A cluster write held up by a slow disk keeps the filter lock for longer than 5 s: the graph's
// and the application's calls give up with VFW_E_TIMEOUT, while the streaming paths wait for it
// and go on, so the conversion does not fail.
TEST_F(PlaitorTest, SlowOutputTimesOutQueriesButNotStreaming)
{
    // The declarations run from the file to the slow stream to the pin, each pointing at the one
    // before without a reference, and the filter lives in an inner scope. It is therefore gone
    // before anything it writes to.
    QevTest::TempDir dir;
    const std::string path = dir / "out.mkv";
    ComPtr<IStream> file;
    ASSERT_EQ(QevPlatform::CreateFileStream(Wide(path).c_str(), &file), S_OK);
    SlowStream slow(file.Get());
    class SlowPin : public StubPin {
    public:
        explicit SlowPin(IStream* s) : m_s(s) {}
        // Hands out the slow stream without an AddRef, which is sound here because SlowStream's
        // counts are constants.
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
        {
            if (riid == IID_IStream) {
                *ppv = m_s;
                return S_OK;
            }
            return StubPin::QueryInterface(riid, ppv);
        }
        IStream* m_s;
    } down(&slow);
    StubPin up;
    MediaType type = SampleVideoType();
    {
        auto f = NewFilter();
        ASSERT_EQ(FindPin(f.Get(), L"outpin")->Connect(&down, nullptr), S_OK);
        auto pin = FindPin(f.Get(), L"video");
        ASSERT_EQ(pin->ReceiveConnection(&up, type.Get()), S_OK);
        ComPtr<IMemInputPin> input;
        pin->QueryInterface(IID_IMemInputPin, input.AsOut());
        ComPtr<IMediaSeeking> seek;
        f->QueryInterface(IID_IMediaSeeking, seek.AsOut());
        ASSERT_EQ(f->Run(0), S_OK);
        const auto& es = SampleStreams::Get();
        // Fifty packets go through at full speed to give the last cluster some contents. The
        // stream is armed only after them, so the writes they cause are not held.
        for (size_t i = 0; i < 50; ++i)
            ASSERT_EQ(input->Receive(MakeSample(es.video, i).Get()), S_OK);

        slow.m_armed = true;
        // Runs on a thread of its own because the call does not return while its write is held,
        // and this thread has to make the queries meanwhile.
        auto eos = std::async(std::launch::async, [&] { return pin->EndOfStream(); });
        EXPECT_TRUE(slow.WaitHeld()) << "the end of the stream writes the last cluster";
        auto late = std::async(std::launch::async, [&] { return input->Receive(MakeSample(es.video, 50).Get()); });
        LONGLONG pos = 0;
        // This call blocks until the filter gives up waiting for its lock, so the test takes some
        // seconds here. The write is let go only afterwards; doing it earlier would free the lock
        // and the timeout would not appear.
        EXPECT_EQ(seek->GetCurrentPosition(&pos), VFW_E_TIMEOUT);
        slow.LetGo();
        EXPECT_EQ(eos.get(), S_OK);
        // It waited for the lock rather than timing out, and then found the input ended.
        EXPECT_EQ(late.get(), VFW_E_SAMPLE_REJECTED_EOS);
        EXPECT_EQ(up.m_eos, 0);
        EXPECT_EQ(down.m_eos, 1);
        EXPECT_EQ(f->Stop(), S_OK);
    }
    file.Reset();
    ExpectValidMatroska(path);
}

// Tries the output pin with peers and types in turn. The failed attempts must leave it free, since
// the good connection follows on the same pin.
TEST_F(PlaitorTest, OutputPinConnectsOnlyToAStream)
{
    auto f = NewFilter();
    auto out = FindPin(f.Get(), L"outpin");
    StubPin plain;
    // The plain stub offers no IStream, and the output pin has nothing to write to without one.
    EXPECT_EQ(out->Connect(&plain, nullptr), E_NOINTERFACE);
    EXPECT_EQ(out->Connect(nullptr, nullptr), E_POINTER);
    QevTest::TempDir dir;
    StreamPin down(dir / "x");
    MediaType video = SampleVideoType();
    // The peer would do, but the caller asks for a video type and this pin delivers a byte stream.
    // With a null type the pin proposes its own, which the stub records.
    EXPECT_EQ(out->Connect(&down, video.Get()), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(out->Connect(&down, nullptr), S_OK);
    EXPECT_EQ(down.m_received, MEDIATYPE_Stream);
    EXPECT_EQ(out->Connect(&down, nullptr), VFW_E_ALREADY_CONNECTED);
    // Calls meant for the receiving side of a connection are refused on the output pin whatever
    // their arguments.
    EXPECT_EQ(out->ReceiveConnection(&down, nullptr), E_UNEXPECTED);
    EXPECT_EQ(out->EndOfStream(), E_UNEXPECTED);
    ComPtr<IMemInputPin> mem;
    EXPECT_EQ(out->QueryInterface(IID_IMemInputPin, mem.AsOut()), E_NOINTERFACE);
    ComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(out->EnumMediaTypes(&types), S_OK);
    AM_MEDIA_TYPE* pmt = nullptr;
    ASSERT_EQ(types->Next(1, &pmt, nullptr), S_OK);
    EXPECT_EQ(pmt->majortype, MEDIATYPE_Stream);
    MediaTypeDelete(pmt);
    EXPECT_EQ(out->Disconnect(), S_OK);
}

TEST(PlaitorPins, VideoPinOffersMpeg2AndVp8)
{
    auto f = NewFilter();
    ComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(FindPin(f.Get(), L"video")->EnumMediaTypes(&types), S_OK);
    AM_MEDIA_TYPE* pmt[3] = {};
    ULONG n = 0;
    // Three are asked for so that S_FALSE and a count of 2 prove the list complete.
    EXPECT_EQ(types->Next(3, pmt, &n), S_FALSE);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(pmt[0]->subtype, MEDIASUBTYPE_MPEG2_VIDEO);
    EXPECT_EQ(pmt[1]->subtype, Plaitor::MEDIASUBTYPE_VP80);
    // The identifier is written out in full so that the test also notices a change to the named
    // constant, which the comparison above would follow silently.
    const GUID vp80 = {0x30385056, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    EXPECT_EQ(pmt[1]->subtype, vp80);
    for (ULONG i = 0; i < n; ++i) {
        EXPECT_TRUE(pmt[i]->bTemporalCompression);
        EXPECT_EQ(pmt[i]->cbFormat, 0u);
        MediaTypeDelete(pmt[i]);
    }
}

// ---------------------------------------------------------------------------------------------
// Registration

struct Registry {
    // Declared first because the registry's path is built from it. A registry in a directory of
    // its own keeps these tests away from the one the user's environment names.
    QevTest::TempDir dir;
    std::string path = dir / "registry.qreg";
    std::string saved;
    Registry()
    {
        if (const char* e = std::getenv("QEV_REGISTRY"))
            saved = e;
        // Set for this process as well, because the COM calls in the test look classes up here and
        // not in the qev-regsvr process. The destructor puts the former value back, so later tests
        // are not affected.
        setenv("QEV_REGISTRY", path.c_str(), 1);
    }
    ~Registry()
    {
        if (saved.empty())
            unsetenv("QEV_REGISTRY");
        else
            setenv("QEV_REGISTRY", saved.c_str(), 1);
    }
    // Runs the registration tool on the built module; "" registers and "-u" unregisters. The
    // variable is given in the command itself, and error output is joined in so that a failed
    // check can print it.
    QevTest::CommandResult RegSvr(const std::string& args)
    {
        return QevTest::RunCommand("QEV_REGISTRY=" + path + " " + QevTest::BinDir() + "/qev-regsvr " + args + " " +
                                   QevTest::BinDir() + "/Plaitor.so 2>&1");
    }
};

// The mapper's filters that have an input pin for `in` and an output pin for Stream, at `merit`
// or above: the class identifiers and merits found.
std::vector<std::pair<CLSID, DWORD>> Matching(const GUID in[2], DWORD merit)
{
    ComPtr<IFilterMapper2> mapper;
    EXPECT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_ALL, IID_IFilterMapper2, mapper.AsOut()), S_OK);
    std::vector<std::pair<CLSID, DWORD>> found;
    if (!mapper)
        return found;
    // The null subtype leaves the kind of stream open, so a filter's output pin matches by its
    // major type.
    const GUID out[2] = {MEDIATYPE_Stream, GUID_NULL};
    ComPtr<IEnumMoniker> e;
    EXPECT_EQ(mapper->EnumMatchingFilters(&e, 0, FALSE, merit, TRUE, 1, in, nullptr, nullptr, FALSE, TRUE, 1, out,
                                          nullptr, nullptr),
              S_OK);
    if (!e)
        return found;
    IMoniker* m = nullptr;
    while (e->Next(1, &m, nullptr) == S_OK) {
        // Attach takes over the reference that Next has already counted. A constructor that added
        // another would leak the moniker.
        ComPtr<IMoniker> moniker = ComPtr<IMoniker>::Attach(m);
        ComPtr<IQevFilterMoniker> info;
        if (SUCCEEDED(moniker->QueryInterface(IID_IQevFilterMoniker, info.AsOut()))) {
            CLSID clsid = GUID_NULL;
            DWORD mer = 0;
            info->GetClassID(&clsid);
            info->GetMerit(&mer);
            found.emplace_back(clsid, mer);
        }
    }
    return found;
}

// Writes *pMerit only when the class is found; otherwise the caller's value stays as it was. The
// tests therefore look at the merit only after a successful search.
bool Lists(const std::vector<std::pair<CLSID, DWORD>>& found, DWORD* pMerit)
{
    for (auto& [clsid, merit] : found)
        if (clsid == Plaitor::CLSID_Plaitor) {
            *pMerit = merit;
            return true;
        }
    return false;
}

TEST(PlaitorRegistration, RegistersTwiceUnregistersTwiceAndIsFoundByProgIDAndMapper)
{
    Registry reg;
    // Done twice because registering over an existing registration has to succeed too. The same
    // holds for the removal further down.
    for (int i = 0; i < 2; ++i) {
        auto r = reg.RegSvr("");
        EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    {
        // The inner scope releases the COM pointers before CoUninitialize is called.
        CLSID clsid = GUID_NULL;
        EXPECT_EQ(CLSIDFromProgID(L"Qev.Plaitor", &clsid), S_OK);
        EXPECT_EQ(clsid, Plaitor::CLSID_Plaitor);
        EXPECT_EQ(CLSIDFromProgID(L"Qev.Plaitor.1", &clsid), S_OK);
        EXPECT_EQ(clsid, Plaitor::CLSID_Plaitor);

        ComPtr<IBaseFilter> f;
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.AsOut()), S_OK);
        CLSID got = GUID_NULL;
        EXPECT_EQ(f->GetClassID(&got), S_OK);
        EXPECT_EQ(got, Plaitor::CLSID_Plaitor);

        // Each registered pin type matches; the merit keeps it out of intelligent connection.
        const GUID mpeg2[2] = {MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO};
        const GUID vp8[2] = {MEDIATYPE_Video, Plaitor::MEDIASUBTYPE_VP80};
        const GUID ac3[2] = {MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3};
        const GUID lpcm[2] = {MEDIATYPE_Audio, MEDIASUBTYPE_DVD_LPCM_AUDIO};
        const GUID dts[2] = {MEDIATYPE_Audio, MEDIASUBTYPE_DTS};
        const GUID mpa[2] = {MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_AUDIO};
        // A sound major type with a video subtype. Both occur among the registered types, but not
        // as a pair, so it must not match even with the lowest merit.
        const GUID other[2] = {MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_VIDEO};
        DWORD merit = 0;
        for (const GUID* in : {mpeg2, vp8, ac3, lpcm, dts, mpa}) {
            EXPECT_TRUE(Lists(Matching(in, MERIT_DO_NOT_USE), &merit));
            EXPECT_EQ(merit, MERIT_DO_NOT_USE);
            // Asking for one step more than the registered merit must lose the filter. Together
            // with the check above this fixes the merit exactly.
            EXPECT_FALSE(Lists(Matching(in, MERIT_DO_NOT_USE + 1), &merit));
        }
        EXPECT_FALSE(Lists(Matching(other, 0), &merit));
    }
    CoUninitialize();
    for (int i = 0; i < 2; ++i) {
        auto r = reg.RegSvr("-u");
        EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    // COM is started again for the lookups after the removal, so they do not rely on anything held
    // from the first session.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(L"Qev.Plaitor", &clsid), CO_E_CLASSSTRING);
    const GUID mpeg2[2] = {MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO};
    DWORD merit = 0;
    EXPECT_FALSE(Lists(Matching(mpeg2, 0), &merit));
    CoUninitialize();
}

} // namespace

namespace {

// md5 of every audio packet of one stream of the file, in order.
std::vector<std::string> TrackPackets(const std::string& file, const std::string& stream)
{
    // The checksums keep the order of the packets, and equal checksums stand for equal frames, so
    // tracks can be compared without their data.
    std::vector<std::string> r;
    for (const auto& p : QevTest::StreamPackets(file, stream))
        r.push_back(p.md5);
    return r;
}

} // namespace

// A new free sound input appears each time the last one is connected; each connected input is a
// track of its own with every frame, in pin order. An input whose upstream says it is quiet
// holds nobody back: the others run to their end while it has sent nothing.
TEST_F(PlaitorTest, EachConnectedSoundInputIsATrackAndAQuietOneHoldsNobody)
{
    Rig rig;
    StubPin upSecond, upThird;
    ComPtr<IPin> second = rig.Pin(L"audio 2");
    ASSERT_TRUE(second) << "a free sound input after the first was connected";
    // One free input at a time: "audio 3" must not exist until "audio 2" is connected.
    EXPECT_FALSE(rig.Pin(L"audio 3"));
    ASSERT_EQ(second->ReceiveConnection(&upSecond, rig.audioType.Get()), S_OK);
    ComPtr<IPin> third = rig.Pin(L"audio 3");
    ASSERT_TRUE(third);
    ASSERT_EQ(third->ReceiveConnection(&upThird, rig.audioType.Get()), S_OK);
    ASSERT_TRUE(rig.Pin(L"audio 4"));
    // Subtitle inputs take no sound.
    StubPin upSub;
    EXPECT_EQ(rig.Pin(L"subtitle")->ReceiveConnection(&upSub, rig.audioType.Get()), VFW_E_TYPE_NOT_ACCEPTED);

    ASSERT_EQ(rig.filter->Run(0), S_OK);
    const auto& es = SampleStreams::Get();
    std::atomic<int> ended{0};
    HRESULT hr[3] = {E_FAIL, E_FAIL, E_FAIL};
    std::thread tv([&] {
        hr[0] = PushAll(rig.Input(L"video").Get(), rig.Pin(L"video").Get(), es.video);
        ++ended;
    });
    std::thread ta([&] {
        hr[1] = PushAll(rig.Input(L"audio").Get(), rig.Pin(L"audio").Get(), es.audio);
        ++ended;
    });
    // The second has no sound from 1 s to 2.5 s.
    std::thread tb([&] {
        HRESULT h = S_OK;
        // Leaves out the packets from 10000000 up to but not including 25000000, in units of 100
        // ns. Packets without a stamp, marked MAX_TIME, are sent whatever their place. The loop
        // stops at the first result other than S_OK.
        for (size_t i = 0; i < es.audio.packets.size() && h == S_OK; ++i) {
            const REFERENCE_TIME t = es.audio.packets[i].start;
            if (t == MAX_TIME || t < 10000000 || t >= 25000000)
                h = rig.Input(L"audio 2")->Receive(MakeSample(es.audio, i).Get());
        }
        // The end is signalled even after a failed Receive, so that the other inputs are not left
        // waiting for this one. The earlier error takes precedence in the result.
        const HRESULT eos = second->EndOfStream();
        hr[2] = h != S_OK ? h : eos;
    });
    // The third says at once that it has nothing before an hour, then ends after the others.
    ComPtr<IQevStreamProgress> progress;
    ASSERT_EQ(third->QueryInterface(IID_IQevStreamProgress, progress.AsOut()), S_OK);
    // 36000000000 units of 100 ns are 3600 seconds, far beyond the end of the sample. The muxer
    // then need not wait for this input.
    EXPECT_EQ(progress->NoDataBefore(36000000000LL), S_OK);
    // These joins are the real test of the quiet input: if it held the others back, their threads
    // could not finish while it has neither sent a sample nor ended.
    tv.join();
    ta.join();
    tb.join();
    EXPECT_EQ(ended.load(), 2);
    EXPECT_EQ(third->EndOfStream(), S_OK);
    for (HRESULT h : hr)
        EXPECT_EQ(h, S_OK);
    // The downstream end comes once for the four inputs, and only after the quiet one has been
    // ended as well.
    EXPECT_EQ(rig.down.m_eos, 1);
    ASSERT_EQ(rig.filter->Stop(), S_OK);
    // With several sound tracks a note names the one it is about.
    ComPtr<IQevNotes> notes;
    ASSERT_EQ(rig.filter->QueryInterface(IID_IQevNotes, notes.AsOut()), S_OK);
    bool gapNoted = false;
    REFERENCE_TIME at = 0;
    LPWSTR text = nullptr;
    // Goes through the notes by index until the filter has no more. Each text is the caller's to
    // free, including those that do not match.
    for (ULONG i = 0; notes->GetNote(i, &at, &text) == S_OK; ++i) {
        // A search confined to position 0 tests for a prefix. Track numbers start at 1 with the
        // video, so the second sound input is track 3. The text is compared only up to the tens of
        // seconds, which leaves the exact start of the gap open.
        gapNoted = gapNoted || std::wstring(text).rfind(L"No sound on track 3 from 0:00:0", 0) == 0;
        CoTaskMemFree(text);
    }
    EXPECT_TRUE(gapNoted);
    notes.Reset();
    rig.Close();

    // Three sound tracks are expected although one received nothing, because an input gets its
    // track by being connected.
    QevTest::ExpectAcceptedMatroska(rig.path, "mpeg2video\nac3\nac3\nac3\n");
    const auto first = TrackPackets(rig.path, "1");
    EXPECT_EQ(first.size(), es.audio.packets.size());
    // Stream indexes count from 0, so the track the note calls 3 is stream 2 here. It must have
    // fewer packets than the first because of the gap, and those it has must be unaltered frames
    // of the same source.
    const auto second2 = TrackPackets(rig.path, "2");
    EXPECT_LT(second2.size(), first.size());
    for (const std::string& md5 : second2)
        EXPECT_NE(std::find(first.begin(), first.end(), md5), first.end());
    EXPECT_TRUE(TrackPackets(rig.path, "3").empty());
}
