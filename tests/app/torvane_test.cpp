// Torvane end to end, run as a user runs it: the real program with the build tree's registry,
// converting title sets and checking the Matroska files with outside tools (mkvinfo, ffprobe,
// ffmpeg): frames byte for byte against the source, the audio/video offset, progress output,
// the failure reports and exit codes, and Ctrl+C (SIGINT, SIGTERM) during a conversion.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mediacheck.h"
#include "discfixture.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

// Long enough that a conversion is still running when its first progress line is out.
constexpr int kLongSeconds = 480;
using QevTest::RunCommand;

std::string Torvane()
{
    return QevTest::BinDir() + "/Torvane";
}

std::string Quote(const std::string& s)
{
    return QevTest::ShellQuote(s);
}


using QevTest::HoldsEveryPacket;

// Per-packet sizes and MD5s of one stream ("v" or "a"), copied without decoding.
std::vector<QevTest::MediaPacket> FrameMd5(const std::string& input, const char* stream)
{
    return QevTest::StreamPackets(input, std::string(stream) + ":0");
}

double StartTime(const std::string& input, const char* stream)
{
    const auto r = RunCommand("ffprobe -v error -select_streams " + std::string(stream) +
                              ":0 -show_entries stream=start_time -of csv=p=0 " + Quote(input) + " 2>/dev/null");
    return std::atof(r.output.c_str());
}

double Duration(const std::string& file)
{
    return QevTest::FormatDuration(file);
}

// The outside tools accept the file without a word of complaint.
void ExpectValidMatroska(const std::string& file)
{
    QevTest::ExpectAcceptedMatroska(file, "mpeg2video\nac3\n");
}

void RequireTools()
{
    for (const char* t : {"ffmpeg", "ffprobe", "mkvinfo"})
        if (!QevTest::ToolAvailable(t)) {
            if (QevTest::InCi())
                FAIL() << "required tool missing under CI: " << t;
            GTEST_SKIP() << "tool not installed: " << t;
        }
}

