// Cuts a sound elementary stream of self-describing sync frames (DTS core frames, MPEG audio
// frames of layers I to III), fed in arbitrary pieces, into whole frames, each stamped with the
// time of the samples before it (the first frame at 0). A frame is taken only when its header is
// valid and the next frame's header follows it where its size says, or when it is the last
// frame of the stream; anything else sends the framer one byte further in its search, so
// damaged or foreign data is skipped, never cut into frames.
//
// Every frame carries the offset of its first byte in the fed byte stream (all bytes given to
// Enqueue, skipped ones included), for the per-track start offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "mux/samplebytes.h"

namespace Plaitor {

// What a frame header says.
struct SyncFrameHeader {
    std::uint32_t length = 0;   // bytes of the whole frame
    std::uint32_t samples = 0;  // samples per channel in the frame
    std::uint32_t rate = 0;     // samples per second
    std::uint32_t channels = 0; // including a low-frequency channel
    int layer = 0;              // MPEG audio layer (1 to 3); 0 for DTS
};

enum class SyncFormat { Dts, MpegAudio };

// The header at h (at least HeaderBytes(format) bytes); false for a header that is not valid.
bool ParseSyncFrameHeader(SyncFormat format, const std::uint8_t* h, SyncFrameHeader* out);
std::size_t HeaderBytes(SyncFormat format);

class SyncFramer {
public:
    struct Frame {
        std::vector<std::uint8_t> data;
        std::int64_t timecode_ms = 0;
        std::int64_t streamOffset = 0;
        SyncFrameHeader header;
    };

    // The largest frame looked for: a DTS core frame holds at most 16384 bytes, an MPEG audio
    // frame far fewer.
    static constexpr std::uint32_t kMaxFrameLen = 16384;

    explicit SyncFramer(SyncFormat format) : m_format(format) {}

    // Frames are cut from p where it lies: a frame inside it is copied once, into its own
    // buffer; only the bytes not yet cut are kept for the next call, in a buffer the frame they
    // begin then takes over.
    void Enqueue(const std::uint8_t* p, std::size_t n);
    // No more data will come: a last frame without a successor is taken if it is whole.
    void SetEOS();
    // No data follows for now: a whole frame without a successor is taken as the last frame of
    // the stream would be; what comes later is framed as before.
    void TakeWholeFrames();
    // The oldest finished frame; false when none is ready.
    bool Dequeue(Frame* out);

    std::int64_t GetSkippedBytes() const { return m_skipped; }

private:
    void Parse();

    SyncFormat m_format;
    SampleBytes m_bytes;
    std::int64_t m_consumed = 0; // stream offset of the first unread byte
    std::int64_t m_samples = 0;  // samples in the frames cut so far
    std::int64_t m_skipped = 0;
    bool m_eos = false;
    bool m_quiet = false; // within TakeWholeFrames
    std::deque<Frame> m_frames;
};

} // namespace Plaitor
