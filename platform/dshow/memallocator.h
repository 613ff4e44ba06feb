// The platform's own memory allocator (CLSID_MemoryAllocator), used by the platform filters when
// the downstream pin offers none. It depends on nothing of the system's framework.
#pragma once

#include "qev/dshow.h"

namespace QevPlatform {

// A new allocator with one reference in *pp.
HRESULT CreateMemAllocator(IMemAllocator** pp);

} // namespace QevPlatform
