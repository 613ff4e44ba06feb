// The MPEG-2 video parser: pictures cut from synthetic streams built here, their display
// timecodes and references, the input it must survive, and the sample title set's video as
// ffmpeg extracts it, checked against ffprobe.
#include "mux/mpegparser/m2vparser.h"

#include "testsupport.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using Plaitor::M2VParser;
using Plaitor::M2VPicture;
using Plaitor::MPEG2SequenceHeader;

namespace {

// Builds an elementary stream picture by picture and remembers where each picture starts.
class StreamBuilder {
public:
    void Sequence(uint8_t rateCode, uint8_t aspectCode = 2)
    {
        Add({0, 0, 1, 0xB3, 0x2D, 0x02, 0x40, static_cast<uint8_t>(aspectCode << 4 | rateCode), 0xFF, 0xFF, 0xE0,
             0x18});
        Add({0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00}); // sequence extension
    }
    void Gop() { Add({0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00}); }
    // type 'I', 'P' or 'B'; structure 3 is a frame picture, 1 or 2 a field.
    void Picture(char type, size_t payload = 64, bool rff = false, bool progressive = false, uint8_t structure = 3)
    {
        const uint8_t code = type == 'I' ? 1 : type == 'P' ? 2 : 3;
        const uint32_t tr = static_cast<uint32_t>(pictures.size()) & 0x3FF;
        pictures.push_back(bytes.size());
        Add({0, 0, 1, 0x00, static_cast<uint8_t>(tr >> 2), static_cast<uint8_t>((tr & 3) << 6 | code << 3 | 7), 0xFF,
             0xF8});
        Add({0, 0, 1, 0xB5, 0x8F, 0xFF, static_cast<uint8_t>(0xF0 | structure),
             static_cast<uint8_t>(0x80 | (rff ? 0x02 : 0)), static_cast<uint8_t>(progressive ? 0x80 : 0)});
        Add({0, 0, 1, 0x01});
        const uint8_t fill = static_cast<uint8_t>(0x80 | (pictures.size() & 0x7F));
        bytes.insert(bytes.end(), payload, fill);
    }
    void Add(std::initializer_list<uint8_t> b) { bytes.insert(bytes.end(), b); }

    std::vector<uint8_t> bytes;
    std::vector<size_t> pictures; // stream offset of each picture start code
};

struct Result {
    std::vector<std::unique_ptr<M2VPicture>> pictures;
    bool writesFailed = false;
};

// Feeds the stream in pieces of the given sizes (cycling), taking pictures as they come.
Result Feed(const std::vector<uint8_t>& s, std::vector<size_t> pieces = {SIZE_MAX})
{
    M2VParser parser;
    Result r;
    size_t off = 0;
    for (size_t i = 0; off < s.size(); ++i) {
        const size_t n = std::min(pieces[i % pieces.size()], s.size() - off);
        if (parser.WriteData(s.data() + off, n) != 0)
            r.writesFailed = true;
        off += n;
        while (auto p = parser.ReadFrame())
            r.pictures.push_back(std::move(p));
    }
    parser.SetEOS();
    while (auto p = parser.ReadFrame())
        r.pictures.push_back(std::move(p));
    EXPECT_EQ(parser.GetState(), M2VParser::kStateEOS);
    EXPECT_EQ(parser.WriteData(s.data(), 1), -1) << "data after the end is refused";
    return r;
}

std::string Summary(const Result& r)
{
    std::ostringstream o;
    for (const auto& p : r.pictures) {
        o << p->frameType << p->timecode_ms;
        if (p->firstRef_ms >= 0)
            o << "(" << p->firstRef_ms;
        if (p->secondRef_ms >= 0)
            o << "," << p->secondRef_ms;
        if (p->firstRef_ms >= 0)
            o << ")";
        o << " ";
    }
    return o.str();
}

std::vector<uint8_t> Concat(const Result& r)
{
    std::vector<uint8_t> all;
    for (const auto& p : r.pictures)
        all.insert(all.end(), p->data.get(), p->data.get() + p->size);
    return all;
}

} // namespace

