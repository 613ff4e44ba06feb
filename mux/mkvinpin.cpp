#include "mux/mkvinpin.h"

#include <cstring>
#include <new>

#include "common/fourccguid.h"
#include "common/qevassert.h"
#include "mux/mkvfilter.h"
#include "mux/mkvstreamac3.h"
#include "mux/mkvstreamlpcm.h"
#include "mux/mkvstreammpeg2.h"
#include "mux/mkvstreamsync.h"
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

AM_MEDIA_TYPE PreferredType(const GUID& major, const GUID& sub, BOOL temporal)
{
    AM_MEDIA_TYPE mt = {};
    mt.majortype = major;
    mt.subtype = sub;
    mt.bTemporalCompression = temporal;
    mt.formattype = GUID_NULL;
    return mt;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Inpin

Inpin::Inpin(Filter* pFilter, const wchar_t* name) : Pin(pFilter, PINDIR_INPUT, name)
{
    m_hSample = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    QEV_ASSERT(m_hSample);
    m_hStateChangeOrFlush = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    QEV_ASSERT(m_hStateChangeOrFlush);
}

Inpin::~Inpin()
{
    QEV_ASSERT(m_pStream == 0);
    CloseHandle(m_hStateChangeOrFlush);
    CloseHandle(m_hSample);
}

STDMETHODIMP Inpin::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPin)
        *ppv = static_cast<IPin*>(this);
    else if (riid == IID_IMemInputPin)
        *ppv = static_cast<IMemInputPin*>(this);
    else if (riid == IID_IQevStreamProgress)
        *ppv = static_cast<IQevStreamProgress*>(this);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP Inpin::Connect(IPin*, const AM_MEDIA_TYPE*)
{
    return E_UNEXPECTED;
}

STDMETHODIMP Inpin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt)
{
    if (!pConnector || !pmt)
        return E_POINTER;
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    if (m_pFilter->GetStateLocked() != State_Stopped)
        return VFW_E_NOT_STOPPED;
    if (m_connection)
        return VFW_E_ALREADY_CONNECTED;
    m_connection_mt.Clear();
    if (QueryAccept(pmt) != S_OK)
        return VFW_E_TYPE_NOT_ACCEPTED;
    hr = CheckMediaType(pConnector, *pmt);
    if (FAILED(hr))
        return hr;
    hr = m_connection_mt.Add(*pmt);
    if (FAILED(hr))
        return hr;
    m_connection = Qev::ComPtr<IPin>(pConnector);
    return S_OK;
}

STDMETHODIMP Inpin::QueryInternalConnections(IPin** apPin, ULONG* nPin)
{
    if (!nPin)
        return E_POINTER;
    if (*nPin > 0) {
        if (!apPin) {
            *nPin = 0;
            return E_POINTER;
        }
        IPin* pOut = &m_pFilter->GetOutpin();
        pOut->AddRef();
        apPin[0] = pOut;
        *nPin = 1;
        return S_OK;
    }
    if (apPin)
        return S_FALSE;
    *nPin = 1;
    return S_OK;
}

STDMETHODIMP Inpin::EndOfStream()
{
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.SeizeStreaming();
    if (FAILED(hr))
        return hr;
    if (!m_connection)
        return VFW_E_NOT_CONNECTED;
    if (m_pFilter->GetStateLocked() == State_Stopped)
        return VFW_E_WRONG_STATE;
    if (m_bEndOfStream)
        return S_FALSE;
    m_bEndOfStream = true;
    OnEndOfStream();
    return S_OK;
}

void Inpin::OnEndOfStream()
{
    const StreamEnd end = m_pStream ? m_pStream->EndOfStream() : StreamEnd::OthersRemain;
    // The other input may be held waiting for this one; with this input ended it goes on.
    SetEvent(m_hSample);
    if (end == StreamEnd::FileFinished)
        m_pFilter->NotifyComplete();
    else
        m_pFilter->CheckFailure();
}

