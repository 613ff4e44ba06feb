// Enumerators the platform hands out (IEnumPins, IEnumFilters, IEnumMediaTypes, IEnumMoniker):
// each holds a snapshot taken when it was made, so a change to the filter or graph afterwards
// never invalidates an enumeration in progress.
#pragma once

#include <new>
#include <vector>

#include "dshow/comref.h"
#include "dshow/mediatype.h"

namespace QevPlatform {

// Enumerates counted interface pointers: Next hands out new references.
template <class IEnum, class Item, const IID& EnumIid> class ComEnum final : public IEnum {
public:
    explicit ComEnum(std::vector<ComRef<Item>> items) : m_items(std::move(items)) {}

    static HRESULT Create(std::vector<ComRef<Item>> items, IEnum** pp)
    {
        if (!pp)
            return E_POINTER;
        auto* e = new (std::nothrow) ComEnum(std::move(items));
        *pp = e;
        return e ? S_OK : E_OUTOFMEMORY;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == EnumIid) {
            *ppv = static_cast<IEnum*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_cRef); }
    STDMETHODIMP_(ULONG) Release() override
    {
        LONG n = InterlockedDecrement(&m_cRef);
        if (n == 0)
            delete this;
        return n;
    }
    STDMETHODIMP Next(ULONG c, Item** pp, ULONG* pcFetched) override
    {
        if (!pp || (c > 1 && !pcFetched))
            return E_POINTER;
        ULONG n = 0;
        while (n < c && m_pos < m_items.size())
            m_items[m_pos++].CopyTo(&pp[n++]);
        if (pcFetched)
            *pcFetched = n;
        return n == c ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG c) override
    {
        if (m_items.size() - m_pos < c) {
            m_pos = m_items.size();
            return S_FALSE;
        }
        m_pos += c;
        return S_OK;
    }
    STDMETHODIMP Reset() override
    {
        m_pos = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnum** pp) override
    {
        if (!pp)
            return E_POINTER;
        auto* e = new (std::nothrow) ComEnum(m_items);
        if (!e)
            return E_OUTOFMEMORY;
        e->m_pos = m_pos;
        *pp = e;
        return S_OK;
    }

private:
    ~ComEnum() = default;
    LONG volatile m_cRef = 1;
    std::vector<ComRef<Item>> m_items;
    size_t m_pos = 0;
};

// Enumerates media types: Next hands out task-memory copies the caller deletes.
class MediaTypeEnum final : public IEnumMediaTypes {
public:
    static HRESULT Create(std::vector<MediaType> types, IEnumMediaTypes** pp);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_cRef); }
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP Next(ULONG c, AM_MEDIA_TYPE** pp, ULONG* pcFetched) override;
    STDMETHODIMP Skip(ULONG c) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumMediaTypes** pp) override;

private:
    explicit MediaTypeEnum(std::vector<MediaType> types) : m_types(std::move(types)) {}
    ~MediaTypeEnum() = default;
    LONG volatile m_cRef = 1;
    std::vector<MediaType> m_types;
    size_t m_pos = 0;
};

} // namespace QevPlatform
