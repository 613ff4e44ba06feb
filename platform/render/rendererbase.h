// What the platform's two renderers share: one input pin "In" that runs the stream checks and
// hands everything else to its renderer, and a filter base with that pin, the renderer flag,
// IQevStreamPosition, and a paused state that stays intermediate until the first data came.
//
//   RendererFilter    BaseFilter + IQevStreamPosition; a renderer implements the RendererFilter
//                     hooks below (its type check, opening its device or window, a sample, the
//                     end of the stream, a flush) and WaitForFirstData.
//   RendererInput     the pin: Receive after CheckStreaming; EndOfStream (refused while
//                     flushing) marks the pin's end of stream first; BeginFlush marks the pin
//                     flushing before the renderer lets go, EndFlush clears it after.
#pragma once

#include "dshow/basefilter.h"
#include "qev/dshowext.h"

namespace QevPlatform {

class RendererFilter;

class RendererInput final : public BaseInputPin {
public:
    explicit RendererInput(RendererFilter& f);
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

protected:
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) override;
    HRESULT CompleteConnect(IPin* pPeer) override;
    void BreakConnect() override;

private:
    RendererFilter& m_r;
};

class RendererFilter : public BaseFilter, public IQevStreamPosition {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return BaseFilter::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return BaseFilter::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return BaseFilter::Release(); }

    // Paused with no data yet (and the stream not ended): intermediate, after waiting up to the
    // timeout for it, so the graph starts its clock once every renderer has its first data.
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override
    {
        HRESULT hr = BaseFilter::GetState(dwMilliSecsTimeout, State);
        if (hr != S_OK || *State != State_Paused || !m_in.IsConnected())
            return hr;
        return WaitForFirstData(dwMilliSecsTimeout) ? S_OK : VFW_S_STATE_INTERMEDIATE;
    }

protected:
    explicit RendererFilter(const CLSID& clsid) : BaseFilter(clsid), m_in(*this) {}

    // The pin's hooks.
    // S_OK when the renderer takes the type.
    virtual HRESULT CheckInputType(const AM_MEDIA_TYPE* pmt) = 0;
    // Under the filter lock, when the pin connects: the device or window opens (a failure undoes
    // the connection). peer is the upstream pin, mt the connection's type.
    virtual HRESULT OpenOutput(IPin* peer, const AM_MEDIA_TYPE& mt) = 0;
    // Under the filter lock, when the pin disconnects or the filter goes.
    virtual void CloseOutput() = 0;
    // A sample that passed the stream checks; the result is Receive's.
    virtual HRESULT Render(IMediaSample* pSample) = 0;
    // After the pin marked its end of stream.
    virtual void EndOfStreamReached() = 0;
    // begin: after the pin is marked flushing; else before the mark is cleared.
    virtual void Flush(bool begin) = 0;

    // Paused: waits up to ms for the first data since the start or flush, the end of the stream
    // or a change of state; false when none of them came.
    virtual bool WaitForFirstData(DWORD ms) = 0;

    int PinCount() override { return 1; }
    BasePin* GetPin(int) override { return &m_in; }
    ULONG MiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }
    HRESULT QueryExtraInterface(REFIID riid, void** ppv) override
    {
        return QueryOneExtraInterface(riid, IID_IQevStreamPosition, static_cast<IQevStreamPosition*>(this), ppv);
    }

    RendererInput m_in;

private:
    friend class RendererInput;
};

inline RendererInput::RendererInput(RendererFilter& f) : BaseInputPin(f, L"In"), m_r(f) {}

inline HRESULT RendererInput::CheckMediaType(const AM_MEDIA_TYPE* pmt)
{
    return m_r.CheckInputType(pmt);
}

inline HRESULT RendererInput::CompleteConnect(IPin* pPeer)
{
    return m_r.OpenOutput(pPeer, ConnectionType());
}

inline void RendererInput::BreakConnect()
{
    m_r.CloseOutput();
    BaseInputPin::BreakConnect();
}

inline STDMETHODIMP RendererInput::Receive(IMediaSample* pSample)
{
    HRESULT hr = CheckStreaming(pSample);
    if (hr != S_OK)
        return hr;
    return m_r.Render(pSample);
}

inline STDMETHODIMP RendererInput::EndOfStream()
{
    if (IsFlushing())
        return S_FALSE;
    m_eos = true;
    m_r.EndOfStreamReached();
    return S_OK;
}

inline STDMETHODIMP RendererInput::BeginFlush()
{
    BaseInputPin::BeginFlush();
    m_r.Flush(true);
    return S_OK;
}

inline STDMETHODIMP RendererInput::EndFlush()
{
    m_r.Flush(false);
    return BaseInputPin::EndFlush();
}

} // namespace QevPlatform
