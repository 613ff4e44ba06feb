// The IUnknown shared by the platform's own objects. Most of them implement a single interface
// (the clock, the mapper, the allocator, the enumerators, the built-in class factory); they take
// their count and QueryInterface from SingleInterfaceObject instead of repeating them. Every
// platform class's creation function takes the same path through CreateComObject.
#pragma once

#include <new>
#include <utility>

#include "qev/com.h"

namespace QevPlatform {

// Derived implements Itf (identified by ItfIid) and nothing else besides IUnknown. The count
// starts at 0: whoever creates the object takes the first reference, so a creation that fails
// half-way never leaves a count to undo. At 0 the object deletes itself as Derived, which lets
// Derived keep its destructor private (befriend this template).
template <class Derived, class Itf, const IID& ItfIid> class SingleInterfaceObject : public Itf {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == ItfIid) {
            *ppv = static_cast<Itf*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }
    STDMETHODIMP_(ULONG) Release() override
    {
        LONG n = InterlockedDecrement(&m_cRef);
        if (n == 0)
            delete static_cast<Derived*>(this);
        return static_cast<ULONG>(n);
    }

protected:
    SingleInterfaceObject() = default;
    ~SingleInterfaceObject() = default;

private:
    LONG volatile m_cRef = 0;
};

// The creation function of a platform class: null ppv gives E_POINTER, *ppv is cleared first,
// aggregation is refused, and the only reference left is the one QueryInterface handed out - an
// interface the object lacks deletes it again. T's count must start at 0.
template <class T, class... Args> HRESULT CreateComObject(IUnknown* pUnkOuter, REFIID riid, void** ppv, Args&&... args)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter)
        return CLASS_E_NOAGGREGATION;
    auto* p = new (std::nothrow) T(std::forward<Args>(args)...);
    if (!p)
        return E_OUTOFMEMORY;
    p->AddRef();
    HRESULT hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
}

} // namespace QevPlatform
