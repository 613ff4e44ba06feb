/*
 * Hands the loaded file set to a downstream filter as bytes, either straight into a buffer or
 * through media samples. Connect settles the peer and the media type, and RequestAllocator settles
 * the buffers. Request only checks and queues a sample; the disk is read when WaitForNext collects
 * it, or directly in the two synchronous calls. All sample reads share the same checks and end in
 * ReadSample. The queue, the flushing flag and the connection are touched under the filter's lock.
 */
#include "vobreader/outpin.h"

#include <algorithm>

#include "common/cmemallocator.h"
#include "common/qevassert.h"
#include "vobreader/filter.h"

namespace Spindra {

namespace {

// Byte 2048 travels as time 20,480,000,000.
constexpr LONGLONG s_unit = 10000000; // sample times carry byte offsets times this

} // namespace

Outpin::Outpin(Filter* pFilter) : Pin(pFilter)
{
    // Zeroed first, so the format block and its size, which are not set below, stay empty.
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Stream;
    mt.subtype = MEDIASUBTYPE_MPEG2_PROGRAM;
    mt.bFixedSizeSamples = FALSE;
    mt.bTemporalCompression = FALSE;
    mt.lSampleSize = 0;
    mt.formattype = FORMAT_None;
    const HRESULT hr = m_preferred.Add(mt);
    QEV_ASSERT(SUCCEEDED(hr));
}

// Queued requests are dropped without touching their samples: the list holds no references.
Outpin::~Outpin() = default;

HRESULT Outpin::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    // Both bases derive from IUnknown, so a plain cast would be ambiguous. COM identity also needs
    // the same IUnknown pointer each time, here the IPin one.
    if (riid == IID_IUnknown || riid == IID_IPin)
        *ppv = static_cast<IPin*>(this);
    else if (riid == IID_IAsyncReader)
        *ppv = static_cast<IAsyncReader*>(this);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT Outpin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt)
{
    if (!pReceivePin)
        return E_POINTER;
    // Held across ReceiveConnection: the peer reads the stream's start from inside it, on this
    // thread, and the lock is recursive.
    Filter::Lock lock;
    HRESULT hr = lock.Seize(m_pFilter);
    if (FAILED(hr))
        return hr;
    if (!m_pFilter->Files().Loaded())
        return E_UNEXPECTED;
    if (m_connection)
        return VFW_E_ALREADY_CONNECTED;
    QEV_ASSERT(m_connection_mt.Empty());
    const AM_MEDIA_TYPE* type = pmt;
    if (type) {
        // Compared with S_OK because QueryAccept refuses a type with S_FALSE, which FAILED would
        // let through.
        if (QueryAccept(type) != S_OK)
            return VFW_E_TYPE_NOT_ACCEPTED;
    } else {
        QEV_ASSERT(m_preferred.Size() == 1);
        type = &m_preferred[0];
    }
    // The peer decides before anything is recorded here, so a refusal leaves this pin unconnected
    // with nothing to undo.
    hr = pReceivePin->ReceiveConnection(static_cast<IPin*>(this), type);
    if (FAILED(hr))
        return hr;
    hr = m_connection_mt.Add(*type);
    if (FAILED(hr)) {
        // The peer already counts itself connected, so it must be told to let go when the type
        // cannot be kept.
        pReceivePin->Disconnect();
        return hr;
    }
    // Set last, since the other methods take a non-null peer to mean connected.
    Qev::ComPtr<IPin>(pReceivePin).CopyTo(m_connection.GetAddressOf());
    return S_OK;
}

HRESULT Outpin::ReceiveConnection(IPin*, const AM_MEDIA_TYPE*)
{
    // An output pin starts connections and does not receive them. End of stream and new segments
    // likewise come from upstream to input pins, so those calls are refused too.
    return E_UNEXPECTED;
}

HRESULT Outpin::QueryDirection(PIN_DIRECTION* pPinDir)
{
    if (!pPinDir)
        return E_POINTER;
    *pPinDir = PINDIR_OUTPUT;
    return S_OK;
}

HRESULT Outpin::QueryAccept(const AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_POINTER;
    // Only the major type counts: a peer may propose any subtype of a stream.
    return pmt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
}

HRESULT Outpin::EndOfStream()
{
    return E_UNEXPECTED;
}

HRESULT Outpin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double)
{
    return E_UNEXPECTED;
}

