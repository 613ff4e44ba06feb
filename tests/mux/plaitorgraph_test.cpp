// Plaitor in platform graphs: a test source pushing the sample's video and AC-3 on two threads
// into Plaitor and the File Writer, completion, pause and flush holding a receiver, the input
// that runs ahead, Stop without end of stream, and a full disk.
#include <chrono>
#include <cstdio>
#include <future>

#include "mux/mkvfilter.h"
#include "mux/mkvinpin.h"
#include "plaitortest.h"

using namespace PlaitorTest;
using namespace std::chrono_literals;

namespace {

constexpr LONG kRunLimitMs = 120000;

struct Graph {
    QevTest::TempDir dir;
    std::string path;
    ComPtr<IGraphBuilder> builder;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
    ComPtr<Source> source = Source::Make();
    ComPtr<IBaseFilter> mux, writer;
    SourcePin* video = nullptr;
    SourcePin* audio = nullptr;

    // Connects source → Plaitor → File Writer writing `out` (a name in the test's folder unless
    // it is absolute). Pins not wanted stay unconnected; `push` false leaves delivery to the test.
    Graph(bool withVideo, bool withAudio, bool pushVideo, bool pushAudio, const std::string& out = "out.mkv",
          const Elementary* videoEs = nullptr, const Elementary* audioEs = nullptr)
    {
        path = out[0] == '/' ? out : dir / out;
        const auto& es = SampleStreams::Get();
        EXPECT_EQ(
            CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, builder.AsOut()),
            S_OK);
        if (!builder)
            return;
        builder.As(IID_IMediaControl, control);
        builder.As(IID_IMediaEvent, events);
        EXPECT_EQ(Plaitor::Filter::CreateInstance(nullptr, nullptr, IID_IBaseFilter, mux.AsOut()), S_OK);
        EXPECT_EQ(CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, writer.AsOut()),
                  S_OK);
        ComPtr<IFileSinkFilter> sink;
        writer.As(IID_IFileSinkFilter, sink);
        EXPECT_EQ(sink->SetFileName(Wide(path).c_str(), nullptr), S_OK);
        EXPECT_EQ(builder->AddFilter(source.Get(), L"source"), S_OK);
        EXPECT_EQ(builder->AddFilter(mux.Get(), L"Plaitor"), S_OK);
        EXPECT_EQ(builder->AddFilter(writer.Get(), L"writer"), S_OK);
        video = &source->AddPin(L"video", SampleVideoType(), videoEs ? videoEs : &es.video);
        audio = &source->AddPin(L"audio", Ac3Type(2, 48000), audioEs ? audioEs : &es.audio);
        video->m_push = pushVideo;
        audio->m_push = pushAudio;
        if (withVideo) {
            EXPECT_EQ(builder->ConnectDirect(video, FindPin(mux.Get(), L"video").Get(), nullptr), S_OK);
        }
        if (withAudio) {
            EXPECT_EQ(builder->ConnectDirect(audio, FindPin(mux.Get(), L"audio").Get(), nullptr), S_OK);
        }
        ComPtr<IEnumPins> pins;
        writer->EnumPins(&pins);
        ComPtr<IPin> writerIn;
        pins->Next(1, &writerIn, nullptr);
        EXPECT_EQ(builder->ConnectDirect(FindPin(mux.Get(), L"outpin").Get(), writerIn.Get(), nullptr), S_OK);
    }
    ~Graph()
    {
        if (control)
            control->Stop();
    }
    ComPtr<IPin> MuxPin(const wchar_t* id) { return FindPin(mux.Get(), id); }
    // Stops the graph and lets go of it, so the writer closes the file.
    void Finish()
    {
        EXPECT_EQ(control->Stop(), S_OK);
        control.Reset();
        events.Reset();
        builder.Reset();
        writer.Reset();
        mux.Reset();
    }
};

