// Cuts an AC-3 elementary stream, fed in arbitrary pieces, into whole sync frames and stamps
// each with a timecode from the number of frames before it (32 ms per frame at 48 kHz; the
// first frame is at 0). Only 48 kHz AC-3 with bsid 0 to 8 is taken; any other header, and a
// frame whose successor's sync word does not turn up where it must, sends the parser back to
// searching past that sync word, so damaged or foreign data is skipped, never cut into frames.
//
// For a per-track start offset, every frame carries the offset in the fed byte stream of its
// first byte (m_streamOffset). Offsets count every byte given to Enqueue since construction,
// including skipped garbage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "mux/samplebytes.h"

namespace Plaitor {

class Ac3Parser {
public:
    struct Frame {
        std::vector<uint8_t> m_buf; // the whole frame
        uint32_t m_timecode_ms = 0;
        int64_t m_streamOffset = 0;
    };

    // The largest 48 kHz frame; the next sync word must appear within this many bytes of a
    // frame's start.
    static constexpr uint32_t kMaxFrameLen = 2560;

    Ac3Parser();
    ~Ac3Parser();
    Ac3Parser(const Ac3Parser&) = delete;
    Ac3Parser& operator=(const Ac3Parser&) = delete;

    // Frames are cut from src where it lies: a frame inside it is copied once, into its own
    // buffer. Only the bytes not yet cut (an unfinished frame) are kept for the next call, in a
    // buffer the frame then takes over, so its bytes are copied once too.
    void Enqueue(const uint8_t* src, uint32_t n);
    void SetEOS();
    // No data follows for now: a frame whose bytes are all there is cut as the last frame of
    // the stream would be; what comes later is parsed as before.
    void TakeWholeFrame();
    // The oldest finished frame, or null when none is ready.
    std::unique_ptr<Frame> Dequeue();

    // Bytes skipped so far while searching for a sync word.
    int64_t GetSkippedBytes() const { return m_skipped; }

    // Frame length in bytes for a 48 kHz frmsizecod (0..37); 0 for any other code.
    static uint32_t FrameLength48k(uint32_t frmsizecod);

private:
    class BitReader;

    using State = bool (Ac3Parser::*)();

    void Parse();
    bool SyncState();
    bool HeaderState();
    bool FrameState();
    // Leaves the frame at the front and searches again just past its sync word.
    void Resync();
    bool CutFrame(uint32_t len);
    bool ValidateHeader(uint32_t len) const;
    // True when a sync word starts at an offset from 2 up to limit - 1.
    bool HasSyncWordBefore(uint32_t limit) const;
    void Consume(uint32_t len);
    // Unread bytes, the kept tail's and the sample's.
    uint32_t Unread() const { return static_cast<uint32_t>(m_bytes.Size()); }
    // The unread byte at off: the kept tail's bytes come first, then the sample's.
    uint8_t At(uint32_t off) const { return m_bytes.At(off); }
    uint8_t Curr() const { return At(0); }
    uint8_t Next() const { return At(1); }

    SampleBytes m_bytes;
    State m_state;
    uint32_t m_frame_len = 0;
    std::list<std::unique_ptr<Frame>> m_frames;
    int64_t m_sample_count = 0;
    bool m_bEOS = false;
    bool m_bQuiet = false;  // within TakeWholeFrame
    int64_t m_consumed = 0; // stream offset of the first unread byte
    int64_t m_skipped = 0;
};

} // namespace Plaitor
