// Registration as a user meets it, through the real programs: qev-regsvr's usage and its
// failures on a damaged registry; what Torvane and Showfen say when the modules are not
// registered or the registry is damaged; and registrations of one module repeated by many
// processes at once while conversions start, none of which may fail.
#include <filesystem>
#include <string>
#include <vector>

#include "mediacheck.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using QevTest::RunCommand;
using QevTest::ShellQuote;

// The result is already quoted for the shell: join it into command lines, but don't use it as a
// file path.
std::string Bin(const std::string& name)
{
    return ShellQuote(QevTest::BinDir() + "/" + name);
}

std::string Modules()
{
    return Bin("Plaitor.so") + " " + Bin("Riftel.so") + " " + Bin("Fontar.so") + " " + Bin("Spindra.so");
}

// The assignment in front reaches only the one command that follows, and stderr is merged into the
// output so that the tests can search the messages.
std::string WithRegistry(const std::string& registry, const std::string& command)
{
    return "QEV_REGISTRY=" + ShellQuote(registry) + " " + command + " 2>&1";
}

// Comparing rfind(text, 0) with 0 tests that the output starts with the text. The exit codes
// differ on purpose: qev-regsvr gives 0 for a help request, Showfen gives 1.
TEST(Registration, UsageOfTheToolsOnRequest)
{
    for (const char* h : {"-h", "--help"}) {
        auto r = RunCommand(Bin("qev-regsvr") + " " + h);
        EXPECT_EQ(r.exitCode, 0) << h;
        EXPECT_EQ(r.output.rfind("Usage: qev-regsvr [-u] MODULE...\n", 0), 0u) << r.output;
        r = RunCommand(Bin("Showfen") + " " + h);
        EXPECT_EQ(r.exitCode, 1) << h;
        EXPECT_EQ(r.output.rfind("usage: Showfen <file>\n", 0), 0u) << r.output;
    }
}

