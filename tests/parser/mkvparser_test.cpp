// The Matroska parser's reading side on files built in code: header search and its need-more
// results, segment discovery, both ways of finding clusters, Info and Tracks, clusters, groups,
// blocks, FindCluster and the track block walk, and damaged input met at load and at playback.
#include "parser/mkvparser.h"

#include "mkvparsertest.h"

#include <gtest/gtest.h>

#include <memory>

using namespace MkvTest;
using namespace MkvParser;

namespace {

// Opens the segment after the header, as both filters do.
std::unique_ptr<Segment> OpenSegment(MemReader& r)
{
    EbmlHeader h;
    long long pos = 0;
    EXPECT_EQ(h.Read(&r, pos), 0);
    Segment* p = nullptr;
    EXPECT_EQ(Segment::Open(&r, pos, p), 0);
    return std::unique_ptr<Segment>(p);
}

// The splitter's way: headers, then every cluster appended.
std::unique_ptr<Segment> OpenSplitter(MemReader& r)
{
    auto s = OpenSegment(r);
    if (!s)
        return s;
    EXPECT_EQ(s->LoadHeaders(), 0);
    for (int guard = 0; guard < 100000; ++guard) {
        Cluster* c = nullptr;
        long long pos = 0;
        const HRESULT hr = s->FindNextCluster(c, pos);
        EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
        if (FAILED(hr))
            break;
        if (s->AppendCluster(c, pos))
            break;
    }
    return s;
}

std::unique_ptr<Segment> OpenSource(MemReader& r)
{
    auto s = OpenSegment(r);
    if (s) {
        EXPECT_EQ(s->LoadAllClusters(), 0);
    }
    return s;
}

TFile ThreeClusters()
{
    TFile f;
    f.tracks = {TTrack{}, TTrack{.number = 2, .type = 2, .codec = "A_AC3", .priv = {}}};
    f.duration = 1500;
    f.clusters = {
        {0, {{.track = 1, .tc = 0}, {.track = 2, .tc = 0}, {.track = 1, .tc = 40, .refs = {-40}}}},
        {500, {{.track = 1, .tc = 0}, {.track = 2, .tc = 32}}},
        {1000, {{.track = 1, .tc = 0}, {.track = 1, .tc = 40, .refs = {-40, 80}}}},
    };
    return f;
}

// The blocks of track `number` in walk order, with their times in ms.
std::vector<long long> WalkTimes(const Track* t, HRESULT* end = nullptr)
{
    std::vector<long long> out;
    Block* b = nullptr;
    HRESULT hr = t->GetFirstBlock(b);
    while (hr == S_OK) {
        out.push_back(b->GetTime() / 1000000);
        hr = t->GetNextBlock(b, b);
    }
    if (end)
        *end = hr;
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Header search

TEST(EbmlHeaderTest, FoundAfterOtherDataWithinTheWindow)
{
    struct Case {
        Bytes prefix;
        long long expect; // 0 or the failure
    } cases[] = {
        {{}, 0},
        {Bytes(1023, 0x00), 0},
        {Cat({Bytes(100, 0x00), Bytes{0x1A, 0x00, 0x00, 0x00, 0x00, 0x00}, Bytes(200, 0x55)}), 0}, // stray 0x1A
        {Cat({Bytes(500, 0x00), Bytes{0x1A, 0x45, 0xDF, 0xA2, 0x80}}), 0},                         // near miss
        {Bytes(1024, 0x00), VFW_E_INVALID_FILE_FORMAT},
    };
    for (const Case& c : cases) {
        TFile f = ThreeClusters();
        f.prefix = c.prefix;
        MemReader r(Build(f).file);
        EbmlHeader h;
        long long pos = -1;
        EXPECT_EQ(h.Read(&r, pos), c.expect) << c.prefix.size();
        if (c.expect == 0) {
            EXPECT_EQ(pos, static_cast<long long>(c.prefix.size() + EbmlHead().size()));
            EXPECT_EQ(h.m_docType, "matroska");
            EXPECT_TRUE(h.IsAcceptable());
        }
    }
}

TEST(EbmlHeaderTest, NeedMoreDataOrInvalid)
{
    struct Case {
        Bytes data;
        long long available;
        long long expect;
    } cases[] = {
        {Bytes(100, 0x00), 10, 15},                       // no 0x1A in 10 of 100 bytes
        {Bytes(12, 0x00), 10, VFW_E_INVALID_FILE_FORMAT}, // too little left to hold a header
        {Cat({Bytes(20, 0), Bytes{0x1A, 0x45, 0xDF}}), -1, VFW_E_INVALID_FILE_FORMAT}, // 0x1A in the last 4
        {Cat({Bytes(20, 0), Bytes{0x1A, 0x45, 0xDF}}), 21, VFW_E_INVALID_FILE_FORMAT},
        {Cat({Bytes(3, 0), EbmlHead()}), 5, 8}, // candidate needs 5 bytes
        {EbmlHead(), 6, 0},                     // filled in below
    };
    cases[5].expect = static_cast<long long>(EbmlHead().size());
    for (const Case& c : cases) {
        MemReader r(c.data);
        r.available = c.available;
        EbmlHeader h;
        long long pos = 0;
        EXPECT_EQ(h.Read(&r, pos), c.expect) << c.data.size() << "/" << c.available;
    }
}

TEST(EbmlHeaderTest, AcceptanceRule)
{
    struct Case {
        Bytes head;
        bool accepted;
    } cases[] = {
        {EbmlHead("matroska"), true},
        {EbmlHead("Matroska"), true},
        {EbmlHead("MATROSKA"), true},
        {EbmlHead("webm"), false},
        {EbmlHead("matroskax"), false},
        {EbmlHead("matroska", 2, 8), false},
        {EbmlHead("matroska", 1, 9), false},
        // DocType padded with zero bytes inside its element.
        {El(0x1A45DFA3, El(0x4282, Bytes{'m', 'a', 't', 'r', 'o', 's', 'k', 'a', 0, 0, 0})), true},
    };
    for (const Case& c : cases) {
        MemReader r(c.head);
        EbmlHeader h;
        long long pos = 0;
        ASSERT_EQ(h.Read(&r, pos), 0);
        EXPECT_EQ(h.IsAcceptable(), c.accepted) << h.m_docType << " " << h.m_version;
    }
}

TEST(EbmlHeaderTest, ReaderFailureIsPassedOn)
{
    MemReader r(EbmlHead());
    r.lengthResult = E_ACCESSDENIED;
    EbmlHeader h;
    long long pos = 0;
    EXPECT_EQ(h.Read(&r, pos), static_cast<long long>(E_ACCESSDENIED));
}

// ---------------------------------------------------------------------------------------------
// Segment discovery

TEST(SegmentTest, OpenFindsTheSegmentOrAnEmptyOneAtTheEnd)
{
    const Bytes head = EbmlHead();
    {
        MemReader r(Cat({head, El(0xEC, Bytes(5, 0)), El(0x18538067, Bytes{0xEC, 0x80}, 8)}));
        Segment* s = nullptr;
        ASSERT_EQ(Segment::Open(&r, static_cast<long long>(head.size()), s), 0);
        std::unique_ptr<Segment> own(s);
        EXPECT_EQ(s->GetStart(), static_cast<long long>(head.size() + 7 + 12));
        EXPECT_EQ(s->GetSize(), 2);
        EXPECT_EQ(s->GetUnparsedSize(), 2);
    }
    {
        MemReader r(Cat({head, El(0xEC, Bytes(5, 0))}));
        Segment* s = nullptr;
        ASSERT_EQ(Segment::Open(&r, static_cast<long long>(head.size()), s), 0);
        std::unique_ptr<Segment> own(s);
        EXPECT_EQ(s->GetStart(), static_cast<long long>(r.data.size()));
        EXPECT_EQ(s->GetSize(), 0);
        EXPECT_EQ(s->LoadHeaders(), 0);
        EXPECT_EQ(s->GetTracks(), nullptr);
        EXPECT_EQ(s->LoadAllClusters(), VFW_E_INVALID_FILE_FORMAT);
    }
}

TEST(SegmentTest, SizesBeyondTheFileAreRefused)
{
    const Bytes head = EbmlHead();
    {
        // An element before the segment that claims more than the file holds.
        MemReader r(Cat({head, El(0xEC, Bytes(5)), Bytes{0xEC, 0x90}}));
        Segment* s = nullptr;
        const long long hr = Segment::Open(&r, static_cast<long long>(head.size()), s);
        EXPECT_TRUE(hr == VFW_E_INVALID_FILE_FORMAT) << std::hex << hr;
        EXPECT_EQ(s, nullptr);
        delete s;
    }
    {
        // A segment that claims more is a file cut short: opened over what is there, refused
        // by the index-based load.
        MemReader r(Cat({head, Bytes{0x18, 0x53, 0x80, 0x67}, SizeBytes(100, 8), Bytes(50)}));
        Segment* s = nullptr;
        ASSERT_EQ(Segment::Open(&r, static_cast<long long>(head.size()), s), 0);
        std::unique_ptr<Segment> owned(s);
        EXPECT_TRUE(s->IsTruncated());
        EXPECT_EQ(s->GetSize(), 50);
        EXPECT_EQ(s->LoadAllClusters(), VFW_E_INVALID_FILE_FORMAT);
    }
}

// Live writers leave the segment's size unknown (it runs to the end of the stream) and may leave
// a cluster's too (it ends where the next segment-level element begins). Both ways of finding
// clusters read such a file as they read it with its sizes; what the unknown size covers must
// still make sense, and in a segment of known size an unknown cluster size is damage.
TEST(SegmentTest, UnknownSizesRunToTheirEnd)
{
    const TLayout L = Build(ThreeClusters());
    auto walks = [](Segment& s) {
        return std::vector<std::vector<long long>>{WalkTimes(s.GetTracks()->GetTrack(1)),
                                                   WalkTimes(s.GetTracks()->GetTrack(2))};
    };
    MemReader known(L.file);
    const auto expect = walks(*OpenSource(known));
    ASSERT_EQ(expect[0].size(), 5u);
    Bytes segment = L.file;
    std::fill(segment.begin() + L.segmentStart - 7, segment.begin() + L.segmentStart, 0xFF);
    Bytes clusters = segment;
    for (long long pos : L.clusterPos)
        std::copy_n(Bytes{0x1F, 0xFF, 0xFF, 0xFF}.begin(), 4, clusters.begin() + pos + 4);
    Bytes knownSegment = L.file;
    std::copy_n(Bytes{0x1F, 0xFF, 0xFF, 0xFF}.begin(), 4, knownSegment.begin() + L.clusterPos[1] + 4);
    {
        MemReader r(knownSegment);
        auto s = OpenSegment(r);
        ASSERT_EQ(s->LoadHeaders(), 0);
        Cluster* c = nullptr;
        long long pos = 0;
        // The first cluster's end is the second's header, which runs past the segment.
        EXPECT_EQ(s->FindNextCluster(c, pos), VFW_E_INVALID_FILE_FORMAT);
        MemReader r2(knownSegment);
        auto src = OpenSource(r2);
        HRESULT end = S_OK;
        WalkTimes(src->GetTracks()->GetTrack(1), &end);
        EXPECT_EQ(end, VFW_E_INVALID_FILE_FORMAT);
    }
    for (const Bytes* file : {&segment, &clusters}) {
        MemReader r(*file);
        auto src = OpenSource(r);
        EXPECT_EQ(src->GetStop(), L.stop);
        EXPECT_EQ(walks(*src), expect);
        auto spl = OpenSplitter(r);
        EXPECT_EQ(spl->GetClusterCount(), 3);
        EXPECT_EQ(walks(*spl), expect);
    }
    // The splitter knows an unknown-size cluster once all of it is there.
    MemReader r(clusters);
    auto s = OpenSegment(r);
    ASSERT_EQ(s->LoadHeaders(), 0);
    r.available = L.clusterPos[1] - 1;
    Cluster* c = nullptr;
    long long pos = 0;
    EXPECT_EQ(s->FindNextCluster(c, pos), VFW_E_BUFFER_UNDERFLOW);
    r.available = L.clusterPos[1] + 8;
    ASSERT_EQ(s->FindNextCluster(c, pos), S_OK);
    EXPECT_EQ(pos, L.clusterPos[1]);
    s->AppendCluster(c, pos);
    EXPECT_EQ(c->GetTimeCode(), 0);

    // An unknown-size segment of garbage opens and fails at its first element; an unknown-size
    // cluster holding a child of unknown size is damage.
    const Bytes head = EbmlHead();
    MemReader garbage(
        Cat({head, Bytes{0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes(50)}));
    auto g = OpenSegment(garbage);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->GetSize(), 50);
    EXPECT_EQ(g->LoadHeaders(), VFW_E_INVALID_FILE_FORMAT);
    const Bytes tracks = El(0x1654AE6B, TrackEntry(TTrack{}), 2);
    const Bytes bad = Cat({Bytes{0x1F, 0x43, 0xB6, 0x75, 0xFF}, UInt(0xE7, 0), Bytes{0xA3, 0xFF, 0x81, 0, 0, 0x80}});
    MemReader damaged(Cat({head, El(0x18538067, Cat({El(0x1549A966, UInt(0x2AD7B1, 1000000)), tracks, bad}), 8)}));
    auto d = OpenSegment(damaged);
    ASSERT_EQ(d->LoadHeaders(), 0);
    EXPECT_EQ(d->FindNextCluster(c, pos), VFW_E_INVALID_FILE_FORMAT);
}

TEST(SegmentTest, SizeZeroSegmentHasNothing)
{
    MemReader r(Cat({EbmlHead(), El(0x18538067, Bytes{}, 8)}));
    auto s = OpenSegment(r);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->LoadHeaders(), 0);
    EXPECT_EQ(s->GetInfo(), nullptr);
    EXPECT_EQ(s->GetTracks(), nullptr);
    EXPECT_EQ(s->GetUnparsedSize(), 0);
    Cluster* c = nullptr;
    long long pos = 0;
    EXPECT_EQ(s->FindNextCluster(c, pos), S_FALSE);
    EXPECT_EQ(c, nullptr);
}

TEST(SegmentTest, OpenWithPartialData)
{
    const Bytes head = EbmlHead();
    MemReader r(Build(ThreeClusters()).file);
    r.available = static_cast<long long>(head.size()) + 2;
    Segment* s = nullptr;
    EXPECT_EQ(Segment::Open(&r, static_cast<long long>(head.size()), s), static_cast<long long>(head.size()) + 4);
    EXPECT_EQ(s, nullptr);
    // With nothing at all beyond the header, the identifier's first byte is what is needed: a
    // need-more answer never reads as success.
    r.available = static_cast<long long>(head.size());
    EXPECT_EQ(Segment::Open(&r, static_cast<long long>(head.size()), s), static_cast<long long>(head.size()) + 1);
}

// The splitter's incremental discovery on SeekHead, Info, Tracks, three clusters, Cues, index.
TEST(SegmentTest, LoadHeadersThenClustersOneByOne)
{
    TFile f = ThreeClusters();
    f.between = El(0xEC, Bytes{}); // an empty Void between clusters is passed over
    const TLayout L = Build(f);
    MemReader r(L.file);
    auto s = OpenSegment(r);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->LoadHeaders(), 0);
    EXPECT_EQ(s->GetPos(), L.tracksEnd);
    ASSERT_NE(s->GetInfo(), nullptr);
    ASSERT_NE(s->GetTracks(), nullptr);

