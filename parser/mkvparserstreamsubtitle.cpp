// The VobSub subtitle track stream.
#include "parser/mkvparserstreamsubtitle.h"

#include <climits>
#include <strings.h>

namespace MkvParser {

namespace {

// A subpicture unit's size field has 16 bits.
constexpr LONG kMaxUnit = 65536;

} // namespace

SubtitleStream::SubtitleStream(SubtitleTrack* pTrack) : Stream(pTrack) {}

// A null track and a track without a codec identifier get the same phrase as a wrong codec, so
// Create can pass its argument on unchecked.
const char* SubtitleStream::Refusal(const SubtitleTrack* pTrack)
{
    const char* id = pTrack ? pTrack->GetCodecId() : nullptr;
    if (!id || strcasecmp(id, "S_VOBSUB") != 0)
        return "is not supported";
    return nullptr;
}

SubtitleStream* SubtitleStream::Create(SubtitleTrack* pTrack)
{
    return Refusal(pTrack) ? nullptr : new SubtitleStream(pTrack);
}

HRESULT SubtitleStream::ListMediaTypes(CMediaTypes& list)
{
    list.Clear();
    const std::vector<BYTE>& index = m_pTrack->GetInfo().codecPrivate;
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_DVD_ENCRYPTED_PACK;
    mt.subtype = MEDIASUBTYPE_DVD_SUBPICTURE;
    mt.bFixedSizeSamples = FALSE;
    mt.bTemporalCompression = FALSE;
    mt.lSampleSize = 0;
    mt.formattype = FORMAT_VobSubIndex;
    mt.pUnk = nullptr;
    mt.cbFormat = static_cast<ULONG>(index.size());
    // The format block borrows the track's own CodecPrivate bytes, so mt must not be freed; an
    // empty CodecPrivate still gives a type, with cbFormat 0.
    mt.pbFormat = const_cast<BYTE*>(index.data());
    return list.Add(mt);
}

// Only the major type and subtype are compared, not the format block. S_FALSE is a success code,
// so a caller must test for S_OK rather than use SUCCEEDED.
HRESULT SubtitleStream::QueryAccept(const AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_INVALIDARG;
    return pmt->majortype == MEDIATYPE_DVD_ENCRYPTED_PACK && pmt->subtype == MEDIASUBTYPE_DVD_SUBPICTURE ? S_OK
                                                                                                       : S_FALSE;
}

LONG SubtitleStream::GetSampleBufferSize() const
{
    return kMaxUnit;
}

void SubtitleStream::WriteKind(std::wostream& out) const
{
    out << L"Subtitle";
}

HRESULT SubtitleStream::FillSample(const Block*, IMediaSample* pSample)
{
    HRESULT hr = FillCommon(pSample);
    if (FAILED(hr))
        return hr;
    pSample->SetSyncPoint(TRUE);
    REFERENCE_TIME start = RelativeTime(m_pCurr);
    const long long units = m_pCurr->GetGroup()->GetDurationUnits();
    long long ns = 0;
    // Units times the timecode scale gives nanoseconds, and 100 of those make one REFERENCE_TIME
    // unit: 2000 units at a scale of 1000000 are 2000000000 ns, so stop is start + 20000000, two
    // seconds later.
    if (units > 0 && !__builtin_mul_overflow(units, m_pTrack->GetSegment()->GetTimecodeScale(), &ns)) {
        REFERENCE_TIME stop = 0;
        if (!__builtin_add_overflow(start, ns / 100, &stop))
            return pSample->SetTime(&start, &stop);
    }
    // Reached when the duration is zero or negative, or when either calculation overflows: the
    // subtitle keeps its start rather than failing.
    return pSample->SetTime(&start, nullptr);
}

} // namespace MkvParser
