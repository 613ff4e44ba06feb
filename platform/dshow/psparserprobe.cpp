// Header probes for the demultiplexer's elementary streams (see psparserprobe.h): MPEG-1/2
// video sequence headers, AC-3, MPEG audio, DTS and LPCM frame headers, and the media types made
// from them. An audio header counts only when the next frame's header follows where it should, so
// a chance sync word inside other data does not become a stream.
#include "dshow/psparserprobe.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace QevPlatform {

namespace {

// Reads bits from a byte range; past its end it yields zeros (callers check sizes first).
class BitReader {
public:
    BitReader(const uint8_t* d, size_t n) : m_d(d), m_n(n) {}
    uint32_t Get(int bits)
    {
        uint32_t v = 0;
        for (int i = 0; i < bits; ++i) {
            size_t byte = m_pos >> 3;
            uint32_t bit = byte < m_n ? (m_d[byte] >> (7 - (m_pos & 7))) & 1 : 0;
            v = (v << 1) | bit;
            ++m_pos;
        }
        return v;
    }
    void Skip(int bits) { m_pos += bits; }

private:
    const uint8_t* m_d;
    size_t m_n;
    size_t m_pos = 0;
};

size_t FindStartCode(const uint8_t* d, size_t from, size_t size, uint8_t code)
{
    const uint8_t pattern[4] = {0, 0, 1, code};
    if (from >= size || size - from < 4)
        return SIZE_MAX;
    const void* hit = memmem(d + from, size - from, pattern, 4);
    return hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - d) : SIZE_MAX;
}

// Any start code at or after from.
size_t FindAnyStartCode(const uint8_t* d, size_t from, size_t size)
{
    for (size_t i = from; i + 3 < size; ++i) {
        if (d[i + 2] > 1) {
            i += 2;
            continue;
        }
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)
            return i;
    }
    return SIZE_MAX;
}

void Reduce(DWORD* x, DWORD* y)
{
    DWORD g = std::gcd(*x, *y);
    if (g > 1) {
        *x /= g;
        *y /= g;
    }
}

// Frame rates of the frame_rate_code, as fractions.
constexpr uint32_t kRateNum[9] = {0, 24000, 24, 25, 30000, 30, 50, 60000, 60};
constexpr uint32_t kRateDen[9] = {1, 1001, 1, 1, 1001, 1, 1, 1001, 1};

// MPEG-1 pel aspect ratios (height/width of a pel) times 10000.
constexpr uint32_t kMpeg1PelAspect[15] = {0,    10000, 6735,  7031,  7615,  8055,  8437, 8935,
                                          9157, 9815,  10255, 10695, 10950, 11575, 12015};

} // namespace

