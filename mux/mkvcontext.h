// The muxing context: owns the output file from Open to Close. At file level it writes the
// fixed head (EBML header, Segment, a first SeekHead filled in at the end, Info, Tracks) and at
// the end the Cues and the cluster index, then patches the Segment size, the first SeekHead and
// the Duration. At frame level it decides where clusters begin, writes each cluster in one pass
// with video and audio blocks interleaved by timecode, records key frames for the cues and
// tells the input that runs more than a second ahead to wait.
//
// Layout of every file: EBML header at 0 (40 bytes), Segment at 40 (8-byte size), first
// SeekHead at 52 (84-byte body), Info at 141, Tracks at 161, clusters, Cues, cluster index.
// A file given chapters before it began has a fifth entry in its first SeekHead (105-byte body,
// Info at 162) and its Chapters between the Cues and the cluster index.
// All timecodes are milliseconds (timecode scale 1,000,000 ns).
//
// Not thread-safe: the filter lock serialises every call. The streams are not owned.
#pragma once

#include "mux/ebmlio.h"
#include "mux/mkvstreamaudio.h"
#include "mux/mkvstreamvideo.h"

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace Plaitor {

class MkvContext {
public:
    MkvContext();
    ~MkvContext();
    MkvContext(const MkvContext&) = delete;
    MkvContext& operator=(const MkvContext&) = delete;

    // Attach (while none of that kind is attached) or detach (null) a stream.
    void SetVideo(MkvStreamVideo* pVideo);
    void SetAudio(MkvStreamAudio* pAudio);

    // Begins a file on `stream`, after the streams are attached: assigns track numbers and
    // writes the head of the file. A null stream runs without a file: every frame is dropped.
    void Open(IStream* stream);
    // Finishes and releases the file if one is open.
    void Close();
    // The largest block timecode written so far, in ms.
    ULONG GetDuration() const { return m_max_timecode_ms; }
    bool IsOpen() const { return m_file.GetStream() != nullptr; }
    // S_OK, or the first failed write, seek or read of the output stream of the current (or
    // last) file; once failed, nothing more reaches the stream.
    HRESULT GetError() const { return m_file.GetError(); }
    EbmlIO::File& GetFile() { return m_file; }

    // A frame has just been appended to the video queue (MPEG-2: I- and P-pictures only).
    void WriteVideo(MkvStreamVideo* pVideo, MkvStreamVideo::VideoFrame* pFrame);
    // A new audio frame; the context takes it over.
    void WriteAudio(MkvStreamAudio* pAudio, MkvStreamAudio::AudioFrame* pFrame);
    // True when that input is too far ahead of the other and must wait for it.
    bool WaitVideo() const;
    bool WaitAudio() const;
    // That input has ended; the last counted input to end finishes the file.
    StreamEnd EOSVideo();
    StreamEnd EOSAudio();
    // Writes every queued frame of that input.
    void FlushVideo();
    void FlushAudio();
    // Ends both inputs and closes the file (filter stop).
    void Stop();

    // A fresh TrackUID (or other identifier): 56 random bits, never 0, the lowest bit clear.
    std::uint64_t NewUID();

    // Before Open: where the chapters start, as byte positions of the input program stream
    // (any order; repeats count once). The file then gets one ChapterAtom per position at or
    // after which some video frame begins, starting at the earliest timecode of those frames.
    void SetChapters(std::vector<std::int64_t> positions);
    // The video frame with this timecode began at that byte of the input program stream.
    void NoteVideoPosition(std::int64_t position, ULONG timecode_ms);
    bool WantsPositions() const { return !m_chapterPos.empty(); }

private:
    struct Keyframe {
        ULONG m_timecode_ms;
        ULONG m_blockno;
    };
    struct Cluster {
        std::int64_t m_pos;
        ULONG m_timecode_ms;
        std::vector<Keyframe> m_keyframes;
    };

    void WriteEbmlHeader();
    void BeginSegment();
    void Finalise();
    void WriteSeekEntry(std::uint32_t id, std::int64_t pos);
    // The chapters' start times in ms, those without a frame left out.
    std::vector<ULONG> ChapterStarts() const;
    void WriteChapters(const std::vector<ULONG>& starts);
    void WriteChapterAtom(int number, ULONG start_ms, ULONG end_ms);
    std::uint64_t RelativePosition(std::int64_t pos) const;

    bool ShouldWriteVideoCluster(const MkvStreamVideo::VideoFrame* pvf) const;
    void WriteReadyVideoClusters();
    void WriteVideoCluster(MkvStreamVideo::VideoFrame* stop);
    void WriteAudioCluster();
    Cluster& BeginCluster(ULONG first_timecode_ms);
    // Closes the cluster BeginCluster opened.
    void EndCluster();
    void WriteVideoFrame(Cluster& c, ULONG& cFrames);
    void WriteAudioFrame(Cluster& c, ULONG& cFrames);
    void DropVideoFront();
    void DropAudioFront();
    // Writes every queued frame of both inputs, video clusters first while video is queued.
    void WriteAllQueued();
    StreamEnd EOS();

    EbmlIO::File m_file;
    MkvStreamVideo* m_pVideo;
    MkvStreamAudio* m_pAudio;
    std::int64_t m_segment_pos;
    std::int64_t m_seekhead_pos;
    std::int64_t m_clusters_seekhead_pos;
    std::int64_t m_info_pos;
    std::int64_t m_tracks_pos;
    std::int64_t m_cues_pos;
    std::int64_t m_chapters_pos; // 0: no Chapters written
    int m_seekEntries;            // in the first SeekHead: 4, or 5 with a slot for Chapters
    std::vector<std::int64_t> m_chapterPos;   // increasing
    std::vector<std::int64_t> m_chapterFirst; // per chapter, the earliest timecode of the frames
                                              // beginning in [its position, the next); -1: none
    std::int64_t m_duration_pos;
    std::deque<Cluster> m_clusters;
    EbmlIO::Master m_openCluster;
    ULONG m_max_timecode_ms;
    bool m_bEOSVideo;
    bool m_bEOSAudio;
    int m_cEOS;
    // Seeded once from the system's entropy: two conversions started in the same second must
    // not draw the same identifiers.
    std::mt19937_64 m_random;
};

} // namespace Plaitor
