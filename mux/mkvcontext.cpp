#include "mux/mkvcontext.h"

#include "common/qevassert.h"
#include "matroska/mkvids.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace Plaitor {

namespace {

// Cluster span and the distance at which an input counts as too far ahead.
constexpr ULONG kClusterSpan = 1000;
// A non-key frame this far after the last candidate becomes one.
constexpr ULONG kCandidateDistance = 2000;
// In the first minute every key frame begins a cluster.
constexpr ULONG kFirstMinute = 60000;
// A track without a frame for longer than this is worth a note to the user; lost frames within
// kLostBurst of each other make one note.
constexpr std::int64_t kGapNote = 1000;
constexpr std::int64_t kLostBurst = 2000;

std::int64_t Tc(const MkvStream::Frame* f)
{
    return static_cast<std::int64_t>(f->GetTimecode());
}

} // namespace

MkvContext::MkvContext()
    : m_pVideo(nullptr), m_segment_pos(0), m_seekhead_pos(0), m_clusters_seekhead_pos(0),
      m_info_pos(0), m_tracks_pos(0), m_cues_pos(0), m_chapters_pos(0), m_seekEntries(4), m_duration_pos(0), m_openCluster{}, m_max_timecode_ms(0),
      m_bEOSVideo(false), m_cEOS(0), m_random(std::random_device{}())
{
}

std::uint64_t MkvContext::NewUID()
{
    // The top byte stays 0 so that the value reads the same as a signed or unsigned 8-byte
    // integer; 0 is no identifier at all.
    for (;;) {
        const std::uint64_t uid = m_random() & 0x00FFFFFFFFFFFFFEull;
        if (uid != 0)
            return uid;
    }
}

MkvContext::~MkvContext()
{
    QEV_ASSERT(m_pVideo == 0);
    QEV_ASSERT(m_tracks.empty());
    QEV_ASSERT(m_file.GetStream() == 0);
}

void MkvContext::SetVideo(MkvStreamVideo* pVideo)
{
    QEV_ASSERT((pVideo == 0) || (m_pVideo == 0));
    if (pVideo) {
        QEV_ASSERT(pVideo->GetFrames().empty());
        QEV_ASSERT(m_clusters.empty());
    }
    m_pVideo = pVideo;
}

void MkvContext::AddTrack(MkvStreamQueued* pTrack)
{
    QEV_ASSERT(pTrack);
    QEV_ASSERT(!FindTrack(pTrack));
    QEV_ASSERT(pTrack->GetFrames().empty());
    QEV_ASSERT(m_clusters.empty());
    m_tracks.push_back(Track{pTrack, false, -1, -1, TrackExtent{}});
}

void MkvContext::RemoveTrack(MkvStreamQueued* pTrack)
{
    m_tracks.erase(std::remove_if(m_tracks.begin(), m_tracks.end(), [&](const Track& t) { return t.stream == pTrack; }),
                   m_tracks.end());
}

void MkvContext::SetAudio(MkvStreamQueued* pAudio)
{
    if (pAudio)
        AddTrack(pAudio);
    else
        m_tracks.clear();
}

MkvContext::Track* MkvContext::FindTrack(const MkvStream* pStream)
{
    for (Track& t : m_tracks)
        if (t.stream == pStream)
            return &t;
    return nullptr;
}

const MkvContext::Track* MkvContext::FindTrack(const MkvStream* pStream) const
{
    for (const Track& t : m_tracks)
        if (t.stream == pStream)
            return &t;
    return nullptr;
}

MkvContext::Track* MkvContext::EarliestTrack()
{
    Track* best = nullptr;
    for (Track& t : m_tracks) {
        if (t.stream->GetFrames().empty())
            continue;
        if (!best || Tc(t.stream->GetFrames().front()) < Tc(best->stream->GetFrames().front()))
            best = &t;
    }
    return best;
}

bool MkvContext::AllTracksEnded() const
{
    return std::all_of(m_tracks.begin(), m_tracks.end(), [](const Track& t) { return t.eos; });
}

// ---------------------------------------------------------------------------------------------
// File level

void MkvContext::Open(IStream* stream)
{
    QEV_ASSERT(m_file.GetStream() == 0);
    QEV_ASSERT(!m_pVideo || m_pVideo->GetFrames().empty());
    for (const Track& t : m_tracks)
        QEV_ASSERT(t.stream->GetFrames().empty());
    QEV_ASSERT(m_clusters.empty());

    m_max_timecode_ms = 0;
    m_chapterFirst.assign(m_chapterPos.size(), -1);
    m_cEOS = 0;
    m_bEOSVideo = false;
    m_quietVideo_ms = -1;
    m_videoExtent = m_strayExtent = TrackExtent{};
    m_notes.clear();
    int tn = 1;
    if (m_pVideo) {
        m_pVideo->SetTrackNumber(tn++);
        m_cEOS = 1;
    }
    // Sound before subtitles, each in the order the pins attached them.
    std::stable_sort(m_tracks.begin(), m_tracks.end(),
                     [](const Track& a, const Track& b) { return !a.stream->IsSparse() && b.stream->IsSparse(); });
    // The first sound track is the one players pick; the others are there to be chosen.
    bool soundDefault = false;
    for (Track& t : m_tracks) {
        QEV_ASSERT(tn <= 127);
        t = Track{t.stream, false, -1, -1, TrackExtent{}};
        t.stream->SetTrackNumber(tn++);
        t.stream->SetDefault(!t.stream->IsSparse() && !soundDefault);
        soundDefault = soundDefault || !t.stream->IsSparse();
        ++m_cEOS;
    }
    m_soundTracks = static_cast<int>(
        std::count_if(m_tracks.begin(), m_tracks.end(), [](const Track& t) { return !t.stream->IsSparse(); }));
    if (!stream)
        return;

    // No pre-sizing: on a file system without sparse files it would write gigabytes of zeros,
    // and the final SetSize gives the same file without it.
    m_file.SetStream(stream);
    m_file.Seek(0, STREAM_SEEK_SET);
    WriteEbmlHeader();
    BeginSegment();
}

