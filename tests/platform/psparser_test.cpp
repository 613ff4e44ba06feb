// The program-stream parser and the elementary-stream probes of the MPEG-2 Demultiplexer, on
// streams built in code.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "data/demux/psbuilder.h"
#include "dshow/psparser.h"
#include "dshow/psparserprobe.h"

using namespace QevPlatform;
using PsTest::Bytes;
using PsTest::PsBuilder;

namespace {

// One delivered packet with its payload copied, so it stays valid after the parser has moved on.
struct Got {
    uint32_t key;
    Bytes payload;
    bool hasPts;
    int64_t pts;
};

class Collect : public PsPacketSink {
public:
    std::vector<Got> packets;
    void OnPacket(const PsPacket& p) override
    {
        // The bytes are copied because PsPacket carries only a pointer and a size, while
        // ParseInBlocks erases from and appends to its buffer between Parse calls.
        packets.push_back({p.key, Bytes(p.payload, p.payload + p.size), p.hasPts, p.pts});
    }
};

// Feeds the stream in blocks of the given sizes (cycled), carrying the unconsumed rest forward
// as the demultiplexer's reader does.
std::vector<Got> ParseInBlocks(const Bytes& s, const std::vector<size_t>& sizes, PsParserStats* stats = nullptr)
{
    // A single parser sees the whole stream, so its state and counters carry over from block to
    // block. Each size must be above zero for the loop to advance. Sizes {3, 5, 7} on a 10-byte
    // stream give blocks of 3, 5 and 2 bytes, the last one cut down by std::min.
    PsParser parser;
    Collect sink;
    Bytes buf;
    size_t pos = 0, k = 0;
    int64_t bufPos = 0;
    while (pos < s.size() || !buf.empty()) {
        size_t n = std::min(sizes[k++ % sizes.size()], s.size() - pos);
        buf.insert(buf.end(), s.begin() + pos, s.begin() + pos + n);
        pos += n;
        // The flag is set on the same call that brings the last bytes. There is no later empty
        // call to flush what is left.
        bool atEnd = pos == s.size();
        // Parse returns how many bytes from the front of buf it is done with. The rest is offered
        // again, with the next block behind it.
        size_t used = parser.Parse(buf.data(), buf.size(), bufPos, atEnd, sink);
        // What stays behind for the next call may not exceed kMaxUnit, so a reader can bound its
        // buffer by that plus one block. A return value larger than the buffer would also fail
        // here, because the unsigned subtraction wraps to a huge number.
        EXPECT_LE(buf.size() - used, PsParser::kMaxUnit);
        buf.erase(buf.begin(), buf.begin() + used);
        // This keeps bufPos equal to the stream offset of buf[0], which is what Parse is given as
        // the position of its data.
        bufPos += used;
        if (atEnd) {
            // At the end nothing more can complete a partial unit, so the parser must consume it
            // too, as a packet or as damage.
            EXPECT_TRUE(buf.empty());
            break;
        }
    }
    if (stats)
        *stats = parser.Stats();
    return sink.packets;
}

std::vector<Got> ParseWhole(const Bytes& s, PsParserStats* stats = nullptr)
{
    // The stream comes as one block, so Parse runs once with atEnd already true. For an empty
    // stream the loop does not run at all and the result is empty.
    return ParseInBlocks(s, {s.size() ? s.size() : 1}, stats);
}

Bytes Fill(size_t n, uint8_t v)
{
    return Bytes(n, v);
}

} // namespace

