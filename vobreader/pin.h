// Spindra::Pin, the base of the reader's output pin: the owning filter, the offered and the
// connection media types, the identifier and the connected peer, and the IPin methods that only
// report them. AddRef and Release are the filter's.
#pragma once

#include "common/comptr.h"
#include "common/mediatypes.h"
#include "qev/dshow.h"

namespace Spindra {

class Filter;

class Pin : public IPin {
public:
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** ppPin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
    STDMETHODIMP QueryId(LPWSTR* Id) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;

    static constexpr const wchar_t* s_id = L"outpin";

    // With the filter lock held.
    bool IsConnected() const { return static_cast<bool>(m_connection); }

protected:
    explicit Pin(Filter* pFilter);
    // A pin is disconnected before it goes.
    ~Pin();

    Filter* const m_pFilter; // not counted: the pin lives inside it
    CMediaTypes m_preferred;
    CMediaTypes m_connection_mt;
    Qev::ComPtr<IPin> m_connection;
};

} // namespace Spindra