void MkvContext::WriteEbmlHeader()
{
    EbmlIO::File& f = m_file;
    f.WriteID4(MkvId::EBML);
    const EbmlIO::Master ebml = f.BeginMaster(1);
    f.WriteID2(MkvId::EBMLVersion);
    f.WriteSize1(1);
    f.Write1(1);
    f.WriteID2(MkvId::EBMLReadVersion);
    f.WriteSize1(1);
    f.Write1(1);
    f.WriteID2(MkvId::EBMLMaxIDLength);
    f.WriteSize1(1);
    f.Write1(4);
    f.WriteID2(MkvId::EBMLMaxSizeLength);
    f.WriteSize1(1);
    f.Write1(8);
    f.WriteID2(MkvId::DocType);
    f.WriteString("matroska");
    f.WriteID2(MkvId::DocTypeVersion);
    f.WriteSize1(1);
    f.Write1(1);
    f.WriteID2(MkvId::DocTypeReadVersion);
    f.WriteSize1(1);
    f.Write1(1);
    f.EndMaster(ebml);
}

void MkvContext::BeginSegment()
{
    EbmlIO::File& f = m_file;
    m_segment_pos = static_cast<std::int64_t>(f.GetPosition());
    f.WriteID4(MkvId::Segment);
    // Unknown until the file is finished; 0 marks a file whose writing never ended.
    f.WriteSize8(0);

    // Four Seek entries of 21 bytes each (five with chapters) go here when the file is finished.
    m_seekEntries = m_chapterPos.empty() ? 4 : 5;
    m_chapters_pos = 0;
    m_seekhead_pos = static_cast<std::int64_t>(f.GetPosition());
    f.WriteID4(MkvId::SeekHead);
    f.WriteSize1(static_cast<std::uint8_t>(m_seekEntries * 21));
    f.Seek(m_seekEntries * 21, STREAM_SEEK_CUR);

    m_info_pos = static_cast<std::int64_t>(f.GetPosition());
    f.WriteID4(MkvId::Info);
    const EbmlIO::Master info = f.BeginMaster(1);
    f.WriteID3(MkvId::TimecodeScale);
    f.WriteSize1(4);
    f.Write4(1000000);
    m_duration_pos = static_cast<std::int64_t>(f.GetPosition());
    f.WriteID2(MkvId::Duration);
    f.WriteSize1(4);
    f.WriteFloat(0.0f);
    f.EndMaster(info);

    m_tracks_pos = static_cast<std::int64_t>(f.GetPosition());
    f.WriteID4(MkvId::Tracks);
    const EbmlIO::Master tracks = f.BeginMaster(2);
    if (m_pVideo)
        m_pVideo->WriteTrackEntry(m_pVideo->GetTrackNumber());
    for (const Track& t : m_tracks)
        t.stream->WriteTrackEntry(t.stream->GetTrackNumber());
    f.EndMaster(tracks);
}

std::uint64_t MkvContext::RelativePosition(std::int64_t pos) const
{
    const std::int64_t off = pos - m_segment_pos - 12;
    QEV_ASSERT(off >= 0);
    return static_cast<std::uint64_t>(off);
}

void MkvContext::WriteSeekEntry(std::uint32_t id, std::int64_t pos)
{
    EbmlIO::File& f = m_file;
    f.WriteID2(MkvId::Seek);
    f.WriteSize1(18);
    f.WriteID2(MkvId::SeekID);
    f.WriteSize1(4);
    f.WriteID4(id);
    f.WriteID2(MkvId::SeekPosition);
    f.WriteSize1(8);
    f.Write8(RelativePosition(pos));
}

void MkvContext::Close()
{
    if (m_file.GetStream()) {
        // Whatever is still queued goes into the file rather than being lost.
        WriteAllQueued();
        Finalise();
        m_file.SetStream(nullptr);
        NoteStretchesAtTheEnds();
    }
    QEV_ASSERT(m_clusters.empty());
    QEV_ASSERT(!m_pVideo || m_pVideo->GetFrames().empty());
    for (const Track& t : m_tracks)
        QEV_ASSERT(t.stream->GetFrames().empty());
}

