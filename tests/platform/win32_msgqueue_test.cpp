// The per-thread message queue and MsgWaitForMultipleObjects.
#include "qev/win32.h"

#include <gtest/gtest.h>

namespace {

// Checks that messages posted to a thread come out in posting order, with the quit message last,
// and how a wait that also watches for input reports it. One test hands a Target to a pump thread,
// which stores its id, signals ready and then adds up payloads until it is told to quit. The
// poster may read id only after ready, and the totals only after the thread has ended. The other
// tests post to their own thread, so each must leave that queue empty for the next.
struct Target {
    HANDLE ready;
    HANDLE release;
    DWORD id = 0;
    int got = 0;
    int quitCode = -1;
};

unsigned PumpThread(void* p)
{
    auto* t = static_cast<Target*>(p);
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE); // creates the queue
    t->id = GetCurrentThreadId();
    // Signalled only once the queue exists and id is stored, so the poster neither posts to a
    // missing queue nor reads an unset id.
    SetEvent(t->ready);
    BOOL r;
    // GetMessageW gives 0 for WM_QUIT and -1 on failure; comparing with > 0 ends the loop on both.
    while ((r = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        if (msg.message == WM_USER + 1)
            t->got += static_cast<int>(msg.wParam);
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    t->quitCode = static_cast<int>(msg.wParam);
    return 0;
}

} // namespace

TEST(MessageQueue, PostedMessagesArriveInOrderThenQuit)
{
    Target t{CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr};
    HANDLE th = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, PumpThread, &t, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(t.ready, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(PostThreadMessageW(t.id, WM_USER + 1, 2, 0));
    EXPECT_TRUE(PostThreadMessageW(t.id, WM_USER + 1, 3, 0));
    EXPECT_TRUE(PostThreadMessageW(t.id, WM_QUIT, 7, 0));
    ASSERT_EQ(WaitForSingleObject(th, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(t.got, 5);
    EXPECT_EQ(t.quitCode, 7);
    // The thread has ended: its queue is gone.
    EXPECT_FALSE(PostThreadMessageW(t.id, WM_USER, 0, 0));
    CloseHandle(th);
    CloseHandle(t.ready);
}

TEST(MessageQueue, MsgWaitReportsInputAtIndexCount)
{
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    MSG msg;
    // Drains leftovers, which would otherwise end the timed wait below early.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 20, QS_ALLINPUT), WAIT_TIMEOUT);
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 1, 2));
    // With one handle, index 0 is the event and index 1, the count, stands for input.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 1000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    // An object takes precedence over input at a higher index.
    SetEvent(ev);
    // This wait resets the auto-reset event but leaves the message queued for the PeekMessageW
    // that follows.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 1000, QS_ALLINPUT), WAIT_OBJECT_0);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER);
    EXPECT_EQ(msg.wParam, 1u);
    EXPECT_EQ(msg.lParam, 2);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
    CloseHandle(ev);
}

TEST(MessageQueue, PostQuitMessageComesAfterPostedMessages)
{
    // A thread has a queue once it has looked at it; only then can messages be posted to it.
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 5, 0, 0));
    PostQuitMessage(3);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 5);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}
