// CMemAllocator and its samples: property rules, the pool's life cycle, blocking hand-out and
// its wake-ups, buffer layout, and the sample's time, flag and media-type rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "common/cmemallocator.h"
#include "common/comptr.h"
#include "common/mediatypes.h"
#include "testsupport.h"

using Qev::ComPtr;

namespace {

// Returns an allocator with its properties set but not yet committed: the caller has to call
// Commit before GetBuffer can succeed. The default alignment of 1 puts no demand on the address.
ComPtr<IMemAllocator> MakeAllocator(LONG cBuffers, LONG cbBuffer, LONG cbAlign = 1, LONG cbPrefix = 0)
{
    ComPtr<IMemAllocator> a;
    EXPECT_EQ(CMemAllocator::CreateInstance(&a), S_OK);
    ALLOCATOR_PROPERTIES req = {cBuffers, cbBuffer, cbAlign, cbPrefix};
    ALLOCATOR_PROPERTIES act;
    EXPECT_EQ(a->SetProperties(&req, &act), S_OK);
    return a;
}

// Checks the result code and also that a sample comes back exactly when the call succeeds. Called
// as a plain statement it drops the returned pointer at once, which suits the calls expected to
// fail. With flags 0 on a committed pool whose samples are all out, the call blocks until one
// returns or the pool is decommitted.
ComPtr<IMediaSample> Get(IMemAllocator* a, DWORD flags = 0, HRESULT expected = S_OK)
{
    ComPtr<IMediaSample> s;
    EXPECT_EQ(a->GetBuffer(&s, nullptr, nullptr, flags), expected);
    EXPECT_EQ(bool(s), SUCCEEDED(expected));
    return s;
}

TEST(CMemAllocator, PropertiesMustBeSetBeforeUse)
{
    ComPtr<IMemAllocator> a;
    ASSERT_EQ(CMemAllocator::CreateInstance(&a), S_OK);
    EXPECT_EQ(CMemAllocator::CreateInstance(nullptr), E_POINTER);
    ALLOCATOR_PROPERTIES p;
    EXPECT_EQ(a->GetProperties(&p), VFW_E_SIZENOTSET);
    // Commit needs a SetProperties call first, even though a pool of zero buffers is acceptable
    // once it has been set.
    EXPECT_EQ(a->Commit(), VFW_E_SIZENOTSET);
    EXPECT_EQ(a->GetProperties(nullptr), E_POINTER);
    // The uncommitted state is reported ahead of the empty pool, so AM_GBF_NOWAIT doesn't turn
    // this into VFW_E_TIMEOUT.
    Get(a.Get(), AM_GBF_NOWAIT, VFW_E_NOT_COMMITTED);
}

TEST(CMemAllocator, SetPropertiesCorrectsOutOfRangeRequests)
{
    // Out-of-range values are corrected and the call still succeeds. Negative counts, sizes and
    // prefixes become 0 and an alignment below 1 becomes 1, so {-1, -5, -4, -2} is stored as {0,
    // 0, 1, 0}.
    struct Case {
        ALLOCATOR_PROPERTIES request;
        ALLOCATOR_PROPERTIES stored;
    } cases[] = {
        {{2, 100, 16, 8}, {2, 100, 16, 8}},
        {{3, 10, 0, 0}, {3, 10, 1, 0}},
        {{-1, -5, -4, -2}, {0, 0, 1, 0}},
        {{1, 1, 3, 0}, {1, 1, 3, 0}}, // no power-of-two rule
    };
    for (const Case& c : cases) {
        ComPtr<IMemAllocator> a;
        ASSERT_EQ(CMemAllocator::CreateInstance(&a), S_OK);
        ALLOCATOR_PROPERTIES req = c.request, act = {}, got = {};
        ASSERT_EQ(a->SetProperties(&req, &act), S_OK);
        ASSERT_EQ(a->GetProperties(&got), S_OK);
        // The properties reported by SetProperties and those read back later must both be the
        // corrected ones.
        for (const ALLOCATOR_PROPERTIES* p : {&act, &got}) {
            EXPECT_EQ(p->cBuffers, c.stored.cBuffers);
            EXPECT_EQ(p->cbBuffer, c.stored.cbBuffer);
            EXPECT_EQ(p->cbAlign, c.stored.cbAlign);
            EXPECT_EQ(p->cbPrefix, c.stored.cbPrefix);
        }
    }
    ComPtr<IMemAllocator> a;
    ASSERT_EQ(CMemAllocator::CreateInstance(&a), S_OK);
    ALLOCATOR_PROPERTIES got = {};
    // A null request is accepted and leaves zero buffers with an alignment of 1; the output
    // pointer may be null as well.
    ASSERT_EQ(a->SetProperties(nullptr, nullptr), S_OK);
    ASSERT_EQ(a->GetProperties(&got), S_OK);
    EXPECT_EQ(got.cBuffers, 0);
    EXPECT_EQ(got.cbAlign, 1);
    EXPECT_EQ(a->Commit(), S_OK); // an empty pool is allowed
    // The pool is committed but has nothing to give, hence a timeout and not VFW_E_NOT_COMMITTED.
    // AM_GBF_NOWAIT matters here: no sample exists whose return could end a wait.
    Get(a.Get(), AM_GBF_NOWAIT, VFW_E_TIMEOUT);
    EXPECT_EQ(a->Decommit(), S_OK);
}

TEST(CMemAllocator, PropertiesAreFixedWhileCommittedOrWithSamplesOut)
{
    auto a = MakeAllocator(1, 10);
    ALLOCATOR_PROPERTIES req = {2, 20, 1, 0};
    ASSERT_EQ(a->Commit(), S_OK);
    // Committing a committed pool succeeds and changes nothing the caller has to undo; the single
    // Decommit below is enough.
    EXPECT_EQ(a->Commit(), S_OK);
    EXPECT_EQ(a->SetProperties(&req, nullptr), VFW_E_ALREADY_COMMITTED);
    auto s = Get(a.Get());
    // Decommit succeeds with a sample still out, but the pool isn't finished with until that
    // sample returns. Until then both new properties and a new Commit are refused, with a
    // different code than while committed.
    ASSERT_EQ(a->Decommit(), S_OK);
    EXPECT_EQ(a->SetProperties(&req, nullptr), VFW_E_BUFFERS_OUTSTANDING);
    EXPECT_EQ(a->Commit(), VFW_E_BUFFERS_OUTSTANDING);
    // Releasing the last sample out is what unlocks the properties again, with no further call on
    // the allocator.
    s = nullptr;
    EXPECT_EQ(a->SetProperties(&req, nullptr), S_OK);
    EXPECT_EQ(a->Commit(), S_OK);
    EXPECT_EQ(a->Decommit(), S_OK);
}

TEST(CMemAllocator, HandsOutEachSampleOnceAndBlocksWhenAllAreOut)
{
    auto a = MakeAllocator(2, 64);
    ASSERT_EQ(a->Commit(), S_OK);
    auto s1 = Get(a.Get());
    auto s2 = Get(a.Get());
    EXPECT_NE(s1.Get(), s2.Get());
    Get(a.Get(), AM_GBF_NOWAIT, VFW_E_TIMEOUT);

    std::atomic<bool> returned{false};
    // Kept for comparison only. The thread's own smart pointer holds the reference and gives it
    // back when the thread ends.
    IMediaSample* third = nullptr;
    QevTest::Waiter waiting;
    std::thread t([&] {
        ComPtr<IMediaSample> s;
        // Announced right before the call that blocks, so the main thread has something to wait
        // for before it checks that nothing has returned.
        waiting.Announce();
        EXPECT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
        third = s.Get();
        returned = true;
    });
    EXPECT_TRUE(waiting.WaitUntilWaiting());
    EXPECT_FALSE(returned) << "GetBuffer returned while every sample was out";
    // The address is noted before the release below clears s2.
    IMediaSample* const freed = s2.Get();
    s2 = nullptr; // the last release returns it to the pool and wakes the waiter
    t.join();
    EXPECT_TRUE(returned);
    // The first sample is still out, so the one just freed is the only one the waiter can have
    // received. Reading the plain pointer is fine here because join orders it after the thread's
    // write.
    EXPECT_EQ(third, freed);
    ASSERT_EQ(a->Decommit(), S_OK);
}

TEST(CMemAllocator, DecommitWakesEveryBlockedGetBuffer)
{
    auto a = MakeAllocator(1, 8);
    ASSERT_EQ(a->Commit(), S_OK);
    // Holding the only sample makes all three threads below block.
    auto s = Get(a.Get());

    std::atomic<int> notCommitted{0};
    std::vector<std::thread> waiters;
    QevTest::Waiter waiting[3];
    // The index is captured by value because the loop changes it while the threads are starting;
    // the rest is shared by reference.
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&, i] {
            ComPtr<IMediaSample> got;
            waiting[i].Announce();
            if (a->GetBuffer(&got, nullptr, nullptr, 0) == VFW_E_NOT_COMMITTED && !got)
                ++notCommitted;
        });
    for (auto& w : waiting)
        EXPECT_TRUE(w.WaitUntilWaiting());
    EXPECT_EQ(notCommitted, 0);
    // One Decommit has to release all three waiters. If it woke just one, the joins below would
    // hang.
    ASSERT_EQ(a->Decommit(), S_OK);
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(notCommitted, 3);

    // Without AM_GBF_NOWAIT this would wait in a committed pool; in a decommitted one it returns
    // at once.
    Get(a.Get(), 0, VFW_E_NOT_COMMITTED);
    Get(a.Get(), AM_GBF_NOWAIT, VFW_E_NOT_COMMITTED);
}