std::string WriteTemp(const QevTest::TempDir& dir, const std::string& name, const std::vector<BYTE>& data)
{
    const std::string p = dir / name;
    QevTest::WriteFileBytes(p, data.data(), data.size());
    return p;
}

bool IsDiskFull(LONG_PTR hr)
{
    return static_cast<HRESULT>(hr) == HRESULT_FROM_WIN32(ERROR_DISK_FULL) ||
           static_cast<HRESULT>(hr) == HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL);
}

class PlaitorGraph : public ::testing::Test {
protected:
    void SetUp() override
    {
        QEV_REQUIRE_TOOL("ffmpeg");
        QEV_REQUIRE_TOOL("ffprobe");
        QEV_REQUIRE_TOOL("mkvinfo");
        ASSERT_EQ(SampleStreams::Get().error, "");
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override { CoUninitialize(); }

    // The source's frames, per packet, as ffmpeg hashes them.
    static std::vector<std::string> SourceHashes(const char* which)
    {
        QevTest::TempDir dir;
        const auto& es = SampleStreams::Get();
        if (std::string(which) == "video")
            return PacketHashes(WriteTemp(dir, "v.m2v", es.video.data), "v:0");
        return PacketHashes(WriteTemp(dir, "a.ac3", es.audio.data), "a:0");
    }
};

TEST_F(PlaitorGraph, TwoPushingThreadsMakeAValidFileWithTheSourceFrames)
{
    Graph g(true, true, true, true);
    ASSERT_EQ(g.control->Run(), S_OK);
    Events ev = DrainEvents(g.events.Get(), {EC_COMPLETE, EC_ERRORABORT}, kRunLimitMs);
    EXPECT_EQ(ev.Count(EC_COMPLETE), 1);
    EXPECT_EQ(ev.Count(EC_ERRORABORT), 0);
    // One completion only, and nothing after it.
    EXPECT_EQ(DrainEvents(g.events.Get(), {}, 300).Count(EC_COMPLETE), 0);
    EXPECT_EQ(g.video->ReceiveResult(), S_OK);
    EXPECT_EQ(g.audio->ReceiveResult(), S_OK);
    EXPECT_EQ(g.video->Delivered(), SampleStreams::Get().video.packets.size());
    EXPECT_EQ(g.audio->Delivered(), SampleStreams::Get().audio.packets.size());

    ComPtr<IMediaSeeking> seek;
    g.mux.As(IID_IMediaSeeking, seek);
    LONGLONG pos = 0;
    EXPECT_EQ(seek->GetCurrentPosition(&pos), S_OK);
    EXPECT_GT(pos, 9 * 10000000LL);
    EXPECT_LT(pos, 11 * 10000000LL);
    const std::string path = g.path;
    g.Finish();

    ExpectValidMatroska(path);
    EXPECT_EQ(PacketHashes(path, "v:0"), SourceHashes("video"));
    EXPECT_EQ(PacketHashes(path, "a:0"), SourceHashes("audio"));
}

TEST_F(PlaitorGraph, OnlyTheVideoInputConnectedCompletesOnItsEndOfStream)
{
    Graph g(true, false, true, false);
    ASSERT_EQ(g.control->Run(), S_OK);
    Events ev = DrainEvents(g.events.Get(), {EC_COMPLETE, EC_ERRORABORT}, kRunLimitMs);
    EXPECT_EQ(ev.Count(EC_COMPLETE), 1);
    EXPECT_EQ(ev.Count(EC_ERRORABORT), 0);
    const std::string path = g.path;
    g.Finish();
    ExpectValidMatroska(path);
    EXPECT_EQ(PacketHashes(path, "v:0"), SourceHashes("video"));
    auto r = QevTest::RunCommand("ffprobe -v error -show_entries stream=codec_type -of default=nw=1:nk=1 " + path);
    EXPECT_EQ(r.output, "video\n");
}

// The conversion graph itself: the platform's file source and MPEG-2 demultiplexer deliver the
// title set's PES payloads on their own threads.
TEST_F(PlaitorGraph, DemultiplexedTitleSetMakesAValidFileWithTheSourceFrames)
{
    QevTest::TempDir dir;
    const std::string vob = dir / "title.vob", out = dir / "out.mkv";
    const auto title = QevTest::ReadParts(QevTest::TitleParts(QevTest::SampleDir()));
    ASSERT_FALSE(title.empty());
    QevTest::WriteFileBytes(vob, title.data(), title.size());
    ComPtr<IGraphBuilder> builder;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, builder.AsOut()),
              S_OK);
    ComPtr<IBaseFilter> reader, demux, mux, writer;
    ASSERT_EQ(CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reader.AsOut()),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_MPEG2Demultiplexer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, demux.AsOut()),
              S_OK);
    ASSERT_EQ(Plaitor::Filter::CreateInstance(nullptr, nullptr, IID_IBaseFilter, mux.AsOut()), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, writer.AsOut()), S_OK);
    ComPtr<IFileSourceFilter> load;
    reader.As(IID_IFileSourceFilter, load);
    AM_MEDIA_TYPE ps = {};
    ps.majortype = MEDIATYPE_Stream;
    ps.subtype = MEDIASUBTYPE_MPEG2_PROGRAM;
    ASSERT_EQ(load->Load(Wide(vob).c_str(), &ps), S_OK);
    ComPtr<IFileSinkFilter> sink;
    writer.As(IID_IFileSinkFilter, sink);
    ASSERT_EQ(sink->SetFileName(Wide(out).c_str(), nullptr), S_OK);
    for (auto [f, name] : {std::pair{reader.Get(), L"reader"}, std::pair{demux.Get(), L"demux"},
                           std::pair{mux.Get(), L"Plaitor"}, std::pair{writer.Get(), L"writer"}})
        ASSERT_EQ(builder->AddFilter(f, name), S_OK);

    auto pins = [](IBaseFilter* f, PIN_DIRECTION dir) {
        std::vector<ComPtr<IPin>> found;
        ComPtr<IEnumPins> e;
        f->EnumPins(&e);
        IPin* p = nullptr;
        while (e && e->Next(1, &p, nullptr) == S_OK) {
            auto pin = ComPtr<IPin>::Attach(p);
            PIN_DIRECTION d;
            pin->QueryDirection(&d);
            if (d == dir)
                found.push_back(pin);
        }
        return found;
    };
    ASSERT_EQ(builder->ConnectDirect(pins(reader.Get(), PINDIR_OUTPUT)[0].Get(),
                                     pins(demux.Get(), PINDIR_INPUT)[0].Get(), nullptr),
              S_OK);
    // The first video and the first AC-3 output of the demultiplexer.
    ComPtr<IPin> videoOut, audioOut;
    for (auto& pin : pins(demux.Get(), PINDIR_OUTPUT)) {
        ComPtr<IEnumMediaTypes> types;
        AM_MEDIA_TYPE* pmt = nullptr;
        if (FAILED(pin->EnumMediaTypes(&types)) || types->Next(1, &pmt, nullptr) != S_OK)
            continue;
        if (!videoOut && pmt->majortype == MEDIATYPE_Video)
            videoOut = pin;
        else if (!audioOut && pmt->subtype == MEDIASUBTYPE_DOLBY_AC3)
            audioOut = pin;
        MediaTypeDelete(pmt);
    }
    ASSERT_TRUE(videoOut && audioOut);
    ASSERT_EQ(builder->ConnectDirect(videoOut.Get(), FindPin(mux.Get(), L"video").Get(), nullptr), S_OK);
    ASSERT_EQ(builder->ConnectDirect(audioOut.Get(), FindPin(mux.Get(), L"audio").Get(), nullptr), S_OK);
    ASSERT_EQ(
        builder->ConnectDirect(FindPin(mux.Get(), L"outpin").Get(), pins(writer.Get(), PINDIR_INPUT)[0].Get(), nullptr),
        S_OK);

    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
    builder.As(IID_IMediaControl, control);
    builder.As(IID_IMediaEvent, events);
    ASSERT_EQ(control->Run(), S_OK);
    Events ev = DrainEvents(events.Get(), {EC_COMPLETE, EC_ERRORABORT}, kRunLimitMs);
    EXPECT_EQ(ev.Count(EC_COMPLETE), 1);
    EXPECT_EQ(ev.Count(EC_ERRORABORT), 0);
    EXPECT_EQ(control->Stop(), S_OK);
    control.Reset();
    events.Reset();
    builder.Reset();
    reader.Reset();
    demux.Reset();
    mux.Reset();
    writer.Reset();

    ExpectValidMatroska(out);
    EXPECT_EQ(PacketHashes(out, "v:0"), SourceHashes("video"));
    EXPECT_EQ(PacketHashes(out, "a:0"), SourceHashes("audio"));
}

