#include "mux/ac3parser.h"

#include "common/qevassert.h"

#include <algorithm>
#include <cstring>

namespace Plaitor {

namespace {

// 16-bit words per sync frame at 48 kHz, by frmsizecod / 2.
constexpr uint16_t kWords48k[19] = {64,  80,  96,  112, 128, 160, 192,  224,  256, 320,
                                    384, 448, 512, 640, 768, 896, 1024, 1152, 1280};

} // namespace

// Reads bits most significant first over the first `limit` unread bytes. Running past the
// limit is latched instead of asserted: the bits come from input.
class Ac3Parser::BitReader {
public:
    BitReader(const Ac3Parser& p, uint32_t limit) : m_parser(p), m_limit(std::min(limit, p.m_len)) {}

    uint32_t ReadBits(int nBits)
    {
        QEV_ASSERT(nBits >= 0);
        QEV_ASSERT(nBits <= 31);
        uint32_t v = 0;
        for (int i = 0; i < nBits; ++i) {
            if (m_byte >= m_limit) {
                m_overrun = true;
                return 0;
            }
            v = (v << 1) | ((m_parser.At(m_byte) >> m_off) & 1u);
            if (--m_off < 0) {
                ++m_byte;
                m_off = 7;
            }
        }
        return v;
    }

    bool Overrun() const { return m_overrun; }

private:
    const Ac3Parser& m_parser;
    uint32_t m_byte = 0;
    uint32_t m_limit;
    int m_off = 7;
    bool m_overrun = false;
};

Ac3Parser::Ac3Parser() : m_state(&Ac3Parser::SyncState) {}

Ac3Parser::~Ac3Parser() = default;

uint32_t Ac3Parser::FrameLength48k(uint32_t frmsizecod)
{
    return frmsizecod <= 37 ? 2u * kWords48k[frmsizecod / 2] : 0u;
}

void Ac3Parser::Enqueue(const uint8_t* src, uint32_t n)
{
    if (n == 0)
        return;
    QEV_ASSERT(src);
    m_in = src;
    m_inPos = 0;
    m_inLen = n;
    m_len += n;
    Parse();
    KeepTail();
    m_in = nullptr;
    m_inPos = m_inLen = 0;
}

void Ac3Parser::KeepTail()
{
    const uint32_t rest = m_inLen - m_inPos;
    if (rest == 0)
        return;
    uint32_t t = m_tailEnd - m_tailBegin;
    if (t > 0 && m_tailBegin > 0) {
        // Bytes skipped off its front (a resync): the frame to come starts the buffer.
        std::memmove(m_tail.get(), m_tail.get() + m_tailBegin, t);
    }
    m_tailBegin = 0;
    m_tailEnd = t;
    const uint32_t need = t + rest;
    if (m_tailCap < need) {
        // Room for the whole frame that has begun, whose buffer this becomes.
        const uint32_t cap = m_state == &Ac3Parser::FrameState ? std::max(need, m_frame_len) : need;
        auto grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
        if (t > 0)
            std::memcpy(grown.get(), m_tail.get(), t);
        m_tail = std::move(grown);
        m_tailCap = cap;
    }
    std::memcpy(m_tail.get() + t, m_in + m_inPos, rest);
    m_tailEnd = need;
    m_inPos = m_inLen;
}

void Ac3Parser::SetEOS()
{
    m_bEOS = true;
    Parse();
}

void Ac3Parser::TakeWholeFrame()
{
    m_bQuiet = true;
    Parse();
    m_bQuiet = false;
}

std::unique_ptr<Ac3Parser::Frame> Ac3Parser::Dequeue()
{
    if (m_frames.empty())
        return nullptr;
    auto f = std::move(m_frames.front());
    m_frames.pop_front();
    return f;
}

void Ac3Parser::Parse()
{
    while (!(this->*m_state)()) {
    }
}

void Ac3Parser::Consume(uint32_t len)
{
    QEV_ASSERT(len <= m_len);
    m_len -= len;
    m_consumed += len;
    const uint32_t t = m_tailEnd - m_tailBegin;
    if (len < t) {
        m_tailBegin += len;
        return;
    }
    m_tailBegin = m_tailEnd = 0;
    m_inPos += len - t;
    QEV_ASSERT(m_inPos <= m_inLen);
}

void Ac3Parser::CopyOut(uint8_t* dst, uint32_t n) const
{
    QEV_ASSERT(n <= m_len);
    const uint32_t t = std::min(n, m_tailEnd - m_tailBegin);
    if (t > 0)
        std::memcpy(dst, m_tail.get() + m_tailBegin, t);
    if (n > t)
        std::memcpy(dst + t, m_in + m_inPos, n - t);
}

bool Ac3Parser::SyncState()
{
    while (m_len > 1) {
        if (Curr() == 0x0B && Next() == 0x77) {
            m_state = &Ac3Parser::HeaderState;
            return false;
        }
        // Skip to the next candidate in the front span at once rather than byte by byte.
        const uint32_t t = m_tailEnd - m_tailBegin;
        const uint8_t* b = t > 0 ? m_tail.get() + m_tailBegin : m_in + m_inPos;
        const uint32_t here = t > 0 ? t : m_inLen - m_inPos;
        const void* hit = here > 1 ? std::memchr(b + 1, 0x0B, here - 1) : nullptr;
        uint32_t skip = hit ? static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - b) : here;
        skip = std::min(skip, m_len - 1); // keep a last byte that may start a split sync word
        if (skip == 0)
            skip = 1;
        Consume(skip);
        m_skipped += skip;
    }
    return true;
}

