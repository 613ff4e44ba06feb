/*
 * Connects the muxer to the downstream stream and ties the file's opening and closing to the
 * filter's state. Connect obtains IStream from the other pin, has it accept a stream type and,
 * where it offers IMemInputPin, agrees on an allocator; only when all this succeeds are the stream
 * and the connection kept. Activate later commits the allocator and hands the stream to the muxing
 * context, and Deactivate undoes this in reverse order. Calls that belong to an input pin are
 * answered with E_UNEXPECTED.
 */
#include "mux/mkvoutpin.h"

#include <utility>

#include "common/cmemallocator.h"
#include "common/qevassert.h"
#include "mux/mkvfilter.h"

namespace Plaitor {

Outpin::Outpin(Filter* pFilter) : Pin(pFilter, PINDIR_OUTPUT, L"outpin")
{
    AM_MEDIA_TYPE mt = {};
    mt.majortype = MEDIATYPE_Stream;
    mt.subtype = GUID_NULL;
    mt.formattype = GUID_NULL;
    const HRESULT hr = m_preferred.Add(mt);
    QEV_ASSERT(SUCCEEDED(hr));
}

Outpin::~Outpin() = default;

STDMETHODIMP Outpin::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid != IID_IUnknown && riid != IID_IPin) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    *ppv = static_cast<IPin*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP Outpin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt)
{
    if (!pReceivePin)
        return E_POINTER;
    // Asked before the lock: the downstream pin is another filter's.
    Qev::ComPtr<IStream> pStream;
    HRESULT hr = pReceivePin->QueryInterface(IID_IStream, pStream.AsOut());
    if (FAILED(hr))
        return hr;

    Filter::Lock lock(m_pFilter);
    hr = lock.Seize();
    if (FAILED(hr))
        return hr;
    if (m_pFilter->GetStateLocked() != State_Stopped)
        return VFW_E_NOT_STOPPED;
    if (m_connection)
        return VFW_E_ALREADY_CONNECTED;
    QEV_ASSERT(!bool(m_pAllocator));
    QEV_ASSERT(!bool(m_pStream));
    m_connection_mt.Clear();

    const AM_MEDIA_TYPE* pOffer = pmt;
    if (pOffer) {
        if (QueryAccept(pOffer) != S_OK)
            return VFW_E_TYPE_NOT_ACCEPTED;
    } else {
        // Without an offer from the caller, the one type added by the constructor is proposed.
        QEV_ASSERT(m_preferred.Size() == 1);
        pOffer = &m_preferred[0];
    }
    hr = pReceivePin->ReceiveConnection(this, pOffer);
    if (FAILED(hr))
        return hr;
    hr = m_connection_mt.Add(*pOffer);

    Qev::ComPtr<IMemInputPin> pInput;
    // IMemInputPin is optional: without it hr keeps the result of Add and the connection stands
    // with no allocator.
    if (SUCCEEDED(hr) && SUCCEEDED(pReceivePin->QueryInterface(IID_IMemInputPin, pInput.AsOut())))
        hr = NegotiateAllocator(pInput.Get());
    if (FAILED(hr)) {
        // The downstream pin took the connection; undo it there too.
        m_pAllocator.Reset();
        m_connection_mt.Clear();
        // m_connection is not yet set at this point, so this pin needs only its type and allocator
        // cleared; the stream reference is still in the local pStream and goes with it.
        pReceivePin->Disconnect();
        return hr;
    }
    m_pStream = std::move(pStream);
    m_connection = Qev::ComPtr<IPin>(pReceivePin);
    return S_OK;
}

HRESULT Outpin::NegotiateAllocator(IMemInputPin* pInput)
{
    Qev::ComPtr<IMemAllocator> pAllocator;
    // The downstream pin's own allocator is preferred; a CMemAllocator is made only if it has none
    // to give.
    if (FAILED(pInput->GetAllocator(&pAllocator)) || !pAllocator) {
        if (FAILED(CMemAllocator::CreateInstance(&pAllocator)))
            return VFW_E_NO_ALLOCATOR;
    }
    // The result of GetAllocatorRequirements is ignored, as a pin need not implement it. Starting
    // from -1 shows which fields were left alone: if none is filled in, the checks below turn them
    // into 0 buffers, size 0, alignment 1 and prefix 0.
    ALLOCATOR_PROPERTIES props = {-1, -1, -1, -1};
    pInput->GetAllocatorRequirements(&props);
    if (props.cBuffers < 0)
        props.cBuffers = 0;
    if (props.cbBuffer < 0)
        props.cbBuffer = 0;
    if (props.cbAlign < 1)
        props.cbAlign = 1;
    if (props.cbPrefix < 0)
        props.cbPrefix = 0;
    ALLOCATOR_PROPERTIES actual = {};
    HRESULT hr = pAllocator->SetProperties(&props, &actual);
    if (FAILED(hr))
        return hr;
    hr = pInput->NotifyAllocator(pAllocator.Get(), FALSE);
    // A pin that does not implement NotifyAllocator is accepted; another error ends the
    // negotiation before m_pAllocator is set.
    if (FAILED(hr) && hr != E_NOTIMPL)
        return hr;
    m_props = actual;
    m_pAllocator = std::move(pAllocator);
    return S_OK;
}

STDMETHODIMP Outpin::ReceiveConnection(IPin*, const AM_MEDIA_TYPE*)
{
    return E_UNEXPECTED;
}

STDMETHODIMP Outpin::QueryAccept(const AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_POINTER;
    // Only the major type counts; a stream of whatever subtype is accepted.
    return pmt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
}

STDMETHODIMP Outpin::QueryInternalConnections(IPin** apPin, ULONG* nPin)
{
    if (!nPin)
        return E_POINTER;
    if (*nPin == 0 && !apPin) {
        *nPin = 2;
        return S_OK;
    }
    if (*nPin > 0 && !apPin)
        return E_POINTER;
    *nPin = 0;
    return S_FALSE;
}

STDMETHODIMP Outpin::EndOfStream()
{
    return E_UNEXPECTED;
}

STDMETHODIMP Outpin::BeginFlush()
{
    return E_UNEXPECTED;
}

STDMETHODIMP Outpin::EndFlush()
{
    return E_UNEXPECTED;
}

STDMETHODIMP Outpin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double)
{
    return E_UNEXPECTED;
}

HRESULT Outpin::Activate()
{
    if (m_pAllocator) {
        // Committed before the file is opened, so a failure here leaves the muxing context
        // untouched.
        const HRESULT hr = m_pAllocator->Commit();
        if (FAILED(hr))
            return hr;
    }
    m_pFilter->GetContext().Open(m_pStream.Get());
    return S_OK;
}

void Outpin::Deactivate()
{
    // The context finishes with the stream first; the allocator stays committed until then.
    m_pFilter->GetContext().Stop();
    if (m_pAllocator)
        m_pAllocator->Decommit();
}

HRESULT Outpin::CommitStream()
{
    if (!m_pStream)
        return S_OK;
    const HRESULT hr = m_pStream->Commit(0);
    // A stream that does not implement Commit has nothing to report, so this is not taken for a
    // failed write.
    return hr == E_NOTIMPL ? S_OK : hr;
}

void Outpin::OnDisconnect()
{
    // Called by Disconnect under the filter lock while stopped, so the muxing context is not
    // running on this stream.
    m_pStream.Reset();
    m_pAllocator.Reset();
}

} // namespace Plaitor
