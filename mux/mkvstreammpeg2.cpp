#include "mux/mkvstreammpeg2.h"

#include "common/qevassert.h"
#include "matroska/mkvids.h"
#include "mux/mkvcontext.h"

#include <climits>
#include <cstdlib>

namespace Plaitor {

namespace {

// Tracks has a 2-byte size (at most 16382 bytes) and holds the audio entry too; no sequence
// header with its extensions and matrices comes near this.
constexpr ULONG kMaxSequenceHeader = 12288;

const MPEG2VIDEOINFO* VideoInfo(const AM_MEDIA_TYPE& mt)
{
    return reinterpret_cast<const MPEG2VIDEOINFO*>(mt.pbFormat);
}

const BYTE* SequenceHeader(const AM_MEDIA_TYPE& mt)
{
    return mt.pbFormat + offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
}

// MPEG-1 video comes through the same pin (DVD-Video allows it): its sequence header has no
// sequence extension. The parser cuts and stamps it the same way; only its name differs.
bool IsMpeg1(const BYTE* h, ULONG cb)
{
    for (ULONG i = 4; i + 4 < cb; ++i)
        if (h[i] == 0x00 && h[i + 1] == 0x00 && h[i + 2] == 0x01 && h[i + 3] == 0xB5 && (h[i + 4] >> 4) == 1)
            return false;
    return true;
}

// The size at which the picture is shown, from aspect_ratio_information: MPEG-2 gives the
// display aspect ratio (code 1 square pixels, 2 4:3, 3 16:9, 4 2.21:1), MPEG-1 the height/width
// ratio of a pel. False when the pixels are square or the code is not known: Matroska's
// defaults (the pixel size) then hold. Without it, players show a 16:9 title as 5:4.
bool DisplaySize(const BYTE* h, bool mpeg1, std::uint32_t width, std::uint32_t height, std::uint32_t& displayWidth,
                 std::uint32_t& displayHeight)
{
    const unsigned code = h[7] >> 4;
    // Pel height/width times 10000 for MPEG-1 codes 1 to 14.
    static const unsigned kPel[15] = {0,    10000, 6735,  7031,  7615,  8055,  8437, 8935,
                                      9157, 9815,  10255, 10695, 10950, 11575, 12015};
    static const unsigned kDarNum[5] = {0, 0, 4, 16, 221}, kDarDen[5] = {0, 0, 3, 9, 100};
    if (width == 0 || height == 0)
        return false;
    if (mpeg1) {
        if (code < 2 || code > 14)
            return false;
        displayWidth = static_cast<std::uint32_t>((std::uint64_t(width) * 10000 + kPel[code] / 2) / kPel[code]);
        displayHeight = height;
    } else {
        if (code < 2 || code > 4)
            return false;
        displayWidth = static_cast<std::uint32_t>((std::uint64_t(height) * kDarNum[code] * 2 + kDarDen[code]) /
                                                  (2 * kDarDen[code]));
        displayHeight = height;
    }
    return displayWidth > 0 && displayWidth <= 0xFFFF;
}

std::int64_t Clamp(std::int64_t v, std::int64_t lo, std::int64_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

} // namespace

MkvStreamVideoMpeg2::Mpeg2VideoFrame::Mpeg2VideoFrame(MkvStream& stream, std::unique_ptr<M2VPicture> picture,
                                                      const StartOffset& offset)
    : VideoFrame(stream), m_picture(std::move(picture))
{
    m_timecode_ms = offset.Apply(m_picture->timecode_ms);
    m_firstRef_ms = offset.Apply(m_picture->firstRef_ms);
    m_secondRef_ms = offset.Apply(m_picture->secondRef_ms);
}

int MkvStreamVideoMpeg2::Mpeg2VideoFrame::type() const
{
    switch (m_picture->frameType) {
    case 'P':
        return kTypePFrame;
    case 'B':
        return kTypeBFrame;
    default:
        return kTypeIFrame;
    }
}

void MkvStreamVideoMpeg2::Mpeg2VideoFrame::Write(EbmlIO::File& file, ULONG cluster_timecode_ms)
{
    const int t = type();
    WriteBlock(file, cluster_timecode_ms, MkvId::Block, 0x00, t == kTypeIFrame ? 0 : (t == kTypePFrame ? 4 : 8));
    if (t == kTypeIFrame)
        return;
    // The start offset shifts a picture and its references alike; only the clamp at 0 could
    // bring them together, and a reference must never point the wrong way.
    const std::int64_t tc = m_timecode_ms;
    const std::int64_t first = Clamp(std::int64_t(m_firstRef_ms) - tc, SHRT_MIN, 0);
    file.WriteID1(MkvId::ReferenceBlock);
    file.WriteSize1(2);
    file.Write2(static_cast<std::uint16_t>(static_cast<std::int16_t>(first)));
    if (t == kTypeBFrame) {
        const std::int64_t second = Clamp(std::int64_t(m_secondRef_ms) - tc, 1, SHRT_MAX);
        file.WriteID1(MkvId::ReferenceBlock);
        file.WriteSize1(2);
        file.Write2(static_cast<std::uint16_t>(static_cast<std::int16_t>(second)));
    }
}

MkvStreamVideoMpeg2::MkvStreamVideoMpeg2(MkvContext& context, const AM_MEDIA_TYPE& mt)
    : MkvStreamVideo(context, mt, CheckMediaType(mt)), m_mpeg1(false), m_fed(0)
{
    if (SUCCEEDED(m_hrFormat))
        m_mpeg1 = IsMpeg1(SequenceHeader(mt), VideoInfo(mt)->cbSequenceHeader);
}

HRESULT MkvStreamVideoMpeg2::CheckMediaType(const AM_MEDIA_TYPE& mt)
{
    if (mt.majortype != MEDIATYPE_Video || mt.subtype != MEDIASUBTYPE_MPEG2_VIDEO ||
        mt.formattype != FORMAT_MPEG2Video || !mt.pbFormat)
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (mt.cbFormat < offsetof(MPEG2VIDEOINFO, dwSequenceHeader))
        return VFW_E_TYPE_NOT_ACCEPTED;
    const MPEG2VIDEOINFO* mpg = VideoInfo(mt);
    const ULONG cb = mpg->cbSequenceHeader;
    if (cb < 4 || cb > kMaxSequenceHeader || mt.cbFormat < SIZE_MPEG2VIDEOINFO(mpg))
        return VFW_E_TYPE_NOT_ACCEPTED;
    const BYTE* h = SequenceHeader(mt);
    if (h[0] != 0x00 || h[1] != 0x00 || h[2] != 0x01 || h[3] != 0xB3)
        return VFW_E_TYPE_NOT_ACCEPTED;
    MPEG2SequenceHeader sh;
    if (!M2VParser::ParseSequenceHeader(h, cb, sh))
        return VFW_E_TYPE_NOT_ACCEPTED;
    const BITMAPINFOHEADER& bmi = mpg->hdr.bmiHeader;
    if (bmi.biSize < 40 || static_cast<std::int64_t>(sh.width) != bmi.biWidth ||
        static_cast<std::int64_t>(sh.height) != std::llabs(bmi.biHeight))
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT MkvStreamVideoMpeg2::OnReceive(IMediaSample* pSample, const BYTE* p, LONG len)
{
    if (len > 0) {
        m_start.OnSample(m_fed, len, pSample);
        LONGLONG source = 0, sourceEnd = 0;
        if (m_context.WantsPositions() && pSample->GetMediaTime(&source, &sourceEnd) == S_OK && source >= 0)
            m_sources.push_back({m_fed, source});
        // Refused only once the parser has ended (after a flush): the stream takes no more.
        if (m_parser.WriteData(p, static_cast<std::size_t>(len)) < 0)
            return S_FALSE;
        m_fed += len;
    }
    return TakeFrames();
}

HRESULT MkvStreamVideoMpeg2::TakeFrames()
{
    HRESULT result = S_OK;
    while (std::unique_ptr<M2VPicture> pic = m_parser.ReadFrame()) {
        if (pic->timecode_ms < 0 || pic->size == 0 || !pic->data)
            continue;
        if (!m_start.IsDecided())
            m_start.Decide(pic->streamOffset, pic->timecode_ms);
        auto* pFrame = new Mpeg2VideoFrame(*this, std::move(pic), m_start);
        if (m_vframes.empty() && pFrame->type() == Mpeg2VideoFrame::kTypeBFrame) {
            // A B-picture cannot open the queue: nothing before it to refer to.
            pFrame->Release();
            result = VFW_E_SAMPLE_REJECTED;
            continue;
        }
        m_vframes.push_back(pFrame);
        if (m_context.WantsPositions()) {
            const std::int64_t source = SourcePosition(pFrame->GetStreamOffset());
            if (source >= 0)
                m_context.NoteVideoPosition(source, pFrame->GetTimecode());
        }
        if (pFrame->type() != Mpeg2VideoFrame::kTypeBFrame)
            m_context.WriteVideo(this, pFrame);
    }
    return result;
}

std::int64_t MkvStreamVideoMpeg2::SourcePosition(std::int64_t streamOffset)
{
    // The last sample that began at or before the picture holds its first byte.
    while (m_sources.size() > 1 && m_sources[1].fed <= streamOffset)
        m_sources.pop_front();
    if (m_sources.empty() || m_sources.front().fed > streamOffset)
        return -1;
    return m_sources.front().source;
}

void MkvStreamVideoMpeg2::OnDrain()
{
    m_parser.SetEOS();
    // A B-picture refused here has nobody to report to; the pictures before it are kept.
    TakeFrames();
}

long long MkvStreamVideoMpeg2::GetLastTimecode() const
{
    for (auto it = m_vframes.rbegin(); it != m_vframes.rend(); ++it) {
        const auto* f = static_cast<const Mpeg2VideoFrame*>(*it);
        if (f->type() != Mpeg2VideoFrame::kTypeBFrame)
            return f->GetTimecode();
    }
    return -1;
}

void MkvStreamVideoMpeg2::WriteName()
{
    GetFile().WriteID2(MkvId::Name);
    GetFile().WriteUTF8(m_mpeg1 ? L"MPEG-1 video stream" : L"MPEG-2 video stream");
}

void MkvStreamVideoMpeg2::WriteCodecID()
{
    GetFile().WriteID1(MkvId::CodecID);
    GetFile().WriteString(m_mpeg1 ? "V_MPEG1" : "V_MPEG2");
}

void MkvStreamVideoMpeg2::WriteCodecPrivate()
{
    if (FAILED(m_hrFormat))
        return;
    const AM_MEDIA_TYPE& mt = GetMediaType();
    const ULONG cb = VideoInfo(mt)->cbSequenceHeader;
    EbmlIO::File& f = GetFile();
    f.WriteID2(MkvId::CodecPrivate);
    f.WriteSize4(cb);
    f.Write(SequenceHeader(mt), cb);
}

void MkvStreamVideoMpeg2::WriteCodecName()
{
    GetFile().WriteID3(MkvId::CodecName);
    GetFile().WriteUTF8(m_mpeg1 ? L"MPEG-1" : L"MPEG-2");
}

void MkvStreamVideoMpeg2::WriteSettings()
{
    if (FAILED(m_hrFormat))
        return;
    const AM_MEDIA_TYPE& mt = GetMediaType();
    MPEG2SequenceHeader sh;
    M2VParser::ParseSequenceHeader(SequenceHeader(mt), VideoInfo(mt)->cbSequenceHeader, sh);
    EbmlIO::File& f = GetFile();
    f.WriteID1(MkvId::Video);
    const EbmlIO::Master video = f.BeginMaster(2);
    f.WriteID1(MkvId::PixelWidth);
    f.WriteSize1(2);
    f.Write2(static_cast<std::uint16_t>(sh.width));
    f.WriteID1(MkvId::PixelHeight);
    f.WriteSize1(2);
    f.Write2(static_cast<std::uint16_t>(sh.height));
    std::uint32_t displayWidth = 0, displayHeight = 0;
    if (DisplaySize(SequenceHeader(mt), m_mpeg1, sh.width, sh.height, displayWidth, displayHeight)) {
        f.WriteID2(MkvId::DisplayWidth);
        f.WriteSize1(2);
        f.Write2(static_cast<std::uint16_t>(displayWidth));
        f.WriteID2(MkvId::DisplayHeight);
        f.WriteSize1(2);
        f.Write2(static_cast<std::uint16_t>(displayHeight));
    }
    // Always written, 0.0 for a reserved frame-rate code.
    f.WriteID3(MkvId::FrameRate);
    f.WriteSize1(4);
    f.WriteFloat(sh.frameRate);
    f.EndMaster(video);
}

} // namespace Plaitor