TEST(PsParser, EverySyntaxGivesBarePayloadsAndTimes)
{
    // Each payload has its own length and fill value, so a header byte left in front, a byte cut
    // off or two streams mixed up shows as a mismatch.
    const Bytes video = Fill(100, 0x11), mpa = Fill(50, 0x22), ac3 = Fill(60, 0x33), dts = Fill(70, 0x44),
                lpcm = Fill(80, 0x55), spu = Fill(90, 0x66);
    PsBuilder b;
    b.Pack(1000).SystemHeader().Pes(0xE0, video, 90000, 3);
    b.Skipped(0xBF, 980).Skipped(0xBE, 20).Skipped(0xBC, 10); // navigation, padding, stream map
    // 0x1FFFFFFFF is the largest value a 33-bit time stamp can hold. It must come back whole and
    // positive, which covers every bit of the split field.
    b.Pack(2000, 7).Mpeg1Pes(0xC0, mpa, 0x1FFFFFFFFLL);
    // These cover an MPEG-1 packet with two times, of which 4500 must be reported as pts and not
    // 1500, and one with no time at all.
    b.Mpeg1Pes(0xC1, mpa, 4500, 1500).Mpeg1Pes(0xC2, mpa);
    // Private stream 1 carries several streams under the one id 0xBD. The key joins that id with
    // the sub-stream number, so 0x80 is expected as 0xBD80 and 0x21 as 0xBD21.
    b.Mpeg1Pack().Private1(0x80, ac3, 123).Private1(0x89, dts).Private1(0xA0, lpcm, 7).Private1(0x21, spu, 8);
    b.Private1(0x90, Fill(10, 0)); // SDDS: no pin, skipped without complaint
    b.ProgramEnd();

    PsParserStats st;
    auto got = ParseWhole(b.out, &st);
    struct Want {
        uint32_t key;
        Bytes payload;
        bool hasPts;
        int64_t pts;
    } want[] = {
        {0xE0, video, true, 90000}, {0xC0, mpa, true, 0x1FFFFFFFFLL}, {0xC1, mpa, true, 4500}, {0xC2, mpa, false, 0},
        {0xBD80, ac3, true, 123},   {0xBD89, dts, false, 0},          {0xBDA0, lpcm, true, 7}, {0xBD21, spu, true, 8},
    };
    // This has to be an ASSERT: the loop below runs to got.size() and indexes want with it.
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].key, want[i].key);
        EXPECT_EQ(got[i].payload, want[i].payload);
        EXPECT_EQ(got[i].hasPts, want[i].hasPts);
        // The time is compared only where one is expected, so the pts of a packet without a time
        // is left open.
        if (want[i].hasPts) {
            EXPECT_EQ(got[i].pts, want[i].pts);
        }
    }
    // The three are Pack(1000), Pack(2000, 7) and Mpeg1Pack, so both pack syntaxes count.
    EXPECT_EQ(st.packs, 3u);
    // Navigation, padding, the stream map and sub-stream 0x90 were all passed over, yet both
    // counters stay at zero. They stand for bytes and packets that could not be used because of
    // damage, not for well-formed units without a pin.
    EXPECT_EQ(st.skippedBytes, 0u);
    EXPECT_EQ(st.droppedPackets, 0u);

    PsStreamKind kind;
    ASSERT_TRUE(PsKindOfKey(0xBD89, &kind));
    EXPECT_EQ(kind, PsStreamKind::Dts);
    // A key without a kind gives false, which matches sub-stream 0x90 producing no packet above.
    EXPECT_FALSE(PsKindOfKey(0xBD90, &kind));
}

TEST(PsParser, BlockBoundariesDoNotChangeTheResult)
{
    PsBuilder b;
    // The fixed seed makes the same stream on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        b.Pack(i * 100);
        b.Pes(0xE0, PsTest::VideoFiller(1 + rng() % 3000, static_cast<uint8_t>(i)), i * 3600);
        if (i % 3 == 0)
            b.Private1(0x80, Fill(1 + rng() % 2000, static_cast<uint8_t>(i)), i * 3000);
        if (i % 7 == 0)
            b.Skipped(0xBE, rng() % 2000);
    }
    // The PES length field has 16 bits, so a packet cannot go much beyond 65000 payload bytes. In
    // blocks of 2048 this one spans at least 32 of them and has to be carried along until it is
    // complete.
    b.Pes(0xE0, PsTest::VideoFiller(65000, 1)); // near the largest packet
    const auto whole = ParseWhole(b.out);
    // There are 200 video packets, 67 AC-3 packets (i = 0, 3, ... 198) and the large one. The 29
    // padding units (i = 0, 7, ... 196) must add nothing.
    ASSERT_EQ(whole.size(), 200u + 67u + 1u);
    // Size 1 cuts at every possible place, 4095 and 1 cut just before and exactly at multiples of
    // 4096, and 100000 can hand over many packets at once. The first element spells out its type
    // because the range's element type is deduced from it; the other braces then convert to it.
    for (std::vector<size_t> sizes : {std::vector<size_t>{1}, {3, 5, 7}, {2048}, {4095, 1}, {100000}}) {
        auto got = ParseInBlocks(b.out, sizes);
        ASSERT_EQ(got.size(), whole.size()) << sizes[0];
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].key, whole[i].key);
            ASSERT_EQ(got[i].payload, whole[i].payload);
            ASSERT_EQ(got[i].pts, whole[i].pts);
        }
    }
}

