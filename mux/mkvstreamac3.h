// The AC-3 audio track: samples' bytes go through the AC-3 parser, which cuts whole sync
// frames. A frame that starts a stamped sample takes the sample's time; the others follow the
// frame before them by one frame's duration, so a gap in the stamps (a cell without sound)
// stays a gap. A frame whose check sum fails (damage) is left out; one whose stamp would make
// it overlap the frame before follows that frame instead, unless the stamps keep saying so. Each frame becomes a BlockGroup with one Block.
#pragma once

#include "mux/ac3parser.h"
#include "mux/mkvstreamaudio.h"

#include <memory>
#include <vector>

namespace Plaitor {

class MkvStreamAudioAc3 : public MkvStreamAudio {
public:
    class Ac3Frame : public AudioFrame {
    public:
        Ac3Frame(MkvStream& stream, std::unique_ptr<Ac3Parser::Frame> frame, ULONG timecode_ms);

        ULONG GetTimecode() const override { return m_timecode_ms; }
        const BYTE* GetData() const override { return m_frame->m_buf.get(); }
        ULONG GetSize() const override { return m_frame->m_buflen; }

    private:
        std::unique_ptr<Ac3Parser::Frame> m_frame;
        ULONG m_timecode_ms;
    };

    MkvStreamAudioAc3(MkvContext& context, const BYTE* pb, ULONG cb);

    // True when the frame's length is its header's and its CRC checks out.
    static bool FrameIntact(const BYTE* p, ULONG n);

protected:
    HRESULT OnReceive(IMediaSample* pSample, const BYTE* p, LONG len) override;
    void OnDrain() override;
    void WriteName() override;
    void WriteCodecID() override;
    void WriteCodecName() override;

private:
    void TakeFrames(bool draining);
    void Emit(std::unique_ptr<Ac3Parser::Frame> f, REFERENCE_TIME t);

    Ac3Parser m_parser;
    SampleStamps m_stamps;
    std::int64_t m_fed;
    bool m_haveLast = false;
    REFERENCE_TIME m_last = 0; // time of the last frame handed on (100 ns)
    int m_overlapRun = 0;      // stamps in a row that overlapped the frame before
    // Frames before the first stamp, timed back from it once it comes.
    std::vector<std::unique_ptr<Ac3Parser::Frame>> m_leading;
};

} // namespace Plaitor