// A longer title set than the bundled sample, so that a conversion runs long enough to report
// progress and to be interrupted: made once for the whole test program.
class LongTitle : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new QevTest::TempDir;
        const std::string script = QevTest::SourceDir() + "/scripts/make_sample.sh";
        const auto r = QevTest::MadeOnce("bash " + Quote(script) + " . " + std::to_string(kLongSeconds) +
                                             " 2 >/dev/null 2>&1",
                                         s_dir->Path(), {script});
        ASSERT_EQ(r.exitCode, 0) << "making the long title set";
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override
    {
        RequireTools();
        ASSERT_TRUE(s_dir && fs::exists((*s_dir) / "VTS_01_2.VOB"));
    }

    struct Interrupted {
        int exitCode = -1;
        std::string output;
    };
    // Starts a script-mode conversion, sends sig once a progress line past 0.0 is out, and
    // collects the rest of the output and the exit code.
    Interrupted ConvertAndSignal(const std::string& out, int sig)
    {
        Interrupted r;
        int fds[2];
        if (pipe(fds) != 0)
            return r;
        const std::string in = (*s_dir) / "VTS_01_1.VOB";
        const std::string exe = Torvane();
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execl(exe.c_str(), "Torvane", "--script-mode", in.c_str(), out.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Slowed until the signal, which then meets the conversion at work on any machine.
        QevTest::SlowedChild slowed(pid);
        FILE* f = fdopen(fds[0], "r");
        char line[512];
        bool signalled = false;
        while (std::fgets(line, sizeof line, f)) {
            r.output += line;
            // A progress line past 0.0: the muxer holds frames, so the finished file has some (a
            // slow build, a sanitizer's, prints TIME=0.0 before the first frame is in).
            if (!signalled && std::string(line).rfind("TIME=", 0) == 0 && std::atof(line + 5) > 0.0) {
                slowed.Signal(sig);
                signalled = true;
            }
        }
        std::fclose(f);
        slowed.Release();
        int status = 0;
        waitpid(pid, &status, 0);
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    static QevTest::TempDir* s_dir;
};

QevTest::TempDir* LongTitle::s_dir = nullptr;

TEST(Torvane, ConvertsTheSampleFrameForFrame)
{
    RequireTools();
    QevTest::TempDir tmp;
    const std::string out = tmp / "sample.mkv";
    const auto r = RunCommand(Torvane() + " " + Quote(QevTest::SampleDir() + "/VTS_01_1.VOB") + " " + Quote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The progress line is rewritten in place, shows the end of the title last and is ended once.
    // A title set without its IFO converts as before, with the one note saying so.
    EXPECT_TRUE(std::regex_match(r.output, std::regex("(\\rtime\\[sec\\]=[0-9]+\\.[0-9])+\\n" + QevTest::NoIfoNote(false))))
        << r.output;
    const auto last = r.output.rfind('=');
    EXPECT_NEAR(std::atof(r.output.c_str() + last + 1), 10.0, 0.1) << r.output;
    ExpectValidMatroska(out);

    const std::string source = QevTest::SampleInput();
    EXPECT_TRUE(HoldsEveryPacket(FrameMd5(source, "v"), FrameMd5(out, "v"), 3));
    EXPECT_TRUE(HoldsEveryPacket(FrameMd5(source, "a"), FrameMd5(out, "a"), 0));

    const std::string first = QevTest::SampleDir() + "/VTS_01_1.VOB";
    const double sourceOffset = StartTime(first, "v") - StartTime(first, "a");
    const double fileOffset = StartTime(out, "v") - StartTime(out, "a");
    EXPECT_NEAR(fileOffset, sourceOffset, 0.001) << "audio/video start offset";
}

TEST(Torvane, AFolderWithTheMenuFileConvertsTheTitleParts)
{
    RequireTools();
    QevTest::TempDir tmp;
    fs::create_directory(tmp / "VIDEO_TS");
    for (const auto& p : QevTest::TitleParts(QevTest::SampleDir()))
        fs::copy_file(p, tmp / ("VIDEO_TS/" + fs::path(p).filename().string()));
    // A menu is a program stream of its own; its content must not reach the file.
    const auto menu = RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=720x576:rate=25 -t 1 "
                                 "-target pal-dvd -y " +
                                 Quote(tmp / "VIDEO_TS/VTS_01_0.VOB") + " 2>&1");
    ASSERT_EQ(menu.exitCode, 0) << menu.output;
    const std::string out = tmp / "title.mkv";
    const auto r = RunCommand(Torvane() + " " + Quote(tmp / "VIDEO_TS/vts_01_2.vob") + " " + Quote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ExpectValidMatroska(out);
    const std::string source = QevTest::SampleInput();
    EXPECT_TRUE(HoldsEveryPacket(FrameMd5(source, "v"), FrameMd5(out, "v"), 3));
    EXPECT_TRUE(HoldsEveryPacket(FrameMd5(source, "a"), FrameMd5(out, "a"), 0));
}

TEST(Torvane, AsyncReaderConvertsASingleProgramStreamFile)
{
    RequireTools();
    QevTest::TempDir tmp;
    const std::string single = tmp / "title.mpg";
    std::string cat = "cat";
    for (const auto& p : QevTest::TitleParts(QevTest::SampleDir()))
        cat += " " + Quote(p);
    ASSERT_EQ(RunCommand(cat + " > " + Quote(single)).exitCode, 0);
    const std::string out = tmp / "title.mkv";
    const auto r = RunCommand(Torvane() + " --reader AsyncReader " + Quote(single) + " " + Quote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ExpectValidMatroska(out);
    EXPECT_TRUE(HoldsEveryPacket(FrameMd5(single, "v"), FrameMd5(out, "v"), 3));
}

TEST(Torvane, ATitleWithOneStreamConvertsThatStream)
{
    RequireTools();
    struct Case {
        const char* make; // ffmpeg arguments that make a 5 s DVD program stream
        const char* codec;
    };
    const Case cases[] = {
        {"-f lavfi -i sine=frequency=440:sample_rate=48000 -t 5 -c:a ac3 -b:a 192k -ac 2 -f dvd", "ac3"},
        {"-f lavfi -i testsrc2=size=720x576:rate=25 -t 5 -target pal-dvd -an", "mpeg2video"},
    };
    for (const Case& c : cases) {
        QevTest::TempDir tmp;
        const std::string in = tmp / "VTS_01_1.VOB", out = tmp / "out.mkv";
        ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y " + std::string(c.make) + " " + Quote(in) + " 2>&1").exitCode,
                  0);
        const auto r = RunCommand(Torvane() + " --script-mode " + Quote(in) + " " + Quote(out));
        EXPECT_EQ(r.exitCode, 0) << c.codec << "\n" << r.output;
        const auto probe = RunCommand("ffprobe -v warning -show_entries stream=codec_name -of default=nw=1:nk=1 " +
                                      Quote(out) + " 2>&1");
        EXPECT_EQ(probe.output, std::string(c.codec) + "\n");
        EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i " + Quote(out) + " -f null - 2>&1").output, "");
        EXPECT_NEAR(Duration(out), 5.0, 0.1) << c.codec;
    }
}

// A title may change its picture size at a sequence header (parts made at different sizes): the
// pictures after the change are checked against the new size and kept, not taken for damaged.
TEST(Torvane, APictureSizeChangeMidTitleKeepsEveryPicture)
{
    RequireTools();
    QevTest::TempDir tmp;
    const std::string in = tmp / "VTS_01_1.VOB", out = tmp / "out.mkv";
    const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i ";
    ASSERT_EQ(RunCommand(make + "testsrc=size=720x576:rate=25 -t 2 -c:v mpeg2video -b:v 4M " + Quote(tmp / "a.m2v") +
                         " 2>&1")
                  .exitCode,
              0);
    ASSERT_EQ(RunCommand(make + "testsrc2=size=352x288:rate=25 -t 2 -c:v mpeg2video -b:v 2M " + Quote(tmp / "b.m2v") +
                         " 2>&1")
                  .exitCode,
              0);
    ASSERT_EQ(RunCommand("cat " + Quote(tmp / "a.m2v") + " " + Quote(tmp / "b.m2v") + " > " + Quote(tmp / "ab.m2v") +
                         " && ffmpeg -nostdin -v error -y -fflags +genpts -r 25 -i " + Quote(tmp / "ab.m2v") +
                         " -f lavfi -i sine=sample_rate=48000 -t 4 -map 0:v -map 1:a -c:v copy -c:a ac3 -f dvd " +
                         Quote(in) + " 2>&1")
                  .exitCode,
              0);
    const auto r = RunCommand(Torvane() + " --script-mode " + Quote(in) + " " + Quote(out));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("lost"), std::string::npos) << r.output;
    ExpectValidMatroska(out);
    EXPECT_TRUE(HoldsEveryPacket(FrameMd5(in, "v"), FrameMd5(out, "v"), 3));
}

// Decoded samples of the first sound stream as 32-bit big-endian integers: equal for a DVD LPCM
// source and a PCM track that carries its samples.
std::string SamplesMd5(const std::string& input)
{
    return RunCommand("ffmpeg -nostdin -v error -i " + Quote(input) + " -map 0:a:0 -f s32be - 2>/dev/null | md5sum")
        .output;
}

// A title whose sound is not AC-3 converts with that sound; with AC-3 among its streams, the AC-3
// stream is the one. The sound carries the source's frames (LPCM: its samples) and keeps its offset
// to the picture.
TEST(Torvane, ATitleConvertsWithItsFirstSoundOfAnyKind)
{
    RequireTools();
    struct Case {
        const char* audio; // ffmpeg output options of the sound stream(s)
        const char* codec; // the sound track's codec as ffprobe names it
        bool pcm;          // compare decoded samples rather than packets
    };
    const Case cases[] = {
        {"-map 0:v -map 1:a -c:a mp2 -b:a 192k", "mp2", false},
        {"-map 0:v -map 1:a -c:a dca -strict -2", "dts", false},
        {"-map 0:v -map 1:a -c:a pcm_s16be", "pcm_s16be", true},
        {"-map 0:v -map 1:a -c:a pcm_dvd -sample_fmt s32", "pcm_s24be", true},
        {"-map 0:v -map 1:a -map 1:a -c:a:0 pcm_s16be -c:a:1 ac3", "ac3", false},
    };
    for (const Case& c : cases) {
        QevTest::TempDir tmp;
        const std::string in = tmp / "VTS_01_1.VOB", out = tmp / "out.mkv";
        ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i "
                             "\"aevalsrc=0.5*sin(440*2*PI*t)|0.3*sin(300*2*PI*t):s=48000\" -t 3 -target pal-dvd " +
                             std::string(c.audio) + " " + Quote(in) + " 2>/dev/null")
                      .exitCode,
                  0);
        const auto r = RunCommand(Torvane() + " --script-mode " + Quote(in) + " " + Quote(out));
        ASSERT_EQ(r.exitCode, 0) << c.codec << "\n" << r.output;
        QevTest::ExpectAcceptedMatroska(out, "mpeg2video\n" + std::string(c.codec) + "\n");
        const int source = QevTest::FirstStreamOf(in, c.pcm ? "pcm_dvd" : c.codec);
        ASSERT_GE(source, 0) << c.codec;
        if (c.pcm)
            EXPECT_EQ(SamplesMd5(out), SamplesMd5(in)) << c.codec;
        else
            EXPECT_TRUE(HoldsEveryPacket(QevTest::StreamPackets(in, std::to_string(source)), FrameMd5(out, "a"), 0))
                << c.codec;
        const auto sourceStart = RunCommand("ffprobe -v error -show_entries stream=start_time -of csv=p=0 -select_streams " +
                                            std::to_string(source) + " " + Quote(in) + " 2>/dev/null");
        const double sourceOffset = StartTime(in, "v") - std::atof(sourceStart.output.c_str());
        EXPECT_NEAR(StartTime(out, "v") - StartTime(out, "a"), sourceOffset, 0.0015) << c.codec;
    }
}

