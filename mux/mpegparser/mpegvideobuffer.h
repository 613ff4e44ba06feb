// Cuts an MPEG video elementary stream, fed in arbitrary pieces, into chunks: each chunk runs
// from one picture, sequence-header or group-of-pictures start code to the next. Other start
// codes (extensions, slices, user data) stay inside the chunk they follow.
#pragma once

#include "mux/mpegparser/circbuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Plaitor {

// Start-code values that open a chunk (the byte after the 0x00 0x00 0x01 prefix).
constexpr uint8_t kM2VPictureStartCode = 0x00;
constexpr uint8_t kM2VSequenceHeaderCode = 0xB3;
constexpr uint8_t kM2VGroupStartCode = 0xB8;
constexpr uint8_t kM2VExtensionStartCode = 0xB5;

// One piece of the stream from a start code up to (not including) the next; always more than
// 4 bytes, since anything shorter carries no header.
class M2VChunk {
public:
    M2VChunk(std::unique_ptr<uint8_t[]> data, size_t size, int64_t streamOffset);

    const uint8_t* GetPointer() const { return m_data.get(); }
    size_t GetSize() const { return m_size; }
    // The byte after the start-code prefix: 0x00 picture, 0xB3 sequence header, 0xB8 GOP.
    uint8_t GetType() const { return m_data[3]; }
    // Offset of the chunk's first byte in the whole byte stream fed to the buffer.
    int64_t GetStreamOffset() const { return m_streamOffset; }
    // Hands the bytes over; the chunk is empty afterwards.
    std::unique_ptr<uint8_t[]> TakeData()
    {
        m_size = 0;
        return std::move(m_data);
    }

private:
    std::unique_ptr<uint8_t[]> m_data;
    size_t m_size;
    int64_t m_streamOffset;
};

class MPEGVideoBuffer {
public:
    static constexpr size_t kCapacity = 0x200000; // 2 MiB

    // state values
    static constexpr int kStateNoChunk = 0; // data held, but no complete chunk yet
    static constexpr int kStateChunkReady = 1;
    static constexpr int kStateEmpty = 2;

    explicit MPEGVideoBuffer(size_t capacity = kCapacity);

    // Writes all n bytes or none (-1 when they do not fit into the free space), then looks for
    // chunk boundaries. Returns 0 on success.
    int Feed(const uint8_t* bytes, size_t n);
    // The next complete chunk, or null when none is ready. Chunks of 4 bytes or fewer are
    // skipped, since they hold no header to parse.
    std::unique_ptr<M2VChunk> ReadChunk();
    // No more data will come: the remainder becomes the last chunk.
    void SetEndOfData();
    // A ring that is full and holds no complete chunk can never make progress: drop what it
    // holds (keeping a possible partial start code at the end) and resynchronise at the next
    // start code. Returns the number of bytes dropped.
    size_t DiscardIncomplete();

    int GetState() const { return m_state; }
    size_t GetFreeSpace() const { return m_buffer.Free(); }
    size_t GetCount() const { return m_buffer.Count(); }
    // Total bytes dropped so far as garbage (before a start code, or by DiscardIncomplete).
    int64_t GetDroppedBytes() const { return m_dropped; }

private:
    // Logical offset of the first chunk-opening start code at or after from, or -1.
    int64_t FindStartCode(size_t from) const;
    void UpdateState();

    CircBuffer m_buffer;
    int m_state = kStateEmpty;
    int64_t m_chunkStart = -1;
    int64_t m_chunkEnd = -1;
    // Where the search for chunkEnd resumes: the bytes before it were already scanned.
    size_t m_scanFrom = 0;
    // Stream offset of the ring's read position.
    int64_t m_consumed = 0;
    int64_t m_dropped = 0;
};

} // namespace Plaitor
