// The platform's playback filters (decoders and renderers) as the graph builder sees them: a
// table of their classes, merits and input types, kept in the platform library, and the loader of
// the module that implements them (libqevplayback.so, beside the platform library). The module
// links libavcodec and SDL2; it is loaded the first time Render needs one of its filters or asks
// whether a display or sound device exists, never by a graph that only connects, so the
// conversion path does not load it.
#pragma once

#include <vector>

#include "qev/dshow.h"

namespace QevPlatform {

enum class PlaybackKind { None = 0, Video = 1, Audio = 2 };

struct PlaybackCandidate {
    CLSID clsid;
    DWORD merit;
    const wchar_t* name;
};

// The playback filters whose input takes one of the {major, minor} pairs in types, highest merit
// first.
std::vector<PlaybackCandidate> MatchPlaybackFilters(const std::vector<GUID>& types);

// Which renderer a stream of these types would end in: Video or Audio when any pair is one the
// decoders take or the renderers take directly, else None.
PlaybackKind PlaybackKindOf(const std::vector<GUID>& types);

bool IsPlaybackDecoder(const CLSID& clsid);

// QEV_STANDIN set to anything but "" or "0": Render uses the presentation stand-in only.
bool PlaybackForcedOff();

// Whether the renderer of this kind has a device: a display (DISPLAY or WAYLAND_DISPLAY, and SDL
// opens it) or a sound device (SDL's audio starts). Asked once per process and kind; the first
// question loads the module.
bool PlaybackDeviceAvailable(PlaybackKind kind);

} // namespace QevPlatform

// The module's entry points, with C linkage.
extern "C" {
using QevPlaybackCreateFn = HRESULT (*)(const CLSID* clsid, IUnknown* pUnkOuter, REFIID riid, void** ppv);
using QevPlaybackProbeFn = BOOL (*)(int kind);
}
#define QEV_PLAYBACK_MODULE "libqevplayback.so"
#define QEV_PLAYBACK_CREATE "QevPlaybackCreate"
#define QEV_PLAYBACK_PROBE "QevPlaybackProbe"
