// The DTS and MPEG audio tracks (A_DTS; A_MPEG/L1, A_MPEG/L2, A_MPEG/L3): samples' bytes go
// through the sync framer, which cuts whole frames and stamps each with the time of the samples
// before it; the track's start offset moves them to the time stamp of the sample in which the
// first frame begins, as on the AC-3 track. Each frame becomes a BlockGroup with one Block.
#pragma once

#include "mux/mkvstreamaudio.h"
#include "mux/syncframer.h"

namespace Plaitor {

class MkvStreamAudioSync : public MkvStreamAudio {
public:
    class SyncFrame : public AudioFrame {
    public:
        SyncFrame(MkvStream& stream, SyncFramer::Frame&& frame, ULONG timecode_ms);

        ULONG GetTimecode() const override { return m_timecode_ms; }
        const BYTE* GetData() const override { return m_frame.data.data(); }
        ULONG GetSize() const override { return static_cast<ULONG>(m_frame.data.size()); }

    private:
        SyncFramer::Frame m_frame;
        ULONG m_timecode_ms;
    };

    // layer: for MPEG audio the layer the connection names (1 to 3); unused for DTS.
    MkvStreamAudioSync(MkvContext& context, SyncFormat format, int layer, const BYTE* pb, ULONG cb);

    const StartOffset& GetStartOffset() const { return m_start; }

protected:
    HRESULT OnReceive(IMediaSample* pSample, const BYTE* p, LONG len) override;
    void OnDrain() override;
    void WriteName() override;
    void WriteCodecID() override;
    void WriteCodecName() override;

private:
    void TakeFrames();

    SyncFormat m_format;
    int m_layer;
    SyncFramer m_framer;
    StartOffset m_start;
    std::int64_t m_fed = 0;
};

} // namespace Plaitor
