// The pin base of the muxer: what its two input pins and its output pin share. A pin is a
// member object of its filter (mkvfilter.h): it has no count of its own, its AddRef and Release
// go to the filter, and the filter lock guards every field below.
#pragma once

#include <string>

#include "common/comptr.h"
#include "common/mediatypes.h"
#include "qev/dshow.h"

namespace Plaitor {

class Filter;

class Pin : public IPin {
public:
    Pin(Filter* pFilter, PIN_DIRECTION dir, const wchar_t* name);
    virtual ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

    // IUnknown: the counts are the filter's.
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IPin, the methods all three pins answer alike.
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** pPin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
    STDMETHODIMP QueryId(LPWSTR* Id) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;

    const std::wstring& GetName() const { return m_name; }
    bool IsConnected() const { return bool(m_connection); }

protected:
    // Called by Disconnect, under the filter lock, while the pin is still connected.
    virtual void OnDisconnect() {}

    Filter* const m_pFilter;
    const std::wstring m_name;
    const PIN_DIRECTION m_dir;
    Qev::ComPtr<IPin> m_connection;
    CMediaTypes m_preferred;
    CMediaTypes m_connection_mt;
};

} // namespace Plaitor
