// Cuts an MPEG-2 (or MPEG-1) video elementary stream into coded pictures in decoding order and
// stamps each with its presentation time in milliseconds, computed from the stream alone (frame
// rate, picture types, field counts): the first picture handed out is at 0.
//
// For a per-track start offset, every picture carries the offset in the fed byte stream of the
// first byte of its data (streamOffset; the prepended sequence or GOP header when there is one)
// and of its picture start code (pictureOffset). Offsets count every byte given to WriteData
// since construction, including garbage that was skipped. The two differ only for pictures
// that carry headers; an MPEG time stamp belongs to the picture whose start code begins in its
// packet, so pictureOffset is the safer match when headers and picture arrive apart.
#pragma once

#include "mux/mpegparser/mpegvideobuffer.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <memory>
#include <vector>

namespace Plaitor {

struct MPEG2SequenceHeader {
    uint32_t width = 0;        // 12 bits
    uint32_t height = 0;       // 12 bits
    float aspectRatio = -1.0f; // -1: code not known, no aspect ratio to write
    float frameRate = 0.0f;    // 0: reserved or forbidden frame-rate code
    int progressiveSequence = 0;
};

struct MPEG2PictureHeader {
    uint32_t temporal_reference = 0;
    uint32_t picture_coding_type = 0; // 1 I, 2 P, 3 B
    uint32_t picture_structure = 3;   // 3: frame picture
    bool top_field_first = true;
    bool repeat_first_field = false;
    bool progressive_frame = true;
};

// One coded picture, owned by whoever takes it from the parser. Its bytes (with the headers
// carried in front) lie in a frame store, most often the one the chunker copied them into.
struct M2VPicture {
    FrameBytes data;
    uint32_t size = 0;
    SliceRun slices; // the slice start codes in data
    char frameType = 'I'; // 'I', 'P' or 'B'
    int32_t timecode_ms = 0;
    double exact_ms = 0; // timecode_ms before truncation: the display position counted in fields
    int32_t firstRef_ms = -1;  // P and B pictures: earlier reference
    int32_t secondRef_ms = -1; // B pictures: later reference (always > timecode_ms)
    bool repeat_first_field = false;
    bool top_field_first = true;
    bool progressive_frame = true;
    uint32_t picture_structure = 3;
    int64_t streamOffset = 0;  // stream offset of data[0]
    int64_t pictureOffset = 0; // stream offset of the picture start code inside data
};

class M2VParser {
public:
    // parser state values
    static constexpr int kStatePicture = 0; // a picture is available
    static constexpr int kStateNeedData = 1;
    static constexpr int kStateEOS = 2;

    M2VParser();
    ~M2VParser();
    M2VParser(const M2VParser&) = delete;
    M2VParser& operator=(const M2VParser&) = delete;

    // Takes n bytes of the stream. A piece larger than the chunker's free space is taken in
    // parts, cutting chunks between them, so nothing is lost. Returns -1 only after SetEOS, else 0.
    int WriteData(const uint8_t* bytes, size_t n);
    // No more data: the last chunk is cut and every picture still waiting is stamped.
    void SetEOS();
    // The oldest finished picture, or null when none is ready.
    std::unique_ptr<M2VPicture> ReadFrame();
    int GetState() const { return m_parserState; }
    bool IsEOS() const { return m_eos; }

    // Parses a sequence header (bytes starting 0x00 0x00 0x01 0xB3). False when n < 8 or the
    // prefix is wrong; out is then untouched.
    static bool ParseSequenceHeader(const uint8_t* h, size_t n, MPEG2SequenceHeader& out);
    // Parses a picture chunk (bytes starting 0x00 0x00 0x01 0x00), including its picture coding
    // extension when present. False when the chunk is too short to hold a picture header.
    static bool ParsePictureHeader(const uint8_t* p, size_t n, MPEG2PictureHeader& out);

    const MPEG2SequenceHeader& GetSequenceHeader() const { return m_seqHdr; }
    int GetMPEGVersion() const { return m_mpegVersion; }
    // Pictures dropped so far (leading P, open-GOP B, damaged, out of range).
    int64_t GetDroppedPictures() const { return m_droppedPictures; }
    // Bytes dropped so far as garbage or by resynchronisation of a full chunker.
    int64_t GetDroppedBytes() const { return m_buffer.GetDroppedBytes(); }

private:
    // A stretch of constant frame rate: field positions from startField on are converted with
    // msPerField, continuing from startMs.
    struct RateStretch {
        int64_t startField;
        double startMs;
        double msPerField;
    };

    void MoveChunks();
    int InitParser();
    // Cuts the pictures the chunks complete; a no-op unless chunks came or the end was set since
    // the last time, since what stopped it then (a reference picture whose B-pictures are not
    // all here) changes only with them.
    void FillQueues();
    void FillQueuesNow();
    int64_t CountBFrames() const;
    void UpdateRefs(int64_t pos);
    void PrepareFrame(const M2VChunk& chunk, const MPEG2PictureHeader& ph, int64_t pos);
    void TakeSequenceHeader(M2VChunk chunk);
    void SetFrameRate(float rate);
    // Milliseconds of field position x; -1 when it does not fit 31 bits.
    int64_t FieldsToMs(int64_t x) const;
    double FieldsToExactMs(int64_t x) const;
    void PruneStretches();

    std::deque<M2VChunk> m_chunks;
    std::deque<std::unique_ptr<M2VPicture>> m_pictures;
    MPEGVideoBuffer m_buffer;
    std::optional<M2VChunk> m_pendingSeqHdr;
    std::optional<M2VChunk> m_pendingGOP;
    MPEG2SequenceHeader m_seqHdr;
    std::vector<RateStretch> m_stretches;
    int64_t m_fieldCounter = 0;
    int64_t m_firstRef = -1;
    int64_t m_secondRef = -1;
    int64_t m_delayedPos = -1;
    int64_t m_delayedFields = -1;
    bool m_needInit = true;
    bool m_eos = false;
    bool m_fillPending = false; // chunks came, or the end was set, since the last FillQueues
    bool m_waitingFirstI = true;
    static constexpr bool m_keepHeadersInBitstream = true;
    int m_mpegVersion = 1;
    int m_parserState = kStateNeedData;
    int64_t m_droppedPictures = 0;
};

int FieldCount(const MPEG2PictureHeader& ph);

} // namespace Plaitor
