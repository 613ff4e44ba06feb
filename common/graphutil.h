// Pin lookup and direct connection of two filters, for the conversion program's graph building.
// Pins are found in the order of the filter's IEnumPins, media types in the order of the pin's
// IEnumMediaTypes. A failing enumeration counts as an empty one. Every argument must be given.
#pragma once

#include "common/comptr.h"
#include "qev/dshow.h"

namespace GraphUtil {

ULONG PinCount(IBaseFilter* f);
ULONG InpinCount(IBaseFilter* f);
ULONG OutpinCount(IBaseFilter* f);

// The first pin of that kind, or empty.
Qev::ComPtr<IPin> FindInpin(IBaseFilter* f);
Qev::ComPtr<IPin> FindOutpin(IBaseFilter* f);
Qev::ComPtr<IPin> FindInpinVideo(IBaseFilter* f);
Qev::ComPtr<IPin> FindInpinAudio(IBaseFilter* f);
Qev::ComPtr<IPin> FindOutpinVideo(IBaseFilter* f);
Qev::ComPtr<IPin> FindOutpinAudio(IBaseFilter* f);

// Whether the pin proposes a media type of that major type (not the connection's type, so it
// works on unconnected pins).
bool OffersMajorType(IPin* pin, const GUID& majortype);

// ConnectDirect from the first output pin of fOut to the first input pin of fIn on pmt (may be
// null); E_FAIL when either pin is missing.
HRESULT ConnectFilters(IFilterGraph* pGraph, IBaseFilter* fOut, IBaseFilter* fIn, const AM_MEDIA_TYPE* pmt);

} // namespace GraphUtil
