/*
 * Turns DVD LPCM input into PCM frames for the sound track. Each sample's bytes go through Feed,
 * which finds group boundaries, to AddGroups, which unpacks them into m_frame and calls EmitFrame
 * once the frame is full. Positions and lengths handed to PlaceFrame count input bytes, not
 * unpacked ones, so m_cut must advance by exactly what was consumed. A quiet input or the drain
 * cuts a frame early.
 */
#include "mux/mkvstreamlpcm.h"

#include <algorithm>
#include <cstring>

#include "matroska/mkvids.h"
#include "mux/mkvcontext.h"

namespace Plaitor {

namespace {

WAVEFORMATEX ReadFormat(const BYTE* pb, ULONG cb)
{
    // Fields beyond a short block stay zero.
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
    // 16 bytes reach just past wBitsPerSample; cbSize is not needed.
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
    // A refused format leaves the initial layout: 16-bit stereo, 8-byte groups, 240 groups to a
    // frame.
    if (SUCCEEDED(CheckLpcmFormat(pb, cb))) {
        const WAVEFORMATEX wfx = ReadFormat(pb, cb);
        m_bits = wfx.wBitsPerSample;
        m_channels = wfx.nChannels;
        // Multiplying before dividing keeps this exact: one 20-bit channel gives 2 * 1 * 20 / 8 =
        // 5 bytes. The largest accepted format gives 48, the size of m_partial.
        m_groupBytes = static_cast<std::size_t>(2 * m_channels * m_bits / 8);
        m_frameGroups = wfx.nSamplesPerSec / 100 / 2;
        // Input bytes per second: 48 kHz 16-bit stereo gives 24000 * 8 = 192000.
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
        // The low bits start after the 2-byte high parts of all n samples.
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
        Feed(p, static_cast<std::size_t>(len));
    }
    return S_OK;
}

void MkvStreamAudioLpcm::Feed(const BYTE* p, std::size_t n)
{
    while (n > 0) {
        // Once a group is begun it must be completed from m_partial before groups are taken
        // directly from p again.
        if (m_partialLen > 0 || n < m_groupBytes) {
            const std::size_t k = std::min(n, m_groupBytes - m_partialLen);
            std::memcpy(m_partial + m_partialLen, p, k);
            m_partialLen += k;
            p += k;
            n -= k;
            if (m_partialLen == m_groupBytes) {
                m_partialLen = 0;
                AddGroups(m_partial, 1);
            }
            continue;
        }
        // Never more than the frame has room for, since AddGroups tests for an exact fill. The
        // room is at least one group, because a full frame is emitted at once, so the loop
        // advances.
        const std::size_t groups = std::min(n / m_groupBytes, m_frameGroups - m_groupsIn);
        AddGroups(p, groups);
        p += groups * m_groupBytes;
        n -= groups * m_groupBytes;
    }
}

void MkvStreamAudioLpcm::AddGroups(const BYTE* src, std::size_t groups)
{
    if (m_groupsIn == 0)
        m_frame.reserve(m_frameGroups * static_cast<std::size_t>(2 * m_channels * (m_bits == 16 ? 2 : 3)));
    Unpack(src, groups, m_bits, m_channels, m_frame);
    m_groupsIn += groups;
    if (m_groupsIn == m_frameGroups)
        EmitFrame();
}

void MkvStreamAudioLpcm::EmitFrame()
{
    if (m_groupsIn == 0)
        return;
    const std::int64_t rate = m_wfx.nSamplesPerSec;
    // A group spans two sample times: 240 groups at 48 kHz last 480 * 10000000 / 48000 = 100000
    // units, or 10 ms.
    const REFERENCE_TIME duration = static_cast<REFERENCE_TIME>(m_groupsIn * 2) * 10000000 / rate;
    // Input size: 240 groups of 20-bit stereo count 2400 bytes here, though the frame holds 2880.
    const ULONG length = static_cast<ULONG>(m_groupsIn * m_groupBytes);
    std::vector<BYTE> data = std::move(m_frame);
    m_frame = {};
    m_groupsIn = 0;
    PlaceFrame(std::make_unique<PcmFrame>(*this, std::move(data)), m_cut, length, duration);
    m_cut += static_cast<std::int64_t>(length);
}

void MkvStreamAudioLpcm::OnInputQuiet()
{
    // Bytes of a split group stay in m_partial, uncounted in m_cut, for the next sample to
    // complete.
    EmitFrame();
}

void MkvStreamAudioLpcm::OnDrain()
{
    // The whole groups left make a shorter last frame; a partial group is dropped.
    EmitFrame();
    // The dropped bytes still count as consumed, keeping m_cut level with the input received.
    m_cut += static_cast<std::int64_t>(m_partialLen);
    m_partialLen = 0;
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