void MkvContext::Finalise()
{
    EbmlIO::File& f = m_file;
    const int tn_ = m_pVideo ? m_pVideo->GetTrackNumber() : 1;
    QEV_ASSERT(tn_ > 0);
    QEV_ASSERT(tn_ <= 126);

    m_cues_pos = static_cast<std::int64_t>(f.GetPosition());
    f.WriteID4(MkvId::Cues);
    const EbmlIO::Master cues = f.BeginMaster(4);
    for (const Cluster& c : m_clusters) {
        for (const Keyframe& k : c.m_keyframes) {
            f.WriteID1(MkvId::CuePoint);
            f.WriteSize1(28);
            f.WriteID1(MkvId::CueTime);
            f.WriteSize1(4);
            f.Write4(k.m_timecode_ms);
            f.WriteID1(MkvId::CueTrackPositions);
            f.WriteSize1(20);
            f.WriteID1(MkvId::CueTrack);
            f.WriteSize1(1);
            f.Write1(static_cast<std::uint8_t>(tn_));
            f.WriteID1(MkvId::CueClusterPosition);
            f.WriteSize1(8);
            f.Write8(RelativePosition(c.m_pos));
            f.WriteID2(MkvId::CueBlockNumber);
            f.WriteSize1(4);
            f.Write4(k.m_blockno);
        }
    }
    f.EndMaster(cues);

    if (m_seekEntries == 5) {
        const std::vector<ULONG> starts = ChapterStarts();
        if (!starts.empty())
            WriteChapters(starts);
    }

    m_clusters_seekhead_pos = static_cast<std::int64_t>(f.GetPosition());
    f.WriteID4(MkvId::SeekHead);
    const EbmlIO::Master index = f.BeginMaster(4);
    while (!m_clusters.empty()) {
        WriteSeekEntry(MkvId::Cluster, m_clusters.front().m_pos);
        m_clusters.pop_front();
    }
    f.EndMaster(index);

    const std::uint64_t end = f.GetPosition();
    // Drops whatever an earlier, longer file left behind; a stream that cannot truncate still
    // gets a complete file.
    f.SetSize(static_cast<std::int64_t>(end));

    const std::int64_t size = static_cast<std::int64_t>(end) - m_segment_pos - 12;
    QEV_ASSERT(size >= 0);
    f.Seek(m_segment_pos, STREAM_SEEK_SET);
    const std::uint32_t id = f.ReadID4();
    if (id != MkvId::Segment && SUCCEEDED(f.GetError()))
        f.Latch(HRESULT_FROM_WIN32(ERROR_READ_FAULT));
    f.WriteSize8(static_cast<std::uint64_t>(size));

    const std::uint64_t heads = f.Seek(m_seekhead_pos + 5, STREAM_SEEK_SET);
    WriteSeekEntry(MkvId::Info, m_info_pos);
    WriteSeekEntry(MkvId::Tracks, m_tracks_pos);
    WriteSeekEntry(MkvId::Cues, m_cues_pos);
    WriteSeekEntry(MkvId::SeekHead, m_clusters_seekhead_pos);
    if (m_seekEntries == 5) {
        if (m_chapters_pos) {
            WriteSeekEntry(MkvId::Chapters, m_chapters_pos);
        } else {
            // No chapter had a frame: the slot becomes an EBML Void of the same 21 bytes.
            f.WriteID1(MkvId::Void);
            f.WriteSize1(19);
            for (int i = 0; i < 19; ++i)
                f.Write1(0);
        }
    }
    const std::uint64_t written = f.GetPosition() - heads;
    QEV_ASSERT(written == static_cast<std::uint64_t>(m_seekEntries * 21));

    f.Seek(m_duration_pos + 3, STREAM_SEEK_SET);
    f.WriteFloat(static_cast<float>(m_max_timecode_ms));
    f.Flush();
}

// ---------------------------------------------------------------------------------------------
// Chapters

void MkvContext::SetChapters(std::vector<std::int64_t> positions)
{
    QEV_ASSERT(!m_file.GetStream());
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    m_chapterPos = std::move(positions);
    m_chapterFirst.assign(m_chapterPos.size(), -1);
}

void MkvContext::SetPalette(const DWORD* pRgb16)
{
    QEV_ASSERT(!m_file.GetStream());
    m_hasPalette = pRgb16 != nullptr;
    for (int i = 0; i < 16; ++i)
        m_palette[i] = pRgb16 ? pRgb16[i] & 0x00FFFFFF : 0;
}

void MkvContext::NoteVideoPosition(std::int64_t position, ULONG timecode_ms)
{
    auto it = std::upper_bound(m_chapterPos.begin(), m_chapterPos.end(), position);
    if (it == m_chapterPos.begin())
        return; // before the first chapter
    std::int64_t& first = m_chapterFirst[static_cast<std::size_t>(it - m_chapterPos.begin() - 1)];
    if (first < 0 || timecode_ms < first)
        first = timecode_ms;
}

std::vector<ULONG> MkvContext::ChapterStarts() const
{
    // A chapter starts at the earliest frame that begins at or after its position: B-pictures
    // that follow a chapter's first I-picture in the data may be shown before it, and a frame of
    // a later chapter never comes earlier than the chapter's own.
    std::vector<ULONG> starts;
    std::int64_t later = -1;
    for (std::size_t k = m_chapterFirst.size(); k-- > 0;) {
        const std::int64_t own = m_chapterFirst[k];
        if (own < 0)
            continue; // no frame begins inside it: it has nothing to show
        later = later < 0 ? own : std::min(later, own);
        starts.push_back(static_cast<ULONG>(later));
    }
    std::reverse(starts.begin(), starts.end());
    return starts;
}

