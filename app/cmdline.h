// Torvane's command line: the two file names, the reader and splitter to use and a few flags,
// taken from the argument vector in three switch forms (--name[=value], -x, /name[:value]).
// Also prints what Torvane prints without converting: usage, version line and the listing.
#pragma once

#include <iosfwd>
#include <string>

#include "qev/wintypes.h"

class CommandLine {
public:
    // All text goes to out (the program's one wide console stream).
    explicit CommandLine(std::wostream& out);

    // 0: run the conversion; 1: done without converting (information printed or a file name
    // missing or surplus); -1: a switch was rejected and its message printed.
    // Reorders argv in place: switches go to the end, positional arguments stay in front.
    int Parse(int argc, wchar_t** argv);

    const wchar_t* GetInputFilename() const { return m_input; }
    const wchar_t* GetOutputFilename() const { return m_output; }
    const CLSID& GetReader() const { return m_reader; }
    const CLSID& GetSplitter() const { return m_splitter; }
    bool ScriptMode() const { return m_scriptMode; }
    // The disc title to convert, 0 for the whole title set as it lies.
    ULONG GetTitle() const { return m_title; }
    // The disc's titles are to be listed instead of converting (Parse then returns 0 with only
    // the input known).
    bool ListTitles() const { return m_titles; }
    // Every sound and subpicture stream of the title becomes a track (else the first of each
    // kind the conversion takes).
    bool AllStreams() const { return m_allStreams; }

    void PrintUsage() const;
    void PrintVersion() const;
    void PrintList() const;

private:
    int ParseSwitch(int i, int remaining);
    int ParseLongSwitch(int i, int remaining);
    int ParseShortSwitch(int i, int remaining);
    int ParseSlashSwitch(int i, int remaining);

    // A value switch of the long or slash form; sep is '=' or ':' (null when there is none).
    int TakeFilename(const wchar_t* sep, int i, int remaining, bool input);
    int TakeValue(const wchar_t* sep, int i, int remaining, bool reader);
    int LookupValue(const wchar_t* value, bool reader);
    int TakeTitle(const wchar_t* sep, int i, int remaining);
    int SetTitle(const wchar_t* value);
    int Fail(const std::wstring& message) const;

    // Part of the verbose listing: whether the input follows the VTS_tt_n.VOB scheme and which
    // files of its set exist.
    void VetInput() const;

    static std::wstring FullPathName(const wchar_t* name);
    static std::wstring GuidString(const CLSID& clsid);

    std::wostream& m_out;
    wchar_t** m_argv = nullptr;
    bool m_help = false;
    bool m_list = false;
    bool m_version = false;
    const wchar_t* m_input = nullptr;
    const wchar_t* m_output = nullptr;
    CLSID m_reader;
    CLSID m_splitter;
    bool m_scriptMode = false;
    bool m_verbose = false;
    ULONG m_title = 0;
    bool m_titles = false;
    bool m_allStreams = false;
};
