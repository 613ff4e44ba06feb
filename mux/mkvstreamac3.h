// The AC-3 audio track: samples' bytes go through the AC-3 parser, which cuts whole sync
// frames, timed on the sound tracks' time line (MkvStreamAudio). A frame whose check sum fails
// (damage) is left out. Each frame becomes a BlockGroup with one Block.
#pragma once

#include "mux/ac3parser.h"
#include "mux/mkvstreamaudio.h"

#include <memory>
#include <vector>

namespace Plaitor {

class MkvStreamAudioAc3 : public MkvStreamAudio {
public:
    class Ac3Frame : public TimedFrame {
    public:
        Ac3Frame(MkvStream& stream, std::unique_ptr<Ac3Parser::Frame> frame);

        const BYTE* GetData() const override { return m_buf.data(); }
        ULONG GetSize() const override { return static_cast<ULONG>(m_buf.size()); }

    private:
        // The parser's buffer, taken over: the bytes are never copied again.
        std::vector<uint8_t> m_buf;
    };

    MkvStreamAudioAc3(MkvContext& context, const BYTE* pb, ULONG cb);

    // True when the frame's length is its header's and its CRC checks out.
    static bool FrameIntact(const BYTE* p, ULONG n);

protected:
    HRESULT OnReceive(IMediaSample* pSample, const BYTE* p, LONG len) override;
    void OnDrain() override;
    void OnInputQuiet() override;
    void WriteName() override;
    void WriteCodecID() override;
    void WriteCodecName() override;

private:
    void TakeFrames();

    Ac3Parser m_parser;
};

} // namespace Plaitor
