/*
 * Implements a byte ring in which m_read and m_write are positions inside the array and m_count is
 * the number of bytes held. The separate count tells a full ring from an empty one, since both
 * have equal positions. Write and Read copy in at most two pieces around the wrap, and Read leaves
 * the position update to Skip.
 */
#include "mux/mpegparser/circbuffer.h"

#include "common/qevassert.h"

#include <algorithm>
#include <cstring>

namespace Plaitor {

CircBuffer::CircBuffer(size_t capacity)
    : m_data(std::make_unique_for_overwrite<uint8_t[]>(capacity)), m_capacity(capacity)
{
    QEV_ASSERT(capacity > 0);
}

int CircBuffer::Write(const uint8_t* bytes, size_t n)
{
    if (n > Free())
        return -1;
    if (n == 0)
        return 0;
    // With capacity 8, m_write 6 and n 5, two bytes go to the end and three to the start, leaving
    // m_write at 3.
    const size_t first = std::min(n, m_capacity - m_write);
    std::memcpy(m_data.get() + m_write, bytes, first);
    std::memcpy(m_data.get(), bytes + first, n - first);
    m_write += n;
    if (m_write >= m_capacity)
        m_write -= m_capacity;
    m_count += n;
    return 0;
}

int CircBuffer::Read(uint8_t* dst, size_t n)
{
    if (n > m_count)
        return -1;
    if (n == 0)
        return 0;
    const size_t first = std::min(n, m_capacity - m_read);
    std::memcpy(dst, m_data.get() + m_read, first);
    std::memcpy(dst + first, m_data.get(), n - first);
    Skip(n);
    return 0;
}

void CircBuffer::Skip(size_t numBytes)
{
    QEV_ASSERT(numBytes > 0);
    QEV_ASSERT(numBytes <= m_count);
    m_read += numBytes;
    if (m_read >= m_capacity)
        m_read -= m_capacity;
    m_count -= numBytes;
    if (m_count == 0)
        m_read = m_write = 0; // keeps the next writes in one piece
}

void CircBuffer::Clear()
{
    m_read = m_write = m_count = 0;
}

const uint8_t* CircBuffer::Span(size_t off, size_t& len) const
{
    QEV_ASSERT(off < m_count);
    size_t p = m_read + off;
    // off is below m_count, which never exceeds the capacity, so one subtraction is enough.
    if (p >= m_capacity)
        p -= m_capacity;
    const size_t remaining = m_count - off;
    len = std::min(remaining, m_capacity - p);
    return m_data.get() + p;
}

} // namespace Plaitor
