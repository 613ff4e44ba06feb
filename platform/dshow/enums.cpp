// The media-type enumerator of the platform pins.
#include "dshow/enums.h"

namespace QevPlatform {

HRESULT MediaTypeEnum::Create(std::vector<MediaType> types, IEnumMediaTypes** pp)
{
    if (!pp)
        return E_POINTER;
    auto* e = new (std::nothrow) MediaTypeEnum(std::move(types));
    *pp = e;
    return e ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP MediaTypeEnum::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes) {
        *ppv = static_cast<IEnumMediaTypes*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) MediaTypeEnum::Release()
{
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0)
        delete this;
    return n;
}

STDMETHODIMP MediaTypeEnum::Next(ULONG c, AM_MEDIA_TYPE** pp, ULONG* pcFetched)
{
    if (!pp || (c > 1 && !pcFetched))
        return E_POINTER;
    ULONG n = 0;
    while (n < c && m_pos < m_types.size()) {
        AM_MEDIA_TYPE* p = CreateMediaType(&m_types[m_pos].Get());
        if (!p) {
            for (ULONG i = 0; i < n; ++i) {
                DeleteMediaType(pp[i]);
                pp[i] = nullptr;
            }
            if (pcFetched)
                *pcFetched = 0;
            return E_OUTOFMEMORY;
        }
        pp[n++] = p;
        ++m_pos;
    }
    if (pcFetched)
        *pcFetched = n;
    return n == c ? S_OK : S_FALSE;
}

STDMETHODIMP MediaTypeEnum::Skip(ULONG c)
{
    if (m_types.size() - m_pos < c) {
        m_pos = m_types.size();
        return S_FALSE;
    }
    m_pos += c;
    return S_OK;
}

STDMETHODIMP MediaTypeEnum::Reset()
{
    m_pos = 0;
    return S_OK;
}

STDMETHODIMP MediaTypeEnum::Clone(IEnumMediaTypes** pp)
{
    if (!pp)
        return E_POINTER;
    auto* e = new (std::nothrow) MediaTypeEnum(m_types);
    if (!e)
        return E_OUTOFMEMORY;
    e->m_pos = m_pos;
    *pp = e;
    return S_OK;
}

} // namespace QevPlatform
