#include "mux/mpegparser/mpegvideobuffer.h"

#include "qev/startcode.h"

#include <algorithm>
#include <cstring>

namespace Plaitor {

namespace {

bool OpensChunk(uint8_t code)
{
    return code == kM2VPictureStartCode || code == kM2VSequenceHeaderCode || code == kM2VGroupStartCode;
}

bool IsSlice(uint8_t code)
{
    return code >= 0x01 && code <= 0xAF;
}

// Header chunks gather in front of their picture in one store; past this much without a
// picture (a stream of headers only) the next chunk begins a store of its own.
constexpr size_t kHeaderRoom = 64 * 1024;

} // namespace

MPEGVideoBuffer::MPEGVideoBuffer(size_t capacity) : m_capacity(capacity) {}

int MPEGVideoBuffer::GetState() const
{
    if (!m_ready.empty())
        return kStateChunkReady;
    return GetCount() == 0 ? kStateEmpty : kStateNoChunk;
}

bool MPEGVideoBuffer::NewStore()
{
    FrameStore* s = FrameStore::Acquire();
    if (!s)
        return false;
    m_store = FrameStoreRef(s);
    m_tailIndex = 0;
    return true;
}

bool MPEGVideoBuffer::AppendTo(int64_t to, const uint8_t* piece, int64_t pieceStart, int64_t& appended)
{
    if (to <= appended)
        return true;
    if (!m_store->Append(piece + (appended - pieceStart), static_cast<size_t>(to - appended)))
        return false;
    appended = to;
    return true;
}

void MPEGVideoBuffer::KeepGarbageEnd(const uint8_t* piece, int64_t pieceStart, int64_t end)
{
    const int64_t keepFrom = std::max(m_tailOffset, end - 3);
    uint8_t keep[3];
    size_t k = 0;
    for (int64_t a = keepFrom; a < end; ++a)
        keep[k++] = ByteAt(a, piece, pieceStart);
    m_dropped += keepFrom - m_tailOffset;
    m_store->Truncate(m_tailIndex);
    if (!m_store->Append(keep, k))
        m_dropped += static_cast<int64_t>(k);
    m_tailOffset = end - static_cast<int64_t>(m_store->Size() - m_tailIndex);
}

// A chunk-opening start code at `at`: it ends the chunk in progress, or the garbage before the
// first chunk.
void MPEGVideoBuffer::OnStartCode(int64_t at, uint8_t code, const uint8_t* piece, int64_t pieceStart,
                                  int64_t& appended)
{
    if (!m_open) {
        // Garbage before it is dropped; the chunk begins here.
        m_dropped += at - m_tailOffset;
        if (at >= appended) {
            m_store->Truncate(m_tailIndex);
            appended = at;
        } else {
            m_tailIndex += static_cast<size_t>(at - m_tailOffset);
        }
        m_tailOffset = at;
        m_open = true;
        m_slices = SliceRun();
        return;
    }
    if (!AppendTo(at, piece, pieceStart, appended)) {
        // No memory for the chunk: it is lost, and the stream resumes here.
        m_dropped += appended - m_tailOffset;
        m_store->Truncate(m_tailIndex);
        m_tailOffset = appended;
        m_open = false;
        if (at >= appended)
            OnStartCode(at, code, piece, pieceStart, appended);
        return;
    }
    const size_t size = static_cast<size_t>(at - m_tailOffset);
    const bool picture = m_store->Data()[m_tailIndex + 3] == kM2VPictureStartCode;
    const size_t atIndex = m_tailIndex + size;
    m_tailIndex = atIndex;
    if (size <= 4) {
        m_dropped += static_cast<int64_t>(size); // a start code followed at once by another
    } else if (!picture && atIndex <= kHeaderRoom) {
        m_ready.emplace_back(m_store, atIndex - size, size, m_tailOffset, m_slices);
    } else {
        // A store is never written again once it holds a picture: the picture may be read on
        // other threads from now on. The bytes of the next chunk already held (a prefix that
        // began before this piece) go to a store of its own.
        FrameStore* s = FrameStore::Acquire();
        const size_t held = static_cast<size_t>(appended - at);
        if (s && s->Append(m_store->Data() + atIndex, held)) {
            m_ready.emplace_back(m_store, atIndex - size, size, m_tailOffset, m_slices);
            m_store = FrameStoreRef(s);
            m_tailIndex = 0;
        } else {
            if (s)
                s->Release();
            m_dropped += static_cast<int64_t>(size); // lost for want of memory
        }
    }
    m_tailOffset = at;
    m_slices = SliceRun();
}

int MPEGVideoBuffer::Feed(const uint8_t* bytes, size_t n)
{
    if (n > GetFreeSpace())
        return -1;
    if (n == 0)
        return 0;
    if (!m_store && !NewStore())
        return -1;
    const int64_t pieceStart = m_tailOffset + static_cast<int64_t>(GetCount());
    const int64_t end = pieceStart + static_cast<int64_t>(n);
    int64_t appended = pieceStart; // the piece's bytes before this are in the store
    // A chunk's own start code is not searched again: the next one begins three bytes on.
    auto firstToScan = [this](int64_t at) { return std::max(at, m_open ? m_tailOffset + 3 : m_tailOffset); };
    auto onCode = [&](int64_t at, uint8_t code) -> int64_t {
        if (m_open && IsSlice(code)) {
            m_slices.Add(code);
            return at + 1;
        }
        if (!OpensChunk(code))
            return at + 1;
        OnStartCode(at, code, bytes, pieceStart, appended);
        return at + 3;
    };
    // Prefixes that begin in the held bytes and run on into this piece.
    int64_t at = firstToScan(std::max(m_scanFrom, pieceStart - 3));
    while (at < pieceStart && at + 3 < end) {
        if (ByteAt(at, bytes, pieceStart) == 0 && ByteAt(at + 1, bytes, pieceStart) == 0 &&
            ByteAt(at + 2, bytes, pieceStart) == 1)
            at = firstToScan(onCode(at, ByteAt(at + 3, bytes, pieceStart)));
        else
            ++at;
    }
    // The piece itself, where it lies.
    const uint8_t* const pieceEnd = bytes + n;
    for (const uint8_t* q = QevPlatform::FindStartCodePrefix(bytes + std::max<int64_t>(at - pieceStart, 0), pieceEnd);
         q + 3 < pieceEnd;) {
        at = firstToScan(onCode(pieceStart + (q - bytes), q[3]));
        q = QevPlatform::FindStartCodePrefix(bytes + (at - pieceStart), pieceEnd);
    }
    if (m_open && !AppendTo(end, bytes, pieceStart, appended)) {
        m_dropped += appended - m_tailOffset;
        m_store->Truncate(m_tailIndex);
        m_tailOffset = appended;
        m_open = false;
    }
    if (!m_open)
        KeepGarbageEnd(bytes, pieceStart, end);
    // Every position whose code byte is held has been looked at.
    m_scanFrom = std::max(at, end - 3);
    return 0;
}

std::optional<M2VChunk> MPEGVideoBuffer::ReadChunk()
{
    if (m_ready.empty())
        return std::nullopt;
    std::optional<M2VChunk> c(std::move(m_ready.front()));
    m_ready.pop_front();
    return c;
}

void MPEGVideoBuffer::SetEndOfData()
{
    const size_t count = GetCount();
    if (!m_ready.empty() || count == 0)
        return;
    if (m_open && count > 4)
        m_ready.emplace_back(m_store, m_tailIndex, count, m_tailOffset, m_slices);
    else
        m_dropped += static_cast<int64_t>(count); // no start code at all in what is left
    m_tailIndex += count;
    m_tailOffset += static_cast<int64_t>(count);
    m_open = false;
    m_slices = SliceRun();
    m_scanFrom = m_tailOffset;
}

size_t MPEGVideoBuffer::DiscardIncomplete()
{
    if (!m_ready.empty())
        return 0;
    const size_t count = GetCount();
    const size_t drop = count > 3 ? count - 3 : 0;
    if (drop > 0) {
        uint8_t* t = m_store->Data() + m_tailIndex;
        std::memmove(t, t + drop, count - drop);
        m_store->Truncate(m_tailIndex + count - drop);
        m_tailOffset += static_cast<int64_t>(drop);
        m_dropped += static_cast<int64_t>(drop);
    }
    m_open = false;
    m_slices = SliceRun();
    m_scanFrom = m_tailOffset;
    return drop;
}

} // namespace Plaitor
