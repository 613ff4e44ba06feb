// The platform's decoders (CLSID_QevVideoDecoder, CLSID_QevAudioDecoder): transform filters over
// libavcodec, one input pin "In" and one output pin "Out".
//
// Video: takes MEDIASUBTYPE_MPEG2_VIDEO (MPEG-1 and MPEG-2; the sequence header of an
// MPEG2VIDEOINFO is the decoder's extra data) or the FourCC subtype "VP80", and gives
// MEDIASUBTYPE_I420 frames (Y, then U, then V, no padding) with a VIDEOINFOHEADER2 holding the
// picture size and display aspect ratio. A frame whose size or aspect ratio differs from the
// connection's carries the new type on its sample (IMediaSample::SetMediaType); one larger than
// the connection's buffers grows them first.
// Audio: takes AC-3, DTS, MPEG audio (layers 1-3), DVD LPCM and plain PCM of either byte order
// (MEDIASUBTYPE_PCM: 8-bit unsigned, 16, 24 or 32-bit little-endian; MEDIASUBTYPE_PCM_BIGENDIAN:
// 8, 16, 24 or 32-bit big-endian), gives 16-bit interleaved PCM with the stream's channels (first
// type) or a stereo downmix (second type), at the stream's rate. Plain PCM comes in here when the
// renderer cannot take it as it is (more bits, more channels, the other byte order).
//
// Streaming: everything happens on the upstream's thread inside Receive: the input is cut into
// frames by libavcodec's parser where the codec has one (payloads of a program stream are not
// frames), decoded, and every frame delivered downstream before Receive returns. Sample times
// pass through: a frame gets the start time of the input that began it, or, without one, the end
// of the frame before it; its stop time adds the frame's duration. A discontinuity on the input
// marks the next output. BeginFlush/EndFlush are passed on; after EndFlush (a seek) the decoder
// starts afresh and drops input until a sync point and output until a frame without damage, so
// nothing half-decoded is shown. EndOfStream drains the decoder first. NewSegment is passed on.
//
// Locks: the filter lock for state and connections; m_decodeLock, held by Receive, EndOfStream
// and EndFlush, for the codec state. The order is m_decodeLock, then the filter lock (a delivery
// takes the filter lock briefly for the allocator and the peer), never the other way: leaving
// Stopped, which runs under the filter lock, does not touch the codec but marks it to start
// afresh, and the next decode, drain or flush does so under m_decodeLock. Delivery waits in the
// downstream's Receive without the filter lock, so Stop and BeginFlush can always get through.
// Owns: the codec context, parser, resampler and frame; they live from connection to disconnection.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "com/comobject.h"
#include "dshow/basefilter.h"
#include "qev/dshowext.h"
#include "render/playback.h"

