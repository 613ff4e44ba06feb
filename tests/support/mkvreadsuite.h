// The scenarios every Matroska reading filter shares (the splitter behind a file source, the
// source filter on its own), as one value-parameterised suite: each filter's test program
// instantiates it with a ReadingFilter that puts the filter in a graph.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "mkvreadtest.h"

namespace MkvReadTest {

// A graph with the filter under test reading a file, and what it reads from, if anything.
struct Playback {
    Graph graph;
    ComPtr<IBaseFilter> upstream; // the file source feeding a splitter; none for a source filter
    ComPtr<IBaseFilter> filter;
    std::vector<ComPtr<IPin>> outs; // the filter's output pins: video, audio
    HRESULT opened = E_FAIL;        // how the filter took the file
};

struct ReadingFilter {
    const char* name;
    // Puts the filter in p.graph reading `path` and, when it takes the file and `render` is set,
    // hangs a stand-in on each of its output pins. Sets p.opened and returns it.
    HRESULT (*open)(Playback& p, const std::string& path, bool render);
    unsigned damageSeed; // the randomly damaged files, fixed per filter so a failure replays
    bool seekMayTimeOut; // a seek racing Stop may give up waiting for a pin
};

// Ends an open: how the filter took the file, and when it did, its output pins, each with a
// stand-in if `render` is set.
inline HRESULT Opened(Playback& p, HRESULT hr, bool render)
{
    p.opened = hr;
    if (FAILED(hr))
        return hr;
    if (render)
        p.graph.RenderWithStandIns(p.filter.Get());
    p.outs = Graph::Pins(p.filter.Get(), PINDIR_OUTPUT);
    return hr;
}

// Runs the graph to its end and checks that the stand-ins got every frame of `want` once, both
// tracks on the file's time line from 0, and one end of each stream.
inline void RunAndExpectEveryFrame(Playback& p, std::map<std::string, std::vector<Packet>>& want)
{
    const size_t mark = PresentLog::Get().Mark();
    ASSERT_EQ(p.graph.Control()->Run(), S_OK);
    EXPECT_EQ(p.graph.Events({EC_COMPLETE, EC_ERRORABORT}).back(), EC_COMPLETE);
    const auto log = PresentLog::Get().Since(mark);
    const long long vOff = ExpectFrames(PresentLog::OfPin(log, kVideoPin), want["video"], 0, true, "video");
    const long long aOff = ExpectFrames(PresentLog::OfPin(log, kAudioPin), want["audio"], 0, false, "audio");
    EXPECT_EQ(vOff, aOff) << "both tracks are on the file's time line";
    EXPECT_EQ(vOff, 0) << "the first sound frame, at 0, starts it";
    EXPECT_EQ(PresentLog::EosCount(log, kVideoPin), 1);
    EXPECT_EQ(PresentLog::EosCount(log, kAudioPin), 1);
}

// Runs the graph until every pin has ended its stream at damage: one error among the events
// (its code is graph.LastError()), and in the stand-ins' record since `mark` one end of each
// stream and some of the pictures, not all of them.
inline void RunToOneError(Graph& graph, size_t mark, const std::string& what = {}, int timeoutMs = 60000)
{
    ASSERT_EQ(graph.Control()->Run(), S_OK) << what;
    auto codes = graph.Events({EC_COMPLETE}, timeoutMs);
    ASSERT_EQ(codes.back(), EC_COMPLETE) << what << ": every pin ended its stream";
    const auto more = graph.Events({}, 300);
    codes.insert(codes.end(), more.begin(), more.end());
    EXPECT_EQ(Graph::Count(codes, EC_ERRORABORT), 1) << what;
    const auto log = PresentLog::Get().Since(mark);
    EXPECT_EQ(PresentLog::EosCount(log, kVideoPin), 1) << what;
    EXPECT_EQ(PresentLog::EosCount(log, kAudioPin), 1) << what;
    const auto video = PresentLog::OfPin(log, kVideoPin);
    EXPECT_GT(video.size(), 0u) << what;
    EXPECT_LT(video.size(), 250u) << what;
}

inline void PrintTo(const ReadingFilter& f, std::ostream* os)
{
    *os << f.name;
}

// COM on the test's thread and the stand-ins' record in place, for every reading-filter test.
template <typename Base = ::testing::Test> class FilterTest : public Base {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        PresentLog::Get();
    }
    void TearDown() override { CoUninitialize(); }

    static std::string Save(const std::string& name, const std::vector<unsigned char>& d)
    {
        const std::string path = Files::Get().Dir() / name;
        QevTest::WriteFileBytes(path, d.data(), d.size());
        return path;
    }
    static ComPtr<IMediaSeeking> Seeking(IPin* pin)
    {
        ComPtr<IMediaSeeking> s;
        EXPECT_EQ(ComPtr<IPin>(pin).As(IID_IMediaSeeking, s), S_OK);
        return s;
    }
};

class ReadingFilterTest : public FilterTest<::testing::TestWithParam<ReadingFilter>> {
protected:
    static HRESULT Open(Playback& p, const std::string& path, bool render = true)
    {
        return GetParam().open(p, path, render);
    }
};

} // namespace MkvReadTest
