#include "mux/mkvstreamac3.h"

#include "matroska/mkvids.h"
#include "mux/mkvcontext.h"

namespace Plaitor {

MkvStreamAudioAc3::Ac3Frame::Ac3Frame(MkvStream& stream, std::unique_ptr<Ac3Parser::Frame> frame, ULONG timecode_ms)
    : AudioFrame(stream), m_frame(std::move(frame)), m_timecode_ms(timecode_ms)
{
}

MkvStreamAudioAc3::MkvStreamAudioAc3(MkvContext& context, const BYTE* pb, ULONG cb)
    : MkvStreamAudio(context, pb, cb), m_fed(0)
{
}

HRESULT MkvStreamAudioAc3::OnReceive(IMediaSample* pSample, const BYTE* p, LONG len)
{
    if (len > 0) {
        m_start.OnSample(m_fed, len, pSample);
        m_parser.Enqueue(p, static_cast<std::uint32_t>(len));
        m_fed += len;
    }
    TakeFrames();
    return S_OK;
}

void MkvStreamAudioAc3::TakeFrames()
{
    while (std::unique_ptr<Ac3Parser::Frame> f = m_parser.Dequeue()) {
        if (f->m_buflen == 0 || !f->m_buf)
            continue;
        if (!m_start.IsDecided())
            m_start.Decide(f->m_streamOffset, f->m_timecode_ms);
        const ULONG tc = m_start.Apply(f->m_timecode_ms);
        m_context.WriteAudio(this, new Ac3Frame(*this, std::move(f), tc));
    }
}

void MkvStreamAudioAc3::OnDrain()
{
    m_parser.SetEOS();
    TakeFrames();
}

void MkvStreamAudioAc3::WriteName()
{
    GetFile().WriteID2(MkvId::Name);
    GetFile().WriteUTF8(L"AC-3 audio stream");
}

void MkvStreamAudioAc3::WriteCodecID()
{
    GetFile().WriteID1(MkvId::CodecID);
    GetFile().WriteString("A_AC3");
}

void MkvStreamAudioAc3::WriteCodecName()
{
    GetFile().WriteID3(MkvId::CodecName);
    GetFile().WriteUTF8(L"AC-3");
}

} // namespace Plaitor