namespace QevPlatform {
namespace {

constexpr REFERENCE_TIME kUnits = 10000000;
constexpr REFERENCE_TIME kNoTime = AV_NOPTS_VALUE; // times may be negative: this marks none
constexpr LONG kAudioBufferSamples = 16384; // per channel, per output sample
const GUID kSubtypeVP80 = {0x30385056, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

struct CodecChoice {
    AVCodecID id = AV_CODEC_ID_NONE;
    bool parse = false;
    int lpcmBits = 0; // DVD LPCM: bits per sample, the samples big-endian
};

CodecChoice ChooseCodec(bool video, const AM_MEDIA_TYPE* pmt)
{
    CodecChoice c;
    if (video) {
        if (pmt->majortype != MEDIATYPE_Video)
            return c;
        if (pmt->subtype == MEDIASUBTYPE_MPEG2_VIDEO)
            c = {AV_CODEC_ID_MPEG2VIDEO, true, 0};
        else if (pmt->subtype == kSubtypeVP80)
            c = {AV_CODEC_ID_VP8, false, 0};
        return c;
    }
    if (pmt->majortype != MEDIATYPE_Audio || pmt->formattype != FORMAT_WaveFormatEx || !pmt->pbFormat ||
        pmt->cbFormat < sizeof(WAVEFORMATEX))
        return c;
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(pmt->pbFormat);
    if (wfx->nChannels == 0 || wfx->nChannels > 8 || wfx->nSamplesPerSec == 0 || wfx->nSamplesPerSec > 384000)
        return c;
    if (pmt->subtype == MEDIASUBTYPE_DOLBY_AC3)
        c = {AV_CODEC_ID_AC3, true, 0};
    else if (pmt->subtype == MEDIASUBTYPE_DTS)
        c = {AV_CODEC_ID_DTS, true, 0};
    else if (pmt->subtype == MEDIASUBTYPE_MPEG1AudioPayload || pmt->subtype == MEDIASUBTYPE_MPEG2_AUDIO)
        c = {AV_CODEC_ID_MP2, true, 0};
    else if (pmt->subtype == MEDIASUBTYPE_MP3)
        c = {AV_CODEC_ID_MP3, true, 0};
    else if (pmt->subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO && (wfx->wBitsPerSample == 16 || wfx->wBitsPerSample == 24))
        c = {wfx->wBitsPerSample == 16 ? AV_CODEC_ID_PCM_S16BE : AV_CODEC_ID_PCM_DVD, false, wfx->wBitsPerSample};
    else if (pmt->subtype == MEDIASUBTYPE_PCM && wfx->wFormatTag == WAVE_FORMAT_PCM)
        c.id = wfx->wBitsPerSample == 8    ? AV_CODEC_ID_PCM_U8
               : wfx->wBitsPerSample == 16 ? AV_CODEC_ID_PCM_S16LE
               : wfx->wBitsPerSample == 24 ? AV_CODEC_ID_PCM_S24LE
               : wfx->wBitsPerSample == 32 ? AV_CODEC_ID_PCM_S32LE
                                           : AV_CODEC_ID_NONE;
    else if (pmt->subtype == MEDIASUBTYPE_PCM_BIGENDIAN && wfx->wFormatTag == WAVE_FORMAT_PCM)
        c.id = wfx->wBitsPerSample == 8    ? AV_CODEC_ID_PCM_S8
               : wfx->wBitsPerSample == 16 ? AV_CODEC_ID_PCM_S16BE
               : wfx->wBitsPerSample == 24 ? AV_CODEC_ID_PCM_S24BE
               : wfx->wBitsPerSample == 32 ? AV_CODEC_ID_PCM_S32BE
                                           : AV_CODEC_ID_NONE;
    return c;
}

// The display aspect ratio an MPEG sequence header states, as x:y (0:0 when it says none).
void SequenceAspect(const BYTE* seq, size_t n, LONG w, LONG h, DWORD& ax, DWORD& ay)
{
    ax = ay = 0;
    if (n < 8 || seq[0] != 0 || seq[1] != 0 || seq[2] != 1 || seq[3] != 0xB3)
        return;
    const int code = seq[7] >> 4;
    // An MPEG-2 stream (a sequence extension follows) gives the display ratio itself.
    bool mpeg2 = false;
    for (size_t i = 12; i + 4 < n; ++i)
        if (seq[i] == 0 && seq[i + 1] == 0 && seq[i + 2] == 1 && seq[i + 3] == 0xB5 && (seq[i + 4] >> 4) == 1)
            mpeg2 = true;
    if (mpeg2) {
        static const DWORD r[5][2] = {{0, 0}, {0, 0}, {4, 3}, {16, 9}, {221, 100}};
        if (code == 1) {
            ax = static_cast<DWORD>(w);
            ay = static_cast<DWORD>(h);
        } else if (code >= 2 && code <= 4) {
            ax = r[code][0];
            ay = r[code][1];
        }
        return;
    }
    // MPEG-1 gives the pixel's height over its width, in ten-thousandths.
    static const int pel[15] = {0, 10000, 6735, 7031, 7615, 8055, 8437, 8935, 9157, 9815, 10255, 10695, 10950, 11575, 12015};
    if (code >= 1 && code <= 14) {
        ax = static_cast<DWORD>(static_cast<int64_t>(w) * 10000 / 1);
        ay = static_cast<DWORD>(static_cast<int64_t>(h) * pel[code] / 1);
    }
}

void Reduce(DWORD& x, DWORD& y)
{
    if (!x || !y) {
        x = y = 0;
        return;
    }
    DWORD a = x, b = y;
    while (b) {
        DWORD t = a % b;
        a = b;
        b = t;
    }
    x /= a;
    y /= a;
}

class AvDecoder;

class DecoderInput final : public BaseInputPin {
public:
    DecoderInput(AvDecoder& f);
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

protected:
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) override;
    HRESULT CompleteConnect(IPin* pPeer) override;
    void BreakConnect() override;

private:
    AvDecoder& m_dec;
};

class DecoderOutput final : public BaseOutputPin {
public:
    DecoderOutput(AvDecoder& f);
    // The connection's buffers made room for a picture of `need` bytes, larger than they were
    // set up for (a sequence header that enlarges the picture mid-stream): S_OK, or the reason
    // not (a downstream filter still holds samples; stopped meanwhile).
    HRESULT GrowBuffers(LONG need);

protected:
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) override;
    HRESULT GetMediaType(int i, AM_MEDIA_TYPE* pmt) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;
    HRESULT CompleteConnect(IPin* pPeer) override;

private:
    AvDecoder& m_dec;
};

class AvDecoder final : public BaseFilter {
public:
    explicit AvDecoder(bool video)
        : BaseFilter(video ? CLSID_QevVideoDecoder : CLSID_QevAudioDecoder), m_video(video), m_in(*this), m_out(*this)
    {
    }
    ~AvDecoder() override { CloseCodec(); }

    bool IsVideo() const { return m_video; }
    DecoderInput& In() { return m_in; }
    DecoderOutput& Out() { return m_out; }

