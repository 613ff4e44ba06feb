// Extensions of the platform layer beyond the DirectShow interfaces: what the platform offers
// its tests, benchmarks and in-process users (the moniker details the mapper hands out, the
// presentation stand-in's counters, a file stream over a plain file).
#pragma once

#include "qev/dshow.h"

namespace QevPlatform {

// An IStream over a plain file, created (or truncated) at once, with the same buffering and
// error rules as the File Writer's stream: random access, read-back of what was written,
// SetSize, every write error returned from the call that met it or the next one.
HRESULT CreateFileStream(LPCWSTR path, IStream** ppStream);

}  // namespace QevPlatform
