// The guard over mapped views (see mapguard.h).
//
// The table is a fixed array of slots of atomics, so the signal handler reads it without a lock
// and without allocating. A slot is claimed by a compare-and-swap of its state (free ->
// claiming), filled, then published (live); unregistering withdraws it (live -> claiming), then
// frees it. Registration starts at a slot hashed from the view's address, so that IsCut, asked
// after every copy, finds it in a load or two. The handler scans every live slot for the one
// holding the faulting address: it runs only when a file was cut.
//
// The handler is installed once, before the first view is registered, with SA_SIGINFO and
// SA_ONSTACK (a thread with an alternate stack keeps it). The zero page is a private anonymous
// mapping laid over the faulting page with MAP_FIXED; it stays until the view is unmapped, which
// takes it away with the rest of the view.
#include "win32/mapguard.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace QevPlatform::MapGuard {
namespace {

constexpr size_t kSlots = 1024; // a power of two

enum : int { kFree = 0, kClaiming = 1, kLive = 2 };

struct Slot {
    std::atomic<int> state{kFree};
    std::atomic<uintptr_t> begin{0};
    std::atomic<size_t> size{0};
    std::atomic<bool> cut{false};
};

Slot g_slots[kSlots];
std::atomic<unsigned> g_cuts{0}; // views ever cut: IsCut's quick answer while it is 0
struct sigaction g_previous;
uintptr_t g_page = 4096; // set before the handler is installed
std::once_flag g_installed;

size_t Home(uintptr_t p)
{
    return static_cast<size_t>((static_cast<uint64_t>(p >> 12) * 0x9E3779B97F4A7C15ULL) >> 54) & (kSlots - 1);
}

Slot* Find(const void* p)
{
    const auto b = reinterpret_cast<uintptr_t>(p);
    const size_t home = Home(b);
    for (size_t k = 0; k < kSlots; ++k) {
        Slot& s = g_slots[(home + k) & (kSlots - 1)];
        if (s.state.load(std::memory_order_acquire) == kLive && s.begin.load(std::memory_order_relaxed) == b)
            return &s;
    }
    return nullptr;
}

void PassOn(int sig, siginfo_t* info, void* context)
{
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction) {
            g_previous.sa_sigaction(sig, info, context);
            return;
        }
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(sig);
        return;
    }
    // The default action: a fault that returns faults again, now without us; a signal sent
    // from outside is raised again and arrives once the handler returns.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGBUS, &dfl, nullptr);
    if (info->si_code <= 0)
        ::raise(sig);
}

void OnSigbus(int sig, siginfo_t* info, void* context)
{
    if (info->si_code == BUS_ADRERR) {
        const auto a = reinterpret_cast<uintptr_t>(info->si_addr);
        for (Slot& s : g_slots) {
            if (s.state.load(std::memory_order_acquire) != kLive)
                continue;
            const uintptr_t b = s.begin.load(std::memory_order_relaxed);
            if (a < b || a - b >= s.size.load(std::memory_order_relaxed))
                continue;
            const int saved = errno;
            // Marked before the zeros show, so whoever reads them and then the mark sees it.
            if (!s.cut.exchange(true, std::memory_order_seq_cst))
                g_cuts.fetch_add(1, std::memory_order_seq_cst);
            void* at = reinterpret_cast<void*>(a - a % g_page);
            void* z = ::mmap(at, g_page, PROT_READ, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            errno = saved;
            if (z == at)
                return;
            break; // no page to lay there: the fault stands
        }
    }
    PassOn(sig, info, context);
}

void Install()
{
    g_page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction sa = {};
    sa.sa_sigaction = OnSigbus;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previous);
}

} // namespace

bool Register(const void* p, size_t size)
{
    std::call_once(g_installed, Install);
    const auto b = reinterpret_cast<uintptr_t>(p);
    const size_t home = Home(b);
    for (size_t k = 0; k < kSlots; ++k) {
        Slot& s = g_slots[(home + k) & (kSlots - 1)];
        int expected = kFree;
        if (!s.state.compare_exchange_strong(expected, kClaiming, std::memory_order_acquire))
            continue;
        s.begin.store(b, std::memory_order_relaxed);
        s.size.store(size, std::memory_order_relaxed);
        s.cut.store(false, std::memory_order_relaxed);
        s.state.store(kLive, std::memory_order_release);
        return true;
    }
    return false;
}

void Unregister(const void* p)
{
    Slot* s = Find(p);
    if (!s)
        return;
    s->state.store(kClaiming, std::memory_order_release);
    s->begin.store(0, std::memory_order_relaxed);
    s->size.store(0, std::memory_order_relaxed);
    s->state.store(kFree, std::memory_order_release);
}

bool IsCut(const void* p)
{
    if (g_cuts.load(std::memory_order_acquire) == 0)
        return false;
    const Slot* s = Find(p);
    return s && s->cut.load(std::memory_order_acquire);
}

} // namespace QevPlatform::MapGuard