    // Input side (under the filter lock while connecting).
    HRESULT OpenCodec(const AM_MEDIA_TYPE* pmt);
    void CloseCodec();
    bool CodecOpen() const { return m_ctx != nullptr; }
    // The output type the input's connection leads to; i = 1 is the stereo downmix.
    bool BuildOutputType(int i, MediaType& mt);
    bool OutputTypeOk(const AM_MEDIA_TYPE* pmt);
    LONG OutputBufferSize() const;
    void OutputConnected(const AM_MEDIA_TYPE& mt);

    // Streaming.
    HRESULT Decode(IMediaSample* pSample);
    HRESULT Drain();
    void Restart();

protected:
    int PinCount() override { return 2; }
    BasePin* GetPin(int i) override { return i == 0 ? static_cast<BasePin*>(&m_in) : &m_out; }
    // Under the filter lock: the codec lock must not be taken here (see Locks above).
    HRESULT OnActive() override
    {
        m_restartPending = true;
        return S_OK;
    }

private:
    HRESULT SendPacket(const uint8_t* data, int size, int64_t pts, bool key);
    HRESULT ReceiveFrames();
    HRESULT DeliverVideo(AVFrame* f);
    HRESULT DeliverAudio(AVFrame* f);
    HRESULT SendBuffer(IMediaSample* s, REFERENCE_TIME t0, REFERENCE_TIME t1, bool sync);
    void RestartLocked();
    // Under m_decodeLock, before the codec is used: the restart asked for by OnActive.
    void RestartIfPending()
    {
        if (m_restartPending.exchange(false))
            RestartLocked();
    }

    const bool m_video;
    DecoderInput m_in;
    DecoderOutput m_out;

    // Codec state: set while connected, used under m_decodeLock.
    std::mutex m_decodeLock;
    std::atomic<bool> m_restartPending{false}; // set when leaving Stopped
    CodecChoice m_choice;
    AVCodecContext* m_ctx = nullptr;
    AVCodecParserContext* m_parser = nullptr;
    AVPacket* m_pkt = nullptr;
    AVFrame* m_frame = nullptr;
    SwrContext* m_swr = nullptr;
    AVChannelLayout m_swrInLayout = {};
    int m_swrInRate = 0, m_swrInFormat = -1;

    // Input facts.
    LONG m_width = 0, m_height = 0;
    DWORD m_aspectX = 0, m_aspectY = 0;
    REFERENCE_TIME m_avgTimePerFrame = 0;
    int m_channels = 0, m_rate = 0;

    // Output: what the connection carries now.
    LONG m_outWidth = 0, m_outHeight = 0;
    DWORD m_outAspectX = 0, m_outAspectY = 0;
    int m_outChannels = 0;