    const long long expectPos[] = {L.clusterPos[1], L.clusterPos[2], L.cuesPos};
    for (int i = 0; i < 3; ++i) {
        Cluster* c = nullptr;
        long long pos = 0;
        ASSERT_EQ(s->FindNextCluster(c, pos), S_OK) << i;
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->GetIndex(), i);
        EXPECT_EQ(c->GetOffset(), L.clusterPos[static_cast<size_t>(i)] - L.segmentStart);
        EXPECT_EQ(pos, expectPos[i]);
        EXPECT_FALSE(s->AppendCluster(c, pos));
        EXPECT_EQ(s->GetClusterCount(), i + 1);
    }
    Cluster* c = nullptr;
    long long pos = 0;
    EXPECT_EQ(s->FindNextCluster(c, pos), S_FALSE);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(pos, L.stop);
    EXPECT_TRUE(s->AppendCluster(nullptr, pos));
    EXPECT_EQ(s->GetUnparsedSize(), 0);
    EXPECT_EQ(s->GetFirstCluster()->GetTime(), 0);
    EXPECT_EQ(s->GetNextCluster(s->GetFirstCluster())->GetTime(), 500000000);
    EXPECT_TRUE(s->GetNextCluster(s->GetLastCluster())->EOS());
}

// The splitter's loader finds several clusters ahead of the parse position before it appends
// them; what it finds, and where the walk then stands, must be what one-by-one appending gives.
TEST(SegmentTest, ClustersFoundAheadThenAppendedTogether)
{
    const TLayout L = Build(ThreeClusters());
    MemReader r(L.file);
    auto s = OpenSegment(r);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->LoadHeaders(), 0);
    std::vector<std::pair<Cluster*, long long>> found;
    long long from = s->GetPos();
    while (found.size() < 10) {
        Cluster* c = nullptr;
        long long pos = 0;
        const HRESULT hr = s->FindNextCluster(from, static_cast<long>(found.size()), c, pos);
        if (hr != S_OK) {
            EXPECT_EQ(hr, S_FALSE);
            EXPECT_EQ(pos, L.stop);
            break;
        }
        found.emplace_back(c, pos);
        from = pos;
    }
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(s->GetClusterCount(), 0); // nothing appended meanwhile
    EXPECT_EQ(found.back().second, L.cuesPos);
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].first->GetIndex(), static_cast<long>(i));
        EXPECT_EQ(found[i].first->GetOffset(), L.clusterPos[i] - L.segmentStart);
        EXPECT_FALSE(s->AppendCluster(found[i].first, found[i].second));
    }
    Cluster* c = nullptr;
    long long pos = 0;
    EXPECT_EQ(s->FindNextCluster(c, pos), S_FALSE);
    EXPECT_TRUE(s->AppendCluster(nullptr, pos));
    EXPECT_EQ(s->GetNextCluster(s->GetFirstCluster())->GetTime(), 500000000);
    // A parse position outside the segment is no place to search from.
    EXPECT_EQ(s->FindNextCluster(L.stop + 1, 3, c, pos), VFW_E_INVALID_FILE_FORMAT);
    EXPECT_EQ(c, nullptr);
}