void MkvContext::WriteChapters(const std::vector<ULONG>& starts)
{
    EbmlIO::File& f = m_file;
    m_chapters_pos = static_cast<std::int64_t>(f.GetPosition());
    f.WriteID4(MkvId::Chapters);
    const EbmlIO::Master chapters = f.BeginMaster(4);
    f.WriteID2(MkvId::EditionEntry);
    const EbmlIO::Master edition = f.BeginMaster(4);
    f.WriteID2(MkvId::EditionUID);
    f.WriteSize1(8);
    f.Write8(NewUID());
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const ULONG end = k + 1 < starts.size() ? starts[k + 1] : std::max(m_max_timecode_ms, starts[k]);
        WriteChapterAtom(static_cast<int>(k + 1), starts[k], std::max(end, starts[k]));
    }
    f.EndMaster(edition);
    f.EndMaster(chapters);
}

void MkvContext::WriteChapterAtom(int number, ULONG start_ms, ULONG end_ms)
{
    EbmlIO::File& f = m_file;
    f.WriteID1(MkvId::ChapterAtom);
    const EbmlIO::Master atom = f.BeginMaster(2);
    f.WriteID2(MkvId::ChapterUID);
    f.WriteSize1(8);
    f.Write8(NewUID());
    f.WriteID1(MkvId::ChapterTimeStart);
    f.WriteSize1(8);
    f.Write8(static_cast<std::uint64_t>(start_ms) * 1000000);
    f.WriteID1(MkvId::ChapterTimeEnd);
    f.WriteSize1(8);
    f.Write8(static_cast<std::uint64_t>(end_ms) * 1000000);
    f.WriteID1(MkvId::ChapterDisplay);
    const EbmlIO::Master display = f.BeginMaster(1);
    wchar_t name[32];
    std::swprintf(name, 32, L"Chapter %02d", number);
    f.WriteID1(MkvId::ChapString);
    f.WriteUTF8(name);
    f.WriteID2(MkvId::ChapLanguage);
    f.WriteString("eng");
    f.EndMaster(display);
    f.EndMaster(atom);
}

// ---------------------------------------------------------------------------------------------
// Clusters

MkvContext::Cluster& MkvContext::BeginCluster(ULONG first_timecode_ms)
{
    // Cluster timecodes must increase; when an input's timecodes stop doing so, the cluster
    // takes the next millisecond and its first blocks carry small negative offsets.
    ULONG tc = first_timecode_ms;
    if (!m_clusters.empty() && tc <= m_clusters.back().m_timecode_ms)
        tc = m_clusters.back().m_timecode_ms + 1;
    Cluster& c = m_clusters.emplace_back();
    c.m_pos = static_cast<std::int64_t>(m_file.GetPosition());
    c.m_timecode_ms = tc;
    m_file.WriteID4(MkvId::Cluster);
    m_openCluster = m_file.BeginMaster(4);
    m_file.WriteID1(MkvId::Timecode);
    m_file.WriteSize1(4);
    m_file.Write4(tc);
    return c;
}

void MkvContext::EndCluster()
{
    m_file.EndMaster(m_openCluster);
}

std::int64_t MkvContext::Progress(const Track& t)
{
    return std::max(t.newest_ms, t.quiet_ms);
}

std::int64_t MkvContext::SoundProgress(const Track* except) const
{
    std::int64_t c = INT64_MAX;
    for (const Track& t : m_tracks)
        if (&t != except && !t.eos && !t.stream->IsSparse())
            c = std::min(c, Progress(t));
    return c;
}

std::int64_t MkvContext::VideoProgress() const
{
    return std::max<std::int64_t>(m_pVideo->GetLastTimecode(), m_quietVideo_ms);
}

bool MkvContext::ShouldWriteVideoCluster(const MkvStreamVideo::VideoFrame* pvf) const
{
    // A quiet sound input counts as having come as far as it was said to be quiet; with no
    // sound running, nothing holds the picture.
    return SoundProgress() >= Tc(pvf);
}

void MkvContext::WriteVideo(MkvStreamVideo* pVideo, MkvStreamVideo::VideoFrame* pFrame)
{
    QEV_ASSERT(m_file.GetStream());
    QEV_ASSERT(pVideo == m_pVideo);
    auto& vframes = pVideo->GetFrames();
    auto& rframes = pVideo->GetKeyFrames();
    QEV_ASSERT(!vframes.empty() && vframes.back() == pFrame);

    const std::int64_t t = Tc(pFrame);
    if (rframes.empty()) {
        // The frame heads the queue: the next cluster begins with it, whatever its kind.
        rframes.push_back(pFrame);
        return;
    }
    if (pFrame->IsKey()) {
        rframes.push_back(pFrame);
        const std::int64_t t0 = Tc(rframes.front());
        const std::int64_t d = t >= t0 ? t - t0 : 0;
        if (t0 > kFirstMinute && d < kClusterSpan)
            return;
    } else {
        const std::int64_t t0 = Tc(rframes.back());
        if (t <= t0 || t - t0 <= kCandidateDistance)
            return;
        rframes.push_back(pFrame);
    }
    WriteReadyVideoClusters();
}

