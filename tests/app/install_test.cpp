// The install as a user runs it: `cmake --install` into a fresh prefix with QEV_REGISTRY unset
// and HOME and XDG_DATA_HOME in a temporary folder, then a conversion from another folder that
// finds its modules through the default registry; the uninstall step takes the registrations
// and the files away again.
#include <filesystem>
#include <string>

#include "mediacheck.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using QevTest::RunCommand;
using QevTest::ShellQuote;

TEST(Install, AnInstalledTorvaneConvertsFromAnyFolderAndUninstallUndoesIt)
{
    QEV_REQUIRE_TOOL("ffprobe");
    QevTest::TempDir tmp;
    const std::string build = fs::path(QevTest::BinDir()).parent_path().string();
    const std::string prefix = tmp / "prefix", home = tmp / "home", xdg = tmp / "xdg", elsewhere = tmp / "elsewhere";
    fs::create_directories(home);
    fs::create_directories(elsewhere);
    const std::string env = "env -u QEV_REGISTRY HOME=" + ShellQuote(home) + " XDG_DATA_HOME=" + ShellQuote(xdg) + " ";

    auto r = RunCommand(env + "cmake --install " + ShellQuote(build) + " --prefix " + ShellQuote(prefix) + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char* f : {"bin/Torvane", "bin/Showfen", "bin/qev-regsvr"})
        EXPECT_TRUE(fs::exists(prefix + "/" + f)) << f;
    const std::string registry = xdg + "/qev/registry.qreg";
    ASSERT_TRUE(fs::exists(registry)) << r.output;

    const std::string convert = "cd " + ShellQuote(elsewhere) + " && " + env + ShellQuote(prefix + "/bin/Torvane") +
                                " " + ShellQuote(QevTest::SampleDir() + "/VTS_01_1.VOB") + " out.mkv 2>&1";
    r = RunCommand(convert);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(RunCommand("ffprobe -v warning " + ShellQuote(elsewhere + "/out.mkv") + " 2>&1").output, "");
    // The registry names the installed modules, not the build tree's.
    const auto text = QevTest::ReadFileBytes(registry);
    const std::string reg(text.begin(), text.end());
    EXPECT_NE(reg.find(prefix), std::string::npos);
    EXPECT_EQ(reg.find(QevTest::BinDir() + "/"), std::string::npos);
    // Showfen finds its source filter the same way (the file it is given does not exist).
    r = RunCommand("cd " + ShellQuote(elsewhere) + " && " + env + ShellQuote(prefix + "/bin/Showfen") + " none.mkv 2>&1");
    EXPECT_EQ(r.output.rfind("Unable to load input file \"none.mkv\".\n", 0), 0u) << r.output;

    r = RunCommand(env + "cmake -P " + ShellQuote(build + "/qev_uninstall.cmake") + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_FALSE(fs::exists(prefix + "/bin/Torvane"));
    EXPECT_FALSE(fs::exists(prefix + "/lib/qev/Spindra.so"));
    const auto after = QevTest::ReadFileBytes(registry);
    EXPECT_EQ(std::string(after.begin(), after.end()).find(prefix), std::string::npos) << "registrations left";
}

} // namespace
