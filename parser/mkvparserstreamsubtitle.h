// The VobSub subtitle track stream ("S_VOBSUB"): DVD subpictures, one whole subpicture unit a
// sample, offered as MEDIATYPE_DVD_ENCRYPTED_PACK / MEDIASUBTYPE_DVD_SUBPICTURE (the types of the
// platform demultiplexer's subpicture pins) with FORMAT_VobSubIndex: the format block is the
// track's CodecPrivate, the text of the VobSub index header (picture size, palette), as it
// stands. Every sample is a sync point; it starts at its block's time and, when the block group
// gives a BlockDuration, stops that much later, else it carries no stop.
#pragma once

#include "parser/mkvparserstream.h"

namespace MkvParser {

class SubtitleStream : public Stream {
public:
    // A stream for a VobSub track (any letter case); null otherwise: the track gets no pin.
    static SubtitleStream* Create(SubtitleTrack* pTrack);
    // Why Create declines the track, as a phrase after "Track <n> (<codec>) "; null when it
    // takes it.
    static const char* Refusal(const SubtitleTrack* pTrack);

    HRESULT ListMediaTypes(CMediaTypes& list) override;
    HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    LONG GetSampleBufferSize() const override;
    // "Subtitle".
    void WriteKind(std::wostream& out) const override;

protected:
    HRESULT FillSample(const Block* pNext, IMediaSample* pSample) override;

private:
    explicit SubtitleStream(SubtitleTrack* pTrack);
};

} // namespace MkvParser
