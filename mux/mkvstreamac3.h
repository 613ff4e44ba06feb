// The AC-3 audio track: samples' bytes go through the AC-3 parser, which cuts whole sync
// frames and stamps them 32 ms apart from 0; the track's start offset moves them to the time
// stamp of the sample in which the first frame begins. Each frame becomes a BlockGroup with
// one Block.
#pragma once

#include "mux/ac3parser.h"
#include "mux/mkvstreamaudio.h"

#include <memory>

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

    const StartOffset& GetStartOffset() const { return m_start; }

protected:
    HRESULT OnReceive(IMediaSample* pSample, const BYTE* p, LONG len) override;
    void OnDrain() override;
    void WriteName() override;
    void WriteCodecID() override;
    void WriteCodecName() override;

private:
    void TakeFrames();

    Ac3Parser m_parser;
    StartOffset m_start;
    std::int64_t m_fed;
};

} // namespace Plaitor
