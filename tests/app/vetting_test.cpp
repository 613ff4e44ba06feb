// The input-name report of Torvane's verbose listing, for the example names in a temporary
// folder, and the listing around it.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "qev/versioninfo.h"
#include "testsupport.h"

// Feeds argument lists to CommandLine inside the test process and compares the text it writes,
// character for character, with the expected listing. List runs the parser on a wide string
// stream, and Vetting cuts the report on the input name out of that text. Each test works in its
// own temporary folder, so the files a search can find are just those the test created there
// beforehand.
QEV_VERSION_INFO()

namespace {

using QevTest::Wide;

// Takes the arguments without the program name; the value Parse returns goes to result when the
// caller passes a pointer.
std::wstring List(const std::vector<std::wstring>& args, int* result = nullptr)
{
    // Must be complete before the pointers below are taken: argv points into these strings, and
    // growing the vector could move them.
    std::vector<std::wstring> store = {L"Torvane"};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<wchar_t*> argv;
    for (auto& s : store)
        argv.push_back(s.data());
    // The closing null is not counted in argc: four arguments give a count of 5 and six entries in
    // argv.
    argv.push_back(nullptr);
    std::wostringstream out;
    CommandLine cmd(out);
    const int r = cmd.Parse(static_cast<int>(store.size()), argv.data());
    if (result)
        *result = r;
    return out.str();
}

void Touch(const QevTest::TempDir& dir, const std::string& name)
{
    QevTest::WriteFileBytes(dir / name, "x", 1);
}

const std::wstring kHeadTail = L"script-mode: false\n";

// The vetting part of a verbose listing: what follows the script-mode line,
// without the listing's final line end.
std::wstring Vetting(const std::wstring& listing)
{
    const auto at = listing.find(kHeadTail);
    // The marker text matches no expected report, so the comparison fails and prints the whole
    // listing.
    if (at == std::wstring::npos || listing.empty() || listing.back() != L'\n')
        return L"<malformed listing>" + listing;
    // With "\nX\n\n" after the script-mode line, the result is "\nX\n": just the last line end is
    // dropped.
    return listing.substr(at + kHeadTail.size(), listing.size() - 1 - at - kHeadTail.size());
}

TEST(Vetting, ReportsEachSyntaxProblem)
{
    QevTest::TempDir dir;
    const std::wstring ok = L"Input filename has correct syntax.\n";
    const std::wstring none = L"No files corresponding to search pattern found.\n";
    struct Case {
        std::string name;
        std::wstring report;
    };
    // One name can yield several lines, as "a.b" does, and a wrong extension alone still lets the
    // search run. No file is created here, so well-formed names end with the no-files line.
    const Case cases[] = {
        {"movie.vob", L"Input filename is not spelled \"VTS_...\".\n"},
        {"VTS_1.VOB", L"Input filename is too short.\n"},
        {"a.b", L"Input filename has non-standard extension.\nInput filename is too short.\n"},
        {"noextension", L"Input filename does not have file extension.\n"},
        {"VTS__12.VOB", L"Input filename title-part has bad syntax (no underscore found).\n"},
        {"VTS_0112.VOB", L"Input filename title-part has bad syntax (no underscore found).\n"},
        {"VTS_0A_1.VOB", L"Input filename title-part has bad syntax (non-digit found).\n"},
        {"VTS_01_.VOB", L"Input filename index-part has bad syntax (index not found).\n"},
        {"VTS_01_123.VOB", L"Input filename index-part has bad syntax (index too long).\n"},
        {"VTS_01_X.VOB", L"Input filename index-part has bad syntax (non-digit found).\n"},
        {"VTS_01_1.DAT", L"Input filename has non-standard extension.\n" + ok + none},
        {"VTS_01_1.VOB", ok + none},
        {"vts_0123_45.mpg", ok + none},
    };
    for (const Case& c : cases) {
        const std::wstring listing = List({L"--list", L"--verbose", Wide(dir / c.name), L"out.mkv"});
        // The leading line end is the blank line between the script-mode line and the report.
        EXPECT_EQ(Vetting(listing), L"\n" + c.report) << c.name;
    }
    const std::wstring listing = List({L"-l", L"-V", Wide(dir.Path().string() + "/"), L"out.mkv"});
    EXPECT_EQ(Vetting(listing), L"\nInput filename specifies directory, not file.\n");
}

TEST(Vetting, VerboseListingShowsFullPathsIdentifiersAndTheFilesOfTheSet)
{
    QevTest::TempDir dir;
    // VTS_01_10.VOB (two-digit index) and VTS_02_1.VOB (other title) must stay out of the result.
    for (const char* n :
         {"VTS_01_0.VOB", "VTS_01_1.VOB", "VTS_01_2.VOB", "vts_01_3.vob", "VTS_01_10.VOB", "VTS_02_1.VOB"})
        Touch(dir, n);
    const std::wstring in = Wide(dir / "VTS_01_1.VOB");
    int result = 0;
    // The folder "sub" is never created; the listing must still show the path with "sub/.." folded
    // away.
    const std::wstring listing = List({L"--list", L"--verbose", in, L"-o", Wide(dir / "sub/../out.mkv")}, &result);
    EXPECT_EQ(result, 1);
    const std::wstring head = L"input      : \"" + in + L"\"\n" + L"output     : \"" + Wide(dir / "out.mkv") +
                              L"\"\n" + L"reader     : Spindra {33B2C140-4FAB-4783-B218-310158F24CF2}\n" +
                              L"splitter   : MPEG2Demultiplexer {AFB6C280-2C41-11D3-8A60-0000F81E0E4A}\n";
    EXPECT_EQ(listing.substr(0, head.size()), head);

    const std::wstring intro = L"\nInput filename has correct syntax.\n\nFiles that correspond to search pattern:\n";
    const std::wstring vetting = Vetting(listing);
    // Has to stop the test on a mismatch, since substr below throws if the text is shorter than
    // intro.
    ASSERT_EQ(vetting.substr(0, intro.size()), intro) << vetting;
    // One line per match, in the platform's order: compare as a set.
    std::vector<std::wstring> names;
    std::wistringstream lines(vetting.substr(intro.size()));
    for (std::wstring line; std::getline(lines, line);)
        names.push_back(line);
    // Upper case sorts before lower case, which puts vts_01_3.vob last.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"VTS_01_0.VOB", L"VTS_01_1.VOB", L"VTS_01_2.VOB", L"vts_01_3.vob"}));

    // Without --verbose: the names as given, no identifiers and no vetting.
    EXPECT_EQ(List({L"--list", in, L"out.mkv"}), L"input      : \"" + in +
                                                     L"\"\noutput     : \"out.mkv\"\nreader     : Spindra\n"
                                                     L"splitter   : MPEG2Demultiplexer\ntitle      : all\n"
                                                     L"all-streams: false\nscript-mode: false\n\n");
}

} // namespace
