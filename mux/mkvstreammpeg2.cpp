#include "mux/mkvstreammpeg2.h"

#include "common/qevassert.h"
#include "matroska/mkvids.h"
#include "mux/mkvcontext.h"
#include "qev/startcode.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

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

ULONG Ms(REFERENCE_TIME t)
{
    return t <= 0 ? 0 : static_cast<ULONG>(std::min<REFERENCE_TIME>(t / 10000, 0x7FFFFFFF));
}

// Pictures held for a first stamp at most; beyond it the track starts at 0.
constexpr std::size_t kMaxLeading = 64;

constexpr int kClosedGop = 1;
constexpr int kBrokenLink = 2;

// The closed_gop and broken_link flags of a GOP header at the front of the picture's data.
int GopFlags(const BYTE* p, ULONG n)
{
    for (ULONG i = 0; i + 8 <= n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1)
            continue;
        if (p[i + 3] == 0xB8)
            return ((p[i + 7] & 0x40) ? kClosedGop : 0) | ((p[i + 7] & 0x20) ? kBrokenLink : 0);
        if (p[i + 3] == 0x00)
            return 0; // the picture itself: no GOP header before it
        i += 3;
    }
    return 0;
}

} // namespace

MkvStreamVideoMpeg2::Mpeg2VideoFrame::Mpeg2VideoFrame(MkvStream& stream, std::unique_ptr<M2VPicture> picture,
                                                      ULONG timecode_ms, ULONG firstRef_ms, ULONG secondRef_ms)
    : VideoFrame(stream), m_picture(std::move(picture)), m_timecode_ms(timecode_ms), m_firstRef_ms(firstRef_ms),
      m_secondRef_ms(secondRef_ms)
{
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

bool MkvStreamVideoMpeg2::Mpeg2VideoFrame::SharePayload(void (**release)(void*), void** context)
{
    // The picture's store is never written again, and stays out of the pool while referenced.
    FrameStore* store = m_picture->data.store().get();
    if (!store)
        return false;
    store->AddRef();
    *release = [](void* c) { static_cast<FrameStore*>(c)->Release(); };
    *context = store;
    return true;
}

void MkvStreamVideoMpeg2::Mpeg2VideoFrame::Write(EbmlIO::File& file, ULONG cluster_timecode_ms)
{
    const int t = type();
    WriteBlock(file, cluster_timecode_ms, MkvId::Block, 0x00, t == kTypeIFrame ? 0 : (t == kTypePFrame ? 4 : 8));
    if (t == kTypeIFrame)
        return;
    // A reference must never point the wrong way, whatever the stamps made of the times.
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
    if (SUCCEEDED(m_hrFormat)) {
        m_mpeg1 = IsMpeg1(SequenceHeader(mt), VideoInfo(mt)->cbSequenceHeader);
        MPEG2SequenceHeader sh;
        if (M2VParser::ParseSequenceHeader(SequenceHeader(mt), VideoInfo(mt)->cbSequenceHeader, sh))
            m_height = sh.height;
    }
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

HRESULT MkvStreamVideoMpeg2::Feed(IMediaSample* pSample, const BYTE* p, LONG len, bool positions)
{
    if (len > 0) {
        m_stamps.OnSample(m_fed, len, pSample);
        LONGLONG source = 0, sourceEnd = 0;
        if (positions && pSample->GetMediaTime(&source, &sourceEnd) == S_OK && source >= 0)
            m_sources.push_back({m_fed, source});
        // Refused only once the parser has ended (after a flush): the stream takes no more.
        if (m_parser.WriteData(p, static_cast<std::size_t>(len)) < 0)
            return S_FALSE;
        m_fed += len;
    }
    return S_OK;
}

HRESULT MkvStreamVideoMpeg2::OnReceive(IMediaSample* pSample, const BYTE* p, LONG len)
{
    const HRESULT hr = Feed(pSample, p, len, m_context.WantsPositions());
    if (hr != S_OK)
        return hr;
    return TakeFrames(false);
}

HRESULT MkvStreamVideoMpeg2::BeginParse()
{
    if (!IsFileOpen() || FAILED(m_hrFormat) || FAILED(GetWriteError()))
        return S_FALSE;
    m_positions = m_context.WantsPositions();
    return S_OK;
}

HRESULT MkvStreamVideoMpeg2::ParseSample(IMediaSample* pSample)
{
    BYTE* p = nullptr;
    LONG len = 0;
    const HRESULT hr = SampleData(pSample, p, len);
    if (FAILED(hr))
        return hr;
    return Feed(pSample, p, len, m_positions);
}

HRESULT MkvStreamVideoMpeg2::TakeParsed()
{
    const HRESULT hr = TakeFrames(false);
    if (hr != S_OK)
        return hr;
    return GetWriteError();
}

std::uint32_t MkvStreamVideoMpeg2::HeightFromSequenceHeader(const BYTE* p, ULONG n, std::uint32_t height)
{
    const BYTE* const end = p + n;
    std::uint32_t found = 0;
    for (const BYTE* q = QevPlatform::FindStartCodePrefix(p, end); q + 6 < end;
         q = QevPlatform::FindStartCodePrefix(q + 1, end)) {
        const std::uint32_t code = q[3];
        if (code >= 0x01 && code <= 0xAF)
            break; // the slices have begun
        if (code == 0xB3) {
            found = (static_cast<std::uint32_t>(q[5] & 0x0F) << 8) | q[6];
        } else if (code == 0xB5 && found && (q[4] >> 4) == 1) {
            found |= static_cast<std::uint32_t>((q[6] >> 5) & 3) << 12; // vertical_size_extension
        }
    }
    return found ? found : height;
}

bool MkvStreamVideoMpeg2::PictureIntact(const SliceRun& slices, std::uint32_t height, bool frame, bool mpeg1)
{
    return slices.Covers(frame ? (height + 15) / 16 : (height + 31) / 32, mpeg1);
}

bool MkvStreamVideoMpeg2::TimePicture(const M2VPicture& pic, bool stamped, REFERENCE_TIME stamp, REFERENCE_TIME* pTime)
{
    if (stamped) {
        m_haveAnchor = true;
        m_anchorTime = stamp;
        m_anchorMs = pic.exact_ms;
        *pTime = stamp;
        return true;
    }
    if (!m_haveAnchor)
        return false;
    *pTime = m_anchorTime + std::llround((pic.exact_ms - m_anchorMs) * 10000.0);
    return true;
}

HRESULT MkvStreamVideoMpeg2::Queue(std::unique_ptr<M2VPicture> pic, REFERENCE_TIME t)
{
    const char type = pic->frameType;
    // Pictures that are references come in display order: their times must rise.
    if (type != 'B' && m_haveRef && t <= m_refTime[1])
        t = m_refTime[1] + 10000;
    const ULONG tc = Ms(t);
    ULONG first = 0, second = 0;
    if (type == 'P') {
        first = Ms(m_refTime[1]);
    } else if (type == 'B') {
        first = Ms(m_refTime[0]);
        second = Ms(m_refTime[1]);
    }
    if (type != 'B') {
        m_refTime[0] = m_refTime[1];
        m_refTime[1] = t;
        m_haveRef = true;
    }
    auto* pFrame = new Mpeg2VideoFrame(*this, std::move(pic), tc, first, second);
    if (m_vframes.empty() && pFrame->type() == Mpeg2VideoFrame::kTypeBFrame) {
        // A B-picture cannot open the queue: nothing before it to refer to.
        pFrame->Release();
        return VFW_E_SAMPLE_REJECTED;
    }
    m_vframes.push_back(pFrame);
    m_context.NoteFrame(this, tc, 40);
    if (m_context.WantsPositions()) {
        const std::int64_t source = SourcePosition(pFrame->GetStreamOffset());
        if (source >= 0)
            m_context.NoteVideoPosition(source, pFrame->GetTimecode());
    }
    if (pFrame->type() != Mpeg2VideoFrame::kTypeBFrame)
        m_context.WriteVideo(this, pFrame);
    return S_OK;
}

HRESULT MkvStreamVideoMpeg2::TakeFrames(bool draining)
{
    HRESULT result = S_OK;
    auto queueLeading = [&] {
        for (auto& lp : m_leading) {
            REFERENCE_TIME lt = 0;
            TimePicture(*lp, false, 0, &lt);
            const HRESULT hr = Queue(std::move(lp), lt);
            if (FAILED(hr))
                result = hr;
        }
        m_leading.clear();
    };
    while (std::unique_ptr<M2VPicture> pic = m_parser.ReadFrame()) {
        if (pic->timecode_ms < 0 || pic->size == 0 || !pic->data)
            continue;
        REFERENCE_TIME stamp = 0;
        const bool stamped = m_stamps.Take(pic->pictureOffset, &stamp);
        // Whether it decodes: whole, and the pictures it is predicted from decode. After an
        // I-picture of a closed GOP its B-pictures need nothing before it; after a broken link
        // they cannot be decoded.
        const char type = pic->frameType;
        // A title may change its picture size at a sequence header; the slices are checked
        // against the size in force.
        m_height = HeightFromSequenceHeader(pic->data.get(), pic->size, m_height);
        const bool intact = PictureIntact(pic->slices, m_height, pic->picture_structure == 3, m_mpeg1);
        bool usable = intact;
        if (type == 'P')
            usable = intact && m_refUsable[1];
        else if (type == 'B')
            usable = intact && m_refUsable[0] && m_refUsable[1];
        if (type != 'B') {
            m_refUsable[0] = m_refUsable[1];
            m_refUsable[1] = usable;
            if (type == 'I') {
                const int gop = GopFlags(pic->data.get(), pic->size);
                if (gop & kClosedGop)
                    m_refUsable[0] = true;
                if (gop & kBrokenLink)
                    m_refUsable[0] = false;
            }
        }
        REFERENCE_TIME t = 0;
        const bool timed = TimePicture(*pic, stamped, stamp, &t);
        if (!usable) {
            m_context.NoteLost(this, 1, timed ? Ms(t) : 0);
            continue;
        }
        if (!timed) {
            // Before the first stamp: held until it comes.
            m_leading.push_back(std::move(pic));
            if (m_leading.size() > kMaxLeading) {
                m_haveAnchor = true;
                m_anchorTime = 0;
                m_anchorMs = m_leading.front()->exact_ms;
                queueLeading();
            }
            continue;
        }
        queueLeading();
        const HRESULT hr = Queue(std::move(pic), t);
        if (FAILED(hr))
            result = hr;
    }
    if (draining && !m_leading.empty()) {
        m_haveAnchor = true;
        m_anchorTime = 0;
        m_anchorMs = m_leading.front()->exact_ms;
        queueLeading();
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
    TakeFrames(true);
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
