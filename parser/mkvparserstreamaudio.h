// The AC-3 track stream ("A_AC3"): a WAVEFORMATEX with tag 0. Samples are never sync points;
// each carries its start and, when the next block of the track is later, that block's time as
// its stop. A lace frame without a time of its own carries neither, and the frame before it no
// stop.
#pragma once

#include "parser/mkvparserstream.h"

namespace MkvParser {

class AudioStream : public Stream {
public:
    // A stream for an AC-3 track (any letter case) of 48000, 44100 or 32000 Hz and 1..64
    // channels; null otherwise: the track gets no pin.
    static AudioStream* Create(AudioTrack* pTrack);
    // Why Create declines the track, as a phrase after "Track <n> (<codec>) " ("is not
    // supported"); null when it takes it.
    static const char* Refusal(const AudioTrack* pTrack);

    HRESULT ListMediaTypes(CMediaTypes& list) override;
    HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    LONG GetSampleBufferSize() const override;
    void WriteKind(std::wostream& out) const override;

protected:
    HRESULT FillSample(const Block* pNext, IMediaSample* pSample) override;

private:
    explicit AudioStream(AudioTrack* pTrack);
};

} // namespace MkvParser