    bool m_waitKey = true;   // drop input until a sync point
    bool m_afterSeek = false; // drop damaged output until a clean frame
    bool m_discont = true;
    REFERENCE_TIME m_nextTime = kNoTime; // where the last frame ended
    std::vector<uint8_t> m_lpcm;
};

// ---------------------------------------------------------------------------------------------
// Codec

HRESULT AvDecoder::OpenCodec(const AM_MEDIA_TYPE* pmt)
{
    CloseCodec();
    m_choice = ChooseCodec(m_video, pmt);
    const AVCodec* codec = avcodec_find_decoder(m_choice.id);
    if (!codec)
        return VFW_E_TYPE_NOT_ACCEPTED;
    m_ctx = avcodec_alloc_context3(codec);
    m_pkt = av_packet_alloc();
    m_frame = av_frame_alloc();
    if (!m_ctx || !m_pkt || !m_frame) {
        CloseCodec();
        return E_OUTOFMEMORY;
    }
    m_ctx->pkt_timebase = AVRational{1, static_cast<int>(kUnits)};
    m_ctx->thread_count = 1;
    m_avgTimePerFrame = 0;
    if (m_video) {
        const BYTE* seq = nullptr;
        size_t seqSize = 0;
        const BITMAPINFOHEADER* bmi = nullptr;
        if (pmt->formattype == FORMAT_MPEG2Video && pmt->cbFormat >= 132) {
            auto* mvi = reinterpret_cast<const MPEG2VIDEOINFO*>(pmt->pbFormat);
            bmi = &mvi->hdr.bmiHeader;
            m_avgTimePerFrame = mvi->hdr.AvgTimePerFrame;
            m_aspectX = mvi->hdr.dwPictAspectRatioX;
            m_aspectY = mvi->hdr.dwPictAspectRatioY;
            seqSize = std::min<size_t>(mvi->cbSequenceHeader, pmt->cbFormat - 132);
            seq = reinterpret_cast<const BYTE*>(pmt->pbFormat) + 132;
        } else if (pmt->formattype == FORMAT_VideoInfo2 && pmt->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
            auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(pmt->pbFormat);
            bmi = &vih->bmiHeader;
            m_avgTimePerFrame = vih->AvgTimePerFrame;
            m_aspectX = vih->dwPictAspectRatioX;
            m_aspectY = vih->dwPictAspectRatioY;
        } else if (pmt->formattype == FORMAT_VideoInfo && pmt->cbFormat >= sizeof(VIDEOINFOHEADER)) {
            auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(pmt->pbFormat);
            bmi = &vih->bmiHeader;
            m_avgTimePerFrame = vih->AvgTimePerFrame;
            m_aspectX = m_aspectY = 0;
        }
        if (!bmi || bmi->biWidth <= 0 || bmi->biWidth > 8192 || bmi->biHeight == 0 || bmi->biHeight > 8192 ||
            bmi->biHeight < -8192) {
            CloseCodec();
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        m_width = bmi->biWidth;
        m_height = bmi->biHeight < 0 ? -bmi->biHeight : bmi->biHeight;
        if (seq && seqSize) {
            if (!m_aspectX || !m_aspectY)
                SequenceAspect(seq, seqSize, m_width, m_height, m_aspectX, m_aspectY);
            m_ctx->extradata = static_cast<uint8_t*>(av_mallocz(seqSize + AV_INPUT_BUFFER_PADDING_SIZE));
            if (m_ctx->extradata) {
                std::memcpy(m_ctx->extradata, seq, seqSize);
                m_ctx->extradata_size = static_cast<int>(seqSize);
            }
        }
        if (!m_aspectX || !m_aspectY) {
            m_aspectX = static_cast<DWORD>(m_width);
            m_aspectY = static_cast<DWORD>(m_height);
        }
        Reduce(m_aspectX, m_aspectY);
        m_ctx->width = m_width;
        m_ctx->height = m_height;
    } else {
        const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(pmt->pbFormat);
        m_channels = wfx->nChannels;
        m_rate = static_cast<int>(wfx->nSamplesPerSec);
        m_ctx->sample_rate = m_rate;
        av_channel_layout_default(&m_ctx->ch_layout, m_channels);
        if (m_choice.id == AV_CODEC_ID_PCM_S16BE) {
            m_ctx->bits_per_coded_sample = 16;
        } else if (m_choice.id == AV_CODEC_ID_PCM_DVD) {
            m_ctx->bits_per_coded_sample = m_choice.lpcmBits;
        }
    }
    if (avcodec_open2(m_ctx, codec, nullptr) < 0) {
        CloseCodec();
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    if (m_choice.parse)
        m_parser = av_parser_init(m_choice.id); // payloads need not be whole frames
    m_outWidth = m_width;
    m_outHeight = m_height;
    m_outAspectX = m_aspectX;
    m_outAspectY = m_aspectY;
    m_outChannels = m_channels;
    return S_OK;
}

void AvDecoder::CloseCodec()
{
    if (m_parser)
        av_parser_close(m_parser);
    m_parser = nullptr;
    avcodec_free_context(&m_ctx);
    av_packet_free(&m_pkt);
    av_frame_free(&m_frame);
    swr_free(&m_swr);
    av_channel_layout_uninit(&m_swrInLayout);
    m_swrInFormat = -1;
}

void AvDecoder::RestartLocked()
{
    m_restartPending = false;
    if (m_ctx)
        avcodec_flush_buffers(m_ctx);
    if (m_parser) {
        av_parser_close(m_parser);
        m_parser = av_parser_init(m_choice.id);
    }
    if (m_swr)
        swr_free(&m_swr);
    m_swrInFormat = -1;
    m_waitKey = m_video;
    m_discont = true;
    m_nextTime = kNoTime;
}

void AvDecoder::Restart()
{
    std::lock_guard lock(m_decodeLock);
    RestartLocked();
    m_afterSeek = true;
}

bool AvDecoder::BuildOutputType(int i, MediaType& mt)
{
    if (!m_ctx)
        return false;
    AM_MEDIA_TYPE& t = mt.Get();
    FreeMediaType(t);
    if (m_video) {
        if (i != 0)
            return false;
        auto* vih = static_cast<VIDEOINFOHEADER2*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER2)));
        if (!vih)
            return false;
        std::memset(vih, 0, sizeof *vih);
        vih->rcSource = RECT{0, 0, m_outWidth, m_outHeight};
        vih->rcTarget = vih->rcSource;
        vih->AvgTimePerFrame = m_avgTimePerFrame;
        vih->dwPictAspectRatioX = m_outAspectX;
        vih->dwPictAspectRatioY = m_outAspectY;
        vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih->bmiHeader.biWidth = m_outWidth;
        vih->bmiHeader.biHeight = m_outHeight;
        vih->bmiHeader.biPlanes = 1;
        vih->bmiHeader.biBitCount = 12;
        vih->bmiHeader.biCompression = 0x30323449; // "I420"
        vih->bmiHeader.biSizeImage = static_cast<DWORD>(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, m_outWidth, m_outHeight, 1));
        t.majortype = MEDIATYPE_Video;
        t.subtype = MEDIASUBTYPE_I420;
        t.bFixedSizeSamples = TRUE;
        t.lSampleSize = vih->bmiHeader.biSizeImage;
        t.formattype = FORMAT_VideoInfo2;
        t.cbFormat = sizeof(VIDEOINFOHEADER2);
        t.pbFormat = reinterpret_cast<BYTE*>(vih);
        return true;
    }
    int channels = m_channels;
    if (i == 1) {
        if (m_channels == 2)
            return false;
        channels = 2;
    } else if (i != 0) {
        return false;
    }
    auto* wfx = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
    if (!wfx)
        return false;
    wfx->wFormatTag = WAVE_FORMAT_PCM;
    wfx->nChannels = static_cast<WORD>(channels);
    wfx->nSamplesPerSec = static_cast<DWORD>(m_rate);
    wfx->wBitsPerSample = 16;
    wfx->nBlockAlign = static_cast<WORD>(channels * 2);
    wfx->nAvgBytesPerSec = wfx->nSamplesPerSec * wfx->nBlockAlign;
    wfx->cbSize = 0;
    t.majortype = MEDIATYPE_Audio;
    t.subtype = MEDIASUBTYPE_PCM;
    t.bFixedSizeSamples = TRUE;
    t.lSampleSize = wfx->nBlockAlign;
    t.formattype = FORMAT_WaveFormatEx;
    t.cbFormat = sizeof(WAVEFORMATEX);
    t.pbFormat = reinterpret_cast<BYTE*>(wfx);
    return true;
}

