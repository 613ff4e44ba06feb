// The muxing context: the fixed head of a file and its back-patches, and cluster assembly on
// synthetic frame sequences (where clusters begin, how blocks interleave, what the cues index,
// and the orderly handling of gaps and of timecodes that go back), read back from the bytes.
#include "mux/mkvcontext.h"

#include "muxtestutil.h"

#include <algorithm>
#include <map>
#include <tuple>

using namespace MuxTest;
using Plaitor::MkvContext;
using Plaitor::StreamEnd;

namespace {

// Frames carry their kind and timecode as payload, so every block read back names its frame.
std::vector<BYTE> Payload(char kind, ULONG tc)
{
    return {BYTE(kind), BYTE(tc >> 24), BYTE(tc >> 16), BYTE(tc >> 8), BYTE(tc)};
}

class TestVideo : public Plaitor::MkvStreamVideo {
public:
    class F : public VideoFrame {
    public:
        F(MkvStream& s, ULONG tc, char kind) : VideoFrame(s), m_tc(tc), m_kind(kind), m_data(Payload(kind, tc)) {}
        ULONG GetTimecode() const override { return m_tc; }
        const BYTE* GetData() const override { return m_data.data(); }
        ULONG GetSize() const override { return static_cast<ULONG>(m_data.size()); }
        bool IsKey() const override { return m_kind == 'I'; }
        ULONG m_tc;
        char m_kind;
        std::vector<BYTE> m_data;
    };

    explicit TestVideo(MkvContext& c) : MkvStreamVideo(c, AM_MEDIA_TYPE{}, S_OK) {}
    // kind: 'I' key, 'P' non-key candidate material, 'B' queued only (as MPEG-2 B-pictures).
    void Add(ULONG tc, char kind)
    {
        auto* f = new F(*this, tc, kind);
        m_vframes.push_back(f);
        if (kind != 'B')
            m_context.WriteVideo(this, f);
    }
    long long GetLastTimecode() const override
    {
        for (auto it = m_vframes.rbegin(); it != m_vframes.rend(); ++it)
            if (static_cast<F*>(*it)->m_kind != 'B')
                return (*it)->GetTimecode();
        return -1;
    }

protected:
    HRESULT OnReceive(IMediaSample*, const BYTE*, LONG) override { return E_NOTIMPL; }
    void WriteCodecID() override
    {
        GetFile().WriteID1(MkvId::CodecID);
        GetFile().WriteString("V_TEST");
    }
    void WriteCodecName() override {}
};

class TestAudio : public Plaitor::MkvStreamAudio {
public:
    class F : public AudioFrame {
    public:
        F(MkvStream& s, ULONG tc) : AudioFrame(s), m_tc(tc), m_data(Payload('A', tc)) {}
        ULONG GetTimecode() const override { return m_tc; }
        const BYTE* GetData() const override { return m_data.data(); }
        ULONG GetSize() const override { return static_cast<ULONG>(m_data.size()); }
        ULONG m_tc;
        std::vector<BYTE> m_data;
    };

    explicit TestAudio(MkvContext& c) : MkvStreamAudio(c, Wfx(), 18) {}
    void Add(ULONG tc) { m_context.WriteAudio(this, new F(*this, tc)); }

private:
    static const BYTE* Wfx()
    {
        static WAVEFORMATEX wfx = {WAVE_FORMAT_DOLBY_AC3, 2, 48000, 24000, 4, 0, 0};
        return reinterpret_cast<const BYTE*>(&wfx);
    }

protected:
    HRESULT OnReceive(IMediaSample*, const BYTE*, LONG) override { return E_NOTIMPL; }
    void WriteCodecID() override
    {
        GetFile().WriteID1(MkvId::CodecID);
        GetFile().WriteString("A_TEST");
    }
    void WriteCodecName() override {}
};

// One muxing run over a memory stream; detaches the streams at the end as the pins do.
struct MuxRun {
    MemStream out;
    MkvContext ctx;
    std::unique_ptr<TestVideo> video;
    std::unique_ptr<TestAudio> audio;

