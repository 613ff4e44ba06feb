// Media-type copies and frees for the platform layer.
#include "dshow/mediatype.h"

namespace QevPlatform {

// Copies, frees and compares AM_MEDIA_TYPE values. The other copying code here goes through
// CopyMediaType, which gives the target its own format block and pUnk reference; FreeMediaType
// gives both back. CopyMediaType overwrites its target without freeing it, so a target that still
// owns something must be freed first.
HRESULT CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src)
{
    *dst = *src;
    dst->pbFormat = nullptr;
    dst->cbFormat = 0;
    if (src->cbFormat && src->pbFormat) {
        dst->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src->cbFormat));
        if (!dst->pbFormat) {
            std::memset(dst, 0, sizeof *dst);
            return E_OUTOFMEMORY;
        }
        std::memcpy(dst->pbFormat, src->pbFormat, src->cbFormat);
        dst->cbFormat = src->cbFormat;
    }
    // Taken only once the allocation can no longer fail, so the zeroing above loses no reference.
    if (dst->pUnk)
        dst->pUnk->AddRef();
    return S_OK;
}

void FreeMediaType(AM_MEDIA_TYPE& mt)
{
    if (mt.pbFormat)
        CoTaskMemFree(mt.pbFormat);
    if (mt.pUnk)
        mt.pUnk->Release();
    std::memset(&mt, 0, sizeof mt);
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* src)
{
    auto* p = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!p)
        return nullptr;
    if (FAILED(CopyMediaType(p, src))) {
        CoTaskMemFree(p);
        return nullptr;
    }
    return p;
}

void DeleteMediaType(AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return;
    FreeMediaType(*pmt);
    CoTaskMemFree(pmt);
}

bool MatchesPartialType(const AM_MEDIA_TYPE& full, const AM_MEDIA_TYPE* partial)
{
    if (!partial)
        return true;
    if (partial->majortype != GUID_NULL && partial->majortype != full.majortype)
        return false;
    if (partial->subtype != GUID_NULL && partial->subtype != full.subtype)
        return false;
    // With GUID_NULL here the format block is not compared at all; with a format type set, a
    // cbFormat of 0 still accepts any block.
    if (partial->formattype != GUID_NULL) {
        if (partial->formattype != full.formattype)
            return false;
        if (partial->cbFormat && (partial->cbFormat != full.cbFormat || !partial->pbFormat || !full.pbFormat ||
                                  std::memcmp(partial->pbFormat, full.pbFormat, full.cbFormat) != 0))
            return false;
    }
    return true;
}

MediaType::MediaType(const MediaType& o)
{
    // Set frees the old m_mt, which is uninitialised until this zeroes it.
    Clear();
    Set(&o.m_mt);
}

MediaType& MediaType::operator=(const MediaType& o)
{
    if (this != &o)
        Set(&o.m_mt);
    return *this;
}

HRESULT MediaType::Set(const AM_MEDIA_TYPE* src)
{
    // Copying before freeing keeps the old value on failure and lets src point at m_mt itself.
    AM_MEDIA_TYPE copy;
    HRESULT hr = CopyMediaType(&copy, src);
    if (FAILED(hr))
        return hr;
    FreeMediaType(m_mt);
    m_mt = copy;
    return S_OK;
}

} // namespace QevPlatform
