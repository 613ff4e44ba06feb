// Console control over signals: handlers run on the layer's own thread, most recent first, and
// a signal nobody handles ends the process as the signal would.
#include "qev/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Sends real signals to the process and checks how console control handlers receive them. Handler
// stores what it saw in the atomics and then sets g_seen, on which the test thread waits before
// reading them. Where a signal has to kill the process, RunChild starts this same program again,
// with an environment variable choosing the case. That needs g_self, which main fills in before
// any test runs.
std::atomic<DWORD> g_handlerThread{0};
// CTRL_C_EVENT is 0, so a start at 0 could pass for a delivered event.
std::atomic<DWORD> g_type{99};
std::atomic<int> g_calls{0};
std::atomic<int> g_olderCalls{0};
HANDLE g_seen = nullptr;

BOOL Handler(DWORD type)
{
    g_handlerThread = GetCurrentThreadId();
    g_type = type;
    ++g_calls;
    // Comes last, so that the woken test finds the thread and the type already stored.
    SetEvent(g_seen);
    return TRUE;
}

BOOL OlderHandler(DWORD)
{
    ++g_olderCalls;
    return TRUE;
}

// FALSE passes the event on; with no other handler left, the signal's default action follows.
BOOL Decline(DWORD)
{
    return FALSE;
}

std::string g_self;

// Runs this test program again with the child test selected; returns the wait status.
int RunChild(const char* mode)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv("QEV_CONSOLE_CHILD", mode, 1);
        execl(g_self.c_str(), g_self.c_str(), "--gtest_filter=ConsoleChild.*", "--gtest_also_run_disabled_tests",
              static_cast<char*>(nullptr));
        // Reached only if execl fails. The child then exits normally, which the caller's
        // WIFSIGNALED check reports.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

} // namespace

TEST(Console, SignalReachesHandlerOnAnotherThreadAndProcessGoesOn)
{
    g_seen = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Registered first, so it is asked last; its count stays 0 as long as Handler answers TRUE.
    ASSERT_TRUE(SetConsoleCtrlHandler(OlderHandler, TRUE));
    ASSERT_TRUE(SetConsoleCtrlHandler(Handler, TRUE));
    struct Case {
        int sig;
        DWORD type;
    } cases[] = {
        {SIGINT, CTRL_C_EVENT}, {SIGTERM, CTRL_C_EVENT}, {SIGQUIT, CTRL_BREAK_EVENT}, {SIGHUP, CTRL_CLOSE_EVENT}};
    for (const auto& c : cases) {
        ASSERT_EQ(kill(getpid(), c.sig), 0);
        ASSERT_EQ(WaitForSingleObject(g_seen, 5000), WAIT_OBJECT_0) << c.sig;
        EXPECT_EQ(g_type.load(), c.type) << c.sig;
        EXPECT_NE(g_handlerThread.load(), GetCurrentThreadId());
    }
    EXPECT_EQ(g_calls.load(), 4);
    EXPECT_EQ(g_olderCalls.load(), 0); // the most recent handler answered first
    EXPECT_TRUE(SetConsoleCtrlHandler(Handler, FALSE));
    EXPECT_FALSE(SetConsoleCtrlHandler(Handler, FALSE));
    EXPECT_TRUE(SetConsoleCtrlHandler(OlderHandler, FALSE));
    CloseHandle(g_seen);
}

TEST(Console, UnhandledSignalTakesItsDefaultAction)
{
    struct Case {
        const char* mode;
        int sig;
    } cases[] = {{"decline-term", SIGTERM}, {"none-int", SIGINT}};
    for (const auto& c : cases) {
        int status = RunChild(c.mode);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.mode << " status " << status;
        EXPECT_EQ(WTERMSIG(status), c.sig) << c.mode;
    }
}

TEST(Console, SigpipeIsIgnored)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With no reader left, a write raises SIGPIPE, whose default action would end the test program
    // here.
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

// Driven by UnhandledSignalTakesItsDefaultAction in a fresh process.
TEST(ConsoleChild, DISABLED_RaiseAndWait)
{
    const char* mode = std::getenv("QEV_CONSOLE_CHILD");
    if (!mode)
        GTEST_SKIP();
    std::string m = mode;
    if (m == "decline-term")
        SetConsoleCtrlHandler(Decline, TRUE);
    kill(getpid(), m == "decline-term" ? SIGTERM : SIGINT);
    // Gives the signal time to be handled on another thread before the child reports survival.
    Sleep(10000);
    _exit(3); // still alive: the default action did not happen
}

int main(int argc, char** argv)
{
    g_self = argv[0];
    // execl does not search PATH, so a bare program name would not be found.
    if (g_self.find('/') == std::string::npos)
        g_self = "/proc/self/exe";
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    // readlink writes no terminating null, hence the explicit length.
    if (n > 0)
        g_self.assign(buf, static_cast<size_t>(n));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