ProbeResult ParseMpegVideoSequence(const uint8_t* data, size_t size, MpegVideoHeader* header)
{
    size_t from = 0;
    for (;;) {
        size_t s = FindStartCode(data, from, size, 0xB3);
        if (s == SIZE_MAX)
            return ProbeResult::NeedMore;
        from = s + 1;
        if (size - s < 12)
            return ProbeResult::NeedMore;
        const uint8_t* h = data + s;
        LONG width = (h[4] << 4) | (h[5] >> 4);
        LONG height = ((h[5] & 0x0F) << 8) | h[6];
        uint32_t aspect = h[7] >> 4;
        uint32_t rate = h[7] & 0x0F;
        uint32_t bitRate = (static_cast<uint32_t>(h[8]) << 10) | (h[9] << 2) | (h[10] >> 6);
        if (width == 0 || height == 0 || rate == 0 || rate > 8 || aspect == 0 || aspect > 14 || !(h[10] & 0x20))
            continue; // not a usable sequence header; look for the next
        size_t len = 12;
        if (h[11] & 0x02) {
            len += 64;
            if (size - s < len)
                return ProbeResult::NeedMore;
        }
        if (h[len - 1] & 0x01) // load_non_intra_quantiser_matrix: the last bit read so far
            len += 64;
        if (size - s < len)
            return ProbeResult::NeedMore;

        // The extensions right after the header belong to it; the next other start code ends them.
        size_t end = s + len;
        bool mpeg2 = false;
        uint32_t extN = 0, extD = 0, profileLevel = 0;
        for (;;) {
            if (size - end < 4)
                return ProbeResult::NeedMore;
            if (!(data[end] == 0 && data[end + 1] == 0 && data[end + 2] == 1))
                break; // stuffing or garbage: the header ends here
            if (data[end + 3] != 0xB5)
                break;
            size_t next = FindAnyStartCode(data, end + 4, size);
            if (next == SIZE_MAX)
                return ProbeResult::NeedMore;
            const uint8_t* e = data + end;
            if ((e[4] >> 4) == 1 && next - end >= 10) {
                // Sequence extension: size extensions, frame-rate extension, profile and level.
                mpeg2 = true;
                profileLevel = ((e[4] & 0x0F) << 4) | (e[5] >> 4);
                width |= ((e[5] & 0x01) << 1 | (e[6] >> 7)) << 12;
                height |= ((e[6] >> 5) & 0x03) << 12;
                bitRate |= static_cast<uint32_t>(((e[6] & 0x1F) << 7) | (e[7] >> 1)) << 18;
                extN = (e[9] >> 5) & 0x03;
                extD = e[9] & 0x1F;
            }
            end = next;
        }

        MpegVideoHeader r;
        r.mpeg2 = mpeg2;
        r.width = width;
        r.height = height;
        uint64_t num = static_cast<uint64_t>(kRateNum[rate]) * (extN + 1);
        uint64_t den = static_cast<uint64_t>(kRateDen[rate]) * (extD + 1);
        r.avgTimePerFrame = static_cast<REFERENCE_TIME>((10000000ull * den + num / 2) / num);
        r.bitRate = bitRate == 0x3FFFF ? 0 : bitRate * 400;
        if (mpeg2) {
            switch (aspect) {
            case 2:
                r.aspectX = 4, r.aspectY = 3;
                break;
            case 3:
                r.aspectX = 16, r.aspectY = 9;
                break;
            case 4:
                r.aspectX = 221, r.aspectY = 100;
                break;
            default:
                r.aspectX = width, r.aspectY = height;
                break;
            }
            // Our numbering of profile and level: simple 1 .. high 5, low 1 .. high 4.
            static const DWORD kProfile[8] = {0, 5, 4, 3, 2, 1, 0, 0};
            static const DWORD kLevel[16] = {0, 0, 0, 0, 4, 0, 3, 0, 2, 0, 1, 0, 0, 0, 0, 0};
            r.profile = kProfile[(profileLevel >> 4) & 7];
            r.level = kLevel[profileLevel & 0x0F];
        } else {
            r.aspectX = static_cast<DWORD>(width) * 10000;
            r.aspectY = static_cast<DWORD>(height) * kMpeg1PelAspect[aspect];
        }
        Reduce(&r.aspectX, &r.aspectY);
        r.sequence.assign(data + s, data + end);
        *header = std::move(r);
        return ProbeResult::Found;
    }
}