bool AvDecoder::OutputTypeOk(const AM_MEDIA_TYPE* pmt)
{
    if (!m_ctx || !pmt)
        return false;
    if (m_video)
        return pmt->majortype == MEDIATYPE_Video && pmt->subtype == MEDIASUBTYPE_I420 &&
               pmt->formattype == FORMAT_VideoInfo2 && pmt->cbFormat >= sizeof(VIDEOINFOHEADER2) && pmt->pbFormat &&
               reinterpret_cast<const VIDEOINFOHEADER2*>(pmt->pbFormat)->bmiHeader.biWidth == m_outWidth &&
               reinterpret_cast<const VIDEOINFOHEADER2*>(pmt->pbFormat)->bmiHeader.biHeight == m_outHeight;
    if (pmt->majortype != MEDIATYPE_Audio || pmt->subtype != MEDIASUBTYPE_PCM || pmt->formattype != FORMAT_WaveFormatEx ||
        pmt->cbFormat < sizeof(WAVEFORMATEX) || !pmt->pbFormat)
        return false;
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(pmt->pbFormat);
    return wfx->wBitsPerSample == 16 && static_cast<int>(wfx->nSamplesPerSec) == m_rate &&
           (wfx->nChannels == m_channels || wfx->nChannels == 2);
}

LONG AvDecoder::OutputBufferSize() const
{
    if (m_video)
        return av_image_get_buffer_size(AV_PIX_FMT_YUV420P, m_width, m_height, 1);
    return kAudioBufferSamples * std::max(m_channels, 2) * 2;
}

void AvDecoder::OutputConnected(const AM_MEDIA_TYPE& mt)
{
    if (!m_video && mt.pbFormat)
        m_outChannels = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat)->nChannels;
}

// ---------------------------------------------------------------------------------------------
// Decoding

HRESULT AvDecoder::Decode(IMediaSample* s)
{
    std::lock_guard lock(m_decodeLock);
    if (!m_ctx)
        return VFW_E_NOT_CONNECTED;
    RestartIfPending();
    BYTE* data = nullptr;
    s->GetPointer(&data);
    const LONG size = s->GetActualDataLength();
    const bool sync = s->IsSyncPoint() == S_OK;
    if (s->IsDiscontinuity() == S_OK)
        m_discont = true;
    if (m_waitKey) {
        if (!sync)
            return S_OK; // nothing to decode from until the next key frame
        m_waitKey = false;
    }
    if (!data || size <= 0)
        return S_OK;
    REFERENCE_TIME t0 = 0, t1 = 0;
    int64_t pts = SUCCEEDED(s->GetTime(&t0, &t1)) ? t0 : AV_NOPTS_VALUE;

    if (m_choice.id == AV_CODEC_ID_PCM_DVD) {
        // The program stream's LPCM header was removed upstream: the decoder reads its format
        // from a header in front of each packet, so give it one describing the connection.
        m_lpcm.resize(3 + static_cast<size_t>(size));
        const int quant = m_choice.lpcmBits == 24 ? 2 : m_choice.lpcmBits == 20 ? 1 : 0;
        const int freq = m_rate == 96000 ? 1 : m_rate == 44100 ? 2 : m_rate == 32000 ? 3 : 0;
        m_lpcm[0] = 0;
        m_lpcm[1] = static_cast<uint8_t>(quant << 6 | freq << 4 | (m_channels - 1));
        m_lpcm[2] = 0x80;
        std::memcpy(m_lpcm.data() + 3, data, static_cast<size_t>(size));
        return SendPacket(m_lpcm.data(), static_cast<int>(m_lpcm.size()), pts, true);
    }
    if (!m_parser)
        return SendPacket(data, size, pts, sync);
    const uint8_t* p = data;
    int left = size;
    while (left > 0) {
        uint8_t* out = nullptr;
        int outSize = 0;
        int used = av_parser_parse2(m_parser, m_ctx, &out, &outSize, p, left, pts, AV_NOPTS_VALUE, 0);
        if (used < 0)
            break;
        p += used;
        left -= used;
        pts = AV_NOPTS_VALUE; // the time belongs to the first frame beginning in this payload
        if (outSize > 0) {
            HRESULT hr = SendPacket(out, outSize, m_parser->pts, m_parser->key_frame == 1);
            if (hr != S_OK)
                return hr;
        }
        if (used == 0 && outSize == 0)
            break;
    }
    return S_OK;
}

