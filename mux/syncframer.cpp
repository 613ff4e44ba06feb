#include "mux/syncframer.h"

#include <algorithm>
#include <cstring>

namespace Plaitor {

namespace {

// Reads bits from the front of a header, most significant first.
class Bits {
public:
    explicit Bits(const std::uint8_t* p) : m_p(p) {}
    std::uint32_t Get(int n)
    {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++m_bit)
            v = (v << 1) | ((m_p[m_bit >> 3] >> (7 - (m_bit & 7))) & 1);
        return v;
    }
    void Skip(int n) { m_bit += static_cast<std::size_t>(n); }

private:
    const std::uint8_t* m_p;
    std::size_t m_bit = 0;
};

bool ParseDts(const std::uint8_t* h, SyncFrameHeader* out)
{
    // The core sync word of a 16-bit big-endian stream, as DVD-Video carries it.
    if (h[0] != 0x7F || h[1] != 0xFE || h[2] != 0x80 || h[3] != 0x01)
        return false;
    Bits b(h + 4);
    b.Skip(1 + 5 + 1); // frame type, deficit sample count, CRC flag
    const std::uint32_t blocks = b.Get(7) + 1;
    const std::uint32_t fsize = b.Get(14) + 1;
    const std::uint32_t amode = b.Get(6);
    const std::uint32_t sfreq = b.Get(4);
    b.Skip(5 + 10); // bit rate, then the flags up to the low-frequency effects field
    const std::uint32_t lfe = b.Get(2);
    static const std::uint32_t kRates[16] = {0,     8000, 16000, 32000, 0,     0,     11025, 22050,
                                             44100, 0,    0,     12000, 24000, 48000, 0,     0};
    static const std::uint32_t kChannels[16] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 6, 6, 6, 7, 8, 8};
    // Fewer than 6 blocks of 32 samples, or a frame too small to hold its header, is not a frame.
    if (blocks < 6 || fsize < 96 || kRates[sfreq] == 0)
        return false;
    out->length = fsize;
    out->samples = blocks * 32;
    out->rate = kRates[sfreq];
    out->channels = kChannels[amode & 0x0F] + (lfe == 1 || lfe == 2 ? 1 : 0);
    out->layer = 0;
    return true;
}

bool ParseMpegAudio(const std::uint8_t* h, SyncFrameHeader* out)
{
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return false;
    const std::uint32_t version = (h[1] >> 3) & 3;   // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const std::uint32_t layerBits = (h[1] >> 1) & 3; // 3: I, 2: II, 1: III
    const std::uint32_t brIndex = h[2] >> 4, srIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
    // Free-format frames (bit rate index 0) give no size to cut by.
    if (version == 1 || layerBits == 0 || brIndex == 0 || brIndex == 15 || srIndex == 3)
        return false;
    const int layer = 4 - static_cast<int>(layerBits);
    static const std::uint16_t kKbps[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // MPEG-1 layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},    // MPEG-1 layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},     // MPEG-1 layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},    // MPEG-2 layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},         // MPEG-2 layers II, III
    };
    static const std::uint32_t kRates[3] = {44100, 48000, 32000};
    const bool v1 = version == 3;
    const int table = v1 ? layer - 1 : (layer == 1 ? 3 : 4);
    const std::uint32_t bps = kKbps[table][brIndex] * 1000u;
    const std::uint32_t rate = kRates[srIndex] >> (v1 ? 0 : version == 2 ? 1 : 2);
    std::uint32_t length, samples;
    if (layer == 1) {
        length = (12 * bps / rate + padding) * 4;
        samples = 384;
    } else if (layer == 3 && !v1) {
        length = 72 * bps / rate + padding;
        samples = 576;
    } else {
        length = 144 * bps / rate + padding;
        samples = 1152;
    }
    out->length = length;
    out->samples = samples;
    out->rate = rate;
    out->channels = (h[3] >> 6) == 3 ? 1 : 2;
    out->layer = layer;
    return length >= 4 + 1;
}

} // namespace

std::size_t HeaderBytes(SyncFormat format)
{
    return format == SyncFormat::Dts ? 11 : 4;
}

bool ParseSyncFrameHeader(SyncFormat format, const std::uint8_t* h, SyncFrameHeader* out)
{
    SyncFrameHeader r;
    const bool ok = format == SyncFormat::Dts ? ParseDts(h, &r) : ParseMpegAudio(h, &r);
    if (ok && out)
        *out = r;
    return ok;
}

void SyncFramer::Enqueue(const std::uint8_t* p, std::size_t n)
{
    if (m_eos || n == 0)
        return;
    m_bytes.Begin(p, n);
    Parse();
    // Room for the whole frame that has begun, whose buffer the tail becomes.
    std::size_t room = 0;
    std::uint8_t tmp[16];
    SyncFrameHeader h;
    const std::size_t hb = HeaderBytes(m_format);
    if (m_bytes.Size() >= hb && ParseSyncFrameHeader(m_format, m_bytes.Span(0, hb, tmp), &h) &&
        h.length <= kMaxFrameLen)
        room = h.length;
    m_bytes.Keep(room);
}

void SyncFramer::SetEOS()
{
    m_eos = true;
    Parse();
    m_skipped += static_cast<std::int64_t>(m_bytes.Size());
    m_consumed += static_cast<std::int64_t>(m_bytes.Size());
    m_bytes.Clear();
}

void SyncFramer::TakeWholeFrames()
{
    if (m_eos)
        return;
    m_quiet = true;
    Parse();
    m_quiet = false;
}

bool SyncFramer::Dequeue(Frame* out)
{
    if (m_frames.empty())
        return false;
    *out = std::move(m_frames.front());
    m_frames.pop_front();
    return true;
}

void SyncFramer::Parse()
{
    const std::size_t hb = HeaderBytes(m_format);
    std::uint8_t tmp[16], tmpNext[16];
    for (;;) {
        const std::size_t avail = m_bytes.Size();
        if (avail < hb)
            return;
        SyncFrameHeader h;
        bool take = false;
        if (ParseSyncFrameHeader(m_format, m_bytes.Span(0, hb, tmp), &h) && h.length <= kMaxFrameLen) {
            if (avail >= h.length + hb) {
                // The next frame's header confirms this one; its rate and layer must match.
                SyncFrameHeader next;
                take = ParseSyncFrameHeader(m_format, m_bytes.Span(h.length, hb, tmpNext), &next) &&
                       next.rate == h.rate && next.layer == h.layer;
            } else if ((m_eos || m_quiet) && avail >= h.length) {
                take = true;
            } else if (!m_eos) {
                return; // wait for the rest of the frame and the next header
            }
        }
        if (!take) {
            m_bytes.Skip(1);
            ++m_consumed;
            ++m_skipped;
            continue;
        }
        Frame f;
        f.header = h;
        f.streamOffset = m_consumed;
        f.timecode_ms = (m_samples * 1000 + h.rate / 2) / h.rate;
        m_samples += h.samples;
        f.data = m_bytes.Cut(h.length);
        m_consumed += static_cast<std::int64_t>(h.length);
        m_frames.push_back(std::move(f));
    }
}

} // namespace Plaitor