TEST(SegmentTest, IncrementalPathsAskForMoreData)
{
    const TLayout L = Build(ThreeClusters());
    MemReader r(L.file);
    r.available = L.tracksEnd - 3;
    auto s = OpenSegment(r);
    ASSERT_TRUE(s);
    const long long need = s->LoadHeaders();
    EXPECT_GT(need, r.available);
    EXPECT_LE(need, L.tracksEnd);

    r.available = -1;
    ASSERT_EQ(s->LoadHeaders(), 0);
    // Only part of the first cluster: its header is found, the element after it is not there.
    r.available = L.clusterPos[0] + 10;
    Cluster* c = nullptr;
    long long pos = 0;
    EXPECT_EQ(s->FindNextCluster(c, pos), VFW_E_BUFFER_UNDERFLOW);
    EXPECT_EQ(c, nullptr);
    // The cluster is known once the header of the element after it is there.
    r.available = L.clusterPos[1] + 8;
    ASSERT_EQ(s->FindNextCluster(c, pos), S_OK);
    EXPECT_EQ(pos, L.clusterPos[1]);
    EXPECT_FALSE(s->AppendCluster(c, pos));
}

// A cluster that runs to the segment's end is known once the segment's last byte is there.
TEST(SegmentTest, LastClusterNeedsTheSegmentsLastByte)
{
    const Bytes head = EbmlHead();
    const Bytes body =
        Cat({El(0x1549A966, UInt(0x2AD7B1, 1000000)), El(0x1654AE6B, TrackEntry(TTrack{})), ClusterEl({0, {{}}})});
    MemReader r(Cat({head, El(0x18538067, body, 8)}));
    auto s = OpenSegment(r);
    ASSERT_EQ(s->LoadHeaders(), 0);
    r.available = static_cast<long long>(r.data.size()) - 1;
    Cluster* c = nullptr;
    long long pos = 0;
    EXPECT_EQ(s->FindNextCluster(c, pos), VFW_E_BUFFER_UNDERFLOW);
    EXPECT_EQ(c, nullptr);
    r.available = -1;
    ASSERT_EQ(s->FindNextCluster(c, pos), S_OK);
    EXPECT_EQ(pos, s->GetStop());
    EXPECT_TRUE(s->AppendCluster(c, pos));
}

TEST(SegmentTest, LoadAllClustersTakesTheClustersFromTheIndex)
{
    const TLayout L = Build(ThreeClusters());
    MemReader r(L.file);
    auto s = OpenSource(r);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetClusterCount(), 3);
    EXPECT_EQ(s->GetUnparsedSize(), 0);
    ASSERT_NE(s->GetTracks(), nullptr);
    ASSERT_NE(s->GetInfo(), nullptr);
    for (int i = 0; i < 3; ++i) {
        Cluster* c = i == 0 ? s->GetFirstCluster() : nullptr;
        for (Cluster* k = s->GetFirstCluster(); i > 0 && !k->EOS(); k = s->GetNextCluster(k))
            if (k->GetIndex() == i)
                c = k;
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->GetOffset(), L.clusterPos[static_cast<size_t>(i)] - L.segmentStart);
        EXPECT_EQ(c->GetTimeCode(), i * 500);
    }
}

TEST(SegmentTest, LoadAllClustersRefusesADamagedIndex)
{
    // The first SeekHead names, as a further SeekHead, an element that is none.
    TFile f = ThreeClusters();
    f.index = false;
    MemReader r(Build(f).file);
    auto s = OpenSegment(r);
    EXPECT_EQ(s->LoadAllClusters(), VFW_E_INVALID_FILE_FORMAT);
}

// Without a cluster index the load walks the clusters, each size leading to the next; a file cut
// short loads the clusters wholly there and leaves the rest unparsed, so that a walk reaching the
// cut ends with an error.
TEST(SegmentTest, LoadAllClustersWalksTheClustersWithoutAnIndex)
{
    {
        TFile f = ThreeClusters();
        f.index = false;
        f.firstSeekHead = false;
        const TLayout L = Build(f);
        MemReader r(L.file);
        auto s = OpenSource(r);
        ASSERT_EQ(s->GetClusterCount(), 3);
        EXPECT_EQ(s->GetUnparsedSize(), 0);
        int i = 0;
        for (Cluster* c = s->GetFirstCluster(); !c->EOS(); c = s->GetNextCluster(c), ++i)
            EXPECT_EQ(c->GetOffset(), L.clusterPos[static_cast<size_t>(i)] - L.segmentStart);
    }
    {
        // Cut inside the last cluster: its index, at the end, is lost too.
        const TLayout L = Build(ThreeClusters());
        Bytes file(L.file.begin(), L.file.begin() + L.clusterPos[2] + 12);
        MemReader r(file);
        auto s = OpenSegment(r);
        EXPECT_TRUE(s->IsTruncated());
        ASSERT_EQ(s->LoadAllClusters(), 0);
        EXPECT_EQ(s->GetClusterCount(), 2);
        EXPECT_EQ(s->GetPos(), L.clusterPos[2]);
        EXPECT_GT(s->GetUnparsedSize(), 0);
    }
}

