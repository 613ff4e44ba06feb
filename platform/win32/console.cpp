// Console control over POSIX signals. SIGINT and SIGTERM are CTRL_C_EVENT (SIGTERM is the
// ordinary request to stop on Linux, as Ctrl+C is on the platform), SIGQUIT CTRL_BREAK_EVENT,
// SIGHUP CTRL_CLOSE_EVENT.
//
// The mapped signals are blocked from the moment the library loads, before the program has a
// second thread, so every thread inherits the block and none is ever interrupted by them. One
// thread of the layer's own takes them with sigwait and calls the handlers there, never inside
// a signal handler, most recently added first. When no handler returns true the signal's
// default action follows: the signal is unblocked on that thread and raised again, so the
// process ends exactly as the signal would have ended it.
//
// A forked child gets the ordinary signal mask back (it has no control thread). Children
// started by posix_spawn without a mask of their own inherit the block, as for any program
// that blocks signals.
#include "qev/win32.h"

#include <algorithm>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace {

sigset_t MappedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP})
        sigaddset(&set, s);
    return set;
}

struct Handlers {
    std::mutex lock;
    std::vector<PHANDLER_ROUTINE> list; // oldest first
    bool ignoreCtrlC = false;
};

Handlers& State()
{
    static auto* h = new Handlers(); // never destroyed: the control thread outlives exit()
    return *h;
}

DWORD ControlType(int sig)
{
    switch (sig) {
    case SIGQUIT:
        return CTRL_BREAK_EVENT;
    case SIGHUP:
        return CTRL_CLOSE_EVENT;
    default:
        return CTRL_C_EVENT;
    }
}

[[noreturn]] void DefaultAction(int sig)
{
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig); // only reached if the default action was to go on
}

void* ControlThread(void*)
{
    sigset_t set = MappedSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        DWORD type = ControlType(sig);
        std::vector<PHANDLER_ROUTINE> handlers;
        bool handled = false;
        {
            std::lock_guard<std::mutex> g(State().lock);
            handlers = State().list;
            handled = type == CTRL_C_EVENT && State().ignoreCtrlC;
        }
        for (auto it = handlers.rbegin(); !handled && it != handlers.rend(); ++it)
            handled = (*it)(type) != FALSE;
        if (!handled)
            DefaultAction(sig);
    }
    return nullptr;
}

void RestoreMaskInChild()
{
    sigset_t set = MappedSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

[[gnu::constructor]] void StartConsoleControl()
{
    std::signal(SIGPIPE, SIG_IGN); // a closed output pipe gives write errors, not a dead process
    sigset_t set = MappedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_atfork(nullptr, nullptr, RestoreMaskInChild);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (pthread_create(&t, &attr, ControlThread, nullptr) != 0)
        RestoreMaskInChild(); // without the thread, the signals keep their ordinary effect
    pthread_attr_destroy(&attr);
}

} // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add)
{
    Handlers& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    if (!HandlerRoutine) {
        s.ignoreCtrlC = Add != FALSE;
        return TRUE;
    }
    if (Add) {
        s.list.push_back(HandlerRoutine);
        return TRUE;
    }
    auto it = std::find(s.list.rbegin(), s.list.rend(), HandlerRoutine);
    if (it == s.list.rend()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    s.list.erase(std::next(it).base());
    return TRUE;
}
