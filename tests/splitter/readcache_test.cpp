// The read cache both reading filters put in front of their reader: every read gives the bytes
// and the result the reader itself would give, wherever it falls (inside a window, across a
// window's end, beyond what is there, too large for a window), and the reader sees large reads
// for a walk going on through the stream but small ones for a search hopping across it, and
// frames exactly as they are asked for. A reader that lends its bytes serves the header reads
// out of its spans, and a span that comes back changed is read again.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mkvparsertest.h"
#include "mkvread/readcache.h"
#include "qev/dshowext.h"

namespace {

using MkvTest::Bytes;
using MkvTest::MemReader;

// Counts the bytes the cache asks of the reader.
class CountingReader : public MemReader {
public:
    using MemReader::MemReader;
    long long bytesAsked = 0;
    STDMETHODIMP SyncRead(LONGLONG pos, LONG len, BYTE* p) override
    {
        bytesAsked += len;
        return MemReader::SyncRead(pos, len, p);
    }
};

Bytes Pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<BYTE>((i * 2654435761u) >> 13);
    return b;
}

constexpr long long kMiB = 1024 * 1024;

// Lends spans of its bytes; every span after `zerosFrom` lends zeros and comes back changed, as
// a mapped file cut short while the span was out. Spans across a 64 KiB edge are refused.
class LendingReader : public CountingReader, public IQevLendingReader {
public:
    using CountingReader::CountingReader;
    long lent = 0;
    long zerosFrom = -1; // -1: never
    std::vector<BYTE> zeros = std::vector<BYTE>(4096);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IQevLendingReader) {
            *ppv = static_cast<IQevLendingReader*>(this);
            return S_OK;
        }
        return CountingReader::QueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP LendSpan(LONGLONG pos, LONG cb, const BYTE** ppData, void** pToken) override
    {
        constexpr LONGLONG kEdge = 64 * 1024;
        if (cb <= 0 || pos + cb > Available() || pos / kEdge != (pos + cb - 1) / kEdge)
            return S_FALSE;
        const bool cut = zerosFrom >= 0 && lent >= zerosFrom;
        ++lent;
        *ppData = cut ? zeros.data() : data.data() + pos;
        *pToken = reinterpret_cast<void*>(cut ? 2 : 1);
        return S_OK;
    }
    STDMETHODIMP ReturnSpan(void* token) override { return token == reinterpret_cast<void*>(1) ? S_OK : S_FALSE; }
};

TEST(ReadCache, EveryReadAsTheReaderGivesIt)
{
    CountingReader reader(Pattern(3 * kMiB + 777));
    reader.available = 3 * kMiB; // the last 777 bytes not there yet
    MemReader plain(reader.data);
    plain.available = reader.available;
    Qev::CReadCache cache;
    cache.Attach(&reader);
    struct Case {
        const char* what;
        long long pos;
        LONG len;
    };
    const Case cases[] = {
        {"a header byte at the start", 0, 1},
        {"the next bytes, from the window", 1, 16},
        {"a frame across the window's end", kMiB - 100, 5000},
        {"a frame just short of the window size", 5, static_cast<LONG>(kMiB - 4096)},
        {"a frame too large for any window", 7, static_cast<LONG>(kMiB)},
        {"back before every window", 3, 10},
        {"up to the last byte there", 3 * kMiB - 50, 50},
        {"past the bytes there: short", 3 * kMiB - 50, 100},
        {"wholly past the bytes there", 3 * kMiB + 10, 10},
        {"an unaligned hop far ahead", 2 * kMiB + 4097, 300},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> got(static_cast<size_t>(c.len), 0xEE), want(static_cast<size_t>(c.len), 0xEE);
        const HRESULT hrWant = plain.SyncRead(c.pos, c.len, want.data());
        EXPECT_EQ(cache.SyncRead(c.pos, c.len, got.data()), hrWant) << c.what;
        if (hrWant == S_OK) {
            EXPECT_EQ(got, want) << c.what;
        }
    }
    cache.Attach(nullptr);
    BYTE b = 0;
    EXPECT_EQ(cache.SyncRead(0, 1, &b), E_UNEXPECTED);
}

