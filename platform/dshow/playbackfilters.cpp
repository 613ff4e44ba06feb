// The playback filters' table and their module loader (see playbackfilters.h). The built-in
// class entries created here forward to the module, so CoCreateInstance of a playback class
// works like any platform class; a module that cannot be loaded gives the loader's failure as
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) and Render goes on with the stand-in.
#include "dshow/playbackfilters.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "com/builtin.h"
#include "qev/dshowext.h"
#include "qev/win32.h"

namespace QevPlatform {
namespace {

// The FOURCC VP80 as a media subtype: the first field holds its characters low byte first (0x56 V,
// 0x50 P, 0x38 8, 0x30 0), and the rest is the tail shared by FOURCC subtypes.
const GUID kSubtypeVP80 = {0x30385056, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// One table row; inputs holds the {major, minor} pairs the filter's input pin takes.
struct PlaybackClass {
    CLSID clsid;
    DWORD merit;
    const wchar_t* name;
    PlaybackKind kind;
    bool decoder;
    std::vector<std::pair<GUID, GUID>> inputs;
};

const std::vector<PlaybackClass>& Classes()
{
    // Row order matters: it breaks ties between equal merits in MatchPlaybackFilters, and
    // PlaybackKindOf stops at the first row that matches. PCM audio is in two rows, but both are
    // Audio, so the kind is the same either way.
    static const std::vector<PlaybackClass> s_classes = {
        {CLSID_QevVideoDecoder, MERIT_NORMAL, L"Video Decoder", PlaybackKind::Video, true,
         {{MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO}, {MEDIATYPE_Video, kSubtypeVP80}}},
        {CLSID_QevAudioDecoder, MERIT_NORMAL, L"Audio Decoder", PlaybackKind::Audio, true,
         {{MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3},
          {MEDIATYPE_Audio, MEDIASUBTYPE_DTS},
          {MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1AudioPayload},
          {MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_AUDIO},
          {MEDIATYPE_Audio, MEDIASUBTYPE_MP3},
          {MEDIATYPE_Audio, MEDIASUBTYPE_DVD_LPCM_AUDIO},
          {MEDIATYPE_Audio, MEDIASUBTYPE_PCM},
          {MEDIATYPE_Audio, MEDIASUBTYPE_PCM_BIGENDIAN}}},
        {CLSID_QevVideoRenderer, MERIT_PREFERRED, L"Video Renderer", PlaybackKind::Video, false,
         {{MEDIATYPE_Video, MEDIASUBTYPE_I420}}},
        {CLSID_QevAudioRenderer, MERIT_PREFERRED, L"Audio Renderer", PlaybackKind::Audio, false,
         {{MEDIATYPE_Audio, MEDIASUBTYPE_PCM}}},
    };
    return s_classes;
}

// types is a flat list: major at even indexes, its minor right after. The i + 1 bound drops an
// unpaired last GUID, so three GUIDs give one pair and an empty list matches nothing. Both GUIDs
// must be equal; there is no wildcard.
bool Takes(const PlaybackClass& c, const std::vector<GUID>& types)
{
    for (size_t i = 0; i + 1 < types.size(); i += 2)
        for (const auto& in : c.inputs)
            if (types[i] == in.first && types[i + 1] == in.second)
                return true;
    return false;
}

// After LoadModule, create and probe are either both set or both null.
struct Module {
    std::once_flag once;
    QevPlaybackCreateFn create = nullptr;
    QevPlaybackProbeFn probe = nullptr;
};

Module& LoadModule()
{
    static Module s_module;
    // Runs once per process, so a failed load is remembered and not tried again; concurrent first
    // callers wait for the result.
    std::call_once(s_module.once, [] {
        // Beside the platform library, whatever the program's folder.
        Dl_info info = {};
        std::string path = QEV_PLAYBACK_MODULE;
        // The address of a function in this library makes dladdr report this library's own path.
        // With no path or no slash in it, the bare name is left to dlopen's usual search.
        if (dladdr(reinterpret_cast<void*>(&LoadModule), &info) && info.dli_fname) {
            std::string self = info.dli_fname;
            size_t slash = self.rfind('/');
            if (slash != std::string::npos)
                path = self.substr(0, slash + 1) + QEV_PLAYBACK_MODULE;
        }
        // RTLD_NOW makes an unresolved symbol fail here, not in the middle of playback.
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h)
            return; // never unloaded once loaded: its threads and SDL live as long as the process
        s_module.create = reinterpret_cast<QevPlaybackCreateFn>(dlsym(h, QEV_PLAYBACK_CREATE));
        s_module.probe = reinterpret_cast<QevPlaybackProbeFn>(dlsym(h, QEV_PLAYBACK_PROBE));
        if (!s_module.create || !s_module.probe) {
            s_module.create = nullptr;
            s_module.probe = nullptr;
        }
    });
    return s_module;
}

// The creation signature carries no CLSID, so each class gets its own instantiation to tell the
// module which one is wanted.
template <const CLSID& Clsid> HRESULT CreateViaModule(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    Module& m = LoadModule();
    if (!m.create)
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    return m.create(&Clsid, pUnkOuter, riid, ppv);
}

bool EnvSet(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v;
}

} // namespace

std::vector<PlaybackCandidate> MatchPlaybackFilters(const std::vector<GUID>& types)
{
    std::vector<PlaybackCandidate> out;
    for (const auto& c : Classes())
        if (Takes(c, types))
            out.push_back({c.clsid, c.merit, c.name});
    // For PCM audio the renderer (MERIT_PREFERRED) moves ahead of the decoder (MERIT_NORMAL).
    std::stable_sort(out.begin(), out.end(),
                     [](const PlaybackCandidate& a, const PlaybackCandidate& b) { return a.merit > b.merit; });
    return out;
}

PlaybackKind PlaybackKindOf(const std::vector<GUID>& types)
{
    for (const auto& c : Classes())
        if (Takes(c, types))
            return c.kind;
    return PlaybackKind::None;
}

bool IsPlaybackDecoder(const CLSID& clsid)
{
    for (const auto& c : Classes())
        if (c.decoder && c.clsid == clsid)
            return true;
    return false;
}

bool PlaybackForcedOff()
{
    const char* v = std::getenv("QEV_STANDIN");
    return v && *v && std::strcmp(v, "0") != 0;
}

bool PlaybackDeviceAvailable(PlaybackKind kind)
{
    if (kind == PlaybackKind::None)
        return false;
    // No display named: no window, and no reason to load the module for one.
    if (kind == PlaybackKind::Video && !EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY"))
        return false;
    // Held across the load and the probe, so simultaneous callers cannot probe the same kind
    // twice.
    static std::mutex s_lock;
    // Indexed by PlaybackKind: -1 not asked yet, 0 no device, 1 device present. The display
    // variables are checked before this cache, on every call.
    static int s_answer[3] = {-1, -1, -1};
    std::lock_guard lock(s_lock);
    int& a = s_answer[static_cast<int>(kind)];
    if (a < 0) {
        Module& m = LoadModule();
        // A module that did not load counts as no device, and that answer is kept too.
        a = m.probe && m.probe(static_cast<int>(kind)) ? 1 : 0;
    }
    return a == 1;
}

} // namespace QevPlatform

// Classes() only describes the filters; these entries make them creatable, so a new row there
// needs one here with the same CLSID in both places.
QEV_BUILTIN_CLASS(CLSID_QevVideoDecoder, QevPlatform::CreateViaModule<CLSID_QevVideoDecoder>)
QEV_BUILTIN_CLASS(CLSID_QevAudioDecoder, QevPlatform::CreateViaModule<CLSID_QevAudioDecoder>)
QEV_BUILTIN_CLASS(CLSID_QevVideoRenderer, QevPlatform::CreateViaModule<CLSID_QevVideoRenderer>)
QEV_BUILTIN_CLASS(CLSID_QevAudioRenderer, QevPlatform::CreateViaModule<CLSID_QevAudioRenderer>)
