// The audio track streams.
#include "parser/mkvparserstreamaudio.h"

#include <algorithm>
#include <cmath>
#include <strings.h>

namespace MkvParser {

namespace {

struct CodecName {
    const char* id;
    AudioStream::Codec codec;
};

constexpr CodecName kCodecs[] = {
    {"A_AC3", AudioStream::Codec::Ac3},           {"A_DTS", AudioStream::Codec::Dts},
    {"A_MPEG/L1", AudioStream::Codec::MpegL1},    {"A_MPEG/L2", AudioStream::Codec::MpegL2},
    {"A_MPEG/L3", AudioStream::Codec::MpegL3},    {"A_PCM/INT/LIT", AudioStream::Codec::PcmLittle},
    {"A_PCM/INT/BIG", AudioStream::Codec::PcmBig},
};

bool FindCodec(const AudioTrack* pTrack, AudioStream::Codec& codec)
{
    const char* id = pTrack ? pTrack->GetCodecId() : nullptr;
    if (!id)
        return false;
    for (const CodecName& c : kCodecs) {
        if (strcasecmp(id, c.id) == 0) {
            codec = c.codec;
            return true;
        }
    }
    return false;
}

bool IsPcm(AudioStream::Codec c)
{
    return c == AudioStream::Codec::PcmLittle || c == AudioStream::Codec::PcmBig;
}

// Matroska's defaults where the track leaves a setting out: writers omit a value equal to its
// default (mkvmerge writes no Channels for mono).
double Rate(const AudioTrack* pTrack)
{
    return pTrack->GetSamplingRate() == -1.0 ? 8000.0 : pTrack->GetSamplingRate();
}

long long Channels(const AudioTrack* pTrack)
{
    return pTrack->GetChannels() == -1 ? 1 : pTrack->GetChannels();
}

// The bytes a PCM sample takes: a depth that is not a whole number of bytes (20 bits, as DVD
// LPCM has) is carried in the next larger sample, its value in the high bits.
long long SampleBytes(const AudioTrack* pTrack)
{
    return (pTrack->GetBitDepth() + 7) / 8;
}

} // namespace

AudioStream::AudioStream(AudioTrack* pTrack, Codec codec) : Stream(pTrack), m_codec(codec) {}

const char* AudioStream::Refusal(const AudioTrack* pTrack)
{
    Codec codec = Codec::Ac3;
    if (!FindCodec(pTrack, codec))
        return "is not supported";
    const double rate = Rate(pTrack);
    const long long channels = Channels(pTrack);
    if (codec == Codec::Ac3) {
        if (rate != 48000.0 && rate != 44100.0 && rate != 32000.0)
            return "has a sampling rate AC-3 does not have";
        if (channels < 1 || channels > 64)
            return "has no usable channel count";
        return nullptr;
    }
    if (!(rate >= 1.0 && rate <= 384000.0) || rate != std::floor(rate))
        return "has no usable sampling rate";
    if (channels < 1 || channels > 8)
        return "has no usable channel count";
    if (IsPcm(codec)) {
        const long long bits = pTrack->GetBitDepth();
        if (bits < 1 || bits > 32)
            return "has no usable bit depth";
    }
    return nullptr;
}

AudioStream* AudioStream::Create(AudioTrack* pTrack)
{
    if (Refusal(pTrack))
        return nullptr;
    Codec codec = Codec::Ac3;
    FindCodec(pTrack, codec);
    return new AudioStream(pTrack, codec);
}

const GUID& AudioStream::Subtype() const
{
    switch (m_codec) {
    case Codec::Ac3:
        return MEDIASUBTYPE_DOLBY_AC3;
    case Codec::Dts:
        return MEDIASUBTYPE_DTS;
    case Codec::MpegL1:
    case Codec::MpegL2:
        // As the demultiplexer names them: MPEG-1 rates, or the half rates of MPEG-2.
        return Rate(static_cast<AudioTrack*>(m_pTrack)) >= 32000.0 ? MEDIASUBTYPE_MPEG1AudioPayload
                                                                    : MEDIASUBTYPE_MPEG2_AUDIO;
    case Codec::MpegL3:
        return MEDIASUBTYPE_MP3;
    case Codec::PcmLittle:
        return MEDIASUBTYPE_PCM;
    case Codec::PcmBig:
        return MEDIASUBTYPE_PCM_BIGENDIAN;
    }
    return GUID_NULL;
}

HRESULT AudioStream::ListMediaTypes(CMediaTypes& list)
{
    list.Clear();
    auto* pTrack = static_cast<AudioTrack*>(m_pTrack);
    WAVEFORMATEX wfx{};
    wfx.nChannels = static_cast<WORD>(Channels(pTrack));
    wfx.nSamplesPerSec = static_cast<DWORD>(Rate(pTrack));
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = Subtype();
    mt.bFixedSizeSamples = FALSE;
    mt.bTemporalCompression = FALSE;
    mt.lSampleSize = 0;
    switch (m_codec) {
    case Codec::Ac3:
        wfx.wFormatTag = 0;
        break;
    case Codec::Dts:
        wfx.wFormatTag = WAVE_FORMAT_DVD_DTS;
        break;
    case Codec::MpegL1:
    case Codec::MpegL2:
    case Codec::MpegL3:
        wfx.wFormatTag = m_codec == Codec::MpegL3 ? WAVE_FORMAT_MPEGLAYER3 : WAVE_FORMAT_MPEG;
        wfx.nBlockAlign = 1;
        break;
    case Codec::PcmLittle:
    case Codec::PcmBig:
        wfx.wFormatTag = WAVE_FORMAT_PCM;
        wfx.wBitsPerSample = static_cast<WORD>(SampleBytes(pTrack) * 8);
        wfx.nBlockAlign = static_cast<WORD>(wfx.nChannels * wfx.wBitsPerSample / 8);
        wfx.nAvgBytesPerSec = wfx.nSamplesPerSec * wfx.nBlockAlign;
        mt.bFixedSizeSamples = TRUE;
        mt.lSampleSize = wfx.nBlockAlign;
        break;
    }
    mt.formattype = FORMAT_WaveFormatEx;
    mt.pUnk = nullptr;
    mt.cbFormat = 18;
    mt.pbFormat = reinterpret_cast<BYTE*>(&wfx);
    return list.Add(mt);
}

HRESULT AudioStream::QueryAccept(const AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_INVALIDARG;
    return pmt->majortype == MEDIATYPE_Audio && pmt->subtype == Subtype() ? S_OK : S_FALSE;
}

LONG AudioStream::GetSampleBufferSize() const
{
    auto* pTrack = static_cast<AudioTrack*>(m_pTrack);
    const LONG perSecond = static_cast<LONG>(Rate(pTrack)) * static_cast<LONG>(Channels(pTrack));
    if (m_codec == Codec::Ac3)
        return perSecond * 2;
    // A second of sound in any block, and room for the largest DTS frame at the lowest rates.
    const LONG bytes = IsPcm(m_codec) ? static_cast<LONG>(SampleBytes(pTrack)) : 2;
    return std::max<LONG>(perSecond * std::max<LONG>(bytes, 2), 65536);
}

void AudioStream::WriteKind(std::wostream& out) const
{
    out << L"Audio";
}

HRESULT AudioStream::FillSample(const Block* pNext, IMediaSample* pSample)
{
    HRESULT hr = FillCommon(pSample);
    if (FAILED(hr))
        return hr;
    pSample->SetSyncPoint(FALSE);
    if (!m_pCurr->HasTime())
        return pSample->SetTime(nullptr, nullptr);
    REFERENCE_TIME start = RelativeTime(m_pCurr);
    // A block not later than the one before it would make a sample that ends before it starts:
    // it goes without a stop time instead.
    if (!pNext->EOS() && pNext->HasTime() && pNext->GetTime() > m_pCurr->GetTime()) {
        REFERENCE_TIME stop = RelativeTime(pNext);
        if (stop > start)
            return pSample->SetTime(&start, &stop);
    }
    return pSample->SetTime(&start, nullptr);
}

} // namespace MkvParser