// Four seconds of VP8 at 25 frames per second, a key frame every second, made by ffmpeg and cut
// into frames from its IVF container; empty when there is no VP8 encoder.
Elementary MakeVp8(const std::string& ivf)
{
    Elementary es;
    const std::filesystem::path path(ivf);
    auto r = QevTest::MadeOnce("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 4 "
                               "-c:v libvpx -g 25 -f ivf " +
                                   path.filename().string() + " 2>&1",
                               path.parent_path());
    if (r.exitCode != 0)
        return es;
    // IVF: a 32-byte file header, then per frame a 12-byte header (size, 64-bit pts in frames).
    const auto bytes = QevTest::ReadFileBytes(ivf);
    for (size_t pos = 32; pos + 12 <= bytes.size();) {
        Packet p;
        p.size = bytes[pos] | bytes[pos + 1] << 8 | bytes[pos + 2] << 16 | size_t(bytes[pos + 3]) << 24;
        LONGLONG pts = 0;
        for (int i = 7; i >= 0; --i)
            pts = pts << 8 | bytes[pos + 4 + i];
        p.start = pts * 400000;
        p.offset = es.data.size();
        if (pos + 12 + p.size > bytes.size())
            break;
        es.data.insert(es.data.end(), bytes.begin() + pos + 12, bytes.begin() + pos + 12 + p.size);
        p.key = p.size > 0 && (es.data[p.offset] & 1) == 0;
        es.packets.push_back(p);
        pos += 12 + p.size;
    }
    return es;
}