namespace {

constexpr uint32_t kAc3Kbps[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                   192, 224, 256, 320, 384, 448, 512, 576, 640};

// Frame size in bytes of an AC-3 frame, 0 when the header is not valid.
size_t Ac3FrameSize(const uint8_t* h, AudioHeader* out)
{
    if (h[0] != 0x0B || h[1] != 0x77)
        return 0;
    uint32_t fscod = h[4] >> 6, frmsizecod = h[4] & 0x3F, bsid = h[5] >> 3;
    if (fscod == 3 || frmsizecod >= 38 || bsid > 10)
        return 0;
    static const DWORD kRate[3] = {48000, 44100, 32000};
    uint32_t kbps = kAc3Kbps[frmsizecod >> 1];
    size_t words;
    if (fscod == 0)
        words = kbps * 2;
    else if (fscod == 2)
        words = kbps * 3;
    else
        words = kbps * 320 / 147 + (frmsizecod & 1);
    if (out) {
        BitReader br(h + 6, 2);
        uint32_t acmod = br.Get(3);
        if ((acmod & 1) && acmod != 1)
            br.Skip(2);
        if (acmod & 4)
            br.Skip(2);
        if (acmod == 2)
            br.Skip(2);
        uint32_t lfeon = br.Get(1);
        static const WORD kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
        out->formatTag = WAVE_FORMAT_DOLBY_AC3;
        out->channels = static_cast<WORD>(kChannels[acmod] + lfeon);
        out->sampleRate = kRate[fscod];
        out->bytesPerSecond = kbps * 1000 / 8;
        out->blockAlign = static_cast<WORD>(words * 2);
        out->bitsPerSample = 0;
        out->subtype = MEDIASUBTYPE_DOLBY_AC3;
    }
    return words * 2;
}

// Shared search: a frame at i whose header is valid and, where the data reaches, is followed by
// another valid header right after it.
template <class FrameSize>
ProbeResult FindFrame(const uint8_t* data, size_t size, size_t headerBytes, bool final, AudioHeader* header,
                      FrameSize frameSize)
{
    size_t candidate = SIZE_MAX;
    for (size_t i = 0; i + headerBytes <= size; ++i) {
        size_t n = frameSize(data + i, nullptr);
        if (n == 0)
            continue;
        if (i + n + headerBytes > size) {
            if (candidate == SIZE_MAX)
                candidate = i;
            continue;
        }
        if (frameSize(data + i + n, nullptr) == 0)
            continue;
        frameSize(data + i, header);
        return ProbeResult::Found;
    }
    if (final && candidate != SIZE_MAX) {
        frameSize(data + candidate, header);
        return ProbeResult::Found;
    }
    return final ? ProbeResult::NotFound : ProbeResult::NeedMore;
}

size_t MpegAudioFrameSize(const uint8_t* h, AudioHeader* out)
{
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return 0;
    uint32_t version = (h[1] >> 3) & 3; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    uint32_t layer = (h[1] >> 1) & 3;   // 3: I, 2: II, 1: III
    uint32_t brIndex = h[2] >> 4, srIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
    if (version == 1 || layer == 0 || brIndex == 0 || brIndex == 15 || srIndex == 3)
        return 0;
    static const uint16_t kBitrates[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // V1 L1
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},    // V1 L2
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},     // V1 L3
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},    // V2 L1
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},         // V2 L2, L3
    };
    static const uint32_t kRates[3] = {44100, 48000, 32000};
    const bool v1 = version == 3;
    int table = v1 ? (layer == 3 ? 0 : layer == 2 ? 1 : 2) : (layer == 3 ? 3 : 4);
    uint32_t kbps = kBitrates[table][brIndex];
    uint32_t rate = kRates[srIndex] >> (v1 ? 0 : version == 2 ? 1 : 2);
    size_t n;
    if (layer == 3)
        n = (12 * kbps * 1000 / rate + padding) * 4;
    else if (layer == 1 && !v1)
        n = 72 * kbps * 1000 / rate + padding;
    else
        n = 144 * kbps * 1000 / rate + padding;
    if (out) {
        out->formatTag = layer == 1 ? WAVE_FORMAT_MPEGLAYER3 : WAVE_FORMAT_MPEG;
        out->channels = (h[3] >> 6) == 3 ? 1 : 2;
        out->sampleRate = rate;
        out->bytesPerSecond = kbps * 1000 / 8;
        out->blockAlign = 1;
        out->bitsPerSample = 0;
        out->subtype = layer == 1 ? MEDIASUBTYPE_MP3 : v1 ? MEDIASUBTYPE_MPEG1AudioPayload : MEDIASUBTYPE_MPEG2_AUDIO;
        out->mpegLayer = static_cast<WORD>(4 - layer);
    }
    return n;
}

