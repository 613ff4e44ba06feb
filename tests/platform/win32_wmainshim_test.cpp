// The program entry: arguments reach wmain losslessly and std::wcout writes them back as the
// same bytes, non-ASCII and non-UTF-8 alike.
#include "testsupport.h"

TEST(ProgramEntry, ArgumentsRoundTripThroughWideConsole)
{
    const std::string args[] = {"plain", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "raw\xE9\xFF", "\xF0\x9F\x98\x80"};
    std::string cmd = "'" + QevTest::BinDir() + "/qev_echoargs'";
    std::string expected;
    for (const auto& a : args) {
        cmd += " '" + a + "'";
        expected += "[" + a + "]\n";
    }
    expected += "\xC3\x84\xC3\x9F\xE2\x82\xAC\n";
    // Whatever the caller's locale, the output is UTF-8.
    auto r = QevTest::RunCommand("LC_ALL=C LANG= " + cmd);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.output, expected);
}
