// The DTS and MPEG audio tracks (A_DTS; A_MPEG/L1, A_MPEG/L2, A_MPEG/L3): samples' bytes go
// through the sync framer, which cuts whole frames, each timed on the sound tracks' time line
// (MkvStreamAudio) with the duration its header gives. An MPEG audio frame of another layer than
// the track's would not decode as this track and is left out as damage. Each frame becomes a
// BlockGroup with one Block.
#pragma once

#include "mux/mkvstreamaudio.h"
#include "mux/syncframer.h"

namespace Plaitor {

class MkvStreamAudioSync : public MkvStreamAudio {
public:
    class SyncFrame : public TimedFrame {
    public:
        SyncFrame(MkvStream& stream, SyncFramer::Frame&& frame);

        const BYTE* GetData() const override { return m_frame.data.data(); }
        ULONG GetSize() const override { return static_cast<ULONG>(m_frame.data.size()); }

    private:
        SyncFramer::Frame m_frame;
    };

    // layer: for MPEG audio the layer the connection names (1 to 3); unused for DTS.
    MkvStreamAudioSync(MkvContext& context, SyncFormat format, int layer, const BYTE* pb, ULONG cb);

protected:
    HRESULT OnReceive(IMediaSample* pSample, const BYTE* p, LONG len) override;
    void OnDrain() override;
    void OnInputQuiet() override;
    void WriteName() override;
    void WriteCodecID() override;
    void WriteCodecName() override;

private:
    void TakeFrames();

    SyncFormat m_format;
    int m_layer;
    SyncFramer m_framer;
};

} // namespace Plaitor
