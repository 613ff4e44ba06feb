/*
 * Keeps a fixed copy of a pin list for enumeration and holds a reference on each non-null pin
 * until the enumerator is destroyed. Create and Clone both fill a new object through Init, while
 * GetItem and ReleaseItems add and drop the references given to callers.
 */
#include "common/cenumpins.h"

#include <new>

HRESULT CEnumPins::Create(IPin* const* pins, ULONG count, IEnumPins** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = nullptr;
    if (count > 0 && !pins)
        return E_POINTER;
    auto* p = new (std::nothrow) CEnumPins;
    if (!p)
        return E_OUTOFMEMORY;
    if (!p->Init(pins, count)) {
        p->Release();
        return E_OUTOFMEMORY;
    }
    *ppEnum = p;
    return S_OK;
}

bool CEnumPins::Init(IPin* const* pins, ULONG count)
{
    try {
        // Reserving first means memory can run out only here, before any pin has been referenced.
        m_pins.reserve(count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (ULONG i = 0; i < count; ++i) {
        m_pins.push_back(pins[i]);
        if (pins[i])
            pins[i]->AddRef();
    }
    return true;
}

CEnumPins::~CEnumPins()
{
    for (IPin* pin : m_pins)
        if (pin)
            pin->Release();
}

STDMETHODIMP CEnumPins::Clone(IEnumPins** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = nullptr;
    auto* p = new (std::nothrow) CEnumPins;
    if (!p)
        return E_OUTOFMEMORY;
    if (!p->Init(m_pins.data(), static_cast<ULONG>(m_pins.size()))) {
        p->Release();
        return E_OUTOFMEMORY;
    }
    // The clone continues from the current position, not from the start.
    p->m_position = m_position;
    *ppEnum = p;
    return S_OK;
}

HRESULT CEnumPins::GetCount(ULONG& count)
{
    count = static_cast<ULONG>(m_pins.size());
    return S_OK;
}

HRESULT CEnumPins::GetItem(ULONG i, IPin*& item)
{
    // The caller must keep i below the count.
    item = m_pins[i];
    if (item)
        item->AddRef();
    return S_OK;
}

void CEnumPins::ReleaseItems(IPin** items, ULONG n)
{
    for (ULONG k = 0; k < n; ++k) {
        if (items[k])
            items[k]->Release();
        items[k] = nullptr;
    }
}
