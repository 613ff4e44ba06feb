#include "mux/mkvstreamfactory.h"

#include <cstring>
#include <iterator>
#include <new>

#include "mux/mkvcontext.h"
#include "common/fourccguid.h"
#include "mux/mkvstreamac3.h"
#include "mux/mkvstreamlpcm.h"
#include "mux/mkvstreammpeg2.h"
#include "mux/mkvstreamsync.h"
#include "mux/mkvstreamvobsub.h"
#include "mux/mkvstreamvpx.h"

namespace Plaitor {

const GUID MEDIASUBTYPE_VP80 = FourCCGUID("VP80");

namespace {

// Offsets into the format blocks, which are read by copying so that no alignment is assumed.
constexpr ULONG kVideoInfoBitmap = 48;  // VIDEOINFOHEADER::bmiHeader
constexpr ULONG kVideoInfo2Bitmap = 72; // VIDEOINFOHEADER2::bmiHeader, also in MPEG2VIDEOINFO
constexpr ULONG kMpeg2HeaderSize = 132; // MPEG2VIDEOINFO up to dwSequenceHeader

bool ReadBitmap(const AM_MEDIA_TYPE& mt, ULONG offset, BITMAPINFOHEADER& bmi)
{
    if (!mt.pbFormat || mt.cbFormat < offset + sizeof(BITMAPINFOHEADER))
        return false;
    std::memcpy(&bmi, mt.pbFormat + offset, sizeof bmi);
    return true;
}

bool BitmapAcceptable(const BITMAPINFOHEADER& bmi)
{
    return bmi.biSize >= 40 && bmi.biWidth > 0 && bmi.biHeight > 0;
}

// The sequence header of an MPEG2VIDEOINFO whose sizes have been checked, or null.
const BYTE* SequenceHeader(const AM_MEDIA_TYPE& mt, DWORD& cb)
{
    if (!mt.pbFormat || mt.cbFormat < kMpeg2HeaderSize)
        return nullptr;
    std::memcpy(&cb, mt.pbFormat + offsetof(MPEG2VIDEOINFO, cbSequenceHeader), sizeof cb);
    if (static_cast<ULONGLONG>(mt.cbFormat) < kMpeg2HeaderSize + static_cast<ULONGLONG>(cb))
        return nullptr;
    return mt.pbFormat + kMpeg2HeaderSize;
}

HRESULT AcceptVideo(const AM_MEDIA_TYPE& mt)
{
    if (mt.majortype != MEDIATYPE_Video)
        return S_FALSE;
    BITMAPINFOHEADER bmi;
    if (mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO) {
        if (mt.formattype != FORMAT_MPEG2Video)
            return S_FALSE;
        DWORD cb = 0;
        const BYTE* h = SequenceHeader(mt, cb);
        if (!h || cb < 4 || h[0] != 0x00 || h[1] != 0x00 || h[2] != 0x01 || h[3] != 0xB3)
            return S_FALSE;
        if (!ReadBitmap(mt, kVideoInfo2Bitmap, bmi))
            return S_FALSE;
        return BitmapAcceptable(bmi) ? S_OK : S_FALSE;
    }
    if (mt.subtype == MEDIASUBTYPE_VP80) {
        if (mt.formattype == FORMAT_VideoInfo) {
            if (!ReadBitmap(mt, kVideoInfoBitmap, bmi))
                return S_FALSE;
        } else if (mt.formattype == FORMAT_VideoInfo2) {
            if (mt.cbFormat < sizeof(VIDEOINFOHEADER2) || !ReadBitmap(mt, kVideoInfo2Bitmap, bmi))
                return S_FALSE;
        } else {
            return S_FALSE;
        }
        return BitmapAcceptable(bmi) ? S_OK : S_FALSE;
    }
    return S_FALSE;
}

// What the stream objects would otherwise meet as broken invariants when the filter starts.
HRESULT CheckVideo(const AM_MEDIA_TYPE& mt)
{
    if (mt.subtype == MEDIASUBTYPE_VP80) {
        BITMAPINFOHEADER bmi;
        const ULONG offset = mt.formattype == FORMAT_VideoInfo ? kVideoInfoBitmap : kVideoInfo2Bitmap;
        if (!ReadBitmap(mt, offset, bmi) || bmi.biWidth > 0xFFFF || bmi.biHeight > 0xFFFF)
            return VFW_E_TYPE_NOT_ACCEPTED;
        return FAILED(MkvStreamVideoVPx::CheckMediaType(mt)) ? VFW_E_TYPE_NOT_ACCEPTED : S_OK;
    }
    // The stream's own checks: a whole sequence header that fits the Tracks element and gives
    // the bitmap header's dimensions.
    HRESULT hr = MkvStreamVideoMpeg2::CheckMediaType(mt);
    if (FAILED(hr))
        return VFW_E_TYPE_NOT_ACCEPTED;
    // A reserved frame-rate code leaves the track without a rate to stamp its pictures with.
    DWORD cb = 0;
    const BYTE* h = SequenceHeader(mt, cb);
    const int rateCode = h[7] & 0x0F;
    if (rateCode < 1 || rateCode > 8)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

// The sound kinds the audio pin takes, in the order it prefers them.
enum class AudioKind { None, Ac3, Dts, MpegAudio, Lpcm };

AudioKind KindOfAudio(const AM_MEDIA_TYPE& mt)
{
    if (mt.majortype != MEDIATYPE_Audio)
        return AudioKind::None;
    if (mt.subtype == MEDIASUBTYPE_DOLBY_AC3)
        return AudioKind::Ac3;
    if (mt.subtype == MEDIASUBTYPE_DTS)
        return AudioKind::Dts;
    if (mt.subtype == MEDIASUBTYPE_MPEG1AudioPayload || mt.subtype == MEDIASUBTYPE_MPEG2_AUDIO ||
        mt.subtype == MEDIASUBTYPE_MP3)
        return AudioKind::MpegAudio;
    if (mt.subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO)
        return AudioKind::Lpcm;
    return AudioKind::None;
}

// The MPEG audio layer a connection names: layer III for MP3, else the layer field of an
// MPEG1WAVEFORMAT when the format block has one, else layer II (DVD-Video's MPEG audio).
int MpegAudioLayer(const AM_MEDIA_TYPE& mt)
{
    if (mt.subtype == MEDIASUBTYPE_MP3)
        return 3;
    WAVEFORMATEX wfx{};
    if (mt.pbFormat && mt.cbFormat >= sizeof wfx + 2) {
        std::memcpy(&wfx, mt.pbFormat, sizeof wfx);
        WORD headLayer = 0;
        std::memcpy(&headLayer, mt.pbFormat + sizeof wfx, 2);
        if (wfx.wFormatTag == WAVE_FORMAT_MPEG && wfx.cbSize >= 2) {
            if (headLayer == ACM_MPEG_LAYER1)
                return 1;
            if (headLayer == ACM_MPEG_LAYER3)
                return 3;
        }
    }
    return 2;
}

HRESULT CheckAudio(const AM_MEDIA_TYPE& mt)
{
    if (mt.formattype != FORMAT_WaveFormatEx || mt.cbFormat < sizeof(WAVEFORMATEX) || !mt.pbFormat)
        return VFW_E_TYPE_NOT_ACCEPTED;
    // Zero channels or a zero sample rate cannot make an Audio element.
    if (FAILED(MkvStreamAudio::CheckFormat(mt.pbFormat, mt.cbFormat)))
        return VFW_E_TYPE_NOT_ACCEPTED;
    switch (KindOfAudio(mt)) {
    case AudioKind::Ac3: {
        // The AC-3 parser cuts 48 kHz frames only (DVD-Video's rate) and passes over every other
        // header: a 44.1 or 32 kHz stream would leave a track without a frame and a conversion
        // that looks finished with its sound missing.
        WAVEFORMATEX wfx{};
        std::memcpy(&wfx, mt.pbFormat, sizeof wfx);
        return wfx.nSamplesPerSec == 48000 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    case AudioKind::Lpcm:
        return MkvStreamAudioLpcm::CheckLpcmFormat(mt.pbFormat, mt.cbFormat);
    case AudioKind::Dts:
    case AudioKind::MpegAudio:
        return S_OK; // their frames carry their own rate, the framer takes any
    case AudioKind::None:
        break;
    }
    return VFW_E_TYPE_NOT_ACCEPTED;
}

// The result of MakeStream for one codec: the check's verdict and, when asked for, the object.
template <class New> HRESULT Made(TrackKind k, HRESULT check, MkvContext* ctx, TrackKind* kind, MkvStream** ppStream,
                                 New make)
{
    *kind = k;
    if (check != S_OK || !ctx || !ppStream)
        return check;
    *ppStream = make(*ctx);
    return *ppStream ? S_OK : E_OUTOFMEMORY;
}

} // namespace

HRESULT MakeStream(const AM_MEDIA_TYPE& mt, MkvContext* ctx, TrackKind* kind, MkvStream** ppStream)
{
    TrackKind dummy;
    if (!kind)
        kind = &dummy;
    if (ppStream)
        *ppStream = nullptr;
    *kind = TrackKind::None;
    if (mt.majortype == MEDIATYPE_Video && mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO)
        return Made(TrackKind::Video, AcceptVideo(mt) != S_OK ? S_FALSE : CheckVideo(mt), ctx, kind, ppStream,
                    [&](MkvContext& c) { return new (std::nothrow) MkvStreamVideoMpeg2(c, mt); });
    if (mt.majortype == MEDIATYPE_Video && mt.subtype == MEDIASUBTYPE_VP80)
        return Made(TrackKind::Video, AcceptVideo(mt) != S_OK ? S_FALSE : CheckVideo(mt), ctx, kind, ppStream,
                    [&](MkvContext& c) { return new (std::nothrow) MkvStreamVideoVPx(c, mt); });
    if (mt.majortype == MEDIATYPE_DVD_ENCRYPTED_PACK && mt.subtype == MEDIASUBTYPE_DVD_SUBPICTURE)
        return Made(TrackKind::Subtitle, MkvStreamVobSub::CheckMediaType(mt), ctx, kind, ppStream,
                    [&](MkvContext& c) { return new (std::nothrow) MkvStreamVobSub(c, mt); });
    switch (KindOfAudio(mt)) {
    case AudioKind::Ac3:
        return Made(TrackKind::Sound, CheckAudio(mt), ctx, kind, ppStream,
                    [&](MkvContext& c) { return new (std::nothrow) MkvStreamAudioAc3(c, mt.pbFormat, mt.cbFormat); });
    case AudioKind::Dts:
        return Made(TrackKind::Sound, CheckAudio(mt), ctx, kind, ppStream, [&](MkvContext& c) {
            return new (std::nothrow) MkvStreamAudioSync(c, SyncFormat::Dts, 0, mt.pbFormat, mt.cbFormat);
        });
    case AudioKind::MpegAudio:
        return Made(TrackKind::Sound, CheckAudio(mt), ctx, kind, ppStream, [&](MkvContext& c) {
            return new (std::nothrow)
                MkvStreamAudioSync(c, SyncFormat::MpegAudio, MpegAudioLayer(mt), mt.pbFormat, mt.cbFormat);
        });
    case AudioKind::Lpcm:
        return Made(TrackKind::Sound, CheckAudio(mt), ctx, kind, ppStream,
                    [&](MkvContext& c) { return new (std::nothrow) MkvStreamAudioLpcm(c, mt.pbFormat, mt.cbFormat); });
    case AudioKind::None:
        break;
    }
    return S_FALSE;
}

namespace {

const REGPINTYPES s_videoTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_VP80},
};
const REGPINTYPES s_soundTypes[] = {
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_DOLBY_AC3},         {&MEDIATYPE_Audio, &MEDIASUBTYPE_DTS},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1AudioPayload}, {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG2_AUDIO},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MP3},               {&MEDIATYPE_Audio, &MEDIASUBTYPE_DVD_LPCM_AUDIO},
};
const REGPINTYPES s_subtitleTypes[] = {
    {&MEDIATYPE_DVD_ENCRYPTED_PACK, &MEDIASUBTYPE_DVD_SUBPICTURE},
};

} // namespace

PinTypes TypesOf(TrackKind kind)
{
    switch (kind) {
    case TrackKind::Video:
        return {s_videoTypes, UINT(std::size(s_videoTypes))};
    case TrackKind::Sound:
        return {s_soundTypes, UINT(std::size(s_soundTypes))};
    case TrackKind::Subtitle:
        return {s_subtitleTypes, UINT(std::size(s_subtitleTypes))};
    case TrackKind::None:
        break;
    }
    return {nullptr, 0};
}

TrackKind KindOfType(const AM_MEDIA_TYPE& mt)
{
    TrackKind kind = TrackKind::None;
    MakeStream(mt, nullptr, &kind, nullptr);
    return kind;
}

} // namespace Plaitor
