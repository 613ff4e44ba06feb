// Showfen: plays one Matroska file through the Fontar source filter. Entry point and console
// control handling.
#include <iostream>

#include "common/qevassert.h"
#include "player/app.h"
#include "qev/com.h"
#include "qev/versioninfo.h"

QEV_VERSION_INFO()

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

int wmain(int argc, wchar_t** argv)
{
    s_hQuit = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    QEV_ASSERT(s_hQuit);
    const BOOL installed = SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
    QEV_ASSERT(installed);
    if (FAILED(CoInitialize(nullptr)))
        return 1;
    int result;
    {
        PlaybackApp app(s_hQuit, std::wcout);
        result = app.Execute(argc, argv);
    }
    CoUninitialize();
    return result;
}