// Closes, in order, every cluster whose next candidate is queued and may be written now. A
// candidate can be left waiting while the audio has not caught up with it or its end is not yet
// known; once it may go, each such candidate still starts its own cluster, so the layout does not
// depend on how the two input threads happened to interleave.
void MkvContext::WriteReadyVideoClusters()
{
    auto& rframes = m_pVideo->GetKeyFrames();
    std::size_t i = 1;
    while (i < rframes.size()) {
        const std::int64_t vt0 = Tc(rframes.front());
        const std::int64_t vt = Tc(rframes[i]);
        const std::int64_t d = vt >= vt0 ? vt - vt0 : 0;
        if (vt0 > kFirstMinute && d < kClusterSpan) {
            ++i;
            continue;
        }
        if (!ShouldWriteVideoCluster(rframes[i]))
            return;
        WriteVideoCluster(rframes[i]);
        i = 1;
    }
}

void MkvContext::WriteFrame(MkvStreamQueued* pTrack, MkvStream::Frame* pFrame)
{
    if (!m_file.GetStream()) {
        pFrame->Release();
        return;
    }
    Track* track = FindTrack(pTrack);
    QEV_ASSERT(track);
    auto& aframes = pTrack->GetFrames();
    aframes.push_back(pFrame);
    const std::int64_t ta = Tc(pFrame);
    track->newest_ms = ta;

    if (!m_pVideo || (m_pVideo->GetFrames().empty() && m_bEOSVideo)) {
        WriteReadyAudioClusters(ta < Tc(aframes.front()) - std::int64_t(kClusterSpan));
        return;
    }
    auto& vframes = m_pVideo->GetFrames();
    if (vframes.empty())
        return;
    auto& rframes = m_pVideo->GetKeyFrames();
    const std::int64_t vt0 = Tc(rframes.front());
    // Every running sound track must have come as far before a cluster closes.
    const std::int64_t sound = SoundProgress();
    if (m_bEOSVideo) {
        // The candidates the sound has reached start their clusters, as before the video ended;
        // the rest goes once the sound reaches the last picture.
        WriteReadyVideoClusters();
        if (vframes.empty())
            return;
        const long long vt = m_pVideo->GetLastTimecode();
        if (vt < 0 || sound >= vt)
            WriteVideoCluster(nullptr);
        return;
    }
    for (std::size_t i = 1; i < rframes.size(); ++i) {
        const std::int64_t vt = Tc(rframes[i]);
        const std::int64_t d = vt >= vt0 ? vt - vt0 : 0;
        if (vt0 > kFirstMinute && d < kClusterSpan)
            continue;
        if (sound < vt)
            return;
        WriteVideoCluster(rframes[i]);
        return;
    }
}

void MkvContext::WriteReadyAudioClusters(bool wentBack)
{
    for (;;) {
        const Track* e = EarliestTrack();
        if (!e)
            return;
        const std::int64_t ta0 = Tc(e->stream->GetFrames().front());
        std::int64_t c = SoundProgress();
        if (c == INT64_MAX) {
            // Only subtitles run: they go as they come.
            c = -1;
            for (const Track& t : m_tracks)
                c = std::max(c, Progress(t));
        }
        // A track whose time went back a second or more closes the cluster of what came before.
        if (!wentBack && (c < 0 || c - ta0 < std::int64_t(kClusterSpan)))
            return;
        wentBack = false;
        WriteAudioCluster();
    }
}

void MkvContext::DropVideoFront()
{
    auto& vframes = m_pVideo->GetFrames();
    auto& rframes = m_pVideo->GetKeyFrames();
    MkvStreamVideo::VideoFrame* pf = vframes.front();
    if (!rframes.empty() && rframes.front() == pf)
        rframes.pop_front();
    vframes.pop_front();
    NoteLost(m_pVideo, 1, Tc(pf), true);
    pf->Release();
}

void MkvContext::DropTrackFront(Track& t)
{
    auto& aframes = t.stream->GetFrames();
    MkvStream::Frame* pf = aframes.front();
    aframes.pop_front();
    NoteLost(t.stream, 1, Tc(pf), true);
    pf->Release();
}

