// The graph manager (CLSID_FilterGraph and CLSID_FilterGraphNoThread, the same object here).
#pragma once

#include "qev/dshow.h"

namespace QevPlatform {

HRESULT CreateFilterGraph(IUnknown* pUnkOuter, REFIID riid, void** ppv);

} // namespace QevPlatform
