/*
 * Cuts a DTS or MPEG audio byte stream into timed frames and writes the track's naming elements.
 * Receiving, quiet input and draining all end in TakeFrames, which empties the framer and hands
 * each frame to PlaceFrame. Bytes wait in the framer between calls, so a frame need not end with
 * its sample.
 */
#include "mux/mkvstreamsync.h"

#include "matroska/mkvids.h"
#include "mux/mkvcontext.h"

namespace Plaitor {

MkvStreamAudioSync::SyncFrame::SyncFrame(MkvStream& stream, SyncFramer::Frame&& frame)
    : TimedFrame(stream), m_frame(std::move(frame))
{
}

// A layer outside 1 to 3 becomes 2, which keeps m_layer - 1 a valid index into the name tables.
MkvStreamAudioSync::MkvStreamAudioSync(MkvContext& context, SyncFormat format, int layer, const BYTE* pb, ULONG cb)
    : MkvStreamAudio(context, pb, cb), m_format(format), m_layer(layer >= 1 && layer <= 3 ? layer : 2), m_framer(format)
{
}

HRESULT MkvStreamAudioSync::OnReceive(IMediaSample* pSample, const BYTE* p, LONG len)
{
    if (len > 0) {
        OnSampleBytes(pSample, len);
        m_framer.Enqueue(p, static_cast<std::size_t>(len));
    }
    TakeFrames();
    return S_OK;
}

void MkvStreamAudioSync::TakeFrames()
{
    SyncFramer::Frame f;
    while (m_framer.Dequeue(&f)) {
        // Offset, length and duration are read out first, because the move in the PlaceFrame call
        // takes f's contents.
        const std::int64_t begin = f.streamOffset;
        const ULONG length = static_cast<ULONG>(f.data.size());
        // In 100 ns units, rounded down: 1152 samples at 48000 Hz give 240000, or 24 ms.
        const REFERENCE_TIME duration =
            static_cast<REFERENCE_TIME>(f.header.samples) * 10000000 / static_cast<REFERENCE_TIME>(f.header.rate);
        const bool intact = m_format != SyncFormat::MpegAudio || f.header.layer == m_layer;
        PlaceFrame(std::make_unique<SyncFrame>(*this, std::move(f)), begin, length, duration, intact);
    }
}

void MkvStreamAudioSync::OnInputQuiet()
{
    m_framer.TakeWholeFrames();
    TakeFrames();
}

void MkvStreamAudioSync::OnDrain()
{
    // The end is signalled before the last TakeFrames, and EndPlacing follows once those frames
    // are placed.
    m_framer.SetEOS();
    TakeFrames();
    EndPlacing();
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