TEST(ReadCache, LargeReadsForAWalkSmallOnesForHops)
{
    CountingReader reader(Pattern(32 * kMiB));
    Qev::CReadCache cache;
    cache.Attach(&reader);
    BYTE header[16];
    // A cluster search: a header every 1.5 MiB, nothing read in between.
    for (long long pos = 0; pos < 30 * kMiB; pos += 3 * kMiB / 2)
        ASSERT_EQ(cache.SyncRead(pos, sizeof header, header), S_OK);
    EXPECT_LE(reader.bytesAsked, 20 * 8 * 1024); // a few KiB a hop
    // A walk through 4 MiB reading a block header every 16 KiB: a few large reads, at most one
    // window read ahead of the last header.
    reader.bytesAsked = 0;
    reader.reads = 0;
    constexpr long long kStep = 16 * 1024;
    for (long long pos = 8 * kMiB + 100; pos < 12 * kMiB; pos += kStep) {
        ASSERT_EQ(cache.SyncRead(pos, sizeof header, header), S_OK);
        ASSERT_EQ(0, std::memcmp(header, reader.data.data() + pos, sizeof header));
    }
    EXPECT_LE(reader.reads, 8);
    EXPECT_LE(reader.bytesAsked, 5 * kMiB);
    // Frames are read as they are asked for, without a window filled for them: windows hold
    // the few bytes of headers, and a frame's window would put out one another pin reads.
    reader.reads = 0;
    reader.bytesAsked = 0;
    std::vector<BYTE> frame(kStep - sizeof header);
    for (long long pos : {8 * kMiB + 100 + static_cast<long long>(sizeof header), 20 * kMiB + 5}) {
        ASSERT_EQ(cache.SyncRead(pos, static_cast<LONG>(frame.size()), frame.data()), S_OK);
        ASSERT_EQ(0, std::memcmp(frame.data(), reader.data.data() + pos, frame.size()));
    }
    EXPECT_EQ(reader.reads, 2);
    EXPECT_EQ(reader.bytesAsked, 2 * static_cast<long long>(frame.size()));
    reader.reads = 0;
    ASSERT_EQ(cache.SyncRead(9 * kMiB, sizeof header, header), S_OK);
    EXPECT_EQ(reader.reads, 0); // the walk's windows are all still there
}

TEST(ReadCache, HeaderReadsOfALendingReaderComeOutOfItsSpans)
{
    LendingReader reader(Pattern(kMiB));
    Qev::CReadCache cache;
    cache.Attach(&reader);
    ASSERT_TRUE(cache.CanLend());
    BYTE got[16];
    for (long long pos : {0LL, 100LL, 500000LL, 70000LL}) {
        ASSERT_EQ(cache.SyncRead(pos, sizeof got, got), S_OK);
        EXPECT_EQ(0, std::memcmp(got, reader.data.data() + pos, sizeof got)) << pos;
    }
    EXPECT_EQ(reader.reads, 0);
    EXPECT_EQ(reader.lent, 4);
    // Across the reader's edge it refuses: the read goes through a window.
    ASSERT_EQ(cache.SyncRead(64 * 1024 - 4, sizeof got, got), S_OK);
    EXPECT_EQ(0, std::memcmp(got, reader.data.data() + 64 * 1024 - 4, sizeof got));
    EXPECT_EQ(reader.reads, 1);
    // A span that comes back changed is not used: the bytes are read again.
    reader.zerosFrom = reader.lent;
    reader.reads = 0;
    ASSERT_EQ(cache.SyncRead(900000, sizeof got, got), S_OK);
    EXPECT_EQ(0, std::memcmp(got, reader.data.data() + 900000, sizeof got));
    EXPECT_EQ(reader.reads, 1);
    cache.Attach(nullptr);
}

} // namespace
