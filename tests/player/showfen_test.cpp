// Showfen run as a user would: its argument messages, a file it cannot load, a filter that is not
// registered, the converted sample played in real time with every frame recorded by the
// stand-ins, Ctrl+C during playback, and a damaged file that ends in an error, not a hang.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "mkvreadtest.h"
#include "virtualdisplay.h"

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

// A file of its own per test: 40 s of MPEG-2 and AC-3 made by ffmpeg, long enough to pause and
// seek in, with the tracks given ("-map" options and codecs).
std::string MakeFile(const QevTest::TempDir& dir, const std::string& name, const std::string& codecs)
{
    const std::string out = dir / name;
    const auto r = QevTest::RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=40 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000:duration=40 " +
        codecs + " '" + out + "' 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return out;
}

// Tracks the player cannot play are named one line each; a file with none it can play says so
// and lists the codecs.
TEST(Showfen, TracksLeftOutAreNamed)
{
    QEV_REQUIRE_TOOL("ffmpeg");
    QevTest::TempDir dir;
    const std::string opus =
        MakeFile(dir, "opus.mkv", "-map 0 -map 1 -t 2 -c:v mpeg2video -c:a libopus -b:a 64k");
    auto r = QevTest::RunCommand(Showfen() + " '" + opus + "' < /dev/null 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "Track 2 (A_OPUS) is not supported; it is left out.\n\n");

    const std::string avc = MakeFile(dir, "avc.mkv", "-map 0 -map 1 -t 2 -c:v libx264 -c:a aac");
    r = QevTest::RunCommand(Showfen() + " '" + avc + "' < /dev/null 2>&1");
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_EQ(r.output, "Unable to load input file \"" + avc +
                            "\".\n"
                            "Track 1 (V_MPEG4/ISO/AVC) is not supported; it is left out.\n"
                            "Track 2 (A_AAC) is not supported; it is left out.\n"
                            "No track of the file can be played; its codecs: V_MPEG4/ISO/AVC, A_AAC.\n"
                            "The stream is not supported. (0x80040265)\n");
}

// Showfen on a terminal (a tmux pane): the status line advances, space pauses it, Right moves it
// 10 s on, q ends the playback with exit code 0 and the terminal modes as they were. env goes
// before Showfen's command.
void KeysAndStatusLine(const std::string& env)
{
    QevTest::TempDir dir;
    const std::string file = MakeFile(dir, "long.mkv", "-map 0 -map 1 -c:v mpeg2video -c:a ac3");
    const std::string session = "showfen" + std::to_string(getpid());
    const std::string tmux = "tmux -L " + session + " ";
    const char* registry = std::getenv("QEV_REGISTRY");
    const std::string script = dir / "run.sh";
    const std::string body = "stty -g > '" + (dir / "before") + "'\n" + env + " QEV_REGISTRY='" +
                             std::string(registry ? registry : "") + "' " + Showfen() + " '" + file +
                             "'\necho $? > '" + (dir / "rc") + "'\nstty -g > '" + (dir / "after") +
                             "'\nsleep 60\n";
    QevTest::WriteFileBytes(script, body.data(), body.size());
    ASSERT_EQ(QevTest::RunCommand(tmux + "new-session -d -s s -x 80 -y 5 'sh " + script + "'").exitCode, 0);
    struct Kill {
        std::string tmux;
        ~Kill() { QevTest::RunCommand(tmux + "kill-server 2>/dev/null"); }
    } kill{tmux};
    // The status line: "h:mm:ss / h:mm:ss", "  paused" while paused; its position in seconds.
    auto status = [&](bool* paused = nullptr) -> int {
        const std::string pane = QevTest::RunCommand(tmux + "capture-pane -p -t s").output;
        int h = 0, m = 0, sec = 0, dh = 0, dm = 0, ds = 0;
        const size_t at = pane.find(" / ");
        if (at == std::string::npos || at < 7)
            return -1;
        const size_t line = pane.rfind('\n', at);
        const std::string text = pane.substr(line == std::string::npos ? 0 : line + 1);
        if (std::sscanf(text.c_str(), "%d:%d:%d / %d:%d:%d", &h, &m, &sec, &dh, &dm, &ds) != 6)
            return -1;
        EXPECT_EQ(dh * 3600 + dm * 60 + ds, 40) << text;
        if (paused)
            *paused = text.find("paused") != std::string::npos;
        return h * 3600 + m * 60 + sec;
    };
    auto waitFor = [&](auto done) {
        for (int i = 0; i < 300 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return done();
    };
    auto keys = [&](const std::string& k) { QevTest::RunCommand(tmux + "send-keys -t s " + k); };

    ASSERT_TRUE(waitFor([&] { return status() >= 2; })) << "the status line advances";
    keys("Space");
    bool paused = false;
    ASSERT_TRUE(waitFor([&] { return status(&paused) >= 0 && paused; }));
    const int at = status();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(status(&paused), at) << "the position stands still while paused";
    EXPECT_TRUE(paused);
    keys("Right");
    EXPECT_TRUE(waitFor([&] { return status() >= at + 9; })) << "Right moves it by 10 s";
    EXPECT_LE(status(), at + 11);
    keys("Space");
    EXPECT_TRUE(waitFor([&] {
        bool p = true;
        return status(&p) >= 0 && !p;
    }));
    keys("q");
    ASSERT_TRUE(waitFor([&] { return !QevTest::ReadFileBytes(dir / "after").empty(); })) << "q ends it";
    const auto rc = QevTest::ReadFileBytes(dir / "rc");
    EXPECT_EQ(std::string(rc.begin(), rc.end()), "0\n");
    EXPECT_EQ(QevTest::ReadFileBytes(dir / "before"), QevTest::ReadFileBytes(dir / "after"))
        << "the terminal modes are put back";
}

TEST(Showfen, ConsolePlayerKeysAndStatusLine)
{
    QEV_REQUIRE_TOOL("ffmpeg");
    QEV_REQUIRE_TOOL("tmux");
    KeysAndStatusLine("");
}

// The same with a window and sound: the position comes from the renderers and the graph's clock,
// pauses and seeks with them.
TEST(Showfen, ConsolePlayerKeysAndStatusLineWithPictureAndSound)
{
    QEV_REQUIRE_TOOL("ffmpeg");
    QEV_REQUIRE_TOOL("tmux");
    QEV_REQUIRE_DISPLAY(d);
    QevTest::TempDir dir;
    const std::string supp = dir / "lsan.supp";
    QevTest::WriteFileBytes(supp, QevTest::kSdlLeakSuppressions, std::strlen(QevTest::kSdlLeakSuppressions));
    const char* lsan = std::getenv("LSAN_OPTIONS");
    KeysAndStatusLine("env -u QEV_STANDIN DISPLAY=" + d.Name() + " SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" +
                      (dir / "pcm") + "' LSAN_OPTIONS='" + std::string(lsan && *lsan ? lsan : "") +
                      (lsan && *lsan ? ":" : "") + "suppressions=" + supp + "'");
}

} // namespace
