// The counted reference every module holds COM interface pointers in: it releases its pointer on
// every path. Raw AddRef/Release pairs live here and in the objects that implement the counts.
#pragma once

#include <memory>
#include <utility>

#include "qev/com.h"

namespace Qev {

template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Takes a new reference on p.
    explicit ComPtr(T* p) noexcept : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    ComPtr(const ComPtr& o) noexcept : ComPtr(o.m_p) {}
    ComPtr(ComPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    ~ComPtr() { Reset(); }

    ComPtr& operator=(const ComPtr& o) noexcept
    {
        if (this != std::addressof(o)) {
            T* old = m_p;
            m_p = o.m_p;
            if (m_p)
                m_p->AddRef();
            if (old)
                old->Release();
        }
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept
    {
        if (this != std::addressof(o)) {
            Reset();
            m_p = std::exchange(o.m_p, nullptr);
        }
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) noexcept
    {
        Reset();
        return *this;
    }

    // Adopts a pointer whose reference the caller already owns (an out-parameter result).
    static ComPtr Attach(T* p) noexcept
    {
        ComPtr r;
        r.m_p = p;
        return r;
    }
    // Gives up ownership without releasing.
    T* Detach() noexcept { return std::exchange(m_p, nullptr); }

    void Reset() noexcept
    {
        if (T* p = std::exchange(m_p, nullptr))
            p->Release();
    }

    T* Get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

    // For out-parameters: releases what is held and returns the slot to fill.
    T** operator&() noexcept
    {
        Reset();
        return &m_p;
    }
    T** GetAddressOf() noexcept
    {
        Reset();
        return &m_p;
    }
    void** AsOut() noexcept { return reinterpret_cast<void**>(GetAddressOf()); }

    // QueryInterface into another counted reference.
    template <class U>
    HRESULT As(REFIID iid, ComPtr<U>& out) const noexcept
    {
        if (!m_p)
            return E_POINTER;
        return m_p->QueryInterface(iid, out.AsOut());
    }

    // Copies out with a new reference, as COM getters hand pointers to their callers.
    void CopyTo(T** pp) const noexcept
    {
        *pp = m_p;
        if (m_p)
            m_p->AddRef();
    }

private:
    T* m_p = nullptr;
};

}  // namespace Qev