// Serves the pin's and the reader's BeginFlush and EndFlush alike (they share their names).
HRESULT Outpin::SetFlushing(bool flushing)
{
    Filter::Lock lock;
    HRESULT hr = lock.Seize(m_pFilter);
    if (FAILED(hr))
        return hr;
    // Queued requests stay in place; WaitForNext hands them back unread while the flag is set.
    m_flushing = flushing;
    return S_OK;
}

HRESULT Outpin::BeginFlush()
{
    return SetFlushing(true);
}

HRESULT Outpin::EndFlush()
{
    return SetFlushing(false);
}

HRESULT Outpin::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps, IMemAllocator** ppActual)
{
    if (!ppActual)
        return E_POINTER;
    *ppActual = nullptr;
    Filter::Lock lock;
    HRESULT hr = lock.Seize(m_pFilter);
    if (FAILED(hr))
        return hr;
    if (!m_pFilter->Files().Loaded())
        return E_UNEXPECTED;

    // A caller's allocator is used when there is one. If it then refuses the properties, that
    // error is returned and no other allocator is tried.
    Qev::ComPtr<IMemAllocator> pAlloc(pPreferred);
    if (!pAlloc) {
        hr = CMemAllocator::CreateInstance(&pAlloc);
        if (FAILED(hr))
            return hr;
    }
    ALLOCATOR_PROPERTIES asked = {1, 65536, 1, 0};
    // Works on a copy, so the caller's structure is not changed. Zero or negative values count as
    // no wish and get the defaults, except that a prefix of 0 is a valid request.
    if (pProps) {
        asked = *pProps;
        if (asked.cBuffers <= 0)
            asked.cBuffers = 1;
        if (asked.cbBuffer <= 0)
            asked.cbBuffer = 65536;
        if (asked.cbAlign <= 0)
            asked.cbAlign = 1;
        if (asked.cbPrefix < 0)
            asked.cbPrefix = 0;
    }
    ALLOCATOR_PROPERTIES actual{};
    hr = pAlloc->SetProperties(&asked, &actual);
    if (FAILED(hr))
        return hr;
    // The allocator may grant other values than those asked for, so the granted ones are kept.
    m_props = actual;
    *ppActual = pAlloc.Detach();
    return hr;
}

HRESULT Outpin::CheckSampleTimes(IMediaSample* pSample, LONGLONG& first, LONGLONG& last)
{
    if (!pSample)
        return E_INVALIDARG;
    REFERENCE_TIME start, stop;
    // A sample with a start but no stop time answers with a success code other than S_OK, and must
    // be refused as well.
    if (pSample->GetTime(&start, &stop) != S_OK)
        return VFW_E_SAMPLE_TIME_NOT_SET;
    // Times must be whole bytes: 20,480,000,000 to 40,950,000,000 gives bytes 2048 to 4095, which
    // is 2048 bytes. A stop before the start passes here and reads as empty in ReadSample.
    if (start % s_unit != 0 || stop % s_unit != 0 || start < 0)
        return E_INVALIDARG;
    if (pSample->GetSize() <= 0)
        return E_INVALIDARG;
    first = start / s_unit;
    last = stop / s_unit;
    return S_OK;
}

HRESULT Outpin::CheckStart(LONGLONG first) const
{
    // A start equal to the length is already the end: a set of 2048 bytes takes starts up to 2047.
    // The stop is not checked, since a read across the end is merely cut short.
    return first < m_pFilter->Files().Length() ? S_OK : HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
}

HRESULT Outpin::ReadSample(IMediaSample* pSample, LONGLONG first, LONGLONG last)
{
    const LONGLONG count = last - first + 1;
    if (count <= 0) {
        pSample->SetActualDataLength(0);
        return S_OK;
    }
    const LONGLONG size = pSample->GetSize();
    BYTE* buffer = nullptr;
    if (FAILED(pSample->GetPointer(&buffer)) || !buffer)
        return E_POINTER;
    const LONGLONG n = std::min(size, count);
    const LONGLONG m = m_pFilter->Files().Read(first, n, buffer);
    if (m < 0)
        return E_FAIL;
    // Fits a LONG, as no more is read than the sample's own size.
    pSample->SetActualDataLength(static_cast<LONG>(m));
    // S_FALSE tells of a short read, either at the end of the set or because the buffer is smaller
    // than the range. If 4096 bytes are asked for and 1000 remain, the sample's length is 1000.
    return (m == n && size >= count) ? S_OK : S_FALSE;
}

