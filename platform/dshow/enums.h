// Enumerators the platform hands out (IEnumPins, IEnumFilters, IEnumMediaTypes, IEnumMoniker):
// each holds a snapshot taken when it was made, so a change to the filter or graph afterwards
// never invalidates an enumeration in progress.
#pragma once

#include <new>
#include <vector>

#include "com/comobject.h"
#include "dshow/comref.h"
#include "dshow/mediatype.h"

namespace QevPlatform {

// The snapshot, the position and every method but Next, which the two kinds below differ in.
template <class Derived, class IEnum, const IID& EnumIid, class Stored>
class SnapshotEnum : public SingleInterfaceObject<Derived, IEnum, EnumIid> {
public:
    static HRESULT Create(std::vector<Stored> items, IEnum** pp)
    {
        if (!pp)
            return E_POINTER;
        auto* e = new (std::nothrow) Derived(std::move(items));
        if (e)
            e->AddRef();
        *pp = e;
        return e ? S_OK : E_OUTOFMEMORY;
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
        auto* e = new (std::nothrow) Derived(m_items);
        if (!e)
            return E_OUTOFMEMORY;
        e->AddRef();
        e->m_pos = m_pos;
        *pp = e;
        return S_OK;
    }

protected:
    explicit SnapshotEnum(std::vector<Stored> items) : m_items(std::move(items)) {}

    std::vector<Stored> m_items;
    size_t m_pos = 0;
};

// Enumerates counted interface pointers: Next hands out new references.
template <class IEnum, class Item, const IID& EnumIid>
class ComEnum final : public SnapshotEnum<ComEnum<IEnum, Item, EnumIid>, IEnum, EnumIid, ComRef<Item>> {
public:
    explicit ComEnum(std::vector<ComRef<Item>> items) : ComEnum::SnapshotEnum(std::move(items)) {}

    STDMETHODIMP Next(ULONG c, Item** pp, ULONG* pcFetched) override
    {
        if (!pp || (c > 1 && !pcFetched))
            return E_POINTER;
        ULONG n = 0;
        while (n < c && this->m_pos < this->m_items.size())
            this->m_items[this->m_pos++].CopyTo(&pp[n++]);
        if (pcFetched)
            *pcFetched = n;
        return n == c ? S_OK : S_FALSE;
    }
};

// Enumerates media types: Next hands out task-memory copies the caller deletes.
class MediaTypeEnum final : public SnapshotEnum<MediaTypeEnum, IEnumMediaTypes, IID_IEnumMediaTypes, MediaType> {
public:
    explicit MediaTypeEnum(std::vector<MediaType> types) : SnapshotEnum(std::move(types)) {}

    STDMETHODIMP Next(ULONG c, AM_MEDIA_TYPE** pp, ULONG* pcFetched) override;
};

} // namespace QevPlatform
