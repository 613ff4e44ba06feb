// Media types: copying and freeing AM_MEDIA_TYPE values, the owning list CMediaTypes a pin keeps
// for its preferred and its connection types, and that list's enumerator.
//
// Ownership: a media type owns its format block, allocated with CoTaskMemAlloc; pbFormat is null
// exactly when cbFormat is 0. pUnk is carried as a plain pointer, never counted or released
// here. A type handed out by MediaTypeCreate (IEnumMediaTypes::Next, IMediaSample::GetMediaType)
// is the receiver's to delete with MediaTypeDelete.
#pragma once

#include <vector>

#include "common/comptr.h"
#include "common/tenumxxx.h"
#include "qev/dshow.h"

// Frees the format block; the structure itself stays, with pbFormat null and cbFormat 0.
void MediaTypeFree(AM_MEDIA_TYPE& mt);

// Deep copy into dst (whose previous contents are not freed). On an allocation failure dst has
// no format block (cbFormat 0) and the result is E_OUTOFMEMORY.
HRESULT MediaTypeCopy(const AM_MEDIA_TYPE& src, AM_MEDIA_TYPE& dst);

// Frees the format block and the task-allocated structure; null is ignored.
void MediaTypeDelete(AM_MEDIA_TYPE* pmt);

// A task-allocated deep copy of src in *ppmt, or *ppmt null and the failure.
HRESULT MediaTypeCreate(const AM_MEDIA_TYPE& src, AM_MEDIA_TYPE** ppmt);

// An ordered list of media types, each owning its format block. The owner (a pin) serialises
// changes with its own lock; enumerators made by CreateEnum read the list live.
class CMediaTypes {
public:
    CMediaTypes() = default;
    ~CMediaTypes() { Clear(); }
    CMediaTypes(const CMediaTypes&) = delete;
    CMediaTypes& operator=(const CMediaTypes&) = delete;

    ULONG Size() const { return static_cast<ULONG>(m_vec.size()); }
    bool Empty() const { return m_vec.empty(); }
    AM_MEDIA_TYPE& operator[](ULONG i) { return m_vec[i]; }
    const AM_MEDIA_TYPE& operator[](ULONG i) const { return m_vec[i]; }

    // Appends a deep copy of mt.
    HRESULT Add(const AM_MEDIA_TYPE& mt);
    HRESULT Clear();
    // Deep copy of element i into the caller's structure (IPin::ConnectionMediaType).
    HRESULT Copy(ULONG i, AM_MEDIA_TYPE* pmt) const;

    // An enumerator over this list that keeps pin, the list's owner, alive.
    HRESULT CreateEnum(IPin* pin, IEnumMediaTypes** ppEnum);

    HRESULT GetCount(ULONG* pc) const;
    HRESULT GetItem(ULONG i, AM_MEDIA_TYPE** ppmt) const;
    void FreeItems(AM_MEDIA_TYPE** ppmt, ULONG n) const;

    class CEnumMediaTypes : public TEnumXXX<IEnumMediaTypes, AM_MEDIA_TYPE*> {
    public:
        CEnumMediaTypes(IPin* pin, CMediaTypes* list);
        STDMETHODIMP Clone(IEnumMediaTypes** ppEnum) override;

    protected:
        CEnumMediaTypes(const CEnumMediaTypes& src);
        HRESULT GetCount(ULONG& count) override;
        HRESULT GetItem(ULONG i, AM_MEDIA_TYPE*& item) override;
        void ReleaseItems(AM_MEDIA_TYPE** items, ULONG n) override;

    private:
        Qev::ComPtr<IPin> m_pPin; // owns m_pList
        CMediaTypes* m_pList;
    };

private:
    std::vector<AM_MEDIA_TYPE> m_vec;
};