// Index entries out of order and twice, and SeekHeads that point at each other: each SeekHead
// is read once and the cluster list comes out in file order without duplicates.
TEST(SegmentTest, IndexSortedDeduplicatedAndSeekHeadLoopsEnd)
{
    // Body: SeekHead A (-> B), Info, Tracks, clusters as built; SeekHead B (clusters 2,0,2,1 and
    // -> A and -> B itself).
    TFile f = ThreeClusters();
    f.firstSeekHead = false;
    f.index = false;
    TLayout L = Build(f);
    const Bytes body(L.file.begin() + L.segmentStart, L.file.end());
    // Fixed-size SeekHead A at the front: one entry.
    const size_t aSize = El(0x114D9B74, SeekEntry(0x114D9B74, 0)).size();
    std::vector<std::uint64_t> rel;
    for (long long p : L.clusterPos)
        rel.push_back(static_cast<std::uint64_t>(p - L.segmentStart) + aSize);
    const std::uint64_t bRel = aSize + body.size();
    const Bytes a = El(0x114D9B74, SeekEntry(0x114D9B74, bRel));
    const Bytes b =
        El(0x114D9B74, Cat({SeekEntry(0x1F43B675, rel[2]), SeekEntry(0x1F43B675, rel[0]), SeekEntry(0x1F43B675, rel[2]),
                            SeekEntry(0x114D9B74, 0), SeekEntry(0x114D9B74, bRel), SeekEntry(0x1F43B675, rel[1])}));
    const Bytes head = EbmlHead();
    MemReader r(Cat({head, El(0x18538067, Cat({a, body, b}), 8)}));
    auto s = OpenSegment(r);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->LoadAllClusters(), 0);
    ASSERT_EQ(s->GetClusterCount(), 3);
    long long expect = 0;
    int i = 0;
    for (Cluster* c = s->GetFirstCluster(); !c->EOS(); c = s->GetNextCluster(c), ++i) {
        EXPECT_EQ(c->GetIndex(), i);
        EXPECT_EQ(c->GetTimeCode(), expect);
        expect += 500;
    }
}

// ---------------------------------------------------------------------------------------------
// Info and Tracks

TEST(SegmentInfoTest, ScaleAndDuration)
{
    struct Case {
        Bytes body;
        long long scale;
        long long durationNs;
        long long result;
    } cases[] = {
        {Float(0x4489, 1234.5f), 1000000, 1234500000, 0},
        {UInt(0x2AD7B1, 500000, 4), 500000, 0, 0},
        {Cat({Str(0x4D80, "muxer"), Str(0x5741, "app"), UInt(0x4461, 5, 8), Float(0x4489, 10.0f)}), 1000000, 10000000,
         0},
        {Cat({UInt(0x2AD7B1, 1000), Double(0x4489, 2500.25)}), 1000, 2500250, 0}, // 8-byte float
        {Float(0x4489, -1.0f), 0, 0, VFW_E_INVALID_FILE_FORMAT},
        {UInt(0x2AD7B1, 0, 1), 0, 0, VFW_E_INVALID_FILE_FORMAT},
        {Cat({UInt(0x2AD7B1, 1000000000000LL, 8), Float(0x4489, 1e30f)}), 0, 0, VFW_E_INVALID_FILE_FORMAT},
    };
    for (const Case& c : cases) {
        const Bytes head = EbmlHead();
        MemReader r(Cat({head, El(0x18538067, El(0x1549A966, c.body), 8)}));
        auto s = OpenSegment(r);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->LoadHeaders(), c.result);
        if (c.result == 0) {
            ASSERT_NE(s->GetInfo(), nullptr);
            EXPECT_EQ(s->GetInfo()->GetTimecodeScale(), c.scale);
            EXPECT_EQ(s->GetInfo()->GetDuration(), c.durationNs);
        }
    }
}

TEST(TracksTest, SetsOrderedByNumberAndOtherTypesDropped)
{
    TFile f;
    TTrack sub{.number = 4, .type = 17, .codec = "S_TEXT/UTF8"};
    TTrack untyped{.number = 5, .type = 0};
    TTrack logo{.number = 6, .type = 16, .codec = "B_VOBBTN"};
    f.tracks = {TTrack{.number = 3}, TTrack{.number = 1, .type = 2, .codec = "A_AC3", .priv = {}}, TTrack{.number = 2},
                sub, untyped, logo};
    f.clusters = {{0, {{}}}};
    MemReader r(Build(f).file);
    auto s = OpenSplitter(r);
    ASSERT_TRUE(s && s->GetTracks());
    std::vector<ULONG> video, audio;
    for (VideoTrack* t : s->GetTracks()->GetVideoTracks())
        video.push_back(t->GetNumber());
    for (AudioTrack* t : s->GetTracks()->GetAudioTracks())
        audio.push_back(t->GetNumber());
    EXPECT_EQ(video, (std::vector<ULONG>{2, 3}));
    EXPECT_EQ(audio, (std::vector<ULONG>{1}));
    // Subtitle tracks are tracks of their own kind, whatever their codec; the streams decide.
    ASSERT_EQ(s->GetTracks()->GetSubtitleTracks().size(), 1u);
    EXPECT_EQ(s->GetTracks()->GetTrack(4), *s->GetTracks()->GetSubtitleTracks().begin());
    EXPECT_EQ(s->GetTracks()->GetTrack(5), nullptr);
    EXPECT_EQ(s->GetTracks()->GetTrack(6), nullptr);
}

TEST(TracksTest, EntryValues)
{
    Bytes priv(150);
    for (size_t i = 0; i < priv.size(); ++i)
        priv[i] = static_cast<BYTE>(i % 3 == 0 ? 0 : i);
    TFile f;
    f.tracks = {TTrack{.number = 1, .priv = priv, .frameRate = 0, .name = "Main", .codecName = "MPEG-2 \xC3\xA9"},
                TTrack{.number = 2, .type = 2, .codec = "A_AC3", .priv = {}, .sampling = 0, .channels = 6}};
    MemReader r(Build(f).file);
    auto s = OpenSegment(r);
    ASSERT_EQ(s->LoadHeaders(), 0);
    const VideoTrack* v = *s->GetTracks()->GetVideoTracks().begin();
    EXPECT_STREQ(v->GetCodecId(), "V_MPEG2");
    EXPECT_EQ(v->GetInfo().codecPrivate, priv);
    EXPECT_EQ(v->GetInfo().name, L"Main");
    EXPECT_EQ(v->GetInfo().codecName, L"MPEG-2 \u00E9");
    EXPECT_EQ(v->GetInfo().uid, 0x1234);
    EXPECT_EQ(v->GetWidth(), 720);
    EXPECT_EQ(v->GetHeight(), 576);
    EXPECT_EQ(v->GetFrameRate(), -1.0);
    const AudioTrack* a = *s->GetTracks()->GetAudioTracks().begin();
    EXPECT_EQ(a->GetChannels(), 6);
    EXPECT_EQ(a->GetSamplingRate(), -1.0);
}

