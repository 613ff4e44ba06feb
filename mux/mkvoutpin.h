// The muxer's output pin "outpin". It connects to a downstream pin that offers IStream (the File
// Writer's input pin) and gives that stream to the muxing context; it never delivers media
// samples. It still negotiates an allocator when the downstream pin has IMemInputPin, because a
// writer may expect one to be committed while it runs.
#pragma once

#include "mux/mkvpin.h"

namespace Plaitor {

class Outpin : public Pin {
public:
    explicit Outpin(Filter* pFilter);
    ~Outpin() override;

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;

    // IPin
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // Filter state changes, under the filter lock. Activation commits the allocator and opens the
    // file (a null stream when unconnected: the run then discards its input); deactivation
    // finishes the file and decommits.
    HRESULT Activate();
    void Deactivate();

    IStream* GetStream() const { return m_pStream.Get(); }
    // Pushes what the downstream stream still buffers to its file, so that a write it could not
    // make (a full disk) is found by the muxer. S_OK when there is no stream or nothing failed.
    HRESULT CommitStream();

protected:
    void OnDisconnect() override;

private:
    HRESULT NegotiateAllocator(IMemInputPin* pInput);

    Qev::ComPtr<IMemAllocator> m_pAllocator;
    Qev::ComPtr<IStream> m_pStream;
    ALLOCATOR_PROPERTIES m_props = {0, 0, 1, 0};
};

} // namespace Plaitor
