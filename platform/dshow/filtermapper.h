// The filter mapper (CLSID_FilterMapper2) over the registry: registrations live under
// CLSID\{category}\Instance\{clsid} with the values FriendlyName, CLSID and FilterData (the merit,
// the pins and their media types in a small binary layout of our own, versioned by its first
// DWORD). EnumMatchingFilters answers with monikers sorted by merit, highest first; each can
// create its filter (IMoniker::BindToObject) and tells its name, class and merit through
// IQevFilterMoniker.
#pragma once

#include "qev/dshow.h"

namespace QevPlatform {

HRESULT CreateFilterMapper(IFilterMapper2** pp);

} // namespace QevPlatform