// A broken entry costs its own track only.
TEST(TracksTest, BrokenEntriesAreDropped)
{
    const Bytes good = TrackEntry(TTrack{.number = 1});
    const Bytes entries[] = {
        TrackEntry(TTrack{.number = 1}),                                                     // duplicate number
        El(0xAE, Cat({UInt(0x83, 1), Str(0x86, "V_MPEG2"), El(0xE0, Bytes{})})),             // no number
        El(0xAE, Cat({UInt(0xD7, 0), UInt(0x83, 1), El(0xE0, Bytes{})})),                    // number 0
        El(0xAE, Cat({UInt(0xD7, 3), UInt(0x83, 1), Str(0x86, "V_MPEG2")})),                 // video without Video
        El(0xAE, Cat({UInt(0xD7, 3), UInt(0x83, 2), El(0xE0, Bytes{}), El(0xE1, Bytes{})})), // both kinds
        El(0xAE, Cat({UInt(0xD7, 3), UInt(0x83, 1), El(0xE0, Bytes{0xB0, 0x85, 1})})),       // child past its parent
        El(0xAE, Cat({UInt(0xD7, 3), UInt(0x83, 1), El(0xE0, Bytes{0xB0, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9})})),
        El(0xAE, Cat({UInt(0xD7, 3), UInt(0x83, 1), El(0xE0, Float(0x2383E3, 1.0f)),
                      El(0x63A2, Bytes((1 << 20) + 1), 4)})), // CodecPrivate above 1 MiB
        El(0xAE, Cat({UInt(0xD7, 3), UInt(0x83, 1), El(0xE0, El(0x2383E3, Bytes{1, 2, 3}))})), // 3-byte float
    };
    for (const Bytes& bad : entries) {
        const Bytes head = EbmlHead();
        MemReader r(Cat({head, El(0x18538067, El(0x1654AE6B, Cat({good, bad}), 4), 8)}));
        auto s = OpenSegment(r);
        ASSERT_EQ(s->LoadHeaders(), 0);
        ASSERT_NE(s->GetTracks(), nullptr);
        EXPECT_EQ(s->GetTracks()->GetVideoTracks().size(), 1u);
        EXPECT_EQ(s->GetTracks()->GetAudioTracks().size(), 0u);
        EXPECT_NE(s->GetTracks()->GetTrack(1), nullptr);
    }
}

TEST(TracksTest, TrackUidWithTopBitSetIsKept)
{
    const Bytes entry = El(0xAE, Cat({UInt(0xD7, 1), El(0x73C5, BigEndian(0xF123456789ABCDEFULL, 8)), UInt(0x83, 2),
                                      Str(0x86, "A_AC3"), El(0xE1, Float(0xB5, 48000.0f))}));
    MemReader r(Cat({EbmlHead(), El(0x18538067, El(0x1654AE6B, entry), 8)}));
    auto s = OpenSegment(r);
    ASSERT_EQ(s->LoadHeaders(), 0);
    ASSERT_EQ(s->GetTracks()->GetAudioTracks().size(), 1u);
    EXPECT_EQ(static_cast<unsigned long long>(s->GetTracks()->GetTrack(1)->GetInfo().uid), 0xF123456789ABCDEFULL);
}

TEST(TracksTest, StructureErrorsFailTheLoad)
{
    const Bytes info = El(0x1549A966, UInt(0x2AD7B1, 1000000));
    const Bytes tracks = El(0x1654AE6B, TrackEntry(TTrack{}));
    for (const Bytes& body : {Cat({info, info, tracks}), Cat({tracks, tracks}),
                              Cat({info, Bytes{0x16, 0x54, 0xAE, 0x6B, 0x85, 0xAE, 0x90}})}) {
        MemReader r(Cat({EbmlHead(), El(0x18538067, body, 8)}));
        auto s = OpenSegment(r);
        EXPECT_EQ(s->LoadHeaders(), VFW_E_INVALID_FILE_FORMAT);
    }
}

// ---------------------------------------------------------------------------------------------
// Clusters, groups, blocks

TEST(ClusterTest, KeyBitsFromReferencesAndSimpleBlockFlags)
{
    struct Case {
        TBlock block;
        bool key;
        short back, fwd;
    } cases[] = {
        {{}, true, 0, 0},
        {{.refs = {-40}}, false, -40, 0},
        {{.refs = {-40, 80}}, false, -40, 80},
        {{.refs = {80}}, true, 0, 80},
        {{.refs = {-40, -80}}, false, -80, 0}, // a later reference of the same sign replaces
        {{.simple = true, .flags = 0x80}, true, 0, 0},
        {{.simple = true, .flags = 0x00}, false, 0, 0},
        {{.simple = true, .flags = 0x80, .refs = {-40}}, true, -40, 0},
        {{.simple = true, .flags = 0x00, .refs = {40}}, false, 0, 40},
    };
    for (const Case& c : cases) {
        TFile f;
        f.clusters = {{0, {c.block}}};
        MemReader r(Build(f).file);
        auto s = OpenSource(r);
        Cluster* cl = s->GetFirstCluster();
        ASSERT_EQ(cl->LoadBlockGroups(), S_OK);
        const BlockGroup* g = cl->GetFirstGroup();
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->GetBlock()->IsKey(), c.key);
        EXPECT_EQ(g->GetBackRef(), c.back);
        EXPECT_EQ(g->GetFwdRef(), c.fwd);
        EXPECT_EQ(cl->GetNextGroup(g), nullptr);
    }
}

TEST(ClusterTest, BlockTimesAndSizes)
{
    TFile f;
    f.clusters = {{40000, {{.tc = -32768, .data = {}}, {.tc = 32767, .data = Bytes(1000, 7)}}}, {10, {{.tc = -11}}}};
    MemReader r(Build(f).file);
    auto s = OpenSource(r);
    Cluster* c = s->GetFirstCluster();
    ASSERT_EQ(c->LoadBlockGroups(), S_OK);
    const Block* b = c->GetFirstGroup()->GetBlock();
    EXPECT_EQ(b->GetTimeCode(), 7232);
    EXPECT_EQ(b->GetTime(), 7232000000LL);
    EXPECT_EQ(b->GetFrameSize(), 0);
    EXPECT_EQ(b->GetNumber(), 1u);
    const Block* b2 = c->GetNextGroup(c->GetFirstGroup())->GetBlock();
    EXPECT_EQ(b2->GetTimeCode(), 72767);
    ASSERT_EQ(b2->GetFrameSize(), 1000);
    Bytes buf(1000);
    EXPECT_EQ(b2->Read(buf.data()), S_OK);
    EXPECT_EQ(buf, Bytes(1000, 7));
    // Before its cluster's time and before time zero: a negative time, not a failure.
    Cluster* c2 = s->GetNextCluster(c);
    ASSERT_EQ(c2->LoadBlockGroups(), S_OK);
    EXPECT_EQ(c2->GetFirstGroup()->GetBlock()->GetTime(), -1000000);
}

TEST(ClusterTest, ClusterAtTheSegmentsFirstByte)
{
    const Bytes cluster = ClusterEl({7, {{}}});
    const Bytes head = EbmlHead();
    MemReader r(Cat({head, El(0x18538067, cluster, 8)}));
    auto s = OpenSegment(r);
    Cluster* c = nullptr;
    long long pos = 0;
    ASSERT_EQ(s->FindNextCluster(c, pos), S_OK);
    EXPECT_EQ(c->GetOffset(), 0);
    EXPECT_TRUE(s->AppendCluster(c, pos));
    EXPECT_EQ(c->GetTimeCode(), 7);
}