bool Ac3Parser::HeaderState()
{
    QEV_ASSERT(m_len >= 2);
    QEV_ASSERT(Curr() == 0x0B);
    QEV_ASSERT(Next() == 0x77);
    if (m_len < 6)
        return true; // bsid is in the sixth byte
    BitReader br(*this, 6);
    const uint32_t sync = br.ReadBits(16);
    QEV_ASSERT(sync == 0x0B77);
    br.ReadBits(16); // crc1
    const uint32_t fscod = br.ReadBits(2);
    const uint32_t frmsizecod = br.ReadBits(6);
    const uint32_t bsid = br.ReadBits(5);
    // Only 48 kHz AC-3 is cut here; bsid 9 and above is another syntax (E-AC-3 and friends).
    if (fscod != 0 || frmsizecod > 37 || bsid > 8) {
        Resync();
        return false;
    }
    m_frame_len = FrameLength48k(frmsizecod);
    m_state = &Ac3Parser::FrameState;
    return false;
}

void Ac3Parser::Resync()
{
    Consume(2);
    m_skipped += 2;
    m_state = &Ac3Parser::SyncState;
}

bool Ac3Parser::FrameState()
{
    QEV_ASSERT(m_len >= 6);
    QEV_ASSERT(Curr() == 0x0B);
    QEV_ASSERT(Next() == 0x77);
    QEV_ASSERT(m_frame_len >= 128 && m_frame_len <= kMaxFrameLen);

    if (m_len >= m_frame_len + 2) {
        // The frame runs up to the next sync word on an even offset at or after its nominal
        // length (which is even); that sync word must start by kMaxFrameLen.
        const uint32_t lastCandidate = std::min(m_len - 1, kMaxFrameLen);
        for (uint32_t off = m_frame_len; off <= lastCandidate; off += 2) {
            if (At(off) != 0x0B)
                continue;
            if (off + 1 == m_len)
                return true;
            if (At(off + 1) == 0x77) {
                if (!CutFrame(off)) {
                    Resync();
                    return false;
                }
                QEV_ASSERT(m_len >= 2 && Curr() == 0x0B && Next() == 0x77);
                m_state = &Ac3Parser::HeaderState;
                return false;
            }
        }
        if (m_len >= kMaxFrameLen + 2) {
            // Lost sync: the data at the front is no frame followed by another.
            Resync();
            return false;
        }
    }
    if ((m_bEOS || m_bQuiet) && m_len >= m_frame_len) {
        // The last frame (for now): no successor ends it. A sync word inside its nominal length means
        // bytes are missing from it (the next frame starts early); otherwise it ends at its
        // nominal length and anything after it is left to the sync search.
        if (m_len >= m_frame_len + 2 && HasSyncWordBefore(m_frame_len)) {
            Resync();
            return false;
        }
        if (!CutFrame(m_frame_len))
            Consume(2);
        m_state = &Ac3Parser::SyncState;
        return false;
    }
    return true;
}

