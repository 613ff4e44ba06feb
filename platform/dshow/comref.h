// The platform's own counted reference for COM pointers. The platform layer depends on nothing of
// the system's framework (common/), so it carries this small template of its own; raw
// AddRef/Release pairs appear only here and in the objects that implement the counts.
#pragma once

#include <utility>

#include "qev/com.h"

namespace QevPlatform {

template <class T> class ComRef {
public:
    ComRef() noexcept = default;
    ComRef(std::nullptr_t) noexcept {}
    // Takes a new reference on p.
    explicit ComRef(T* p) noexcept : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    ComRef(const ComRef& o) noexcept : ComRef(o.m_p) {}
    ComRef(ComRef&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    ~ComRef() { Reset(); }

    ComRef& operator=(const ComRef& o) noexcept
    {
        ComRef copy(o);
        std::swap(m_p, copy.m_p);
        return *this;
    }
    ComRef& operator=(ComRef&& o) noexcept
    {
        ComRef moved(std::move(o));
        std::swap(m_p, moved.m_p);
        return *this;
    }

    // Adopts a reference the caller already owns.
    static ComRef Attach(T* p) noexcept
    {
        ComRef r;
        r.m_p = p;
        return r;
    }
    T* Detach() noexcept { return std::exchange(m_p, nullptr); }
    void Reset() noexcept
    {
        if (T* p = std::exchange(m_p, nullptr))
            p->Release();
    }

    T* Get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    // The slot for an out-parameter; releases what is held first.
    T** Out() noexcept
    {
        Reset();
        return &m_p;
    }

    // Hands a new reference to an out-parameter.
    void CopyTo(T** pp) const noexcept
    {
        *pp = m_p;
        if (m_p)
            m_p->AddRef();
    }

    template <class U> ComRef<U> As(REFIID iid) const noexcept
    {
        ComRef<U> r;
        if (m_p)
            m_p->QueryInterface(iid, reinterpret_cast<void**>(r.Out()));
        return r;
    }

private:
    T* m_p = nullptr;
};

} // namespace QevPlatform
