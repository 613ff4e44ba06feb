// The playback module's inside: the creation functions of its filters and what they share (the
// SDL start-up, the render log). See qev/dshowext.h for what each filter does.
#pragma once

#include <string>

#include "qev/dshow.h"

namespace QevPlatform {

HRESULT CreateVideoDecoder(IUnknown* pUnkOuter, REFIID riid, void** ppv);
HRESULT CreateAudioDecoder(IUnknown* pUnkOuter, REFIID riid, void** ppv);
HRESULT CreateVideoRenderer(IUnknown* pUnkOuter, REFIID riid, void** ppv);
HRESULT CreateAudioRenderer(IUnknown* pUnkOuter, REFIID riid, void** ppv);

// SDL's subsystems, started once for the process (SDL's own reference counts make the calls
// pair up). True when the subsystem runs.
bool StartSdlVideo();
bool StartSdlAudio();
void StopSdlVideo();
void StopSdlAudio();

// QEV_RENDER_LOG: a file the renderers append one line to per picture shown and per piece of
// sound handed to the device, for checks of timing from outside (see platform/README.md).
bool RenderLogEnabled();
void RenderLog(const std::string& line);

// After a flush (a seek), time 0 of the new segment is due this long after the flush ended, on
// every renderer alike, so picture and sound start together without a common clock reset.
constexpr REFERENCE_TIME kFlushPreroll = 2000000; // 200 ms

} // namespace QevPlatform