// Each damage leaves the packets around it intact and drops only what is broken.
TEST(PsParser, DamagedInputResynchronises)
{
    const Bytes a = PsTest::VideoFiller(500, 1), c = PsTest::VideoFiller(400, 3);
    // Writes one pack holding one video packet, the intact unit that the cases place around their
    // damage.
    auto good = [&](PsBuilder& b, int64_t pts, const Bytes& p) { b.Pack(pts).Pes(0xE0, p, pts); };

    struct Case {
        const char* name;
        // The stream is built when the case runs. The lambdas hold a, c and good by reference, so
        // the cases must not outlive this test body.
        std::function<Bytes()> make;
        // The payloads that must come out, in order; anything extra is as much a failure as
        // anything lost.
        std::vector<Bytes> expect;
    };
    std::vector<Case> cases = {
        {"garbage between packs",
         [&] {
             PsBuilder b;
             good(b, 1, a);
             b.Raw({0x00, 0x00, 0x01, 0x00, 0x12, 0x00, 0x00, 0x00, 0x01}); // looks like a start code
             // The first 0xA5 completes 00 00 01 A5, a start code prefix with an id that opens no
             // program-stream unit. The parser has to search on through the filler to the next
             // pack.
             b.Raw(Fill(777, 0xA5));
             good(b, 2, c);
             return b.out;
         },
         {a, c}},
        {"truncated last pack",
         [&] {
             PsBuilder b;
             good(b, 1, a);
             good(b, 2, c);
             // The last packet now has fewer bytes than its length field promises. It must be
             // dropped whole, not delivered as a shorter payload.
             b.out.resize(b.out.size() - 100);
             return b.out;
         },
         {a}},
        {"PES length past the data",
         [&] {
             PsBuilder b;
             good(b, 1, a);
             // Remembers where the pack starts, so that the packet behind its 14-byte header can
             // be patched afterwards.
             size_t at = b.out.size();
             good(b, 2, PsTest::VideoFiller(300, 2));
             // Byte 4 of the packet, after the prefix and the stream id, is the high byte of its
             // length. A parser that trusted the length and jumped by it would lose the intact
             // packet c that follows.
             b.out[at + 14 + 4] = 0x7F; // that packet now claims 32 KB, over the next pack
             good(b, 3, c);
             return b.out;
         },
         {a, c}},
        {"zero-length packet",
         [&] {
             PsBuilder b;
             good(b, 1, a);
             // Neither packet may come out, not even with an empty payload. The 0xBD one does not
             // even have the sub-stream byte that its key would need.
             b.Pack(2).Raw({0, 0, 1, 0xE0, 0, 0});
             b.Pack(3).Raw({0, 0, 1, 0xBD, 0, 0});
             good(b, 4, c);
             return b.out;
         },
         {a, c}},
        {"PES header longer than the packet",
         [&] {
             PsBuilder b;
             good(b, 1, a);
             // The length of 4 covers 81 80 F0 00. The third byte says 0xF0 = 240 more header
             // bytes follow, so the payload would start at 3 + 240 = 243, far behind the packet's
             // end. Subtracting without a check would wrap around.
             b.Pack(2).Raw({0, 0, 1, 0xE0, 0, 4, 0x81, 0x80, 0xF0, 0x00});
             good(b, 3, c);
             return b.out;
         },
         {a, c}},
        {"garbage only", [&] { return Fill(5000, 0x00); }, {}},
        {"scrambled packet left out",
         [&] {
             PsBuilder b;
             good(b, 1, a);
             size_t at = b.out.size();
             good(b, 2, PsTest::VideoFiller(300, 2));
             // Byte 6 is the first one after the length field. Its bits 0x30 are the scrambling
             // control, and any value but 00 means that the payload cannot be decoded as it
             // stands.
             b.out[at + 14 + 6] |= 0x10; // PES_scrambling_control
             good(b, 3, c);
             return b.out;
         },
         {a, c}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Bytes s = k.make();
        // The damage must be judged alike when it arrives at once, in tiny pieces that split the
        // start codes and length fields, and in reader-like blocks.
        for (std::vector<size_t> sizes : {std::vector<size_t>{s.size()}, {1, 2, 3}, {2048}}) {
            auto got = ParseInBlocks(s, sizes);
            ASSERT_EQ(got.size(), k.expect.size());
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i].payload, k.expect[i]);
        }
    }
}

