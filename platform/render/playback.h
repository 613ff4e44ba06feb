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

// SDL's subsystems, started at the first need and kept for the rest of the process (the stops
// do nothing; see module.cpp). True when the subsystem runs.
bool StartSdlVideo();
bool StartSdlAudio();
void StopSdlVideo();
void StopSdlAudio();
// True when the window is best drawn by SDL's software renderer (no OpenGL, or one that runs on
// the CPU itself); asked once per process, on a thread where SDL's video runs.
bool DrawInSoftware();

// QEV_RENDER_LOG: a file the renderers append one line to per picture shown and per piece of
// sound handed to the device, for checks of timing from outside (see platform/README.md).
bool RenderLogEnabled();
void RenderLog(const std::string& line);

// After a flush (a seek), the first sample a renderer gets is due kFlushPreroll after it came,
// and every renderer on the same clock uses the offset the first of them fixed (within
// kRebaseShare of it), so picture and sound restart together whatever times the new segment
// carries. Returns the offset to add to sample times: due = start time + offset + sample time.
constexpr REFERENCE_TIME kFlushPreroll = 2000000; // 200 ms
constexpr REFERENCE_TIME kRebaseShare = 10000000; // 1 s
// now: the clock's time; base: the time the stream stands at (now, or the pause's time).
REFERENCE_TIME SharedRebase(IReferenceClock* clock, REFERENCE_TIME now, REFERENCE_TIME base, REFERENCE_TIME tStart,
                            REFERENCE_TIME first);

} // namespace QevPlatform
