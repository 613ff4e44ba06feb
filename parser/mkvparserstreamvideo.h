// Video track streams: MPEG-2 ("V_MPEG2", an MPEG2VIDEOINFO carrying the sequence header) and
// VP8 ("V_VP8" or "V_ON2VP8", a VIDEOINFOHEADER with the "VP80" subtype). Samples are sync points for key
// blocks; a block with a forward reference (a B-frame) carries no time stamps, others a start
// time only.
#pragma once

#include "parser/mkvparserstream.h"

#include <vector>

namespace MkvParser {

class VideoStream : public Stream {
public:
    // A stream for an MPEG-2 or VP8 track (codec identifier in any letter case) whose settings
    // make a usable type: dimensions 1..16384, a sample buffer of at most 64 MiB, and for MPEG-2
    // a sequence header: the CodecPrivate when it starts with one, else the one the track's first
    // frame opens with (writers that keep it in the stream), once its cluster is known. Null
    // otherwise: the track gets no pin.
    static VideoStream* Create(VideoTrack* pTrack);
    // Why Create declines the track, as a phrase after "Track <n> (<codec>) " ("is not
    // supported"); null when it takes it.
    static const char* Refusal(const VideoTrack* pTrack);

    HRESULT ListMediaTypes(CMediaTypes& list) override;
    HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    LONG GetSampleBufferSize() const override;
    void WriteKind(std::wostream& out) const override;

    // 10,000,000 / rate rounded to a single and truncated, or 0 without a frame rate.
    static LONGLONG FrameDuration(double rate);

protected:
    HRESULT FillSample(const Block* pNext, IMediaSample* pSample) override;

private:
    VideoStream(VideoTrack* pTrack, bool mpeg2, std::vector<BYTE> sequenceHeader);
    // The sequence header of an MPEG-2 track, from its CodecPrivate or its first frame; empty
    // when neither has one.
    static std::vector<BYTE> SequenceHeader(const VideoTrack* pTrack);

    bool m_bMpeg2;
    std::vector<BYTE> m_sequenceHeader; // MPEG-2 only
};

} // namespace MkvParser