STDMETHODIMP Inpin::BeginFlush()
{
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.SeizeStreaming();
    if (FAILED(hr))
        return hr;
    if (!m_connection)
        return VFW_E_NOT_CONNECTED;
    if (m_bFlushing)
        return S_FALSE;
    // While stopped there is no stream object, and nothing queued to write.
    if (m_pStream) {
        m_pStream->Flush();
        m_pFilter->CheckFailure();
    }
    m_bFlushing = true;
    SetEvent(m_hStateChangeOrFlush);
    return S_OK;
}

STDMETHODIMP Inpin::EndFlush()
{
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.SeizeStreaming();
    if (FAILED(hr))
        return hr;
    if (!m_connection)
        return VFW_E_NOT_CONNECTED;
    ResetEvent(m_hStateChangeOrFlush);
    if (!m_bFlushing)
        return S_FALSE;
    m_bFlushing = false;
    return S_OK;
}

STDMETHODIMP Inpin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double)
{
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.SeizeStreaming();
    if (FAILED(hr))
        return hr;
    return m_connection ? S_OK : VFW_E_NOT_CONNECTED;
}

STDMETHODIMP Inpin::GetAllocator(IMemAllocator** ppAllocator)
{
    if (ppAllocator)
        *ppAllocator = nullptr;
    return VFW_E_NO_ALLOCATOR;
}

STDMETHODIMP Inpin::NotifyAllocator(IMemAllocator*, BOOL)
{
    return S_OK;
}

STDMETHODIMP Inpin::ReceiveCanBlock()
{
    return S_OK;
}

HRESULT Inpin::CheckReceive(HRESULT stoppedResult) const
{
    if (!m_connection)
        return VFW_E_NOT_CONNECTED;
    if (m_pFilter->GetStateLocked() == State_Stopped || !m_pStream)
        return stoppedResult;
    if (m_bEndOfStream)
        return VFW_E_SAMPLE_REJECTED_EOS;
    if (m_bFlushing)
        return S_FALSE;
    return S_OK;
}

HRESULT Inpin::ReceiveOne(IMediaSample* pSample)
{
    // Once the output has failed nothing more is muxed, so that the upstream threads stop.
    HRESULT hr = m_pFilter->CheckFailure();
    if (FAILED(hr))
        return hr;
    hr = m_pStream->Receive(pSample);
    if (FAILED(hr)) {
        m_pFilter->Fail(hr);
        return hr;
    }
    return m_pFilter->CheckFailure();
}

template <class Lock> HRESULT Inpin::WaitUntilReleased(Lock& lock)
{
    for (;;) {
        if (m_bFlushing)
            return S_FALSE;
        const FILTER_STATE state = m_pFilter->GetStateLocked();
        if (state == State_Stopped || !m_pStream)
            return VFW_E_NOT_RUNNING;
        HRESULT hr = m_pFilter->CheckFailure();
        if (FAILED(hr))
            return hr;
        if (state == State_Running && !m_pStream->Wait())
            return S_OK;
        // Paused, or running too far ahead of the other input: wait, without the lock, for a
        // state change, a flush or a sample on the other input.
        const HANDLE handles[2] = {m_hStateChangeOrFlush, GetOtherSampleEvent()};
        lock.Release();
        DWORD index = 0;
        hr = CoWaitForMultipleHandles(0, INFINITE, 2, handles, &index);
        const HRESULT hrLock = lock.SeizeStreaming();
        if (FAILED(hr))
            return hr;
        if (FAILED(hrLock))
            return hrLock;
    }
}

STDMETHODIMP Inpin::Receive(IMediaSample* pSample)
{
    if (!pSample)
        return E_INVALIDARG;
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.SeizeStreaming();
    if (FAILED(hr))
        return hr;
    hr = CheckReceive(VFW_E_NOT_RUNNING);
    if (hr != S_OK)
        return hr;
    hr = ReceiveOne(pSample);
    if (FAILED(hr))
        return hr;
    SetEvent(m_hSample);
    return WaitUntilReleased(lock);
}

