/*
 * Accepts VP8 samples for a Matroska video track and serialises both the frames and the track's
 * descriptive elements. OnReceive checks a sample's size and start time, converts the time to
 * milliseconds, copies the bytes into a VPxFrame, appends it to m_vframes and then hands it to the
 * context. VPxFrame::Write turns such a frame into bytes relative to the timecode of its cluster.
 * CheckMediaType and WriteSettings both find the picture dimensions through BitmapHeader, so what
 * the check accepts is what the settings can read.
 */
#include "mux/mkvstreamvpx.h"

#include "common/qevassert.h"
#include "matroska/mkvids.h"
#include "mux/mkvcontext.h"

#include <climits>
#include <cstring>

namespace Plaitor {

namespace {

// Far beyond any VP8 frame; keeps a block inside its 4-byte size.
constexpr LONG kMaxFrameSize = 64 * 1024 * 1024;

// The bitmap header of a video format block, or null when the block is too short for it.
const BITMAPINFOHEADER* BitmapHeader(const AM_MEDIA_TYPE& mt)
{
    // The returned pointer points into the format block itself, so it is valid only as long as mt
    // keeps that block.
    if (!mt.pbFormat)
        return nullptr;
    if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
        return &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
    if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
        return &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
    // The first test makes sure the fixed part is present, because SIZE_MPEG2VIDEOINFO reads the
    // sequence header length from it; the second then requires the whole sequence header to fit.
    if (mt.formattype == FORMAT_MPEG2Video && mt.cbFormat >= offsetof(MPEG2VIDEOINFO, dwSequenceHeader) &&
        mt.cbFormat >= SIZE_MPEG2VIDEOINFO(reinterpret_cast<const MPEG2VIDEOINFO*>(mt.pbFormat)))
        return &reinterpret_cast<const MPEG2VIDEOINFO*>(mt.pbFormat)->hdr.bmiHeader;
    return nullptr;
}

// AvgTimePerFrame sits at the same offset in all three formats.
REFERENCE_TIME AvgTimePerFrame(const AM_MEDIA_TYPE& mt)
{
    REFERENCE_TIME t = 0;
    // There is no null or size check here, so call this only for a block that BitmapHeader has
    // accepted.
    std::memcpy(&t, mt.pbFormat + offsetof(VIDEOINFOHEADER, AvgTimePerFrame), sizeof t);
    return t;
}

} // namespace

MkvStreamVideoVPx::VPxFrame::VPxFrame(MkvStream& stream, const BYTE* data, ULONG size, ULONG timecode_ms, bool key)
    : VideoFrame(stream), m_data(data, data + size), m_timecode_ms(timecode_ms), m_key(key)
{
}

void MkvStreamVideoVPx::VPxFrame::Write(EbmlIO::File& file, ULONG cluster_timecode_ms)
{
    const int tn = m_stream.GetTrackNumber();
    // The track number shares its byte with the 0x80 length marker, which leaves seven bits for
    // it.
    QEV_ASSERT(tn >= 1 && tn <= 127);
    // The offset is signed, so a frame may lie before its cluster's timecode: 5000 in a cluster at
    // 5040 gives -40, written as FF D8.
    const std::int64_t tc_ = std::int64_t(GetTimecode()) - std::int64_t(cluster_timecode_ms);
    QEV_ASSERT(tc_ >= SHRT_MIN);
    QEV_ASSERT(tc_ <= SHRT_MAX);
    // The 4 covers the track byte, two offset bytes and the flags byte that precede the frame
    // data.
    const std::uint64_t block = std::uint64_t(GetSize()) + 4;
    QEV_ASSERT(block <= EbmlIO::kMaxSize4);
    const std::uint16_t dt = static_cast<std::uint16_t>(static_cast<std::int16_t>(tc_));
    // The top bit pattern 0001 marks an EBML size of four bytes: a 1000-byte frame gives 1004,
    // written as 10 00 03 EC.
    const std::uint32_t bs = static_cast<std::uint32_t>(block | 0x10000000);
    // SimpleBlock id and 4-byte size, track number as a 1-byte size, the 16-bit offset, flags.
    const BYTE hdr[9] = {BYTE(MkvId::SimpleBlock),
                         BYTE(bs >> 24),
                         BYTE(bs >> 16),
                         BYTE(bs >> 8),
                         BYTE(bs),
                         BYTE(0x80 | tn),
                         BYTE(dt >> 8),
                         BYTE(dt),
                         BYTE(m_key ? 0x80 : 0x00)};
    file.Write(hdr, sizeof hdr);
    file.Write(GetData(), static_cast<std::size_t>(GetSize()));
}

MkvStreamVideoVPx::MkvStreamVideoVPx(MkvContext& context, const AM_MEDIA_TYPE& mt)
    : MkvStreamVideo(context, mt, CheckMediaType(mt))
{
}

HRESULT MkvStreamVideoVPx::CheckMediaType(const AM_MEDIA_TYPE& mt)
{
    if (mt.majortype != MEDIATYPE_Video)
        return VFW_E_TYPE_NOT_ACCEPTED;
    const BITMAPINFOHEADER* bmi = BitmapHeader(mt);
    // A negative height, which marks a top-down bitmap, is refused too. The upper limit lets
    // WriteSettings store each dimension in two bytes.
    if (!bmi || bmi->biSize < 40 || bmi->biWidth <= 0 || bmi->biWidth > 0xFFFF || bmi->biHeight <= 0 ||
        bmi->biHeight > 0xFFFF)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT MkvStreamVideoVPx::OnReceive(IMediaSample* pSample, const BYTE* p, LONG len)
{
    if (len > kMaxFrameSize)
        return VFW_E_BUFFER_OVERFLOW;
    REFERENCE_TIME st = 0, et = 0;
    const HRESULT hr = pSample->GetTime(&st, &et);
    if (FAILED(hr) || st == 0x7FFFFFFFFFFFFFFF)
        return VFW_E_SAMPLE_TIME_NOT_SET;
    // Sample times count 100 ns units, so 10000 of them make a millisecond: a start of 333667
    // becomes 33. The limit keeps the timecode within 31 bits.
    if (st < 0 || st / 10000 > 0x7FFFFFFF)
        return VFW_E_SAMPLE_REJECTED;
    const bool key = pSample->IsSyncPoint() == S_OK;
    // Nothing can be decoded before the first key frame.
    if (m_vframes.empty() && !key)
        return S_OK;
    auto* pFrame = new VPxFrame(*this, p, static_cast<ULONG>(len), static_cast<ULONG>(st / 10000), key);
    m_vframes.push_back(pFrame);
    m_context.WriteVideo(this, pFrame);
    return S_OK;
}

long long MkvStreamVideoVPx::GetLastTimecode() const
{
    // Accepted timecodes are never negative, so -1 can only mean that no frame is held.
    return m_vframes.empty() ? -1 : static_cast<long long>(m_vframes.back()->GetTimecode());
}

void MkvStreamVideoVPx::WriteName()
{
    GetFile().WriteID2(MkvId::Name);
    GetFile().WriteUTF8(L"VP8 video stream");
}

void MkvStreamVideoVPx::WriteCodecID()
{
    GetFile().WriteID1(MkvId::CodecID);
    GetFile().WriteString("V_VP8");
}

void MkvStreamVideoVPx::WriteCodecName()
{
    GetFile().WriteID3(MkvId::CodecName);
    GetFile().WriteUTF8(L"VP8");
}

void MkvStreamVideoVPx::WriteSettings()
{
    // Leaves the whole Video element out; the code below uses bmi without a null check.
    if (FAILED(m_hrFormat))
        return;
    const AM_MEDIA_TYPE& mt = GetMediaType();
    const BITMAPINFOHEADER* bmi = BitmapHeader(mt);
    const REFERENCE_TIME avg = AvgTimePerFrame(mt);
    EbmlIO::File& f = GetFile();
    f.WriteID1(MkvId::Video);
    const EbmlIO::Master video = f.BeginMaster(2);
    f.WriteID1(MkvId::PixelWidth);
    f.WriteSize1(2);
    f.Write2(static_cast<std::uint16_t>(bmi->biWidth));
    f.WriteID1(MkvId::PixelHeight);
    f.WriteSize1(2);
    f.Write2(static_cast<std::uint16_t>(bmi->biHeight));
    // Without a positive frame time the rate is omitted, which also avoids dividing by zero;
    // 400000 units give 25 frames per second.
    if (avg > 0) {
        f.WriteID3(MkvId::FrameRate);
        f.WriteSize1(4);
        f.WriteFloat(static_cast<float>(10000000.0 / static_cast<double>(avg)));
    }
    f.EndMaster(video);
}

} // namespace Plaitor