void MkvContext::WriteVideoCluster(MkvStreamVideo::VideoFrame* stop)
{
    QEV_ASSERT(m_pVideo);
    auto& vframes = m_pVideo->GetFrames();
    auto& rframes = m_pVideo->GetKeyFrames();

    // A frame that lies more than 32768 ms before the cluster it would have to open (its
    // input's time went back) has no place in the file.
    while (!vframes.empty() && !m_clusters.empty() &&
           std::int64_t(m_clusters.back().m_timecode_ms) + 1 - Tc(vframes.front()) > -std::int64_t(SHRT_MIN)) {
        if (vframes.front() == stop)
            stop = nullptr;
        DropVideoFront();
    }
    if (vframes.empty())
        return;
    // Sound from long before the picture (the picture had a gap of half a minute) cannot be
    // placed in this cluster: it gets clusters without video of its own first.
    {
        const std::int64_t limit = Tc(vframes.front()) - (SHRT_MAX - std::int64_t(kClusterSpan));
        for (;;) {
            const Track* e = EarliestTrack();
            if (!e)
                break;
            const std::int64_t ta = Tc(e->stream->GetFrames().front());
            if (ta >= limit || (!m_clusters.empty() && ta <= std::int64_t(m_clusters.back().m_timecode_ms)))
                break;
            WriteAudioCluster(limit);
        }
    }
    if (rframes.empty() || rframes.front() != vframes.front())
        rframes.push_front(vframes.front());
    QEV_ASSERT(vframes.front() == rframes.front());

    long long stop_time = stop ? static_cast<long long>(stop->GetTimecode()) : -1;
    // Sound queued before the cluster's first picture goes into this cluster: the cluster starts
    // at the earliest block it holds, so that no block lies before its cluster's timecode.
    ULONG first = vframes.front()->GetTimecode();
    if (const Track* e = EarliestTrack()) {
        const ULONG ta = e->stream->GetFrames().front()->GetTimecode();
        // Not so far back that the picture could not follow it in the same cluster.
        if (ta < first && first - ta <= SHRT_MAX && (stop_time < 0 || static_cast<long long>(ta) < stop_time))
            first = ta;
    }
    Cluster& c = BeginCluster(first);
    const std::int64_t ctc = c.m_timecode_ms;
    ULONG cFrames = 0;
    rframes.pop_front();
    WriteVideoFrame(c, cFrames);

    while (!vframes.empty()) {
        MkvStreamVideo::VideoFrame* pvf = vframes.front();
        if (pvf == stop) {
            QEV_ASSERT(!rframes.empty() && rframes.front() == pvf);
            break;
        }
        const std::int64_t t = Tc(pvf);
        const std::int64_t dt = t - ctc;
        if (dt > SHRT_MAX) {
            // Too far after the cluster's start for a block offset: the next cluster begins here.
            if (rframes.empty() || rframes.front() != pvf)
                rframes.push_front(pvf);
            stop_time = t;
            break;
        }
        Track* e = EarliestTrack();
        if (e && Tc(e->stream->GetFrames().front()) <= t) {
            // Sound and subtitles first on equal timecodes.
            if (Tc(e->stream->GetFrames().front()) - ctc < SHRT_MIN)
                DropTrackFront(*e);
            else
                WriteTrackFrame(*e, c, cFrames);
            continue;
        }
        if (!rframes.empty() && rframes.front() == pvf)
            rframes.pop_front();
        if (dt < SHRT_MIN) {
            DropVideoFront();
            continue;
        }
        WriteVideoFrame(c, cFrames);
    }

    while (Track* e = EarliestTrack()) {
        const std::int64_t ta = Tc(e->stream->GetFrames().front());
        if (stop_time >= 0 && ta >= stop_time)
            break;
        if (ta - ctc > SHRT_MAX)
            break;
        if (ta - ctc < SHRT_MIN) {
            DropTrackFront(*e);
            continue;
        }
        WriteTrackFrame(*e, c, cFrames);
    }
    EndCluster();
}

void MkvContext::WriteAudioCluster(std::int64_t before)
{
    for (Track& t : m_tracks) {
        auto& aframes = t.stream->GetFrames();
        while (!aframes.empty() && !m_clusters.empty() &&
               std::int64_t(m_clusters.back().m_timecode_ms) + 1 - Tc(aframes.front()) > -std::int64_t(SHRT_MIN))
            DropTrackFront(t);
    }
    const Track* first = EarliestTrack();
    if (!first)
        return;
    Cluster& c = BeginCluster(first->stream->GetFrames().front()->GetTimecode());
    const std::int64_t ctc = c.m_timecode_ms;
    ULONG cFrames = 0;
    while (Track* e = EarliestTrack()) {
        const std::int64_t t = Tc(e->stream->GetFrames().front());
        if (t - ctc > std::int64_t(kClusterSpan) || (before >= 0 && t >= before))
            break;
        if (t - ctc < SHRT_MIN) {
            DropTrackFront(*e);
            continue;
        }
        WriteTrackFrame(*e, c, cFrames);
    }
    EndCluster();
}

void MkvContext::WriteVideoFrame(Cluster& c, ULONG& cFrames)
{
    auto& vframes = m_pVideo->GetFrames();
    auto& rframes = m_pVideo->GetKeyFrames();
    MkvStreamVideo::VideoFrame* pf = vframes.front();
    QEV_ASSERT(rframes.empty() || rframes.front() != pf);
    QEV_ASSERT(cFrames < ULONG_MAX);
    ++cFrames;
    pf->Write(m_file, c.m_timecode_ms);
    const ULONG t = pf->GetTimecode();
    if (pf->IsKey())
        c.m_keyframes.push_back(Keyframe{t, cFrames});
    if (t > m_max_timecode_ms)
        m_max_timecode_ms = t;
    vframes.pop_front();
    pf->Release();
}

