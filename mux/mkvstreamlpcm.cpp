#include "mux/mkvstreamlpcm.h"

#include <algorithm>
#include <cstring>

#include "matroska/mkvids.h"
#include "mux/mkvcontext.h"

namespace Plaitor {

namespace {

WAVEFORMATEX ReadFormat(const BYTE* pb, ULONG cb)
{
    WAVEFORMATEX wfx{};
    if (pb)
        std::memcpy(&wfx, pb, std::min<std::size_t>(cb, sizeof wfx));
    return wfx;
}

} // namespace

MkvStreamAudioLpcm::PcmFrame::PcmFrame(MkvStream& stream, std::vector<BYTE>&& data)
    : TimedFrame(stream), m_data(std::move(data))
{
}

HRESULT MkvStreamAudioLpcm::CheckLpcmFormat(const BYTE* pb, ULONG cb)
{
    if (!pb || cb < 16)
        return VFW_E_TYPE_NOT_ACCEPTED;
    const WAVEFORMATEX wfx = ReadFormat(pb, cb);
    const bool bits = wfx.wBitsPerSample == 16 || wfx.wBitsPerSample == 20 || wfx.wBitsPerSample == 24;
    const bool rate = wfx.nSamplesPerSec == 48000 || wfx.nSamplesPerSec == 96000;
    return bits && rate && wfx.nChannels >= 1 && wfx.nChannels <= 8 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

MkvStreamAudioLpcm::MkvStreamAudioLpcm(MkvContext& context, const BYTE* pb, ULONG cb)
    : MkvStreamAudio(context, pb, cb), m_bits(16), m_channels(2), m_groupBytes(8), m_frameGroups(240)
{
    if (SUCCEEDED(CheckLpcmFormat(pb, cb))) {
        const WAVEFORMATEX wfx = ReadFormat(pb, cb);
        m_bits = wfx.wBitsPerSample;
        m_channels = wfx.nChannels;
        m_groupBytes = static_cast<std::size_t>(2 * m_channels * m_bits / 8);
        m_frameGroups = wfx.nSamplesPerSec / 100 / 2;
        SetStampedAtFirstByte(static_cast<std::int64_t>(wfx.nSamplesPerSec / 2) * static_cast<std::int64_t>(m_groupBytes));
    }
}

void MkvStreamAudioLpcm::Unpack(const BYTE* src, std::size_t groups, int bits, int channels, std::vector<BYTE>& dst)
{
    const std::size_t n = static_cast<std::size_t>(2 * channels); // samples in a group
    if (bits == 16) {
        dst.insert(dst.end(), src, src + groups * n * 2);
        return;
    }
    const std::size_t groupBytes = n * static_cast<std::size_t>(bits) / 8;
    dst.reserve(dst.size() + groups * n * 3);
    for (std::size_t g = 0; g < groups; ++g, src += groupBytes) {
        const BYTE* low = src + 2 * n;
        for (std::size_t i = 0; i < n; ++i) {
            dst.push_back(src[2 * i]);
            dst.push_back(src[2 * i + 1]);
            if (bits == 24)
                dst.push_back(low[i]);
            else // two 4-bit parts a byte, the earlier sample's in the high half
                dst.push_back(static_cast<BYTE>(i % 2 == 0 ? low[i / 2] & 0xF0 : (low[i / 2] << 4) & 0xF0));
        }
    }
}

HRESULT MkvStreamAudioLpcm::OnReceive(IMediaSample* pSample, const BYTE* p, LONG len)
{
    if (len > 0) {
        OnSampleBytes(pSample, len);
        m_pending.insert(m_pending.end(), p, p + len);
    }
    TakeFrames(false);
    return S_OK;
}

void MkvStreamAudioLpcm::TakeFrames(bool last)
{
    const std::size_t frameBytes = m_frameGroups * m_groupBytes;
    const std::int64_t rate = m_wfx.nSamplesPerSec;
    std::size_t used = 0;
    while (m_pending.size() - used >= (last ? m_groupBytes : frameBytes)) {
        const std::size_t groups = std::min(m_frameGroups, (m_pending.size() - used) / m_groupBytes);
        std::vector<BYTE> data;
        Unpack(m_pending.data() + used, groups, m_bits, m_channels, data);
        const REFERENCE_TIME duration = static_cast<REFERENCE_TIME>(groups * 2) * 10000000 / rate;
        const ULONG length = static_cast<ULONG>(groups * m_groupBytes);
        PlaceFrame(std::make_unique<PcmFrame>(*this, std::move(data)), m_cut, length, duration);
        used += groups * m_groupBytes;
        m_cut += static_cast<std::int64_t>(length);
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(used));
    if (last) {
        m_cut += static_cast<std::int64_t>(m_pending.size());
        m_pending.clear();
    }
}

void MkvStreamAudioLpcm::OnDrain()
{
    TakeFrames(true);
    EndPlacing();
}

void MkvStreamAudioLpcm::WriteName()
{
    GetFile().WriteID2(MkvId::Name);
    GetFile().WriteUTF8(L"LPCM audio stream");
}

void MkvStreamAudioLpcm::WriteCodecID()
{
    GetFile().WriteID1(MkvId::CodecID);
    GetFile().WriteString("A_PCM/INT/BIG");
}

void MkvStreamAudioLpcm::WriteCodecName()
{
    GetFile().WriteID3(MkvId::CodecName);
    GetFile().WriteUTF8(L"PCM");
}

} // namespace Plaitor
