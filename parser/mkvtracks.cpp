// Tracks: the track entries, the video and audio settings, and the walk over a track's blocks.
#include "parser/ebmlread.h"

#include <algorithm>

namespace MkvParser {

// Builds track objects from the track entries and steps through the blocks that belong to one
// track. Tracks::Parse hands each entry to ReadTrackEntry, which collects its elements, checks
// them together and then creates a video, audio or subtitle track. Video and audio tracks read
// their own settings before they are registered. The number map owns the tracks, while the
// per-type sets share its pointers. The block methods all end in Search, which moves from cluster
// to cluster and loads block groups as it goes.
Track::Track(Segment* pSegment, const TrackInfo& info) : m_pSegment(pSegment), m_info(info), m_eos(info.number) {}

// Returns S_OK with a block, S_FALSE with the end block, or a failure code with pBlock null.
// pCluster must not be null, because it is used at once.
HRESULT Track::Search(Cluster* pCluster, long first, bool keyOnly, Block*& pBlock) const
{
    pBlock = nullptr;
    // `first` applies to the starting cluster only. A search from block 8 of one cluster tries 8,
    // 9 and so on there, then starts at block 0 in the next.
    for (Cluster* c = pCluster;; c = m_pSegment->GetNextCluster(c), first = 0) {
        if (c->EOS()) {
            // Running out of clusters is the end of the track only when no bytes are left to
            // parse. Otherwise the caller gets an underflow, not a false end.
            if (m_pSegment->GetUnparsedSize() > 0)
                return VFW_E_BUFFER_UNDERFLOW;
            pBlock = GetEndBlock();
            return S_FALSE;
        }
        const HRESULT hr = c->LoadBlockGroups();
        if (FAILED(hr))
            return hr;
        for (long i = first; i < c->GetBlockCount(); ++i) {
            Block* b = c->GetBlock(i);
            if (b->GetNumber() == GetNumber() && (!keyOnly || IsKeyBlock(b))) {
                pBlock = b;
                return S_OK;
            }
        }
    }
}

HRESULT Track::GetFirstBlock(Block*& pBlock) const
{
    return Search(m_pSegment->GetFirstCluster(), 0, false, pBlock);
}

HRESULT Track::GetNextBlock(const Block* pCurrent, Block*& pNext) const
{
    pNext = nullptr;
    // Stepping on from the end block gives the end block again.
    if (!pCurrent || pCurrent->EOS()) {
        pNext = GetEndBlock();
        return S_FALSE;
    }
    return Search(pCurrent->GetCluster(), pCurrent->GetIndex() + 1, false, pNext);
}

// Finds a key block at or after pCluster, but never at or before pAfter when that is given.
HRESULT Track::FindKeyBlockFrom(Cluster* pCluster, const Block* pAfter, Block*& pBlock) const
{
    if (pCluster->EOS()) {
        pBlock = GetEndBlock();
        return S_FALSE;
    }
    // With pCluster at index 4 and pAfter as block 3 of cluster 6, the search starts at block 4 of
    // cluster 6. With pAfter in cluster 2 it starts at block 0 of cluster 4.
    if (pAfter && !pAfter->EOS() && pAfter->GetCluster()->GetIndex() >= pCluster->GetIndex()) {
        return Search(pAfter->GetCluster(), pAfter->GetIndex() + 1, true, pBlock);
    }
    return Search(pCluster, 0, true, pBlock);
}

// A setting whose element is absent keeps its -1.
VideoTrack::VideoTrack(Segment* pSegment, const TrackInfo& info)
    : Track(pSegment, info), m_width(-1), m_height(-1), m_rate(-1.0)
{
}

long long VideoTrack::Parse()
{
    IAsyncReader* pReader = m_pSegment->GetReader();
    return WalkChildren(pReader, m_info.settings.start, m_info.settings.size,
                        [&](long long id, long long p, long long size) {
                            HRESULT hr = S_OK;
                            if (id == Id::PixelWidth)
                                hr = ReadUIntBody(pReader, p, size, m_width);
                            else if (id == Id::PixelHeight)
                                hr = ReadUIntBody(pReader, p, size, m_height);
                            else if (id == Id::FrameRate)
                                hr = ReadFloatBody(pReader, p, size, m_rate);
                            return Result(hr);
                        });
}

AudioTrack::AudioTrack(Segment* pSegment, const TrackInfo& info)
    : Track(pSegment, info), m_rate(-1.0), m_channels(-1), m_bitDepth(-1)
{
}

long long AudioTrack::Parse()
{
    IAsyncReader* pReader = m_pSegment->GetReader();
    return WalkChildren(pReader, m_info.settings.start, m_info.settings.size,
                        [&](long long id, long long p, long long size) {
                            HRESULT hr = S_OK;
                            if (id == Id::SamplingFrequency)
                                hr = ReadFloatBody(pReader, p, size, m_rate);
                            else if (id == Id::Channels)
                                hr = ReadUIntBody(pReader, p, size, m_channels);
                            else if (id == Id::BitDepth)
                                hr = ReadUIntBody(pReader, p, size, m_bitDepth);
                            return Result(hr);
                        });
}

Tracks::Tracks(Segment* pSegment, long long start, long long size) : m_pSegment(pSegment), m_start(start), m_size(size)
{
}

Tracks::~Tracks()
{
    // The sets hold the same pointers as the map, so only the map's are deleted and each track is
    // freed once.
    m_videoTracks.clear();
    m_audioTracks.clear();
    m_subtitleTracks.clear();
    for (auto& [number, pTrack] : m_trackMap)
        delete pTrack;
    m_trackMap.clear();
}

Track* Tracks::GetTrack(long long number) const
{
    const auto it = m_trackMap.find(number);
    return it == m_trackMap.end() ? nullptr : it->second;
}

long long Tracks::Parse()
{
    return WalkChildren(m_pSegment->GetReader(), m_start, m_size, [&](long long id, long long p, long long size) {
        if (id != Id::TrackEntry)
            return 0LL;
        // Filled in place, so the number and codec read before a failure can still be reported. A
        // negative number is reported as 0.
        TrackInfo info;
        const long long r = ReadTrackEntry(p, size, info);
        // A broken entry costs that track only; a failing reader fails the load.
        if (r == kInvalid)
            m_declined.push_back({std::max(0LL, info.number), info.codecId, "has a damaged track entry"});
        return r < 0 && r != kInvalid ? r : 0LL;
    });
}

// Works in two stages, because elements may come in any order and the settings can precede the
// track type. Returns 0 both for a track that was added and for one declined with a reason, and
// kInvalid for an entry that contradicts itself.
long long Tracks::ReadTrackEntry(long long start, long long size, TrackInfo& info)
{
    IAsyncReader* pReader = m_pSegment->GetReader();
    TrackSettings video, audio, encodings;
    const long long stop = start + size;
    long long pos = start;
    while (pos < stop) {
        long long p = pos, id = 0, csize = 0;
        HRESULT hr = ReadHeader(pReader, p, stop, id, csize);
        if (SUCCEEDED(hr)) {
            switch (id) {
            case Id::TrackNumber:
                hr = ReadUIntBody(pReader, p, csize, info.number);
                if (SUCCEEDED(hr) && info.number <= 0)
                    hr = VFW_E_INVALID_FILE_FORMAT;
                break;
            case Id::TrackUID:
                // Random 64-bit identifiers use the top bit as often as not.
                hr = ReadUInt64Body(pReader, p, csize, info.uid);
                break;
            case Id::TrackType:
                hr = ReadUIntBody(pReader, p, csize, info.type);
                break;
            case Id::Name:
                hr = ReadWideStringBody(pReader, p, csize, info.name);
                break;
            case Id::CodecID:
                hr = ReadStringBody(pReader, p, csize, info.codecId);
                break;
            case Id::CodecPrivate:
                hr = ReadBinaryBody(pReader, p, csize, info.codecPrivate);
                break;
            case Id::CodecName:
                hr = ReadWideStringBody(pReader, p, csize, info.codecName);
                break;
            case Id::DefaultDuration:
                hr = ReadUIntBody(pReader, p, csize, info.defaultDuration);
                break;
            case Id::Video:
                // Only the body's place is kept until the type is known. A repeated element
                // replaces the earlier one, and a start of 0 or more later means it was present.
                video = {p, csize};
                break;
            case Id::Audio:
                audio = {p, csize};
                break;
            case Id::ContentEncodings:
                encodings = {p, csize};
                break;
            default:
                break;
            }
        }
        if (FAILED(hr))
            return Fail(hr);
        // Skips the whole body, read or not: a body at 102 with size 5 puts the next header at
        // 107.
        pos = p + csize;
    }
    // The loop checks a number only when it meets one, so the full range, 1 to 4294967295, is
    // checked here.
    if (info.number <= 0 || info.number > 0xFFFFFFFFLL)
        return kInvalid;
    // 1 is video, 2 is audio and 17 is subtitles.
    if (info.type != 1 && info.type != 2 && info.type != 17) {
        m_declined.push_back({info.number, info.codecId, "is not supported"});
        return 0;
    }
    // The first track keeps its number. Overwriting its map entry would lose the pointer that the
    // destructor deletes.
    if (m_trackMap.count(info.number))
        return kInvalid;
    // Done before a track exists, so a refusal has nothing to free. A zero result with a reason
    // set means declined, not damaged.
    if (encodings.start >= 0) {
        const char* reason = nullptr;
        const long long r = ReadEncodings(encodings.start, encodings.size, info, reason);
        if (r != 0)
            return r;
        if (reason) {
            m_declined.push_back({info.number, info.codecId, reason});
            return 0;
        }
    }
    if (info.type == 17) {
        // Subtitles have no settings element; one there by mistake changes nothing.
        auto* pTrack = new SubtitleTrack(m_pSegment, info);
        m_trackMap[info.number] = pTrack;
        m_subtitleTracks.insert(pTrack);
        return 0;
    }
    if (info.type == 1) {
        // A video entry must have video settings and no audio settings; the audio branch below
        // demands the reverse.
        if (audio.start >= 0 || video.start < 0)
            return kInvalid;
        // Must precede the constructor, since the track's Parse takes its range from the info
        // passed there.
        info.settings = video;
        auto* pTrack = new VideoTrack(m_pSegment, info);
        const long long r = pTrack->Parse();
        // The track is registered only after its settings parse, so a failed one can be deleted
        // without leaving a pointer behind.
        if (r != 0) {
            delete pTrack;
            return r;
        }
        m_trackMap[info.number] = pTrack;
        m_videoTracks.insert(pTrack);
    } else {
        if (video.start >= 0 || audio.start < 0)
            return kInvalid;
        info.settings = audio;
        auto* pTrack = new AudioTrack(m_pSegment, info);
        const long long r = pTrack->Parse();
        if (r != 0) {
            delete pTrack;
            return r;
        }
        m_trackMap[info.number] = pTrack;
        m_audioTracks.insert(pTrack);
    }
    return 0;
}

} // namespace MkvParser