// Random damage anywhere: the parser must never read outside its buffer (run under
// AddressSanitizer) and every payload it hands out must lie within the packet bytes.
TEST(PsParser, SurvivesRandomCorruption)
{
    PsBuilder b;
    for (int i = 0; i < 300; ++i) {
        b.Pack(i).Pes(0xE0, PsTest::VideoFiller(1500, static_cast<uint8_t>(i)), i * 3600);
        b.Private1(0x80, Fill(200, 0x77), i * 3000);
    }
    std::mt19937 rng(11);
    for (int round = 0; round < 40; ++round) {
        Bytes s = b.out;
        for (int j = 0; j < 60; ++j)
            s[rng() % s.size()] = static_cast<uint8_t>(rng());
        // Up to 2999 bytes go from the end, so most rounds also stop inside a pack. The stream
        // holds over 500000 bytes, so the subtraction cannot underflow.
        s.resize(s.size() - rng() % 3000);
        // The 1 + keeps a block from being empty. The checks inside ParseInBlocks, on the carried
        // rest and on the full consumption at the end, apply to these damaged streams too.
        auto got = ParseInBlocks(s, {1 + rng() % 5000, 1 + rng() % 70000});
        size_t total = 0;
        for (const Got& g : got)
            total += g.payload.size();
        // Payloads are separate pieces of the stream, so together they cannot be larger than it. A
        // sum above that means that bytes were handed out twice or came from elsewhere.
        EXPECT_LE(total, s.size());
    }
}

TEST(PsProbe, MpegVideoSequenceHeader)
{
    Bytes es = PsTest::Mpeg2SequenceStart();
    MpegVideoHeader h;
    ASSERT_EQ(ParseMpegVideoSequence(es.data(), es.size(), &h), ProbeResult::Found);
    EXPECT_TRUE(h.mpeg2);
    EXPECT_EQ(h.width, 720);
    EXPECT_EQ(h.height, 576);
    EXPECT_EQ(h.aspectX, 4u);
    EXPECT_EQ(h.aspectY, 3u);
    // Times are in units of 100 ns: 10000000 / 25 frames = 400000.
    EXPECT_EQ(h.avgTimePerFrame, 400000);
    EXPECT_EQ(h.bitRate, 8000000u);
    EXPECT_EQ(h.profile, 2u); // main
    EXPECT_EQ(h.level, 2u);   // main
    // The 22 bytes are the 12-byte sequence header plus the 10-byte sequence extension, each
    // counted with its start code.
    ASSERT_EQ(h.sequence.size(), 22u);
    EXPECT_TRUE(std::equal(h.sequence.begin(), h.sequence.end(), es.begin()));

    // Cut before the start code that ends the extension: not yet complete.
    EXPECT_EQ(ParseMpegVideoSequence(es.data(), 24, &h), ProbeResult::NeedMore);

    // Rates, aspect codes, and MPEG-1 (no extension).
    struct {
        // Code 1 is 24000/1001 frames per second, or 417083.3 units, stored as 417083. Code 4 is
        // 30000/1001, or 333666.7, stored as 333667, so the result is rounded and not cut off.
        // Aspect code 1 means square pels, which turns 640x480 into 4:3.
        int rate, aspect;
        REFERENCE_TIME atpf;
        DWORD ax, ay;
    } rows[] = {{1, 3, 417083, 16, 9}, {4, 2, 333667, 4, 3}, {7, 1, 166833, 4, 3}, {8, 4, 166667, 221, 100}};
    for (auto& r : rows) {
        Bytes v = PsTest::Mpeg2SequenceStart(640, 480, r.aspect, r.rate);
        ASSERT_EQ(ParseMpegVideoSequence(v.data(), v.size(), &h), ProbeResult::Found);
        EXPECT_EQ(h.avgTimePerFrame, r.atpf);
        EXPECT_EQ(h.aspectX, r.ax);
        EXPECT_EQ(h.aspectY, r.ay);
    }
    Bytes m1 = PsTest::Mpeg2SequenceStart(352, 288, 1, 3);
    // Bytes 12 to 21 are the sequence extension. Without it the header is followed directly by
    // another start code, which marks the stream as MPEG-1.
    m1.erase(m1.begin() + 12, m1.begin() + 22);
    ASSERT_EQ(ParseMpegVideoSequence(m1.data(), m1.size(), &h), ProbeResult::Found);
    // The same h held an MPEG-2 result before, so this also shows that the parser resets the flag.
    EXPECT_FALSE(h.mpeg2);
    EXPECT_EQ(h.sequence.size(), 12u);
    EXPECT_EQ(h.aspectX, 11u); // square pels: 352:288
    EXPECT_EQ(h.aspectY, 9u);

    PsMediaType mt = MakeVideoMediaType(h);
    // The fixed part of MPEG2VIDEOINFO ends at offset 132, where the sequence header bytes begin;
    // 12 of them follow here.
    ASSERT_EQ(mt.format.size(), 132u + 12u);
    auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(mt.format.data());
    EXPECT_EQ(info->cbSequenceHeader, 12u);
    EXPECT_EQ(info->hdr.bmiHeader.biSize, 40u);
    EXPECT_EQ(info->hdr.bmiHeader.biWidth, 352);
    EXPECT_EQ(info->hdr.bmiHeader.biHeight, 288);
    // The header is stored in stream order, 00 00 01 B3, so its fourth byte is the start code
    // value.
    EXPECT_EQ(mt.format[132 + 3], 0xB3);
}

