// Showfen run as a user would: its argument messages, a file it cannot load, a filter that is not
// registered, the converted sample played in real time with every frame recorded by the
// stand-ins, Ctrl+C during playback, and a damaged file that ends in an error, not a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "mkvreadtest.h"

namespace {

using namespace MkvReadTest;

std::string Showfen()
{
    return "'" + QevTest::BinDir() + "/Showfen'";
}

TEST(Showfen, ArgumentCountMessages)
{
    auto r = QevTest::RunCommand(Showfen() + " 2>&1");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "too few args\n");
    r = QevTest::RunCommand(Showfen() + " a.mkv b.mkv 2>&1");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "too many args\n");
}

TEST(Showfen, FileThatCannotBeLoaded)
{
    QevTest::TempDir dir;
    const std::string missing = dir / "no such file.mkv";
    auto r = QevTest::RunCommand(Showfen() + " '" + missing + "' 2>&1");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output.rfind("Unable to load input file \"" + missing + "\".\n", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("(0x80070002)"), std::string::npos) << r.output;

    const std::string text = dir / "text.mkv";
    QevTest::WriteFileBytes(text, "not a Matroska file", 19);
    r = QevTest::RunCommand(Showfen() + " '" + text + "' 2>&1");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("Unable to load input file \"" + text + "\"."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("(0x8004022f)"), std::string::npos) << r.output;
}

TEST(Showfen, FilterNotRegistered)
{
    QevTest::TempDir dir;
    const auto r = QevTest::RunCommand("QEV_REGISTRY='" + (dir / "empty.qreg") + "' " + Showfen() + " '" +
                                       Files::Get().Converted() + "' 2>&1");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output.rfind("Unable to create Fontar filter instance.\n", 0), 0u) << r.output;
}

TEST(Showfen, PlaysTheConvertedSampleInRealTimeAndRecordsEveryFrame)
{
    QEV_REQUIRE_TOOL("ffprobe");
    const std::string file = Files::Get().Converted();
    auto want = ProbePackets(file);
    QevTest::TempDir dir;
    const std::string log = dir / "present.log";
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = QevTest::RunCommand("QEV_PRESENT_LOG='" + log + "' " + Showfen() + " '" + file + "' 2>&1");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "\n");
    // Paced by the graph's clock: a 10 s file takes about 10 s, never a burst.
    EXPECT_GE(secs, 9.0);
    const auto entries = PresentLog::Parse(log);
    ExpectFrames(PresentLog::OfPin(entries, kVideoPin), want["video"], 0, true, "video");
    ExpectFrames(PresentLog::OfPin(entries, kAudioPin), want["audio"], 0, false, "audio");
    EXPECT_EQ(PresentLog::EosCount(entries, kVideoPin), 1);
    EXPECT_EQ(PresentLog::EosCount(entries, kAudioPin), 1);
}

TEST(Showfen, CtrlCStopsPlaybackWithExitCodeZero)
{
    QevTest::TempDir dir;
    const std::string log = dir / "present.log";
    // Ctrl+C once the first picture is shown (a minute at most: a loaded machine may take long to
    // start), timed from the interrupt to the exit.
    const auto r = QevTest::RunCommand(
        "QEV_PRESENT_LOG='" + log + "' " + Showfen() + " '" + Files::Get().Converted() + "' > '" + (dir / "out") +
        "' 2>&1 & pid=$!; for i in $(seq 600); do grep -q '^" + kVideoPin + "\t' '" + log +
        "' 2>/dev/null && break; sleep 0.1; done; t0=$(date +%s%N); kill -INT $pid; wait $pid; rc=$?; "
        "echo $rc $(( ($(date +%s%N) - t0) / 1000000 ))");
    int rc = -1;
    long ms = -1;
    ASSERT_EQ(std::sscanf(r.output.c_str(), "%d %ld", &rc, &ms), 2) << r.output;
    EXPECT_EQ(rc, 0);
    EXPECT_LT(ms, 8000) << "stopped before the end of the file";
    const auto entries = PresentLog::Parse(log);
    EXPECT_FALSE(PresentLog::OfPin(entries, kVideoPin).empty()) << "it was playing";
    EXPECT_LT(PresentLog::OfPin(entries, kVideoPin).size(), 250u);
}

TEST(Showfen, DamagedFileEndsWithPlaybackFailed)
{
    auto d = QevTest::ReadFileBytes(Files::Get().Converted());
    const auto clusters = OfId(TopLevel(d), MkvId::Cluster);
    ASSERT_GE(clusters.size(), 4u);
    // Early in the file, so the failure comes within a second or two of playback.
    const Element& c = clusters[2];
    const auto groups = OfId(Children(d, c.body, c.size), MkvId::BlockGroup);
    ASSERT_GE(groups.size(), 2u);
    BreakSize(d, groups[1]);
    QevTest::TempDir dir;
    const std::string file = dir / "damaged.mkv";
    QevTest::WriteFileBytes(file, d.data(), d.size());
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = QevTest::RunCommand("timeout 60 " + Showfen() + " '" + file + "' 2>&1");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("\nPlayback failed.\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("(0x8004022f)"), std::string::npos) << r.output;
    EXPECT_LT(secs, 9.0) << "ended by the error, not by the end of the file";
}

} // namespace
