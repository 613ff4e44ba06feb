// Torvane on title sets that are wrong in the ways a user meets, through the real program: each
// refusal names the file and what is wrong with it after the load failure's report, and a part
// that yields nothing is noted with the part, the bytes and the time it cost.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "mediacheck.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using QevTest::RunCommand;
using QevTest::ShellQuote;

std::string Torvane(const std::string& args)
{
    return ShellQuote(QevTest::BinDir() + "/Torvane") + " " + args + " 2>&1";
}

// The sample's parts copied into dir, but for those named in skip.
void CopySample(const fs::path& dir, const std::string& skip = "")
{
    fs::create_directories(dir);
    for (const char* p : {"VTS_01_1.VOB", "VTS_01_2.VOB", "VTS_01_3.VOB"})
        if (skip.find(p) == std::string::npos)
            fs::copy_file(QevTest::SampleDir() + "/" + p, dir / p);
}

TEST(TorvaneInput, AnUnusableTitleSetIsRefusedNamingTheFile)
{
    QevTest::TempDir tmp;
    const fs::path t = tmp.Path();
    CopySample(t / "gap", "VTS_01_2.VOB");
    fs::create_directories(t / "menu");
    fs::copy_file(QevTest::SampleDir() + "/VTS_01_1.VOB", t / "menu/VTS_01_0.VOB");
    CopySample(t / "twice");
    fs::copy_file(t / "twice/VTS_01_2.VOB", t / "twice/vts_01_2.vob");
    CopySample(t / "folder", "VTS_01_2.VOB");
    fs::create_directory(t / "folder/VTS_01_2.VOB");
    CopySample(t / "fifo", "VTS_01_2.VOB");
    ASSERT_EQ(mkfifo((t / "fifo/VTS_01_2.VOB").c_str(), 0666), 0);
    std::ofstream(t / "gap/VTS_01_0.IFO") << "IFO";
    struct Case {
        std::string input;
        std::string code;
        std::string detail; // a regular expression for the line after the report
    };
    const std::string d = t.string();
    const Case cases[] = {
        {"gap/VTS_01_1.VOB", "80070057",
         "Part 2 of the title set is missing: \"" + d + "/gap/VTS_01_2\\.VOB\" is not there, though part 3 is\\."},
        {"gap", "80070057", "The input \"" + d + "/gap\" is a folder: .*"},
        {"gap/VTS_01_0.IFO", "80070057", "The input \"" + d + "/gap/VTS_01_0\\.IFO\" describes the disc; .*"},
        {"menu/VTS_01_1.VOB", "80070002",
         "The folder \"" + d + "/menu/\" holds only the menu \"" + d + "/menu/VTS_01_0\\.VOB\" of this title set.*"},
        {"twice/VTS_01_1.VOB", "80004005",
         "\"" + d + "/twice/(VTS_01_2\\.VOB|vts_01_2\\.vob)\" and \"" + d +
             "/twice/(VTS_01_2\\.VOB|vts_01_2\\.vob)\" are two names for part 2 of the title set: keep one of them\\."},
        {"folder/VTS_01_1.VOB", "80070005",
         "The part \"" + d + "/folder/VTS_01_2\\.VOB\" is not a regular file but a folder\\."},
        {"fifo/VTS_01_1.VOB", "80070005",
         "The part \"" + d + "/fifo/VTS_01_2\\.VOB\" is not a regular file but a device, pipe or socket\\."},
    };
    for (const Case& c : cases) {
        const auto r = RunCommand(Torvane(ShellQuote(d + "/" + c.input) + " " + ShellQuote(d + "/out.mkv")));
        EXPECT_EQ(r.exitCode, 1) << c.input;
        EXPECT_TRUE(std::regex_match(r.output, std::regex("Unable to load input file\\.\\n[^\\n]+ \\(0x" + c.code +
                                                          "\\)\\n" + c.detail + "\\n")))
            << c.input << "\n" << r.output;
        EXPECT_FALSE(fs::exists(t / "out.mkv"));
    }
}

TEST(TorvaneInput, APartThatYieldsNothingIsNotedWithTheTimeItCost)
{
    for (const char* t : {"ffprobe", "mkvinfo"})
        QEV_REQUIRE_TOOL(t);
    QevTest::TempDir tmp;
    const fs::path t = tmp.Path();
    CopySample(t / "empty");
    fs::resize_file(t / "empty/VTS_01_2.VOB", 0);
    CopySample(t / "garbage");
    {
        // Bytes that hold no pack header anywhere.
        std::ofstream f(t / "garbage/VTS_01_2.VOB", std::ios::binary | std::ios::trunc);
        for (int i = 0; i < 1150976; ++i)
            f.put(static_cast<char>(0x55 ^ (i * 7)));
    }
    struct Case {
        const char* dir;
        std::string note;
    };
    const Case cases[] = {
        {"empty", "The part \"" + (t / "empty").string() + "/VTS_01_2\\.VOB\" is empty: it adds nothing to the title"},
        {"garbage", "The part \"" + (t / "garbage").string() +
                        "/VTS_01_2\\.VOB\" holds no program-stream data in about 115[0-9]{4} bytes from byte 0"},
    };
    for (const Case& c : cases) {
        const std::string out = (t / (std::string(c.dir) + ".mkv")).string();
        const auto r = RunCommand(Torvane("--script-mode " + ShellQuote((t / c.dir / "VTS_01_1.VOB").string()) + " " +
                                          ShellQuote(out)));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        std::smatch m;
        // Other notes may follow: the time line's, of the jump and the frames the gap cut.
        ASSERT_TRUE(std::regex_search(
            r.output, m,
            std::regex("\\nNOTE=" + c.note + "; about ([0-9]+\\.[0-9]) s of the title are missing from the output\\.\\n")))
            << r.output;
        // A third of the ten-second sample went with the part.
        EXPECT_NEAR(std::stod(m[1]), 3.4, 0.5) << r.output;
        // The container is sound; the frames cut at the part's edges decode damaged, which is the
        // demultiplexer's and muxer's business, not this check's.
        EXPECT_EQ(RunCommand("ffprobe -v warning " + ShellQuote(out) + " 2>&1").output, "");
        EXPECT_EQ(RunCommand("mkvinfo " + ShellQuote(out) + " >/dev/null 2>&1").exitCode, 0);
    }
}

} // namespace