TEST(PsProbe, AudioHeaders)
{
    struct {
        // The mode gives the number of main channels and lfe adds one: mode 7 is 5 + 1 = 6, mode 6
        // is 4 + 1 = 5. Mode 0 is two independent mono channels, hence 2.
        int acmod;
        bool lfe;
        WORD channels;
    } rows[] = {{2, false, 2}, {1, false, 1}, {7, true, 6}, {0, false, 2}, {6, true, 5}};
    for (auto& r : rows) {
        // The second frame confirms the first, so the header is found although final is false.
        Bytes two = PsTest::Concat({PsTest::Ac3Frame(r.acmod, r.lfe), PsTest::Ac3Frame(r.acmod, r.lfe)});
        AudioHeader h;
        ASSERT_EQ(ParseAc3Header(two.data(), two.size(), false, &h), ProbeResult::Found);
        EXPECT_EQ(h.channels, r.channels) << r.acmod;
        EXPECT_EQ(h.sampleRate, 48000u);
        EXPECT_EQ(h.formatTag, WAVE_FORMAT_DOLBY_AC3);
    }
    // One frame: confirmed only once no more data can come; junk before a frame is passed over.
    Bytes one = PsTest::Concat({Fill(5, 0x0B), PsTest::Ac3Frame()});
    AudioHeader h;
    EXPECT_EQ(ParseAc3Header(one.data(), one.size(), false, &h), ProbeResult::NeedMore);
    EXPECT_EQ(ParseAc3Header(one.data(), one.size(), true, &h), ProbeResult::Found);
    // 0x0B is the first half of the AC-3 sync word 0B 77, so every position looks like a start and
    // none completes.
    Bytes junk = Fill(3000, 0x0B);
    EXPECT_EQ(ParseAc3Header(junk.data(), junk.size(), true, &h), ProbeResult::NotFound);

    Bytes mpa = PsTest::Concat({PsTest::MpegAudioFrame(), PsTest::MpegAudioFrame()});
    ASSERT_EQ(ParseMpegAudioHeader(mpa.data(), mpa.size(), false, &h), ProbeResult::Found);
    EXPECT_EQ(h.channels, 2);
    EXPECT_EQ(h.sampleRate, 48000u);
    EXPECT_EQ(h.subtype, MEDIASUBTYPE_MPEG1AudioPayload);

    // In 0x85 the top two bits, 10, select 24 bits per sample, the next two, 00, select 48 kHz,
    // and the low three, 101, are the channel count less one. A block is then 6 channels * 3 bytes
    // = 18.
    const uint8_t lpcm[7] = {0xA0, 1, 0, 1, 0, 0x85, 0x80}; // 24 bit, 48 kHz, 6 channels
    ASSERT_EQ(ParseLpcmHeader(lpcm, 7, &h), ProbeResult::Found);
    EXPECT_EQ(h.channels, 6);
    EXPECT_EQ(h.bitsPerSample, 24);
    EXPECT_EQ(h.blockAlign, 18);

    PsMediaType mt = MakeAudioMediaType(h);
    // 18 bytes is a bare WAVEFORMATEX with nothing appended.
    EXPECT_EQ(mt.format.size(), 18u);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_DVD_LPCM_AUDIO);
}

