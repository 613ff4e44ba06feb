// Torvane's command line as a table of argument vectors and the exact text and result each gives.
#include <sstream>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "common/classids.h"
#include "qev/com.h"
#include "qev/dshow.h"
#include "qev/versioninfo.h"
#include "testsupport.h"

// The version line reads the running program's own record.
QEV_VERSION_INFO()

namespace {

// The switch list that plain and verbose help share, spelled out in full so that a changed space
// or line break in the program's text fails the comparison. It stops after the last switch; the
// closing blank line is added below. The table also expects --usage and -U to print this text,
// although the list does not mention them.
const std::wstring kUsage = L"usage: Torvane <opts> <args>\n"
                            L"  -i, --input       input filename\n"
                            L"  -o, --output      output filename\n"
                            L"  -r, --reader      reader identifier\n"
                            L"  -s, --splitter    splitter identifier\n"
                            L"  -t, --title       convert only this title of the disc\n"
                            L"  -T, --titles      list the disc's titles, but do not run app\n"
                            L"  -a, --all-streams convert every sound and subpicture stream\n"
                            L"  --script-mode     print progress in script-friendly way\n"
                            L"  -l, --list        print switch values, but do not run app\n"
                            L"  -v, --version     print version information\n"
                            L"  -V, --verbose     print verbose list or usage info\n"
                            L"  -?, -h, --help    print usage\n"
                            L"  -??, --?          print verbose usage\n";

// Starts with a line break to leave a blank line after the switch list. The two values marked as
// default here are the ones the second test expects when a command line names no reader or
// splitter.
const std::wstring kVerboseTail = L"\n"
                                  L"The possible values for --reader are:\n"
                                  L" Spindra (default)\n"
                                  L" AsyncReader\n"
                                  L"\n"
                                  L"The possible values for --splitter are:\n"
                                  L" MPEG2Demultiplexer (default)\n"
                                  L" MMSPLITTER\n"
                                  L"\n"
                                  L"The values listed above are case-insensitive, and may\n"
                                  L"be abbreviated.\n"
                                  L"\n"
                                  L"The input and output filenames must each be specified,\n"
                                  L"as either a switch value or as a command-line argument.\n"
                                  L"\n"
                                  L"Note that the order of appearance of switches and arguments\n"
                                  L"on the command line does not matter.\n"
                                  L"\n"
                                  L"Switches may also be specified using Windows-style syntax,\n"
                                  L"using a forward slash for the switch.\n";

// Both help texts end in one blank line, which is added here so that the verbose tail can be put
// in between.
const std::wstring kPlain = kUsage + L"\n";
const std::wstring kVerbose = kUsage + kVerboseTail + L"\n";

// What one Parse call left behind, held as copies, because the CommandLine, its stream and the
// argument strings all end with ParseArgs. The tables expect a result of 0 for a command line to
// run with, 1 when usage, version or a listing was printed or the count of file names is wrong,
// and -1 for a rejected switch or value.
struct Parsed {
    int result;
    std::wstring output;
    std::wstring input, outputName; // "(null)" when not set
    CLSID reader, splitter;
    bool scriptMode;
};

// Runs one command line through a new CommandLine, so no row can be affected by the one before it.
// The arguments are laid out as a C main function receives them: {"-v"} becomes a count of 2 and
// the array "Torvane", "-v", null.
Parsed ParseArgs(const std::vector<std::wstring>& args)
{
    // The program name has to fill the first slot, or the first argument under test would land
    // there. An empty row therefore still gives a count of 1, and the table expects usage for it.
    std::vector<std::wstring> store = {L"Torvane"};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<wchar_t*> argv;
    // The pointers lead into the strings of store, so store must be complete before this loop and
    // must not change until Parse and the getters are done: growing it could move the strings. The
    // loop variable has to be a reference, since a copy would die at the end of each pass.
    for (auto& s : store)
        argv.push_back(s.data());
    // Closes the array as C requires. It is left out of the count, which comes from store.
    argv.push_back(nullptr);
    std::wostringstream out;
    CommandLine cmd(out);
    Parsed p;
    p.result = cmd.Parse(static_cast<int>(store.size()), argv.data());
    p.output = out.str();
    // A null pointer must not reach the wstring, so it is replaced by a visible text. This also
    // keeps a name never given apart from one given as empty, which the row with --input followed
    // by an empty argument depends on.
    p.input = cmd.GetInputFilename() ? cmd.GetInputFilename() : L"(null)";
    p.outputName = cmd.GetOutputFilename() ? cmd.GetOutputFilename() : L"(null)";
    p.reader = cmd.GetReader();
    p.splitter = cmd.GetSplitter();
    p.scriptMode = cmd.ScriptMode();
    return p;
}

// A row for a command line that ends in printed text; the program name is left out of args because
// ParseArgs adds it.
struct TextCase {
    std::vector<std::wstring> args;
    int result;
    std::wstring output;
};

// Pins down the wording as well as the outcome, since the text depends on how a switch was
// written. A value on --list is refused by a "switch", on /list by an "option". With a single
// hyphen the case of the letter decides: -v prints the version, while -V with -h gives verbose
// usage. Longer forms may be cut short, so --ver means version and --verb means verbose. Help goes
// before version: -v with -h prints usage alone.
TEST(CommandLine, PrintsExactTextsAndResults)
{
    // These two begin with a line break because they are appended directly to the "Unknown switch"
    // line. Both appear for a misspelt v switch, and the typed letter sets the order: -verbose
    // puts the version hint first, -Vers the verbosity hint.
    const std::wstring hintV = L"\nIf version info was desired, specify the -v or --version switches.";
    const std::wstring hintVerb = L"\nIf verbosity was desired, specify the -V or --verbose switches.";
    // The slash forms carry no leading break, so the rows for /vx and /Vx add it themselves. The
    // order follows the typed letter here too.
    const std::wstring slashV = L"If version info was desired, specify the /v[ersion] switch.";
    const std::wstring slashVerb = L"If verbosity was desired, specify the /V[erbose] switch.";
    // A missing value and an empty one are different errors: -r at the end of the line gives "No
    // value specified", -r followed by an empty argument gives "Empty value specified". For file
    // names the long form has its own wording, so --input alone reports "No filename specified"
    // while -i alone reports "No value specified". Listing does not excuse missing names: --list
    // by itself still asks for an input file.
    const TextCase cases[] = {
        // usage and version
        {{}, 1, kPlain},
        {{L"-h"}, 1, kPlain},
        {{L"-?"}, 1, kPlain},
        {{L"--help"}, 1, kPlain},
        {{L"/help"}, 1, kPlain},
        {{L"--usage"}, 1, kPlain},
        {{L"-U"}, 1, kPlain},
        {{L"-HE"}, 1, kPlain},
        {{L"/?"}, 1, kPlain},
        {{L"-??"}, 1, kVerbose},
        {{L"--?"}, 1, kVerbose},
        {{L"/??"}, 1, kVerbose},
        {{L"-V", L"-h"}, 1, kVerbose},
        {{L"-Verbose", L"-h"}, 1, kVerbose},
        {{L"--verb", L"--help"}, 1, kVerbose},
        {{L"-v", L"-h"}, 1, kPlain},
        {{L"-v"}, 1, L"Torvane 1.0.4.0\n"},
        {{L"--ver"}, 1, L"Torvane 1.0.4.0\n"},
        {{L"/v"}, 1, L"Torvane 1.0.4.0\n"},
        // file names
        {{L"--list"}, 1, L"No input filename specified.\n"},
        {{L"in.vob"}, 1, L"No output filename specified.\n"},
        {{L"a", L"b", L"c"}, 1, L"Too many command-line arguments.\n"},
        {{L"-l", L"in.vob", L"out.mkv"},
         1,
         L"input      : \"in.vob\"\noutput     : \"out.mkv\"\nreader     : Spindra\nsplitter   : "
         L"MPEG2Demultiplexer\ntitle      : all\nall-streams: false\nscript-mode: false\n\n"},
        {{L"--script-mode", L"-r", L"a", L"-s", L"mm", L"-l", L"-i", L"x.vob", L"-o", L"y.mkv"},
         1,
         L"input      : \"x.vob\"\noutput     : \"y.mkv\"\nreader     : AsyncReader\nsplitter   : "
         L"MMSPLITTER\ntitle      : all\nall-streams: false\nscript-mode: true\n\n"},
        // every stream: three forms, spelled out or short, and no value taken
        {{L"-a", L"-l", L"in.vob", L"out.mkv"},
         1,
         L"input      : \"in.vob\"\noutput     : \"out.mkv\"\nreader     : Spindra\nsplitter   : "
         L"MPEG2Demultiplexer\ntitle      : all\nall-streams: true\nscript-mode: false\n\n"},
        {{L"--ALL-STREAMS", L"/all", L"-All", L"-l", L"in.vob", L"out.mkv"},
         1,
         L"input      : \"in.vob\"\noutput     : \"out.mkv\"\nreader     : Spindra\nsplitter   : "
         L"MPEG2Demultiplexer\ntitle      : all\nall-streams: true\nscript-mode: false\n\n"},
        {{L"--all-streams=yes"}, -1, L"All-streams switch does not accept a value.\n"},
        {{L"/all-streams:yes"}, -1, L"All-streams option does not accept a value.\n"},
        {{L"-ax"}, -1, L"Unknown switch: -ax\nUse -a or --all-streams to convert every sound and subpicture stream.\n"},
        // rejections
        {{L"-I", L"x"}, -1, L"Unknown switch: -I\nUse -h to get usage info.\n"},
        {{L"-x", L"-h"}, -1, L"Unknown switch: -x\nUse -h to get usage info.\n"},
        {{L"--INPUT=x"}, -1, L"Unknown switch: --INPUT=x\nUse --help to get usage info.\n"},
        {{L"--bogus"}, -1, L"Unknown switch: --bogus\nUse --help to get usage info.\n"},
        {{L"/Input:x"}, -1, L"Unknown switch: /Input:x\nUse /help to get usage info.\n"},
        {{L"-verbose"}, -1, L"Unknown switch: -verbose" + hintV + hintVerb + L"\n"},
        {{L"-Vers"}, -1, L"Unknown switch: -Vers" + hintVerb + hintV + L"\n"},
        {{L"-hx"}, -1, L"Unknown switch: -hx\nIf help info was desired, specify the -h or --help switches.\n"},
        {{L"-usagex"},
         -1,
         L"Unknown switch: -usagex\nIf usage info was desired, specify the -u or --usage switches.\n"},
        {{L"-lx"}, -1, L"Unknown switch: -lx\nIf list info was desired, specify the -l or --list switches.\n"},
        {{L"-rx"}, -1, L"Unknown switch: -rx\nUse -r or --reader to specify reader filter.\n"},
        {{L"-sx"}, -1, L"Unknown switch: -sx\nUse -s or --splitter to specify splitter filter.\n"},
        {{L"-ix"}, -1, L"Unknown switch: -ix\nUse -i or --input to specify input filename.\n"},
        {{L"-ox"}, -1, L"Unknown switch: -ox\nUse -o or --output to specify output filename.\n"},
        {{L"-?x"}, -1, L"Unknown switch: -?x\nUse -? by itself to get usage info.\n"},
        {{L"-???"}, -1, L"Unknown switch: -???\nUse -? by itself to get usage info.\n"},
        {{L"/vx"}, -1, L"Unknown switch: /vx\n" + slashV + L"\n" + slashVerb + L"\n"},
        {{L"/Vx"}, -1, L"Unknown switch: /Vx\n" + slashVerb + L"\n" + slashV + L"\n"},
        {{L"/bogus"}, -1, L"Unknown switch: /bogus\nUse /help to get usage info.\n"},
        {{L"--"}, -1, L"Double-hyphen cannot stand alone as switch indicator.\n"},
        {{L"--=x"}, -1, L"Double-hyphen cannot stand alone as switch indicator.\n"},
        {{L"-"}, -1, L"Hyphen cannot stand alone as switch indicator.\n"},
        {{L"/"}, -1, L"Slash cannot stand alone as switch indicator.\n"},
        {{L"/:x"}, -1, L"Slash cannot stand alone as switch indicator.\n"},
        {{L"--input="}, -1, L"Empty value specified for input filename switch.\n"},
        {{L"--output="}, -1, L"Empty value specified for output filename switch.\n"},
        {{L"/input:"}, -1, L"Empty value specified for input filename switch.\n"},
        {{L"--input"}, -1, L"No filename specified for input switch.\n"},
        {{L"/output"}, -1, L"No filename specified for output switch.\n"},
        {{L"-i"}, -1, L"No value specified for input filename switch.\n"},
        {{L"-o"}, -1, L"No value specified for output filename switch.\n"},
        {{L"-r", L""}, -1, L"Empty value specified for reader switch.\n"},
        {{L"--reader="}, -1, L"Empty value specified for reader switch.\n"},
        {{L"/splitter:"}, -1, L"Empty value specified for splitter switch.\n"},
        {{L"-r"}, -1, L"No value specified for reader switch.\n"},
        {{L"--splitter"}, -1, L"No value specified for splitter switch.\n"},
        {{L"--reader=x"}, -1, L"Unknown reader value: x\n"},
        {{L"-r", L"spindrax"}, -1, L"Unknown reader value: spindrax\n"},
        {{L"/splitter:mpx"}, -1, L"Unknown splitter value: mpx\n"},
        {{L"--list=1"}, -1, L"List switch does not accept a value.\n"},
        {{L"/list:1"}, -1, L"List option does not accept a value.\n"},
        {{L"--script-mode="}, -1, L"Script-mode switch does not accept a value.\n"},
        {{L"/script-mode:1"}, -1, L"Script-mode option does not accept a value.\n"},
        {{L"--help=1"}, -1, L"Help switch does not accept a value.\n"},
        {{L"--?=1"}, -1, L"Help switch does not accept a value.\n"},
        {{L"/??:1"}, -1, L"Help option does not accept a value.\n"},
        {{L"--usage=1"}, -1, L"Usage switch does not accept a value.\n"},
        {{L"/usage:1"}, -1, L"Usage option does not accept a value.\n"},
        {{L"--version=1"}, -1, L"Version switch does not accept a value.\n"},
        {{L"/ver:1"}, -1, L"Version option does not accept a value.\n"},
        {{L"--verbose=1"}, -1, L"Verbose switch does not accept a value.\n"},
        {{L"/Verb:1"}, -1, L"Verbose option does not accept a value.\n"},
    };
    for (const TextCase& c : cases) {
        // Names the row in a failure message. The brackets keep empty arguments visible: -r with
        // an empty value shows as [-r][].
        std::wstring line;
        for (auto& a : c.args)
            line += L"[" + a + L"]";
        const Parsed p = ParseArgs(c.args);
        // EXPECT rather than ASSERT, so a failing row shows both result and text and the remaining
        // rows still run.
        EXPECT_EQ(p.result, c.result) << line;
        EXPECT_EQ(p.output, c.output) << line;
    }
}

// A row for an accepted command line. It has no result or text field, because the loop demands 0
// and silence of every row.
struct ValueCase {
    std::vector<std::wstring> args;
    std::wstring input, output;
    CLSID reader, splitter;
    bool scriptMode;
};

// Covers how arguments are shared out. A switch that needs a value takes the next argument
// whatever it looks like, so -i followed by -x makes "-x" the input name. Arguments left over fill
// whichever name is still unset, input first: after -o out.mkv, in.vob becomes the input. An input
// given as empty counts as set, so the out.mkv that follows it becomes the output.
TEST(CommandLine, TakesNamesAndValuesInAnyOrder)
{
    // S and D are the defaults, so they also stand in rows that name no reader or splitter.
    const CLSID S = CLSID_Spindra, A = CLSID_AsyncReader, D = CLSID_MPEG2Demultiplexer, M = CLSID_MMSPLITTER;
    // Values may be shortened and ignore case. "m" begins both splitter names and is expected to
    // give MMSPLITTER, while "MP" fits only MPEG2Demultiplexer. When a switch is repeated the last
    // one counts: -r a followed by /reader:spin ends with Spindra. --SCRIPT-MODE takes no value,
    // so the "a" after it remains a file name.
    const ValueCase cases[] = {
        {{L"in.vob", L"out.mkv"}, L"in.vob", L"out.mkv", S, D, false},
        {{L"in.vob", L"-o", L"out.mkv"}, L"in.vob", L"out.mkv", S, D, false},
        {{L"-o", L"out.mkv", L"in.vob"}, L"in.vob", L"out.mkv", S, D, false},
        {{L"--output=o.mkv", L"--input", L"i.vob"}, L"i.vob", L"o.mkv", S, D, false},
        {{L"/input:i.vob", L"/output", L"o.mkv"}, L"i.vob", L"o.mkv", S, D, false},
        {{L"--input", L"", L"out.mkv"}, L"", L"out.mkv", S, D, false},
        {{L"-i", L"-x", L"out.mkv"}, L"-x", L"out.mkv", S, D, false},
        {{L"--SCRIPT-MODE", L"a", L"b"}, L"a", L"b", S, D, true},
        {{L"/sc", L"a", L"b"}, L"a", L"b", S, D, true},
        {{L"/SPLITTER:mm", L"a", L"b"}, L"a", L"b", S, M, false},
        {{L"-s", L"m", L"a", L"b"}, L"a", L"b", S, M, false},
        {{L"--s=MP", L"a", L"b"}, L"a", L"b", S, D, false},
        {{L"-S", L"mpeg2demultiplexer", L"a", L"b"}, L"a", L"b", S, D, false},
        {{L"-r", L"a", L"x", L"y"}, L"x", L"y", A, D, false},
        {{L"--reader", L"asyncREADER", L"x", L"y"}, L"x", L"y", A, D, false},
        {{L"-r", L"a", L"/reader:spin", L"x", L"y"}, L"x", L"y", S, D, false},
        {{L"--reader=S", L"x", L"y"}, L"x", L"y", S, D, false},
        {{L"--reader=qev.spin", L"x", L"y"}, L"x", L"y", S, D, false},
        // An argument whose text before any ':' holds a second '/' is a path.
        {{L"/home/a/VTS_01_1.VOB", L"/tmp/out.mkv"}, L"/home/a/VTS_01_1.VOB", L"/tmp/out.mkv", S, D, false},
        {{L"-o", L"/x/y:z.mkv", L"/a/b/c"}, L"/a/b/c", L"/x/y:z.mkv", S, D, false},
    };
    for (const ValueCase& c : cases) {
        std::wstring line;
        for (auto& a : c.args)
            line += L"[" + a + L"]";
        const Parsed p = ParseArgs(c.args);
        EXPECT_EQ(p.result, 0) << line;
        // An accepted command line must print nothing, so a stray message fails the row even if
        // every value is right.
        EXPECT_EQ(p.output, L"") << line;
        EXPECT_EQ(p.input, c.input) << line;
        EXPECT_EQ(p.outputName, c.output) << line;
        // EXPECT_TRUE reports only that the comparison was false, so the row label is what leads
        // to the failing case.
        EXPECT_TRUE(p.reader == c.reader) << line;
        EXPECT_TRUE(p.splitter == c.splitter) << line;
        EXPECT_EQ(p.scriptMode, c.scriptMode) << line;
    }
}

} // namespace
