// The unread bytes of a stream that a frame parser (AC-3, DTS, MPEG audio) is fed a sample at a
// time: the bytes kept from earlier samples (the tail, in a buffer of its own), then the sample
// being parsed, read where it lies. A frame inside the sample is copied once, into its own
// buffer; a frame that began in an earlier sample takes the tail's buffer over, so that its bytes
// too are copied once. Only the bytes not yet cut, at most an unfinished frame, are kept past a
// sample.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Plaitor {

class SampleBytes {
public:
    // The sample to parse, read in place until Keep.
    void Begin(const std::uint8_t* p, std::size_t n)
    {
        m_in = p;
        m_inPos = 0;
        m_inLen = n;
    }

    // After the parse: what is left of the sample joins the tail, whose buffer gets room for at
    // least `room` bytes (the whole frame that has begun, which will take it over). The sample
    // is not read again.
    void Keep(std::size_t room)
    {
        const std::size_t rest = m_inLen - m_inPos;
        if (rest > 0) {
            if (m_pos > 0) {
                // Bytes read off its front (a resync): the frame to come starts the buffer.
                m_tail.erase(m_tail.begin(), m_tail.begin() + static_cast<std::ptrdiff_t>(m_pos));
                m_pos = 0;
            }
            if (m_tail.capacity() < m_tail.size() + rest)
                m_tail.reserve(std::max(room, m_tail.size() + rest));
            m_tail.insert(m_tail.end(), m_in + m_inPos, m_in + m_inLen);
        }
        m_in = nullptr;
        m_inPos = m_inLen = 0;
    }

    std::size_t Size() const { return Kept() + (m_inLen - m_inPos); }

    // The unread byte at off (off < Size()).
    std::uint8_t At(std::size_t off) const
    {
        const std::size_t t = Kept();
        return off < t ? m_tail[m_pos + off] : m_in[m_inPos + off - t];
    }

    // The unread bytes that lie together at the front; n says how many.
    const std::uint8_t* Front(std::size_t& n) const
    {
        const std::size_t t = Kept();
        n = t > 0 ? t : m_inLen - m_inPos;
        return t > 0 ? m_tail.data() + m_pos : m_in + m_inPos;
    }

    // The n unread bytes from off (off + n <= Size()): where they lie, or gathered into tmp (n
    // bytes of room) when they straddle the tail and the sample.
    const std::uint8_t* Span(std::size_t off, std::size_t n, std::uint8_t* tmp) const
    {
        const std::size_t t = Kept();
        if (off + n <= t)
            return m_tail.data() + m_pos + off;
        if (off >= t)
            return m_in + m_inPos + (off - t);
        const std::size_t k = t - off;
        std::memcpy(tmp, m_tail.data() + m_pos + off, k);
        std::memcpy(tmp + k, m_in + m_inPos, n - k);
        return tmp;
    }

    // Reads n bytes on (n <= Size()), the tail's first.
    void Skip(std::size_t n)
    {
        const std::size_t t = Kept();
        if (n < t) {
            m_pos += n;
            return;
        }
        m_tail.clear();
        m_pos = 0;
        m_inPos += n - t;
    }

    // The first len unread bytes (len <= Size()) as a frame's buffer; they are read then.
    std::vector<std::uint8_t> Cut(std::size_t len)
    {
        const std::size_t t = Kept();
        std::vector<std::uint8_t> f;
        if (t == 0) {
            f.assign(m_in + m_inPos, m_in + m_inPos + len);
            m_inPos += len;
        } else if (m_pos == 0) {
            // The frame began in an earlier sample: it takes the tail's buffer, and the rest of
            // the frame joins it from the sample.
            f = std::move(m_tail);
            m_tail = {};
            if (len >= t) {
                f.insert(f.end(), m_in + m_inPos, m_in + m_inPos + (len - t));
                m_inPos += len - t;
            } else {
                // The tail runs on into the next frame (a sample ended inside its header): those
                // bytes stay behind.
                m_tail.assign(f.begin() + static_cast<std::ptrdiff_t>(len), f.end());
                f.resize(len);
            }
        } else {
            const std::size_t k = std::min(t, len);
            f.reserve(len);
            f.insert(f.end(), m_tail.data() + m_pos, m_tail.data() + m_pos + k);
            if (len > k)
                f.insert(f.end(), m_in + m_inPos, m_in + m_inPos + (len - k));
            Skip(len);
        }
        return f;
    }

    // Drops every unread byte.
    void Clear()
    {
        m_tail.clear();
        m_pos = 0;
        m_inPos = m_inLen;
    }

private:
    std::size_t Kept() const { return m_tail.size() - m_pos; }

    std::vector<std::uint8_t> m_tail; // bytes kept from earlier samples, unread from m_pos on
    std::size_t m_pos = 0;
    // The sample being parsed, between Begin and Keep: [m_inPos, m_inLen) unread.
    const std::uint8_t* m_in = nullptr;
    std::size_t m_inPos = 0;
    std::size_t m_inLen = 0;
};

} // namespace Plaitor