void MkvContext::WriteTrackFrame(Track& track, Cluster& c, ULONG& cFrames)
{
    auto& aframes = track.stream->GetFrames();
    MkvStream::Frame* pf = aframes.front();
    QEV_ASSERT(cFrames < ULONG_MAX);
    ++cFrames;
    pf->Write(m_file, c.m_timecode_ms);
    const ULONG t = pf->GetTimecode();
    if (t > m_max_timecode_ms)
        m_max_timecode_ms = t;
    aframes.pop_front();
    pf->Release();
}

// ---------------------------------------------------------------------------------------------
// Throttling and end of stream

bool MkvContext::WaitVideo() const
{
    if (!m_file.GetStream() || !m_pVideo || m_bEOSVideo)
        return false;
    const std::int64_t c = SoundProgress();
    if (c == INT64_MAX)
        return false; // no sound runs
    const auto& rframes = m_pVideo->GetKeyFrames();
    if (rframes.size() <= 1)
        return false;
    const std::int64_t b = Tc(rframes.back());
    const std::int64_t a0 = Tc(rframes.front());
    if (b < a0 || b - a0 < kClusterSpan)
        return false;
    if (c < 0)
        return true;
    return b > c && b - c > kClusterSpan;
}

bool MkvContext::WaitTrack(const MkvStreamQueued* pTrack) const
{
    const Track* track = FindTrack(pTrack);
    if (!m_file.GetStream() || !track || track->eos)
        return false;
    const auto& aframes = pTrack->GetFrames();
    if (aframes.empty())
        return false;
    const std::int64_t a = Tc(aframes.back());
    if (!m_pVideo || m_bEOSVideo) {
        // No picture to wait for: a sound track waits for the slowest other sound track. A sparse
        // one has nothing worth holding.
        if (pTrack->IsSparse())
            return false;
        const std::int64_t c = SoundProgress(track);
        if (c == INT64_MAX)
            return false;
        return c < 0 ? a - Tc(aframes.front()) > kClusterSpan : a - c > kClusterSpan;
    }
    const auto& rframes = m_pVideo->GetKeyFrames();
    if (rframes.empty())
        return m_quietVideo_ms < 0 || a - m_quietVideo_ms > kClusterSpan;
    const std::int64_t b = Tc(rframes.back());
    if (a <= b)
        return false;
    std::int64_t c = VideoProgress();
    if (c < b)
        c = b;
    if (a <= c)
        return false;
    return a - c > kClusterSpan;
}

bool MkvContext::WaitAudio() const
{
    return !m_tracks.empty() && WaitTrack(m_tracks.front().stream);
}

MkvStreamVideo::VideoFrame* MkvContext::NextClusterStart() const
{
    const auto& rframes = m_pVideo->GetKeyFrames();
    if (rframes.empty())
        return nullptr;
    const std::int64_t vt0 = Tc(rframes.front());
    for (std::size_t i = 1; i < rframes.size(); ++i) {
        const std::int64_t vt = Tc(rframes[i]);
        const std::int64_t d = vt >= vt0 ? vt - vt0 : 0;
        if (vt0 > kFirstMinute && d < kClusterSpan)
            continue;
        return rframes[i];
    }
    return nullptr;
}

void MkvContext::WriteAllQueued()
{
    for (;;) {
        // Every candidate still queued starts its cluster, as it would have had the audio come
        // before the end: how the inputs' ends meet must not change the layout.
        if (m_pVideo && !m_pVideo->GetFrames().empty())
            WriteVideoCluster(NextClusterStart());
        else if (EarliestTrack())
            WriteAudioCluster();
        else
            break;
    }
}

StreamEnd MkvContext::EOSVideo()
{
    if (m_bEOSVideo)
        return StreamEnd::OthersRemain;
    m_bEOSVideo = true;
    if (m_file.GetStream() && AllTracksEnded())
        WriteAllQueued();
    return EOS();
}

StreamEnd MkvContext::EOSTrack(MkvStreamQueued* pTrack)
{
    Track* track = FindTrack(pTrack);
    if (!track || track->eos)
        return StreamEnd::OthersRemain;
    track->eos = true;
    // Video candidates held back for this track need not wait for it any longer.
    if (m_file.GetStream() && m_pVideo && !m_bEOSVideo && !m_pVideo->GetFrames().empty())
        WriteReadyVideoClusters();
    if (m_file.GetStream() && (!m_pVideo || m_bEOSVideo)) {
        if (AllTracksEnded())
            WriteAllQueued();
        else if (!m_pVideo || m_pVideo->GetFrames().empty())
            WriteReadyAudioClusters(false);
    }
    return EOS();
}

StreamEnd MkvContext::EOSAudio()
{
    return m_tracks.empty() ? StreamEnd::OthersRemain : EOSTrack(m_tracks.front().stream);
}

StreamEnd MkvContext::EOS()
{
    // Only inputs counted at Open end a file.
    if (m_cEOS <= 0)
        return StreamEnd::OthersRemain;
    --m_cEOS;
    if (m_cEOS > 0)
        return StreamEnd::OthersRemain;
    Close();
    return StreamEnd::FileFinished;
}