TEST(ClusterTest, FindClusterBoundaries)
{
    TFile f = ThreeClusters();
    MemReader r(Build(f).file);
    auto s = OpenSource(r);
    struct Case {
        long long t;
        long long expectTc;
    } cases[] = {{499999999, 0}, {500000000, 500}, {500000001, 500}, {999999999, 500}, {10000000000LL, 1000},
                 {0, 0},         {-5, 0},          {LLONG_MIN, 0},   {LLONG_MAX, 1000}};
    for (const Case& c : cases)
        EXPECT_EQ(s->FindCluster(c.t)->GetTimeCode(), c.expectTc) << c.t;
    Segment* empty = nullptr;
    MemReader r2(Cat({EbmlHead(), El(0x18538067, Bytes{}, 8)}));
    ASSERT_EQ(Segment::Open(&r2, static_cast<long long>(EbmlHead().size()), empty), 0);
    std::unique_ptr<Segment> own(empty);
    EXPECT_TRUE(empty->FindCluster(0)->EOS());
    EXPECT_TRUE(empty->GetFirstCluster()->EOS());
}

TEST(ClusterTest, FindKeyBlockPerTrack)
{
    TFile f = ThreeClusters();
    f.clusters[1].blocks[0].refs = {-40};
    MemReader r(Build(f).file);
    auto s = OpenSource(r);
    const Track* video = s->GetTracks()->GetTrack(1);
    const Track* audio = s->GetTracks()->GetTrack(2);
    Block* b = nullptr;
    Cluster* c1 = s->GetNextCluster(s->GetFirstCluster());
    EXPECT_EQ(c1->FindKeyBlock(video, b), S_FALSE);
    EXPECT_EQ(b, video->GetEndBlock());
    EXPECT_EQ(c1->FindKeyBlock(audio, b), S_OK);
    EXPECT_EQ(b->GetTimeCode(), 532);
    EXPECT_EQ(s->GetEOS()->FindKeyBlock(audio, b), S_FALSE);
    EXPECT_EQ(b, audio->GetEndBlock());
    // Across clusters: the next key block of the video after cluster 1's.
    EXPECT_EQ(video->FindKeyBlockFrom(c1, nullptr, b), S_OK);
    EXPECT_EQ(b->GetTimeCode(), 1000);
}

// The walk goes on through clusters that hold no block of the track.
TEST(ClusterTest, BlockWalkAcrossClustersWithoutTheTrack)
{
    TFile f;
    f.tracks = {TTrack{}, TTrack{.number = 2, .type = 2, .codec = "A_AC3", .priv = {}}};
    f.clusters = {{0, {{.track = 1}}},
                  {1000, {{.track = 1}, {.track = 2, .tc = 10}}},
                  {2000, {{.track = 1}}},
                  {3000, {{.track = 2}, {.track = 1, .tc = 5}}}};
    MemReader r(Build(f).file);
    for (int way = 0; way < 2; ++way) {
        auto s = way == 0 ? OpenSource(r) : OpenSplitter(r);
        HRESULT end = S_OK;
        EXPECT_EQ(WalkTimes(s->GetTracks()->GetTrack(2), &end), (std::vector<long long>{1010, 3000}));
        EXPECT_EQ(end, S_FALSE);
        EXPECT_EQ(WalkTimes(s->GetTracks()->GetTrack(1), &end), (std::vector<long long>{0, 1000, 2000, 3005}));
        EXPECT_EQ(end, S_FALSE);
    }
}

TEST(ClusterTest, SplitterWalkWaitsForClustersNotFoundYet)
{
    TFile f = ThreeClusters();
    f.clusters[1].blocks = {{.track = 1}}; // no audio in the second cluster
    const TLayout L = Build(f);
    MemReader r(L.file);
    auto s = OpenSegment(r);
    ASSERT_EQ(s->LoadHeaders(), 0);
    const Track* audio = s->GetTracks()->GetTrack(2);
    Block* b = nullptr;
    EXPECT_EQ(audio->GetFirstBlock(b), VFW_E_BUFFER_UNDERFLOW);
    EXPECT_EQ(b, nullptr);
    auto appendOne = [&] {
        Cluster* c = nullptr;
        long long pos = 0;
        ASSERT_EQ(s->FindNextCluster(c, pos), S_OK);
        s->AppendCluster(c, pos);
    };
    appendOne();
    ASSERT_EQ(audio->GetFirstBlock(b), S_OK);
    Block* next = nullptr;
    EXPECT_EQ(audio->GetNextBlock(b, next), VFW_E_BUFFER_UNDERFLOW);
    appendOne();
    EXPECT_EQ(audio->GetNextBlock(b, next), VFW_E_BUFFER_UNDERFLOW); // cluster 1 has no audio
    appendOne();
    EXPECT_EQ(audio->GetNextBlock(b, next), VFW_E_BUFFER_UNDERFLOW); // Cues and index not parsed yet
    Cluster* c = nullptr;
    long long pos = 0;
    ASSERT_EQ(s->FindNextCluster(c, pos), S_FALSE);
    EXPECT_TRUE(s->AppendCluster(c, pos));
    EXPECT_EQ(audio->GetNextBlock(b, next), S_FALSE);
    EXPECT_EQ(next, audio->GetEndBlock());
    EXPECT_TRUE(next->EOS());
}

// A damaged cluster met during playback ends the walk with an error; the load is not affected.
TEST(ClusterTest, DamagedClustersFailTheWalk)
{
    const Bytes tc = UInt(0xE7, 1000, 4);
    const Bytes goodGroup = BlockGroupEl({});
    const Bytes bodies[] = {
        goodGroup,                                // no Timecode
        Cat({tc, BlockGroupEl({.flags = 0x02})}), // laced Block whose sizes run past it
        Cat({tc, El(0xA0, Cat({El(0xA1, Bytes{0x81, 0, 0, 0}), El(0xA1, Bytes{0x81, 0, 0, 0})}))}), // two blocks
        Cat({tc, El(0xA0, El(0xFB, Bytes{0, 0}))}),                                                 // no block
        Cat({tc, El(0xA0, Cat({El(0xA1, Bytes{0x81, 0, 0, 0}), El(0xFB, Bytes{0, 0})}))}),          // reference 0
        Cat({tc, El(0xA0, El(0xA1, Bytes{0x81, 0}))}),                                              // header cut short
        Cat({tc, El(0xA0, El(0xA1, Bytes{0x80, 0, 0, 0}))}),                                        // track 0
        Cat({tc, UInt(0xE7, 999, 4), goodGroup}), // second, different Timecode
        // Laces that do not add up to their block: a Xiph size past the data, an EBML
        // difference that makes a size negative, a fixed lace the data does not divide, a
        // fixed lace of empty frames, an empty Xiph frame, no count byte at all, a good laced
        // group followed by a bad lace.
        Cat({tc, El(0xA3, Cat({Bytes{0x81, 0, 0, 0x82, 1, 200}, Bytes(100, 1)}))}),
        Cat({tc, El(0xA3, Cat({Bytes{0x81, 0, 0, 0x86, 2, 0x85, 0x81}, Bytes(20, 1)}))}),
        Cat({tc, El(0xA3, Cat({Bytes{0x81, 0, 0, 0x84, 2}, Bytes(10, 1)}))}),
        Cat({tc, El(0xA3, Bytes{0x81, 0, 0, 0x84, 4})}),
        Cat({tc, El(0xA3, Cat({Bytes{0x81, 0, 0, 0x82, 1, 0}, Bytes(5, 1)}))}),
        Cat({tc, El(0xA3, Bytes{0x81, 0, 0, 0x86})}),
        Cat({tc, BlockGroupEl({.data = Lace(0x06, {Bytes(3, 1), Bytes(40, 2)}), .flags = 0x06}),
             El(0xA3, Cat({Bytes{0x81, 0, 0, 0x86, 1, 0x85}, Bytes(4, 1)}))}),
    };
    for (const Bytes& body : bodies) {
        const Bytes head = EbmlHead();
        const Bytes tracks = El(0x1654AE6B, TrackEntry(TTrack{}), 2);
        const Bytes good = ClusterEl({0, {{}}});
        MemReader r(
            Cat({head, El(0x18538067,
                          Cat({El(0x1549A966, UInt(0x2AD7B1, 1000000)), tracks, good, El(0x1F43B675, body, 4)}), 8)}));
        auto s = OpenSplitter(r);
        ASSERT_EQ(s->GetClusterCount(), 2);
        const Track* t = s->GetTracks()->GetTrack(1);
        Block* b = nullptr;
        ASSERT_EQ(t->GetFirstBlock(b), S_OK);
        Block* next = nullptr;
        EXPECT_EQ(t->GetNextBlock(b, next), VFW_E_INVALID_FILE_FORMAT);
        EXPECT_EQ(next, nullptr);
        // And again: the cluster stays damaged.
        EXPECT_EQ(t->GetNextBlock(b, next), VFW_E_INVALID_FILE_FORMAT);
    }
}

