// The Fontar source filter through its registered module: loading and refusing files, pins and
// filter identity, Run / Stop / Run, seeking through the pins, a stuck downstream pin, and the
// ".mkv" registration; with the scenarios every reading filter shares (mkvreadsuite.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "common/classids.h"
#include "mkvreadsuite.h"

namespace {

using namespace MkvReadTest;

// Goes through CoCreateInstance and the class id rather than a constructor, so every test here
// runs against the module as an application would load it. A failed creation is recorded as a test
// failure but still returns, without ending the calling test.
ComPtr<IBaseFilter> Create()
{
    ComPtr<IBaseFilter> f;
    EXPECT_EQ(CoCreateInstance(Fontar::CLSID_Fontar, nullptr, CLSCTX_ALL, IID_IBaseFilter, f.AsOut()), S_OK);
    return f;
}

// Hands back the result of the filter's own Load unchecked, because some callers expect a refusal
// and compare the code themselves. Only the lookup of IFileSourceFilter is checked here.
HRESULT Load(IBaseFilter* f, const std::string& path)
{
    ComPtr<IFileSourceFilter> src;
    EXPECT_EQ(ComPtr<IBaseFilter>(f).As(IID_IFileSourceFilter, src), S_OK);
    return src->Load(Wide(path).c_str(), nullptr);
}

// Fontar in the graph, loaded with `path`, and a stand-in per pin.
HRESULT Open(Playback& p, const std::string& path, bool render)
{
    // The filter joins the graph before it has a file, and therefore before it has output pins.
    // Load is evaluated as an argument, so the pins exist by the time Opened runs, and Opened also
    // receives the result code of a refused file.
    p.filter = Create();
    EXPECT_EQ(p.graph.G()->AddFilter(p.filter.Get(), L"fontar"), S_OK);
    return Opened(p, Load(p.filter.Get(), path), render);
}

// Runs the shared ReadingFilterTest scenarios on Fontar, with the Open above as their way to set
// up a playback.
INSTANTIATE_TEST_SUITE_P(Fontar, ReadingFilterTest, ::testing::Values(ReadingFilter{"Fontar", Open, 20261222, true}));

class FontarTest : public FilterTest<> {
protected:
    // Has to return void, because the ASSERT macros leave a function with a plain return. A
    // failure therefore ends Build and not the test that called it. The tests below rely on the
    // order of the two pins: outs[0] is video, outs[1] is audio.
    static void Build(Playback& p, const std::string& path)
    {
        ASSERT_EQ(Open(p, path, true), S_OK);
        ASSERT_EQ(p.outs.size(), 2u);
    }
};

TEST_F(FontarTest, LoadGivesVideoThenAudioPinsAndTheFilterIdentity)
{
    QEV_REQUIRE_TOOL("ffprobe");
    ComPtr<IBaseFilter> f = Create();
    ComPtr<IFileSourceFilter> src;
    ASSERT_EQ(f.As(IID_IFileSourceFilter, src), S_OK);

    const std::string missing = Files::Get().Dir() / "missing.mkv";
    EXPECT_EQ(src->Load(Wide(missing).c_str(), nullptr), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // Starts as a non-null dummy, so that the null found afterwards proves GetCurFile wrote the
    // pointer even though it only returns S_FALSE.
    LPOLESTR name = reinterpret_cast<LPOLESTR>(1);
    EXPECT_EQ(src->GetCurFile(&name, nullptr), S_FALSE);
    EXPECT_EQ(name, nullptr);
    EXPECT_TRUE(Graph::Pins(f.Get(), PINDIR_OUTPUT).empty());

    const std::string path = Files::Get().Converted();
    // The earlier failed Load must not use up the filter: this one succeeds on the same object.
    // Only after a success is a further Load refused, even for the same path.
    ASSERT_EQ(src->Load(Wide(path).c_str(), nullptr), S_OK);
    EXPECT_EQ(src->Load(Wide(path).c_str(), nullptr), E_UNEXPECTED);
    AM_MEDIA_TYPE mt;
    // Filled with a pattern so that the comparison below shows GetCurFile cleared the whole
    // structure, not just some of its fields.
    std::memset(&mt, 0xAB, sizeof mt);
    ASSERT_EQ(src->GetCurFile(&name, &mt), S_OK);
    EXPECT_EQ(std::wstring(name), Wide(path));
    CoTaskMemFree(name);
    const AM_MEDIA_TYPE zero = {};
    EXPECT_EQ(std::memcmp(&mt, &zero, sizeof mt), 0);

    const auto pins = Graph::Pins(f.Get(), PINDIR_OUTPUT);
    ASSERT_EQ(pins.size(), 2u);
    // The number in an id counts across all pins and does not restart for each kind, so the audio
    // pin is 002 although it is the first audio pin.
    const wchar_t* ids[] = {L"Video001", L"Audio002"};
    const GUID majors[] = {MEDIATYPE_Video, MEDIATYPE_Audio};
    for (size_t i = 0; i < 2; ++i) {
        LPWSTR id = nullptr;
        ASSERT_EQ(pins[i]->QueryId(&id), S_OK);
        EXPECT_EQ(std::wstring(id), ids[i]);
        CoTaskMemFree(id);
        ComPtr<IPin> found;
        // The id has to lead back to the very same pin object that the enumeration returned, not
        // to an equivalent one.
        EXPECT_EQ(f->FindPin(ids[i], found.GetAddressOf()), S_OK);
        EXPECT_EQ(found.Get(), pins[i].Get());
        ComPtr<IEnumMediaTypes> types;
        ASSERT_EQ(pins[i]->EnumMediaTypes(types.GetAddressOf()), S_OK);
        AM_MEDIA_TYPE* pmt = nullptr;
        ASSERT_EQ(types->Next(1, &pmt, nullptr), S_OK);
        EXPECT_EQ(pmt->majortype, majors[i]);
        EXPECT_EQ(pins[i]->QueryAccept(pmt), S_OK);
        // The caller owns the media type it got from Next. The format block goes first, since its
        // pointer is stored in the structure freed after it.
        CoTaskMemFree(pmt->pbFormat);
        CoTaskMemFree(pmt);
        // Any non-zero start value will do: the 0 expected below then shows that the count was
        // written.
        ULONG n = 5;
        EXPECT_EQ(pins[i]->QueryInternalConnections(nullptr, &n), S_OK);
        EXPECT_EQ(n, 0u);
    }
    ComPtr<IPin> none;
    // Pin ids are matched with regard to case, so "video001" does not find "Video001".
    EXPECT_EQ(f->FindPin(L"video001", none.GetAddressOf()), VFW_E_NOT_FOUND);

    ComPtr<IAMFilterMiscFlags> flags;
    ASSERT_EQ(f.As(IID_IAMFilterMiscFlags, flags), S_OK);
    EXPECT_EQ(flags->GetMiscFlags(), static_cast<ULONG>(AM_FILTER_MISC_FLAGS_IS_SOURCE));
    CLSID clsid;
    EXPECT_EQ(f->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, Fontar::CLSID_Fontar);

    // Positions: the duration of the file, nothing played yet.
    const auto seek = Seeking(pins[0].Get());
    LONGLONG earliest = -1, latest = -1, duration = -1, current = -1;
    EXPECT_EQ(seek->GetDuration(&duration), S_OK);
    EXPECT_EQ(duration, 99840000); // 9.984 s
    EXPECT_EQ(seek->GetAvailable(&earliest, &latest), S_OK);
    EXPECT_EQ(earliest, 0);
    EXPECT_EQ(latest, duration);
    EXPECT_EQ(seek->GetCurrentPosition(&current), S_OK);
    EXPECT_EQ(current, 0);
    DWORD caps = 0;
    EXPECT_EQ(seek->GetCapabilities(&caps), S_OK);
    // The six low AM_SEEKING capability bits: absolute, forward and backward seeking (1 + 2 + 4),
    // and reading the current position, stop position and duration (8 + 16 + 32), 63 in all.
    // Playing backwards (0x40) is not offered.
    EXPECT_EQ(caps, 0x3Fu);
    // Normal speed is the one rate accepted here. Another positive rate is refused as not
    // implemented, while zero is refused as an invalid argument.
    EXPECT_EQ(seek->SetRate(1.0), S_OK);
    EXPECT_EQ(seek->SetRate(2.0), E_NOTIMPL);
    EXPECT_EQ(seek->SetRate(0), E_INVALIDARG);

    // A source filter's transition is never intermediate.
    EXPECT_EQ(f->Pause(), S_OK);
    FILTER_STATE state;
    // A timeout of 0 leaves no time to settle, so S_OK instead of VFW_S_STATE_INTERMEDIATE means
    // the pause was already complete when Pause returned.
    EXPECT_EQ(f->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Paused);
    EXPECT_EQ(f->Stop(), S_OK);
}

TEST_F(FontarTest, UnusableFilesAreRefused)
{
    QEV_REQUIRE_TOOL("mkvmerge");
    const auto good = QevTest::ReadFileBytes(Files::Get().Converted());
    const auto top = TopLevel(good);
    // Guards the [0] below: without an Info element there would be nothing to hide.
    ASSERT_FALSE(OfId(top, MkvId::Info).empty());

    // Each damaged variant is edited in its own copy. The elements in `top` were located in
    // `good`, so they fit a copy only while its bytes keep their positions.
    auto noInfo = good;
    Hide(noInfo, OfId(top, MkvId::Info)[0]);
    auto notMatroska = good;
    notMatroska[0] = 0x00; // no EBML identifier: not Matroska at all
    const std::vector<unsigned char> empty;

    struct Case {
        const char* name;
        std::string path;
        HRESULT hr;
    };
    const Case cases[] = {
        {"no Info", Save("noinfo.mkv", noInfo), VFW_E_INVALID_FILE_FORMAT},
        {"empty", Save("empty.mkv", empty), VFW_E_INVALID_FILE_FORMAT},
        {"no EBML header", Save("noebml.mkv", notMatroska), VFW_E_INVALID_FILE_FORMAT},
    };
    for (const Case& c : cases) {
        // A new filter for each case, so that one refusal cannot influence the next.
        ComPtr<IBaseFilter> f = Create();
        EXPECT_EQ(Load(f.Get(), c.path), c.hr) << c.name;
        EXPECT_TRUE(Graph::Pins(f.Get(), PINDIR_OUTPUT).empty()) << c.name;
        ComPtr<IFileSourceFilter> src;
        f.As(IID_IFileSourceFilter, src);
        LPOLESTR name = nullptr;
        EXPECT_EQ(src->GetCurFile(&name, nullptr), S_FALSE) << c.name;
        // A refused file leaves the filter as it was: a good file loads afterwards.
        EXPECT_EQ(Load(f.Get(), Files::Get().Converted()), S_OK) << c.name;
    }

    // Without Tracks the file loads, with nothing to play.
    ASSERT_EQ(OfId(top, MkvId::Tracks).size(), 1u);
    // Tracks is treated differently from Info: a file without Info is refused, one without Tracks
    // loads and simply has no output pins.
    auto noTracks = good;
    Hide(noTracks, OfId(top, MkvId::Tracks)[0]);
    ComPtr<IBaseFilter> f = Create();
    EXPECT_EQ(Load(f.Get(), Save("notracks.mkv", noTracks)), S_OK);
    EXPECT_TRUE(Graph::Pins(f.Get(), PINDIR_OUTPUT).empty());
}

// A run to the end, Stop, and a second run delivers every frame again from the start.
TEST_F(FontarTest, RunStopRunStartsAgain)
{
    QEV_REQUIRE_TOOL("ffprobe");
    const std::string path = Files::Get().Converted();
    auto want = ProbePackets(path);
    // Pins down the test file itself, so that the comparison after the second run cannot pass on
    // an empty or shortened packet list.
    ASSERT_EQ(want["video"].size(), 250u);
    Playback p;
    Build(p, path);
    ASSERT_EQ(p.graph.Control()->Run(), S_OK);
    // EC_ERRORABORT is listed too, so that an aborted run shows up here as a wrong last event.
    ASSERT_EQ(p.graph.Events({EC_COMPLETE, EC_ERRORABORT}).back(), EC_COMPLETE);
    ASSERT_EQ(p.graph.Control()->Stop(), S_OK);
    RunAndExpectEveryFrame(p, want);
    ASSERT_EQ(p.graph.Control()->Stop(), S_OK);
}

TEST_F(FontarTest, SeeksThroughThePins)
{
    QEV_REQUIRE_TOOL("ffprobe");
    const std::string path = Files::Get().Converted();
    auto want = ProbePackets(path);
    const auto& video = want["video"];
    const auto& audio = want["audio"];

    // The frames from the last key frame at or before t; every frame from there on follows.
    auto firstFrom = [&](const std::vector<LogEntry>& got, const std::vector<Packet>& packets) -> size_t {
        // Frames are recognised by the checksum of their data, not by time, because delivered
        // times are relative to where the walk started.
        for (size_t i = 0; i < packets.size(); ++i)
            if (!got.empty() && packets[i].crc == got[0].crc)
                return i;
        // The size of the list stands for "no match", and also for "nothing was delivered".
        // Callers check for it before they use the result as an index.
        return packets.size();
    };

    Playback p;
    Build(p, path);
    const auto vSeek = Seeking(p.outs[0].Get());
    const auto aSeek = Seeking(p.outs[1].Get());

    struct Case {
        const char* name;
        LONGLONG pos;  // absolute start, 100-ns units
        LONGLONG stop; // absolute stop, or -1 for none
    };
    // The case with a stop comes last on purpose. The others pass AM_SEEKING_NoPositioning for the
    // stop, which leaves a stop set earlier in force, so it would cut short any case that
    // followed.
    const Case cases[] = {
        {"start", 0, -1},
        {"5.5 s", 55000000, -1},
        {"9 s", 90000000, -1},
        {"at the end", 99840000, -1},
        {"past the end", 200000000, -1},
        {"2 s to 6 s", 20000000, 60000000},
    };
    for (const Case& c : cases) {
        LONGLONG cur = c.pos, stop = c.stop;
        const DWORD stopFlags = c.stop < 0 ? AM_SEEKING_NoPositioning : AM_SEEKING_AbsolutePositioning;
        ASSERT_EQ(vSeek->SetPositions(&cur, AM_SEEKING_AbsolutePositioning | AM_SEEKING_ReturnTime, &stop, stopFlags),
                  S_OK);
        // AM_SEEKING_ReturnTime made the call overwrite `cur` with the position actually reached.
        // It is kept for the checks below, and `cur` is set back so that the audio pin is asked
        // for the same position as the video pin.
        const LONGLONG vCurrent = cur;
        cur = c.pos;
        stop = c.stop;
        ASSERT_EQ(aSeek->SetPositions(&cur, AM_SEEKING_AbsolutePositioning, &stop, stopFlags), S_OK);

        // Taken before Run, so that the log read below holds this case's frames and none from
        // earlier ones.
        const size_t mark = PresentLog::Get().Mark();
        ASSERT_EQ(p.graph.Control()->Run(), S_OK);
        EXPECT_EQ(p.graph.Events({EC_COMPLETE, EC_ERRORABORT}).back(), EC_COMPLETE) << c.name;
        const auto log = PresentLog::Get().Since(mark);
        const auto gotV = PresentLog::OfPin(log, kVideoPin);
        const auto gotA = PresentLog::OfPin(log, kAudioPin);
        // Exactly one end of stream per pin is required even when the seek leaves no frames to
        // deliver.
        EXPECT_EQ(PresentLog::EosCount(log, kVideoPin), 1) << c.name;
        EXPECT_EQ(PresentLog::EosCount(log, kAudioPin), 1) << c.name;
        // Stops before the `continue` below, so that the next case always seeks in a stopped
        // graph.
        ASSERT_EQ(p.graph.Control()->Stop(), S_OK);

        // From the duration on there is nothing to deliver, and the reported position is held to
        // the duration: a seek to 200000000 reports 99840000.
        if (c.pos >= 99840000) {
            EXPECT_TRUE(gotV.empty() && gotA.empty()) << c.name;
            EXPECT_EQ(vCurrent, 99840000) << c.name;
            continue;
        }
        const size_t v0 = firstFrom(gotV, video);
        const size_t a0 = firstFrom(gotA, audio);
        ASSERT_LT(v0, video.size()) << c.name;
        ASSERT_LT(a0, audio.size()) << c.name;
        // The walk starts at a key frame at or before the position, in the cluster holding it,
        // and reports that frame's absolute time as the current position.
        EXPECT_TRUE(video[v0].key) << c.name;
        // Packet times are in milliseconds, hence the factor 10000. The start may lie up to 1.5 s
        // before the request: for 5.5 s the key frame must be later than 4000 ms and no later than
        // 5500 ms. The 50000 allows a first frame up to 5 ms into the file when the request is 0.
        EXPECT_LE(video[v0].pts * 10000, std::max<LONGLONG>(c.pos, 50000)) << c.name;
        EXPECT_GT(video[v0].pts * 10000, c.pos - 15000000) << c.name;
        // A seek to 0 reports 0 itself, even if the first frame carries a slightly later time.
        EXPECT_EQ(vCurrent, c.pos == 0 ? 0 : video[v0].pts * 10000) << c.name;
        if (c.stop < 0) {
            const long long vOff = ExpectFrames(gotV, video, v0, true, c.name);
            const long long aOff = ExpectFrames(gotA, audio, a0, false, c.name);
            // Both pins start from the same cluster: their times share one base.
            EXPECT_EQ(vOff, aOff) << c.name;
        } else {
            // Delivery ends before the first key frame of the cluster holding the stop time.
            ASSERT_FALSE(gotV.empty());
            // Index of the first video frame that was not delivered. It must lie inside the list,
            // otherwise the stop had no effect and the file simply ran out. For the stop at 6 s
            // that frame must be later than 4500 ms, and the last delivered one no later than 7500
            // ms.
            const size_t vEnd = v0 + gotV.size();
            ASSERT_LT(vEnd, video.size()) << c.name;
            EXPECT_TRUE(video[vEnd].key) << c.name;
            EXPECT_GT(video[vEnd].pts * 10000, c.stop - 15000000) << c.name;
            EXPECT_LE(video[vEnd - 1].pts * 10000, c.stop + 15000000) << c.name;
            for (size_t i = 0; i < gotV.size(); ++i)
                EXPECT_EQ(gotV[i].crc, video[v0 + i].crc) << c.name << " frame " << i;
        }
    }

    // Relative seeks: two of +3 s in a row move twice.
    LONGLONG first = 0, cur = 0;
    // Gives the relative seeks a known base of 0, since the last case above left the position
    // elsewhere. The graph stays stopped from here on, so only the seeks themselves can move the
    // position.
    ASSERT_EQ(vSeek->SetPositions(&cur, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    cur = 30000000;
    ASSERT_EQ(vSeek->SetPositions(&cur, AM_SEEKING_RelativePositioning | AM_SEEKING_ReturnTime, nullptr,
                                  AM_SEEKING_NoPositioning),
              S_OK);
    first = cur;
    // The first seek returned an absolute time in `cur`, so the 3 s offset has to be put back
    // before it is used again.
    cur = 30000000;
    ASSERT_EQ(vSeek->SetPositions(&cur, AM_SEEKING_RelativePositioning | AM_SEEKING_ReturnTime, nullptr,
                                  AM_SEEKING_NoPositioning),
              S_OK);
    // Each step of 3 s may fall back to an earlier key frame, so only half of it is demanded. Had
    // the second seek been measured from the same base as the first, it would return the same
    // position and fail the second check.
    EXPECT_GT(first, 15000000);
    EXPECT_GT(cur, first + 15000000) << "the second relative seek moved on from the first";

    // Only a stop: S_OK, and the current position stays.
    LONGLONG before = 0, stop = 80000000;
    vSeek->GetCurrentPosition(&before);
    // The current position may be passed as null because its flag says it is not to be changed.
    EXPECT_EQ(vSeek->SetPositions(nullptr, AM_SEEKING_NoPositioning, &stop, AM_SEEKING_AbsolutePositioning), S_OK);
    vSeek->GetCurrentPosition(&cur);
    EXPECT_EQ(cur, before);
}

TEST_F(FontarTest, SeekWhileRunningRestartsBothPinsFromOneCluster)
{
    QEV_REQUIRE_TOOL("ffprobe");
    const std::string path = Files::Get().Converted();
    auto want = ProbePackets(path);
    Playback p;
    Build(p, path);
    ASSERT_EQ(p.graph.Control()->Run(), S_OK);
    // Waits for the end without stopping, so the graph is still in its running state when the
    // seeks arrive and the pins have to start delivering again without a new Run.
    EXPECT_EQ(p.graph.Events({EC_COMPLETE, EC_ERRORABORT}).back(), EC_COMPLETE);

    // Taken after the first run has ended and before either seek, so the log covers what both
    // seeks cause. Frames left over from a restart would break the sequence checked below.
    const size_t mark = PresentLog::Get().Mark();
    for (const auto& pin : p.outs) {
        LONGLONG cur = 42000000;
        ASSERT_EQ(
            Seeking(pin.Get())->SetPositions(&cur, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
            S_OK);
    }
    WaitEnded(p.graph, mark);
    const auto log = PresentLog::Get().Since(mark);
    const auto gotV = PresentLog::OfPin(log, kVideoPin);
    const auto gotA = PresentLog::OfPin(log, kAudioPin);
    ASSERT_FALSE(gotV.empty());
    ASSERT_FALSE(gotA.empty());
    size_t v0 = 0, a0 = 0;
    // Finds where delivery resumed by matching the checksum of the first frame, as the expected
    // key frame for 4.2 s is not known in advance.
    while (v0 < want["video"].size() && want["video"][v0].crc != gotV[0].crc)
        ++v0;
    while (a0 < want["audio"].size() && want["audio"][a0].crc != gotA[0].crc)
        ++a0;
    const long long vOff = ExpectFrames(gotV, want["video"], v0, true, "video after the seek");
    const long long aOff = ExpectFrames(gotA, want["audio"], a0, false, "audio after the seek");
    // Equal offsets show that both pins count their times from the same starting point, although
    // each was sought by a separate call.
    EXPECT_EQ(vOff, aOff);
    EXPECT_EQ(PresentLog::EosCount(log, kVideoPin), 1);
    EXPECT_EQ(PresentLog::EosCount(log, kAudioPin), 1);
}

// A downstream pin that does not let go of a sample even when flushed: a seek gives up after
// 5000 ms with VFW_E_TIMEOUT and leaves the thread in place; once the pin lets go, Stop ends it.
TEST_F(FontarTest, SeekTimesOutOnAStuckDownstreamPin)
{
    // The filter is driven without a graph, and only its audio pin is connected, so the sink below
    // is the only thing that can hold it up.
    ComPtr<IBaseFilter> f = Create();
    ASSERT_EQ(Load(f.Get(), Files::Get().Converted()), S_OK);
    const auto pins = Graph::Pins(f.Get(), PINDIR_OUTPUT);
    FakeSink sink;
    // Must be set before the filter runs, so that the very first sample is the one held.
    sink.hold = true;
    ASSERT_EQ(pins[1]->Connect(&sink, nullptr), S_OK);
    ASSERT_EQ(f->Run(0), S_OK);
    // The seek must not begin until the sink has the sample, or there would be nothing stuck for
    // it to time out on.
    EXPECT_TRUE(sink.WaitReceived());
    ASSERT_EQ(sink.received, 1);
    LONGLONG cur = 30000000;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(
        Seeking(pins[1].Get())->SetPositions(&cur, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
        VFW_E_TIMEOUT);
    // Slightly below the 5000 ms limit, to allow for timer granularity. There is no upper bound,
    // so a slow machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4900));
    // Has to come before Stop, which needs the streaming thread to get out of the sink before it
    // can end it.
    sink.LetGo();
    EXPECT_EQ(f->Stop(), S_OK);
    FILTER_STATE state;
    EXPECT_EQ(f->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    // The pin is usable again: this time the seek goes through.
    ASSERT_EQ(f->Run(0), S_OK);
    // `cur` still holds 3 s, as neither call asks for the time to be returned.
    EXPECT_EQ(
        Seeking(pins[1].Get())->SetPositions(&cur, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
        S_OK);
    EXPECT_EQ(f->Stop(), S_OK);
    // A pin can be disconnected only once the filter is stopped. It must happen before the test
    // returns, because the sink is a local object and is destroyed before the pins are.
    EXPECT_EQ(pins[1]->Disconnect(), S_OK);
}

TEST_F(FontarTest, RegistrationWritesAndRemovesTheMkvEntry)
{
    QevTest::TempDir dir;
    // A registry file of the test's own, so that registering here does not touch the one in normal
    // use.
    const std::string reg = dir / "registry.qreg";
    const std::wstring fontarId = L"{480D518C-9A66-4888-9AA7-20244C69DCA6}";
    // Registering twice is deliberate: repeating it must leave the same entry as doing it once.
    RegSvr(reg, "Fontar.so");
    RegSvr(reg, "Fontar.so");
    EXPECT_EQ(OtherRegistry(reg).MkvSourceFilter(), fontarId);

    // Unregistering the splitter leaves the source filter's entry alone.
    RegSvr(reg, "Riftel.so");
    RegSvr(reg, "Riftel.so", true);
    EXPECT_EQ(OtherRegistry(reg).MkvSourceFilter(), fontarId);

    // Here the entry still names Fontar, so unregistering removes it and the lookup yields an
    // empty string.
    RegSvr(reg, "Fontar.so", true);
    EXPECT_EQ(OtherRegistry(reg).MkvSourceFilter(), L"");

    // An entry another filter has taken over stays.
    RegSvr(reg, "Fontar.so");
    // A made-up id standing for another filter. Unregistering may remove the entry only while it
    // holds Fontar's own id, so this one has to survive.
    const std::wstring other = L"{11111111-2222-3333-4444-555555555555}";
    OtherRegistry(reg).SetMkvSourceFilter(other);
    RegSvr(reg, "Fontar.so", true);
    EXPECT_EQ(OtherRegistry(reg).MkvSourceFilter(), other);
}

} // namespace
