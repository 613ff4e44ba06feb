#include "mux/ac3parser.h"

#include "common/qevassert.h"

#include <algorithm>
#include <cstring>

namespace Plaitor {

namespace {

// 16-bit words per sync frame at 48 kHz, by frmsizecod / 2.
constexpr uint16_t kWords48k[19] = {64,  80,  96,  112, 128, 160, 192,  224,  256, 320,
                                    384, 448, 512, 640, 768, 896, 1024, 1152, 1280};

// Buffers kept for reuse; beyond this the smallest are given back, so that a stream whose
// sample sizes keep growing does not hoard them.
constexpr size_t kMaxPooled = 32;

} // namespace

// A read position over the unread bytes, which may be spread over several chunks.
class Ac3Parser::Iterator {
public:
    explicit Iterator(const Ac3Parser& p) : m_parser(&p), m_chunk_iter(p.m_active.begin())
    {
        if (p.m_len > 0) {
            QEV_ASSERT(!p.m_active.empty());
            m_chunk_off = m_chunk_iter->m_off_begin;
        }
    }

    uint32_t Offset() const { return m_off; }
    bool AtEnd() const { return m_off == m_parser->m_len; }

    uint8_t operator*() const
    {
        QEV_ASSERT(m_off < m_parser->m_len);
        QEV_ASSERT(m_chunk_iter != m_parser->m_active.end());
        return m_chunk_iter->m_buf[m_chunk_off];
    }

    Iterator& operator++() { return *this += 1; }

    Iterator& operator+=(uint32_t n)
    {
        QEV_ASSERT(n <= m_parser->m_len - m_off);
        m_off += n;
        while (n > 0) {
            const uint32_t here = m_chunk_iter->m_off_end - m_chunk_off;
            if (n < here) {
                m_chunk_off += n;
                break;
            }
            n -= here;
            ++m_chunk_iter;
            m_chunk_off = m_chunk_iter != m_parser->m_active.end() ? m_chunk_iter->m_off_begin : 0;
        }
        QEV_ASSERT((m_chunk_iter != m_parser->m_active.end()) || (m_off == m_parser->m_len));
        return *this;
    }

private:
    const Ac3Parser* m_parser;
    uint32_t m_off = 0;
    std::list<Chunk>::const_iterator m_chunk_iter;
    uint32_t m_chunk_off = 0;
};

// Reads bits most significant first over the first `limit` unread bytes. Running past the
// limit is latched instead of asserted: the bits come from input.
class Ac3Parser::BitReader {
public:
    BitReader(const Ac3Parser& p, uint32_t limit) : m_iter(p), m_limit(std::min(limit, p.m_len)) {}

    uint32_t ReadBits(int nBits)
    {
        QEV_ASSERT(nBits >= 0);
        QEV_ASSERT(nBits <= 31);
        uint32_t v = 0;
        for (int i = 0; i < nBits; ++i) {
            if (m_iter.Offset() >= m_limit) {
                m_overrun = true;
                return 0;
            }
            v = (v << 1) | ((*m_iter >> m_off) & 1u);
            if (--m_off < 0) {
                ++m_iter;
                m_off = 7;
            }
        }
        return v;
    }

