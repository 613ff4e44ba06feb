// MPEG-2 and VP8 video track streams.
#include "parser/mkvparserstreamvideo.h"

#include "common/fourccguid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <strings.h>
#include <vector>

namespace MkvParser {

namespace {

const FourCCGUID s_vp80("VP80");

constexpr long long kMaxDimension = 16384;
constexpr long long kMaxSampleBuffer = 64LL << 20;

// VIDEOINFOHEADER and the VIDEOINFOHEADER2 inside MPEG2VIDEOINFO share the fields set here.
template <class Header> void FillHeader(Header& vih, const VideoTrack* pTrack, DWORD compression)
{
    vih.AvgTimePerFrame = VideoStream::FrameDuration(pTrack->GetFrameRate());
    vih.bmiHeader.biSize = 40;
    vih.bmiHeader.biWidth = static_cast<LONG>(pTrack->GetWidth());
    vih.bmiHeader.biHeight = static_cast<LONG>(pTrack->GetHeight());
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = 0;
    vih.bmiHeader.biCompression = compression;
}

} // namespace

VideoStream::VideoStream(VideoTrack* pTrack, bool mpeg2, std::vector<BYTE> sequenceHeader)
    : Stream(pTrack), m_bMpeg2(mpeg2), m_sequenceHeader(std::move(sequenceHeader))
{
}

std::vector<BYTE> VideoStream::SequenceHeader(const VideoTrack* pTrack)
{
    static const BYTE kSequenceHeader[] = {0x00, 0x00, 0x01, 0xB3};
    const std::vector<BYTE>& priv = pTrack->GetInfo().codecPrivate;
    if (priv.size() >= 4 && std::memcmp(priv.data(), kSequenceHeader, 4) == 0)
        return priv;
    // In the stream: the first frame of the track opens with the sequence header and its
    // extensions, up to the first start code of anything else.
    Block* pBlock = nullptr;
    if (pTrack->GetFirstBlock(pBlock) != S_OK || pBlock->GetFrameSize() < 12)
        return {};
    std::vector<BYTE> frame(static_cast<size_t>(std::min<LONG>(pBlock->GetFrameSize(), 4096)));
    if (pTrack->GetSegment()->GetReader()->SyncRead(pBlock->GetFrameOffset(), static_cast<LONG>(frame.size()),
                                                    frame.data()) != S_OK)
        return {};
    if (std::memcmp(frame.data(), kSequenceHeader, 4) != 0)
        return {};
    size_t end = 4;
    while (end + 4 <= frame.size() &&
           !(frame[end] == 0 && frame[end + 1] == 0 && frame[end + 2] == 1 && frame[end + 3] != 0xB5))
        ++end;
    if (end + 4 > frame.size())
        return {};
    frame.resize(end);
    return frame;
}

const char* VideoStream::Refusal(const VideoTrack* pTrack)
{
    const char* id = pTrack ? pTrack->GetCodecId() : nullptr;
    if (!id)
        return "is not supported";
    // MPEG-1 video (our muxer names it V_MPEG1) has the same sequence header and is carried
    // with the MPEG-2 video type, which MPEG-2 decoders take.
    const bool mpeg2 = strcasecmp(id, "V_MPEG2") == 0 || strcasecmp(id, "V_MPEG1") == 0;
    // "V_VP8" is the standard name; our muxer wrote "V_ON2VP8" before it followed it.
    if (!mpeg2 && strcasecmp(id, "V_VP8") != 0 && strcasecmp(id, "V_ON2VP8") != 0)
        return "is not supported";
    const long long w = pTrack->GetWidth(), h = pTrack->GetHeight();
    if (w < 1 || h < 1 || w > kMaxDimension || h > kMaxDimension || w * h * 4 > kMaxSampleBuffer)
        return "has no usable picture size";
    if (mpeg2 && SequenceHeader(pTrack).empty())
        return "has no MPEG-2 sequence header";
    return nullptr;
}

VideoStream* VideoStream::Create(VideoTrack* pTrack)
{
    if (Refusal(pTrack))
        return nullptr;
    const char* id = pTrack->GetCodecId();
    const bool mpeg2 = strcasecmp(id, "V_MPEG2") == 0 || strcasecmp(id, "V_MPEG1") == 0;
    return new VideoStream(pTrack, mpeg2, mpeg2 ? SequenceHeader(pTrack) : std::vector<BYTE>());
}

LONGLONG VideoStream::FrameDuration(double rate)
{
    if (!(rate > 0))
        return 0;
    const float f = static_cast<float>(10000000.0 / rate);
    if (!std::isfinite(f) || f >= 9.2e18f)
        return 0;
    return static_cast<LONGLONG>(f);
}

HRESULT VideoStream::ListMediaTypes(CMediaTypes& list)
{
    list.Clear();
    auto* pTrack = static_cast<VideoTrack*>(m_pTrack);
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Video;
    mt.bFixedSizeSamples = FALSE;
    mt.bTemporalCompression = TRUE;
    mt.lSampleSize = 0;
    mt.pUnk = nullptr;
    std::vector<BYTE> format;
    if (m_bMpeg2) {
        const std::vector<BYTE>& seq = m_sequenceHeader;
        mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
        mt.formattype = FORMAT_MPEG2_VIDEO;
        format.assign(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + seq.size(), 0);
        auto* mpg = reinterpret_cast<MPEG2VIDEOINFO*>(format.data());
        FillHeader(mpg->hdr, pTrack, MEDIASUBTYPE_MPEG2_VIDEO.Data1);
        mpg->cbSequenceHeader = static_cast<DWORD>(seq.size());
        std::memcpy(format.data() + offsetof(MPEG2VIDEOINFO, dwSequenceHeader), seq.data(), seq.size());
    } else {
        mt.subtype = s_vp80;
        mt.formattype = FORMAT_VideoInfo;
        format.assign(sizeof(VIDEOINFOHEADER), 0);
        FillHeader(*reinterpret_cast<VIDEOINFOHEADER*>(format.data()), pTrack, s_vp80.Data1);
    }
    mt.cbFormat = static_cast<ULONG>(format.size());
    mt.pbFormat = format.data();
    return list.Add(mt);
}

HRESULT VideoStream::QueryAccept(const AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_INVALIDARG;
    const GUID& subtype = m_bMpeg2 ? MEDIASUBTYPE_MPEG2_VIDEO : static_cast<const GUID&>(s_vp80);
    return pmt->majortype == MEDIATYPE_Video && pmt->subtype == subtype ? S_OK : S_FALSE;
}

LONG VideoStream::GetSampleBufferSize() const
{
    auto* pTrack = static_cast<VideoTrack*>(m_pTrack);
    return static_cast<LONG>(pTrack->GetWidth() * pTrack->GetHeight() * 4);
}

void VideoStream::WriteKind(std::wostream& out) const
{
    out << L"Video";
}

HRESULT VideoStream::FillSample(const Block* /*pNext*/, IMediaSample* pSample)
{
    HRESULT hr = FillCommon(pSample);
    if (FAILED(hr))
        return hr;
    pSample->SetSyncPoint(m_pCurr->IsKey() ? TRUE : FALSE);
    // A picture that refers forward (a B-frame) is shown before it is decoded: its time is the
    // decoder's to work out. A key block that claims a forward reference gets no time either,
    // nor does a lace frame whose duration the track does not give.
    if (m_pCurr->GetGroup()->GetFwdRef() >= 1 || !m_pCurr->HasTime())
        return pSample->SetTime(nullptr, nullptr);
    REFERENCE_TIME start = RelativeTime(m_pCurr);
    return pSample->SetTime(&start, nullptr);
}

} // namespace MkvParser
