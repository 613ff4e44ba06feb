// The splitter's pins: the pin base, the input pin that pulls from an upstream IAsyncReader,
// and the output pins, one per supported track.
//
// Inpin ("input", display name "MKV"): accepts any MEDIATYPE_Stream connection from a pin that
// offers IAsyncReader; while it accepts, the filter parses the headers through that reader and
// creates the output pins. Nothing is ever pushed into it: the filter reads everything itself.
// It is a member of the filter and counts with it.
//
// Outpin: the shared Matroska output pin (mkvread/readoutpin.h) with the splitter's differences:
// its own count (every reference is also one on the filter), a stream that can run ahead of the
// clusters loaded so far (the delivery thread reports starvation and waits for the loader's next
// cluster or its stop event; once every cluster is loaded, a cluster that reads short ends the
// stream with an error), and a detached state once the input has gone.
#pragma once

#include "mkvread/readoutpin.h"
#include "parser/mkvparserstream.h"

namespace Riftel {

class Filter;

using Pin = Qev::MkvPin<Filter>;

class Inpin : public Pin {
public:
    explicit Inpin(Filter* pFilter);
    ~Inpin() override;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    HRESULT GetName(PIN_INFO& info) override;
    HRESULT OnDisconnect() override;

    // The upstream reader while connected (filter lock held, or a thread the filter started).
    IAsyncReader* GetReader() const { return m_pReader.Get(); }

private:
    Qev::ComPtr<IAsyncReader> m_pReader;
};

class Outpin : public Qev::MkvOutpin<Outpin, Filter> {
public:
    // A new pin owning pStream, with one reference for the caller.
    static Outpin* CreateInstance(Filter* pFilter, MkvParser::Stream* pStream);

    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // Reports the filter's input pin.
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;

    // The input has disconnected (lock held, no thread): media types, events and stream go.
    void Final();
    // The loader has appended a cluster or reached the end (lock held).
    void NotifyNewCluster();

    // Hooks of the shared pin.
    HRESULT OnUnderflow(Qev::MkvFilterLock& lock);
    void OnThreadStart();
    void OnThreadStop();
    void OnThreadJoined();
    DWORD SeekJoinTimeout() const { return INFINITE; }

private:
    Outpin(Filter* pFilter, MkvParser::Stream* pStream);
    ~Outpin() override;

    HANDLE m_hStop;       // ends a thread waiting for a cluster
    HANDLE m_hNewCluster; // set by the loader while this pin's thread exists
    LONG m_cRef = 0;
};

} // namespace Riftel
