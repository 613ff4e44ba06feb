// PlaybackApp: creates the Fontar source filter by its ProgID, loads the file, lets the graph
// builder render every output pin (decoders and renderers are the platform's business) and runs
// the graph on its reference clock, so playback goes in real time, until it completes, Ctrl+C
// (or q, or Escape) stops it or a filter aborts it. The tracks the source leaves out are printed
// one line each before playback. On a terminal a status line shows the position and the keys
// pause and seek (PlayerControl); without one it plays as it is. Everything runs on the main
// thread, which pumps its message queue because the graph has no thread of its own.
#pragma once

#include <iosfwd>

#include "common/comptr.h"
#include "qev/dshow.h"

class PlaybackApp {
public:
    // hQuit: signalled by the console control handler on Ctrl+C (not owned).
    PlaybackApp(HANDLE hQuit, std::wostream& out);
    ~PlaybackApp();
    PlaybackApp(const PlaybackApp&) = delete;
    PlaybackApp& operator=(const PlaybackApp&) = delete;

    // The process exit code: 0 played to the end (or stopped by Ctrl+C), 1 nothing played or
    // playback failed.
    int Execute(int argc, wchar_t** argv);

private:
    int ParseArgs(int argc, wchar_t** argv);
    // 0 when the graph is built and at least one pin rendered, 1 after printing why not.
    int BuildGraph();
    // 0 after completion, a user abort or Ctrl+C; 1 when the graph would not run or a filter
    // aborted playback.
    int RunGraph();
    // The platform's text for hr and its code, on one line.
    void ReportFailure(HRESULT hr);
    // The source's notes (the tracks it leaves out), one line each.
    void PrintSourceNotes(IBaseFilter* pSource);

    const HANDLE m_hQuit;
    std::wostream& m_out;
    const wchar_t* m_filename = nullptr; // points into the argument vector
    Qev::ComPtr<IFilterGraph> m_pGraph;
    Qev::ComPtr<IBaseFilter> m_pSource; // the source filter, once the graph is built
};
