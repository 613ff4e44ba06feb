// Torvane's output, run as a user runs it: an output that is an input is refused with the input
// untouched; the file appears under its name only when it is complete, so a killed run, a full
// disk or a failure leave an older file of that name as it was and no temporary behind (a killed
// run may leave its temporary); two conversions to one name leave a whole file; Ctrl+C early
// leaves no file, Ctrl+C later a valid shorter one and says up to where; a file whose video
// holds no whole picture is never kept.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mediacheck.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using QevTest::RunCommand;
using QevTest::ShellQuote;

std::string Torvane()
{
    return QevTest::BinDir() + "/Torvane";
}

std::string Md5(const std::string& file)
{
    return RunCommand("md5sum < " + ShellQuote(file)).output;
}

// The names in a folder other than the given ones.
std::vector<std::string> Others(const fs::path& dir, const std::vector<std::string>& known)
{
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (std::find(known.begin(), known.end(), n) == known.end())
            v.push_back(n);
    }
    return v;
}

// An older file that a conversion must leave as it was unless it succeeds.
void WriteOlder(const std::string& path)
{
    std::ofstream(path) << "an older file of that name\n";
}

// The first packs of a title with its video cut after `pictures` pictures: the sequence header
// stays, the rest of that packet becomes zero stuffing and later video packets padding, so the
// sound goes on without a picture.
void WriteTitleCutAfterPictures(const std::string& from, const std::string& to, int pictures)
{
    std::vector<unsigned char> v = QevTest::ReadFileBytes(from);
    v.resize(std::min<std::size_t>(v.size(), 1000 * 2048));
    int seen = 0;
    bool cut = false;
    for (std::size_t pack = 0; pack + 2048 <= v.size(); pack += 2048) {
        ASSERT_TRUE(v[pack] == 0 && v[pack + 1] == 0 && v[pack + 2] == 1 && v[pack + 3] == 0xBA) << pack;
        std::size_t i = pack + 14 + (v[pack + 13] & 7);
        while (i + 9 <= pack + 2048 && v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 1) {
            const std::size_t end = i + 6 + ((v[i + 4] << 8) | v[i + 5]);
            ASSERT_LE(end, pack + 2048);
            if (v[i + 3] == 0xE0 && cut) {
                v[i + 3] = 0xBE; // a padding packet
            } else if (v[i + 3] == 0xE0) {
                for (std::size_t k = i + 9 + v[i + 8]; k + 4 <= end && !cut; ++k) {
                    if (v[k] || v[k + 1] || v[k + 2] != 1 || v[k + 3])
                        continue; // not a picture start code
                    if (seen++ == pictures) {
                        std::fill(v.begin() + static_cast<std::ptrdiff_t>(k),
                                  v.begin() + static_cast<std::ptrdiff_t>(end), 0);
                        cut = true;
                    }
                }
            }
            i = end;
        }
    }
    ASSERT_TRUE(cut);
    QevTest::WriteFileBytes(to, v.data(), v.size());
}

// A title long enough that a conversion can be caught mid-run: made once for the program.
class OutputRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new QevTest::TempDir;
        const std::string script = QevTest::SourceDir() + "/scripts/make_sample.sh";
        const auto r =
            QevTest::MadeOnce("bash " + ShellQuote(script) + " . 240 2 >/dev/null 2>&1", s_dir->Path(), {script});
        ASSERT_EQ(r.exitCode, 0) << "making the long title set";
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override
    {
        for (const char* t : {"ffprobe", "mkvinfo"})
            QEV_REQUIRE_TOOL(t);
        ASSERT_TRUE(s_dir && fs::exists((*s_dir) / "VTS_01_2.VOB"));
    }
    static std::string Input() { return (*s_dir) / "VTS_01_1.VOB"; }

    struct Run {
        int exitCode = -1; // -1: ended by a signal
        int signal = 0;
        std::string output;
    };
    // Runs a script-mode conversion and sends sig once `when` says so: "ready" while the graph
    // is built, "time" after the first progress line.
    static Run ConvertAndSignal(const std::string& out, int sig, const std::string& when)
    {
        Run r;
        int fds[2];
        if (pipe(fds) != 0)
            return r;
        const std::string in = Input(), exe = Torvane();
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execl(exe.c_str(), "Torvane", "--script-mode", in.c_str(), out.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Slowed until the signal, which then meets the run where `when` says on any machine.
        QevTest::SlowedChild slowed(pid);
        bool signalled = false;
        if (when == "ready") {
            // The reader's module is loaded while the graph is built, after the console handler
            // is in place and before the graph runs.
            for (int i = 0; i < 200000 && !signalled; ++i) {
                std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
                std::string line;
                while (std::getline(maps, line) && !signalled)
                    if (line.find("Spindra") != std::string::npos) {
                        slowed.Signal(sig);
                        signalled = true;
                    }
                if (!signalled)
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        }
        FILE* f = fdopen(fds[0], "r");
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            r.output += line;
            // "time": at the first progress line; "converting": at the first that shows some
            // of the title converted (on a loaded machine the first may come before any frame).
            if (!signalled && std::string(line).rfind("TIME=", 0) == 0 &&
                (when != "converting" || std::atof(line + 5) >= 1.0)) {
                slowed.Signal(sig);
                signalled = true;
            }
        }
        std::fclose(f);
        slowed.Release();
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status))
            r.exitCode = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            r.signal = WTERMSIG(status);
        return r;
    }

    static QevTest::TempDir* s_dir;
};