HRESULT Outpin::Request(IMediaSample* pSample, DWORD_PTR dwUser)
{
    LONGLONG first, last;
    HRESULT hr = CheckSampleTimes(pSample, first, last);
    if (FAILED(hr))
        return hr;
    Filter::Lock lock;
    hr = lock.Seize(m_pFilter);
    if (FAILED(hr))
        return hr;
    if (!m_pFilter->Files().Loaded())
        return E_UNEXPECTED;
    if (m_flushing)
        return VFW_E_WRONG_STATE;
    hr = CheckStart(first);
    if (FAILED(hr))
        return hr;
    // The caller must keep the sample alive until WaitForNext returns it.
    m_requests.emplace_back(pSample, dwUser);
    return S_OK;
}

HRESULT Outpin::WaitForNext(DWORD, IMediaSample** ppSample, DWORD_PTR* pdwUser)
{
    if (!ppSample)
        return E_POINTER;
    *ppSample = nullptr;
    Filter::Lock lock;
    HRESULT hr = lock.Seize(m_pFilter);
    if (FAILED(hr))
        return hr;
    if (!m_pFilter->Files().Loaded())
        return E_UNEXPECTED;
    // With nothing queued the answer comes at once, with a null sample; outside a flush the result
    // is S_OK, so callers must test the pointer.
    if (m_requests.empty()) {
        if (pdwUser)
            *pdwUser = 0;
        return m_flushing ? VFW_E_WRONG_STATE : S_OK;
    }
    // Taken off the queue before any check or read, so a request that fails is not tried again.
    // The sample goes back to the caller even with an error.
    auto [pSample, dwUser] = m_requests.front();
    m_requests.pop_front();
    *ppSample = pSample;
    if (pdwUser)
        *pdwUser = dwUser;
    // During a flush each call gives back one queued sample, emptied, until none are left.
    if (m_flushing) {
        pSample->SetActualDataLength(0);
        return VFW_E_WRONG_STATE;
    }
    // The sample's owner may have changed its times since Request accepted them.
    LONGLONG first, last;
    hr = CheckSampleTimes(pSample, first, last);
    if (SUCCEEDED(hr))
        hr = CheckStart(first);
    if (FAILED(hr)) {
        pSample->SetActualDataLength(0);
        return hr;
    }
    return ReadSample(pSample, first, last);
}

HRESULT Outpin::SyncReadAligned(IMediaSample* pSample)
{
    LONGLONG first, last;
    HRESULT hr = CheckSampleTimes(pSample, first, last);
    if (FAILED(hr))
        return hr;
    Filter::Lock lock;
    hr = lock.Seize(m_pFilter);
    if (FAILED(hr))
        return hr;
    if (!m_pFilter->Files().Loaded())
        return E_UNEXPECTED;
    // Neither the queue nor the flushing flag is consulted: a synchronous read works during a
    // flush.
    hr = CheckStart(first);
    if (FAILED(hr))
        return hr;
    return ReadSample(pSample, first, last);
}

HRESULT Outpin::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer)
{
    if (llPosition < 0)
        return E_INVALIDARG;
    // Tested before the buffer, so a read of no bytes succeeds even with a null pointer.
    if (lLength <= 0)
        return S_OK;
    if (!pBuffer)
        return E_POINTER;
    Filter::Lock lock;
    HRESULT hr = lock.Seize(m_pFilter);
    if (FAILED(hr))
        return hr;
    VobFileSet& files = m_pFilter->Files();
    if (!files.Loaded())
        return E_UNEXPECTED;
    if (llPosition >= files.Length())
        return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
    const LONGLONG m = files.Read(llPosition, lLength, pBuffer);
    if (m < 0)
        return E_FAIL;
    return m == lLength ? S_OK : S_FALSE;
}

HRESULT Outpin::Length(LONGLONG* pTotal, LONGLONG* pAvailable)
{
    Filter::Lock lock;
    HRESULT hr = lock.Seize(m_pFilter);
    if (FAILED(hr))
        return hr;
    const VobFileSet& files = m_pFilter->Files();
    if (!files.Loaded())
        return E_UNEXPECTED;
    // Either pointer may be null. When cells have been selected, the set's length is that of the
    // selected stretches, not of the files.
    if (pTotal)
        *pTotal = files.Length();
    // Every part is on disk from the start: the whole set is always available.
    if (pAvailable)
        *pAvailable = files.Length();
    return S_OK;
}

} // namespace Spindra