HRESULT AvDecoder::Drain()
{
    std::lock_guard lock(m_decodeLock);
    if (!m_ctx)
        return S_OK;
    RestartIfPending();
    HRESULT hr = S_OK;
    if (m_parser) {
        uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(m_parser, m_ctx, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (outSize > 0)
            hr = SendPacket(out, outSize, m_parser->pts, m_parser->key_frame == 1);
    }
    if (hr == S_OK && avcodec_send_packet(m_ctx, nullptr) == 0)
        hr = ReceiveFrames();
    RestartLocked(); // ready for the next run
    return hr;
}

HRESULT AvDecoder::SendPacket(const uint8_t* data, int size, int64_t pts, bool key)
{
    av_packet_unref(m_pkt);
    if (av_new_packet(m_pkt, size) < 0)
        return E_OUTOFMEMORY;
    std::memcpy(m_pkt->data, data, static_cast<size_t>(size));
    m_pkt->pts = pts;
    if (key)
        m_pkt->flags |= AV_PKT_FLAG_KEY;
    int r = avcodec_send_packet(m_ctx, m_pkt);
    if (r == AVERROR(EAGAIN)) {
        HRESULT hr = ReceiveFrames();
        if (hr != S_OK)
            return hr;
        r = avcodec_send_packet(m_ctx, m_pkt);
    }
    // A packet the decoder refuses (damage) is dropped; what follows may decode.
    return ReceiveFrames();
}

HRESULT AvDecoder::ReceiveFrames()
{
    for (;;) {
        int r = avcodec_receive_frame(m_ctx, m_frame);
        if (r < 0)
            return S_OK; // EAGAIN, end of stream, or a frame lost to damage
        bool damaged = (m_frame->flags & AV_FRAME_FLAG_CORRUPT) || m_frame->decode_error_flags;
        HRESULT hr = S_OK;
        if (m_afterSeek && damaged) {
            // Pictures referring to what came before the seek: not shown.
        } else {
            m_afterSeek = false;
            hr = m_video ? DeliverVideo(m_frame) : DeliverAudio(m_frame);
        }
        av_frame_unref(m_frame);
        if (hr != S_OK)
            return hr;
    }
}

HRESULT AvDecoder::SendBuffer(IMediaSample* s, REFERENCE_TIME t0, REFERENCE_TIME t1, bool sync)
{
    if (t0 != kNoTime)
        s->SetTime(&t0, &t1);
    else
        s->SetTime(nullptr, nullptr);
    s->SetSyncPoint(sync);
    s->SetDiscontinuity(m_discont);
    s->SetPreroll(FALSE);
    m_discont = false;
    HRESULT hr = m_out.Deliver(s);
    s->Release();
    return hr;
}

HRESULT AvDecoder::DeliverVideo(AVFrame* f)
{
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P)
        return S_OK; // 4:2:2 or 4:4:4 pictures: not ours to show
    int64_t ts = f->best_effort_timestamp;
    REFERENCE_TIME t0 = ts != AV_NOPTS_VALUE ? ts : m_nextTime;
    REFERENCE_TIME dur = m_avgTimePerFrame;
    if (m_ctx->framerate.num > 0 && m_ctx->framerate.den > 0)
        dur = av_rescale(kUnits, m_ctx->framerate.den, m_ctx->framerate.num);
    dur += dur * f->repeat_pict / 2;
    if (dur <= 0)
        dur = 400000;
    if (t0 != kNoTime)
        m_nextTime = t0 + dur;

    // The picture's display ratio from the decoded frame, when it states one.
    DWORD ax = m_outAspectX, ay = m_outAspectY;
    if (f->sample_aspect_ratio.num > 0 && f->sample_aspect_ratio.den > 0) {
        ax = static_cast<DWORD>(static_cast<int64_t>(f->width) * f->sample_aspect_ratio.num);
        ay = static_cast<DWORD>(static_cast<int64_t>(f->height) * f->sample_aspect_ratio.den);
        Reduce(ax, ay);
    }
    const int need = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, f->width, f->height, 1);
    IMediaSample* s = nullptr;
    HRESULT hr = m_out.GetDeliveryBuffer(&s);
    if (FAILED(hr) || !s)
        return hr == VFW_E_NOT_COMMITTED ? S_FALSE : hr;
    if (need > s->GetSize()) {
        s->Release();
        if (FAILED(m_out.GrowBuffers(need)))
            return S_OK; // a picture larger than the buffers can be made: dropped
        hr = m_out.GetDeliveryBuffer(&s);
        if (FAILED(hr) || !s)
            return hr == VFW_E_NOT_COMMITTED ? S_FALSE : hr;
        if (need > s->GetSize()) {
            s->Release();
            return S_OK;
        }
    }
    if (f->width != m_outWidth || f->height != m_outHeight || ax != m_outAspectX || ay != m_outAspectY) {
        m_outWidth = f->width;
        m_outHeight = f->height;
        m_outAspectX = ax;
        m_outAspectY = ay;
        MediaType mt;
        if (BuildOutputType(0, mt))
            s->SetMediaType(&mt.Get());
    }
    BYTE* dst = nullptr;
    s->GetPointer(&dst);
    av_image_copy_to_buffer(dst, need, f->data, f->linesize, AV_PIX_FMT_YUV420P, f->width, f->height, 1);
    s->SetActualDataLength(need);
    return SendBuffer(s, t0, t0 + dur, f->key_frame || f->pict_type == AV_PICTURE_TYPE_I);
}