size_t DtsFrameSize(const uint8_t* h, AudioHeader* out)
{
    if (h[0] != 0x7F || h[1] != 0xFE || h[2] != 0x80 || h[3] != 0x01)
        return 0;
    BitReader br(h + 4, 7);
    br.Skip(1 + 5 + 1 + 7); // frame type, deficit sample count, CRC flag, blocks
    uint32_t fsize = br.Get(14);
    uint32_t amode = br.Get(6);
    uint32_t sfreq = br.Get(4);
    uint32_t rate = br.Get(5);
    br.Skip(10); // fixed bit, dynamic range, time stamp, aux, HDCD, extension id and flag, ASPF
    uint32_t lff = br.Get(2);
    static const DWORD kRates[16] = {0, 8000, 16000, 32000, 0, 0, 11025, 22050, 44100, 0, 0, 12000, 24000, 48000, 0, 0};
    static const WORD kChannels[16] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 6, 6, 6, 7, 8, 8};
    static const uint32_t kKbps[25] = {32,  56,  64,  96,  112,  128,  192,  224,  256,  320,  384,  448, 512,
                                       576, 640, 768, 960, 1024, 1152, 1280, 1344, 1408, 1411, 1472, 1536};
    if (fsize < 95 || kRates[sfreq] == 0)
        return 0;
    if (out) {
        out->formatTag = WAVE_FORMAT_DVD_DTS;
        out->channels = static_cast<WORD>(kChannels[amode & 0x0F] + (lff ? 1 : 0));
        out->sampleRate = kRates[sfreq];
        out->bytesPerSecond = rate < 25 ? kKbps[rate] * 1000 / 8 : 0;
        out->blockAlign = static_cast<WORD>(fsize + 1);
        out->bitsPerSample = 0;
        out->subtype = MEDIASUBTYPE_DTS;
    }
    return fsize + 1;
}

} // namespace

ProbeResult ParseAc3Header(const uint8_t* data, size_t size, bool final, AudioHeader* header)
{
    return FindFrame(data, size, 8, final, header, Ac3FrameSize);
}

ProbeResult ParseMpegAudioHeader(const uint8_t* data, size_t size, bool final, AudioHeader* header)
{
    return FindFrame(data, size, 4, final, header, MpegAudioFrameSize);
}

ProbeResult ParseDtsHeader(const uint8_t* data, size_t size, bool final, AudioHeader* header)
{
    return FindFrame(data, size, 11, final, header, DtsFrameSize);
}

ProbeResult ParseLpcmHeader(const uint8_t* h, size_t size, AudioHeader* header)
{
    if (size < 7)
        return ProbeResult::NotFound;
    uint32_t quant = h[5] >> 6, freq = (h[5] >> 4) & 3, channels = (h[5] & 7) + 1;
    if (quant == 3 || freq > 1)
        return ProbeResult::NotFound;
    AudioHeader r;
    r.formatTag = WAVE_FORMAT_PCM;
    r.channels = static_cast<WORD>(channels);
    r.sampleRate = freq == 0 ? 48000 : 96000;
    r.bitsPerSample = static_cast<WORD>(16 + 4 * quant);
    r.blockAlign = static_cast<WORD>(channels * r.bitsPerSample / 8);
    r.bytesPerSecond = r.sampleRate * r.blockAlign;
    r.subtype = MEDIASUBTYPE_DVD_LPCM_AUDIO;
    *header = r;
    return ProbeResult::Found;
}

PsMediaType MakeVideoMediaType(const MpegVideoHeader& h)
{
    PsMediaType mt;
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
    mt.formattype = FORMAT_MPEG2Video;
    mt.bTemporalCompression = TRUE;
    mt.format.assign(132 + h.sequence.size(), 0);
    MPEG2VIDEOINFO info = {};
    info.hdr.rcSource = {0, 0, h.width, h.height};
    info.hdr.rcTarget = info.hdr.rcSource;
    info.hdr.dwBitRate = h.bitRate;
    info.hdr.AvgTimePerFrame = h.avgTimePerFrame;
    info.hdr.dwPictAspectRatioX = h.aspectX;
    info.hdr.dwPictAspectRatioY = h.aspectY;
    info.hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.hdr.bmiHeader.biWidth = h.width;
    info.hdr.bmiHeader.biHeight = h.height;
    info.hdr.bmiHeader.biPlanes = 1;
    info.cbSequenceHeader = static_cast<DWORD>(h.sequence.size());
    info.dwProfile = h.profile;
    info.dwLevel = h.level;
    std::memcpy(mt.format.data(), &info, 132);
    if (!h.sequence.empty())
        std::memcpy(mt.format.data() + 132, h.sequence.data(), h.sequence.size());
    return mt;
}

