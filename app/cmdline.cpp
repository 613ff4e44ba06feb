/*
 * Turns the argument vector into the settings of one run and prints the texts that need no
 * conversion. Parse hands the entries to ParseSwitch, which picks the long, short or slash parser;
 * these store settings in members and return how many entries they used, 0 for a positional
 * argument or a negative number for a rejection. Used entries rotate to the end, so the ones left
 * in front can supply file names that no switch gave. Help, version and listing wait until the
 * whole vector is read, so switch order does not matter. Stored file names point into the caller's
 * strings, which must stay alive.
 */
#include "app/cmdline.h"

#include <algorithm>
#include <cwchar>
#include <ostream>
#include <vector>

#include "common/classids.h"
#include "common/versionhandling.h"
#include "qev/com.h"
#include "qev/dshow.h"

namespace {

// Folds A to Z only and leaves other characters alone, so matching does not depend on the locale.
// That is enough here because the switch and filter names are plain ASCII.
wchar_t LowerAscii(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// Whether the typed text (len characters) is a prefix of word; a typed text longer than the
// word never is.
bool IsPrefix(const wchar_t* typed, std::size_t len, const wchar_t* word, bool ignoreCase)
{
    // This check also keeps word[i] in the loop below within the word.
    if (len > std::wcslen(word))
        return false;
    for (std::size_t i = 0; i < len; ++i) {
        wchar_t a = typed[i], b = word[i];
        if (ignoreCase ? LowerAscii(a) != LowerAscii(b) : a != b)
            return false;
    }
    // An empty typed text gets here too and counts as a prefix of everything, so callers must turn
    // away length 0 before they look a name up.
    return true;
}

// The typed text need not end at len, since a value may follow it after '=' or ':'. Comparing the
// lengths first keeps wmemcmp inside both strings.
bool IsExactly(const wchar_t* typed, std::size_t len, const wchar_t* word)
{
    return len == std::wcslen(word) && std::wmemcmp(typed, word, len) == 0;
}

// One accepted spelling of a filter and the class it stands for. Two rows may share a class, as
// the two spellings of Spindra do.
struct NamedClass {
    const wchar_t* name;
    const CLSID* clsid;
};

// LookupValue takes the first row that the typed text is a prefix of, so row order settles
// ambiguous abbreviations. Here "s" and "q" both give Spindra and "a" gives AsyncReader.
const NamedClass s_readers[] = {
    {L"SPINDRA", &CLSID_Spindra}, {L"Qev.SPINDRA", &CLSID_Spindra}, {L"AsyncReader", &CLSID_AsyncReader}};
// Both names begin with M, so "m" alone selects MMSPLITTER, the first row, although the default is
// the other one; "mp" is the shortest text that reaches MPEG2Demultiplexer.
const NamedClass s_splitters[] = {{L"MMSPLITTER", &CLSID_MMSPLITTER},
                                  {L"MPEG2Demultiplexer", &CLSID_MPEG2Demultiplexer}};

} // namespace

// The two class ids have no initializer in the class, so the defaults are set here. They must
// agree with the "(default)" marks in PrintUsage. The stream is held by reference and has to
// outlive this object.
CommandLine::CommandLine(std::wostream& out) : m_out(out), m_reader(CLSID_Spindra), m_splitter(CLSID_MPEG2Demultiplexer)
{
}

// Returns -1 so that a parser can print and reject in one return statement. The negative number
// travels up unchanged through ParseSwitch to Parse, which stops at once.
int CommandLine::Fail(const std::wstring& message) const
{
    m_out << message << std::endl;
    return -1;
}

int CommandLine::Parse(int argc, wchar_t** argv)
{
    // The switch parsers read their argument, and a value in the entry after it, through this
    // pointer. They therefore see the vector as reordered so far.
    m_argv = argv;
    if (argc <= 1) {
        PrintUsage();
        return 1;
    }
    int i = 1;
    // Counts the entries from i on that are not yet examined. It is needed because the used
    // switches gather behind them, and reading up to argc would parse those again.
    int remaining = argc - 1;
    while (remaining > 0) {
        // With "prog -i a out", the first call uses 2 entries and the rotation gives "prog out -i
        // a" with remaining 1. Next "out" returns 0, i becomes 2 and the loop ends with one
        // positional argument.
        int n = ParseSwitch(i, remaining);
        if (n < 0)
            return n;
        if (n == 0) {
            ++i;
            --remaining;
            continue;
        }
        // Taken switches move behind everything, so the positional arguments gather in front in
        // the order they were given.
        std::rotate(argv + i, argv + i + n, argv + argc);
        remaining -= n;
    }
    // The positional arguments now occupy argv[1] to argv[positional], and next walks over them. A
    // file name given by switch uses none, so with -i the first positional argument becomes the
    // output.
    const int positional = i - 1;
    int next = 1;

    // Help wins over version, and both win over missing file names and over the listing. A
    // rejected switch has already ended Parse above, so help is not printed after one.
    if (m_help) {
        PrintUsage();
        return 1;
    }
    if (m_version) {
        PrintVersion();
        return 1;
    }
    if (!m_input) {
        if (next > positional) {
            m_out << L"No input filename specified." << std::endl;
            return 1;
        }
        m_input = argv[next++];
    }
    // Comes before the test for a missing output so that listing titles works with an input alone.
    // It also wins over --list, which is looked at only further down.
    if (m_titles) {
        // Listing the titles needs only the input; an output name given too is not used.
        if (!m_output && next <= positional)
            m_output = argv[next++];
        if (next <= positional) {
            m_out << L"Too many command-line arguments." << std::endl;
            return 1;
        }
        return 0;
    }
    if (!m_output) {
        if (next > positional) {
            m_out << L"No output filename specified." << std::endl;
            return 1;
        }
        m_output = argv[next++];
    }
    if (next <= positional) {
        m_out << L"Too many command-line arguments." << std::endl;
        return 1;
    }
    // Tested only once both names are known, because PrintList builds strings from them and a null
    // pointer there would be undefined behaviour.
    if (m_list) {
        PrintList();
        return 1;
    }
    return 0;
}

// Returns the number of entries used, 1 or 2, or 0 for a positional argument, or a negative number
// after a rejection. The count must not exceed remaining, which includes the argument itself.
int CommandLine::ParseSwitch(int i, int remaining)
{
    const wchar_t* arg = m_argv[i];
    if (arg[0] == L'-')
        return arg[1] == L'-' ? ParseLongSwitch(i, remaining) : ParseShortSwitch(i, remaining);
    if (arg[0] == L'/') {
        // Paths use '/' here: an argument whose text before the first ':' holds a second '/' is
        // a path such as /home/a/VTS_01_1.VOB, not a switch.
        const wchar_t* colon = std::wcschr(arg, L':');
        const wchar_t* end = colon ? colon : arg + std::wcslen(arg);
        // Only the text before the first colon is searched, so that a path can be a value:
        // /input:/home/a.vob stays a switch, since "input" holds no slash.
        if (std::find(arg + 1, end, L'/') != end)
            return 0;
        return ParseSlashSwitch(i, remaining);
    }
    return 0;
}

// Returns 1 when the name is attached to the switch and 2 when it is the next entry. That next
// entry is taken whatever it begins with, so a name with a leading hyphen can be given this way.
int CommandLine::TakeFilename(const wchar_t* sep, int i, int remaining, bool input)
{
    // A reference to the pointer member, so the assignments below set m_input or m_output itself.
    // A repeated switch replaces the earlier name.
    const wchar_t*& slot = input ? m_input : m_output;
    if (sep) {
        if (sep[1] == L'\0')
            return Fail(input ? L"Empty value specified for input filename switch."
                              : L"Empty value specified for output filename switch.");
        slot = sep + 1;
        return 1;
    }
    // The switch itself counts as one, so a following value needs at least 2. Entries past the
    // unexamined ones are switches already used and must not be taken as values.
    if (remaining < 2)
        return Fail(input ? L"No filename specified for input switch." : L"No filename specified for output switch.");
    slot = m_argv[i + 1];
    return 2;
}

int CommandLine::TakeValue(const wchar_t* sep, int i, int remaining, bool reader)
{
    const wchar_t* value;
    int taken;
    if (sep) {
        value = sep + 1;
        taken = 1;
    } else {
        if (remaining < 2)
            return Fail(reader ? L"No value specified for reader switch." : L"No value specified for splitter switch.");
        value = m_argv[i + 1];
        taken = 2;
    }
    // LookupValue returns 0 on success, which would mean "positional" to Parse, so it is replaced
    // by the number of entries used. A negative result passes through.
    int hr = LookupValue(value, reader);
    return hr < 0 ? hr : taken;
}

// Stores the class of the first table row the value abbreviates, ignoring case. On failure the
// message is printed and the earlier choice stays as it was.
int CommandLine::LookupValue(const wchar_t* value, bool reader)
{
    if (value[0] == L'\0')
        return Fail(reader ? L"Empty value specified for reader switch."
                           : L"Empty value specified for splitter switch.");
    const std::size_t len = std::wcslen(value);
    if (reader) {
        for (const NamedClass& c : s_readers)
            if (IsPrefix(value, len, c.name, true)) {
                m_reader = *c.clsid;
                return 0;
            }
        return Fail(std::wstring(L"Unknown reader value: ") + value);
    }
    for (const NamedClass& c : s_splitters)
        if (IsPrefix(value, len, c.name, true)) {
            m_splitter = *c.clsid;
            return 0;
        }
    return Fail(std::wstring(L"Unknown splitter value: ") + value);
}

int CommandLine::SetTitle(const wchar_t* value)
{
    // Needed because the loop below would not run for an empty text, and the user would get the
    // message for a number out of range instead.
    if (value[0] == L'\0')
        return Fail(L"Empty value specified for title switch.");
    ULONG n = 0;
    for (const wchar_t* p = value; *p; ++p) {
        // Testing n before it grows keeps it at 999 or less, so a long row of digits cannot
        // overflow. "1000" is refused at its fourth digit, when n is 100.
        if (*p < L'0' || *p > L'9' || n > 99)
            return Fail(std::wstring(L"Invalid title number: ") + value + L"\nA title number is 1 to 99.");
        n = n * 10 + static_cast<ULONG>(*p - L'0');
    }
    // Catches what the loop lets through, such as "100" and "0". Zero must be refused because
    // m_title uses it for "no title chosen". Leading zeros are fine: "07" gives 7.
    if (n < 1 || n > 99)
        return Fail(std::wstring(L"Invalid title number: ") + value + L"\nA title number is 1 to 99.");
    m_title = n;
    return 0;
}

// Same counting as TakeFilename: 1 for an attached value, 2 for one in the next entry. An attached
// empty value, as in --title=, is refused by SetTitle.
int CommandLine::TakeTitle(const wchar_t* sep, int i, int remaining)
{
    if (sep) {
        const int r = SetTitle(sep + 1);
        return r < 0 ? r : 1;
    }
    if (remaining < 2)
        return Fail(L"No value specified for title switch.");
    const int r = SetTitle(m_argv[i + 1]);
    return r < 0 ? r : 2;
}

int CommandLine::ParseLongSwitch(int i, int remaining)
{
    const wchar_t* arg = m_argv[i];
    const wchar_t* name = arg + 2;
    const wchar_t* eq = std::wcschr(name, L'=');
    // The name ends at the first '=', so a value may contain further ones: --output=a=b names the
    // file "a=b".
    const std::size_t len = eq ? static_cast<std::size_t>(eq - name) : std::wcslen(name);
    if (len == 0)
        return Fail(L"Double-hyphen cannot stand alone as switch indicator.");

    // The order of these tests decides abbreviations: --t is title and --s is splitter, while --sc
    // falls through to script-mode. --titles is longer than "title", so it is no prefix of it and
    // reaches the flags. The five value switches must match in case, unlike most flags below.
    if (IsPrefix(name, len, L"input", false))
        return TakeFilename(eq, i, remaining, true);
    if (IsPrefix(name, len, L"output", false))
        return TakeFilename(eq, i, remaining, false);
    if (IsPrefix(name, len, L"reader", false))
        return TakeValue(eq, i, remaining, true);
    if (IsPrefix(name, len, L"splitter", false))
        return TakeValue(eq, i, remaining, false);
    if (IsPrefix(name, len, L"title", false))
        return TakeTitle(eq, i, remaining);

    // A switch without a value: the member it sets, an optional second member, and the message for
    // a value given anyway.
    struct Flag {
        const wchar_t* name;
        bool exact;
        bool* flag;
        bool* flag2;
        const wchar_t* noValue;
    };
    // Searched from the top, so --v and --ver mean version, and verbose needs at least --verb. A
    // new row can change what an existing abbreviation means.
    const Flag flags[] = {
        {L"script-mode", false, &m_scriptMode, nullptr, L"Script-mode switch does not accept a value."},
        {L"help", false, &m_help, nullptr, L"Help switch does not accept a value."},
        {L"?", true, &m_help, &m_verbose, L"Help switch does not accept a value."},
        {L"usage", false, &m_help, nullptr, L"Usage switch does not accept a value."},
        {L"list", false, &m_list, nullptr, L"List switch does not accept a value."},
        {L"version", false, &m_version, nullptr, L"Version switch does not accept a value."},
        {L"verbose", false, &m_verbose, nullptr, L"Verbose switch does not accept a value."},
        {L"titles", false, &m_titles, nullptr, L"Titles switch does not accept a value."},
        {L"all-streams", false, &m_allStreams, nullptr, L"All-streams switch does not accept a value."},
    };
    for (const Flag& f : flags) {
        if (f.exact ? !IsExactly(name, len, f.name) : !IsPrefix(name, len, f.name, true))
            continue;
        if (eq)
            return Fail(f.noValue);
        *f.flag = true;
        if (f.flag2)
            *f.flag2 = true;
        return 1;
    }
    return Fail(std::wstring(L"Unknown switch: ") + arg + L"\nUse --help to get usage info.");
}

int CommandLine::ParseShortSwitch(int i, int remaining)
{
    const wchar_t* arg = m_argv[i];
    // The first letter picks the switch and its case counts where the table has separate rows, as
    // for v and V. The letter may be spelled out, so -verb is measured against "version" and
    // refused with a hint.
    const wchar_t c = arg[1];
    if (c == L'\0')
        return Fail(L"Hyphen cannot stand alone as switch indicator.");
    const wchar_t* word = arg + 1;
    const std::size_t len = std::wcslen(word);
    const std::wstring unknown = std::wstring(L"Unknown switch: ") + arg;

    if (c == L'?') {
        if (len == 1) {
            m_help = true;
            return 1;
        }
        if (len == 2 && word[1] == L'?') {
            m_help = m_verbose = true;
            return 1;
        }
        return Fail(unknown + L"\nUse -? by itself to get usage info.");
    }

    const wchar_t* versionHint = L"\nIf version info was desired, specify the -v or --version switches.";
    const wchar_t* verboseHint = L"\nIf verbosity was desired, specify the -V or --verbose switches.";
    // What a first letter selects, the full word that the rest of the argument must abbreviate,
    // and the advice to print when it does not.
    struct Row {
        wchar_t lower, upper; // upper 0: only the lower-case letter selects the switch
        const wchar_t* word;
        std::wstring hint;
    };
    const Row rows[] = {
        {L'h', L'H', L"help", L"\nIf help info was desired, specify the -h or --help switches."},
        {L'u', L'U', L"usage", L"\nIf usage info was desired, specify the -u or --usage switches."},
        {L'l', L'L', L"list", L"\nIf list info was desired, specify the -l or --list switches."},
        {L'r', L'R', L"reader", L"\nUse -r or --reader to specify reader filter."},
        {L's', L'S', L"splitter", L"\nUse -s or --splitter to specify splitter filter."},
        {L'i', 0, L"input", L"\nUse -i or --input to specify input filename."},
        {L'o', 0, L"output", L"\nUse -o or --output to specify output filename."},
        {L'v', 0, L"version", std::wstring(versionHint) + verboseHint},
        {L'V', 0, L"verbose", std::wstring(verboseHint) + versionHint},
        {L't', 0, L"title", L"\nUse -t or --title to convert one title, -T or --titles to list them."},
        {L'T', 0, L"titles", L"\nUse -T or --titles to list the titles, -t or --title to convert one."},
        {L'a', L'A', L"all-streams", L"\nUse -a or --all-streams to convert every sound and subpicture stream."},
    };
    const Row* row = nullptr;
    for (const Row& r : rows)
        if (c == r.lower || (r.upper && c == r.upper)) {
            row = &r;
            break;
        }
    if (!row)
        return Fail(unknown + L"\nUse -h to get usage info.");
    // -titles spelled out with the lower-case letter lists the titles.
    if (row->lower == L't' && len > 5 && IsPrefix(word, len, L"titles", true)) {
        m_titles = true;
        return 1;
    }
    // Short switches take no attached value: -t5 fails here, because "t5" is no prefix of "title".
    // The number has to be the next entry.
    if (len > 1 && !IsPrefix(word, len, row->word, true))
        return Fail(unknown + row->hint);

    // Switching on the row's lower member makes -H act as -h, while v and V, or t and T, stay
    // apart because each has a row of its own.
    switch (row->lower) {
    case L'h':
    case L'u':
        m_help = true;
        return 1;
    case L'l':
        m_list = true;
        return 1;
    case L'v':
        m_version = true;
        return 1;
    case L'V':
        m_verbose = true;
        return 1;
    case L'T':
        m_titles = true;
        return 1;
    case L'a':
        m_allStreams = true;
        return 1;
    case L't':
        return TakeTitle(nullptr, i, remaining);
    case L'i':
    case L'o':
        if (remaining < 2)
            return Fail(row->lower == L'i' ? L"No value specified for input filename switch."
                                           : L"No value specified for output filename switch.");
        (row->lower == L'i' ? m_input : m_output) = m_argv[i + 1];
        return 2;
    default: // reader, splitter
        return TakeValue(nullptr, i, remaining, row->lower == L'r');
    }
}

int CommandLine::ParseSlashSwitch(int i, int remaining)
{
    const wchar_t* arg = m_argv[i];
    const wchar_t* name = arg + 1;
    // Cut at the first colon only, so a value may hold more of them, as in /input:C:\a.vob.
    const wchar_t* colon = std::wcschr(name, L':');
    const std::size_t len = colon ? static_cast<std::size_t>(colon - name) : std::wcslen(name);
    if (len == 0)
        return Fail(L"Slash cannot stand alone as switch indicator.");

    // As in the long form, title is tried before titles and splitter before script-mode. Case is
    // ignored from reader on, so /T asks for a title number here, whereas -T lists the titles.
    if (IsPrefix(name, len, L"input", false))
        return TakeFilename(colon, i, remaining, true);
    if (IsPrefix(name, len, L"output", false))
        return TakeFilename(colon, i, remaining, false);
    if (IsPrefix(name, len, L"reader", true))
        return TakeValue(colon, i, remaining, true);
    if (IsPrefix(name, len, L"splitter", true))
        return TakeValue(colon, i, remaining, false);
    if (IsPrefix(name, len, L"title", true))
        return TakeTitle(colon, i, remaining);

    auto flag = [&](bool& f, const wchar_t* noValue, bool verbose = false) {
        if (colon)
            return Fail(noValue);
        f = true;
        if (verbose)
            m_verbose = true;
        return 1;
    };
    if (IsPrefix(name, len, L"script-mode", true))
        return flag(m_scriptMode, L"Script-mode option does not accept a value.");
    if (IsPrefix(name, len, L"list", true))
        return flag(m_list, L"List option does not accept a value.");
    if (IsExactly(name, len, L"?") || IsPrefix(name, len, L"help", true))
        return flag(m_help, L"Help option does not accept a value.");
    if (IsExactly(name, len, L"??"))
        return flag(m_help, L"Help option does not accept a value.", true);
    if (IsPrefix(name, len, L"usage", true))
        return flag(m_help, L"Usage option does not accept a value.");
    if (IsPrefix(name, len, L"titles", true))
        return flag(m_titles, L"Titles option does not accept a value.");
    if (IsPrefix(name, len, L"all-streams", true))
        return flag(m_allStreams, L"All-streams option does not accept a value.");

    const std::wstring unknown = std::wstring(L"Unknown switch: ") + arg;
    const wchar_t* versionHint = L"If version info was desired, specify the /v[ersion] switch.";
    const wchar_t* verboseHint = L"If verbosity was desired, specify the /V[erbose] switch.";
    // Here the case of the first letter decides between the two words and the rest is compared
    // without case: /vERS is version and /V is verbose, but /Version is refused with both hints.
    if (name[0] == L'v') {
        if (IsPrefix(name, len, L"version", true))
            return flag(m_version, L"Version option does not accept a value.");
        return Fail(unknown + L"\n" + versionHint + L"\n" + verboseHint);
    }
    if (name[0] == L'V') {
        if (IsPrefix(name, len, L"verbose", true))
            return flag(m_verbose, L"Verbose option does not accept a value.");
        return Fail(unknown + L"\n" + verboseHint + L"\n" + versionHint);
    }
    return Fail(unknown + L"\nUse /help to get usage info.");
}

void CommandLine::PrintUsage() const
{
    m_out << L"usage: Torvane <opts> <args>\n"
          << L"  -i, --input       input filename\n"
          << L"  -o, --output      output filename\n"
          << L"  -r, --reader      reader identifier\n"
          << L"  -s, --splitter    splitter identifier\n"
          << L"  -t, --title       convert only this title of the disc\n"
          << L"  -T, --titles      list the disc's titles, but do not run app\n"
          << L"  -a, --all-streams convert every sound and subpicture stream\n"
          << L"  --script-mode     print progress in script-friendly way\n"
          << L"  -l, --list        print switch values, but do not run app\n"
          << L"  -v, --version     print version information\n"
          << L"  -V, --verbose     print verbose list or usage info\n"
          << L"  -?, -h, --help    print usage\n"
          << L"  -??, --?          print verbose usage\n";
    // Parse prints usage after reading all switches, so -V counts even when it follows -h. With no
    // arguments at all only the short text appears.
    if (m_verbose) {
        m_out << L"\n"
              << L"The possible values for --reader are:\n"
              << L" Spindra (default)\n"
              << L" AsyncReader\n"
              << L"\n"
              << L"The possible values for --splitter are:\n"
              << L" MPEG2Demultiplexer (default)\n"
              << L" MMSPLITTER\n"
              << L"\n"
              << L"The values listed above are case-insensitive, and may\n"
              << L"be abbreviated.\n"
              << L"\n"
              << L"The input and output filenames must each be specified,\n"
              << L"as either a switch value or as a command-line argument.\n"
              << L"\n"
              << L"Note that the order of appearance of switches and arguments\n"
              << L"on the command line does not matter.\n"
              << L"\n"
              << L"Switches may also be specified using Windows-style syntax,\n"
              << L"using a forward slash for the switch.\n";
    }
    m_out << std::endl;
}

void CommandLine::PrintVersion() const
{
    m_out << L"Torvane ";
    WriteVersion(m_out);
    m_out << std::endl;
}

std::wstring CommandLine::FullPathName(const wchar_t* name)
{
    // Room for the classic Windows path limit of 260 characters and a terminator. Longer paths are
    // handled by the loop, which grows the buffer to 523, then 1047 and so on.
    std::vector<wchar_t> buf(261);
    for (;;) {
        LPWSTR part = nullptr;
        DWORD n = GetFullPathNameW(name, static_cast<DWORD>(buf.size()), buf.data(), &part);
        if (n == 0)
            return name;
        // On success the call returns the length without the terminator, which is less than the
        // buffer size. When the buffer is too small it returns the size it needs, so a result not
        // below the size means another round.
        if (n < buf.size())
            return std::wstring(buf.data(), n);
        buf.assign(2 * buf.size() + 1, 0);
    }
}

std::wstring CommandLine::GuidString(const CLSID& clsid)
{
    // A GUID in braces has 32 digits, 4 hyphens and 2 braces, 38 characters in all, and the
    // terminator makes 39. StringFromGUID2 counts the terminator in its result, so the string is
    // built from 38.
    wchar_t buf[39];
    int n = StringFromGUID2(clsid, buf, 39);
    return n == 39 ? std::wstring(buf, 38) : std::wstring();
}

void CommandLine::PrintList() const
{
    // Both names must be set, which Parse ensures before it calls this. The verbose form shows
    // what a relative name resolves to.
    const std::wstring input = m_verbose ? FullPathName(m_input) : std::wstring(m_input);
    const std::wstring output = m_verbose ? FullPathName(m_output) : std::wstring(m_output);
    m_out << L"input      : \"" << input << L"\"\n";
    m_out << L"output     : \"" << output << L"\"\n";
    // The class ids come from the defaults and the two tables, so whatever is not AsyncReader is
    // Spindra. A third reader would need its own name here as well as a table row.
    m_out << L"reader     : " << (m_reader == CLSID_AsyncReader ? L"AsyncReader" : L"Spindra");
    if (m_verbose)
        m_out << L" " << GuidString(m_reader);
    m_out << L"\nsplitter   : " << (m_splitter == CLSID_MMSPLITTER ? L"MMSPLITTER" : L"MPEG2Demultiplexer");
    if (m_verbose)
        m_out << L" " << GuidString(m_splitter);
    m_out << L"\ntitle      : ";
    if (m_title)
        m_out << m_title;
    else
        m_out << L"all";
    m_out << L"\nall-streams: " << std::boolalpha << m_allStreams;
    // The stream is shared with the rest of the program, so the true/false format is switched off
    // again after the second flag.
    m_out << L"\nscript-mode: " << m_scriptMode << std::noboolalpha << L"\n";
    if (m_verbose)
        VetInput();
    m_out << std::endl;
}
