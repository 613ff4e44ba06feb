/*
 * Checks the arguments, builds a graph around the source filter, runs it, and turns the result
 * into a process exit code. Execute calls the three steps in a fixed order and stops at the first
 * that returns non-zero, so the run step can rely on a built graph and a stored source. Problems
 * the user can cause are printed and return 1, while platform calls expected to succeed are
 * asserted. During the run, keys reach one PlayerControl by two ways, the periodic tick and the
 * graph's events, and both redraw the same status line.
 */
#include "player/playerapp.h"

#include <cwchar>
#include <ostream>

#include "common/graphutil.h"
#include "common/qevassert.h"
#include "player/playercontrol.h"
#include "player/terminal.h"
#include "qev/dshowext.h"

PlaybackApp::PlaybackApp(HANDLE hQuit, std::wostream& out) : m_hQuit(hQuit), m_out(out)
{
    QEV_ASSERT(m_hQuit);
}

// After a complete Execute both pointers are already empty. This serves the early returns, where a
// failed build leaves the graph held.
PlaybackApp::~PlaybackApp()
{
    m_pSource.Reset();
    m_pGraph.Reset();
}

int PlaybackApp::Execute(int argc, wchar_t** argv)
{
    int result = ParseArgs(argc, argv);
    if (result != 0)
        return result;
    result = BuildGraph();
    if (result != 0)
        return result;
    result = RunGraph();
    m_pSource.Reset();
    // Nothing else may hold the graph once playback is over.
    const ULONG n = m_pGraph.Detach()->Release();
    // Detach gives up the pointer without releasing it, so the explicit Release drops the player's
    // own reference and returns the count that is left.
    QEV_ASSERT(n == 0);
    return result;
}

int PlaybackApp::ParseArgs(int argc, wchar_t** argv)
{
    // Tested before the count checks, and only for a sole argument: "-h x" ends as too many
    // arguments. A file really named -h has to be given with a path, such as ./-h.
    if (argc == 2 && (std::wcscmp(argv[1], L"-h") == 0 || std::wcscmp(argv[1], L"--help") == 0)) {
        // Information without playing, as Torvane's usage: exit code 1.
        m_out << L"usage: Showfen <file>\n"
                 L"  plays one Matroska file in real time until it ends or Ctrl+C stops it\n"
                 L"  -h, --help    print usage\n"
              << std::endl;
        return 1;
    }
    if (argc < 2) {
        m_out << L"too few args" << std::endl;
        return 1;
    }
    if (argc > 2) {
        m_out << L"too many args" << std::endl;
        return 1;
    }
    m_filename = argv[1];
    return 0;
}

void PlaybackApp::ReportFailure(HRESULT hr)
{
    GraphUtil::WriteErrorReport(m_out, hr);
}

// The notes interface is optional, and a source without it prints nothing. Notes are asked for by
// index from 0 until the answer is not S_OK or carries no text. Each text belongs to this method,
// which frees it after printing.
void PlaybackApp::PrintSourceNotes(IBaseFilter* pSource)
{
    Qev::ComPtr<IQevNotes> pNotes;
    if (FAILED(pSource->QueryInterface(IID_IQevNotes, pNotes.AsOut())) || !pNotes)
        return;
    for (ULONG i = 0;; ++i) {
        REFERENCE_TIME at = 0;
        LPWSTR text = nullptr;
        if (pNotes->GetNote(i, &at, &text) != S_OK || !text) {
            // CoTaskMemFree accepts null, so this one call covers both an answer without text and
            // a text that came with another code.
            CoTaskMemFree(text);
            break;
        }
        m_out << text << std::endl;
        CoTaskMemFree(text);
    }
}

