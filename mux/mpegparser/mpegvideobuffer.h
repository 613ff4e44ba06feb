// Cuts an MPEG video elementary stream, fed in arbitrary pieces, into chunks: each chunk runs
// from one picture, sequence-header or group-of-pictures start code to the next. Other start
// codes (extensions, slices, user data) stay inside the chunk they follow.
//
// The pieces are scanned where they lie; each chunk's bytes are copied once, into a frame store,
// as the scan passes them. A picture's chunk and the header chunks just before it share one
// store, in stream order, so the parser can hand out a picture with its headers without copying
// it again; a new store is begun after each picture. The scan also notes the slice start codes
// of each chunk, so a picture's slices can be checked without a second pass over its bytes.
#pragma once

#include "mux/mpegparser/framestore.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace Plaitor {

// Start-code values that open a chunk (the byte after the 0x00 0x00 0x01 prefix).
constexpr uint8_t kM2VPictureStartCode = 0x00;
constexpr uint8_t kM2VSequenceHeaderCode = 0xB3;
constexpr uint8_t kM2VGroupStartCode = 0xB8;
constexpr uint8_t kM2VExtensionStartCode = 0xB5;

// The slice start codes (0x01 to 0xAF) of a run of bytes, in the order they came.
struct SliceRun {
    uint8_t first = 0; // 0: none
    uint8_t last = 0;
    bool ordered = true;  // no code below the one before
    bool stepwise = true; // no code more than one above the one before

    void Add(uint8_t code)
    {
        if (first) {
            ordered = ordered && code >= last;
            stepwise = stepwise && code <= last + 1;
        } else {
            first = code;
        }
        last = code;
    }
    // The run of these bytes followed by those of next.
    void Append(const SliceRun& next)
    {
        if (!next.first)
            return;
        if (!first) {
            *this = next;
            return;
        }
        ordered = ordered && next.ordered && next.first >= last;
        stepwise = stepwise && next.stepwise && next.first <= last + 1;
        last = next.last;
    }
    // True when the slices cover every one of `rows` macroblock rows in order: MPEG-2 starts
    // every row with a slice (so a picture missing one lost data); MPEG-1 slices may run over
    // rows, so there only the order and the range are checked.
    bool Covers(uint32_t rows, bool mpeg1) const
    {
        if (!first)
            return !mpeg1 && rows == 0;
        if (!ordered || last > rows)
            return false;
        return mpeg1 || (stepwise && first <= 1 && last == rows);
    }
};

// One piece of the stream from a start code up to (not including) the next; always more than
// 4 bytes, since anything shorter carries no header. Its bytes live in a frame store it shares.
class M2VChunk {
public:
    M2VChunk(FrameStoreRef store, size_t storeOffset, size_t size, int64_t streamOffset, const SliceRun& slices)
        : m_store(std::move(store)), m_storeOffset(storeOffset), m_size(size), m_streamOffset(streamOffset),
          m_slices(slices)
    {
    }

    const uint8_t* GetPointer() const { return m_store->Data() + m_storeOffset; }
    size_t GetSize() const { return m_size; }
    // The byte after the start-code prefix: 0x00 picture, 0xB3 sequence header, 0xB8 GOP.
    uint8_t GetType() const { return GetPointer()[3]; }
    // Offset of the chunk's first byte in the whole byte stream fed to the buffer.
    int64_t GetStreamOffset() const { return m_streamOffset; }
    const FrameStoreRef& GetStore() const { return m_store; }
    size_t GetStoreOffset() const { return m_storeOffset; }
    const SliceRun& GetSlices() const { return m_slices; }

private:
    FrameStoreRef m_store;
    size_t m_storeOffset;
    size_t m_size;
    int64_t m_streamOffset;
    SliceRun m_slices;
};

class MPEGVideoBuffer {
public:
    // The most bytes held for one chunk not yet complete.
    static constexpr size_t kCapacity = 0x200000; // 2 MiB

    // state values
    static constexpr int kStateNoChunk = 0; // data held, but no complete chunk yet
    static constexpr int kStateChunkReady = 1;
    static constexpr int kStateEmpty = 2;

    explicit MPEGVideoBuffer(size_t capacity = kCapacity);

    // Takes all n bytes or none (-1 when they do not fit into the free space), cutting the
    // chunks they complete. Returns 0 on success.
    int Feed(const uint8_t* bytes, size_t n);
    // The next complete chunk, or nothing when none is ready. Chunks of 4 bytes or fewer are
    // skipped, since they hold no header to parse.
    std::optional<M2VChunk> ReadChunk();
    // No more data will come: the remainder becomes the last chunk.
    void SetEndOfData();
    // A buffer that is full and holds no complete chunk can never make progress: drop what it
    // holds (keeping a possible partial start code at the end) and resynchronise at the next
    // start code. Returns the number of bytes dropped.
    size_t DiscardIncomplete();

    int GetState() const;
    size_t GetFreeSpace() const { return m_capacity - GetCount(); }
    // Bytes held for the chunk in progress (or the garbage before the first start code).
    size_t GetCount() const { return m_store ? m_store->Size() - m_tailIndex : 0; }
    // Total bytes dropped so far as garbage (before a start code, or by DiscardIncomplete).
    int64_t GetDroppedBytes() const { return m_dropped; }

private:
    // The stream byte at offset `at`, from the held tail or the piece being fed.
    uint8_t ByteAt(int64_t at, const uint8_t* piece, int64_t pieceStart) const
    {
        return at < pieceStart ? m_store->Data()[m_tailIndex + static_cast<size_t>(at - m_tailOffset)]
                               : piece[at - pieceStart];
    }
    // A start code with this code byte at stream offset `at` was met.
    void OnStartCode(int64_t at, uint8_t code, const uint8_t* piece, int64_t pieceStart, int64_t& appended);
    // Copies the piece's bytes up to stream offset `to` into the store.
    bool AppendTo(int64_t to, const uint8_t* piece, int64_t pieceStart, int64_t& appended);
    // Keeps only the last three bytes of the tail: garbage, which may end in a partial prefix.
    void KeepGarbageEnd(const uint8_t* piece, int64_t pieceStart, int64_t end);
    bool NewStore();

    size_t m_capacity;
    std::deque<M2VChunk> m_ready;
    // The store holding the tail, from index m_tailIndex on; the tail starts at stream offset
    // m_tailOffset.
    FrameStoreRef m_store;
    size_t m_tailIndex = 0;
    int64_t m_tailOffset = 0;
    // The tail begins with a chunk-opening start code; otherwise it is garbage.
    bool m_open = false;
    SliceRun m_slices; // of the chunk in progress
    // Where the next start-code search begins: the positions before it were looked at.
    int64_t m_scanFrom = 0;
    int64_t m_dropped = 0;
};

} // namespace Plaitor