TEST(CMemAllocator, SampleReleasedAfterDecommitIsDestroyedNotPooled)
{
    auto a = MakeAllocator(2, 32);
    ASSERT_EQ(a->Commit(), S_OK);
    auto s1 = Get(a.Get());
    ASSERT_EQ(a->Decommit(), S_OK);
    s1 = nullptr; // destroyed: the pool stays empty

    // A new pool holds exactly cBuffers samples; a pooled leftover would make a third.
    ASSERT_EQ(a->Commit(), S_OK);
    // AM_GBF_NOWAIT turns a pool that is too small into a failed check, where a blocking call
    // would hang the test.
    auto n1 = Get(a.Get(), AM_GBF_NOWAIT);
    auto n2 = Get(a.Get(), AM_GBF_NOWAIT);
    Get(a.Get(), AM_GBF_NOWAIT, VFW_E_TIMEOUT);
    n1 = nullptr;
    n2 = nullptr;
    ASSERT_EQ(a->Decommit(), S_OK);
}

TEST(CMemAllocator, EachSampleOutKeepsTheAllocatorAlive)
{
    // Declared outside the block so that it outlives the test's own allocator pointer.
    ComPtr<IMediaSample> s;
    {
        auto a = MakeAllocator(1, 16);
        ASSERT_EQ(a->Commit(), S_OK);
        ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
        EXPECT_EQ(a->AddRef(), 3u); // ours, the sample's, this one
        // Undoes the AddRef above, which was made just to read the count. The 2 left are the
        // test's pointer and the sample's.
        EXPECT_EQ(a->Release(), 2u);
        ASSERT_EQ(a->Decommit(), S_OK);
    }
    // The allocator now lives only through the sample; its last release destroys both.
    BYTE* p = nullptr;
    ASSERT_EQ(s->GetPointer(&p), S_OK);
    // Writes the full 16 bytes asked for, to show that the memory is still there after Decommit
    // and after the test let go of the allocator.
    std::memset(p, 0x5A, 16);
    s = nullptr;
}