// Other muxers put frames in SimpleBlocks directly in the cluster, mixed with BlockGroups or
// alone; they are the cluster's blocks in file order, keyed by their own flag. The discardable
// and invisible bits change nothing.
TEST(ClusterTest, ClusterLevelSimpleBlocksInFileOrder)
{
    TFile f;
    f.tracks = {TTrack{}, TTrack{.number = 2, .type = 2, .codec = "A_AC3", .priv = {}}};
    f.clusters = {
        {0,
         {{.track = 1, .tc = 0, .data = {1}, .flags = 0x80, .direct = true},
          {.track = 2, .tc = 0, .data = {2}},
          {.track = 1, .tc = 80, .data = {3}, .flags = 0x00, .direct = true},
          {.track = 1, .tc = 40, .data = {4}, .flags = 0x01, .direct = true}, // discardable
          {.track = 2, .tc = 32, .data = {5}, .flags = 0x80, .direct = true}}},
        {1000,
         {{.track = 1, .tc = 0, .data = {6}, .flags = 0x88, .direct = true}, // invisible key frame
          {.track = 2, .tc = 10, .data = {7}, .flags = 0x80, .direct = true},
          {.track = 1, .tc = 40, .data = {8}, .flags = 0x00, .direct = true}}},
    };
    MemReader r(Build(f).file);
    for (int way = 0; way < 2; ++way) {
        SCOPED_TRACE(way == 0 ? "source" : "splitter");
        auto s = way == 0 ? OpenSource(r) : OpenSplitter(r);
        HRESULT end = S_OK;
        EXPECT_EQ(WalkTimes(s->GetTracks()->GetTrack(1), &end), (std::vector<long long>{0, 80, 40, 1000, 1040}));
        EXPECT_EQ(end, S_FALSE);
        EXPECT_EQ(WalkTimes(s->GetTracks()->GetTrack(2), &end), (std::vector<long long>{0, 32, 1010}));
        EXPECT_EQ(end, S_FALSE);
        Cluster* c = s->GetFirstCluster();
        ASSERT_EQ(c->LoadBlockGroups(), S_OK);
        ASSERT_EQ(c->GetBlockCount(), 5);
        const bool keys[] = {true, true, false, false, true}; // the Block's from its (absent) references
        const BYTE data[] = {1, 2, 3, 4, 5};
        for (long i = 0; i < 5; ++i) {
            const Block* b = c->GetBlock(i);
            EXPECT_EQ(b->IsKey(), keys[i]) << i;
            EXPECT_EQ(b->GetGroup()->IsSimpleBlock(), i != 1) << i;
            EXPECT_EQ(b->GetGroup()->GetFwdRef(), 0) << i;
            BYTE got = 0;
            ASSERT_EQ(b->GetFrameSize(), 1);
            EXPECT_EQ(b->Read(&got), S_OK);
            EXPECT_EQ(got, data[i]) << i;
        }
        EXPECT_EQ(c->GetBlock(5), nullptr);
        // Seeking finds key blocks among SimpleBlocks, in a cluster of nothing else.
        Block* b = nullptr;
        Cluster* c1 = s->GetNextCluster(c);
        ASSERT_EQ(c1->FindKeyBlock(s->GetTracks()->GetTrack(1), b), S_OK);
        EXPECT_EQ(b->GetTime(), 1000000000);
        EXPECT_EQ(s->FindCluster(1500000000), c1);
        EXPECT_EQ(s->GetTracks()->GetTrack(1)->FindKeyBlockFrom(c, c->GetBlock(0), b), S_OK);
        EXPECT_EQ(b, c1->GetBlock(0));
    }
}

// Every kind of lacing, in a cluster-level SimpleBlock and in a BlockGroup's Block, gives one
// block per frame with its own data; sizes of 255 and more take several Xiph bytes, EBML sizes
// go down as well as up. Only the first frame of a key block is a key frame.
TEST(ClusterTest, LacesGiveOneBlockPerFrame)
{
    const std::vector<Bytes> uneven = {Bytes(300, 1), Bytes(5, 2), Bytes(255, 3), Bytes(260, 4), Bytes(1, 5)};
    const std::vector<Bytes> even = {Bytes(7, 1), Bytes(7, 2), Bytes(7, 3)};
    struct Case {
        BYTE lacing;
        const std::vector<Bytes>& frames;
        bool direct;
    } cases[] = {{0x02, uneven, true},  {0x06, uneven, true}, {0x04, even, true},      {0x02, uneven, false},
                 {0x06, uneven, false}, {0x04, even, false},  {0x02, {even[0]}, true}, {0x06, {even[0]}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "lacing " << int(c.lacing) << (c.direct ? " direct" : " in a group"));
        TFile f;
        f.clusters = {{100,
                       {{.tc = 5,
                         .data = Lace(c.lacing, c.frames),
                         .flags = BYTE((c.direct ? 0x80 : 0) | c.lacing),
                         .direct = c.direct},
                        {.tc = 200, .data = {9}, .refs = {-40}}}}};
        MemReader r(Build(f).file);
        auto s = OpenSource(r);
        Cluster* cl = s->GetFirstCluster();
        ASSERT_EQ(cl->LoadBlockGroups(), S_OK);
        ASSERT_EQ(cl->GetBlockCount(), static_cast<long>(c.frames.size()) + 1);
        ASSERT_EQ(cl->GetFirstGroup()->GetBlocks().size(), c.frames.size());
        for (size_t k = 0; k < c.frames.size(); ++k) {
            const Block* b = cl->GetBlock(static_cast<long>(k));
            EXPECT_EQ(b->GetLaceIndex(), static_cast<int>(k));
            EXPECT_EQ(b->IsKey(), k == 0) << k;
            EXPECT_EQ(b->GetTimeCode(), 105) << k;
            ASSERT_EQ(b->GetFrameSize(), static_cast<LONG>(c.frames[k].size())) << k;
            Bytes got(c.frames[k].size());
            EXPECT_EQ(b->Read(got.data()), S_OK);
            EXPECT_EQ(got, c.frames[k]) << k;
        }
        const Block* last = cl->GetBlock(static_cast<long>(c.frames.size()));
        EXPECT_EQ(last->GetTimeCode(), 300);
        EXPECT_EQ(last->GetFrameSize(), 1);
        HRESULT end = S_OK;
        EXPECT_EQ(WalkTimes(s->GetTracks()->GetTrack(1), &end).size(), c.frames.size() + 1);
        EXPECT_EQ(end, S_FALSE);
    }
}