// Decoding order I P B B P B B at 25 fps: I- and P-pictures are shown after the B-pictures that
// follow them. The result must not depend on how the stream is cut into samples.
TEST(M2VParser, StampsPicturesInDisplayOrderWhateverThePieces)
{
    StreamBuilder b;
    b.Sequence(3);
    b.Gop();
    for (char t : std::string("IPBBPBB"))
        b.Picture(t, 300);

    for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{250}, SIZE_MAX}) {
        SCOPED_TRACE("piece size " + std::to_string(piece));
        Result r = Feed(b.bytes, {piece});
        EXPECT_FALSE(r.writesFailed);
        EXPECT_EQ(Summary(r), "I0 P120(0) B40(0,120) B80(0,120) P240(120) B160(120,240) B200(120,240) ");
        // Nothing lost or reordered: the sequence and GOP headers ride with the first picture.
        EXPECT_EQ(Concat(r), b.bytes);
        ASSERT_EQ(r.pictures.size(), b.pictures.size());
        EXPECT_EQ(r.pictures[0]->streamOffset, 0);
        EXPECT_EQ(r.pictures[0]->size, b.pictures[1]);
        for (size_t i = 0; i < b.pictures.size(); ++i)
            EXPECT_EQ(r.pictures[i]->pictureOffset, static_cast<int64_t>(b.pictures[i])) << i;
    }
}