TEST(CMemAllocator, BufferIsAlignedAfterItsPrefix)
{
    // The cases mix alignment 1, powers of two, an alignment of 3, prefixes larger and smaller
    // than the data, and a buffer of zero bytes.
    struct Case {
        LONG cbBuffer, cbAlign, cbPrefix;
    } cases[] = {{100, 1, 0}, {100, 16, 8}, {1, 16, 0}, {4096, 64, 3}, {0, 32, 16}, {10, 3, 5}, {7, 512, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "buffer " << c.cbBuffer << " align " << c.cbAlign << " prefix " << c.cbPrefix);
        auto a = MakeAllocator(2, c.cbBuffer, c.cbAlign, c.cbPrefix);
        ASSERT_EQ(a->Commit(), S_OK);
        for (int i = 0; i < 2; ++i) {
            auto s = Get(a.Get());
            BYTE* p = nullptr;
            ASSERT_EQ(s->GetPointer(&p), S_OK);
            // With alignment 16 and prefix 8, a block that starts at 0x1000 has its data at
            // 0x1008. The data pointer itself is then not a multiple of 16, but the address 8
            // bytes before it is.
            const auto addr = reinterpret_cast<std::uintptr_t>(p);
            // The prefix starts on an aligned address and the data follows it.
            EXPECT_EQ((addr - c.cbPrefix) % c.cbAlign, 0u);
            // The size may be larger than requested, by less than one alignment step. For 100
            // bytes at alignment 16 it may be 100 to 115; at alignment 1 it must be exactly 100.
            const LONG size = s->GetSize();
            EXPECT_GE(size, c.cbBuffer);
            EXPECT_LT(size, c.cbBuffer + c.cbAlign);
            // The whole prefix and data area belong to the sample (checked by the sanitizer build).
            std::memset(p - c.cbPrefix, 0xA5, static_cast<size_t>(c.cbPrefix + size));
        }
        ASSERT_EQ(a->Decommit(), S_OK);
    }
}