QevTest::TempDir* OutputRun::s_dir = nullptr;

TEST_F(OutputRun, AnOutputThatIsAnInputPartIsRefusedAndTheInputUntouched)
{
    QevTest::TempDir tmp;
    for (const char* p : {"VTS_01_1.VOB", "VTS_01_2.VOB"})
        fs::copy_file((*s_dir) / p, tmp / p);
    fs::create_symlink("VTS_01_2.VOB", tmp / "link.mkv");
    fs::create_hard_link(tmp / "VTS_01_2.VOB", tmp / "hard.mkv");
    const std::string md1 = Md5(tmp / "VTS_01_1.VOB"), md2 = Md5(tmp / "VTS_01_2.VOB");
    struct Case {
        const char* output;
        const char* part; // the part the message names
    };
    const Case cases[] = {
        {"VTS_01_1.VOB", "VTS_01_1.VOB"}, // the input itself
        {"VTS_01_2.VOB", "VTS_01_2.VOB"}, // another part of the set
        {"link.mkv", "VTS_01_2.VOB"},     // a symbolic link to a part
        {"hard.mkv", "VTS_01_2.VOB"},     // a hard link to a part
    };
    for (const Case& c : cases) {
        const auto r = RunCommand("cd " + ShellQuote(tmp.Path().string()) + " && " + Torvane() + " VTS_01_1.VOB " +
                                  c.output);
        EXPECT_EQ(r.exitCode, 1) << c.output << "\n" << r.output;
        EXPECT_TRUE(std::regex_match(r.output, std::regex("The output \"" + std::string(c.output) +
                                                          "\" is the same file as the input \"[^\"]*" + c.part +
                                                          "\"; nothing was written\\.\\n")))
            << r.output;
        EXPECT_EQ(Md5(tmp / "VTS_01_1.VOB"), md1) << c.output;
        EXPECT_EQ(Md5(tmp / "VTS_01_2.VOB"), md2) << c.output;
        EXPECT_EQ(Others(tmp.Path(), {"VTS_01_1.VOB", "VTS_01_2.VOB", "link.mkv", "hard.mkv"}).size(), 0u);
    }
}

TEST_F(OutputRun, AKilledRunLeavesTheOlderFileAndAtMostItsTemporary)
{
    for (int sig : {SIGKILL, SIGHUP, SIGQUIT}) {
        QevTest::TempDir tmp;
        const std::string out = tmp / "title.mkv";
        WriteOlder(out);
        const std::string older = Md5(out);
        const Run r = ConvertAndSignal(out, sig, "time");
        EXPECT_EQ(r.signal, sig) << r.output;
        EXPECT_EQ(Md5(out), older) << "signal " << sig;
        for (const std::string& n : Others(tmp.Path(), {"title.mkv"}))
            EXPECT_TRUE(std::regex_match(n, std::regex("title\\.mkv\\.[0-9a-f]{8}\\.part"))) << n;
    }
}

TEST_F(OutputRun, AFullDiskOrAFailureLeavesTheOlderFileAndNoTemporary)
{
    QevTest::TempDir tmp;
    const std::string out = tmp / "title.mkv";
    WriteOlder(out);
    const std::string older = Md5(out);
    // RLIMIT_FSIZE of 1 MB: writes past it fail with EFBIG (SIGXFSZ ignored, as a full disk).
    const auto r = RunCommand("bash -c " + ShellQuote("trap '' XFSZ; ulimit -f 1024; exec " + Torvane() + " " +
                                                      ShellQuote(Input()) + " " + ShellQuote(out)));
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(std::regex_search(r.output, std::regex("\\nConversion failed\\.\\n[^\\n]+ \\(0x80070070\\)\\n")))
        << r.output;
    EXPECT_EQ(Md5(out), older);
    EXPECT_EQ(Others(tmp.Path(), {"title.mkv"}).size(), 0u);

    // A run that fails before anything is written: the older file stays, nothing is added.
    const auto bad = RunCommand(Torvane() + " " + ShellQuote(tmp / "VTS_01_1.VOB") + " " + ShellQuote(out));
    EXPECT_EQ(bad.exitCode, 1) << bad.output;
    EXPECT_EQ(Md5(out), older);
    EXPECT_EQ(Others(tmp.Path(), {"title.mkv"}).size(), 0u);
}