    MuxRun(bool withVideo, bool withAudio, std::vector<std::int64_t> chapters = {})
    {
        if (!chapters.empty())
            ctx.SetChapters(std::move(chapters));
        if (withVideo) {
            video = std::make_unique<TestVideo>(ctx);
            ctx.SetVideo(video.get());
        }
        if (withAudio) {
            audio = std::make_unique<TestAudio>(ctx);
            ctx.SetAudio(audio.get());
        }
        ctx.Open(&out);
    }
    ~MuxRun()
    {
        ctx.Stop();
        ctx.SetVideo(nullptr);
        ctx.SetAudio(nullptr);
    }
    FileInfo Finish()
    {
        ctx.Stop();
        FileInfo fi = ReadFile(out.data);
        CheckCuesAndClusters(fi);
        return fi;
    }
};

struct Ev {
    bool video;
    ULONG tc;
    char kind;
};

// Video in decoding order at one frame per `step` ms of arrival, audio every 32 ms, handed
// over in arrival order (audio first on a tie), as two upstream threads would.
void Feed(MuxRun& r, const std::vector<Ev>& evs)
{
    for (const Ev& e : evs) {
        if (e.video)
            r.video->Add(e.tc, e.kind);
        else
            r.audio->Add(e.tc);
    }
}

std::vector<Ev> Merge(std::vector<Ev> v, std::vector<Ev> a)
{
    std::vector<Ev> out;
    std::size_t i = 0, j = 0;
    while (i < v.size() || j < a.size()) {
        if (j < a.size() && (i == v.size() || a[j].tc <= v[i].tc))
            out.push_back(a[j++]);
        else
            out.push_back(v[i++]);
    }
    return out;
}

std::vector<Ev> Audio(ULONG from, ULONG to)
{
    std::vector<Ev> a;
    for (ULONG t = from; t < to; t += 32)
        a.push_back({false, t, 'A'});
    return a;
}

// Every frame written exactly once: (track, time) pairs against what was fed.
void ExpectAllFrames(const FileInfo& fi, const std::vector<Ev>& evs, int videoTrack, int audioTrack)
{
    std::multiset<std::pair<int, std::int64_t>> want, got;
    for (const Ev& e : evs)
        want.insert({e.video ? videoTrack : audioTrack, e.tc});
    for (const ClusterInfo& c : fi.clusters)
        for (const Block& b : c.blocks) {
            got.insert({b.track, b.time});
            // The payload names the frame: its time survives the relative encoding.
            const ULONG tc = (ULONG(b.payload[1]) << 24) | (b.payload[2] << 16) | (b.payload[3] << 8) | b.payload[4];
            EXPECT_EQ(std::int64_t(tc), b.time);
        }
    EXPECT_EQ(got, want);
}

std::vector<std::uint32_t> ClusterTimes(const FileInfo& fi)
{
    std::vector<std::uint32_t> t;
    for (const ClusterInfo& c : fi.clusters)
        t.push_back(c.timecode);
    return t;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// File level

TEST(MkvContext, FramelessFileHasTheFixedLayout)
{
    for (bool refuseSetSize : {false, true}) {
        MuxRun r(true, true);
        r.out.failSetSize = refuseSetSize;
        FileInfo fi = r.Finish();
        const auto& d = r.out.data;
        SCOPED_TRACE(refuseSetSize ? "SetSize refused" : "SetSize accepted");

        EXPECT_EQ(fi.ebml.pos, 0u);
        EXPECT_EQ(fi.ebml.size, 35u);
        EXPECT_EQ(fi.ebml.sizeWidth, 1);
        EXPECT_EQ(fi.segment.pos, 40u);
        EXPECT_EQ(fi.segment.sizeWidth, 8);
        EXPECT_EQ(fi.segment.size, d.size() - 52);

        const auto& kids = fi.segment.children;
        ASSERT_EQ(kids.size(), 5u);
        EXPECT_EQ(kids[0].id, MkvId::SeekHead);
        EXPECT_EQ(kids[0].pos, 52u);
        EXPECT_EQ(kids[0].size, 84u);
        EXPECT_EQ(kids[1].id, MkvId::Info);
        EXPECT_EQ(kids[1].pos, 141u);
        EXPECT_EQ(kids[1].pos + (kids[1].dataPos - kids[1].pos) + kids[1].size, 161u); // Info: 20 bytes
        EXPECT_EQ(kids[2].id, MkvId::Tracks);
        EXPECT_EQ(kids[2].pos, 161u);
        EXPECT_EQ(kids[3].id, MkvId::Cues);
        EXPECT_EQ(kids[3].size, 0u);
        EXPECT_EQ(kids[4].id, MkvId::SeekHead);
        EXPECT_EQ(kids[4].size, 0u);
        EXPECT_EQ(kids[4].dataPos, d.size());
        EXPECT_EQ(fi.duration, 0.0f);

        // The first SeekHead: Info at 89, Tracks at 109, then Cues and the cluster index.
        const std::uint32_t ids[4] = {MkvId::Info, MkvId::Tracks, MkvId::Cues, MkvId::SeekHead};
        const std::uint64_t where[4] = {89, 109, kids[3].pos - 52, kids[4].pos - 52};
        ASSERT_EQ(kids[0].children.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            const Element& seek = kids[0].children[i];
            EXPECT_EQ(seek.size, 18u);
            EXPECT_EQ(UInt(d, *seek.Find(MkvId::SeekID)), ids[i]);
            EXPECT_EQ(UInt(d, *seek.Find(MkvId::SeekPosition)), where[i]);
        }
        // Two track entries, numbered 1 (video, type 1) and 2 (audio, type 2).
        ASSERT_EQ(kids[2].children.size(), 2u);
        EXPECT_EQ(UInt(d, *kids[2].children[0].Find(MkvId::TrackNumber)), 1u);
        EXPECT_EQ(UInt(d, *kids[2].children[0].Find(MkvId::TrackType)), 1u);
        EXPECT_EQ(UInt(d, *kids[2].children[1].Find(MkvId::TrackNumber)), 2u);
        EXPECT_EQ(UInt(d, *kids[2].children[1].Find(MkvId::TrackType)), 2u);
        const Element* uid = kids[2].children[0].Find(MkvId::TrackUID);
        ASSERT_NE(uid, nullptr);
        EXPECT_EQ(d[uid->dataPos], 0u);
        EXPECT_EQ(d[uid->dataPos + 7] & 1, 0);
    }
}

// Two runs started in the same instant (as two conversions may be) and the two tracks of one
// file each carry their own TrackUID.
TEST(MkvContext, TrackUIDsDifferBetweenRunsStartedTogether)
{
    MuxRun first(true, true), second(true, true);
    std::vector<std::uint64_t> uids;
    for (MuxRun* r : {&first, &second}) {
        const FileInfo fi = r->Finish();
        for (const Element& entry : fi.segment.children[2].children)
            uids.push_back(UInt(r->out.data, *entry.Find(MkvId::TrackUID)));
    }
    ASSERT_EQ(uids.size(), 4u);
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(std::adjacent_find(uids.begin(), uids.end()), uids.end());
    EXPECT_NE(uids.front(), 0u);
}

TEST(MkvContext, AudioOnlyFileHasTrackOneAndNoCues)
{
    MuxRun r(false, true);
    std::vector<Ev> evs = Audio(0, 5000);
    Feed(r, evs);
    FileInfo fi = r.Finish();
    const Element& tracks = fi.segment.children[2];
    ASSERT_EQ(tracks.children.size(), 1u);
    EXPECT_EQ(UInt(r.out.data, *tracks.children[0].Find(MkvId::TrackNumber)), 1u);
    EXPECT_TRUE(fi.cues.empty());
    ExpectAllFrames(fi, evs, 0, 1);
    for (const ClusterInfo& c : fi.clusters)
        EXPECT_LE(c.blocks.back().time - c.blocks.front().time, 1000);
    EXPECT_EQ(fi.duration, 4992.0f);
}

TEST(MkvContext, FailedOutputIsLatchedAndTheRunStillEnds)
{
    MuxRun r(true, true);
    r.out.failWritesAfter = 0; // the head is still buffered; the first flush fails
    std::vector<Ev> v;
    for (ULONG t = 0; t < 100000; t += 40)
        v.push_back({true, t, t % 480 == 0 ? 'I' : 'P'});
    Feed(r, Merge(v, Audio(0, 100000)));
    EXPECT_EQ(r.ctx.GetError(), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    const int writes = r.out.writes;
    r.ctx.Stop();
    EXPECT_EQ(r.out.writes, writes);
    EXPECT_FALSE(r.ctx.IsOpen());
    EXPECT_EQ(r.ctx.GetError(), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
}

// ---------------------------------------------------------------------------------------------
// Clusters

TEST(MkvContext, KeyFramesEvery500msInTheFirstMinuteThenClustersOfASecond)
{
    MuxRun r(true, true);
    std::vector<Ev> v;
    for (ULONG t = 0; t < 70000; t += 100)
        v.push_back({true, t, t % 500 == 0 ? 'I' : 'P'});
    std::vector<Ev> evs = Merge(v, Audio(0, 70000));
    Feed(r, evs);
    FileInfo fi = r.Finish();
    ExpectAllFrames(fi, evs, 1, 2);

    std::vector<std::uint32_t> want;
    for (ULONG t = 0; t <= 60500; t += 500)
        want.push_back(t);
    for (ULONG t = 61500; t < 70000; t += 1000)
        want.push_back(t);
    EXPECT_EQ(ClusterTimes(fi), want);
    // Every key frame is indexed, also those passed over inside a cluster (not its first block).
    EXPECT_EQ(fi.cues.size(), 140u);
    EXPECT_TRUE(std::any_of(fi.cues.begin(), fi.cues.end(), [](const CueInfo& c) { return c.blockNumber > 1; }));
}

TEST(MkvContext, NonKeyFrameMoreThanTwoSecondsAfterTheLastCandidateBeginsACluster)
{
    MuxRun r(true, true);
    std::vector<Ev> v;
    for (ULONG t = 0; t < 10000; t += 40)
        v.push_back({true, t, t == 0 ? 'I' : 'P'});
    std::vector<Ev> evs = Merge(v, Audio(0, 10000));
    Feed(r, evs);
    FileInfo fi = r.Finish();
    ExpectAllFrames(fi, evs, 1, 2);
    EXPECT_EQ(ClusterTimes(fi), (std::vector<std::uint32_t>{0, 2040, 4080, 6120, 8160}));
    ASSERT_EQ(fi.cues.size(), 1u);
    EXPECT_EQ(fi.cues[0].time, 0u);
    EXPECT_EQ(fi.cues[0].blockNumber, 1u); // a cluster always opens with its first video frame
}

// Sound that starts before the first picture (a title cut inside an open GOP): the first
// cluster starts at the earliest block it holds, and no block lies before its cluster's timecode.
TEST(MkvContext, AClusterStartsAtTheEarliestBlockItHolds)
{
    MuxRun r(true, true);
    std::vector<Ev> v;
    for (ULONG t = 774; t < 6000; t += 40)
        v.push_back({true, t, (t - 774) % 480 == 0 ? 'I' : 'P'});
    std::vector<Ev> evs = Merge(v, Audio(0, 6000));
    Feed(r, evs);
    FileInfo fi = r.Finish();
    ExpectAllFrames(fi, evs, 1, 2);
    ASSERT_FALSE(fi.clusters.empty());
    EXPECT_EQ(fi.clusters[0].timecode, 0u);
    for (const ClusterInfo& c : fi.clusters)
        for (const Block& b : c.blocks)
            EXPECT_GE(b.time, std::int64_t(c.timecode)) << "cluster at " << c.timecode;
    ASSERT_FALSE(fi.cues.empty());
    EXPECT_EQ(fi.cues[0].time, 774u); // the cues still name the key frames
}

TEST(MkvContext, BlocksInterleaveByTimeWithAudioFirstOnATie)
{
    MuxRun r(true, true);
    std::vector<Ev> v;
    // Decoding order I P B P B: B-pictures queue behind the P they follow. P-pictures share
    // their timecodes with audio frames (multiples of 32 ms).
    for (ULONG g = 0; g < 8000; g += 480) {
        v.push_back({true, g, 'I'});
        v.push_back({true, g + 160, 'P'});
        v.push_back({true, g + 80, 'B'});
        v.push_back({true, g + 320, 'P'});
        v.push_back({true, g + 240, 'B'});
    }
    std::vector<Ev> evs = Merge(v, Audio(0, 8000));
    Feed(r, evs);
    FileInfo fi = r.Finish();
    ExpectAllFrames(fi, evs, 1, 2);
    int ties = 0;
    for (const ClusterInfo& c : fi.clusters) {
        std::int64_t lastAudio = -1;
        for (std::size_t i = 0; i < c.blocks.size(); ++i) {
            const Block& b = c.blocks[i];
            if (b.track == 2) {
                EXPECT_GT(b.time, lastAudio);
                lastAudio = b.time;
            } else if (i > 0) {
                // Past a cluster's opening frame, no audio frame at or before a non-B video
                // block may come after it.
                for (std::size_t j = i + 1; j < c.blocks.size(); ++j) {
                    if (c.blocks[j].track == 2 && b.payload[0] != 'B') {
                        EXPECT_GT(c.blocks[j].time, b.time);
                    }
                }
                if (i > 0 && c.blocks[i - 1].track == 2 && c.blocks[i - 1].time == b.time)
                    ++ties;
            }
        }
    }
    EXPECT_GT(ties, 20);
}

TEST(MkvContext, VideoEndingFirstLeavesAudioOnlyClustersOfAtMostASecond)
{
    MuxRun r(true, true);
    std::vector<Ev> v;
    for (ULONG t = 0; t < 3000; t += 40)
        v.push_back({true, t, t % 1000 == 0 ? 'I' : 'P'});
    std::vector<Ev> a = Audio(0, 9000);
    std::vector<Ev> first = Merge(v, std::vector<Ev>(a.begin(), a.begin() + 80)); // audio to 2528
    Feed(r, first);
    EXPECT_EQ(r.ctx.EOSVideo(), StreamEnd::OthersRemain);
    std::vector<Ev> rest(a.begin() + 80, a.end());
    Feed(r, rest);
    FileInfo fi = r.Finish();
    first.insert(first.end(), rest.begin(), rest.end());
    ExpectAllFrames(fi, first, 1, 2);
    // The remaining video went out in one cluster at 2000; every later cluster is audio only.
    bool seenLastVideo = false;
    for (const ClusterInfo& c : fi.clusters) {
        const bool hasVideo =
            std::any_of(c.blocks.begin(), c.blocks.end(), [](const Block& b) { return b.track == 1; });
        if (seenLastVideo) {
            EXPECT_FALSE(hasVideo);
            EXPECT_LE(c.blocks.back().time - c.blocks.front().time, 1000);
        }
        if (hasVideo && c.timecode == 2000)
            seenLastVideo = true;
    }
    EXPECT_TRUE(seenLastVideo);
}

TEST(MkvContext, AudioEndingFirstLetsEveryCandidateCloseAClusterAtOnce)
{
    MuxRun r(true, true);
    Feed(r, Audio(0, 1000));
    EXPECT_EQ(r.ctx.EOSAudio(), StreamEnd::OthersRemain);
    for (ULONG t = 0; t < 5000; t += 20) {
        r.video->Add(t, t % 500 == 0 ? 'I' : 'P');
        // With the audio ended, a cluster is written the moment its successor's key frame arrives.
        if (t > 0 && t % 500 == 0) {
            EXPECT_GE(r.ctx.GetDuration(), t - 40);
            EXPECT_LT(r.ctx.GetDuration(), t);
        }
    }
    EXPECT_EQ(r.ctx.EOSVideo(), StreamEnd::FileFinished);
    EXPECT_FALSE(r.ctx.IsOpen());
    FileInfo fi = ReadFile(r.out.data);
    CheckCuesAndClusters(fi);
    EXPECT_EQ(fi.clusters.size(), 10u);
}

TEST(MkvContext, CandidatesHeldForTheAudioEachStartAClusterWhenItEnds)
{
    // The audio's last frame is at 960 ms, but its end of stream arrives only after the video has
    // queued key frames up to 3000 ms: however the threads interleave, each key frame of the
    // first minute starts its own cluster.
    MuxRun r(true, true);
    Feed(r, Audio(0, 1000));
    for (ULONG t = 0; t <= 3000; t += 20)
        r.video->Add(t, t % 500 == 0 ? 'I' : 'P');
    EXPECT_EQ(r.ctx.EOSAudio(), StreamEnd::OthersRemain);
    EXPECT_EQ(r.ctx.EOSVideo(), StreamEnd::FileFinished);
    FileInfo fi = ReadFile(r.out.data);
    CheckCuesAndClusters(fi);
    ASSERT_EQ(fi.clusters.size(), 7u);
    for (size_t i = 0; i < fi.clusters.size(); ++i)
        EXPECT_EQ(fi.clusters[i].timecode, 500u * i);
}

TEST(MkvContext, AudioWithNoVideoQueuedOnlyAccumulates)
{
    MuxRun r(true, true);
    Feed(r, Audio(0, 3000));
    EXPECT_EQ(r.ctx.GetDuration(), 0u);
    EXPECT_TRUE(r.ctx.WaitAudio());
    EXPECT_FALSE(r.ctx.WaitVideo());
    r.video->Add(0, 'I');
    r.video->Add(40, 'P');
    EXPECT_TRUE(r.ctx.WaitAudio()); // still more than a second ahead of the video
    FileInfo fi = r.Finish();
    EXPECT_EQ(fi.clusters.size(), 1u);
}

TEST(MkvContext, VideoFarAheadOfAudioWaits)
{
    MuxRun r(true, true);
    for (ULONG t = 0; t <= 2000; t += 500)
        r.video->Add(t, 'I');
    EXPECT_TRUE(r.ctx.WaitVideo());
    Feed(r, Audio(0, 1200));
    EXPECT_FALSE(r.ctx.WaitVideo());
}

// A gap of more than 32 s with no cluster start in it: blocks cannot reach that far from their
// cluster's timecode, so a new cluster begins at the frame after the gap.
TEST(MkvContext, GapOfMoreThan32SecondsStartsANewCluster)
{
    struct Case {
        const char* what;
        std::vector<Ev> evs;
        bool endAudioFirst;
    };
    std::vector<Ev> longRun; // P-frames queue with no audio to release them, then drain at the end
    longRun.push_back({true, 0, 'I'});
    for (ULONG t = 40; t < 40000; t += 40)
        longRun.push_back({true, t, 'B'});
    std::vector<Ev> gap = {{true, 0, 'I'}, {true, 40, 'B'}, {true, 40000, 'B'}, {true, 80000, 'B'}};
    std::vector<Ev> audioGap = {
        {true, 0, 'I'}, {false, 0, 'A'}, {false, 32, 'A'}, {false, 40000, 'A'}, {false, 40032, 'A'}};
    const Case cases[] = {
        {"40 s of B-frames", longRun, false}, {"two 40 s gaps", gap, true}, {"an audio gap", audioGap, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MuxRun r(true, true);
        Feed(r, c.evs);
        if (c.endAudioFirst)
            r.ctx.EOSAudio();
        FileInfo fi = r.Finish();
        ExpectAllFrames(fi, c.evs, 1, 2);
        EXPECT_GE(fi.clusters.size(), 2u);
    }
}

// Timecodes that go back (a VP8 upstream's time stamps, say): cluster timecodes still
// increase, frames that can still be placed are kept, and nothing aborts.
TEST(MkvContext, TimecodesGoingBackKeepClustersIncreasing)
{
    struct Case {
        const char* what;
        std::vector<Ev> evs;
        std::size_t minBlocks;
    };
    const Case cases[] = {
        {"key frame 100 ms back",
         {{true, 0, 'I'}, {true, 500, 'I'}, {true, 1000, 'I'}, {true, 900, 'I'}, {true, 1500, 'I'}},
         5},
        {"equal key frames", {{true, 0, 'I'}, {true, 500, 'I'}, {true, 500, 'I'}, {true, 1000, 'I'}}, 4},
        {"reset by 100 s",
         {{true, 100000, 'I'}, {true, 100500, 'I'}, {true, 101000, 'I'}, {true, 0, 'I'}, {true, 500, 'I'}},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MuxRun r(true, false);
        Feed(r, c.evs);
        FileInfo fi = r.Finish();
        std::size_t blocks = 0;
        for (const ClusterInfo& cl : fi.clusters)
            for (const Block& b : cl.blocks) {
                ++blocks;
                // A kept frame keeps its time, also at a negative offset from its cluster.
                const ULONG tc =
                    (ULONG(b.payload[1]) << 24) | (b.payload[2] << 16) | (b.payload[3] << 8) | b.payload[4];
                EXPECT_EQ(std::int64_t(tc), b.time);
            }
        EXPECT_GE(blocks, c.minBlocks);
        EXPECT_LE(blocks, c.evs.size());
        // What has no place in the file is noted as left out.
        std::size_t late = 0;
        for (const MkvContext::Note& n : r.ctx.GetNotes())
            if (n.kind == MkvContext::Note::Lost && n.late)
                late += static_cast<std::size_t>(n.count);
        EXPECT_EQ(late, c.evs.size() - blocks);
    }
}

TEST(MkvContext, FlushWritesEveryQueuedFrame)
{
    MuxRun r(true, true);
    std::vector<Ev> v;
    for (ULONG t = 0; t < 3000; t += 40)
        v.push_back({true, t, t % 1000 == 0 ? 'I' : 'P'});
    std::vector<Ev> evs = Merge(v, Audio(0, 1500)); // the video runs ahead: frames stay queued
    Feed(r, evs);
    ASSERT_FALSE(r.video->GetFrames().empty());
    r.ctx.FlushVideo();
    EXPECT_TRUE(r.video->GetFrames().empty());
    std::vector<Ev> more = Audio(1504, 4000);
    Feed(r, more);
    r.ctx.FlushAudio();
    EXPECT_TRUE(r.audio->GetFrames().empty());
    FileInfo fi = r.Finish();
    evs.insert(evs.end(), more.begin(), more.end());
    ExpectAllFrames(fi, evs, 1, 2);
}

TEST(MkvContext, DurationIsTheLatestBlockTimecode)
{
    MuxRun r(true, false);
    for (ULONG t = 0; t <= 5000; t += 40)
        r.video->Add(t, t % 1000 == 0 ? 'I' : 'P');
    FileInfo fi = r.Finish();
    EXPECT_EQ(fi.duration, 5000.0f);
    EXPECT_EQ(r.ctx.GetDuration(), 5000u);
}

TEST(MkvContext, ChaptersStartAtTheEarliestFrameAtOrAfterTheirPosition)
{
    struct Frame {
        std::int64_t pos;
        ULONG tc;
        char kind;
    };
    struct Case {
        const char* name;
        std::vector<std::int64_t> positions;
        std::vector<Frame> frames; // in decoding order
        std::vector<ULONG> starts; // ms; each chapter ends where the next starts
    };
    const Case cases[] = {
        // B-pictures after a chapter's first I-picture are shown before it; a chapter no frame
        // begins in has nothing to show and is left out; a frame before every chapter counts for none.
        {"open GOPs and an empty chapter",
         {1000, 0, 2000, 3000},
         {{0, 80, 'I'}, {100, 0, 'B'}, {100, 40, 'B'}, {1000, 200, 'I'}, {1100, 160, 'B'}, {3000, 400, 'I'}},
         {0, 160, 400}},
        {"first chapter after the first frame", {500}, {{0, 0, 'I'}, {600, 40, 'P'}, {700, 80, 'P'}}, {40}},
        {"no frame at or after any chapter", {5000}, {{0, 0, 'I'}, {100, 40, 'P'}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MuxRun r(true, false, c.positions);
        for (const Frame& f : c.frames) {
            r.video->Add(f.tc, f.kind);
            r.ctx.NoteVideoPosition(f.pos, f.tc);
        }
        FileInfo fi = r.Finish();
        const auto& d = r.out.data;
        const auto& kids = fi.segment.children;
        // The first SeekHead has a fifth slot: the Chapters' entry, or a Void when none was written.
        ASSERT_EQ(kids[0].id, MkvId::SeekHead);
        EXPECT_EQ(kids[0].size, 105u);
        ASSERT_EQ(kids[0].children.size(), 5u);
        const Element* chapters = fi.segment.Find(MkvId::Chapters);
        if (c.starts.empty()) {
            EXPECT_EQ(chapters, nullptr);
            EXPECT_EQ(kids[0].children[4].id, MkvId::Void);
            continue;
        }
        ASSERT_NE(chapters, nullptr);
        EXPECT_EQ(UInt(d, *kids[0].children[4].Find(MkvId::SeekPosition)), chapters->pos - 52);
        ASSERT_EQ(chapters->children.size(), 1u);
        const auto& atoms = chapters->children[0].children;
        std::vector<ULONG> starts, ends;
        for (const Element& a : atoms) {
            if (a.id != MkvId::ChapterAtom)
                continue;
            starts.push_back(static_cast<ULONG>(UInt(d, *a.Find(MkvId::ChapterTimeStart)) / 1000000));
            ends.push_back(static_cast<ULONG>(UInt(d, *a.Find(MkvId::ChapterTimeEnd)) / 1000000));
            EXPECT_NE(UInt(d, *a.Find(MkvId::ChapterUID)), 0u);
        }
        EXPECT_EQ(starts, c.starts);
        for (std::size_t k = 0; k + 1 < starts.size(); ++k)
            EXPECT_EQ(ends[k], starts[k + 1]);
        EXPECT_EQ(ends.back(), r.ctx.GetDuration());
    }
}

TEST(MkvContext, RunWithoutFileDropsEveryFrame)
{
    MkvContext ctx;
    TestVideo v(ctx);
    TestAudio a(ctx);
    ctx.SetVideo(&v);
    ctx.SetAudio(&a);
    ctx.Open(nullptr);
    a.Add(0);
    EXPECT_TRUE(a.GetFrames().empty());
    EXPECT_EQ(ctx.EOSAudio(), StreamEnd::OthersRemain);
    EXPECT_EQ(ctx.EOSVideo(), StreamEnd::FileFinished);
    ctx.SetVideo(nullptr);
    ctx.SetAudio(nullptr);
}

// Several tracks beside the picture: sound tracks numbered before a sparse one whatever order
// they came in, a sound track held while another has sent nothing, clusters without video only
// once every sound track has passed them, and every cluster's blocks in timecode order across
// the tracks. The sparse track holds nobody.
TEST(MkvContext, SoundTracksInterleaveAndASparseTrackHoldsNobody)
{
    class TestSparse : public TestAudio {
    public:
        using TestAudio::TestAudio;
        bool IsSparse() const override { return true; }
    };
    MemStream out;
    MkvContext ctx;
    TestSparse sub(ctx);
    TestAudio a1(ctx), a2(ctx);
    ctx.AddTrack(&sub);
    ctx.AddTrack(&a1);
    ctx.AddTrack(&a2);
    ctx.Open(&out);
    EXPECT_EQ(a1.GetTrackNumber(), 1);
    EXPECT_EQ(a2.GetTrackNumber(), 2);
    EXPECT_EQ(sub.GetTrackNumber(), 3);

    std::multiset<std::pair<int, std::int64_t>> want;
    sub.Add(700);
    want.insert({3, 700});
    for (ULONG t = 0; t < 3000; t += 32) {
        a1.Add(t);
        want.insert({1, t});
    }
    // The second sound track has sent nothing: the first waits and nothing is written yet.
    EXPECT_TRUE(ctx.WaitTrack(&a1));
    EXPECT_FALSE(ctx.WaitTrack(&sub));
    EXPECT_FALSE(a1.GetFrames().empty());
    EXPECT_EQ(a1.GetFrames().size(), 94u);
    for (ULONG t = 5; t < 3000; t += 24) {
        a2.Add(t);
        want.insert({2, t});
    }
    EXPECT_FALSE(ctx.WaitTrack(&a1));
    EXPECT_LT(a1.GetFrames().size(), 94u) << "clusters both tracks have passed are written";
    sub.Add(2500);
    want.insert({3, 2500});
    EXPECT_EQ(ctx.EOSTrack(&sub), StreamEnd::OthersRemain);
    EXPECT_EQ(ctx.EOSTrack(&a1), StreamEnd::OthersRemain);
    EXPECT_EQ(ctx.EOSTrack(&a2), StreamEnd::FileFinished);
    ctx.RemoveTrack(&sub);
    ctx.RemoveTrack(&a1);
    ctx.RemoveTrack(&a2);

    const FileInfo fi = ReadFile(out.data);
    std::multiset<std::pair<int, std::int64_t>> got;
    ASSERT_GE(fi.clusters.size(), 3u);
    for (const ClusterInfo& c : fi.clusters) {
        std::int64_t last = -1;
        for (const Block& b : c.blocks) {
            got.insert({b.track, b.time});
            EXPECT_GE(b.time, last) << "cluster at " << c.timecode;
            last = b.time;
        }
    }
    EXPECT_EQ(got, want);
}
