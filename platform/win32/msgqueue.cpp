// The per-thread message queue: enough for the programs' pump. A thread gets its queue the
// first time it calls a message function (or MsgWaitForMultipleObjects); a message posted to a
// thread without a queue is refused, as on the platform. Nothing in the layer has windows, so
// dispatching has no window procedure to call.
#include "win32/kobject.h"

#include <deque>
#include <unordered_map>

namespace QevPlatform {

namespace {

constexpr DWORD kErrorInvalidThreadId = 1444;

class MessageQueue final : public KernelObject {
public:
    MessageQueue() : KernelObject(ObjectKind::MessageQueue) {}
    bool IsWaitable() const override { return true; }
    bool IsSignalledFor(DWORD) const override { return !m_messages.empty() || m_quit; }

    std::deque<MSG> m_messages;
    bool m_quit = false;
    int m_quitCode = 0;
};

std::mutex& QueuesLock()
{
    static std::mutex m;
    return m;
}

std::unordered_map<DWORD, MessageQueue*>& Queues()
{
    static auto* queues = new std::unordered_map<DWORD, MessageQueue*>();
    return *queues;
}

// Drops the queue when a thread the layer did not start ends.
struct QueueOwner {
    MessageQueue* queue = nullptr;
    ~QueueOwner() { DropCurrentThreadQueue(); }
};
thread_local QueueOwner t_queue;

MessageQueue* Queue()
{
    if (!t_queue.queue) {
        auto* q = new MessageQueue();
        std::lock_guard<std::mutex> g(QueuesLock());
        Queues()[GetCurrentThreadId()] = q;
        t_queue.queue = q;
    }
    return t_queue.queue;
}

bool InRange(UINT msg, UINT lo, UINT hi)
{
    return (lo == 0 && hi == 0) || (msg >= lo && msg <= hi);
}

// Takes the first message in the filter range; WM_QUIT comes once the posted messages are gone.
bool TakeMessage(MessageQueue* q, MSG* out, UINT lo, UINT hi, bool remove)
{
    std::lock_guard<ShortLock> g(q->m_lock);
    for (auto it = q->m_messages.begin(); it != q->m_messages.end(); ++it) {
        if (InRange(it->message, lo, hi)) {
            *out = *it;
            if (remove)
                q->m_messages.erase(it);
            return true;
        }
    }
    if (q->m_quit && InRange(WM_QUIT, lo, hi)) {
        *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->m_quitCode), 0, GetTickCount(), POINT{0, 0}};
        if (remove)
            q->m_quit = false;
        return true;
    }
    return false;
}

} // namespace

KernelObject* CurrentThreadQueue()
{
    return Queue();
}

void DropCurrentThreadQueue()
{
    MessageQueue* q = t_queue.queue;
    if (!q)
        return;
    t_queue.queue = nullptr;
    {
        std::lock_guard<std::mutex> g(QueuesLock());
        auto it = Queues().find(GetCurrentThreadId());
        if (it != Queues().end() && it->second == q)
            Queues().erase(it);
    }
    q->Release();
}

} // namespace QevPlatform

using namespace QevPlatform;

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    std::lock_guard<std::mutex> g(QueuesLock());
    auto it = Queues().find(idThread);
    if (it == Queues().end()) {
        SetLastError(kErrorInvalidThreadId);
        return FALSE;
    }
    MessageQueue* q = it->second;
    std::lock_guard<ShortLock> qg(q->m_lock);
    q->m_messages.push_back(MSG{nullptr, Msg, wParam, lParam, GetTickCount(), POINT{0, 0}});
    q->WakeWaiters();
    return TRUE;
}

BOOL PeekMessageW(LPMSG lpMsg, HWND, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TakeMessage(Queue(), lpMsg, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL GetMessageW(LPMSG lpMsg, HWND, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    MessageQueue* q = Queue();
    KernelObject* obj = q;
    for (;;) {
        if (TakeMessage(q, lpMsg, wMsgFilterMin, wMsgFilterMax, true))
            return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        // Messages outside the filter keep the queue signalled; sleep briefly rather than spin.
        bool pendingOthers;
        {
            std::lock_guard<ShortLock> g(q->m_lock);
            pendingOthers = q->IsSignalledFor(0);
        }
        if (pendingOthers)
            Sleep(1);
        else
            WaitOnObjects(&obj, 1, false, INFINITE);
    }
}

BOOL TranslateMessage(const MSG*)
{
    return FALSE;
}

LRESULT DispatchMessageW(const MSG*)
{
    return 0;
}

void PostQuitMessage(int nExitCode)
{
    MessageQueue* q = Queue();
    std::lock_guard<ShortLock> g(q->m_lock);
    q->m_quit = true;
    q->m_quitCode = nExitCode;
    q->WakeWaiters();
}