TEST_F(OutputRun, TwoConversionsToOneNameLeaveAWholeFile)
{
    QevTest::TempDir tmp;
    const std::string out = tmp / "title.mkv";
    const std::string cmd = Torvane() + " --script-mode " + ShellQuote(Input()) + " " + ShellQuote(out) + " >/dev/null";
    const auto r = RunCommand("( " + cmd + " & " + cmd + " & wait %1; a=$?; wait %2; b=$?; echo $a $b )");
    EXPECT_EQ(r.output, "0 0\n");
    QevTest::ExpectAcceptedMatroska(out, "mpeg2video\nac3\n");
    EXPECT_NEAR(QevTest::FormatDuration(out), 240.0, 1.0);
    EXPECT_EQ(Others(tmp.Path(), {"title.mkv"}).size(), 0u);
}

TEST_F(OutputRun, SoundWithoutAPictureIsNotKept)
{
    // A run that ends before the first picture may have written sound: such a file has a video
    // track no reader can open (ffprobe: "unspecified pixel format"), so it is not kept, as a
    // Ctrl+C that came before the first picture would leave none. One whole picture is enough.
    for (int pictures : {0, 1}) {
        QevTest::TempDir tmp;
        WriteTitleCutAfterPictures(Input(), tmp / "VTS_01_1.VOB", pictures);
        const std::string out = tmp / "title.mkv";
        WriteOlder(out);
        const std::string older = Md5(out);
        const auto r =
            RunCommand(Torvane() + " --script-mode " + ShellQuote(tmp / "VTS_01_1.VOB") + " " + ShellQuote(out));
        if (pictures == 0) {
            EXPECT_EQ(r.exitCode, 1) << r.output;
            EXPECT_TRUE(std::regex_search(r.output, std::regex("(^|\\n)Nothing was converted: [^\\n]+\\n$")))
                << r.output;
            EXPECT_EQ(Md5(out), older);
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.output;
            QevTest::ExpectAcceptedMatroska(out, "mpeg2video\nac3\n");
        }
        EXPECT_EQ(Others(tmp.Path(), {"VTS_01_1.VOB", "title.mkv"}).size(), 0u) << pictures;
    }
}

TEST_F(OutputRun, CtrlCEarlyLeavesNoFileAndLaterSaysUpToWhere)
{
    {
        // Ctrl+C before the graph runs: no frame reaches the file, so none is left. (A frame may
        // still slip through before the muxer stops; then the file must be valid.)
        QevTest::TempDir tmp;
        const std::string out = tmp / "early.mkv";
        const Run r = ConvertAndSignal(out, SIGINT, "ready");
        EXPECT_EQ(r.exitCode, 0) << r.output;
        if (fs::exists(out)) {
            QevTest::ExpectAcceptedMatroska(out, "mpeg2video\nac3\n");
            EXPECT_TRUE(std::regex_search(r.output, std::regex("The conversion was stopped"))) << r.output;
        } else {
            EXPECT_TRUE(std::regex_search(r.output, std::regex("(^|\\n)Nothing was converted: [^\\n]+\\n$")))
                << r.output;
        }
        EXPECT_EQ(Others(tmp.Path(), {"early.mkv"}).size(), 0u);
    }
    {
        QevTest::TempDir tmp;
        // The title's real duration, as a run that is not stopped converts it.
        const std::string whole = tmp / "whole.mkv";
        const auto w = RunCommand(Torvane() + " --script-mode " + ShellQuote(Input()) + " " + ShellQuote(whole));
        ASSERT_EQ(w.exitCode, 0) << w.output;
        const double title = QevTest::FormatDuration(whole);
        ASSERT_GT(title, 200.0);

        const std::string out = tmp / "late.mkv";
        const Run r = ConvertAndSignal(out, SIGINT, "converting");
        EXPECT_EQ(r.exitCode, 0) << r.output;
        QevTest::ExpectAcceptedMatroska(out, "mpeg2video\nac3\n");
        const double d = QevTest::FormatDuration(out);
        std::smatch m;
        // The conversion takes about a second, so on a loaded machine the signal may come in
        // its last moment or after its end: either it stopped the run, and the file holds at
        // most the title and says up to where (all of it when the stop came after the last
        // frame was written but before the run was done), or the run completed and the file is
        // whole.
        if (!std::regex_search(
                r.output, m,
                std::regex("\\nThe conversion was stopped: the output holds the title up to ([0-9]+\\.[0-9]) s\\.\\n$"))) {
            EXPECT_EQ(r.output.find("stopped"), std::string::npos) << r.output;
            EXPECT_NEAR(d, title, 0.001) << r.output;
            return;
        }
        EXPECT_LE(d, title) << r.output;
        EXPECT_NEAR(d, std::stod(m[1]), 0.6) << r.output;
    }
}

} // namespace
