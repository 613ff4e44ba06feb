#include "mux/mkvstreamaudio.h"

#include "matroska/mkvids.h"
#include "mux/mkvcontext.h"

#include <algorithm>
#include <cstring>

namespace Plaitor {

MkvStreamAudio::MkvStreamAudio(MkvContext& context, const BYTE* pb, ULONG cb)
    : MkvStream(context, CheckFormat(pb, cb)), m_wfx{}, m_format{}, m_cbFormat(0)
{
    if (pb) {
        m_cbFormat = std::min<ULONG>(cb, sizeof m_format);
        std::memcpy(m_format, pb, m_cbFormat);
        std::memcpy(&m_wfx, m_format, std::min<std::size_t>(m_cbFormat, sizeof m_wfx));
    }
}

MkvStreamAudio::MkvStreamAudio(MkvContext& context, HRESULT hrFormat)
    : MkvStream(context, hrFormat), m_wfx{}, m_format{}, m_cbFormat(0)
{
}

MkvStreamAudio::~MkvStreamAudio()
{
    ReleaseFrames();
}

HRESULT MkvStreamAudio::CheckFormat(const BYTE* pb, ULONG cb)
{
    if (!pb || cb < 16)
        return VFW_E_TYPE_NOT_ACCEPTED;
    WAVEFORMATEX wfx{};
    std::memcpy(&wfx, pb, std::min<std::size_t>(cb, sizeof wfx));
    if (wfx.nChannels < 1 || wfx.nSamplesPerSec == 0)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

void MkvStreamAudio::ReleaseFrames()
{
    while (!m_aframes.empty()) {
        AudioFrame* f = m_aframes.front();
        m_aframes.pop_front();
        f->Release();
    }
}

StreamEnd MkvStreamAudio::EndInput()
{
    return m_context.EOSAudio();
}

void MkvStreamAudio::FlushInput()
{
    m_context.FlushAudio();
}

bool MkvStreamAudio::Wait()
{
    return m_context.WaitAudio();
}

void MkvStreamAudio::WriteTrackType()
{
    EbmlIO::File& f = GetFile();
    f.WriteID1(MkvId::TrackType);
    f.WriteSize1(1);
    f.Write1(2);
}

void MkvStreamAudio::WriteSettings()
{
    // A format this track refuses gets no Audio element; its Receive reports the error.
    if (FAILED(m_hrFormat))
        return;
    EbmlIO::File& f = GetFile();
    f.WriteID1(MkvId::Audio);
    const EbmlIO::Master audio = f.BeginMaster(2);
    f.WriteID1(MkvId::SamplingFrequency);
    f.WriteSize1(4);
    f.WriteFloat(static_cast<float>(m_wfx.nSamplesPerSec));
    f.WriteID1(MkvId::Channels);
    f.WriteSize1(2);
    f.Write2(m_wfx.nChannels);
    f.EndMaster(audio);
}

void MkvStreamAudio::AudioFrame::Write(EbmlIO::File& file, ULONG cluster_timecode_ms)
{
    WriteBlock(file, cluster_timecode_ms, MkvId::Block, 0x00, 0);
}

} // namespace Plaitor
