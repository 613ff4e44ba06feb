// The audio half of the stream family: the queue of audio frames waiting for their cluster
// (owned) and the first bytes of the connection's WAVEFORMATEX, which give the track's
// sampling frequency and channel count.
#pragma once

#include "mux/mkvstream.h"

#include <deque>

namespace Plaitor {

class MkvStreamAudio : public MkvStream {
public:
    class AudioFrame : public Frame {
    public:
        // A BlockGroup holding one Block with flags 0.
        void Write(EbmlIO::File& file, ULONG cluster_timecode_ms) override;

    protected:
        explicit AudioFrame(MkvStream& stream) : Frame(stream) {}
    };

    using frames_t = std::deque<AudioFrame*>;

    // pb, cb: the connection's format block (a WAVEFORMATEX); its first 40 bytes are kept.
    MkvStreamAudio(MkvContext& context, const BYTE* pb, ULONG cb);
    ~MkvStreamAudio() override;

    bool Wait() override;

    frames_t& GetFrames() { return m_aframes; }

    // S_OK when the format block holds a usable WAVEFORMATEX (at least 16 bytes, 1 channel or
    // more, a sample rate above 0), else VFW_E_TYPE_NOT_ACCEPTED.
    static HRESULT CheckFormat(const BYTE* pb, ULONG cb);

protected:
    // A track of the non-video kind whose connection carries no WAVEFORMATEX (subpictures):
    // hrFormat says whether it can make a track; no Audio element is written.
    MkvStreamAudio(MkvContext& context, HRESULT hrFormat);

    StreamEnd EndInput() override;
    void FlushInput() override;
    void WriteTrackType() override;
    // The Audio element: SamplingFrequency and Channels from the WAVEFORMATEX.
    void WriteSettings() override;
    void ReleaseFrames();

    WAVEFORMATEX m_wfx;
    frames_t m_aframes;

private:
    BYTE m_format[40];
    ULONG m_cbFormat;
};

} // namespace Plaitor
