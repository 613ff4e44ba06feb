/*
 * Finds and connects filter pins, reports errors as text, and runs a filter graph until it ends.
 * The pin searches share one walk over a filter's pins and differ only in the test they pass to
 * it. A program enters through RunProgram, which sets up the Ctrl+C event and COM before calling
 * its body; the body hands that event to RunGraph. There one loop on the calling thread serves
 * window messages, graph events and ticks, then stops the graph and checks what was still queued
 * before settling the outcome.
 */
#include "common/graphutil.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/qevassert.h"

namespace GraphUtil {

namespace {

// Calls visit(pin) for each pin until it returns true; returns that pin, or empty.
template <class Visit> Qev::ComPtr<IPin> WalkPins(IBaseFilter* f, Visit visit)
{
    QEV_ASSERT(f);
    Qev::ComPtr<IEnumPins> pEnum;
    // A filter whose enumeration fails looks the same to callers as one without pins. An error
    // from Next below likewise ends the walk as if the last pin had been reached.
    if (FAILED(f->EnumPins(&pEnum)) || !pEnum)
        return {};
    for (;;) {
        Qev::ComPtr<IPin> pin;
        if (pEnum->Next(1, &pin, nullptr) != S_OK)
            return {};
        QEV_ASSERT(pin);
        if (visit(pin.Get()))
            return pin;
    }
}

// A pin that cannot report its direction matches neither one, so it shows up in PinCount but in no
// directional count or search.
bool HasDirection(IPin* pin, PIN_DIRECTION wanted)
{
    PIN_DIRECTION dir;
    return SUCCEEDED(pin->QueryDirection(&dir)) && dir == wanted;
}

// A negative direction counts every pin. The visitor returns false each time so that the walk
// never stops early.
ULONG CountPins(IBaseFilter* f, int direction)
{
    ULONG n = 0;
    WalkPins(f, [&](IPin* pin) {
        if (direction < 0 || HasDirection(pin, static_cast<PIN_DIRECTION>(direction)))
            ++n;
        return false;
    });
    return n;
}

Qev::ComPtr<IPin> FindPin(IBaseFilter* f, PIN_DIRECTION dir, const GUID* majortype)
{
    // Direction is tested first, so media types are enumerated only on pins that could qualify.
    // The first match in the filter's own order wins.
    return WalkPins(
        f, [&](IPin* pin) { return HasDirection(pin, dir) && (!majortype || OffersMajorType(pin, *majortype)); });
}

} // namespace

ULONG PinCount(IBaseFilter* f)
{
    return CountPins(f, -1);
}
ULONG InpinCount(IBaseFilter* f)
{
    return CountPins(f, PINDIR_INPUT);
}
ULONG OutpinCount(IBaseFilter* f)
{
    return CountPins(f, PINDIR_OUTPUT);
}

Qev::ComPtr<IPin> FindInpin(IBaseFilter* f)
{
    return FindPin(f, PINDIR_INPUT, nullptr);
}
Qev::ComPtr<IPin> FindOutpin(IBaseFilter* f)
{
    return FindPin(f, PINDIR_OUTPUT, nullptr);
}
Qev::ComPtr<IPin> FindInpinVideo(IBaseFilter* f)
{
    return FindPin(f, PINDIR_INPUT, &MEDIATYPE_Video);
}
Qev::ComPtr<IPin> FindInpinAudio(IBaseFilter* f)
{
    return FindPin(f, PINDIR_INPUT, &MEDIATYPE_Audio);
}
Qev::ComPtr<IPin> FindOutpinVideo(IBaseFilter* f)
{
    return FindPin(f, PINDIR_OUTPUT, &MEDIATYPE_Video);
}
Qev::ComPtr<IPin> FindOutpinAudio(IBaseFilter* f)
{
    return FindPin(f, PINDIR_OUTPUT, &MEDIATYPE_Audio);
}

bool OffersMajorType(IPin* pin, const GUID& majortype)
{
    return OffersType(pin, majortype, nullptr);
}

// True if one of the pin's enumerated types has this major type and, unless subtype is null, this
// subtype. It reads what the pin offers, not what it is connected with.
bool OffersType(IPin* pin, const GUID& majortype, const GUID* subtype)
{
    QEV_ASSERT(pin);
    Qev::ComPtr<IEnumMediaTypes> pEnum;
    if (FAILED(pin->EnumMediaTypes(&pEnum)) || !pEnum)
        return false;
    for (;;) {
        AM_MEDIA_TYPE* pmt = nullptr;
        if (pEnum->Next(1, &pmt, nullptr) != S_OK)
            return false;
        QEV_ASSERT(pmt);
        // The comparison must come before the frees below, since pmt is gone afterwards; the
        // result is acted on only once the memory is released.
        const bool match = pmt->majortype == majortype && (!subtype || pmt->subtype == *subtype);
        // The enumerator hands out task-allocated copies, format block included.
        CoTaskMemFree(pmt->pbFormat);
        pmt->pbFormat = nullptr;
        pmt->cbFormat = 0;
        CoTaskMemFree(pmt);
        if (match)
            return true;
    }
}

Qev::ComPtr<IPin> FindOutpinOfType(IBaseFilter* f, const GUID& majortype, const GUID& subtype)
{
    return WalkPins(f, [&](IPin* pin) { return HasDirection(pin, PINDIR_OUTPUT) && OffersType(pin, majortype, &subtype); });
}

std::vector<Qev::ComPtr<IPin>> OutpinsOfMajorType(IBaseFilter* f, const GUID& majortype)
{
    std::vector<Qev::ComPtr<IPin>> pins;
    // The pins are gathered as a side effect; the walk's own result is always empty here and is
    // dropped.
    WalkPins(f, [&](IPin* pin) {
        if (HasDirection(pin, PINDIR_OUTPUT) && OffersMajorType(pin, majortype))
            pins.push_back(Qev::ComPtr<IPin>(pin));
        return false;
    });
    return pins;
}

Qev::ComPtr<IPin> FindFreeInpin(IBaseFilter* f, const GUID& majortype)
{
    return WalkPins(f, [&](IPin* pin) {
        Qev::ComPtr<IPin> peer;
        // Only VFW_E_NOT_CONNECTED counts as free; a pin that answers with another error is passed
        // over, as a connected one is.
        return HasDirection(pin, PINDIR_INPUT) && pin->ConnectedTo(&peer) == VFW_E_NOT_CONNECTED &&
               OffersMajorType(pin, majortype);
    });
}

// Joins the first output pin of fOut to the first input pin of fIn, whatever their types or
// present connections; E_FAIL when either is absent, otherwise the graph's own result.
HRESULT ConnectFilters(IFilterGraph* pGraph, IBaseFilter* fOut, IBaseFilter* fIn, const AM_MEDIA_TYPE* pmt)
{
    QEV_ASSERT(pGraph && fOut && fIn);
    Qev::ComPtr<IPin> out = FindOutpin(fOut);
    if (!out)
        return E_FAIL;
    Qev::ComPtr<IPin> in = FindInpin(fIn);
    if (!in)
        return E_FAIL;
    return pGraph->ConnectDirect(out.Get(), in.Get(), pmt);
}

void PumpMessages()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        QEV_ASSERT(msg.message != WM_QUIT);
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void WriteErrorReport(std::wostream& out, HRESULT hr)
{
    WCHAR text[160] = {};
    DWORD n = AMGetErrorTextW(hr, text, 160);
    // Keeps the terminator written next inside the 160-character buffer.
    if (n > 159)
        n = 159;
    text[n] = L'\0';
    // Strips trailing control characters, so a text ending in CR LF stays on one line with the
    // code. If nothing is left, "<notext>" is printed.
    while (n > 0 && static_cast<unsigned>(text[n - 1]) < 32)
        text[--n] = L'\0';
    out << (n ? text : L"<notext>") << L" (0x" << std::hex << static_cast<std::uint32_t>(hr) << std::dec << L")"
        << std::endl;
    WriteRegistryHint(out, hr);
}

// Writes nothing for codes other than the three tested here, so it can follow any failure.
void WriteRegistryHint(std::wostream& out, HRESULT hr)
{
    const std::wstring path = QevPlatform::RegistryFilePath();
    if (hr == REGDB_E_CLASSNOTREG || hr == CO_E_CLASSSTRING) {
        const char* env = std::getenv("QEV_REGISTRY");
        // A variable that is set but empty is treated as not set.
        if (env && *env)
            out << L"The registry \"" << path << L"\" (named by QEV_REGISTRY) does not hold the filter modules." << std::endl;
        else
            out << L"QEV_REGISTRY is not set, and the default registry \"" << path
                << L"\" does not hold the filter modules." << std::endl;
        out << L"Register them with \"qev-regsvr Plaitor.so Riftel.so Fontar.so Spindra.so\" (cmake --install does"
               L" it), or point QEV_REGISTRY at the registry the build made (registry.qreg in the build folder)."
            << std::endl;
    } else if (hr == HRESULT_FROM_WIN32(ERROR_BADDB)) {
        out << L"The registry \"" << path
            << L"\" is damaged: move it aside or delete it, then register the modules again with qev-regsvr." << std::endl;
    }
}

// Guarantees a failure code: an abort event carrying S_OK becomes E_FAIL, so callers can rely on
// FAILED().
HRESULT AbortResult(LONG_PTR param1)
{
    const HRESULT hr = static_cast<HRESULT>(param1);
    return SUCCEEDED(hr) ? E_FAIL : hr;
}

HRESULT TakeQueuedAbort(IMediaEvent* pEvent)
{
    QEV_ASSERT(pEvent);
    HRESULT failure = S_OK;
    LONG code;
    LONG_PTR param1, param2;
    // The zero timeout returns at once when the queue is empty. The first abort is kept, and the
    // loop goes on emptying the queue after it.
    while (pEvent->GetEvent(&code, &param1, &param2, 0) == S_OK) {
        pEvent->FreeEventParams(code, param1, param2);
        if (code == EC_ERRORABORT && SUCCEEDED(failure))
            failure = AbortResult(param1);
    }
    return failure;
}

namespace {

HANDLE s_hQuit = nullptr;

// Runs on a thread of the platform's own, never inside a signal handler: it may only signal.
BOOL ConsoleCtrlHandler(DWORD dwCtrlType)
{
    if (dwCtrlType != CTRL_C_EVENT)
        return FALSE; // Ctrl+Break, close, log-off, shut-down: the process ends as usual
    const BOOL b = SetEvent(s_hQuit);
    QEV_ASSERT(b);
    return TRUE;
}

} // namespace

int RunProgram(int argc, wchar_t** argv, const std::function<int(HANDLE hQuit, int argc, wchar_t** argv)>& execute)
{
    // The event is static and never cleared, so this may be called once per process.
    QEV_ASSERT(!s_hQuit);
    // Auto-reset and created before the handler is installed: the handler finds a valid handle,
    // and a Ctrl+C that arrives before RunGraph waits stays pending until it does.
    s_hQuit = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    QEV_ASSERT(s_hQuit);
    const BOOL installed = SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
    QEV_ASSERT(installed);
    if (FAILED(CoInitialize(nullptr)))
        return 1;
    const int result = execute(s_hQuit, argc, argv);
    CoUninitialize();
    return result;
}

RunOutcome RunGraph(IFilterGraph* pGraph, HANDLE hQuit, const RunOptions& options)
{
    QEV_ASSERT(pGraph && hQuit);
    Qev::ComPtr<IMediaEvent> pEvent;
    HRESULT hr = pGraph->QueryInterface(IID_IMediaEvent, pEvent.AsOut());
    QEV_ASSERT(SUCCEEDED(hr) && pEvent);
    OAEVENT hEvent = 0;
    hr = pEvent->GetEventHandle(&hEvent);
    QEV_ASSERT(hr == S_OK && hEvent);
    // Quit comes first because the wait reports the lowest signalled index, so it wins over a
    // pending graph event.
    const HANDLE handles[2] = {hQuit, reinterpret_cast<HANDLE>(hEvent)};
    Qev::ComPtr<IMediaControl> pControl;
    hr = pGraph->QueryInterface(IID_IMediaControl, pControl.AsOut());
    QEV_ASSERT(SUCCEEDED(hr) && pControl);

    // Starts as Failed; the abort branch therefore sets only the failure code, while the other
    // endings overwrite end.
    RunOutcome outcome{RunEnd::Failed, S_OK};
    hr = pControl->Run();
    if (FAILED(hr))
        outcome.failure = hr;
    // When Run fails the loop is skipped, but the graph is still stopped below.
    for (bool done = FAILED(hr); !done;) {
        // Messages are drained before each wait because the wait wakes only for input that arrived
        // since the queue was last looked at.
        PumpMessages();
        const DWORD w = MsgWaitForMultipleObjects(2, handles, FALSE, options.tickMs, QS_ALLINPUT);
        switch (w) {
        // Reached only after tickMs without a message or event, so busy periods delay ticks.
        case WAIT_TIMEOUT:
            if (options.tick)
                options.tick();
            break;
        case WAIT_OBJECT_0:
            outcome.end = RunEnd::Quit;
            done = true;
            break;
        case WAIT_OBJECT_0 + 1: {
            LONG code;
            LONG_PTR param1, param2;
            // One event is taken per pass, which lets quit and messages in between events.
            if (pEvent->GetEvent(&code, &param1, &param2, 0) != S_OK)
                break; // taken by nobody else, but an empty queue is no reason to stop
            hr = pEvent->FreeEventParams(code, param1, param2);
            QEV_ASSERT(hr == S_OK);
            if (code == EC_COMPLETE) {
                // A last tick lets the caller show the final state.
                if (options.tick)
                    options.tick();
                outcome.end = RunEnd::Completed;
                done = true;
            } else if (code == EC_USERABORT) {
                outcome.end = RunEnd::UserAbort;
                done = true;
            } else if (code == EC_ERRORABORT) {
                outcome.failure = AbortResult(param1);
                done = true;
            } else if (options.event && options.event(code, param1, param2)) {
                outcome.end = RunEnd::UserAbort;
                done = true;
            }
            break;
        }
        // A message arrived; the next pass dispatches it.
        case WAIT_OBJECT_0 + 2:
            break;
        default:
            QEV_ASSERT(!"unexpected wait result");
        }
    }

    hr = pControl->Stop();
    // An earlier failure is returned as it is, so a Stop error cannot replace its cause. After any
    // other ending, a failed Stop turns the outcome into Failed.
    if (outcome.end == RunEnd::Failed)
        return outcome;
    if (FAILED(hr))
        return {RunEnd::Failed, hr};
    // What the filters reported while the loop ended and the graph stopped is queued behind the
    // events the loop has taken.
    const HRESULT late = TakeQueuedAbort(pEvent.Get());
    // A late abort always overrides Completed: EC_COMPLETE followed by a queued EC_ERRORABORT with
    // E_FAIL returns Failed with E_FAIL. After Quit or UserAbort it counts only if
    // lateAbortAfterQuit is set.
    if (FAILED(late) && (outcome.end == RunEnd::Completed || options.lateAbortAfterQuit))
        return {RunEnd::Failed, late};
    return outcome;
}

} // namespace GraphUtil