STDMETHODIMP Inpin::NoDataBefore(REFERENCE_TIME t)
{
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.SeizeStreaming();
    if (FAILED(hr))
        return hr;
    hr = CheckReceive(VFW_E_NOT_RUNNING);
    if (hr != S_OK)
        return hr;
    m_pStream->NoDataBefore(t);
    SetEvent(m_hSample); // the other input may be waiting for this one
    return m_pFilter->CheckFailure();
}

STDMETHODIMP Inpin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed)
{
    if (!nSamplesProcessed)
        return E_POINTER;
    *nSamplesProcessed = 0;
    if (nSamples <= 0)
        return S_OK;
    if (!pSamples)
        return E_INVALIDARG;
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.SeizeStreaming();
    if (FAILED(hr))
        return hr;
    for (LONG i = 0; i < nSamples; ++i) {
        if (!pSamples[i])
            return E_INVALIDARG;
        hr = CheckReceive(VFW_E_WRONG_STATE);
        if (hr != S_OK)
            return hr;
        hr = ReceiveOne(pSamples[i]);
        if (FAILED(hr))
            return hr;
        ++*nSamplesProcessed;
    }
    SetEvent(m_hSample);
    return WaitUntilReleased(lock);
}

HRESULT Inpin::Start()
{
    m_bFlushing = false;
    m_bEndOfStream = false;
    ResetEvent(m_hSample);
    ResetEvent(m_hStateChangeOrFlush);
    QEV_ASSERT(m_pStream == 0);
    if (!m_connection)
        return S_OK;
    const HRESULT hr = CreateStream();
    if (FAILED(hr))
        return hr;
    QEV_ASSERT(m_pStream);
    m_pStream->SetTrackInfo(m_language, m_trackName);
    return S_OK;
}

void Inpin::Stop()
{
    if (m_pStream) {
        DestroyStream();
        delete m_pStream;
        m_pStream = nullptr;
    }
    SignalStateChange();
}

void Inpin::SignalStateChange()
{
    SetEvent(m_hStateChangeOrFlush);
}

// ---------------------------------------------------------------------------------------------
// InpinVideo

InpinVideo::InpinVideo(Filter* pFilter) : Inpin(pFilter, L"video")
{
    HRESULT hr = m_preferred.Add(PreferredType(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, TRUE));
    QEV_ASSERT(SUCCEEDED(hr));
    hr = m_preferred.Add(PreferredType(MEDIATYPE_Video, MEDIASUBTYPE_VP80, TRUE));
    QEV_ASSERT(SUCCEEDED(hr));
}

STDMETHODIMP InpinVideo::QueryAccept(const AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_INVALIDARG;
    return AcceptVideo(*pmt);
}

HRESULT InpinVideo::CheckMediaType(IPin*, const AM_MEDIA_TYPE& mt)
{
    return CheckVideo(mt);
}

STDMETHODIMP InpinVideo::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps)
{
    if (!pProps)
        return E_POINTER;
    Filter::Lock lock(m_pFilter);
    HRESULT hr = lock.SeizeStreaming();
    if (FAILED(hr))
        return hr;
    // Many buffers for VP8, so that an upstream whose samples stay referenced while their frames
    // wait to be interleaved does not run dry.
    const bool vp8 = m_connection_mt.Size() == 1 && m_connection_mt[0].subtype == MEDIASUBTYPE_VP80;
    *pProps = {vp8 ? 90 : 1, 0, 0, 0};
    return S_OK;
}

