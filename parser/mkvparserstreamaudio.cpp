// The AC-3 track stream.
#include "parser/mkvparserstreamaudio.h"

#include <cmath>
#include <strings.h>

namespace MkvParser {

AudioStream::AudioStream(AudioTrack* pTrack) : Stream(pTrack) {}

const char* AudioStream::Refusal(const AudioTrack* pTrack)
{
    const char* id = pTrack ? pTrack->GetCodecId() : nullptr;
    if (!id || strcasecmp(id, "A_AC3") != 0)
        return "is not supported";
    const double rate = pTrack->GetSamplingRate();
    if (rate != 48000.0 && rate != 44100.0 && rate != 32000.0)
        return "has a sampling rate AC-3 does not have";
    if (pTrack->GetChannels() < 1 || pTrack->GetChannels() > 64)
        return "has no usable channel count";
    return nullptr;
}

AudioStream* AudioStream::Create(AudioTrack* pTrack)
{
    return Refusal(pTrack) ? nullptr : new AudioStream(pTrack);
}

HRESULT AudioStream::ListMediaTypes(CMediaTypes& list)
{
    list.Clear();
    auto* pTrack = static_cast<AudioTrack*>(m_pTrack);
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = 0;
    wfx.nChannels = static_cast<WORD>(pTrack->GetChannels());
    wfx.nSamplesPerSec = static_cast<DWORD>(pTrack->GetSamplingRate());
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = MEDIASUBTYPE_DOLBY_AC3;
    mt.bFixedSizeSamples = FALSE;
    mt.bTemporalCompression = FALSE;
    mt.lSampleSize = 0;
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
    return pmt->majortype == MEDIATYPE_Audio && pmt->subtype == MEDIASUBTYPE_DOLBY_AC3 ? S_OK : S_FALSE;
}

LONG AudioStream::GetSampleBufferSize() const
{
    auto* pTrack = static_cast<AudioTrack*>(m_pTrack);
    return static_cast<LONG>(pTrack->GetSamplingRate()) * static_cast<LONG>(pTrack->GetChannels()) * 2;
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
