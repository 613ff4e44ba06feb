// The scenarios every Matroska reading filter shares (the splitter behind a file source, the
// source filter on its own), as one value-parameterised suite: each filter's test program
// instantiates it with a ReadingFilter that puts the filter in a graph.
#pragma once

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
