// MPEG program-stream packet layer of the MPEG-2 Demultiplexer: pack headers (MPEG-1 and MPEG-2),
// system headers, program end codes and PES packets of both syntaxes, cut out of a byte stream
// that arrives in blocks of any size. Every elementary-stream packet is handed to a sink with its
// bare payload (the DVD substream header of private stream 1 removed) and its PTS.
//
// Damaged input is expected: real discs have read errors, cut VOBs and muxers with bugs. The
// parser never reads outside the bytes it is given; what does not parse is skipped up to the
// next pack or packet start code and counted, and a packet that is cut short (by the end of the
// data or by a pack that starts inside it) is dropped rather than delivered with foreign bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace QevPlatform {

// What a packet carries, from its stream id (and the substream id inside private stream 1).
enum class PsStreamKind { Video, MpegAudio, Ac3, Dts, Lpcm, Subpicture };

// Stream keys: the stream id (0xE0-0xEF video, 0xC0-0xDF MPEG audio) or, for private stream 1,
// 0xBD00 | substream id, so that every elementary stream of a program stream has its own key.
constexpr uint32_t kPsPrivate1Key = 0xBD00;

struct PsPacket {
    uint32_t key = 0;
    PsStreamKind kind = PsStreamKind::Video;
    const uint8_t* payload = nullptr; // bare elementary-stream bytes
    size_t size = 0;
    // The DVD substream header in front of the payload (private stream 1 only; LPCM keeps its
    // sample format there).
    const uint8_t* substreamHeader = nullptr;
    size_t substreamHeaderSize = 0;
    bool hasPts = false;
    int64_t pts = 0;      // 33-bit, 90 kHz
    int64_t position = 0; // stream offset of the packet's start code
    // Who keeps the payload's bytes alive when they are no longer in the buffer being parsed (a
    // packet the time line held back); null for a packet straight from the parser.
    std::shared_ptr<const void> owner;
};

class PsPacketSink {
public:
    virtual void OnPacket(const PsPacket& packet) = 0;
    // A pack header with its system clock reference (33-bit, 90 kHz; the 27 MHz extension of
    // MPEG-2 is dropped), before the packets of the pack.
    virtual void OnPack(int64_t scr, int64_t position)
    {
        (void)scr;
        (void)position;
    }

protected:
    ~PsPacketSink() = default;
};

struct PsParserStats {
    uint64_t packs = 0;
    uint64_t packets = 0;          // elementary-stream packets delivered
    uint64_t skippedBytes = 0;     // bytes passed over while resynchronising
    uint64_t droppedPackets = 0;   // broken packets (bad header, cut short)
    uint64_t scrambledPackets = 0; // packets marked scrambled, left out
};

// The elementary-stream kind of a key, or false for keys no pin is made for.
bool PsKindOfKey(uint32_t key, PsStreamKind* kind);

class PsParser {
public:
    // Longest unit the parser may have to hold back between two calls: a PES packet of the
    // largest length with the 4 bytes after it that show where the next unit starts.
    static constexpr size_t kMaxUnit = 6 + 0xFFFF + 4;

    // Parses data[0, size), which starts at stream offset `position`, and returns how many bytes
    // were consumed. The rest, at most kMaxUnit bytes, is an incomplete unit: the caller passes
    // it again at the front of the next call, followed by more data. With atEnd set, the data
    // ends the stream and everything is consumed.
    size_t Parse(const uint8_t* data, size_t size, int64_t position, bool atEnd, PsPacketSink& sink);

    const PsParserStats& Stats() const { return m_stats; }
    void Reset() { m_stats = {}; }

private:
    enum class Unit { Done, NeedMore, Invalid };

    Unit ParsePack(const uint8_t* d, size_t avail, int64_t position, bool atEnd, size_t* length, PsPacketSink& sink);
    Unit ParsePacket(const uint8_t* d, size_t avail, int64_t position, bool atEnd, size_t* length, PsPacketSink& sink);
    bool DeliverPes(const uint8_t* d, size_t length, int64_t position, PsPacketSink& sink);

    PsParserStats m_stats;
};

} // namespace QevPlatform
