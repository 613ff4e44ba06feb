// The EBML writer: value encodings at their fixed widths, the reserve-and-patch steps through
// the write-behind buffer (the bytes must be those of a writer that seeks and writes at once),
// and the latching of a failed output stream.
#include "mux/ebmlio.h"

#include "muxtestutil.h"
#include "qev/dshowext.h"
#include "testsupport.h"

#include <functional>

using MuxTest::MemStream;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes Written(const std::function<void(EbmlIO::File&)>& fn)
{
    MemStream s;
    EbmlIO::File f;
    f.SetStream(&s);
    fn(f);
    f.SetStream(nullptr);
    return s.data;
}

} // namespace

TEST(EbmlIO, EncodesValuesAtTheirWidths)
{
    struct Case {
        const char* what;
        std::function<void(EbmlIO::File&)> fn;
        Bytes expected;
    };
    const Case cases[] = {
        {"Write4(1000000)", [](EbmlIO::File& f) { f.Write4(1000000); }, {0x00, 0x0F, 0x42, 0x40}},
        {"Write2(-40)", [](EbmlIO::File& f) { f.Write2(static_cast<std::uint16_t>(-40)); }, {0xFF, 0xD8}},
        {"Write8", [](EbmlIO::File& f) { f.Write8(0x0102030405060708); }, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"WriteFloat(25)", [](EbmlIO::File& f) { f.WriteFloat(25.0f); }, {0x41, 0xC8, 0x00, 0x00}},
        {"WriteSize1(126)", [](EbmlIO::File& f) { f.WriteSize1(126); }, {0xFE}},
        {"WriteSize2(0)", [](EbmlIO::File& f) { f.WriteSize2(0); }, {0x40, 0x00}},
        {"WriteSize2(0x3FFE)", [](EbmlIO::File& f) { f.WriteSize2(0x3FFE); }, {0x7F, 0xFE}},
        {"WriteSize4(0)", [](EbmlIO::File& f) { f.WriteSize4(0); }, {0x10, 0x00, 0x00, 0x00}},
        {"WriteSize4(max)", [](EbmlIO::File& f) { f.WriteSize4(0x0FFFFFFE); }, {0x1F, 0xFF, 0xFF, 0xFE}},
        {"WriteSize8(0)", [](EbmlIO::File& f) { f.WriteSize8(0); }, {0x01, 0, 0, 0, 0, 0, 0, 0}},
        {"WriteID1..4",
         [](EbmlIO::File& f) {
             f.WriteID1(0xA3);
             f.WriteID2(0x4286);
             f.WriteID3(0x2AD7B1);
             f.WriteID4(0x18538067);
         },
         {0xA3, 0x42, 0x86, 0x2A, 0xD7, 0xB1, 0x18, 0x53, 0x80, 0x67}},
        {"WriteString(matroska)",
         [](EbmlIO::File& f) { f.WriteString("matroska"); },
         {0x88, 'm', 'a', 't', 'r', 'o', 's', 'k', 'a'}},
        {"WriteString(V_MPEG2)",
         [](EbmlIO::File& f) { f.WriteString("V_MPEG2"); },
         {0x87, 'V', '_', 'M', 'P', 'E', 'G', '2'}},
        {"WriteUTF8(empty)", [](EbmlIO::File& f) { f.WriteUTF8(L""); }, {0x81, 0x00}},
        {"WriteUTF8(VP8)", [](EbmlIO::File& f) { f.WriteUTF8(L"VP8"); }, {0x84, 'V', 'P', '8', 0x00}},
        {"WriteUTF8(non-ASCII)",
         [](EbmlIO::File& f) { f.WriteUTF8(L"\u00e9\u20ac"); },
         {0x86, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0x00}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Written(c.fn), c.expected) << c.what;
}

TEST(EbmlIO, ReadsBackAnIdentifier)
{
    MemStream s;
    EbmlIO::File f;
    f.SetStream(&s);
    f.Write4(0xAABBCCDD);
    f.WriteID4(0x18538067);
    f.Seek(4, STREAM_SEEK_SET);
    EXPECT_EQ(f.ReadID4(), 0x18538067u);
    EXPECT_EQ(f.GetPosition(), 8u);
    // Not a 4-byte class identifier.
    f.Seek(0, STREAM_SEEK_SET);
    EXPECT_EQ(f.ReadID4(), 0u);
    EXPECT_EQ(f.GetError(), S_OK);
    f.SetStream(nullptr);
}

// Patches near and far (inside the buffer and after it has gone to the stream), forward skips
// and frame data larger than the buffer, compared with the same steps on plain memory.
TEST(EbmlIO, BufferedPatchesGiveTheBytesOfDirectWrites)
{
    std::vector<std::uint8_t> big(200000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7 + 3);

    MemStream s;
    EbmlIO::File f;
    f.SetStream(&s);
    Bytes expected;
    auto put = [&](std::initializer_list<std::uint8_t> b) { expected.insert(expected.end(), b); };

    f.WriteID4(0x1F43B675);
    std::uint64_t start = f.Seek(4, STREAM_SEEK_CUR);
    f.Write(big.data(), big.size()); // straight to the stream
    f.Write1(0x42);
    std::uint64_t end = f.GetPosition();
    f.Seek(static_cast<std::int64_t>(start - 4), STREAM_SEEK_SET); // far back: outside the buffer
    f.WriteSize4(end - start);
    f.Seek(static_cast<std::int64_t>(end), STREAM_SEEK_SET);
    put({0x1F, 0x43, 0xB6, 0x75});
    std::uint32_t sz = static_cast<std::uint32_t>(big.size() + 1) | 0x10000000;
    put({std::uint8_t(sz >> 24), std::uint8_t(sz >> 16), std::uint8_t(sz >> 8), std::uint8_t(sz)});
    expected.insert(expected.end(), big.begin(), big.end());
    put({0x42});

    f.WriteID1(0xE0); // near patch: inside the buffer
    start = f.Seek(2, STREAM_SEEK_CUR);
    f.Write2(0x1234);
    end = f.GetPosition();
    f.Seek(static_cast<std::int64_t>(start - 2), STREAM_SEEK_SET);
    f.WriteSize2(end - start);
    f.Seek(static_cast<std::int64_t>(end), STREAM_SEEK_SET);
    put({0xE0, 0x40, 0x02, 0x12, 0x34});

    f.Seek(84, STREAM_SEEK_CUR); // a skipped body filled in later
    f.Write1(0x99);
    f.Seek(-85, STREAM_SEEK_CUR);
    for (int i = 0; i < 84; ++i)
        f.Write1(static_cast<std::uint8_t>(i));
    for (int i = 0; i < 84; ++i)
        expected.push_back(static_cast<std::uint8_t>(i));
    put({0x99});
    f.SetStream(nullptr);
    EXPECT_EQ(s.data, expected);
    // Batched: far fewer stream calls than values written.
    EXPECT_LT(s.writes, 10);
}

// An open master element gets the size of what was written inside it, at the width its writer
// chose and wherever the size field is by then (in the buffer or already in the stream); a body
// too large for that width latches the failure instead of writing a wrong size.
TEST(EbmlIO, MasterElementGetsItsSizeAtItsWidth)
{
    struct Case {
        int width;
        std::size_t body;
        Bytes size; // empty: the body does not fit
    };
    const Case cases[] = {
        {1, 0, {0x80}},
        {1, 126, {0xFE}},
        {1, 127, {}},
        {2, 0x3FFE, {0x7F, 0xFE}},
        {2, 0x3FFF, {}},
        {4, 5, {0x10, 0x00, 0x00, 0x05}},
        {4, 300000, {0x10, 0x04, 0x93, 0xE0}},
    };
    for (const Case& c : cases) {
        MemStream s;
        EbmlIO::File f;
        f.SetStream(&s);
        f.WriteID1(0xE0);
        const EbmlIO::Master m = f.BeginMaster(c.width);
        const Bytes body(c.body, 0x5A);
        f.Write(body.data(), body.size());
        f.EndMaster(m);
        f.Write1(0x99); // after the element
        f.SetStream(nullptr);
        if (c.size.empty()) {
            EXPECT_EQ(f.GetError(), VFW_E_BUFFER_OVERFLOW) << c.width << " " << c.body;
            continue;
        }
        EXPECT_EQ(f.GetError(), S_OK);
        Bytes expected{0xE0};
        expected.insert(expected.end(), c.size.begin(), c.size.end());
        expected.insert(expected.end(), body.begin(), body.end());
        expected.push_back(0x99);
        EXPECT_EQ(s.data, expected) << c.width << " " << c.body;
    }

    // Nested: the inner element's size is part of the outer's body.
    const Bytes nested = Written([](EbmlIO::File& f) {
        f.WriteID1(0xAE);
        const EbmlIO::Master outer = f.BeginMaster(2);
        f.WriteID1(0xE1);
        const EbmlIO::Master inner = f.BeginMaster(1);
        f.Write2(0x1122);
        f.EndMaster(inner);
        f.Write1(0x33);
        f.EndMaster(outer);
    });
    EXPECT_EQ(nested, (Bytes{0xAE, 0x40, 0x05, 0xE1, 0x82, 0x11, 0x22, 0x33}));
}

TEST(EbmlIO, LatchesTheFirstFailedWriteAndStopsWriting)
{
    MemStream s;
    s.failWritesAfter = 1;
    EbmlIO::File f;
    f.SetStream(&s);
    std::vector<std::uint8_t> big(100000, 0x11);
    f.Write(big.data(), big.size()); // goes through: write 1
    f.Write(big.data(), big.size()); // refused: write 2
    EXPECT_EQ(f.GetError(), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    const int calls = s.writes;
    f.Write4(1);
    f.Write(big.data(), big.size());
    f.Seek(0, STREAM_SEEK_SET);
    f.WriteSize8(5);
    EXPECT_EQ(f.ReadID4(), 0u);
    f.SetStream(nullptr);
    EXPECT_EQ(s.writes, calls);
    EXPECT_EQ(s.reads, 0);
    // Positions keep moving so that callers' size arithmetic stays sane.
    EXPECT_EQ(f.GetError(), HRESULT_FROM_WIN32(ERROR_DISK_FULL));

    // The next file starts clean.
    MemStream s2;
    f.SetStream(&s2);
    EXPECT_EQ(f.GetError(), S_OK);
    f.Write1(7);
    f.SetStream(nullptr);
    EXPECT_EQ(s2.data, Bytes{7});
}

TEST(EbmlIO, ShortWriteIsAFailure)
{
    struct ShortStream : MemStream {
        STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcb) override
        {
            HRESULT hr = MemStream::Write(pv, cb > 1 ? cb - 1 : cb, pcb);
            return hr;
        }
    } s;
    EbmlIO::File f;
    f.SetStream(&s);
    f.Write4(1);
    f.Flush();
    EXPECT_TRUE(FAILED(f.GetError()));
    f.SetStream(nullptr);
}

// A skip forward over bytes already written (to patch past a header) must leave them alone.
TEST(EbmlIO, SkipOverWrittenBytesKeepsThem)
{
    for (bool flushFirst : {false, true}) {
        MemStream s;
        EbmlIO::File f;
        f.SetStream(&s);
        for (std::uint8_t i = 1; i <= 20; ++i)
            f.Write1(i);
        if (flushFirst)
            f.Flush();
        f.Seek(2, STREAM_SEEK_SET);
        f.Write1(0xAA);
        f.Seek(10, STREAM_SEEK_SET); // forward, over bytes 3 .. 9
        f.Write1(0xBB);
        f.SetStream(nullptr);
        Bytes want;
        for (std::uint8_t i = 1; i <= 20; ++i)
            want.push_back(i);
        want[2] = 0xAA;
        want[10] = 0xBB;
        EXPECT_EQ(s.data, want) << (flushFirst ? "after a flush" : "inside the buffer");
    }
}

// Payloads handed over as shared writes give the bytes of copied ones, whether the stream takes
// them without copying (the platform's file stream) or not (any other stream copies at once),
// with a size patched far back over them; each payload is let go once, after the file closed.
TEST(EbmlIO, SharedPayloadsGiveTheBytesOfCopiedOnes)
{
    std::vector<std::uint8_t> big(300000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 13 + 1);
    struct Count {
        int released = 0;
        static void Release(void* c) { ++static_cast<Count*>(c)->released; }
    };
    auto script = [&](EbmlIO::File& f, Count* shared) {
        for (int k = 0; k < 3; ++k) {
            f.WriteID4(0x1F43B675);
            const std::uint64_t start = f.Seek(4, STREAM_SEEK_CUR);
            for (std::size_t n : {big.size(), std::size_t{100}, std::size_t{5000}}) {
                f.WriteID1(0xA3);
                f.WriteSize4(n);
                if (shared)
                    f.WriteShared(big.data(), n, &Count::Release, shared);
                else
                    f.Write(big.data(), n);
            }
            const std::uint64_t end = f.GetPosition();
            f.Seek(static_cast<std::int64_t>(start - 4), STREAM_SEEK_SET);
            f.WriteSize4(end - start);
            f.Seek(static_cast<std::int64_t>(end), STREAM_SEEK_SET);
        }
    };
    const Bytes expected = Written([&](EbmlIO::File& f) { script(f, nullptr); });

    Count copied;
    EXPECT_EQ(Written([&](EbmlIO::File& f) { script(f, &copied); }), expected);
    EXPECT_EQ(copied.released, 9);

    QevTest::TempDir dir;
    const std::string path = dir / "out.mkv";
    const std::wstring wpath(path.begin(), path.end());
    IStream* file = nullptr;
    ASSERT_EQ(QevPlatform::CreateFileStream(wpath.c_str(), &file), S_OK);
    Count kept;
    {
        EbmlIO::File f;
        f.SetStream(file);
        script(f, &kept);
        f.SetStream(nullptr);
        EXPECT_EQ(f.GetError(), S_OK);
    }
    file->Release(); // closes: every payload is written and let go by now
    EXPECT_EQ(kept.released, 9);
    EXPECT_EQ(QevTest::ReadFileBytes(path), expected);
}