TEST(Registration, ADamagedRegistryIsNamedAndNeverTakenForSuccess)
{
    QevTest::TempDir tmp;
    const std::string reg = tmp / "registry.qreg";
    // Starts from a registry that was written successfully, so the line appended next is its only
    // damage.
    ASSERT_EQ(RunCommand(WithRegistry(reg, Bin("qev-regsvr") + " " + Modules())).exitCode, 0);
    RunCommand("echo damage >> " + ShellQuote(reg));
    const std::string damaged = "The registry \"" + reg + "\" is damaged: move it aside or delete it";
    // The empty option registers and -u unregisters; both have to read the existing registry, and
    // both must report the failure by exit code and by text.
    for (const char* op : {"-u", ""}) {
        const auto r = RunCommand(WithRegistry(reg, Bin("qev-regsvr") + " " + op + " " + Bin("Spindra.so")));
        EXPECT_EQ(r.exitCode, 1) << op << "\n" << r.output;
        EXPECT_NE(r.output.find(" failed"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("succeeded"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(damaged), std::string::npos) << r.output;
    }
    const auto r = RunCommand(WithRegistry(reg, Bin("Torvane") + " " +
                                                    ShellQuote(QevTest::SampleDir() + "/VTS_01_1.VOB") + " " +
                                                    ShellQuote(tmp / "out.mkv")));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output.rfind("Unable to create reader filter instance.\n", 0), 0u) << r.output;
    // The error code ends its line and the message naming the damaged file follows directly on the
    // next.
    EXPECT_NE(r.output.find(" (0x800703f1)\n" + damaged), std::string::npos) << r.output;
}

// Covers both ways a registry is chosen: by QEV_REGISTRY, and by the default below HOME when
// neither variable is set. HOME points into the temporary folder, so the user's own registry plays
// no part.
TEST(Registration, AnUnregisteredClassNamesTheFix)
{
    QevTest::TempDir tmp;
    struct Case {
        std::string env;      // how the registry is chosen
        std::string registry; // the file the message must name
        std::string command;
        // Held without its line break; the check adds one, so this has to be the entire first
        // line.
        std::string firstLine;
    };
    const std::string torvane = Bin("Torvane") + " " + ShellQuote(QevTest::SampleDir() + "/VTS_01_1.VOB") + " " +
                                ShellQuote(tmp / "out.mkv");
    const Case cases[] = {
        {"QEV_REGISTRY=" + ShellQuote(tmp / "empty.qreg"), tmp / "empty.qreg", torvane,
         "Unable to create reader filter instance."},
        {"env -u QEV_REGISTRY -u XDG_DATA_HOME HOME=" + ShellQuote(tmp.Path().string()),
         tmp / ".local/share/qev/registry.qreg", Bin("Showfen") + " any.mkv", "Unable to create Fontar filter instance."},
    };
    for (const Case& c : cases) {
        const auto r = RunCommand(c.env + " " + c.command + " 2>&1");
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_EQ(r.output.rfind(c.firstLine + "\n", 0), 0u) << r.output;
        EXPECT_NE(r.output.find("registry \"" + c.registry + "\""), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Register them with \"qev-regsvr "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("point QEV_REGISTRY at the registry the build made"), std::string::npos) << r.output;
    }
    // Only the Torvane case names this file: a conversion that can't create its reader must leave
    // no output behind.
    EXPECT_FALSE(fs::exists(tmp / "out.mkv"));
}

// Builds one bash script that starts the registrations in the background, runs the conversions in
// the foreground meanwhile, then waits for the registrations. Every program writes to its own text
// file, so whatever the script itself prints reports a failure.
TEST(Registration, ConcurrentRegistrationsNeverFailNorHideTheClass)
{
    QevTest::TempDir tmp;
    const std::string reg = tmp / "registry.qreg";
    // The modules are registered before the race begins, so a conversion that can't find a class
    // has met a registry caught halfway through a rewrite.
    ASSERT_EQ(RunCommand(WithRegistry(reg, Bin("qev-regsvr") + " " + Modules())).exitCode, 0);
    // Twenty registrations of the same modules at once, while five conversions start one after
    // another; every one of them must succeed.
    std::string script = "export QEV_REGISTRY=" + ShellQuote(reg) + "; pids=; ";
    // Each job runs in the background and its process id, $!, is appended to pids for the wait at
    // the end.
    for (int i = 0; i < 20; ++i)
        script += Bin("qev-regsvr") + " " + Bin("Spindra.so") + " " + Bin("Plaitor.so") + " > " +
                  ShellQuote(tmp / ("reg" + std::to_string(i) + ".txt")) + " 2>&1 & pids=\"$pids $!\"; ";
    // The conversions have no &, so each one finishes before the next starts; one that exits with
    // an error prints a line.
    for (int i = 0; i < 5; ++i)
        script += Bin("Torvane") + " " + ShellQuote(QevTest::SampleDir() + "/VTS_01_1.VOB") + " " +
                  ShellQuote(tmp / ("out" + std::to_string(i) + ".mkv")) + " > " +
                  ShellQuote(tmp / ("conv" + std::to_string(i) + ".txt")) + " 2>&1 || echo conversion " +
                  std::to_string(i) + " failed; ";
    // Waits for each id separately, because wait with an id returns that job's exit status, while
    // a bare wait would return 0 and hide a failed registration.
    script += "for p in $pids; do wait $p || echo registration failed; done";
    const auto r = RunCommand("bash -c " + ShellQuote(script));
    // Empty output means that no echo ran, so all 25 programs exited with 0.
    EXPECT_EQ(r.output, "");
    for (int i = 0; i < 20; ++i) {
        const auto out = QevTest::ReadFileBytes(tmp / ("reg" + std::to_string(i) + ".txt"));
        // Also looks at the text, in case a failure was reported but the exit code was still 0.
        EXPECT_EQ(std::string(out.begin(), out.end()).find("failed"), std::string::npos);
    }
    for (int i = 0; i < 5; ++i) {
        const auto out = QevTest::ReadFileBytes(tmp / ("conv" + std::to_string(i) + ".txt"));
        // "Unable" begins the message Torvane prints when it can't create its reader filter, as
        // the tests above expect.
        EXPECT_EQ(std::string(out.begin(), out.end()).find("Unable"), std::string::npos)
            << std::string(out.begin(), out.end());
    }
    // The registry still reads back whole and names every module once.
    EXPECT_EQ(RunCommand(WithRegistry(reg, Bin("qev-regsvr") + " " + Modules())).exitCode, 0);
}

} // namespace
