// TEnumXXX<I, T>: the COM enumerator shape shared by CEnumPins and CMediaTypes::CEnumMediaTypes.
// I is the enumerator interface (IEnumPins, IEnumMediaTypes), T its element type (IPin*,
// AM_MEDIA_TYPE*). A derived class supplies Clone and three hooks: how many elements there are,
// how to hand one out (with the reference or copy the receiver will own) and how to take back a
// run already handed out when Next fails part-way.
//
// The position and the elements have no lock: one enumerator is advanced by one thread at a
// time. Reference counts are interlocked, so references may move between threads.
#pragma once

#include <limits>

#include "qev/dshow.h"

// The interface identifier each enumerator answers to besides IID_IUnknown.
template <class I> struct TEnumTraits;

template <> struct TEnumTraits<IEnumPins> {
    static constexpr const IID& iid = IID_IEnumPins;
};

template <> struct TEnumTraits<IEnumMediaTypes> {
    static constexpr const IID& iid = IID_IEnumMediaTypes;
};

template <class I, class T> class TEnumXXX : public I {
public:
    TEnumXXX(const TEnumXXX&) = delete;
    TEnumXXX& operator=(const TEnumXXX&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == TEnumTraits<I>::iid) {
            *ppv = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

    STDMETHODIMP_(ULONG) Release() override
    {
        const LONG n = InterlockedDecrement(&m_cRef);
        if (n == 0)
            delete this;
        return static_cast<ULONG>(n);
    }

    STDMETHODIMP Next(ULONG c, T* items, ULONG* pFetched) override
    {
        if (pFetched)
            *pFetched = 0;
        if (c == 0)
            return S_OK;
        if (!items)
            return E_POINTER;
        if (c > 1 && !pFetched)
            return E_INVALIDARG;

        ULONG count;
        HRESULT hr = GetCount(count);
        if (FAILED(hr))
            return hr;
        if (m_position >= count)
            return S_FALSE;

        const ULONG n = (c < count - m_position) ? c : count - m_position;
        for (ULONG k = 0; k < n; ++k) {
            hr = GetItem(m_position, items[k]);
            if (FAILED(hr)) {
                // The receiver gets nothing on failure, but the position stays past what was
                // handed out and taken back: a retry does not repeat those elements.
                ReleaseItems(items, k);
                return hr;
            }
            ++m_position;
        }
        if (pFetched)
            *pFetched = n;
        return n == c ? S_OK : S_FALSE;
    }

    STDMETHODIMP Skip(ULONG c) override
    {
        ULONG count;
        const HRESULT hr = GetCount(count);
        if (FAILED(hr))
            return hr;
        // Past the end is allowed (Next then ends the enumeration); saturate instead of wrapping
        // around, which would restart it.
        constexpr ULONG last = std::numeric_limits<ULONG>::max(); // ULONG is 32 bits; C's ULONG_MAX is not
        m_position = (c > last - m_position) ? last : m_position + c;
        return m_position <= count ? S_OK : S_FALSE;
    }

    STDMETHODIMP Reset() override
    {
        m_position = 0;
        return S_OK;
    }

protected:
    TEnumXXX() = default;
    // For clones: a new object with its own count, at the source's position.
    explicit TEnumXXX(ULONG position) : m_position(position) {}
    virtual ~TEnumXXX() = default;

    // The number of elements now.
    virtual HRESULT GetCount(ULONG& count) = 0;
    // Hands out element i with the reference or copy the receiver will own.
    virtual HRESULT GetItem(ULONG i, T& item) = 0;
    // Undoes GetItem for the first n elements of items.
    virtual void ReleaseItems(T* items, ULONG n)
    {
        (void)items;
        (void)n;
    }

    LONG m_cRef = 1;
    ULONG m_position = 0;
};