HRESULT AvDecoder::DeliverAudio(AVFrame* f)
{
    if (f->nb_samples <= 0 || f->sample_rate <= 0)
        return S_OK;
    if (!m_swr || m_swrInFormat != f->format || m_swrInRate != f->sample_rate ||
        av_channel_layout_compare(&m_swrInLayout, &f->ch_layout) != 0) {
        swr_free(&m_swr);
        AVChannelLayout outLayout;
        if (m_outChannels == f->ch_layout.nb_channels)
            av_channel_layout_copy(&outLayout, &f->ch_layout);
        else
            av_channel_layout_default(&outLayout, m_outChannels);
        int r = swr_alloc_set_opts2(&m_swr, &outLayout, AV_SAMPLE_FMT_S16, m_rate, &f->ch_layout,
                                    static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&outLayout);
        if (r < 0 || swr_init(m_swr) < 0) {
            swr_free(&m_swr);
            return S_OK;
        }
        av_channel_layout_uninit(&m_swrInLayout);
        av_channel_layout_copy(&m_swrInLayout, &f->ch_layout);
        m_swrInFormat = f->format;
        m_swrInRate = f->sample_rate;
    }
    int64_t ts = f->best_effort_timestamp;
    REFERENCE_TIME t = ts != AV_NOPTS_VALUE ? ts : m_nextTime;
    const uint8_t** in = const_cast<const uint8_t**>(f->extended_data);
    int inCount = f->nb_samples;
    const int frameBytes = m_outChannels * 2;
    for (;;) {
        IMediaSample* s = nullptr;
        HRESULT hr = m_out.GetDeliveryBuffer(&s);
        if (FAILED(hr) || !s)
            return hr == VFW_E_NOT_COMMITTED ? S_FALSE : hr;
        BYTE* dst = nullptr;
        s->GetPointer(&dst);
        int room = s->GetSize() / frameBytes;
        uint8_t* outp[1] = {dst};
        int n = swr_convert(m_swr, outp, room, in, inCount);
        if (n <= 0) {
            s->Release();
            return S_OK;
        }
        s->SetActualDataLength(n * frameBytes);
        REFERENCE_TIME dur = static_cast<REFERENCE_TIME>(n) * kUnits / m_rate;
        if (t != kNoTime)
            m_nextTime = t + dur;
        hr = SendBuffer(s, t, t != kNoTime ? t + dur : kNoTime, true);
        if (hr != S_OK)
            return hr;
        if (t != kNoTime)
            t += dur;
        in = nullptr;
        inCount = 0;
        if (n < room)
            return S_OK; // nothing left inside the resampler
    }
}

// ---------------------------------------------------------------------------------------------
// Pins

DecoderInput::DecoderInput(AvDecoder& f) : BaseInputPin(f, L"In"), m_dec(f) {}