MediaType Vp8Type()
{
    MediaType type;
    type.mt.majortype = MEDIATYPE_Video;
    type.mt.subtype = Plaitor::MEDIASUBTYPE_VP80;
    type.mt.formattype = FORMAT_VideoInfo;
    VIDEOINFOHEADER vih = {};
    vih.AvgTimePerFrame = 400000;
    vih.bmiHeader.biSize = 40;
    vih.bmiHeader.biWidth = 320;
    vih.bmiHeader.biHeight = 240;
    type.format.resize(sizeof vih);
    std::memcpy(type.format.data(), &vih, sizeof vih);
    return type;
}

// VP8 takes the other branch of the video pin: one frame per sample, times from the samples.
TEST_F(PlaitorGraph, Vp8VideoMakesAFileWithOneBlockPerFrame)
{
    QevTest::TempDir dir;
    const Elementary es = MakeVp8(dir / "in.ivf");
    if (es.packets.empty())
        GTEST_SKIP() << "no VP8 encoder";
    ASSERT_EQ(es.packets.size(), 100u);

    Graph g(false, false, true, false, "out.mkv");
    SourcePin& vp8 = g.source->AddPin(L"vp8", Vp8Type(), &es);
    ASSERT_EQ(g.builder->ConnectDirect(&vp8, g.MuxPin(L"video").Get(), nullptr), S_OK);
    ALLOCATOR_PROPERTIES props = {};
    EXPECT_EQ(vp8.Input()->GetAllocatorRequirements(&props), S_OK);
    EXPECT_EQ(props.cBuffers, 90);
    ASSERT_EQ(g.control->Run(), S_OK);
    Events ev = DrainEvents(g.events.Get(), {EC_COMPLETE, EC_ERRORABORT}, kRunLimitMs);
    EXPECT_EQ(ev.Count(EC_COMPLETE), 1);
    EXPECT_EQ(vp8.ReceiveResult(), S_OK);
    const std::string path = g.path;
    g.Finish();
    // Standard Matroska: "V_VP8", each frame a SimpleBlock directly in its cluster, key frames
    // flagged. Both outside tools read it, and ffmpeg finds every frame fed, with its time.
    ExpectValidMatroska(path);
    auto r = QevTest::RunCommand("mkvinfo -v " + path);
    EXPECT_EQ(r.output.find("Block group"), std::string::npos);
    size_t simple = 0, keys = 0;
    for (size_t at = r.output.find("Simple block"); at != std::string::npos;
         at = r.output.find("Simple block", at + 1)) {
        ++simple;
        keys += r.output.compare(at, 19, "Simple block: key, ") == 0;
    }
    EXPECT_EQ(simple, es.packets.size());
    EXPECT_EQ(keys, 4u); // one a second
    EXPECT_NE(r.output.find("Codec ID: V_VP8"), std::string::npos);
    r = QevTest::RunCommand(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pts,size,flags,data_hash -show_data_hash "
        "adler32 -of csv=p=0 " +
        path);
    EXPECT_EQ(r.exitCode, 0);
    std::istringstream lines(r.output);
    std::string line;
    size_t i = 0;
    for (; std::getline(lines, line) && i < es.packets.size(); ++i) {
        const Packet& p = es.packets[i];
        std::uint32_t lo = 1, hi = 0;
        for (size_t k = 0; k < p.size; ++k) {
            lo = (lo + es.data[p.offset + k]) % 65521;
            hi = (hi + lo) % 65521;
        }
        char adler[9];
        std::snprintf(adler, sizeof adler, "%08x", hi << 16 | lo);
        EXPECT_EQ(line, std::to_string(p.start / 10000) + "," + std::to_string(p.size) + "," + (p.key ? "K_" : "__") +
                            ",adler32:" + adler)
            << i;
    }
    EXPECT_EQ(i, es.packets.size());
    EXPECT_FALSE(std::getline(lines, line)) << line;
}

