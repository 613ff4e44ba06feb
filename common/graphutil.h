// Pin lookup and direct connection of two filters, for the programs' graph building, and the
// pieces of their run loops they share: the message pump, the error report, aborting events.
// Pins are found in the order of the filter's IEnumPins, media types in the order of the pin's
// IEnumMediaTypes. A failing enumeration counts as an empty one. Every argument must be given.
#pragma once

#include <ostream>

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

// Dispatches every message waiting in the calling thread's queue (no windows: nothing is posted
// WM_QUIT here, so finding one is an invariant failure).
void PumpMessages();

// The error report of the programs: the platform's text for hr (or "<notext>"), " (0x", the
// code in hexadecimal, ")" and a line end.
void WriteErrorReport(std::wostream& out, HRESULT hr);

// The failure an EC_ERRORABORT carries in its first parameter; a success code there still
// means the run failed, so it becomes E_FAIL.
HRESULT AbortResult(LONG_PTR param1);

// Takes every event still queued (without waiting) and returns the failure of the first
// EC_ERRORABORT among them, S_OK when there is none.
HRESULT TakeQueuedAbort(IMediaEvent* pEvent);

} // namespace GraphUtil