namespace {

// The MPEG1WAVEFORMAT tail after the WAVEFORMATEX: the layer, so that a muxer can name the
// track's codec before its first frame arrives. The other fields stay 0.
void AppendMpegLayer(PsMediaType& mt, const AudioHeader& h)
{
    static const WORD kHeadLayer[4] = {0, ACM_MPEG_LAYER1, ACM_MPEG_LAYER2, ACM_MPEG_LAYER3};
    WAVEFORMATEX wfx;
    std::memcpy(&wfx, mt.format.data(), sizeof wfx);
    wfx.cbSize = kMpeg1WaveFormatExtra;
    std::memcpy(mt.format.data(), &wfx, sizeof wfx);
    mt.format.resize(sizeof wfx + kMpeg1WaveFormatExtra, 0);
    const WORD layer = kHeadLayer[h.mpegLayer & 3];
    std::memcpy(mt.format.data() + sizeof wfx, &layer, sizeof layer);
}

} // namespace

PsMediaType MakeAudioMediaType(const AudioHeader& h)
{
    PsMediaType mt;
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = h.subtype;
    mt.formattype = FORMAT_WaveFormatEx;
    WAVEFORMATEX wfx = {};
    wfx.wFormatTag = h.formatTag;
    wfx.nChannels = h.channels;
    wfx.nSamplesPerSec = h.sampleRate;
    wfx.nAvgBytesPerSec = h.bytesPerSecond;
    wfx.nBlockAlign = h.blockAlign;
    wfx.wBitsPerSample = h.bitsPerSample;
    wfx.cbSize = 0;
    mt.format.resize(sizeof wfx);
    std::memcpy(mt.format.data(), &wfx, sizeof wfx);
    if (h.mpegLayer >= 1 && h.mpegLayer <= 3)
        AppendMpegLayer(mt, h);
    return mt;
}

PsMediaType MakeSubpictureMediaType()
{
    PsMediaType mt;
    mt.majortype = MEDIATYPE_DVD_ENCRYPTED_PACK;
    mt.subtype = MEDIASUBTYPE_DVD_SUBPICTURE;
    mt.formattype = FORMAT_None;
    return mt;
}

void PsStreamProbe::Feed(const PsPacket& packet)
{
    if (m_state != State::Collecting)
        return;
    if (m_kind == PsStreamKind::Subpicture) {
        m_mt = MakeSubpictureMediaType();
        m_state = State::Ready;
        return;
    }
    if (m_kind == PsStreamKind::Lpcm) {
        AudioHeader h;
        if (ParseLpcmHeader(packet.substreamHeader, packet.substreamHeaderSize, &h) == ProbeResult::Found) {
            m_mt = MakeAudioMediaType(h);
            m_state = State::Ready;
        } else {
            m_state = State::Failed;
        }
        return;
    }
    size_t room = kMaxProbeBytes - m_bytes.size();
    m_bytes.insert(m_bytes.end(), packet.payload, packet.payload + std::min(room, packet.size));
    Evaluate(m_bytes.size() >= kMaxProbeBytes);
}

void PsStreamProbe::Finish()
{
    if (m_state == State::Collecting)
        Evaluate(true);
}

void PsStreamProbe::Evaluate(bool final)
{
    ProbeResult r = ProbeResult::NotFound;
    if (m_kind == PsStreamKind::Video) {
        MpegVideoHeader h;
        r = ParseMpegVideoSequence(m_bytes.data(), m_bytes.size(), &h);
        if (r == ProbeResult::Found)
            m_mt = MakeVideoMediaType(h);
    } else {
        AudioHeader h;
        if (m_kind == PsStreamKind::Ac3)
            r = ParseAc3Header(m_bytes.data(), m_bytes.size(), final, &h);
        else if (m_kind == PsStreamKind::MpegAudio)
            r = ParseMpegAudioHeader(m_bytes.data(), m_bytes.size(), final, &h);
        else if (m_kind == PsStreamKind::Dts)
            r = ParseDtsHeader(m_bytes.data(), m_bytes.size(), final, &h);
        if (r == ProbeResult::Found)
            m_mt = MakeAudioMediaType(h);
    }
    if (r == ProbeResult::Found) {
        m_state = State::Ready;
        m_bytes = {};
    } else if (final) {
        m_state = State::Failed;
        m_bytes = {};
    }
}

} // namespace QevPlatform
