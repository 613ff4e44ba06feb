// The playback module's entry points (called by the platform library, which loads the module on
// first need), SDL start-up shared by the renderers, and the render log.
#include <SDL2/SDL.h>
#include <SDL2/SDL_opengl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dshow/linerecord.h"
#include "dshow/playbackfilters.h"
#include "qev/dshowext.h"
#include "render/playback.h"

namespace QevPlatform {

namespace {
std::mutex s_sdlLock;
} // namespace

bool StartSdlVideo()
{
    std::lock_guard lock(s_sdlLock);
    return SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0;
}

// Once started, SDL's video and audio stay up until the process ends: quitting them unloads the
// X and sound libraries SDL loaded itself, with whatever those keep, and the next window or
// device would load them all again.
void StopSdlVideo() {}

bool StartSdlAudio()
{
    std::lock_guard lock(s_sdlLock);
    return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

void StopSdlAudio() {}

// A hidden window with an OpenGL context says which OpenGL SDL would draw with. A software
// rasteriser (Mesa's llvmpipe, softpipe or swrast, as on a virtual display or a machine without a
// GPU driver) runs SDL's shaders on the CPU: a picture costs several times what SDL's own blits
// cost, so there the software renderer draws, straight into the window's X image.
bool DrawInSoftware()
{
    static std::once_flag s_once;
    static bool s_soft = false;
    std::call_once(s_once, [] {
        if (const char* chosen = SDL_GetHint(SDL_HINT_RENDER_DRIVER); chosen && *chosen)
            return; // the user's choice stands
        SDL_Window* w = SDL_CreateWindow("", 0, 0, 16, 16, SDL_WINDOW_HIDDEN | SDL_WINDOW_OPENGL);
        if (!w) {
            s_soft = true; // no OpenGL at all
            return;
        }
        std::string name;
        if (SDL_GLContext c = SDL_GL_CreateContext(w)) {
            using GetString = const GLubyte*(APIENTRY*)(GLenum);
            auto get = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
            const GLubyte* r = get ? get(GL_RENDERER) : nullptr;
            if (r)
                name = reinterpret_cast<const char*>(r);
            SDL_GL_DeleteContext(c);
        }
        SDL_DestroyWindow(w);
        s_soft = name.empty() || name.find("llvmpipe") != std::string::npos ||
                 name.find("softpipe") != std::string::npos || name.find("Software Rasterizer") != std::string::npos ||
                 name.find("swrast") != std::string::npos;
    });
    return s_soft;
}

REFERENCE_TIME SharedRebase(IReferenceClock* clock, REFERENCE_TIME now, REFERENCE_TIME base, REFERENCE_TIME tStart,
                            REFERENCE_TIME first)
{
    struct Entry {
        IReferenceClock* clock; // identity only
        REFERENCE_TIME fixedAt, offset;
    };
    static std::mutex s_lock;
    static std::vector<Entry> s_entries;
    std::lock_guard lock(s_lock);
    for (auto it = s_entries.begin(); it != s_entries.end();) {
        if (now - it->fixedAt > kRebaseShare || now < it->fixedAt)
            it = s_entries.erase(it);
        else if (it->clock == clock)
            return it->offset;
        else
            ++it;
    }
    const REFERENCE_TIME offset = base + kFlushPreroll - tStart - first;
    s_entries.push_back({clock, now, offset});
    return offset;
}

namespace {
LineRecord& Record()
{
    static LineRecord s_record("QEV_RENDER_LOG");
    return s_record;
}
} // namespace

bool RenderLogEnabled()
{
    return Record().Enabled();
}

void RenderLog(const std::string& line)
{
    Record().Append(line);
}

} // namespace QevPlatform

extern "C" __attribute__((visibility("default"))) HRESULT QevPlaybackCreate(const CLSID* clsid, IUnknown* pUnkOuter,
                                                                           REFIID riid, void** ppv)
{
    using namespace QevPlatform;
    if (!clsid || !ppv)
        return E_POINTER;
    if (*clsid == CLSID_QevVideoDecoder)
        return CreateVideoDecoder(pUnkOuter, riid, ppv);
    if (*clsid == CLSID_QevAudioDecoder)
        return CreateAudioDecoder(pUnkOuter, riid, ppv);
    if (*clsid == CLSID_QevVideoRenderer)
        return CreateVideoRenderer(pUnkOuter, riid, ppv);
    if (*clsid == CLSID_QevAudioRenderer)
        return CreateAudioRenderer(pUnkOuter, riid, ppv);
    *ppv = nullptr;
    return REGDB_E_CLASSNOTREG;
}

// kind 1: a display SDL can open; 2: SDL's audio starts.
extern "C" __attribute__((visibility("default"))) BOOL QevPlaybackProbe(int kind)
{
    using namespace QevPlatform;
    if (kind == static_cast<int>(PlaybackKind::Video)) {
        if (!StartSdlVideo())
            return FALSE;
        StopSdlVideo();
        return TRUE;
    }
    if (kind == static_cast<int>(PlaybackKind::Audio)) {
        // A driver that starts is not yet a device: open one the way the renderer will.
        if (!StartSdlAudio())
            return FALSE;
        SDL_AudioSpec want = {};
        want.freq = 48000;
        want.format = AUDIO_S16SYS;
        want.channels = 2;
        want.samples = 1024;
        want.callback = [](void*, Uint8* p, int n) { SDL_memset(p, 0, static_cast<size_t>(n)); };
        SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
        if (dev)
            SDL_CloseAudioDevice(dev);
        StopSdlAudio();
        return dev != 0;
    }
    return FALSE;
}
