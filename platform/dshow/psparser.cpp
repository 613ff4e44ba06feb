// The program-stream packet layer (see psparser.h). The parser keeps no copy of the stream: it
// cuts whole packs and packets out of the caller's buffer and asks for more bytes when a unit
// runs past its end, so each payload goes to the sink as a pointer into that buffer. Damaged
// input is skipped to the next system start code, never read beyond the buffer.
#include "dshow/psparser.h"

#include <algorithm>
#include <cstring>

namespace QevPlatform {

namespace {

constexpr size_t kNotFound = static_cast<size_t>(-1);

// A system start code: 00 00 01 followed by a code of 0xB9 or above (pack, system header,
// program end, PES). Elementary-stream start codes inside payloads are all below 0xB9, so these
// are the only points the parser resynchronises on.
inline bool IsSystemStartCode(const uint8_t* d)
{
    return d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] >= 0xB9;
}

// First system start code in data[from, size) whose four bytes all lie inside the data.
size_t FindSystemStartCode(const uint8_t* data, size_t from, size_t size)
{
    size_t j = from + 2;
    while (j + 1 < size) {
        const void* hit = std::memchr(data + j, 1, size - 1 - j);
        if (!hit)
            return kNotFound;
        size_t k = static_cast<const uint8_t*>(hit) - data;
        if (data[k - 1] == 0 && data[k - 2] == 0 && data[k + 1] >= 0xB9)
            return k - 2;
        j = k + 1;
    }
    return kNotFound;
}

// A pack start code inside [from, to): the sign that a packet's length runs over the next pack.
size_t FindPackStart(const uint8_t* d, size_t from, size_t to)
{
    static const uint8_t kPack[4] = {0, 0, 1, 0xBA};
    if (to < from + 4)
        return kNotFound;
    const void* hit = memmem(d + from, to - from, kPack, 4);
    return hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - d) : kNotFound;
}

// A 5-byte time stamp field; the marker bits guard against reading garbage as a time.
bool ReadTimeStamp(const uint8_t* b, int64_t* ts)
{
    if (!(b[0] & 1) || !(b[2] & 1) || !(b[4] & 1))
        return false;
    *ts = (static_cast<int64_t>((b[0] >> 1) & 7) << 30) | (static_cast<int64_t>(b[1]) << 22) |
          (static_cast<int64_t>(b[2] >> 1) << 15) | (static_cast<int64_t>(b[3]) << 7) | (b[4] >> 1);
    return true;
}

// Bytes of the DVD substream header in front of private stream 1 payloads; 0 for substreams
// that get no pin.
size_t SubstreamHeaderSize(uint8_t sub)
{
    if (sub >= 0x80 && sub <= 0x8F)
        return 4; // AC-3 and DTS: id, frame count, first access unit pointer
    if (sub >= 0xA0 && sub <= 0xA7)
        return 7; // LPCM: the above plus frame number, sample format, dynamic range
    if (sub >= 0x20 && sub <= 0x3F)
        return 1; // subpicture: id only
    return 0;
}

} // namespace

bool PsKindOfKey(uint32_t key, PsStreamKind* kind)
{
    if (key >= 0xE0 && key <= 0xEF)
        *kind = PsStreamKind::Video;
    else if (key >= 0xC0 && key <= 0xDF)
        *kind = PsStreamKind::MpegAudio;
    else if (key >= (kPsPrivate1Key | 0x80) && key <= (kPsPrivate1Key | 0x87))
        *kind = PsStreamKind::Ac3;
    else if (key >= (kPsPrivate1Key | 0x88) && key <= (kPsPrivate1Key | 0x8F))
        *kind = PsStreamKind::Dts;
    else if (key >= (kPsPrivate1Key | 0xA0) && key <= (kPsPrivate1Key | 0xA7))
        *kind = PsStreamKind::Lpcm;
    else if (key >= (kPsPrivate1Key | 0x20) && key <= (kPsPrivate1Key | 0x3F))
        *kind = PsStreamKind::Subpicture;
    else
        return false;
    return true;
}

size_t PsParser::Parse(const uint8_t* data, size_t size, int64_t position, bool atEnd, PsPacketSink& sink)
{
    size_t i = 0;
    for (;;) {
        const size_t avail = size - i;
        if (avail < 4) {
            if (atEnd) {
                m_stats.skippedBytes += avail;
                i = size;
            }
            break;
        }
        const uint8_t* d = data + i;
        if (!IsSystemStartCode(d)) {
            size_t next = FindSystemStartCode(data, i + 1, size);
            if (next == kNotFound) {
                // The last three bytes may be the beginning of a start code.
                size_t stop = atEnd ? size : std::max(i, size - 3);
                m_stats.skippedBytes += stop - i;
                i = stop;
                if (!atEnd)
                    break;
                continue;
            }
            m_stats.skippedBytes += next - i;
            i = next;
            continue;
        }

        size_t length = 0;
        Unit u;
        if (d[3] == 0xB9) {
            u = Unit::Done;
            length = 4;
        } else if (d[3] == 0xBA) {
            u = ParsePack(d, avail, position + static_cast<int64_t>(i), atEnd, &length, sink);
        } else {
            u = ParsePacket(d, avail, position + static_cast<int64_t>(i), atEnd, &length, sink);
        }
        if (u == Unit::NeedMore)
            break;
        if (u == Unit::Invalid) {
            // Not a unit after all: step over its first byte and let the search find the next.
            m_stats.skippedBytes += 1;
            i += 1;
            continue;
        }
        i += length;
    }
    return i;
}