// Field positions become milliseconds by truncation; pulldown frames count three fields and
// field pictures one.
TEST(M2VParser, FieldCountsAndRates)
{
    struct Case {
        const char* name;
        uint8_t rateCode;
        std::vector<std::tuple<char, bool, bool, uint8_t>> pics; // type, rff, progressive, structure
        const char* expect;
    } cases[] = {
        {"29.97 truncates",
         4,
         {{'I', 0, 0, 3}, {'P', 0, 0, 3}, {'P', 0, 0, 3}, {'P', 0, 0, 3}},
         "I0 P33(0) P66(33) P100(66) "},
        {"3:2 pulldown",
         4,
         {{'I', 1, 1, 3}, {'P', 0, 1, 3}, {'P', 1, 1, 3}, {'P', 0, 1, 3}, {'P', 1, 1, 3}},
         "I0 P50(0) P83(50) P133(83) P166(133) "},
        {"repeat without progressive counts two", 3, {{'I', 1, 0, 3}, {'P', 1, 0, 3}}, "I0 P40(0) "},
        {"field pictures",
         3,
         {{'I', 0, 0, 1}, {'P', 0, 0, 2}, {'P', 0, 0, 1}, {'P', 0, 0, 2}},
         "I0 P20(0) P40(20) P60(40) "},
        {"23.976", 1, {{'I', 0, 0, 3}, {'P', 0, 0, 3}, {'P', 0, 0, 3}}, "I0 P41(0) P83(41) "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamBuilder b;
        b.Sequence(c.rateCode);
        for (auto [t, rff, prog, st] : c.pics)
            b.Picture(t, 32, rff, prog, st);
        EXPECT_EQ(Summary(Feed(b.bytes)), c.expect);
    }
}

// A stream cut in the middle of a GOP: P-pictures before the first I-picture and the open-GOP
// B-pictures right after it cannot be decoded and are dropped; the rest keeps its timing.
TEST(M2VParser, DropsLeadingPAndOpenGopB)
{
    StreamBuilder b;
    b.Sequence(3);
    b.Picture('P');
    b.Picture('B');
    b.Picture('P');
    b.Gop();
    for (char t : std::string("IBBPBBI"))
        b.Picture(t);
    Result r = Feed(b.bytes, {100});
    EXPECT_EQ(Summary(r), "I0 P120(0) B40(0,120) B80(0,120) I160 ");
    ASSERT_FALSE(r.pictures.empty());
    // The sequence header read before the dropped pictures still goes with the first I-picture.
    EXPECT_EQ(r.pictures[0]->data[3], 0xB3);
    EXPECT_EQ(r.pictures[0]->pictureOffset, static_cast<int64_t>(b.pictures[3]));
}

TEST(M2VParser, SkipsGarbageBeforeTheFirstStartCode)
{
    StreamBuilder b;
    b.Add({0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0xB3, 0x47, 0x00, 0x00, 0x00, 0x01}); // no chunk start
    const size_t garbage = b.bytes.size();
    b.Sequence(3);
    b.Gop();
    b.Picture('I');
    b.Picture('P');
    for (size_t piece : {size_t{1}, size_t{5}, SIZE_MAX}) {
        Result r = Feed(b.bytes, {piece});
        ASSERT_EQ(Summary(r), "I0 P40(0) ");
        EXPECT_EQ(r.pictures[0]->streamOffset, static_cast<int64_t>(garbage));
        EXPECT_EQ(std::memcmp(r.pictures[0]->data.get(), b.bytes.data() + garbage, 4), 0);
        EXPECT_EQ(r.pictures[0]->size + r.pictures[1]->size, b.bytes.size() - garbage);
    }
}

// Without a frame rate nothing can be stamped: pictures before the first sequence header with
// a known rate are dropped, and a later header with a reserved rate code keeps the rate.
TEST(M2VParser, ReservedFrameRateCodes)
{
    StreamBuilder b;
    b.Picture('I');
    b.Sequence(0); // forbidden code, no rate yet
    b.Picture('I');
    b.Picture('P');
    b.Sequence(3);
    b.Picture('I');
    b.Picture('P');
    b.Sequence(9); // reserved: stays at 25
    b.Picture('I');
    b.Picture('P');
    Result r = Feed(b.bytes, {17});
    EXPECT_EQ(Summary(r), "I0 P40(0) I80 P120(80) ");
    ASSERT_EQ(r.pictures.size(), 4u);
    EXPECT_EQ(r.pictures[0]->pictureOffset, static_cast<int64_t>(b.pictures[3]));
    // The reserved-rate header is still a sequence header to keep in the bitstream.
    EXPECT_EQ(r.pictures[2]->data[3], 0xB3);
}

// Time is accumulated per stretch of constant rate, so a change never sends it backwards, even
// when the last picture before the change is still waiting for its B-pictures.
TEST(M2VParser, RateChangesAccumulate)
{
    struct Case {
        uint8_t from, to;
        const char* order;
        const char* expect;
    } cases[] = {
        {3, 6, "IPP", "I0 P40(0) P80(40) I120 P140(120) P160(140) "},
        {6, 3, "IPP", "I0 P20(0) P40(20) I60 P100(60) P140(100) "},
        {3, 6, "IPBB", "I0 P120(0) B40(0,120) B80(0,120) I160 P220(160) B180(160,220) B200(160,220) "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        StreamBuilder b;
        b.Sequence(c.from);
        b.Gop();
        for (const char* t = c.order; *t; ++t)
            b.Picture(*t);
        b.Sequence(c.to);
        b.Gop();
        for (const char* t = c.order; *t; ++t)
            b.Picture(*t);
        EXPECT_EQ(Summary(Feed(b.bytes, {9})), c.expect);
    }
}

// A sample larger than the ring's free space is taken in parts: nothing is lost.
TEST(M2VParser, TakesSamplesLargerThanTheRing)
{
    StreamBuilder b;
    b.Sequence(3);
    b.Gop();
    for (int i = 0; i < 40; ++i)
        b.Picture(i % 12 == 0 ? 'I' : 'P', 150000);
    ASSERT_GT(b.bytes.size(), 2 * Plaitor::MPEGVideoBuffer::kCapacity);
    for (size_t piece : {SIZE_MAX, size_t{1500000}}) {
        Result r = Feed(b.bytes, {piece});
        EXPECT_FALSE(r.writesFailed);
        ASSERT_EQ(r.pictures.size(), 40u);
        EXPECT_EQ(Concat(r), b.bytes);
        EXPECT_EQ(r.pictures.back()->timecode_ms, 39 * 40);
    }
}

// 3 MB without a start code: the picture it belongs to cannot be held and is lost, but the
// parser resynchronises at the next start code and every write is accepted.
TEST(M2VParser, ResynchronisesAfterARunWithoutStartCodes)
{
    StreamBuilder b;
    b.Sequence(3);
    b.Gop();
    b.Picture('I');
    b.Picture('P');
    b.Picture('P');
    b.bytes.insert(b.bytes.end(), 3 * 1024 * 1024, 0xFF);
    const size_t resume = b.bytes.size();
    b.Sequence(3);
    b.Gop();
    b.Picture('I');
    b.Picture('P');
    b.Picture('P');
    for (size_t piece : {SIZE_MAX, size_t{65536}, size_t{4093}}) {
        SCOPED_TRACE(piece);
        Result r = Feed(b.bytes, {piece});
        EXPECT_FALSE(r.writesFailed);
        EXPECT_EQ(Summary(r), "I0 P40(0) I80 P120(80) P160(120) ");
        ASSERT_EQ(r.pictures.size(), 5u);
        EXPECT_EQ(r.pictures[2]->streamOffset, static_cast<int64_t>(resume));
        EXPECT_EQ(r.pictures[4]->size, b.bytes.size() - b.pictures[5]);
    }
}

// Start codes with nothing after them, and a stream that ends inside a start-code prefix.
TEST(M2VParser, ChunksOfFourBytesOrFewerAreSkipped)
{
    StreamBuilder b;
    b.Sequence(3);
    b.Add({0, 0, 1, 0xB8});
    b.Add({0, 0, 1, 0x00});
    b.Picture('I');
    b.Add({0, 0, 1, 0x00});
    b.Add({0, 0, 1, 0xB3});
    b.Picture('P');
    b.Add({0, 0, 1, 0xB3, 0x2D}); // a sequence header too short to parse
    b.Picture('P');
    b.Add({0, 0, 1});
    Result r = Feed(b.bytes, {2});
    EXPECT_EQ(Summary(r), "I0 P40(0) P80(40) ");
}

// Every sequence header field the muxer writes to the track entry.
TEST(M2VParser, ParsesSequenceHeaders)
{
    struct Case {
        uint8_t aspectRate;
        float aspect, rate;
    } cases[] = {
        {0x13, 1.0f, 25.0f},
        {0x23, 4.0f / 3.0f, 25.0f},
        {0x34, 16.0f / 9.0f, 30000.0f / 1001.0f},
        {0x41, 2.21f, 24000.0f / 1001.0f},
        {0x52, -1.0f, 24.0f},
        {0x05, -1.0f, 30.0f},
        {0x26, 4.0f / 3.0f, 50.0f},
        {0x27, 4.0f / 3.0f, 60000.0f / 1001.0f},
        {0x28, 4.0f / 3.0f, 60.0f},
        {0x20, 4.0f / 3.0f, 0.0f},
        {0x2F, 4.0f / 3.0f, 0.0f},
    };
    for (const auto& c : cases) {
        const uint8_t h[12] = {0, 0, 1, 0xB3, 0x2D, 0x02, 0x40, c.aspectRate, 0xFF, 0xFF, 0xE0, 0x18};
        MPEG2SequenceHeader sh;
        ASSERT_TRUE(M2VParser::ParseSequenceHeader(h, sizeof h, sh));
        EXPECT_EQ(sh.width, 720u);
        EXPECT_EQ(sh.height, 576u);
        EXPECT_EQ(sh.aspectRatio, c.aspect) << int(c.aspectRate);
        EXPECT_EQ(sh.frameRate, c.rate) << int(c.aspectRate);
    }
    const uint8_t shortHdr[7] = {0, 0, 1, 0xB3, 0x2D, 0x02, 0x40};
    const uint8_t notHdr[12] = {0, 0, 1, 0xB5, 0x2D, 0x02, 0x40, 0x23};
    MPEG2SequenceHeader sh;
    EXPECT_FALSE(M2VParser::ParseSequenceHeader(shortHdr, sizeof shortHdr, sh));
    EXPECT_FALSE(M2VParser::ParseSequenceHeader(notHdr, sizeof notHdr, sh));
}

namespace {

std::map<std::string, std::string> Fields(const std::string& line)
{
    std::map<std::string, std::string> f;
    std::istringstream in(line);
    std::string kv;
    while (std::getline(in, kv, '|')) {
        auto eq = kv.find('=');
        if (eq != std::string::npos)
            f[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return f;
}

std::vector<std::map<std::string, std::string>> Probe(const std::string& args)
{
    auto r = QevTest::RunCommand("ffprobe -v error " + args + " -of compact=p=0");
    EXPECT_EQ(r.exitCode, 0);
    std::vector<std::map<std::string, std::string>> rows;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            rows.push_back(Fields(line));
    return rows;
}

// Fed in odd-sized pieces, an elementary stream gives exactly the packets ffprobe finds, in the
// same order, and sorted by timecode the frames ffprobe decodes, in display order, one frame
// duration apart.
void ExpectSameAsFfprobe(const std::string& es, double rate)
{
    const auto bytes = QevTest::ReadFileBytes(es);
    ASSERT_FALSE(bytes.empty());
    std::vector<uint8_t> stream(bytes.begin(), bytes.end());
    Result r = Feed(stream, {2017, 1, 4093, 65536, 3, 188});
    EXPECT_FALSE(r.writesFailed);

    const auto packets = Probe("-show_entries packet=pos,size '" + es + "'");
    ASSERT_EQ(r.pictures.size(), packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        ASSERT_EQ(r.pictures[i]->streamOffset, std::stoll(packets[i].at("pos"))) << i;
        ASSERT_EQ(r.pictures[i]->size, std::stoul(packets[i].at("size"))) << i;
    }

    const auto frames = Probe("-show_entries frame=pkt_pos,pict_type '" + es + "'");
    ASSERT_EQ(frames.size(), r.pictures.size());
    std::vector<const M2VPicture*> display;
    for (const auto& p : r.pictures)
        display.push_back(p.get());
    std::stable_sort(display.begin(), display.end(),
                     [](const M2VPicture* a, const M2VPicture* b) { return a->timecode_ms < b->timecode_ms; });
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(display[i]->streamOffset, std::stoll(frames[i].at("pkt_pos"))) << i;
        ASSERT_EQ(std::string(1, display[i]->frameType), frames[i].at("pict_type")) << i;
        ASSERT_NEAR(display[i]->timecode_ms, i * 1000.0 / rate, 1.0) << i;
        if (i > 0) {
            ASSERT_GT(display[i]->timecode_ms, display[i - 1]->timecode_ms) << i;
        }
    }
}

// The sample title set's video as ffmpeg extracts it.
void ExtractSampleVideo(const std::string& es)
{
    auto x = QevTest::RunCommand("ffmpeg -v error -i \"" + QevTest::SampleInput() + "\" -map 0:v:0 -c copy -f mpeg2video '" + es + "' 2>&1");
    ASSERT_EQ(x.exitCode, 0) << x.output;
}

} // namespace

TEST(M2VParser, SampleVideoMatchesFfprobe)
{
    QEV_REQUIRE_TOOL("ffmpeg");
    QEV_REQUIRE_TOOL("ffprobe");
    QevTest::TempDir tmp;
    const std::string es = tmp / "video.m2v";
    ASSERT_NO_FATAL_FAILURE(ExtractSampleVideo(es));
    ExpectSameAsFfprobe(es, 25.0);

    // Cut at its second GOP, the stream opens with the B-pictures of an open GOP, which refer to
    // a picture that is not there: they are dropped, and only they.
    const auto all = Probe("-show_entries packet=pos,flags '" + es + "'");
    std::vector<long long> keys;
    for (const auto& p : all)
        if (p.at("flags").starts_with("K"))
            keys.push_back(std::stoll(p.at("pos")));
    ASSERT_GE(keys.size(), 2u);
    const auto bytes = QevTest::ReadFileBytes(es);
    const std::string cut = tmp / "cut.m2v";
    QevTest::WriteFileBytes(cut, bytes.data() + keys[1], bytes.size() - keys[1]);
    std::map<long long, std::string> types;
    for (const auto& f : Probe("-show_entries frame=pkt_pos,pict_type '" + cut + "'"))
        types[std::stoll(f.at("pkt_pos"))] = f.at("pict_type");
    std::vector<std::pair<long long, unsigned long>> expect;
    bool leaders = true;
    const auto packets = Probe("-show_entries packet=pos,size '" + cut + "'");
    for (const auto& p : packets) {
        const long long pos = std::stoll(p.at("pos"));
        // ffprobe lists the leaders as packets, but may decode no frame for them.
        const auto t = types.find(pos);
        const bool reference = t != types.end() && (t->second == "I" || t->second == "P");
        if (!expect.empty() && leaders && !reference)
            continue;
        if (!expect.empty())
            leaders = false;
        expect.emplace_back(pos, std::stoul(p.at("size")));
    }
    std::vector<uint8_t> tail(bytes.begin() + keys[1], bytes.end());
    Result r = Feed(tail, {4096});
    ASSERT_EQ(r.pictures.size(), expect.size());
    ASSERT_LT(expect.size(), packets.size()) << "the cut stream should open with leaders";
    for (size_t i = 0; i < expect.size(); ++i) {
        EXPECT_EQ(r.pictures[i]->streamOffset, expect[i].first) << i;
        EXPECT_EQ(r.pictures[i]->size, expect[i].second) << i;
    }
    EXPECT_EQ(r.pictures[0]->timecode_ms, 0);
}

// Other rates, interlaced coding and MPEG-1, encoded by ffmpeg.
TEST(M2VParser, EncodedStreamsMatchFfprobe)
{
    QEV_REQUIRE_TOOL("ffmpeg");
    QEV_REQUIRE_TOOL("ffprobe");
    struct Case {
        const char* rate;
        double fps;
        const char* codec;
    } cases[] = {
        {"30000/1001", 30000.0 / 1001.0, "-c:v mpeg2video -bf 2 -g 15 -flags +ilme+ildct -top 1 -f mpeg2video"},
        {"24", 24.0, "-c:v mpeg1video -bf 2 -g 12 -f mpeg1video"},
        {"50", 50.0, "-c:v mpeg2video -bf 1 -g 25 -flags +cgop -sc_threshold 1000000000 -f mpeg2video"},
    };
    QevTest::TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        const std::string es = tmp / "enc.m2v";
        auto x = QevTest::RunCommand(std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=") + c.rate +
                                     " -t 3 " + c.codec + " '" + es + "' 2>&1");
        ASSERT_EQ(x.exitCode, 0) << x.output;
        ExpectSameAsFfprobe(es, c.fps);
    }
}

// Damaged video (bytes changed, cut out, inserted; stray start codes) must never stop the
// parser or give a picture that cannot be written: every picture starts with a start code,
// references lie on the right sides of it, and reference pictures keep moving forward.
TEST(M2VParser, DamagedSampleGivesOnlyWritablePictures)
{
    QEV_REQUIRE_TOOL("ffmpeg");
    QevTest::TempDir tmp;
    const std::string es = tmp / "video.m2v";
    ASSERT_NO_FATAL_FAILURE(ExtractSampleVideo(es));
    const auto bytes = QevTest::ReadFileBytes(es);
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        std::vector<uint8_t> s(bytes.begin(), bytes.end());
        for (int i = 0; i < 30; ++i) {
            const size_t p = rng() % s.size();
            switch (rng() % 4) {
            case 0:
                s[p] = static_cast<uint8_t>(rng());
                break;
            case 1:
                s.erase(s.begin() + p, s.begin() + std::min(s.size(), p + rng() % 5000));
                break;
            case 2:
                s.insert(s.begin() + p, rng() % 3000, static_cast<uint8_t>(rng()));
                break;
            default: {
                const uint8_t codes[] = {0x00, 0xB3, 0xB8};
                s.insert(s.begin() + p, {0, 0, 1, codes[rng() % 3]});
            }
            }
        }
        Result r = Feed(s, {1 + rng() % 70000});
        EXPECT_FALSE(r.writesFailed);
        EXPECT_GT(r.pictures.size(), 150u);
        int64_t lastRef = -1;
        for (const auto& p : r.pictures) {
            ASSERT_GE(p->size, 6u);
            ASSERT_TRUE(p->data[0] == 0 && p->data[1] == 0 && p->data[2] == 1);
            ASSERT_GE(p->timecode_ms, 0);
            if (p->frameType != 'I') {
                ASSERT_LT(p->firstRef_ms, p->timecode_ms);
            }
            if (p->frameType == 'B') {
                ASSERT_GE(p->firstRef_ms, 0);
                ASSERT_GT(p->secondRef_ms, p->timecode_ms);
            } else {
                ASSERT_GT(p->timecode_ms, lastRef);
                lastRef = p->timecode_ms;
            }
        }
    }
}
