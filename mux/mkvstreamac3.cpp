#include "mux/mkvstreamac3.h"

#include "matroska/mkvids.h"
#include "mux/mkvcontext.h"

#include <algorithm>
#include <array>

namespace Plaitor {

MkvStreamAudioAc3::Ac3Frame::Ac3Frame(MkvStream& stream, std::unique_ptr<Ac3Parser::Frame> frame, ULONG timecode_ms)
    : AudioFrame(stream), m_frame(std::move(frame)), m_timecode_ms(timecode_ms)
{
}

MkvStreamAudioAc3::MkvStreamAudioAc3(MkvContext& context, const BYTE* pb, ULONG cb)
    : MkvStreamAudio(context, pb, cb), m_fed(0)
{
}

namespace {

// 1536 samples at 48 kHz, the only rate the parser takes.
constexpr REFERENCE_TIME kFrameDuration = 320000;
// A stamp up to this much before the end of the frame before it is taken as that end.
constexpr REFERENCE_TIME kOverlapSlack = 20000;
// Stamps in a row that overlap the sound before them before they are believed.
constexpr int kOverlapRun = 3;
// Frames held for a first stamp at most; beyond it the track starts at 0.
constexpr std::size_t kMaxLeading = 64;

std::int64_t Ms(REFERENCE_TIME t)
{
    return t <= 0 ? 0 : std::min<std::int64_t>(t / 10000, 0x7FFFFFFF);
}

// CRC-16 with the polynomial x^16 + x^15 + x^2 + 1, most significant bit first, a byte at a
// time through a table: every byte of the sound passes here.
constexpr std::array<std::uint16_t, 256> MakeCrc16Table()
{
    std::array<std::uint16_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        std::uint16_t crc = static_cast<std::uint16_t>(b << 8);
        for (int k = 0; k < 8; ++k)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
        t[b] = crc;
    }
    return t;
}
constexpr std::array<std::uint16_t, 256> kCrc16Table = MakeCrc16Table();

std::uint16_t Crc16(const BYTE* p, ULONG n)
{
    std::uint16_t crc = 0;
    for (ULONG i = 0; i < n; ++i)
        crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16Table[(crc >> 8) ^ p[i]]);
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
        m_stamps.OnSample(m_fed, len, pSample);
        m_parser.Enqueue(p, static_cast<std::uint32_t>(len));
        m_fed += len;
    }
    TakeFrames(false);
    return S_OK;
}

void MkvStreamAudioAc3::TakeFrames(bool draining)
{
    while (std::unique_ptr<Ac3Parser::Frame> f = m_parser.Dequeue()) {
        if (f->m_buflen == 0 || !f->m_buf)
            continue;
        REFERENCE_TIME stamp = 0;
        std::int64_t into = 0;
        const bool stamped = m_stamps.Take(f->m_streamOffset, &stamp, &into);
        // The stamp is the first frame's to start in the sample; when the frames before this
        // one there were lost (cut into a damaged frame), it is theirs, so many frames earlier.
        if (stamped && into >= static_cast<std::int64_t>(f->m_buflen))
            stamp += into / f->m_buflen * kFrameDuration;
        const REFERENCE_TIME next = m_last + kFrameDuration;
        if (!FrameIntact(f->m_buf.get(), f->m_buflen)) {
            m_context.NoteLost(this, 1, Ms(stamped ? stamp : next));
            continue;
        }
        if (stamped && m_haveLast && stamp < next - kOverlapSlack) {
            // Its stamp would make it overlap the sound before it. A stamp or two like that are
            // taken as wrong and the frame follows its predecessor; when the stamps keep saying
            // so, they are right and the frames that cannot be placed are left out until the
            // stamps and the sound before them agree again.
            if (++m_overlapRun < kOverlapRun) {
                Emit(std::move(f), next);
            } else {
                m_context.NoteLost(this, 1, Ms(stamp));
            }
            continue;
        }
        if (stamped)
            m_overlapRun = 0;
        if (stamped) {
            Emit(std::move(f), stamp);
        } else if (m_haveLast) {
            Emit(std::move(f), next);
        } else {
            m_leading.push_back(std::move(f));
            if (m_leading.size() > kMaxLeading)
                Emit(nullptr, static_cast<REFERENCE_TIME>(m_leading.size()) * kFrameDuration);
        }
    }
    if (draining && !m_leading.empty())
        Emit(nullptr, static_cast<REFERENCE_TIME>(m_leading.size()) * kFrameDuration);
}

// Hands on f at t, after any frames still waiting for a first stamp, timed back from t. A null
// f only hands those on, the last of them ending at t.
void MkvStreamAudioAc3::Emit(std::unique_ptr<Ac3Parser::Frame> f, REFERENCE_TIME t)
{
    const REFERENCE_TIME n = static_cast<REFERENCE_TIME>(m_leading.size());
    for (REFERENCE_TIME i = 0; i < n; ++i) {
        const REFERENCE_TIME lt = std::max<REFERENCE_TIME>(0, t - (n - i) * kFrameDuration);
        m_haveLast = true;
        m_last = lt;
        m_context.NoteFrame(this, Ms(lt), 32);
        m_context.WriteAudio(this, new Ac3Frame(*this, std::move(m_leading[static_cast<std::size_t>(i)]),
                                                static_cast<ULONG>(Ms(lt))));
    }
    m_leading.clear();
    if (!f)
        return;
    m_haveLast = true;
    m_last = t;
    m_context.NoteFrame(this, Ms(t), 32);
    m_context.WriteAudio(this, new Ac3Frame(*this, std::move(f), static_cast<ULONG>(Ms(t))));
}

void MkvStreamAudioAc3::OnDrain()
{
    m_parser.SetEOS();
    TakeFrames(true);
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
