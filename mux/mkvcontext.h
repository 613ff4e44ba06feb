// The muxing context: owns the output file from Open to Close. At file level it writes the
// fixed head (EBML header, Segment, a first SeekHead filled in at the end, Info, Tracks) and at
// the end the Cues and the cluster index, then patches the Segment size, the first SeekHead and
// the Duration. At frame level it decides where clusters begin, writes each cluster in one pass
// with the blocks of the video and of every other track (sound, subtitles) interleaved by
// timecode, records key frames for the cues and tells an input that runs more than a second ahead
// to wait. A sparse track (subtitles) never holds the others back.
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

    // Attach (while none is attached) or detach (null) the video stream.
    void SetVideo(MkvStreamVideo* pVideo);
    // Attach or detach a sound or subtitle track. Open numbers the tracks after the video: the
    // ones that are not sparse first, each group in the order attached.
    void AddTrack(MkvStreamQueued* pTrack);
    void RemoveTrack(MkvStreamQueued* pTrack);
    // One sound track: attach it, or (null) detach every track.
    void SetAudio(MkvStreamQueued* pAudio);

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
    // A new frame of a sound or subtitle track; the context takes it over.
    void WriteFrame(MkvStreamQueued* pTrack, MkvStream::Frame* pFrame);
    void WriteAudio(MkvStreamQueued* pTrack, MkvStream::Frame* pFrame) { WriteFrame(pTrack, pFrame); }
    // True when that input is too far ahead of the others and must wait for them.
    bool WaitVideo() const;
    bool WaitTrack(const MkvStreamQueued* pTrack) const;
    // That input has ended; the last counted input to end finishes the file.
    StreamEnd EOSVideo();
    StreamEnd EOSTrack(MkvStreamQueued* pTrack);
    // Writes every queued frame of that input.
    void FlushVideo();
    void FlushTrack(MkvStreamQueued* pTrack);
    // The same for the first attached track (one sound track beside the video).
    bool WaitAudio() const;
    StreamEnd EOSAudio();
    void FlushAudio();
    // Ends every input and closes the file (filter stop).
    void Stop();

    // A fresh TrackUID (or other identifier): 56 random bits, never 0, the lowest bit clear.
    std::uint64_t NewUID();

    // Before Open: where the chapters start, as byte positions of the input program stream
    // (any order; repeats count once). The file then gets one ChapterAtom per position at or
    // after which some video frame begins, starting at the earliest timecode of those frames.
    void SetChapters(std::vector<std::int64_t> positions);
    // Before Open: the disc's 16 subpicture colours (0x00RRGGBB) for the subpicture tracks; null
    // forgets them.
    void SetPalette(const DWORD* pRgb16);
    // The colours given, or null when none were.
    const DWORD* GetPalette() const { return m_hasPalette ? m_palette : nullptr; }
    // The attached video stream, or null: the subpicture tracks are drawn on its pictures.
    const MkvStreamVideo* GetVideo() const { return m_pVideo; }
    // The video frame with this timecode began at that byte of the input program stream.
    void NoteVideoPosition(std::int64_t position, ULONG timecode_ms);
    bool WantsPositions() const { return !m_chapterPos.empty(); }
    // That input is quiet: none of its frames will start before t_ms (its upstream says so while
    // the program's clock runs on without it). Nothing waits for it up to there.
    void OnQuiet(const MkvStream* pStream, std::int64_t t_ms);
    // A frame of that input was kept, at t_ms lasting dur_ms: for the notes on stretches
    // without sound or picture.
    void NoteFrame(const MkvStream* pStream, std::int64_t t_ms, std::int64_t dur_ms);
    // count frames of that input were lost to damage (or overlapped the frame before) near t_ms;
    // `late`: they came too late for the file (long before the clusters already written).
    void NoteLost(const MkvStream* pStream, int count, std::int64_t t_ms, bool late = false);
    // What moved or cost data in the current or last file, for the user: a stretch of one track
    // without frames, or frames lost to damage.
    struct Note {
        enum Kind { Gap, Lost } kind;
        bool video;
        int track; // its track number in the file (0: none)
        std::int64_t at_ms, until_ms;
        int count;
        bool subpicture = false; // lost subpicture units (Lost only)
        bool late = false;       // left out for coming too late, not for damage (Lost only)
    };
    const std::vector<Note>& GetNotes() const { return m_notes; }
    // The sound tracks (not sparse) of the current or last file: with more than one, a note on
    // sound names its track.
    int GetSoundTrackCount() const { return m_soundTracks; }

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
    // The first queued candidate after the front that may start the next cluster, or null.
    MkvStreamVideo::VideoFrame* NextClusterStart() const;
    void WriteVideoCluster(MkvStreamVideo::VideoFrame* stop);
    // A cluster without video of at most a second; with `before` set, only of frames before it.
    void WriteAudioCluster(std::int64_t before = -1);
    // Without video: writes the clusters that every running track has passed the end of.
    void WriteReadyAudioClusters(bool wentBack);
    Cluster& BeginCluster(ULONG first_timecode_ms);
    // Closes the cluster BeginCluster opened.
    void EndCluster();
    struct TrackExtent {
        bool any = false;
        std::int64_t first = 0, end = 0;
        std::int64_t lostAt = -1; // the last lost-frames note, to gather a burst into one
        std::size_t lostNote = 0;
    };
    // A sound or subtitle track and what the context knows of its input.
    struct Track {
        MkvStreamQueued* stream;
        bool eos = false;
        std::int64_t newest_ms = -1; // the last frame's timecode
        std::int64_t quiet_ms = -1;
        TrackExtent extent;
    };

    void WriteVideoFrame(Cluster& c, ULONG& cFrames);
    void WriteTrackFrame(Track& t, Cluster& c, ULONG& cFrames);
    // Leave out the front frame, which has no place in the file, with a note.
    void DropVideoFront();
    void DropTrackFront(Track& t);
    Track* FindTrack(const MkvStream* pStream);
    const Track* FindTrack(const MkvStream* pStream) const;
    // The track whose queue starts earliest (the first such on equal timecodes), or null.
    Track* EarliestTrack();
    bool AllTracksEnded() const;
    // Writes every queued frame of both inputs, video clusters first while video is queued.
    void WriteAllQueued();
    StreamEnd EOS();
    // How far a track's input has come: its newest frame, or where it was said to be quiet up
    // to, whichever is later; -1 when neither.
    static std::int64_t Progress(const Track& t);
    // The least progress of the running tracks that are not sparse (`except` left out): how far
    // the sound has come. INT64_MAX when none runs.
    std::int64_t SoundProgress(const Track* except = nullptr) const;
    std::int64_t VideoProgress() const;
    TrackExtent* ExtentOf(const MkvStream* pStream, bool* pVideo, int* pTrack);
    void NoteStretchesAtTheEnds();

    EbmlIO::File m_file;
    MkvStreamVideo* m_pVideo;
    std::vector<Track> m_tracks;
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
    bool m_hasPalette = false;
    DWORD m_palette[16] = {};
    std::deque<Cluster> m_clusters;
    EbmlIO::Master m_openCluster;
    ULONG m_max_timecode_ms;
    bool m_bEOSVideo;
    int m_cEOS;
    // Seeded once from the system's entropy: two conversions started in the same second must
    // not draw the same identifiers.
    std::mt19937_64 m_random;
    std::int64_t m_quietVideo_ms = -1;
    TrackExtent m_videoExtent;
    TrackExtent m_strayExtent; // of a stream not attached
    std::vector<Note> m_notes;
    int m_soundTracks = 0;
};

} // namespace Plaitor