TEST(Torvane, FailuresAreReportedWithTextCodeAndExitCode)
{
    QevTest::TempDir tmp;
    // An empty folder: no part of the set exists.
    auto r = RunCommand(Torvane() + " " + Quote(tmp / "VTS_01_1.VOB") + " " + Quote(tmp / "out.mkv"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(std::regex_match(r.output, std::regex("Unable to load input file\\.\\n[^\\n]+ \\(0x80070002\\)\\n"
                                                      "No part of the title set [^\\n]+\\n")))
        << r.output;

    // A name that is not a title-set part.
    r = RunCommand(Torvane() + " " + Quote(QevTest::SampleDir()) + "/../VTS.VOB " + Quote(tmp / "out.mkv"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(std::regex_match(r.output, std::regex("Unable to load input file\\.\\n[^\\n]+ \\(0x80070057\\)\\n"
                                                      "The input [^\\n]+ is not named as a part of a title set[^\\n]+\\n")))
        << r.output;

    // The output cannot be created.
    r = RunCommand(Torvane() + " " + Quote(QevTest::SampleDir() + "/VTS_01_1.VOB") + " " +
                   Quote(tmp / "no/such/folder/out.mkv"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(std::regex_match(
        r.output,
        std::regex("Unable to set output filename of file writer filter\\.\\n[^\\n]+ \\(0x8007[0-9a-f]{4}\\)\\n"
                   "The output is \"[^\"]*/no/such/folder/out\\.mkv\"\\.\\n")))
        << r.output;
}

TEST(Torvane, AFullDiskFailsTheConversion)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    const auto r =
        RunCommand(Torvane() + " --script-mode " + Quote(QevTest::SampleDir() + "/VTS_01_1.VOB") + " /dev/full");
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(
        std::regex_search(r.output, std::regex("(^|\\n)Conversion failed\\.\\n[^\\n]+ \\(0x8007[0-9a-f]{4}\\)\\n")))
        << r.output;
}

TEST(Torvane, InformationWithoutConverting)
{
    auto r = RunCommand(Torvane() + " --version");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "Torvane 1.0.4.0\n");
    r = RunCommand(Torvane());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output.rfind("usage: Torvane <opts> <args>\n", 0), 0u) << r.output;
    r = RunCommand(Torvane() + " -x");
    EXPECT_EQ(r.exitCode, 255) << "exit code -1";
    EXPECT_EQ(r.output, "Unknown switch: -x\nUse -h to get usage info.\n");
    // A positional absolute path is not a slash switch.
    r = RunCommand(Torvane() + " -l /home/a/VTS_01_1.VOB /tmp/out.mkv");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output.rfind("input      : \"/home/a/VTS_01_1.VOB\"\n", 0), 0u) << r.output;
}

TEST_F(LongTitle, ScriptModePrintsOneTimeLinePerReport)
{
    QevTest::TempDir tmp;
    const std::string out = tmp / "long.mkv";
    const auto r = RunCommand(Torvane() + " --script-mode " + Quote((*s_dir) / "VTS_01_1.VOB") + " " + Quote(out));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(std::regex_match(r.output, std::regex("(TIME=[0-9]+\\.[0-9]\\n)+" + QevTest::NoIfoNote(true)))) << r.output;
    ExpectValidMatroska(out);
    EXPECT_NEAR(Duration(out), kLongSeconds, 1.0);
}

TEST_F(LongTitle, CtrlCAndSigtermEndWithAFinishedFile)
{
    for (int sig : {SIGINT, SIGTERM}) {
        QevTest::TempDir tmp;
        const std::string out = tmp / "stopped.mkv";
        const Interrupted r = ConvertAndSignal(out, sig);
        EXPECT_EQ(r.exitCode, 0) << "signal " << sig << "\n" << r.output;
        ExpectValidMatroska(out);
        const double d = Duration(out);
        EXPECT_GT(d, 0.0) << "signal " << sig;
        EXPECT_LT(d, kLongSeconds - 1.0) << "signal " << sig << ": the conversion was not interrupted";
    }
}

} // namespace
