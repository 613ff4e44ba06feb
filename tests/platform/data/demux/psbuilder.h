// Builds small MPEG program streams in memory for the demultiplexer's tests: packs, system
// headers, PES packets of both syntaxes, DVD private-stream substreams, and minimal elementary
// stream headers (MPEG-2 sequence header, AC-3 and MPEG audio frames) that the probes accept.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace PsTest {

using Bytes = std::vector<uint8_t>;

inline void PutTimeStamp(Bytes& b, uint8_t prefix, int64_t ts)
{
    b.push_back(static_cast<uint8_t>((prefix << 4) | (((ts >> 30) & 7) << 1) | 1));
    b.push_back(static_cast<uint8_t>(ts >> 22));
    b.push_back(static_cast<uint8_t>(((ts >> 15) & 0x7F) << 1 | 1));
    b.push_back(static_cast<uint8_t>(ts >> 7));
    b.push_back(static_cast<uint8_t>((ts & 0x7F) << 1 | 1));
}

class PsBuilder {
public:
    Bytes out;

    // MPEG-2 pack header with a system clock reference of scr (90 kHz) and `stuffing` bytes.
    PsBuilder& Pack(int64_t scr = 0, int stuffing = 0)
    {
        Bytes b = {0, 0, 1, 0xBA};
        b.push_back(static_cast<uint8_t>(0x44 | (((scr >> 30) & 7) << 3) | ((scr >> 28) & 3)));
        b.push_back(static_cast<uint8_t>(scr >> 20));
        b.push_back(static_cast<uint8_t>((((scr >> 15) & 0x1F) << 3) | 0x04 | ((scr >> 13) & 3)));
        b.push_back(static_cast<uint8_t>(scr >> 5));
        b.push_back(static_cast<uint8_t>(((scr & 0x1F) << 3) | 0x04));
        b.push_back(0x01);                     // SCR extension and marker
        b.insert(b.end(), {0x01, 0x89, 0xC3}); // mux rate and markers
        b.push_back(static_cast<uint8_t>(0xF8 | stuffing));
        b.insert(b.end(), stuffing, 0xFF);
        Append(b);
        return *this;
    }
    PsBuilder& Mpeg1Pack()
    {
        Append({0, 0, 1, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x00, 0x01});
        return *this;
    }
    PsBuilder& SystemHeader()
    {
        Append({0, 0, 1, 0xBB, 0x00, 0x0C, 0x80, 0xC4, 0xE1, 0x04, 0xE1, 0x7F, 0xB9, 0xE0, 0xE6, 0xBD, 0xE0, 0x3A});
        return *this;
    }
    PsBuilder& ProgramEnd()
    {
        Append({0, 0, 1, 0xB9});
        return *this;
    }
    // A packet of a stream id that carries no elementary stream (padding 0xBE, private 2 0xBF).
    PsBuilder& Skipped(uint8_t sid, size_t n)
    {
        Bytes b = {0, 0, 1, sid, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        b.insert(b.end(), n, sid == 0xBE ? 0xFF : 0x00);
        Append(b);
        return *this;
    }
    // MPEG-2 syntax PES.
    PsBuilder& Pes(uint8_t sid, const Bytes& payload, std::optional<int64_t> pts = {}, int stuffing = 0)
    {
        Bytes h = {0x81, static_cast<uint8_t>(pts ? 0x80 : 0x00), 0};
        if (pts)
            PutTimeStamp(h, 2, *pts);
        h.insert(h.end(), stuffing, 0xFF);
        h[2] = static_cast<uint8_t>(h.size() - 3);
        return Packet(sid, h, payload);
    }
    // MPEG-1 syntax PES: stuffing, STD buffer size, PTS (and DTS).
    PsBuilder& Mpeg1Pes(uint8_t sid, const Bytes& payload, std::optional<int64_t> pts = {},
                        std::optional<int64_t> dts = {})
    {
        Bytes h = {0xFF, 0xFF, 0x60, 0x20};
        if (pts && dts) {
            PutTimeStamp(h, 3, *pts);
            PutTimeStamp(h, 1, *dts);
        } else if (pts) {
            PutTimeStamp(h, 2, *pts);
        } else {
            h.push_back(0x0F);
        }
        return Packet(sid, h, payload);
    }
    // Private stream 1 with the DVD substream header in front of the payload.
    PsBuilder& Private1(uint8_t sub, const Bytes& payload, std::optional<int64_t> pts = {})
    {
        Bytes p = {sub};
        if ((sub >= 0x80 && sub <= 0x8F))
            p.insert(p.end(), {0x01, 0x00, 0x01});
        else if (sub >= 0xA0 && sub <= 0xA7)
            p.insert(p.end(), {0x01, 0x00, 0x01, 0x00, 0x01, 0x80}); // 16 bit, 48 kHz, 2 channels
        p.insert(p.end(), payload.begin(), payload.end());
        return Pes(0xBD, p, pts);
    }
    PsBuilder& Raw(const Bytes& b)
    {
        Append(b);
        return *this;
    }

private:
    PsBuilder& Packet(uint8_t sid, const Bytes& header, const Bytes& payload)
    {
        size_t len = header.size() + payload.size();
        Bytes b = {0, 0, 1, sid, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
        b.insert(b.end(), header.begin(), header.end());
        b.insert(b.end(), payload.begin(), payload.end());
        Append(b);
        return *this;
    }
    void Append(const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
};

// An MPEG-2 sequence header (720x576, 4:3, 25 fps, 8 Mb/s) with its sequence extension (Main
// profile at Main level), then a GOP header and the start of an I-picture.
inline Bytes Mpeg2SequenceStart(int width = 720, int height = 576, int aspect = 2, int rate = 3)
{
    uint32_t br = 8000000 / 400;
    Bytes b = {0,
               0,
               1,
               0xB3,
               static_cast<uint8_t>(width >> 4),
               static_cast<uint8_t>(((width & 0xF) << 4) | (height >> 8)),
               static_cast<uint8_t>(height),
               static_cast<uint8_t>((aspect << 4) | rate),
               static_cast<uint8_t>(br >> 10),
               static_cast<uint8_t>(br >> 2),
               static_cast<uint8_t>(((br & 3) << 6) | 0x20 | 0x03),
               0x20};
    b.insert(b.end(), {0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00});
    b.insert(b.end(), {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00});
    b.insert(b.end(), {0, 0, 1, 0x00, 0x00, 0x0F, 0xFF, 0xF8});
    return b;
}

// A picture's worth of video bytes that holds no start code.
inline Bytes VideoFiller(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(0x10 + ((i * 7 + seed) % 0xE0));
    return b;
}

// An AC-3 frame: 48 kHz, 192 kb/s (768 bytes), the given acmod and LFE flag.
inline Bytes Ac3Frame(int acmod = 2, bool lfe = false)
{
    Bytes b(768, 0x55);
    b[0] = 0x0B;
    b[1] = 0x77;
    b[2] = b[3] = 0;
    b[4] = 20; // fscod 0, frmsizecod 20: 192 kb/s
    b[5] = 8 << 3;
    // acmod(3) then the optional mix levels, then lfeon.
    uint32_t bits = static_cast<uint32_t>(acmod), n = 3;
    if ((acmod & 1) && acmod != 1)
        bits <<= 2, n += 2;
    if (acmod & 4)
        bits <<= 2, n += 2;
    if (acmod == 2)
        bits <<= 2, n += 2;
    bits = (bits << 1) | (lfe ? 1 : 0), n += 1;
    uint32_t v = bits << (16 - n);
    b[6] = static_cast<uint8_t>(v >> 8);
    b[7] = static_cast<uint8_t>(v);
    return b;
}

// An MPEG-1 layer II frame: 48 kHz, 192 kb/s (576 bytes), stereo.
inline Bytes MpegAudioFrame()
{
    Bytes b(576, 0x33);
    b[0] = 0xFF;
    b[1] = 0xFD;
    b[2] = 0xA4; // 192 kb/s, 48 kHz, no padding
    b[3] = 0x00;
    return b;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes r;
    for (const Bytes& p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

} // namespace PsTest
