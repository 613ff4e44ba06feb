#include "mux/mkvstreamac3.h"

#include "matroska/mkvids.h"
#include "mux/mkvcontext.h"

#include <algorithm>
#include <array>

namespace Plaitor {

MkvStreamAudioAc3::Ac3Frame::Ac3Frame(MkvStream& stream, std::unique_ptr<Ac3Parser::Frame> frame)
    : TimedFrame(stream), m_buf(std::move(frame->m_buf))
{
}

MkvStreamAudioAc3::MkvStreamAudioAc3(MkvContext& context, const BYTE* pb, ULONG cb) : MkvStreamAudio(context, pb, cb) {}

namespace {

// 1536 samples at 48 kHz, the only rate the parser takes.
constexpr REFERENCE_TIME kFrameDuration = 320000;

// CRC-16 with the polynomial x^16 + x^15 + x^2 + 1, most significant bit first: every byte of
// the sound passes here, so it takes eight bytes a step. Table k holds the CRC of a byte
// followed by k zero bytes; the CRC being linear, a step is the XOR of its eight bytes' entries.
using Crc16Tables = std::array<std::array<std::uint16_t, 256>, 8>;

constexpr Crc16Tables MakeCrc16Tables()
{
    Crc16Tables t{};
    for (unsigned b = 0; b < 256; ++b) {
        std::uint16_t crc = static_cast<std::uint16_t>(b << 8);
        for (int k = 0; k < 8; ++k)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
        t[0][b] = crc;
    }
    for (unsigned k = 1; k < 8; ++k)
        for (unsigned b = 0; b < 256; ++b)
            t[k][b] = static_cast<std::uint16_t>((t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 8]);
    return t;
}
constexpr Crc16Tables kCrc16 = MakeCrc16Tables();

std::uint16_t Crc16(const BYTE* p, ULONG n)
{
    std::uint16_t crc = 0;
    for (; n >= 8; n -= 8, p += 8)
        crc = static_cast<std::uint16_t>(kCrc16[7][(crc >> 8) ^ p[0]] ^ kCrc16[6][(crc & 0xFF) ^ p[1]] ^
                                         kCrc16[5][p[2]] ^ kCrc16[4][p[3]] ^ kCrc16[3][p[4]] ^ kCrc16[2][p[5]] ^
                                         kCrc16[1][p[6]] ^ kCrc16[0][p[7]]);
    for (; n > 0; --n, ++p)
        crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16[0][(crc >> 8) ^ *p]);
    return crc;
}

} // namespace

bool MkvStreamAudioAc3::FrameIntact(const BYTE* p, ULONG n)
{
    if (n < 6 || p[0] != 0x0B || p[1] != 0x77)
        return false;
    const std::uint32_t len = Ac3Parser::FrameLength48k(p[4] & 0x3F);
    // The check word at the end makes the CRC of everything after the sync word 0.
    return len == n && Crc16(p + 2, n - 2) == 0;
}

HRESULT MkvStreamAudioAc3::OnReceive(IMediaSample* pSample, const BYTE* p, LONG len)
{
    if (len > 0) {
        OnSampleBytes(pSample, len);
        m_parser.Enqueue(p, static_cast<std::uint32_t>(len));
    }
    TakeFrames();
    return S_OK;
}

void MkvStreamAudioAc3::TakeFrames()
{
    while (std::unique_ptr<Ac3Parser::Frame> f = m_parser.Dequeue()) {
        if (f->m_buf.empty())
            continue;
        const std::int64_t begin = f->m_streamOffset;
        const ULONG length = static_cast<ULONG>(f->m_buf.size());
        const bool intact = FrameIntact(f->m_buf.data(), length);
        PlaceFrame(std::make_unique<Ac3Frame>(*this, std::move(f)), begin, length, kFrameDuration, intact);
    }
}

void MkvStreamAudioAc3::OnInputQuiet()
{
    m_parser.TakeWholeFrame();
    TakeFrames();
}

void MkvStreamAudioAc3::OnDrain()
{
    m_parser.SetEOS();
    TakeFrames();
    EndPlacing();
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
