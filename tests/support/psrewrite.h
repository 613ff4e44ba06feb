// Rewrites a DVD program stream in place, pack for pack, the way damage and authoring change real
// title sets: chosen PES packets become padding (a cell without sound, sound that ends early),
// packs are zeroed (bad sectors), every time stamp from a pack on is shifted (a clock jump), one
// stamp has a bit flipped. Nothing moves: each pack stays 2048 bytes at its place, so the
// elementary streams of the rewritten title are the original's minus what was taken out.
//
// It also reads what the tests pair output against: the packs with their clock references and
// packets, and the AC-3 frames of a substream with the time each frame's stamp (or its
// predecessor and the frame duration) gives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QevTest {

using Bytes = std::vector<unsigned char>;

constexpr size_t kPackSize = 2048;
constexpr int64_t kClockMask = (int64_t(1) << 33) - 1;

struct PsUnit {
    size_t at = 0;       // offset of the packet's start code in the title
    size_t end = 0;      // offset after the packet
    unsigned char sid = 0;
    unsigned char sub = 0; // the substream id of private stream 1, else 0
    bool hasPts = false, hasDts = false;
    int64_t pts = 0, dts = 0;
    size_t ptsAt = 0, dtsAt = 0; // offsets of the 5-byte fields
    size_t payloadAt = 0;        // the elementary-stream bytes (after the substream header)
};

struct PsPack {
    size_t at = 0;
    bool mpeg2 = true;
    int64_t scr = 0;
    std::vector<PsUnit> units;
};

inline int64_t ReadStamp(const unsigned char* b)
{
    return (int64_t((b[0] >> 1) & 7) << 30) | (int64_t(b[1]) << 22) | (int64_t(b[2] >> 1) << 15) |
           (int64_t(b[3]) << 7) | (b[4] >> 1);
}

inline void WriteStamp(unsigned char* b, int64_t t)
{
    t &= kClockMask;
    b[0] = static_cast<unsigned char>((b[0] & 0xF0) | ((t >> 29) & 0x0E) | 1);
    b[1] = static_cast<unsigned char>(t >> 22);
    b[2] = static_cast<unsigned char>(((t >> 14) & 0xFE) | 1);
    b[3] = static_cast<unsigned char>(t >> 7);
    b[4] = static_cast<unsigned char>(((t << 1) & 0xFE) | 1);
}

inline int64_t ReadScr(const unsigned char* d)
{
    return (int64_t((d[4] >> 3) & 7) << 30) | (int64_t(d[4] & 3) << 28) | (int64_t(d[5]) << 20) |
           (int64_t((d[6] >> 3) & 0x1F) << 15) | (int64_t(d[6] & 3) << 13) | (int64_t(d[7]) << 5) | (d[8] >> 3);
}

inline void WriteScr(unsigned char* d, int64_t t)
{
    t &= kClockMask;
    d[4] = static_cast<unsigned char>(0x44 | ((t >> 27) & 0x38) | ((t >> 28) & 3));
    d[5] = static_cast<unsigned char>(t >> 20);
    d[6] = static_cast<unsigned char>(((t >> 12) & 0xF8) | 0x04 | ((t >> 13) & 3));
    d[7] = static_cast<unsigned char>(t >> 5);
    d[8] = static_cast<unsigned char>(((t & 0x1F) << 3) | (d[8] & 0x07));
}

// Every MPEG-2 pack of the title with its packets. Packs that do not start with a pack header
// (zeroed ones) are listed without packets.
inline std::vector<PsPack> ReadPacks(const Bytes& t)
{
    std::vector<PsPack> packs;
    for (size_t p = 0; p + kPackSize <= t.size(); p += kPackSize) {
        PsPack pk;
        pk.at = p;
        const unsigned char* d = t.data() + p;
        if (d[0] != 0 || d[1] != 0 || d[2] != 1 || d[3] != 0xBA || (d[4] & 0xC0) != 0x40) {
            pk.mpeg2 = false;
            packs.push_back(pk);
            continue;
        }
        pk.scr = ReadScr(d);
        size_t i = p + 14 + (d[13] & 7);
        while (i + 6 <= p + kPackSize) {
            const unsigned char* u = t.data() + i;
            if (u[0] != 0 || u[1] != 0 || u[2] != 1)
                break;
            PsUnit un;
            un.at = i;
            un.sid = u[3];
            un.end = i + 6 + ((size_t(u[4]) << 8) | u[5]);
            if (un.end > p + kPackSize)
                break;
            const bool pes = un.sid == 0xBD || (un.sid >= 0xC0 && un.sid <= 0xEF);
            if (pes && (u[6] & 0xC0) == 0x80) {
                const unsigned flags = u[7];
                if (flags & 0x80) {
                    un.hasPts = true;
                    un.ptsAt = i + 9;
                    un.pts = ReadStamp(u + 9);
                }
                if ((flags & 0xC0) == 0xC0) {
                    un.hasDts = true;
                    un.dtsAt = i + 14;
                    un.dts = ReadStamp(u + 14);
                }
                un.payloadAt = i + 9 + u[8];
                if (un.sid == 0xBD && un.payloadAt < un.end) {
                    un.sub = t[un.payloadAt];
                    un.payloadAt += (un.sub & 0xF0) == 0x80 ? 4 : (un.sub & 0xE0) == 0x20 ? 1 : 7; // AC-3, DTS: 4
                }
            }
            pk.units.push_back(un);
            i = un.end;
        }
        packs.push_back(pk);
    }
    return packs;
}