PsParser::Unit PsParser::ParsePack(const uint8_t* d, size_t avail, int64_t position, bool atEnd, size_t* length,
                                   PsPacketSink& sink)
{
    const Unit short_ = atEnd ? Unit::Invalid : Unit::NeedMore;
    if (avail < 5)
        return short_;
    size_t len;
    int64_t scr = 0;
    if ((d[4] & 0xC0) == 0x40) {
        // MPEG-2: 14 bytes and up to 7 stuffing bytes.
        if (avail < 14)
            return short_;
        if (!(d[4] & 0x04) || !(d[6] & 0x04) || !(d[8] & 0x04) || !(d[9] & 0x01) || (d[12] & 0x03) != 0x03)
            return Unit::Invalid;
        len = 14 + (d[13] & 0x07);
        scr = (int64_t((d[4] >> 3) & 7) << 30) | (int64_t(d[4] & 3) << 28) | (int64_t(d[5]) << 20) |
              (int64_t((d[6] >> 3) & 0x1F) << 15) | (int64_t(d[6] & 3) << 13) | (int64_t(d[7]) << 5) | (d[8] >> 3);
    } else if ((d[4] & 0xF0) == 0x20) {
        // MPEG-1: 12 bytes.
        if (avail < 12)
            return short_;
        if (!(d[4] & 0x01) || !(d[6] & 0x01) || !(d[8] & 0x01) || !(d[9] & 0x80) || !(d[11] & 0x01))
            return Unit::Invalid;
        len = 12;
        scr = (int64_t((d[4] >> 1) & 7) << 30) | (int64_t(d[5]) << 22) | (int64_t(d[6] >> 1) << 15) |
              (int64_t(d[7]) << 7) | (d[8] >> 1);
    } else {
        return Unit::Invalid;
    }
    if (avail < len)
        return short_;
    ++m_stats.packs;
    *length = len;
    sink.OnPack(scr, position);
    return Unit::Done;
}

PsParser::Unit PsParser::ParsePacket(const uint8_t* d, size_t avail, int64_t position, bool atEnd, size_t* length,
                                     PsPacketSink& sink)
{
    const uint8_t sid = d[3];
    const bool elementary = sid == 0xBD || (sid >= 0xC0 && sid <= 0xEF);
    if (avail < 6)
        return atEnd ? Unit::Invalid : Unit::NeedMore;
    size_t len = 6 + ((static_cast<size_t>(d[4]) << 8) | d[5]);
    // The four bytes after the packet tell whether its length can be trusted.
    if (avail < len + 4 && !atEnd)
        return Unit::NeedMore;
    if (avail < len) {
        // Cut short by the end of the data.
        if (elementary)
            ++m_stats.droppedPackets;
        return Unit::Invalid;
    }
    if (avail >= len + 4 && !IsSystemStartCode(d + len)) {
        // Either garbage follows the packet, or its length is wrong and runs over the next pack.
        size_t pack = FindPackStart(d, 6, len);
        if (pack != kNotFound) {
            if (elementary)
                ++m_stats.droppedPackets;
            *length = pack;
            return Unit::Done;
        }
    }
    *length = len;
    if (elementary && !DeliverPes(d, len, position, sink))
        ++m_stats.droppedPackets;
    return Unit::Done;
}

bool PsParser::DeliverPes(const uint8_t* d, size_t end, int64_t position, PsPacketSink& sink)
{
    PsPacket pk;
    pk.position = position;
    size_t p = 6;
    if (p < end && (d[p] & 0xC0) == 0x80) {
        // MPEG-2 syntax: flags, header data length, optional fields.
        if (end - p < 3)
            return false;
        const uint8_t flags = d[p + 1];
        const size_t hl = d[p + 2];
        if (d[p] & 0x30) {
            // Scrambled (a CSS-protected disc read without decryption): the payload is noise to
            // every decoder, so it is counted and left out rather than delivered.
            ++m_stats.scrambledPackets;
            return true;
        }
        const size_t h = p + 3;
        if (hl > end - h)
            return false;
        if ((flags & 0x80) && hl >= 5)
            pk.hasPts = ReadTimeStamp(d + h, &pk.pts);
        p = h + hl;
    } else {
        // MPEG-1 syntax: stuffing, optional STD buffer size, then the time stamp fields.
        for (int n = 0; p < end && d[p] == 0xFF && n < 16; ++n)
            ++p;
        if (p < end && (d[p] & 0xC0) == 0x40)
            p += 2;
        if (p >= end)
            return false;
        if ((d[p] & 0xF0) == 0x20) {
            if (end - p < 5)
                return false;
            pk.hasPts = ReadTimeStamp(d + p, &pk.pts);
            p += 5;
        } else if ((d[p] & 0xF0) == 0x30) {
            if (end - p < 10)
                return false;
            pk.hasPts = ReadTimeStamp(d + p, &pk.pts);
            p += 10;
        } else if (d[p] == 0x0F) {
            p += 1;
        } else {
            return false;
        }
    }

    const uint8_t* pay = d + p;
    size_t n = end - p;
    if (d[3] == 0xBD) {
        if (n < 1)
            return false;
        const size_t hs = SubstreamHeaderSize(pay[0]);
        if (hs == 0)
            return true; // a substream no pin is made for (SDDS and the like)
        if (n < hs)
            return false;
        pk.key = kPsPrivate1Key | pay[0];
        pk.substreamHeader = pay;
        pk.substreamHeaderSize = hs;
        pay += hs;
        n -= hs;
    } else {
        pk.key = d[3];
    }
    if (n == 0)
        return true;
    PsKindOfKey(pk.key, &pk.kind);
    pk.payload = pay;
    pk.size = n;
    ++m_stats.packets;
    sink.OnPacket(pk);
    return true;
}

} // namespace QevPlatform
