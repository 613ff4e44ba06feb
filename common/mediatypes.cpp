/*
 * Deep-copies and frees AM_MEDIA_TYPE values on the task allocator, and builds an owning list and
 * its enumerator on that. MediaTypeCreate and MediaTypeDelete add the structure's own allocation
 * around MediaTypeCopy and MediaTypeFree. The list stores private copies and hands out further
 * copies, so what a receiver frees never touches the list. The enumerator holds no elements: its
 * hooks ask the list on each call, so a changed list shows in the next one.
 */
#include "common/mediatypes.h"

#include <cstring>
#include <new>

void MediaTypeFree(AM_MEDIA_TYPE& mt)
{
    CoTaskMemFree(mt.pbFormat);
    mt.pbFormat = nullptr;
    mt.cbFormat = 0;
}

HRESULT MediaTypeCopy(const AM_MEDIA_TYPE& src, AM_MEDIA_TYPE& dst)
{
    // This also copies src's pbFormat pointer; every path below replaces it, otherwise both
    // structures would free the same block.
    dst = src;
    if (src.cbFormat == 0) {
        dst.pbFormat = nullptr;
        return S_OK;
    }
    dst.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src.cbFormat));
    if (!dst.pbFormat) {
        dst.cbFormat = 0;
        return E_OUTOFMEMORY;
    }
    // A size without a block becomes zeros, so a nonzero cbFormat still comes with a readable
    // block.
    if (src.pbFormat)
        std::memcpy(dst.pbFormat, src.pbFormat, src.cbFormat);
    else
        std::memset(dst.pbFormat, 0, src.cbFormat);
    return S_OK;
}

void MediaTypeDelete(AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return;
    MediaTypeFree(*pmt);
    CoTaskMemFree(pmt);
}

HRESULT MediaTypeCreate(const AM_MEDIA_TYPE& src, AM_MEDIA_TYPE** ppmt)
{
    auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!pmt) {
        *ppmt = nullptr;
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = MediaTypeCopy(src, *pmt);
    if (FAILED(hr)) {
        // The failed copy left no format block, so only the structure is freed.
        CoTaskMemFree(pmt);
        *ppmt = nullptr;
        return hr;
    }
    *ppmt = pmt;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// CMediaTypes

HRESULT CMediaTypes::Add(const AM_MEDIA_TYPE& mt)
{
    AM_MEDIA_TYPE copy;
    const HRESULT hr = MediaTypeCopy(mt, copy);
    if (FAILED(hr))
        return hr;
    try {
        // The element takes over copy's block bit for bit, so copy is freed only when push_back
        // throws.
        m_vec.push_back(copy);
    } catch (const std::bad_alloc&) {
        MediaTypeFree(copy);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CMediaTypes::Clear()
{
    while (!m_vec.empty()) {
        // AM_MEDIA_TYPE has no destructor: pop_back alone would leak the block.
        MediaTypeFree(m_vec.back());
        m_vec.pop_back();
    }
    return S_OK;
}

HRESULT CMediaTypes::Copy(ULONG i, AM_MEDIA_TYPE* pmt) const
{
    if (!pmt)
        return E_POINTER;
    if (i >= m_vec.size())
        return E_INVALIDARG;
    return MediaTypeCopy(m_vec[i], *pmt);
}

HRESULT CMediaTypes::CreateEnum(IPin* pin, IEnumMediaTypes** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = new (std::nothrow) CEnumMediaTypes(pin, this);
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

HRESULT CMediaTypes::GetCount(ULONG* pc) const
{
    *pc = Size();
    return S_OK;
}

HRESULT CMediaTypes::GetItem(ULONG i, AM_MEDIA_TYPE** ppmt) const
{
    if (i >= m_vec.size()) {
        *ppmt = nullptr;
        return E_INVALIDARG;
    }
    return MediaTypeCreate(m_vec[i], ppmt);
}

void CMediaTypes::FreeItems(AM_MEDIA_TYPE** ppmt, ULONG n) const
{
    // Serves Next's rollback: if the third of five items fails, n is 2.
    for (ULONG k = 0; k < n; ++k) {
        MediaTypeDelete(ppmt[k]);
        ppmt[k] = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// CMediaTypes::CEnumMediaTypes

CMediaTypes::CEnumMediaTypes::CEnumMediaTypes(IPin* pin, CMediaTypes* list) : m_pPin(pin), m_pList(list) {}

// The clone shares the list and takes its own reference on the pin, but starts with a fresh
// reference count.
CMediaTypes::CEnumMediaTypes::CEnumMediaTypes(const CEnumMediaTypes& src)
    : TEnumXXX(src.m_position), m_pPin(src.m_pPin), m_pList(src.m_pList)
{
}

STDMETHODIMP CMediaTypes::CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = new (std::nothrow) CEnumMediaTypes(*this);
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

HRESULT CMediaTypes::CEnumMediaTypes::GetCount(ULONG& count)
{
    return m_pList->GetCount(&count);
}

HRESULT CMediaTypes::CEnumMediaTypes::GetItem(ULONG i, AM_MEDIA_TYPE*& item)
{
    return m_pList->GetItem(i, &item);
}

void CMediaTypes::CEnumMediaTypes::ReleaseItems(AM_MEDIA_TYPE** items, ULONG n)
{
    m_pList->FreeItems(items, n);
}