// A sample the stream cannot take (here a VP8 frame without a time stamp) fails the run like a
// full disk: its error goes upstream, once to the graph as EC_ERRORABORT, to every later sample,
// and the end of stream completes nothing.
TEST_F(PlaitorGraph, RejectedSampleFailsTheRunOnce)
{
    QevTest::TempDir dir;
    Elementary es = MakeVp8(dir / "in.ivf");
    if (es.packets.empty())
        GTEST_SKIP() << "no VP8 encoder";
    es.packets[30].start = MAX_TIME;

    Graph g(false, false, false, false, "out.mkv");
    SourcePin& vp8 = g.source->AddPin(L"vp8", Vp8Type(), &es);
    vp8.m_push = false;
    ASSERT_EQ(g.builder->ConnectDirect(&vp8, g.MuxPin(L"video").Get(), nullptr), S_OK);
    ASSERT_EQ(g.control->Run(), S_OK);
    for (size_t i = 0; i < 30; ++i)
        ASSERT_EQ(vp8.Input()->Receive(MakeSample(es, i).Get()), S_OK);
    EXPECT_EQ(vp8.Input()->Receive(MakeSample(es, 30).Get()), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(vp8.Input()->Receive(MakeSample(es, 31).Get()), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(g.MuxPin(L"video")->EndOfStream(), S_OK);
    Events ev = DrainEvents(g.events.Get(), {EC_COMPLETE}, 1000);
    EXPECT_EQ(ev.Count(EC_ERRORABORT), 1);
    EXPECT_EQ(static_cast<HRESULT>(ev.Param(EC_ERRORABORT)), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(ev.Count(EC_COMPLETE), 0);
    const std::string path = g.path;
    g.Finish();
    // What came before the refused sample is still a readable file.
    ExpectMkvinfoAccepts(path);
}

TEST_F(PlaitorGraph, StopWhileRunningFinalisesTheFileWithoutEndOfStream)
{
    Graph g(true, true, false, false);
    ASSERT_EQ(g.control->Run(), S_OK);
    const auto& es = SampleStreams::Get();
    // Four seconds of each input, then Stop with neither ended; a receiver left holding because
    // its input ran ahead comes back when the filter stops.
    auto feed = [](IMemInputPin* in, const Elementary& e, size_t n) {
        HRESULT hr = S_OK;
        for (size_t i = 0; i < n && hr == S_OK; ++i)
            hr = in->Receive(MakeSample(e, i).Get());
        return hr;
    };
    auto fv = std::async(std::launch::async, feed, g.video->Input(), std::cref(es.video), size_t(100));
    auto fa = std::async(std::launch::async, feed, g.audio->Input(), std::cref(es.audio), size_t(125));
    fv.wait_for(5s);
    fa.wait_for(5s);
    EXPECT_EQ(g.control->Stop(), S_OK);
    for (auto* f : {&fv, &fa}) {
        ASSERT_EQ(f->wait_for(10s), std::future_status::ready);
        const HRESULT hr = f->get();
        EXPECT_TRUE(hr == S_OK || hr == VFW_E_NOT_RUNNING) << std::hex << hr;
    }
    EXPECT_EQ(DrainEvents(g.events.Get(), {}, 200).Count(EC_COMPLETE), 0);
    const std::string path = g.path;
    g.Finish();

    ExpectValidMatroska(path);
    // What was written is the start of the source, frame for frame.
    const auto written = PacketHashes(path, "v:0"), source = SourceHashes("video");
    ASSERT_GT(written.size(), 50u);
    ASSERT_LE(written.size(), source.size());
    EXPECT_TRUE(std::equal(written.begin(), written.end(), source.begin()));
}

TEST_F(PlaitorGraph, ReceiveWhilePausedReturnsOnlyAfterRunStopOrFlush)
{
    enum Action { kRun, kStop, kFlush };
    struct Case {
        Action action;
        HRESULT expected;
    };
    for (const Case c : {Case{kRun, S_OK}, Case{kStop, VFW_E_NOT_RUNNING}, Case{kFlush, S_FALSE}}) {
        Graph g(true, false, false, false);
        ASSERT_EQ(g.control->Pause(), S_OK);
        IMemInputPin* in = g.video->Input();
        auto sample = MakeSample(SampleStreams::Get().video, 0);
        auto result = std::async(std::launch::async, [&] { return in->Receive(sample.Get()); });
        EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout) << c.action;
        switch (c.action) {
        case kRun:
            EXPECT_EQ(g.control->Run(), S_OK);
            break;
        case kStop:
            EXPECT_EQ(g.control->Stop(), S_OK);
            break;
        case kFlush:
            EXPECT_EQ(g.MuxPin(L"video")->BeginFlush(), S_OK);
            break;
        }
        if (result.wait_for(10s) != std::future_status::ready) {
            g.control->Stop();
            FAIL() << "the receiver was not released by action " << c.action;
        }
        EXPECT_EQ(result.get(), c.expected) << c.action;
        if (c.action == kFlush) {
            // While flushing, samples are refused without waiting; after EndFlush they mux again.
            EXPECT_EQ(in->Receive(sample.Get()), S_FALSE);
            EXPECT_EQ(g.MuxPin(L"video")->EndFlush(), S_OK);
        }
        const std::string path = g.path;
        g.Finish();
        ExpectMkvinfoAccepts(path);
    }
}

TEST_F(PlaitorGraph, VideoFarAheadOfTheAudioWaitsUntilAudioArrives)
{
    Graph g(true, true, true, false);
    ASSERT_EQ(g.control->Run(), S_OK);
    // With no audio the video input may run only a second ahead: its thread comes to rest long
    // before the end of its 250 frames.
    size_t last = SIZE_MAX;
    for (int i = 0; i < 100 && g.video->Delivered() != last; ++i) {
        last = g.video->Delivered();
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_FALSE(g.video->Finished());
    EXPECT_LT(g.video->Delivered(), SampleStreams::Get().video.packets.size() / 2);

    const auto& es = SampleStreams::Get();
    auto audio =
        std::async(std::launch::async, [&] { return PushAll(g.audio->Input(), g.MuxPin(L"audio").Get(), es.audio); });
    Events ev = DrainEvents(g.events.Get(), {EC_COMPLETE, EC_ERRORABORT}, kRunLimitMs);
    EXPECT_EQ(ev.Count(EC_COMPLETE), 1);
    ASSERT_EQ(audio.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(audio.get(), S_OK);
    EXPECT_TRUE(g.video->WaitFinished());
    EXPECT_EQ(g.video->ReceiveResult(), S_OK);
    const std::string path = g.path;
    g.Finish();
    ExpectValidMatroska(path);
    EXPECT_EQ(PacketHashes(path, "v:0"), SourceHashes("video"));
}

// A full disk fails the run: one EC_ERRORABORT with the disk-full code, no EC_COMPLETE, and Stop
// still ends cleanly. The long run (the sample three times over, more than the writer buffers)
// meets the failure while streaming, and both upstream threads are told to stop; the short one
// fits the writer's buffer, so its failure surfaces only when the finished file is flushed.
TEST_F(PlaitorGraph, FullDiskGivesOneErrorAbortAndNoCompletion)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    const auto& es = SampleStreams::Get();
    static const Elementary longVideo = Repeat(es.video, 3, 100000000), longAudio = Repeat(es.audio, 3, 100000000);
    for (const bool whole : {true, false}) {
        Graph g(true, whole, whole, whole, "/dev/full", &longVideo, &longAudio);
        ASSERT_EQ(g.control->Run(), S_OK);
        if (!whole) {
            for (size_t i = 0; i < 3; ++i)
                EXPECT_EQ(g.video->Input()->Receive(MakeSample(es.video, i).Get()), S_OK);
            EXPECT_EQ(g.MuxPin(L"video")->EndOfStream(), S_OK);
        }
        Events ev = DrainEvents(g.events.Get(), {EC_COMPLETE, EC_ERRORABORT}, kRunLimitMs);
        Events later = DrainEvents(g.events.Get(), {}, 500);
        EXPECT_EQ(ev.Count(EC_ERRORABORT), 1) << whole;
        EXPECT_TRUE(IsDiskFull(ev.Param(EC_ERRORABORT))) << std::hex << ev.Param(EC_ERRORABORT);
        EXPECT_EQ(ev.Count(EC_COMPLETE) + later.Count(EC_COMPLETE), 0) << whole;
        EXPECT_EQ(later.Count(EC_ERRORABORT), 0) << whole;
        if (whole) {
            // Both upstream threads were stopped by the failure instead of running to the end.
            for (SourcePin* p : {g.video, g.audio}) {
                EXPECT_TRUE(p->WaitFinished());
                EXPECT_TRUE(IsDiskFull(p->ReceiveResult())) << std::hex << p->ReceiveResult();
            }
        }
        EXPECT_EQ(g.control->Stop(), S_OK);
    }
}

} // namespace
