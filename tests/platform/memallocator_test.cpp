// The platform allocator: pool limits, repeated commit, decommit waking blocked callers, sample
// properties reset between uses.
#include <atomic>
#include <thread>

#include "platform/dshow/memallocator.h"
#include "testsupport.h"

namespace {

// Holds the only reference to the allocator. Samples keep the allocator alive, so a test must
// release all of its samples before this goes out of scope, or the count in the destructor is not
// 0.
struct Alloc {
    IMemAllocator* p = nullptr;
    Alloc() { EXPECT_EQ(QevPlatform::CreateMemAllocator(&p), S_OK); }
    ~Alloc()
    {
        if (p) {
            EXPECT_EQ(p->Release(), 0u);
        }
    }
};

TEST(MemAllocator, PoolOfBuffersIsLimitedAndReused)
{
    Alloc a;
    // Two buffers of 1000 bytes, aligned to 16, with no prefix.
    ALLOCATOR_PROPERTIES req = {2, 1000, 16, 0}, act = {};
    ASSERT_EQ(a.p->SetProperties(&req, &act), S_OK);
    EXPECT_EQ(act.cBuffers, 2);
    EXPECT_EQ(act.cbBuffer, 1000);
    IMediaSample* s = nullptr;
    // Without a commit the call fails at once instead of waiting, even though no flag forbids
    // waiting.
    EXPECT_EQ(a.p->GetBuffer(&s, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    ASSERT_EQ(a.p->Commit(), S_OK);
    ASSERT_EQ(a.p->Commit(), S_OK);
    IMediaSample *s1 = nullptr, *s2 = nullptr;
    ASSERT_EQ(a.p->GetBuffer(&s1, nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(a.p->GetBuffer(&s2, nullptr, nullptr, 0), S_OK);
    // Both buffers are held by this very thread, so without AM_GBF_NOWAIT the call would wait for
    // ever.
    EXPECT_EQ(a.p->GetBuffer(&s, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
    BYTE* b = nullptr;
    ASSERT_EQ(s1->GetPointer(&b), S_OK);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
    EXPECT_EQ(s1->GetSize(), 1000);
    EXPECT_EQ(s1->SetActualDataLength(1001), VFW_E_BUFFER_OVERFLOW);
    // Sets times, flags and length so that the checks after reuse have something to find if the
    // reset is left out.
    REFERENCE_TIME t0 = 5, t1 = 9;
    s1->SetTime(&t0, &t1);
    s1->SetSyncPoint(TRUE);
    s1->SetDiscontinuity(TRUE);
    s1->SetActualDataLength(10);
    EXPECT_EQ(a.p->SetProperties(&req, &act), VFW_E_ALREADY_COMMITTED);
    // Frees one buffer while s2 keeps the other, so the next GetBuffer can only hand out this one
    // again.
    s1->Release();
    ASSERT_EQ(a.p->GetBuffer(&s, nullptr, nullptr, AM_GBF_NOWAIT), S_OK);
    // A sample handed out again carries nothing of its last use.
    REFERENCE_TIME a0, a1;
    EXPECT_EQ(s->GetTime(&a0, &a1), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
    EXPECT_EQ(s->IsDiscontinuity(), S_FALSE);
    EXPECT_EQ(s->GetActualDataLength(), 0);
    // Only a start of 5 is set: GetTime succeeds with a code of its own and gives 5 and 6.
    s->SetTime(&t0, nullptr);
    EXPECT_EQ(s->GetTime(&a0, &a1), VFW_S_NO_STOP_TIME);
    EXPECT_EQ(a1, a0 + 1);
    // A sample still held cannot be pushed back into the pool behind its holder's back.
    EXPECT_EQ(a.p->ReleaseBuffer(s), E_INVALIDARG);
    s->Release();
    s2->Release();
    EXPECT_EQ(a.p->Decommit(), S_OK);
    EXPECT_EQ(a.p->Decommit(), S_OK);
    EXPECT_EQ(a.p->Commit(), S_OK);
    EXPECT_EQ(a.p->Decommit(), S_OK);
}

TEST(MemAllocator, DecommitWakesEveryBlockedCaller)
{
    Alloc a;
    ALLOCATOR_PROPERTIES req = {1, 64, 1, 0}, act = {};
    ASSERT_EQ(a.p->SetProperties(&req, &act), S_OK);
    ASSERT_EQ(a.p->Commit(), S_OK);
    IMediaSample* held = nullptr;
    ASSERT_EQ(a.p->GetBuffer(&held, nullptr, nullptr, 0), S_OK);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    QevTest::Waiter waiting[3];
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&, i] {
            IMediaSample* s = nullptr;
            waiting[i].Announce();
            if (a.p->GetBuffer(&s, nullptr, nullptr, 0) == VFW_E_NOT_COMMITTED)
                ++woken;
        });
    // Decommit has to wait for all three: a thread arriving later would get the same error without
    // ever having been blocked.
    for (auto& w : waiting)
        EXPECT_TRUE(w.WaitUntilWaiting());
    a.p->Decommit();
    // A caller that was not woken would hang the test here.
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 3);
    // The sample still outstanding keeps its memory until it comes back.
    BYTE* b = nullptr;
    held->GetPointer(&b);
    std::memset(b, 0xAB, 64);
    held->Release();
}

TEST(MemAllocator, AcceptsEmptyPropertiesAndRejectsBadAlignment)
{
    Alloc a;
    ALLOCATOR_PROPERTIES zero = {0, 0, 1, 0}, act = {};
    EXPECT_EQ(a.p->SetProperties(&zero, &act), S_OK);
    EXPECT_EQ(a.p->Commit(), S_OK);
    EXPECT_EQ(a.p->Decommit(), S_OK);
    // An alignment of 3 is not a power of two.
    ALLOCATOR_PROPERTIES bad = {1, 10, 3, 0};
    EXPECT_EQ(a.p->SetProperties(&bad, &act), VFW_E_BADALIGN);
}

TEST(MemAllocator, AllocatorOutlivesItsOwnerWhileSamplesAreOut)
{
    // Alloc does not fit here, since its destructor expects the count to reach 0 while this test
    // releases the allocator with a sample still out.
    IMemAllocator* p = nullptr;
    ASSERT_EQ(QevPlatform::CreateMemAllocator(&p), S_OK);
    // One buffer of 32 bytes with a 4-byte prefix before it, 36 bytes to write in all. The
    // alignment of 8 holds for the pointer to the buffer, not for the start of the prefix.
    ALLOCATOR_PROPERTIES req = {1, 32, 8, 4}, act = {};
    ASSERT_EQ(p->SetProperties(&req, &act), S_OK);
    ASSERT_EQ(p->Commit(), S_OK);
    IMediaSample* s = nullptr;
    ASSERT_EQ(p->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    BYTE* b = nullptr;
    s->GetPointer(&b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
    EXPECT_GT(p->Release(), 0u); // the sample keeps it
    std::memset(b - 4, 1, 36);   // prefix and buffer are ours to use
    EXPECT_EQ(s->Release(), 0u);
}

} // namespace
