// Pin lookup and direct connection of two filters, for the programs' graph building, and what
// both programs share around it: the entry point with its Ctrl+C handling, the run loop, the
// message pump, the error report and the reading of aborting events.
// Pins are found in the order of the filter's IEnumPins, media types in the order of the pin's
// IEnumMediaTypes. A failing enumeration counts as an empty one. Every argument must be given.
#pragma once

#include <functional>
#include <iostream>
#include <ostream>
#include <vector>

#include "common/comptr.h"
#include "qev/dshow.h"

namespace GraphUtil {

ULONG PinCount(IBaseFilter* f);
ULONG InpinCount(IBaseFilter* f);
ULONG OutpinCount(IBaseFilter* f);

// The first pin of that kind, or empty.
Qev::ComPtr<IPin> FindInpin(IBaseFilter* f);
Qev::ComPtr<IPin> FindOutpin(IBaseFilter* f);
Qev::ComPtr<IPin> FindInpinVideo(IBaseFilter* f);
Qev::ComPtr<IPin> FindInpinAudio(IBaseFilter* f);
Qev::ComPtr<IPin> FindOutpinVideo(IBaseFilter* f);
Qev::ComPtr<IPin> FindOutpinAudio(IBaseFilter* f);

// Whether the pin proposes a media type of that major type (not the connection's type, so it
// works on unconnected pins).
bool OffersMajorType(IPin* pin, const GUID& majortype);
// Whether the pin offers a type of this major type and, unless subtype is null, this subtype.
bool OffersType(IPin* pin, const GUID& majortype, const GUID* subtype);
// The first output pin offering a type of this major type and subtype, or empty.
Qev::ComPtr<IPin> FindOutpinOfType(IBaseFilter* f, const GUID& majortype, const GUID& subtype);
// Every output pin offering a type of this major type, in the filter's order.
std::vector<Qev::ComPtr<IPin>> OutpinsOfMajorType(IBaseFilter* f, const GUID& majortype);
// The first input pin that is not connected and offers a type of this major type, or empty.
Qev::ComPtr<IPin> FindFreeInpin(IBaseFilter* f, const GUID& majortype);

// ConnectDirect from the first output pin of fOut to the first input pin of fIn on pmt (may be
// null); E_FAIL when either pin is missing.
HRESULT ConnectFilters(IFilterGraph* pGraph, IBaseFilter* fOut, IBaseFilter* fIn, const AM_MEDIA_TYPE* pmt);

// Dispatches every message waiting in the calling thread's queue (no windows: nothing is posted
// WM_QUIT here, so finding one is an invariant failure).
void PumpMessages();

// The error report of the programs: the platform's text for hr (or "<notext>"), " (0x", the
// code in hexadecimal, ")" and a line end; then, for a class that is not registered or a damaged
// registry, the lines of WriteRegistryHint.
void WriteErrorReport(std::wostream& out, HRESULT hr);
// What to do about a failure that comes from the registry, naming its file; nothing for other
// failures.
void WriteRegistryHint(std::wostream& out, HRESULT hr);

// The failure an EC_ERRORABORT carries in its first parameter; a success code there still
// means the run failed, so it becomes E_FAIL.
HRESULT AbortResult(LONG_PTR param1);

// Takes every event still queued (without waiting) and returns the failure of the first
// EC_ERRORABORT among them, S_OK when there is none.
HRESULT TakeQueuedAbort(IMediaEvent* pEvent);

// The programs' entry: creates the quit event (auto-reset), installs a console control handler
// that signals it on Ctrl+C (and SIGTERM) and leaves every other control type to end the process,
// initialises COM, calls execute(hQuit, argc, argv), uninitialises COM and returns what execute
// returned, or 1 when COM could not be initialised.
int RunProgram(int argc, wchar_t** argv, const std::function<int(HANDLE hQuit, int argc, wchar_t** argv)>& execute);

// RunProgram for a program class constructed from (hQuit, output stream) with an
// int Execute(argc, argv).
template <class App> int ProgramMain(int argc, wchar_t** argv)
{
    return RunProgram(argc, argv, [](HANDLE hQuit, int n, wchar_t** v) {
        App app(hQuit, std::wcout);
        return app.Execute(n, v);
    });
}

// How a run of the graph ended.
enum class RunEnd {
    Completed, // EC_COMPLETE: every renderer reached its end
    UserAbort, // EC_USERABORT
    Quit,      // the quit event (Ctrl+C)
    Failed,    // Run or Stop failed, or a filter sent EC_ERRORABORT
};

struct RunOutcome {
    RunEnd end;
    HRESULT failure; // the failure when end is Failed, else S_OK
};

// What a program asks of its run loop.
struct RunOptions {
    // Called every tickMs without an event (INFINITE: never) and once more at completion, so a
    // run that completes before the first tick still shows where it ended. May be empty.
    DWORD tickMs = INFINITE;
    std::function<void()> tick;
    // Whether an EC_ERRORABORT sent while the graph stops after Ctrl+C or a user abort still
    // fails the run: a muxer finishes its file during Stop and may meet a full disk then. After
    // completion such an abort always counts: a stream that failed ends with EndOfStream too, so
    // the graph may complete in the same moment.
    bool lateAbortAfterQuit = false;
    // Called with every other event (a key pressed in the video window, for one); true ends the
    // run as a user abort. May be empty.
    std::function<bool(LONG code, LONG_PTR param1, LONG_PTR param2)> event;
};

// Runs pGraph on this thread, pumping its message queue (the graph has no thread of its own),
// until completion, a user abort, hQuit or an aborting error; then stops it, on every path.
// A failing Run or Stop is a failure of the run like an aborting error, never an invariant.
RunOutcome RunGraph(IFilterGraph* pGraph, HANDLE hQuit, const RunOptions& options);

} // namespace GraphUtil
