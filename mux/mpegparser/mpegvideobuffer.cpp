#include "mux/mpegparser/mpegvideobuffer.h"

#include "common/qevassert.h"
#include "qev/startcode.h"

#include <algorithm>

#include <cstring>

namespace Plaitor {

namespace {
bool OpensChunk(uint8_t code)
{
    return code == kM2VPictureStartCode || code == kM2VSequenceHeaderCode || code == kM2VGroupStartCode;
}
} // namespace

M2VChunk::M2VChunk(std::unique_ptr<uint8_t[]> data, size_t size, int64_t streamOffset)
    : m_data(std::move(data)), m_size(size), m_streamOffset(streamOffset)
{
    QEV_ASSERT(size > 4);
}

MPEGVideoBuffer::MPEGVideoBuffer(size_t capacity) : m_buffer(capacity) {}

int64_t MPEGVideoBuffer::FindStartCode(size_t from) const
{
    const size_t count = m_buffer.Count();
    if (count < from + 4)
        return -1;
    const size_t lastStart = count - 4; // the code byte after the prefix must be held
    // Prefixes inside each contiguous run of the ring are found by the vector search; the two
    // starts at the end of a run whose prefix runs on past the wrap are checked by logical offset.
    size_t s = from;
    while (s <= lastStart) {
        size_t len = 0;
        const uint8_t* run = m_buffer.Span(s, len);
        const uint8_t* const end = run + len;
        for (const uint8_t* q = QevPlatform::FindStartCodePrefix(run, end); q != end;
             q = QevPlatform::FindStartCodePrefix(q + 1, end)) {
            const size_t at = s + static_cast<size_t>(q - run);
            if (at > lastStart)
                return -1;
            if (OpensChunk(m_buffer[at + 3]))
                return static_cast<int64_t>(at);
        }
        const size_t next = s + len;
        for (size_t t = std::max(s, next >= 2 ? next - 2 : 0); t < next && t <= lastStart; ++t) {
            if (m_buffer[t] == 0 && m_buffer[t + 1] == 0 && m_buffer[t + 2] == 1 && OpensChunk(m_buffer[t + 3]))
                return static_cast<int64_t>(t);
        }
        s = next;
    }
    return -1;
}

void MPEGVideoBuffer::UpdateState()
{
    const size_t count = m_buffer.Count();
    if (count == 0) {
        m_state = kStateEmpty;
        if (m_chunkEnd == -1)
            m_scanFrom = 0;
        return;
    }
    if (m_chunkStart == -1) {
        const int64_t start = FindStartCode(0);
        // Bytes before the first start code are garbage: drop them now, so that a long run
        // without a start code never fills the ring. The last three bytes may begin a prefix.
        size_t drop = start >= 0 ? static_cast<size_t>(start) : (count > 3 ? count - 3 : 0);
        if (drop > 0) {
            m_buffer.Skip(drop);
            m_consumed += static_cast<int64_t>(drop);
            m_dropped += static_cast<int64_t>(drop);
        }
        if (start >= 0) {
            m_chunkStart = 0;
            m_scanFrom = 3;
        }
    }
    if (m_chunkStart >= 0 && m_chunkEnd == -1) {
        // From the byte after the start code's own: in garbage a prefix can overlap the
        // previous code ("00 00 01 00 00 01 B3"), and no real header looks like that.
        const size_t from = std::max<size_t>(m_scanFrom, static_cast<size_t>(m_chunkStart) + 3);
        m_chunkEnd = FindStartCode(from);
        if (m_chunkEnd == -1) {
            // Positions p with p + 3 < count have been looked at.
            const size_t held = m_buffer.Count();
            m_scanFrom = std::max(from, held >= 3 ? held - 3 : 0);
        }
    }
    if (m_chunkStart >= 0 && m_chunkEnd >= 0) {
        QEV_ASSERT(m_chunkStart >= 0 && m_chunkStart < m_chunkEnd && m_chunkEnd > 0);
        m_state = kStateChunkReady;
    } else {
        m_state = m_buffer.Count() == 0 ? kStateEmpty : kStateNoChunk;
    }
}

int MPEGVideoBuffer::Feed(const uint8_t* bytes, size_t n)
{
    const int r = m_buffer.Write(bytes, n);
    UpdateState();
    return r;
}

std::unique_ptr<M2VChunk> MPEGVideoBuffer::ReadChunk()
{
    while (m_state == kStateChunkReady) {
        QEV_ASSERT(m_chunkStart < m_chunkEnd && m_chunkStart != -1 && m_chunkEnd != -1);
        if (m_chunkStart > 0) {
            m_buffer.Skip(static_cast<size_t>(m_chunkStart));
            m_consumed += m_chunkStart;
            m_dropped += m_chunkStart;
        }
        const size_t size = static_cast<size_t>(m_chunkEnd - m_chunkStart);
        const int64_t offset = m_consumed;
        std::unique_ptr<M2VChunk> chunk;
        if (size > 4) {
            auto data = std::make_unique_for_overwrite<uint8_t[]>(size);
            m_buffer.Read(data.get(), size);
            chunk = std::make_unique<M2VChunk>(std::move(data), size, offset);
        } else {
            // A start code followed at once by another carries no header: skip it.
            m_buffer.Skip(size);
            m_dropped += static_cast<int64_t>(size);
        }
        m_consumed += static_cast<int64_t>(size);
        m_chunkStart = m_buffer.Count() > 0 ? 0 : -1;
        m_chunkEnd = -1;
        m_scanFrom = 3;
        UpdateState();
        if (chunk)
            return chunk;
    }
    return nullptr;
}

void MPEGVideoBuffer::SetEndOfData()
{
    if (m_state != kStateNoChunk)
        return;
    if (m_chunkStart == -1) {
        // No start code at all in what is left.
        m_dropped += static_cast<int64_t>(m_buffer.Count());
        m_consumed += static_cast<int64_t>(m_buffer.Count());
        m_buffer.Clear();
        m_state = kStateEmpty;
        return;
    }
    m_chunkStart = 0;
    m_chunkEnd = static_cast<int64_t>(m_buffer.Count());
    m_state = kStateChunkReady;
}

size_t MPEGVideoBuffer::DiscardIncomplete()
{
    if (m_state == kStateChunkReady)
        return 0;
    const size_t count = m_buffer.Count();
    const size_t drop = count > 3 ? count - 3 : 0;
    if (drop > 0) {
        m_buffer.Skip(drop);
        m_consumed += static_cast<int64_t>(drop);
        m_dropped += static_cast<int64_t>(drop);
    }
    m_chunkStart = -1;
    m_chunkEnd = -1;
    m_scanFrom = 0;
    UpdateState();
    return drop;
}

} // namespace Plaitor
