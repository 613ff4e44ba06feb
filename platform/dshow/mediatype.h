// Media-type helpers of the platform layer: copies and frees of AM_MEDIA_TYPE with their format
// blocks in COM task memory, as every peer expects, and the partial-type match rule the platform
// pins use. (The system has its own in common/; the platform depends on nothing of it.)
#pragma once

#include "qev/dshow.h"

namespace QevPlatform {

// Deep copy into *dst (format block and pUnk reference included); E_OUTOFMEMORY leaves *dst empty.
HRESULT CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src);
// Frees what the structure owns and leaves it zeroed; the structure itself stays.
void FreeMediaType(AM_MEDIA_TYPE& mt);
// A task-memory copy for enumerators and GetMediaType; null when memory runs out.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* src);
void DeleteMediaType(AM_MEDIA_TYPE* pmt);

// A partial type: GUID_NULL in major, sub or format type matches anything there.
bool MatchesPartialType(const AM_MEDIA_TYPE& full, const AM_MEDIA_TYPE* partial);

// Owning value wrapper for a media type kept by a pin.
class MediaType {
public:
    MediaType() { Clear(); }
    MediaType(const MediaType& o);
    MediaType& operator=(const MediaType& o);
    ~MediaType() { FreeMediaType(m_mt); }

    HRESULT Set(const AM_MEDIA_TYPE* src);
    void Reset() { FreeMediaType(m_mt); }
    const AM_MEDIA_TYPE& Get() const { return m_mt; }
    AM_MEDIA_TYPE& Get() { return m_mt; }

private:
    void Clear() { std::memset(&m_mt, 0, sizeof m_mt); }
    AM_MEDIA_TYPE m_mt;
};

} // namespace QevPlatform
