// A track stream: the bridge between one parsed track and one output pin. It offers the pin's
// one media type, its acceptance rule, its buffer needs, name and identifier, fills the pin's
// samples one block at a time and moves its current and stop positions for seeking.
//
// Sample times, positions and seek targets are on the file's time line: a block's time in the
// segment less the earliest block time of the file (Segment::GetOriginTime), so the file's first
// sample is at 0, every track keeps its distance to the others, and no sample is timed before 0
// because its block lies before its cluster's timecode. They are 100-ns units, exact divisions
// of the parser's nanoseconds.
//
// Every call runs under the owning filter's lock. The stream points into objects the segment
// owns; the segment outlives its streams.
#pragma once

#include "common/mediatypes.h"
#include "parser/mkvparser.h"

#include <ostream>
#include <string>

namespace MkvParser {

// A frame's bytes that FillNextSample leaves for its caller to copy, after the filter lock is
// given up: size bytes at offset of the reader, into dest. Size 0: nothing left to copy.
struct FrameCopy {
    IAsyncReader* pReader = nullptr;
    long long offset = 0;
    LONG size = 0;
    BYTE* dest = nullptr;
};

class Stream {
public:
    virtual ~Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Empties list and adds the stream's one media type.
    virtual HRESULT ListMediaTypes(CMediaTypes& list) = 0;
    // S_OK when the major type and subtype are the stream's, S_FALSE otherwise, E_INVALIDARG for
    // null.
    virtual HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) = 0;
    // Raises the properties to at least 1 buffer of GetSampleBufferSize() bytes, alignment 1,
    // prefix 0.
    virtual HRESULT AdjustAllocatorProperties(ALLOCATOR_PROPERTIES& props);
    virtual LONG GetSampleBufferSize() const = 0;
    // "Video" or "Audio".
    virtual void WriteKind(std::wostream& out) const = 0;

    // The track's CodecName, else its Name, else "Track<n>"; followed by " (track <n>)" when
    // another track of the file has the same.
    std::wstring GetPinName() const;
    // The kind followed by the track number, zero-filled to 3 digits: "Video001".
    std::wstring GetPinId() const;
    Track* GetTrack() const { return m_pTrack; }

    // S_OK: pSample carries the next frame. S_FALSE: the stream has ended.
    // VFW_E_BUFFER_UNDERFLOW: the next block lies in a cluster not found yet; nothing changed,
    // ask again once the loader has appended one. E_INVALIDARG: null sample. Any other failure
    // (a damaged cluster, a failed read, a frame larger than the sample): the stream cannot go
    // on; the pin ends it.
    HRESULT FillNextSample(IMediaSample* pSample);
    // The same, but a frame stored as it is (no content encoding) is not copied: pCopy says
    // where its bytes lie, and the sample already carries their length. The reader must take
    // SyncRead calls from several threads at once. A copy that fails ends the stream as a read
    // failure here would.
    HRESULT FillNextSample(IMediaSample* pSample, FrameCopy* pCopy);

    // The cluster after the one the next frame lies in, when its blocks are not loaded yet and
    // no other thread has claimed their parse: claimed for the caller, who parses it apart
    // without the lock and adopts the result with it (see Cluster::ParseApart). Else null.
    Cluster* ClaimClusterAhead();

    // Moves the current position (absolute or relative positioning, time in 100-ns units) and
    // returns the new base cluster: null when the walk starts again from the track's first block,
    // the segment's end-of-stream cluster after a seek to or past the end.
    Cluster* SeekCurrent(DWORD flags, LONGLONG time);
    // Positions on a base cluster an earlier SeekCurrent of another pin returned.
    void SeekToBase(Cluster* pBase);
    // Moves the stop position (absolute, relative or incremental positioning): the walk ends
    // before the first key block of the track in the cluster that contains the stop time (never
    // the cluster being played from), or at once for a time at or before the current position.
    void SeekStop(DWORD flags, LONGLONG time);
    // Plays to the end of the track.
    void ClearStop();
    // Back to the state at creation: start of the track, no stop, discontinuity pending.
    void Reset();

    // 100-ns units.
    LONGLONG GetDuration() const;
    LONGLONG GetCurrentTime() const;
    LONGLONG GetStopTime() const;
    // Splitter: the latest time that can be reached (the duration once the segment is fully
    // parsed, else the time of the last cluster found, else 0).
    HRESULT GetAvailable(LONGLONG* pLatest) const;

protected:
    explicit Stream(Track* pTrack);

    // Fills pSample from m_pCurr; pNext is the block after it (the track's end block at the
    // end). Common part here; the subclasses set the sync point and the times.
    virtual HRESULT FillSample(const Block* pNext, IMediaSample* pSample) = 0;
    // Reads m_pCurr's frame and sets the flags every sample gets.
    HRESULT FillCommon(IMediaSample* pSample);
    // A block's time on the file's time line, in 100-ns units.
    LONGLONG RelativeTime(const Block* pBlock) const;

    Track* m_pTrack;
    bool m_bDiscontinuity;
    Block* m_pCurr;   // next to deliver; null: the track's first block; end block: over
    Block* m_pStop;   // delivery stops before it; end block: no stop
    Cluster* m_pBase; // the cluster the walk started from; null until the first block is taken

private:
    // Resolves a seek that landed in a cluster whose key block (for this track) lies in a
    // cluster not found yet, and a stop whose cluster is not found yet.
    HRESULT ResolvePending();
    HRESULT ResolveStop();
    // The current position in the segment's nanoseconds.
    long long CurrentNs() const;
    long long Origin() const;
    // Segment nanoseconds on the file's time line in 100-ns units, never below 0.
    LONGLONG LineTime(long long ns) const;
    Cluster* CurrentCluster() const;

    FrameCopy* m_pCopy = nullptr; // during FillNextSample: where to leave the frame's copy

    Cluster* m_pSeekFrom;  // seek pending: m_pCurr is the first key block from this cluster on
    bool m_bStopPending;   // stop pending at m_stopNs
    bool m_bStopFromStart; // set before the walk had a block: the current position counts as 0
    long long m_stopNs;
    HRESULT m_hrFault; // a damaged cluster met by a seek: the walk reports it
};

} // namespace MkvParser
