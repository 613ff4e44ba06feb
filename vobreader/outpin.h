// Spindra::Outpin, the reader's one output pin. Its IAsyncReader serves the loaded VOB set as
// one byte stream: a sample's start and stop times are byte offsets times 10,000,000, and the
// stop names the last byte to read. Requests queue without a reference on their samples and are
// read, on the caller's thread, when WaitForNext takes them; WaitForNext never blocks.
#pragma once

#include <deque>
#include <utility>

#include "qev/dshow.h"
#include "vobreader/pin.h"

namespace Spindra {

class Outpin : public Pin, public IAsyncReader {
public:
    explicit Outpin(Filter* pFilter);
    ~Outpin();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return Pin::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return Pin::Release(); }

    // IPin
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
    // Also IAsyncReader's: set and clear the flushing flag.
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    // IAsyncReader
    STDMETHODIMP RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                  IMemAllocator** ppActual) override;
    STDMETHODIMP Request(IMediaSample* pSample, DWORD_PTR dwUser) override;
    STDMETHODIMP WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) override;
    STDMETHODIMP SyncReadAligned(IMediaSample* pSample) override;
    STDMETHODIMP SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) override;
    STDMETHODIMP Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;

private:
    // The checks of a sample's times and size that need no lock; the byte range on success.
    static HRESULT CheckSampleTimes(IMediaSample* pSample, LONGLONG& first, LONGLONG& last);
    // The start must lie inside the set. Called with the lock held.
    HRESULT CheckStart(LONGLONG first) const;
    HRESULT SetFlushing(bool flushing);
    // Reads the sample's byte range into it. Called with the lock held.
    HRESULT ReadSample(IMediaSample* pSample, LONGLONG first, LONGLONG last);

    std::deque<std::pair<IMediaSample*, DWORD_PTR>> m_requests; // oldest first, not counted
    bool m_flushing = false;
    ALLOCATOR_PROPERTIES m_props = {0, 0, 0, 0};
};

} // namespace Spindra
