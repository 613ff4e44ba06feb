// The media-type enumerator of the platform pins.
#include "dshow/enums.h"

namespace QevPlatform {

// Copies up to c types from the snapshot into task memory, advancing the shared position; if one
// copy fails, those made earlier in the call are deleted.
STDMETHODIMP MediaTypeEnum::Next(ULONG c, AM_MEDIA_TYPE** pp, ULONG* pcFetched)
{
    if (!pp || (c > 1 && !pcFetched))
        return E_POINTER;
    ULONG n = 0;
    while (n < c && m_pos < m_items.size()) {
        AM_MEDIA_TYPE* p = CreateMediaType(&m_items[m_pos].Get());
        if (!p) {
            for (ULONG i = 0; i < n; ++i) {
                DeleteMediaType(pp[i]);
                pp[i] = nullptr;
            }
            if (pcFetched)
                *pcFetched = 0;
            return E_OUTOFMEMORY;
        }
        pp[n++] = p;
        ++m_pos;
    }
    if (pcFetched)
        *pcFetched = n;
    // With c = 3 and two types left, n is 2 and S_FALSE results.
    return n == c ? S_OK : S_FALSE;
}

} // namespace QevPlatform
