// ConversionApp: builds the graph reader -> splitter -> Plaitor muxer -> File Writer, runs it on
// this thread while printing the position reached, and tears it down. Everything here runs on
// the main thread, which pumps its message queue because the graph has no thread of its own.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "app/notes.h"
#include "app/outputfile.h"
#include "common/comptr.h"
#include "common/discinfo.h"
#include "common/graphutil.h"
#include "qev/dshow.h"

class ConversionApp {
public:
    // hQuit: signalled by the console control handler on Ctrl+C (not owned).
    ConversionApp(HANDLE hQuit, std::wostream& out);
    ~ConversionApp();
    ConversionApp(const ConversionApp&) = delete;
    ConversionApp& operator=(const ConversionApp&) = delete;

    // The process exit code: 0 converted (or stopped by Ctrl+C), 1 nothing converted or the
    // conversion failed, -1 a switch was rejected.
    int Execute(int argc, wchar_t** argv);

private:
    // Prints the disc's titles (--titles); 1, as every listing.
    int ListTitles();
    // 0 when the graph is complete, 1 after printing why it is not.
    int BuildGraph();
    // A splitter output connected to the muxer beside the video, and the muxer input it feeds.
    struct Track {
        Qev::ComPtr<IPin> demuxPin;
        std::wstring muxPin;
    };
    // --all-streams: connects every sound and subpicture output of the splitter, sound first,
    // in the DVD's stream-number order; a stream the muxer refuses is left out with a note.
    void ConnectEveryStream(IBaseFilter* pDemux, IBaseFilter* pMux, std::vector<Track>& tracks);
    // What the reader found in the disc's information files, told to the muxer: the chapters
    // and each track's language and name.
    void PassDiscInfo(IQevDiscInfo* pDisc, const std::vector<Track>& tracks, IBaseFilter* pMux);
    // Asks the splitter for a pin for each subpicture stream the disc lists for what is served.
    void ExpectDiscSubpictures(IQevDiscInfo* pDisc, IBaseFilter* pDemux);
    // Runs the graph until completion, a user abort, Ctrl+C or an aborting error; 0, or 1 when
    // the graph would not run or reported an error that spoils the file.
    int RunGraph();
    void ReleaseGraph();

    // Gives the file its name, or removes it when it holds nothing of the title, and says how
    // the run ended; the exit code.
    int FinishOutput();
    void PrintProgress();
    // The message (with its own line end), then the platform's text for hr and its code.
    int Report(const wchar_t* message, HRESULT hr);
    void ReportFailure(HRESULT hr);

    const HANDLE m_hQuit;
    std::wostream& m_out;
    CommandLine m_cmdline;
    Notes m_notes;
    OutputFile m_outfile; // declared before the graph: it goes after the writer let go of the file
    Qev::ComPtr<IFilterGraph> m_pGraph;
    Qev::ComPtr<IMediaSeeking> m_pSeek;
    GraphUtil::RunEnd m_end = GraphUtil::RunEnd::Failed; // how the run ended
    LONGLONG m_position = 0;                              // the muxer's position at the end
};