TEST(PsProbe, StreamProbeGivesUpWithoutHeader)
{
    PsStreamProbe probe(0xE0, PsStreamKind::Video);
    Bytes junk = PsTest::VideoFiller(60000, 9);
    PsPacket p;
    p.key = 0xE0;
    p.payload = junk.data();
    p.size = junk.size();
    // One packet more than the quotient takes the total past kMaxProbeBytes; a limit of 150000,
    // say, would allow 3 packets or 180000 bytes. The bound also ends the loop if the probe does
    // not give up.
    for (size_t n = 0; n <= PsStreamProbe::kMaxProbeBytes / junk.size() && !probe.Failed(); ++n)
        probe.Feed(p);
    EXPECT_TRUE(probe.Failed());
    EXPECT_FALSE(probe.Ready());

    PsStreamProbe ac3(0xBD80, PsStreamKind::Ac3);
    Bytes frame = PsTest::Ac3Frame();
    p.payload = frame.data();
    p.size = frame.size();
    ac3.Feed(p);
    EXPECT_FALSE(ac3.Ready());
    // A lone frame stays unconfirmed while more data may come. Finish tells the probe that none
    // will, like the final argument of the header parsers.
    ac3.Finish();
    ASSERT_TRUE(ac3.Ready());
    EXPECT_EQ(ac3.MediaType().subtype, MEDIASUBTYPE_DOLBY_AC3);
}

// The header probes read what damaged discs give them: random bytes and headers with random
// damage must never take them outside their buffer (run under AddressSanitizer).
TEST(PsProbe, SurviveDamagedHeaders)
{
    std::mt19937 rng(5);
    const Bytes seeds[] = {PsTest::Mpeg2SequenceStart(), PsTest::Concat({PsTest::Ac3Frame(), PsTest::Ac3Frame()}),
                           PsTest::Concat({PsTest::MpegAudioFrame(), PsTest::MpegAudioFrame()}),
                           Bytes{0x7F, 0xFE, 0x80, 0x01, 0xFC, 0x7F, 0xFF, 0xE0, 0x3D, 0xE0, 0x00, 0x00}};
    for (int round = 0; round < 3000; ++round) {
        Bytes b = seeds[round % std::size(seeds)];
        // The length runs from 0 to the full size, so cuts inside each header field and an empty
        // buffer both occur.
        b.resize(rng() % (b.size() + 1));
        // Up to five bytes are overwritten. The empty check comes before the body, where the
        // modulo would otherwise divide by zero.
        for (int j = 0, n = rng() % 6; j < n && !b.empty(); ++j)
            b[rng() % b.size()] = static_cast<uint8_t>(rng());
        MpegVideoHeader v;
        AudioHeader a;
        // Heap copies of the exact size, so any read past the end is caught.
        auto exact = std::make_unique<uint8_t[]>(b.size());
        std::copy(b.begin(), b.end(), exact.get());
        ParseMpegVideoSequence(exact.get(), b.size(), &v);
        // The results are ignored, as the sanitizer is the judge here. Both settings are run
        // because a header without a second frame behind it is handled differently in each, and
        // every seed goes to every parser, including those for other formats.
        for (bool final : {false, true}) {
            ParseAc3Header(exact.get(), b.size(), final, &a);
            ParseMpegAudioHeader(exact.get(), b.size(), final, &a);
            ParseDtsHeader(exact.get(), b.size(), final, &a);
        }
        ParseLpcmHeader(exact.get(), b.size(), &a);
    }
}