TEST(CMemAllocator, RequestTooLargeFailsCommitCleanly)
{
    // 0x7FFFFFF0 is 2147483632, and the 64-byte prefix takes it to 2147483696, beyond the LONG
    // maximum of 2147483647. SetProperties still accepts the values; the failure comes at Commit.
    auto a = MakeAllocator(2, 0x7FFFFFF0, 64, 64);
    EXPECT_EQ(a->Commit(), E_OUTOFMEMORY);
    // The failed Commit leaves the pool uncommitted, so even this call without AM_GBF_NOWAIT
    // returns at once. The allocator can then be given smaller properties and used normally.
    Get(a.Get(), 0, VFW_E_NOT_COMMITTED);
    ALLOCATOR_PROPERTIES req = {1, 16, 1, 0};
    ASSERT_EQ(a->SetProperties(&req, nullptr), S_OK);
    EXPECT_EQ(a->Commit(), S_OK);
    EXPECT_EQ(a->Decommit(), S_OK);
}

TEST(CMemAllocatorSample, FreshSampleHasNothingSet)
{
    auto a = MakeAllocator(1, 16);
    ASSERT_EQ(a->Commit(), S_OK);
    auto s = Get(a.Get());
    REFERENCE_TIME t0 = 5, t1 = 6;
    EXPECT_EQ(s->GetTime(&t0, &t1), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(s->GetMediaTime(&t0, &t1), VFW_E_MEDIA_TIME_NOT_SET);
    EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
    EXPECT_EQ(s->IsPreroll(), S_FALSE);
    EXPECT_EQ(s->IsDiscontinuity(), S_FALSE);
    EXPECT_EQ(s->GetActualDataLength(), 0);
    // Any non-null value would do here. It is not dereferenced; it lets the test see that
    // GetMediaType stores null when the sample carries no type.
    AM_MEDIA_TYPE* pmt = reinterpret_cast<AM_MEDIA_TYPE*>(&t0);
    EXPECT_EQ(s->GetMediaType(&pmt), S_FALSE);
    EXPECT_EQ(pmt, nullptr);
    EXPECT_EQ(s->GetMediaType(nullptr), E_POINTER);
    EXPECT_EQ(s->GetPointer(nullptr), E_POINTER);

    Qev::ComPtr<IUnknown> unk;
    EXPECT_EQ(s->QueryInterface(IID_IUnknown, unk.AsOut()), S_OK);
    void* pv = &pv;
    EXPECT_EQ(s->QueryInterface(IID_IMemAllocator, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    // This pointer is a second reference on the sample, so both it and s have to go before the
    // sample returns to the pool.
    unk = nullptr;
    s = nullptr;
    ASSERT_EQ(a->Decommit(), S_OK);
}

TEST(CMemAllocatorSample, TimeRules)
{
    auto a = MakeAllocator(1, 16);
    ASSERT_EQ(a->Commit(), S_OK);
    auto s = Get(a.Get());
    // REFERENCE_TIME counts units of 100 ns, so the sample runs from 40 ms to 80 ms. The -1 in t1
    // is a marker that shows whether GetTime wrote to it.
    REFERENCE_TIME start = 400000, stop = 800000, t0 = 0, t1 = -1;

    ASSERT_EQ(s->SetTime(&start, nullptr), S_OK);
    EXPECT_EQ(s->GetTime(&t0, &t1), VFW_S_NO_STOP_TIME);
    EXPECT_EQ(t0, start);
    EXPECT_EQ(t1, -1); // untouched

    ASSERT_EQ(s->SetTime(&start, &stop), S_OK);
    EXPECT_EQ(s->GetTime(&t0, &t1), S_OK);
    EXPECT_EQ(t1, stop);
    // Both outputs may be null, which lets a caller ask just whether a time is set.
    EXPECT_EQ(s->GetTime(nullptr, nullptr), S_OK);

    // A null start clears the time, even though a stop is passed along with it.
    ASSERT_EQ(s->SetTime(nullptr, &stop), S_OK);
    EXPECT_EQ(s->GetTime(&t0, &t1), VFW_E_SAMPLE_TIME_NOT_SET);

    // Media times treat a missing stop differently from stream times: it is stored as start plus
    // one, so 90 alone reads back as 90 to 91 with S_OK.
    LONGLONG m0 = 0, m1 = 0, mstart = 90, mstop = 200;
    ASSERT_EQ(s->SetMediaTime(&mstart, nullptr), S_OK);
    EXPECT_EQ(s->GetMediaTime(&m0, &m1), S_OK);
    EXPECT_EQ(m0, 90);
    EXPECT_EQ(m1, 91);
    ASSERT_EQ(s->SetMediaTime(&mstart, &mstop), S_OK);
    EXPECT_EQ(s->GetMediaTime(&m0, &m1), S_OK);
    EXPECT_EQ(m1, 200);
    ASSERT_EQ(s->SetMediaTime(nullptr, nullptr), S_OK);
    EXPECT_EQ(s->GetMediaTime(&m0, &m1), VFW_E_MEDIA_TIME_NOT_SET);
    s = nullptr;
    ASSERT_EQ(a->Decommit(), S_OK);
}

TEST(CMemAllocatorSample, FlagsLengthAndMediaTypeAreResetOnTheNextHandOut)
{
    auto a = MakeAllocator(1, 16);
    ASSERT_EQ(a->Commit(), S_OK);
    auto s = Get(a.Get());
    EXPECT_EQ(s->SetSyncPoint(2), S_OK); // any non-zero is true
    EXPECT_EQ(s->IsSyncPoint(), S_OK);
    EXPECT_EQ(s->SetPreroll(TRUE), S_OK);
    EXPECT_EQ(s->IsPreroll(), S_OK);
    EXPECT_EQ(s->SetDiscontinuity(TRUE), S_OK);
    EXPECT_EQ(s->IsDiscontinuity(), S_OK);
    EXPECT_EQ(s->SetDiscontinuity(FALSE), S_OK);
    EXPECT_EQ(s->IsDiscontinuity(), S_FALSE);
    // The full buffer size is the largest length allowed; one more byte is refused below.
    EXPECT_EQ(s->SetActualDataLength(s->GetSize()), S_OK);
    EXPECT_EQ(s->GetActualDataLength(), s->GetSize());
    // A length beyond the buffer would send the receiver past its end.
    EXPECT_EQ(s->SetActualDataLength(s->GetSize() + 1), VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(s->SetActualDataLength(-1), VFW_E_BUFFER_OVERFLOW);
    // The two refused calls left the earlier length in place.
    EXPECT_EQ(s->GetActualDataLength(), s->GetSize());

    AM_MEDIA_TYPE mt = {};
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = MEDIASUBTYPE_DOLBY_AC3;
    BYTE format[18] = {1, 2, 3};
    mt.cbFormat = sizeof format;
    mt.pbFormat = format;
    ASSERT_EQ(s->SetMediaType(&mt), S_OK);
    format[0] = 9; // the sample keeps its own copy
    AM_MEDIA_TYPE* got = nullptr;
    ASSERT_EQ(s->GetMediaType(&got), S_OK);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->subtype, MEDIASUBTYPE_DOLBY_AC3);
    ASSERT_EQ(got->cbFormat, sizeof format);
    EXPECT_EQ(got->pbFormat[0], 1);
    // GetMediaType gave out a separate copy with its own format block, which the caller has to
    // free.
    MediaTypeDelete(got);
    ASSERT_EQ(s->SetMediaType(nullptr), S_OK);
    // The variable still holds the address just freed, so the next check also proves that the call
    // overwrote it.
    EXPECT_EQ(s->GetMediaType(&got), S_FALSE);
    EXPECT_EQ(got, nullptr);

    // Time and type are set again just before the release, so that the next hand-out has something
    // to clear. The sync point, preroll flag and length are still set from above.
    REFERENCE_TIME start = 1;
    ASSERT_EQ(s->SetTime(&start, &start), S_OK);
    ASSERT_EQ(s->SetMediaType(&mt), S_OK);
    IMediaSample* const first = s.Get();
    s = nullptr;

    ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(s.Get(), first); // the pool's only sample, handed out afresh
    EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
    EXPECT_EQ(s->IsPreroll(), S_FALSE);
    EXPECT_EQ(s->GetActualDataLength(), 0);
    EXPECT_EQ(s->GetTime(nullptr, nullptr), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(s->GetMediaType(&got), S_FALSE);
    s = nullptr;
    ASSERT_EQ(a->Decommit(), S_OK);
}

// Samples travel between a producer and a consumer thread, as between a streaming thread and
// the filter downstream; run under the sanitizers this finds races in the pool and the counts.
TEST(CMemAllocator, SamplesCirculateBetweenThreads)
{
    // Three samples for 5000 rounds mean the producer runs out and has to block in GetBuffer until
    // the consumer releases one.
    auto a = MakeAllocator(3, 256, 8, 0);
    ASSERT_EQ(a->Commit(), S_OK);
    constexpr int kSamples = 5000;
    // Holds raw pointers, each carrying the reference that GetBuffer gave the producer. The
    // consumer takes that reference over with the pointer.
    std::vector<IMediaSample*> queue;
    std::atomic<int> consumed{0};
    // A spin lock around the queue. It is held just for the push or the pop, so the sample itself
    // is read and written outside it.
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    std::thread consumer([&] {
        while (consumed < kSamples) {
            IMediaSample* s = nullptr;
            while (busy.test_and_set()) {
            }
            if (!queue.empty()) {
                s = queue.front();
                queue.erase(queue.begin());
            }
            busy.clear();
            if (!s) {
                std::this_thread::yield();
                continue;
            }
            BYTE* p = nullptr;
            s->GetPointer(&p);
            // The producer stores the same number in the first byte and in the length. A mismatch
            // would mean that the sample was handed out again while the consumer still held it.
            EXPECT_EQ(p[0], static_cast<BYTE>(s->GetActualDataLength()));
            s->Release();
            ++consumed;
        }
    });
    for (int i = 0; i < kSamples; ++i) {
        IMediaSample* s = nullptr;
        ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
        BYTE* p = nullptr;
        s->GetPointer(&p);
        // Staying below 200 keeps the number within both a BYTE and the 256-byte buffer: round 457
        // gives 57.
        const LONG n = i % 200;
        p[0] = static_cast<BYTE>(n);
        s->SetActualDataLength(n);
        while (busy.test_and_set()) {
        }
        // The contents have to be complete before this point, because the consumer may read the
        // sample as soon as the lock is cleared. There is no Release here, since the reference
        // goes with the pointer.
        queue.push_back(s);
        busy.clear();
    }
    // Once the consumer has counted all 5000 samples, each has been released and Decommit finds
    // none out.
    consumer.join();
    ASSERT_EQ(a->Decommit(), S_OK);
}

} // namespace
