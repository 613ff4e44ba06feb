#include "mux/mkvstreamsync.h"

#include "matroska/mkvids.h"
#include "mux/mkvcontext.h"

namespace Plaitor {

MkvStreamAudioSync::SyncFrame::SyncFrame(MkvStream& stream, SyncFramer::Frame&& frame, ULONG timecode_ms)
    : AudioFrame(stream), m_frame(std::move(frame)), m_timecode_ms(timecode_ms)
{
}

MkvStreamAudioSync::MkvStreamAudioSync(MkvContext& context, SyncFormat format, int layer, const BYTE* pb, ULONG cb)
    : MkvStreamAudio(context, pb, cb), m_format(format), m_layer(layer >= 1 && layer <= 3 ? layer : 2), m_framer(format)
{
}

HRESULT MkvStreamAudioSync::OnReceive(IMediaSample* pSample, const BYTE* p, LONG len)
{
    if (len > 0) {
        m_start.OnSample(m_fed, len, pSample);
        m_framer.Enqueue(p, static_cast<std::size_t>(len));
        m_fed += len;
    }
    TakeFrames();
    return S_OK;
}

void MkvStreamAudioSync::TakeFrames()
{
    SyncFramer::Frame f;
    while (m_framer.Dequeue(&f)) {
        // An MPEG audio frame of another layer than the track's would not decode as this track.
        if (m_format == SyncFormat::MpegAudio && f.header.layer != m_layer)
            continue;
        if (!m_start.IsDecided())
            m_start.Decide(f.streamOffset, f.timecode_ms);
        const ULONG tc = m_start.Apply(f.timecode_ms);
        m_context.WriteAudio(this, new SyncFrame(*this, std::move(f), tc));
    }
}

void MkvStreamAudioSync::OnDrain()
{
    m_framer.SetEOS();
    TakeFrames();
}

void MkvStreamAudioSync::WriteName()
{
    GetFile().WriteID2(MkvId::Name);
    GetFile().WriteUTF8(m_format == SyncFormat::Dts ? L"DTS audio stream" : L"MPEG audio stream");
}

void MkvStreamAudioSync::WriteCodecID()
{
    static const char* const kMpeg[3] = {"A_MPEG/L1", "A_MPEG/L2", "A_MPEG/L3"};
    GetFile().WriteID1(MkvId::CodecID);
    GetFile().WriteString(m_format == SyncFormat::Dts ? "A_DTS" : kMpeg[m_layer - 1]);
}

void MkvStreamAudioSync::WriteCodecName()
{
    static const wchar_t* const kMpeg[3] = {L"MPEG audio layer I", L"MPEG audio layer II", L"MPEG audio layer III"};
    GetFile().WriteID3(MkvId::CodecName);
    GetFile().WriteUTF8(m_format == SyncFormat::Dts ? L"DTS" : kMpeg[m_layer - 1]);
}

} // namespace Plaitor
