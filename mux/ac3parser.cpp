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
    BitReader(const Ac3Parser& p, uint32_t limit) : m_parser(p), m_limit(std::min(limit, p.Unread())) {}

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
    m_bytes.Begin(src, n);
    Parse();
    // Room for the whole frame that has begun, whose buffer the tail becomes.
    m_bytes.Keep(m_state == &Ac3Parser::FrameState ? m_frame_len : 0);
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
    QEV_ASSERT(len <= Unread());
    m_bytes.Skip(len);
    m_consumed += len;
}

bool Ac3Parser::SyncState()
{
    while (Unread() > 1) {
        if (Curr() == 0x0B && Next() == 0x77) {
            m_state = &Ac3Parser::HeaderState;
            return false;
        }
        // Skip to the next candidate in the front span at once rather than byte by byte.
        std::size_t front = 0;
        const uint8_t* b = m_bytes.Front(front);
        const uint32_t here = static_cast<uint32_t>(front);
        const void* hit = here > 1 ? std::memchr(b + 1, 0x0B, here - 1) : nullptr;
        uint32_t skip = hit ? static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - b) : here;
        skip = std::min(skip, Unread() - 1); // keep a last byte that may start a split sync word
        if (skip == 0)
            skip = 1;
        Consume(skip);
        m_skipped += skip;
    }
    return true;
}

bool Ac3Parser::HeaderState()
{
    QEV_ASSERT(Unread() >= 2);
    QEV_ASSERT(Curr() == 0x0B);
    QEV_ASSERT(Next() == 0x77);
    if (Unread() < 6)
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
    QEV_ASSERT(Unread() >= 6);
    QEV_ASSERT(Curr() == 0x0B);
    QEV_ASSERT(Next() == 0x77);
    QEV_ASSERT(m_frame_len >= 128 && m_frame_len <= kMaxFrameLen);

    if (Unread() >= m_frame_len + 2) {
        // The frame runs up to the next sync word on an even offset at or after its nominal
        // length (which is even); that sync word must start by kMaxFrameLen.
        const uint32_t lastCandidate = std::min(Unread() - 1, kMaxFrameLen);
        for (uint32_t off = m_frame_len; off <= lastCandidate; off += 2) {
            if (At(off) != 0x0B)
                continue;
            if (off + 1 == Unread())
                return true;
            if (At(off + 1) == 0x77) {
                if (!CutFrame(off)) {
                    Resync();
                    return false;
                }
                QEV_ASSERT(Unread() >= 2 && Curr() == 0x0B && Next() == 0x77);
                m_state = &Ac3Parser::HeaderState;
                return false;
            }
        }
        if (Unread() >= kMaxFrameLen + 2) {
            // Lost sync: the data at the front is no frame followed by another.
            Resync();
            return false;
        }
    }
    if ((m_bEOS || m_bQuiet) && Unread() >= m_frame_len) {
        // The last frame (for now): no successor ends it. A sync word inside its nominal length means
        // bytes are missing from it (the next frame starts early); otherwise it ends at its
        // nominal length and anything after it is left to the sync search.
        if (Unread() >= m_frame_len + 2 && HasSyncWordBefore(m_frame_len)) {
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
    for (uint32_t off = 2; off <= limit && off < Unread(); ++off) {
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
    QEV_ASSERT(Unread() >= len);
    QEV_ASSERT(Curr() == 0x0B);
    QEV_ASSERT(Next() == 0x77);
    if (!ValidateHeader(len))
        return false;

    auto f = std::make_unique<Frame>();
    f->m_timecode_ms = static_cast<uint32_t>(m_sample_count / 48);
    m_sample_count += 1536;
    f->m_streamOffset = m_consumed;
    f->m_buf = m_bytes.Cut(len);
    m_consumed += len;
    m_frames.push_back(std::move(f));
    return true;
}

} // namespace Plaitor
