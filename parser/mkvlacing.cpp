// Lacing: the frame sizes of a block that holds several frames (Xiph, fixed-size or EBML lacing).
#include "parser/mkvlacing.h"

#include "parser/ebmlread.h"

namespace MkvParser {

HRESULT ReadLace(IAsyncReader* pReader, BYTE lacing, long long& pos, long long stop, std::vector<long long>& sizes)
{
    if (stop - pos < 1)
        return VFW_E_INVALID_FILE_FORMAT;
    BYTE b = 0;
    HRESULT hr = ReadByte(pReader, pos, b);
    if (FAILED(hr))
        return hr;
    ++pos;
    const int count = b + 1;
    sizes.clear();
    long long used = 0; // the sizes read so far
    auto add = [&](long long size) {
        if (size <= 0 || size > stop - pos - used)
            return false;
        used += size;
        sizes.push_back(size);
        return true;
    };
    if (lacing == kXiphLacing) {
        for (int i = 0; i + 1 < count; ++i) {
            long long size = 0;
            do {
                if (pos >= stop)
                    return VFW_E_INVALID_FILE_FORMAT;
                hr = ReadByte(pReader, pos++, b);
                if (FAILED(hr))
                    return hr;
                size += b;
            } while (b == 255);
            if (!add(size))
                return VFW_E_INVALID_FILE_FORMAT;
        }
    } else if (lacing == kEbmlLacing) {
        long long size = 0;
        for (int i = 0; i + 1 < count; ++i) {
            long len = 0;
            const long long v = ReadCodedUIntBounded(pReader, pos, stop, len);
            if (v < 0)
                return static_cast<HRESULT>(v);
            pos += len;
            // After the first, each size is the difference to the one before, a signed value
            // stored with a bias of half its range.
            size = i == 0 ? v : size + (v - ((1LL << (7 * len - 1)) - 1));
            if (!add(size))
                return VFW_E_INVALID_FILE_FORMAT;
        }
    } else {
        const long long data = stop - pos;
        if (data % count != 0)
            return VFW_E_INVALID_FILE_FORMAT;
        for (int i = 0; i + 1 < count; ++i)
            if (!add(data / count))
                return VFW_E_INVALID_FILE_FORMAT;
    }
    if (!add(stop - pos - used))
        return VFW_E_INVALID_FILE_FORMAT;
    return S_OK;
}

} // namespace MkvParser
