// Audio track streams, each with a WAVEFORMATEX of the track's channels and rate:
//   "A_AC3"                      MEDIASUBTYPE_DOLBY_AC3, tag 0
//   "A_DTS"                      MEDIASUBTYPE_DTS, WAVE_FORMAT_DVD_DTS
//   "A_MPEG/L1", "A_MPEG/L2"     MEDIASUBTYPE_MPEG1AudioPayload (32 kHz and above) or
//                                MEDIASUBTYPE_MPEG2_AUDIO (the lower rates), WAVE_FORMAT_MPEG
//   "A_MPEG/L3"                  MEDIASUBTYPE_MP3, WAVE_FORMAT_MPEGLAYER3
//   "A_PCM/INT/LIT"              MEDIASUBTYPE_PCM (little-endian; 8 bits unsigned, more signed),
//                                WAVE_FORMAT_PCM with the bits of the track's BitDepth rounded up
//                                to whole bytes (20 bits come as 24, the value in the high bits)
//   "A_PCM/INT/BIG"              MEDIASUBTYPE_PCM_BIGENDIAN (signed), likewise
// the same types the platform's demultiplexer gives the same kinds, where it has them. Samples
// are never sync points; each carries its start and, when the next block of the track is later,
// that block's time as its stop. A lace frame without a time of its own carries neither, and the
// frame before it no stop.
#pragma once

#include "parser/mkvparserstream.h"

namespace MkvParser {

class AudioStream : public Stream {
public:
    enum class Codec { Ac3, Dts, MpegL1, MpegL2, MpegL3, PcmLittle, PcmBig };

    // A stream for a track of one of the codecs above (codec identifier in any letter case)
    // whose settings (Matroska's defaults where it has none: 8000 Hz, 1 channel) make a usable
    // type: AC-3 at 48000, 44100 or 32000 Hz and 1..64 channels; the
    // others at a whole rate of 1..384000 Hz and 1..8 channels, PCM with a bit depth of 1..32. Null
    // otherwise: the track gets no pin.
    static AudioStream* Create(AudioTrack* pTrack);
    // Why Create declines the track, as a phrase after "Track <n> (<codec>) " ("is not
    // supported"); null when it takes it.
    static const char* Refusal(const AudioTrack* pTrack);

    HRESULT ListMediaTypes(CMediaTypes& list) override;
    HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    LONG GetSampleBufferSize() const override;
    void WriteKind(std::wostream& out) const override;

    Codec GetCodec() const { return m_codec; }
    // The media subtype the stream offers.
    const GUID& Subtype() const;

protected:
    HRESULT FillSample(const Block* pNext, IMediaSample* pSample) override;

private:
    AudioStream(AudioTrack* pTrack, Codec codec);

    Codec m_codec;
};

} // namespace MkvParser