HRESULT InpinVideo::CreateStream()
{
    QEV_ASSERT(m_connection);
    QEV_ASSERT(m_connection_mt.Size() == 1);
    const AM_MEDIA_TYPE& mt = m_connection_mt[0];
    QEV_ASSERT(mt.majortype == MEDIATYPE_Video);
    MkvContext& ctx = m_pFilter->GetContext();
    MkvStreamVideo* p = nullptr;
    if (mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO)
        p = new (std::nothrow) MkvStreamVideoMpeg2(ctx, mt);
    else if (mt.subtype == MEDIASUBTYPE_VP80)
        p = new (std::nothrow) MkvStreamVideoVPx(ctx, mt);
    else
        return E_FAIL;
    if (!p)
        return E_OUTOFMEMORY;
    ctx.SetVideo(p);
    m_pStream = p;
    return S_OK;
}

void InpinVideo::DestroyStream()
{
    m_pFilter->GetContext().SetVideo(nullptr);
}

HANDLE InpinVideo::GetOtherSampleEvent() const
{
    return m_pFilter->GetAudioPin().GetSampleEvent();
}

// ---------------------------------------------------------------------------------------------
// InpinAudio

InpinAudio::InpinAudio(Filter* pFilter) : Inpin(pFilter, L"audio")
{
    for (const GUID* sub : {&MEDIASUBTYPE_DOLBY_AC3, &MEDIASUBTYPE_DTS, &MEDIASUBTYPE_MPEG1AudioPayload,
                            &MEDIASUBTYPE_MPEG2_AUDIO, &MEDIASUBTYPE_MP3, &MEDIASUBTYPE_DVD_LPCM_AUDIO}) {
        const HRESULT hr = m_preferred.Add(PreferredType(MEDIATYPE_Audio, *sub, FALSE));
        QEV_ASSERT(SUCCEEDED(hr));
    }
}

STDMETHODIMP InpinAudio::QueryAccept(const AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_INVALIDARG;
    return KindOfAudio(*pmt) != AudioKind::None ? S_OK : S_FALSE;
}

HRESULT InpinAudio::CheckMediaType(IPin*, const AM_MEDIA_TYPE& mt)
{
    return CheckAudio(mt);
}

STDMETHODIMP InpinAudio::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps)
{
    if (!pProps)
        return E_POINTER;
    *pProps = {2, 0, 0, 0};
    return S_OK;
}

HRESULT InpinAudio::CreateStream()
{
    QEV_ASSERT(m_connection);
    QEV_ASSERT(!m_connection_mt.Empty());
    const AM_MEDIA_TYPE& mt = m_connection_mt[0];
    QEV_ASSERT(mt.majortype == MEDIATYPE_Audio);
    QEV_ASSERT(mt.formattype == FORMAT_WaveFormatEx);
    QEV_ASSERT(mt.cbFormat >= sizeof(WAVEFORMATEX));
    QEV_ASSERT(mt.pbFormat);
    MkvContext& ctx = m_pFilter->GetContext();
    MkvStreamAudio* p = nullptr;
    switch (KindOfAudio(mt)) {
    case AudioKind::Ac3:
        p = new (std::nothrow) MkvStreamAudioAc3(ctx, mt.pbFormat, mt.cbFormat);
        break;
    case AudioKind::Dts:
        p = new (std::nothrow) MkvStreamAudioSync(ctx, SyncFormat::Dts, 0, mt.pbFormat, mt.cbFormat);
        break;
    case AudioKind::MpegAudio:
        p = new (std::nothrow)
            MkvStreamAudioSync(ctx, SyncFormat::MpegAudio, MpegAudioLayer(mt), mt.pbFormat, mt.cbFormat);
        break;
    case AudioKind::Lpcm:
        p = new (std::nothrow) MkvStreamAudioLpcm(ctx, mt.pbFormat, mt.cbFormat);
        break;
    case AudioKind::None:
        return E_FAIL;
    }
    if (!p)
        return E_OUTOFMEMORY;
    ctx.SetAudio(p);
    m_pStream = p;
    return S_OK;
}

void InpinAudio::DestroyStream()
{
    m_pFilter->GetContext().SetAudio(nullptr);
}

HANDLE InpinAudio::GetOtherSampleEvent() const
{
    return m_pFilter->GetVideoPin().GetSampleEvent();
}

} // namespace Plaitor