bool Ac3Parser::HasSyncWordBefore(uint32_t limit) const
{
    bool prev0B = false;
    for (uint32_t off = 2; off <= limit && off < m_len; ++off) {
        const uint8_t b = At(off);
        if (prev0B && b == 0x77)
            return true;
        prev0B = b == 0x0B;
    }
    return false;
}

bool Ac3Parser::ValidateHeader(uint32_t len) const
{
    BitReader br(*this, len);
    if (br.ReadBits(16) != 0x0B77)
        return false;
    br.ReadBits(16); // crc1
    if (br.ReadBits(2) != 0)
        return false; // fscod: 48 kHz only
    if (br.ReadBits(6) > 37)
        return false; // frmsizecod
    if (br.ReadBits(5) > 8)
        return false; // bsid
    br.ReadBits(3);   // bsmod
    const uint32_t acmod = br.ReadBits(3);
    if ((acmod & 1) && acmod != 1)
        br.ReadBits(2); // cmixlev
    if (acmod & 4)
        br.ReadBits(2); // surmixlev
    if (acmod == 2)
        br.ReadBits(2); // dsurmod
    br.ReadBits(1);     // lfeon
    for (int ch = 0; ch < (acmod == 0 ? 2 : 1); ++ch) {
        br.ReadBits(5); // dialnorm
        if (br.ReadBits(1))
            br.ReadBits(8); // compr
        if (br.ReadBits(1))
            br.ReadBits(8); // langcod
        if (br.ReadBits(1))
            br.ReadBits(7); // mixlevel, roomtyp
    }
    br.ReadBits(2); // copyrightb, origbs
    if (br.ReadBits(1))
        br.ReadBits(14); // timecod1
    if (br.ReadBits(1))
        br.ReadBits(14); // timecod2
    if (br.ReadBits(1)) {
        const uint32_t addbsil = br.ReadBits(6);
        for (uint32_t i = 0; i <= addbsil; ++i)
            br.ReadBits(8);
    }
    return !br.Overrun();
}

bool Ac3Parser::CutFrame(uint32_t len)
{
    QEV_ASSERT(len >= 6);
    QEV_ASSERT(m_len >= len);
    QEV_ASSERT(Curr() == 0x0B);
    QEV_ASSERT(Next() == 0x77);
    if (!ValidateHeader(len))
        return false;

    auto f = std::make_unique<Frame>();
    f->m_timecode_ms = static_cast<uint32_t>(m_sample_count / 48);
    m_sample_count += 1536;
    f->m_streamOffset = m_consumed;
    f->m_buflen = len;
    const uint32_t t = m_tailEnd - m_tailBegin;
    if (t > 0 && m_tailBegin == 0 && (len < t || m_tailCap >= len)) {
        // The frame began in an earlier sample: the tail's buffer becomes the frame's, and the
        // rest of the frame joins it from the sample.
        f->m_buf = std::move(m_tail);
        const uint32_t cap = m_tailCap;
        m_tailCap = 0;
        m_tailBegin = m_tailEnd = 0;
        if (len > t) {
            std::memcpy(f->m_buf.get() + t, m_in + m_inPos, len - t);
            m_inPos += len - t;
        } else if (len < t) {
            // The tail runs on into the next frame (a sample ended inside its sync word): those
            // few bytes move to a buffer of their own.
            m_tailCap = std::max(t - len, std::min(cap, kMaxFrameLen));
            m_tail = std::make_unique_for_overwrite<uint8_t[]>(m_tailCap);
            std::memcpy(m_tail.get(), f->m_buf.get() + len, t - len);
            m_tailEnd = t - len;
        }
        m_len -= len;
        m_consumed += len;
    } else {
        f->m_buf = std::make_unique_for_overwrite<uint8_t[]>(len);
        CopyOut(f->m_buf.get(), len);
        Consume(len);
    }
    m_frames.push_back(std::move(f));
    return true;
}

} // namespace Plaitor