// The frames after a lace's first follow by the track's frame duration: AC-3 by its frame
// header (1536 samples at the header's rate) or DefaultDuration; without either they carry no
// time of their own.
TEST(ClusterTest, LaceFrameTimes)
{
    auto ac3 = [](BYTE fscod) {
        return Bytes{0x0B, 0x77, 0x12, 0x34, static_cast<BYTE>(fscod << 6 | 0x0A), 0x40, 0, 0};
    };
    struct Case {
        TTrack track;
        Bytes frame;
        std::vector<long long> ns; // the frames' times; -1: none of its own
    } cases[] = {
        {{.type = 2, .codec = "A_AC3", .priv = {}}, ac3(0), {1000000000, 1032000000, 1064000000}},
        {{.type = 2, .codec = "A_AC3", .priv = {}}, ac3(1), {1000000000, 1034829931, 1069659863}},
        {{.type = 2, .codec = "a_ac3", .priv = {}}, ac3(2), {1000000000, 1048000000, 1096000000}},
        // A header that is not AC-3's: DefaultDuration, else no time.
        {{.type = 2, .codec = "A_AC3", .priv = {}, .defaultDuration = 32000000},
         Bytes(8, 0),
         {1000000000, 1032000000, 1064000000}},
        {{.type = 2, .codec = "A_AC3", .priv = {}}, Bytes(8, 0), {1000000000, -1, -1}},
        {{.defaultDuration = 40000000}, Bytes(8, 1), {1000000000, 1040000000, 1080000000}},
        {{}, Bytes(8, 1), {1000000000, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.track.codec + " " + std::to_string(c.frame[4]) + " " + std::to_string(c.track.defaultDuration));
        TFile f;
        f.tracks = {c.track};
        f.clusters = {{1000, {{.data = Lace(0x04, {c.frame, c.frame, c.frame}), .flags = 0x84, .direct = true}}}};
        MemReader r(Build(f).file);
        auto s = OpenSource(r);
        Cluster* cl = s->GetFirstCluster();
        ASSERT_EQ(cl->LoadBlockGroups(), S_OK);
        ASSERT_EQ(cl->GetBlockCount(), 3);
        for (long k = 0; k < 3; ++k) {
            const Block* b = cl->GetBlock(k);
            const long long want = c.ns[static_cast<size_t>(k)];
            EXPECT_EQ(b->HasTime(), want >= 0) << k;
            EXPECT_EQ(b->GetTime(), want >= 0 ? want : 1000000000) << k;
        }
    }
}

TEST(ClusterTest, IndexEntryThatIsNotAClusterFailsItsWalk)
{
    TFile f = ThreeClusters();
    TLayout L = Build(f);
    // Point the index's second entry at the Cues instead.
    const Bytes want = BigEndian(static_cast<std::uint64_t>(L.clusterPos[1] - L.segmentStart), 8);
    const Bytes cues = BigEndian(static_cast<std::uint64_t>(L.cuesPos - L.segmentStart), 8);
    auto it = std::search(L.file.begin() + L.cuesPos, L.file.end(), want.begin(), want.end());
    ASSERT_NE(it, L.file.end());
    std::copy(cues.begin(), cues.end(), it);
    MemReader r(L.file);
    auto s = OpenSource(r);
    ASSERT_EQ(s->GetClusterCount(), 3);
    const Track* video = s->GetTracks()->GetTrack(1);
    Block* b = nullptr;
    ASSERT_EQ(video->GetFirstBlock(b), S_OK);
    HRESULT hr = S_OK;
    while ((hr = video->GetNextBlock(b, b)) == S_OK) {
    }
    EXPECT_EQ(hr, VFW_E_INVALID_FILE_FORMAT);
}

// ---------------------------------------------------------------------------------------------
// Primitives

TEST(PrimitivesTest, CodedIntegers)
{
    struct Case {
        Bytes bytes;
        long long value;
        long len;
    } cases[] = {
        {{0x81}, 1, 1},
        {{0xFE}, 126, 1},
        {{0x40, 0x7F}, 127, 2},
        {{0x1F, 0x43, 0xB6, 0x75}, 0x0F43B675, 4},
        {{0x08, 0x0F, 0x43, 0xB6, 0x75}, 0x0F43B675, 5}, // a longer coding compares equal
        {{0x01, 0, 0, 0, 0, 0, 0, 0}, 0, 8},
        {{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, (1LL << 56) - 1, 8},
    };
    for (const Case& c : cases) {
        MemReader r(c.bytes);
        long len = 0;
        EXPECT_EQ(ReadCodedUInt(&r, 0, len), c.value);
        EXPECT_EQ(len, c.len);
        len = 0;
        EXPECT_EQ(ReadCodedUIntBounded(&r, 0, static_cast<long long>(c.bytes.size()), len), c.value);
        EXPECT_EQ(ReadCodedUIntBounded(&r, 0, static_cast<long long>(c.bytes.size()) - 1, len),
                  VFW_E_INVALID_FILE_FORMAT);
        EXPECT_EQ(GetCodedLength(&r, 0, len), 0);
        EXPECT_EQ(len, c.len);
    }
    MemReader zero(Bytes{0x00, 0x81});
    long len = 0;
    EXPECT_LT(ReadCodedUInt(&zero, 0, len), 0);
    EXPECT_EQ(GetCodedLength(&zero, 0, len), VFW_E_INVALID_FILE_FORMAT);
    EXPECT_EQ(ReadCodedUIntBounded(&zero, 0, 2, len), VFW_E_INVALID_FILE_FORMAT);
    // Bytes not there yet.
    MemReader part(Bytes{0x40, 0x7F});
    part.available = 1;
    EXPECT_EQ(ReadCodedUInt(&part, 0, len), VFW_E_BUFFER_UNDERFLOW);
    EXPECT_EQ(ReadCodedUIntBounded(&part, 0, 2, len), VFW_E_BUFFER_UNDERFLOW);
    EXPECT_EQ(GetCodedLength(&part, 1, len), 2);
}

TEST(PrimitivesTest, Matchers)
{
    const Bytes data = Cat({UInt(0x4286, 5, 3), Str(0x4282, "ab\0cd"), Float(0x4489, 2.5f), El(0xFB, Bytes{0xFF, 0xD8}),
                            El(0x536E, Bytes{'x', 0xC3, 0xA9, 0}), El(0x63A2, Bytes{0, 1, 0}, 4)});
    MemReader r(data);
    const long long stop = static_cast<long long>(data.size());
    long long pos = 0, v = 0;
    EXPECT_EQ(Match(pos, stop, &r, 0x0282, v), S_FALSE);
    EXPECT_EQ(pos, 0);
    ASSERT_EQ(Match(pos, stop, &r, 0x0286, v), S_OK);
    EXPECT_EQ(v, 5);
    std::string s;
    ASSERT_EQ(Match(pos, stop, &r, 0x0282, s), S_OK);
    EXPECT_EQ(s, "ab");
    double d = 0;
    ASSERT_EQ(Match(pos, stop, &r, 0x0489, d), S_OK);
    EXPECT_EQ(d, 2.5);
    short ref = 0;
    ASSERT_EQ(Match(pos, stop, &r, Id::ReferenceBlock, ref), S_OK);
    EXPECT_EQ(ref, -40);
    std::wstring w;
    ASSERT_EQ(Match(pos, stop, &r, 0x136E, w), S_OK);
    EXPECT_EQ(w, L"x\u00E9");
    Bytes bin;
    ASSERT_EQ(Match(pos, stop, &r, Id::CodecPrivate, bin), S_OK);
    EXPECT_EQ(bin, (Bytes{0, 1, 0}));
    EXPECT_EQ(pos, stop);
    // An element running past its parent.
    pos = 0;
    EXPECT_EQ(Match(pos, 4, &r, 0x0286, v), VFW_E_INVALID_FILE_FORMAT);
    EXPECT_EQ(SkipElement(pos, 4, &r), VFW_E_INVALID_FILE_FORMAT);
    EXPECT_EQ(SkipElement(pos, stop, &r), S_OK);
    EXPECT_EQ(pos, 6);
}