HRESULT DecoderInput::CheckMediaType(const AM_MEDIA_TYPE* pmt)
{
    CodecChoice c = ChooseCodec(m_dec.IsVideo(), pmt);
    return c.id != AV_CODEC_ID_NONE && avcodec_find_decoder(c.id) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT DecoderInput::CompleteConnect(IPin*)
{
    return m_dec.OpenCodec(&ConnectionType());
}

void DecoderInput::BreakConnect()
{
    m_dec.CloseCodec();
    BaseInputPin::BreakConnect();
}

STDMETHODIMP DecoderInput::Receive(IMediaSample* pSample)
{
    HRESULT hr = CheckStreaming(pSample);
    if (hr != S_OK)
        return hr;
    if (!m_dec.Out().IsConnected())
        return VFW_E_NOT_CONNECTED;
    hr = m_dec.Decode(pSample);
    // Refused downstream because it is flushing or stopping: not a failure of this stream.
    if (hr == S_FALSE || IsFlushing())
        return IsFlushing() ? S_FALSE : hr;
    return hr;
}

STDMETHODIMP DecoderInput::EndOfStream()
{
    if (IsFlushing())
        return S_FALSE;
    m_eos = true;
    m_dec.Drain();
    return m_dec.Out().IsConnected() ? m_dec.Out().DeliverEndOfStream() : S_OK;
}

STDMETHODIMP DecoderInput::BeginFlush()
{
    BaseInputPin::BeginFlush();
    return m_dec.Out().IsConnected() ? m_dec.Out().DeliverBeginFlush() : S_OK;
}

STDMETHODIMP DecoderInput::EndFlush()
{
    m_dec.Restart();
    BaseInputPin::EndFlush();
    return m_dec.Out().IsConnected() ? m_dec.Out().DeliverEndFlush() : S_OK;
}

STDMETHODIMP DecoderInput::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    BasePin::NewSegment(tStart, tStop, dRate);
    return m_dec.Out().IsConnected() ? m_dec.Out().DeliverNewSegment(tStart, tStop, dRate) : S_OK;
}

DecoderOutput::DecoderOutput(AvDecoder& f) : BaseOutputPin(f, L"Out"), m_dec(f) {}

HRESULT DecoderOutput::CheckMediaType(const AM_MEDIA_TYPE* pmt)
{
    return m_dec.OutputTypeOk(pmt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT DecoderOutput::GetMediaType(int i, AM_MEDIA_TYPE* pmt)
{
    MediaType mt;
    if (!m_dec.BuildOutputType(i, mt))
        return S_FALSE;
    *pmt = mt.Get();
    std::memset(&mt.Get(), 0, sizeof(AM_MEDIA_TYPE)); // handed over
    return S_OK;
}

HRESULT DecoderOutput::CompleteConnect(IPin* pPeer)
{
    if (!m_dec.In().IsConnected())
        return VFW_E_NOT_CONNECTED;
    HRESULT hr = BaseOutputPin::CompleteConnect(pPeer);
    if (SUCCEEDED(hr))
        m_dec.OutputConnected(ConnectionType());
    return hr;
}

// On the streaming thread, with no sample of ours out. The pool is decommitted, resized and
// committed again; a Stop meanwhile (which decommits without the filter lock) is honoured by
// decommitting again.
HRESULT DecoderOutput::GrowBuffers(LONG need)
{
    ComRef<IMemAllocator> alloc = m_allocator;
    if (!alloc || m_filter.IsStopped())
        return VFW_E_NOT_COMMITTED;
    ALLOCATOR_PROPERTIES props = {}, actual = {};
    HRESULT hr = alloc->GetProperties(&props);
    if (FAILED(hr))
        return hr;
    props.cbBuffer = need;
    alloc->Decommit();
    hr = alloc->SetProperties(&props, &actual);
    const HRESULT hc = alloc->Commit(); // the old size when SetProperties failed
    if (m_filter.IsStopped()) {
        alloc->Decommit();
        return VFW_E_NOT_COMMITTED;
    }
    if (FAILED(hr))
        return hr;
    if (FAILED(hc))
        return hc;
    return actual.cbBuffer >= need ? S_OK : E_FAIL;
}

HRESULT DecoderOutput::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* req)
{
    req->cBuffers = std::max<LONG>(req->cBuffers, m_dec.IsVideo() ? 4 : 8);
    req->cbBuffer = std::max<LONG>(req->cbBuffer, m_dec.OutputBufferSize());
    req->cbAlign = std::max<LONG>(req->cbAlign, 1);
    ALLOCATOR_PROPERTIES actual = {};
    HRESULT hr = pAlloc->SetProperties(req, &actual);
    if (FAILED(hr))
        return hr;
    return actual.cbBuffer >= req->cbBuffer && actual.cBuffers >= 1 ? S_OK : E_FAIL;
}

} // namespace

HRESULT CreateVideoDecoder(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateComObject<AvDecoder>(pUnkOuter, riid, ppv, true);
}

HRESULT CreateAudioDecoder(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateComObject<AvDecoder>(pUnkOuter, riid, ppv, false);
}

} // namespace QevPlatform