int PlaybackApp::BuildGraph()
{
    QEV_ASSERT(!m_pGraph);
    // The graph keeps its default reference clock: playback runs in real time.
    HRESULT hr = CoCreateInstance(CLSID_FilterGraphNoThread, nullptr, CLSCTX_ALL, IID_IFilterGraph, m_pGraph.AsOut());
    QEV_ASSERT(SUCCEEDED(hr) && m_pGraph);

    Qev::ComPtr<IBaseFilter> pSource;
    {
        CLSID clsid;
        hr = CLSIDFromProgID(L"Qev.Fontar", &clsid);
        if (SUCCEEDED(hr))
            hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IBaseFilter, pSource.AsOut());
        // hr holds either the failed ProgID lookup or the failed creation, so one branch reports
        // both.
        if (FAILED(hr)) {
            m_out << L"Unable to create Fontar filter instance." << std::endl;
            ReportFailure(hr);
            return 1;
        }
    }
    hr = m_pGraph->AddFilter(pSource.Get(), L"fontar");
    QEV_ASSERT(SUCCEEDED(hr));
    {
        Qev::ComPtr<IFileSourceFilter> pFileSource;
        hr = pSource.As(IID_IFileSourceFilter, pFileSource);
        QEV_ASSERT(SUCCEEDED(hr) && pFileSource);
        hr = pFileSource->Load(m_filename, nullptr);
        if (FAILED(hr)) {
            m_out << L"Unable to load input file \"" << m_filename << L"\"." << std::endl;
            // Why, where the source can say more than the code: the tracks it left out.
            PrintSourceNotes(pSource.Get());
            ReportFailure(hr);
            return 1;
        }
    }
    // The tracks the source leaves out, one line each.
    PrintSourceNotes(pSource.Get());

    Qev::ComPtr<IGraphBuilder> pBuilder;
    hr = m_pGraph.As(IID_IGraphBuilder, pBuilder);
    QEV_ASSERT(SUCCEEDED(hr) && pBuilder);
    Qev::ComPtr<IEnumPins> pEnum;
    hr = pSource->EnumPins(pEnum.GetAddressOf());
    QEV_ASSERT(SUCCEEDED(hr) && pEnum);
    int rendered = 0, pins = 0;
    bool noPicture = false, noSound = false;
    for (;;) {
        Qev::ComPtr<IPin> pPin;
        if (pEnum->Next(1, pPin.GetAddressOf(), nullptr) != S_OK)
            break;
        ++pins;
        hr = pBuilder->Render(pPin.Get());
        if (SUCCEEDED(hr)) {
            // Rendered, but to no display or sound device: the stream plays unseen or unheard.
            noPicture = noPicture || hr == VFW_S_VIDEO_NOT_RENDERED;
            noSound = noSound || hr == VFW_S_AUDIO_NOT_RENDERED;
            ++rendered;
            continue;
        }
        // A track the platform cannot present is reported; the others still play.
        PIN_INFO info = {};
        // QueryPinInfo hands out a counted reference to the pin's filter, which would leak if not
        // released here. The zeroed structure leaves the name empty when the query fails.
        if (SUCCEEDED(pPin->QueryPinInfo(&info)) && info.pFilter)
            info.pFilter->Release();
        m_out << L"Unable to render pin \"" << info.achName << L"\"." << std::endl;
        ReportFailure(hr);
    }
    // Without pins the rendered test below also ends the build. When pins exist but none rendered,
    // each has already printed its own failure.
    if (pins == 0)
        m_out << L"The file \"" << m_filename << L"\" has no track to play." << std::endl;
    if (rendered == 0)
        return 1;
    if (noPicture || noSound)
        m_out << (noPicture && noSound ? L"Playing without picture and sound."
                  : noPicture          ? L"Playing without picture."
                                       : L"Playing without sound.")
              << std::endl;
    // Moved into the member only on the successful way out, so m_pSource is set exactly when the
    // build returns 0.
    m_pSource = std::move(pSource);
    return 0;
}

int PlaybackApp::RunGraph()
{
    QEV_ASSERT(m_pGraph);
    // On a terminal: keys and a status line; the terminal is put back before anything more is
    // printed, on every way the run ends.
    GraphUtil::RunOutcome outcome;
    {
        Terminal terminal;
        GraphUtil::RunOptions options;
        PlayerControl control(m_pGraph.Get(), m_pSource.Get());
        // Width of the last line without its padding. Going from "0:01:05 / 0:10:00  paused" (25
        // characters) to the same line without "  paused" (17) appends 8 spaces, which wipe the
        // old tail.
        size_t shown = 0;
        auto show = [&] {
            std::wstring line = control.StatusLine();
            const size_t width = line.size();
            if (line.size() < shown)
                line.append(shown - line.size(), L' ');
            shown = width;
            m_out << L'\r' << line << std::flush;
        };
        if (terminal.Interactive()) {
            options.tickMs = 50;
            options.tick = [&] {
                for (int key : terminal.ReadKeys()) {
                    if (control.HandleKey(key)) {
                        SetEvent(m_hQuit); // ends the run as Ctrl+C does
                        // Keys typed after the quit key in the same batch are dropped.
                        break;
                    }
                }
                show();
            };
        }
        // Keys pressed in the video window come as events, with the same codes.
        options.event = [&](LONG code, LONG_PTR key, LONG_PTR) {
            if (code != EC_QEV_KEYDOWN)
                return false;
            // Here the wish to quit goes back as the return value, not through m_hQuit as in the
            // tick.
            if (control.HandleKey(static_cast<int>(key)))
                return true;
            if (terminal.Interactive())
                show();
            return false;
        };
        // Sets the time from which the fallback position counts, so it belongs directly before the
        // run.
        control.Started();
        outcome = GraphUtil::RunGraph(m_pGraph.Get(), m_hQuit, options);
        terminal.Restore();
    }
    // The status line ends without a newline; this moves later messages off it.
    m_out << std::endl;
    if (outcome.end == GraphUtil::RunEnd::Failed) {
        m_out << L"Playback failed." << std::endl;
        ReportFailure(outcome.failure);
        return 1;
    }
    return 0;
}