void MkvContext::FlushVideo()
{
    if (!m_pVideo)
        return;
    if (!m_file.GetStream()) {
        QEV_ASSERT(m_pVideo->GetFrames().empty());
        return;
    }
    while (!m_pVideo->GetFrames().empty())
        WriteVideoCluster(nullptr);
}

void MkvContext::FlushTrack(MkvStreamQueued* pTrack)
{
    if (!FindTrack(pTrack))
        return;
    if (!m_file.GetStream()) {
        QEV_ASSERT(pTrack->GetFrames().empty());
        return;
    }
    while (!pTrack->GetFrames().empty()) {
        if (!m_pVideo || m_pVideo->GetFrames().empty())
            WriteAudioCluster();
        else
            WriteVideoCluster(nullptr);
    }
}

void MkvContext::FlushAudio()
{
    if (!m_tracks.empty())
        FlushTrack(m_tracks.front().stream);
}

void MkvContext::OnQuiet(const MkvStream* pStream, std::int64_t t_ms)
{
    if (!m_file.GetStream() || !pStream)
        return;
    if (pStream == m_pVideo) {
        m_quietVideo_ms = std::max(m_quietVideo_ms, t_ms);
        return;
    }
    Track* track = FindTrack(pStream);
    if (!track || t_ms <= track->quiet_ms)
        return;
    track->quiet_ms = t_ms;
    // What waited for this track may go as far as it is known to be quiet.
    if (m_pVideo && !m_bEOSVideo && !m_pVideo->GetFrames().empty())
        WriteReadyVideoClusters();
    else if (!m_pVideo || (m_bEOSVideo && m_pVideo->GetFrames().empty()))
        WriteReadyAudioClusters(false);
}

MkvContext::TrackExtent* MkvContext::ExtentOf(const MkvStream* pStream, bool* pVideo, int* pTrack)
{
    *pVideo = pStream && pStream == m_pVideo;
    *pTrack = pStream ? pStream->GetTrackNumber() : 0;
    if (*pVideo)
        return &m_videoExtent;
    if (Track* t = FindTrack(pStream))
        return t->stream->IsSparse() ? nullptr : &t->extent;
    return &m_strayExtent;
}

void MkvContext::NoteFrame(const MkvStream* pStream, std::int64_t t_ms, std::int64_t dur_ms)
{
    bool video = false;
    int tn = 0;
    TrackExtent* pe = ExtentOf(pStream, &video, &tn);
    if (!pe)
        return; // subtitles come and go: no stretch of them is worth a note
    TrackExtent& e = *pe;
    if (e.any && t_ms > e.end + kGapNote)
        m_notes.push_back({Note::Gap, video, tn, e.end, t_ms, 0});
    if (!e.any) {
        e.any = true;
        e.first = t_ms;
        e.end = t_ms + dur_ms;
    } else {
        e.first = std::min(e.first, t_ms);
        e.end = std::max(e.end, t_ms + dur_ms);
    }
}

void MkvContext::NoteLost(const MkvStream* pStream, int count, std::int64_t t_ms, bool late)
{
    bool video = false;
    int tn = 0;
    TrackExtent* pe = ExtentOf(pStream, &video, &tn);
    TrackExtent& e = pe ? *pe : m_strayExtent;
    if (e.lostAt >= 0 && t_ms >= e.lostAt && t_ms - e.lostAt <= kLostBurst && e.lostNote < m_notes.size() &&
        m_notes[e.lostNote].late == late) {
        m_notes[e.lostNote].count += count;
        e.lostAt = t_ms;
        return;
    }
    e.lostAt = t_ms;
    e.lostNote = m_notes.size();
    m_notes.push_back({Note::Lost, video, tn, std::max<std::int64_t>(t_ms, 0), t_ms, count});
    m_notes.back().subpicture = !pe && FindTrack(pStream);
    m_notes.back().late = late;
}

void MkvContext::NoteStretchesAtTheEnds()
{
    struct Held {
        const TrackExtent* e;
        bool video;
        int track;
    };
    std::vector<Held> all;
    if (m_videoExtent.any)
        all.push_back({&m_videoExtent, true, m_pVideo ? m_pVideo->GetTrackNumber() : 0});
    for (const Track& t : m_tracks)
        if (t.extent.any)
            all.push_back({&t.extent, false, t.stream->GetTrackNumber()});
    if (all.size() < 2)
        return;
    std::int64_t first = INT64_MAX, end = INT64_MIN;
    for (const Held& h : all) {
        first = std::min(first, h.e->first);
        end = std::max(end, h.e->end);
    }
    for (const Held& h : all) {
        if (h.e->first > first + kGapNote)
            m_notes.push_back({Note::Gap, h.video, h.track, first, h.e->first, 0});
        if (h.e->end + kGapNote < end)
            m_notes.push_back({Note::Gap, h.video, h.track, h.e->end, end, 0});
    }
    std::stable_sort(m_notes.begin(), m_notes.end(), [](const Note& a, const Note& b) { return a.at_ms < b.at_ms; });
}

void MkvContext::Stop()
{
    if (m_pVideo)
        EOSVideo();
    for (std::size_t i = 0; i < m_tracks.size(); ++i)
        EOSTrack(m_tracks[i].stream);
    Close();
}

} // namespace Plaitor