    bool Overrun() const { return m_overrun; }

private:
    Iterator m_iter;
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
    if (!m_active.empty()) {
        Chunk& c = m_active.back();
        QEV_ASSERT(c.m_off_end >= c.m_off_begin);
        QEV_ASSERT(c.m_off_end <= c.m_buflen);
        const uint32_t room = std::min(n, c.m_buflen - c.m_off_end);
        std::memcpy(c.m_buf.get() + c.m_off_end, src, room);
        c.m_off_end += room;
        m_len += room;
        src += room;
        n -= room;
    }
    if (n > 0) {
        Chunk c;
        auto pooled = m_free.lower_bound(n);
        if (pooled != m_free.end()) {
            c.m_buflen = pooled->first;
            c.m_buf = std::move(pooled->second);
            m_free.erase(pooled);
            QEV_ASSERT(c.m_buflen >= n);
        } else {
            c.m_buflen = n;
            c.m_buf = std::make_unique_for_overwrite<uint8_t[]>(n);
        }
        std::memcpy(c.m_buf.get(), src, n);
        c.m_off_begin = 0;
        c.m_off_end = n;
        m_active.push_back(std::move(c));
        m_len += n;
    }
    Parse();
}

void Ac3Parser::SetEOS()
{
    m_bEOS = true;
    Parse();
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

void Ac3Parser::Recycle(Chunk&& c)
{
    m_free.emplace(c.m_buflen, std::move(c.m_buf));
    if (m_free.size() > kMaxPooled)
        m_free.erase(m_free.begin());
}

void Ac3Parser::Consume(uint32_t len)
{
    QEV_ASSERT(len <= m_len);
    m_len -= len;
    m_consumed += len;
    while (len > 0) {
        QEV_ASSERT(!m_active.empty());
        Chunk& c = m_active.front();
        const uint32_t here = c.m_off_end - c.m_off_begin;
        if (len < here) {
            c.m_off_begin += len;
            return;
        }
        len -= here;
        Recycle(std::move(c));
        m_active.pop_front();
    }
}

uint8_t Ac3Parser::Curr() const
{
    QEV_ASSERT(m_len >= 1);
    QEV_ASSERT(!m_active.empty());
    const Chunk& c = m_active.front();
    return c.m_buf[c.m_off_begin];
}

uint8_t Ac3Parser::Next() const
{
    QEV_ASSERT(m_len >= 2);
    QEV_ASSERT(!m_active.empty());
    const Chunk& c = m_active.front();
    if (c.m_off_begin + 1 < c.m_off_end)
        return c.m_buf[c.m_off_begin + 1];
    const Chunk& n = *std::next(m_active.begin());
    QEV_ASSERT(n.m_off_begin == 0);
    return n.m_buf[0];
}

bool Ac3Parser::SyncState()
{
    while (m_len > 1) {
        if (Curr() == 0x0B && Next() == 0x77) {
            m_state = &Ac3Parser::HeaderState;
            return false;
        }
        // Skip to the next candidate in the front chunk at once rather than byte by byte.
        const Chunk& c = m_active.front();
        const uint8_t* b = c.m_buf.get() + c.m_off_begin;
        const uint32_t here = c.m_off_end - c.m_off_begin;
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
        // length; that sync word must start by kMaxFrameLen.
        Iterator it(*this);
        it += m_frame_len;
        const uint32_t lastCandidate = std::min(m_len - 1, kMaxFrameLen);
        while (it.Offset() <= lastCandidate) {
            const uint32_t off = it.Offset();
            if (*it != 0x0B || (off & 1) != 0) {
                ++it;
                continue;
            }
            ++it;
            if (it.AtEnd())
                return true;
            if (*it == 0x77) {
                if (!CutFrame(off)) {
                    Resync();
                    return false;
                }
                QEV_ASSERT(m_len >= 2 && Curr() == 0x0B && Next() == 0x77);
                m_state = &Ac3Parser::HeaderState;
                return false;
            }
            ++it;
        }
        if (m_len >= kMaxFrameLen + 2) {
            // Lost sync: the data at the front is no frame followed by another.
            Resync();
            return false;
        }
    }
    if (m_bEOS && m_len >= m_frame_len) {
        // The last frame: no successor ends it. A sync word inside its nominal length means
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
    Iterator it(*this);
    it += 2;
    bool prev0B = false;
    for (; it.Offset() <= limit && !it.AtEnd(); ++it) {
        const uint8_t b = *it;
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
    f->m_buf = std::make_unique_for_overwrite<uint8_t[]>(len);
    uint8_t* dst = f->m_buf.get();
    uint32_t left = len;
    while (left > 0) {
        Chunk& c = m_active.front();
        const uint32_t len_front = std::min(left, c.m_off_end - c.m_off_begin);
        QEV_ASSERT(len_front > 0);
        std::memcpy(dst, c.m_buf.get() + c.m_off_begin, len_front);
        dst += len_front;
        left -= len_front;
        c.m_off_begin += len_front;
        if (c.m_off_begin == c.m_off_end) {
            Recycle(std::move(c));
            m_active.pop_front();
        }
    }
    QEV_ASSERT(m_len >= f->m_buflen);
    m_len -= len;
    m_consumed += len;
    m_frames.push_back(std::move(f));
    return true;
}

} // namespace Plaitor
