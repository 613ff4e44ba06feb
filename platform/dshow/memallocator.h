// The platform's own memory allocator (CLSID_MemoryAllocator), used by the platform filters when
// the downstream pin offers none. It depends on nothing of the system's framework.
#pragma once

#include <memory>

#include "qev/dshow.h"

namespace QevPlatform {

// A new allocator with one reference in *pp.
HRESULT CreateMemAllocator(IMemAllocator** pp);

// A sample with one reference in *pp over `size` bytes at `data` that belong to someone else:
// `keep` holds them for as long as the sample lives. Its actual length starts at `size`. It
// belongs to no allocator; a filter hands such samples out only through an allocator of its own
// making, whose peer took no part in choosing the buffers.
HRESULT CreateBorrowedSample(BYTE* data, LONG size, std::shared_ptr<const void> keep, IMediaSample** pp);

} // namespace QevPlatform