// The packet becomes a padding packet of the same length: its stream loses those bytes.
inline void ToPadding(Bytes& t, const PsUnit& u)
{
    t[u.at + 3] = 0xBE;
    for (size_t i = u.at + 6; i < u.end; ++i)
        t[i] = 0xFF;
}

inline void ZeroPack(Bytes& t, size_t pack)
{
    for (size_t i = pack * kPackSize; i < (pack + 1) * kPackSize && i < t.size(); ++i)
        t[i] = 0;
}

// Every clock reference, PTS and DTS from pack `from` on moves by `delta` (90 kHz, modulo 2^33).
inline void ShiftStamps(Bytes& t, size_t from, int64_t delta)
{
    for (const PsPack& pk : ReadPacks(t)) {
        if (pk.at < from * kPackSize || !pk.mpeg2)
            continue;
        WriteScr(t.data() + pk.at, pk.scr + delta);
        for (const PsUnit& u : pk.units) {
            if (u.hasPts)
                WriteStamp(t.data() + u.ptsAt, u.pts + delta);
            if (u.hasDts)
                WriteStamp(t.data() + u.dtsAt, u.dts + delta);
        }
    }
}

inline void FlipPtsBit(Bytes& t, const PsUnit& u, int bit)
{
    WriteStamp(t.data() + u.ptsAt, u.pts ^ (int64_t(1) << bit));
}

// One AC-3 frame of a substream: where it starts and the time its stamp gives it.
struct Ac3FrameTime {
    size_t pack = 0;
    int64_t time = 0; // 90 kHz, unwrapped from the first stamp
};

// The AC-3 frames of private-stream-1 substream `sub` (48 kHz): each frame that is the first to
// start in a stamped packet has that stamp, every other one its predecessor's time plus 32 ms.
inline std::vector<Ac3FrameTime> Ac3Frames(const Bytes& t, unsigned char sub = 0x80)
{
    struct Piece {
        size_t begin, end, pack;
        bool hasPts;
        int64_t pts;
    };
    std::vector<Piece> pieces;
    Bytes es;
    for (const PsPack& pk : ReadPacks(t))
        for (const PsUnit& u : pk.units)
            if (u.sid == 0xBD && u.sub == sub && u.payloadAt <= u.end) {
                pieces.push_back({es.size(), es.size() + (u.end - u.payloadAt), pk.at / kPackSize, u.hasPts, u.pts});
                es.insert(es.end(), t.begin() + static_cast<long>(u.payloadAt), t.begin() + static_cast<long>(u.end));
            }
    static const unsigned kWords[38] = {64,  64,  80,  80,  96,  96,  112, 112, 128, 128, 160, 160, 192,
                                        192, 224, 224, 256, 256, 320, 320, 384, 384, 448, 448, 512, 512,
                                        640, 640, 768, 768, 896, 896, 1024, 1024, 1152, 1152, 1280, 1280};
    std::vector<Ac3FrameTime> frames;
    size_t piece = 0, lastPiece = SIZE_MAX;
    bool haveRef = false;
    int64_t ref = 0;
    for (size_t o = 0; o + 5 <= es.size();) {
        if (es[o] != 0x0B || es[o + 1] != 0x77 || (es[o + 4] & 0x3F) >= 38) {
            ++o;
            continue;
        }
        while (piece + 1 < pieces.size() && pieces[piece].end <= o)
            ++piece;
        Ac3FrameTime f;
        f.pack = pieces[piece].pack;
        if (pieces[piece].hasPts && piece != lastPiece) {
            int64_t pts = pieces[piece].pts;
            if (!haveRef) {
                ref = pts;
                haveRef = true;
            }
            int64_t d = (pts - ref) & kClockMask;
            if (d >= (int64_t(1) << 32))
                d -= int64_t(1) << 33;
            f.time = ref + d;
            ref = f.time;
        } else {
            f.time = frames.empty() ? 0 : frames.back().time + 2880;
        }
        lastPiece = piece;
        frames.push_back(f);
        o += 2 * kWords[es[o + 4] & 0x3F];
    }
    return frames;
}

} // namespace QevTest
