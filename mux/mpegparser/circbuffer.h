// A fixed-capacity ring of bytes. The MPEG-2 chunker keeps the unconsumed tail of the video
// stream here; the ring is never grown, so a writer must leave room or feed in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Plaitor {

class CircBuffer {
public:
    explicit CircBuffer(size_t capacity);
    CircBuffer(const CircBuffer&) = delete;
    CircBuffer& operator=(const CircBuffer&) = delete;

    // All or nothing: -1 (nothing written) when fewer than n bytes are free, else 0.
    int Write(const uint8_t* bytes, size_t n);
    // All or nothing: -1 (nothing read) when fewer than n bytes are held, else 0.
    int Read(uint8_t* dst, size_t n);
    // Drops n held bytes from the front; n must be between 1 and Count().
    void Skip(size_t n);
    // Drops everything held.
    void Clear();

    // The byte at logical offset off from the read position; off < Count().
    uint8_t operator[](size_t off) const
    {
        size_t p = m_read + off;
        if (p >= m_capacity)
            p -= m_capacity;
        return m_data[p];
    }

    // The contiguous run of held bytes that starts at logical offset off (off < Count()); its
    // length goes to len. The held bytes form at most two such runs, split at the wrap.
    const uint8_t* Span(size_t off, size_t& len) const;

    size_t Count() const { return m_count; }
    size_t Capacity() const { return m_capacity; }
    size_t Free() const { return m_capacity - m_count; }

private:
    std::unique_ptr<uint8_t[]> m_data;
    size_t m_capacity;
    size_t m_read = 0;
    size_t m_write = 0;
    size_t m_count = 0;
};

} // namespace Plaitor
