// Loadable modules. An HMODULE names an entry of the layer's module table, not the dlopen handle,
// so that GetModuleFileNameW can answer with the module's absolute path and DllMain sees the
// same value the loader returned. Loading a module calls its DllMain (when it has one) with
// DLL_PROCESS_ATTACH the first time, and the last FreeLibrary calls it with DLL_PROCESS_DETACH.
#include "win32/errors.h"
#include "win32/utf8.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace QevPlatform {

namespace {

constexpr DWORD kErrorBadExeFormat = 193;
constexpr DWORD kErrorDllInitFailed = 1114;

using PFN_DllMainLocal = BOOL (*)(HINSTANCE, DWORD, LPVOID);

struct Module {
    void* dl;
    std::string path;
    int refs;
};

std::recursive_mutex& ModulesLock()
{
    static std::recursive_mutex m;
    return m;
}

std::vector<Module*>& Modules()
{
    static auto* modules = new std::vector<Module*>();
    return *modules;
}

Module* Find(HMODULE h)
{
    for (Module* m : Modules())
        if (m == h)
            return m;
    return nullptr;
}

std::string RealPath(const std::string& p)
{
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

DWORD CopyOut(const std::wstring& s, LPWSTR buf, DWORD n)
{
    if (!buf || n == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (s.size() >= n) {
        // The platform's rule: cut to the buffer, terminate, and report the buffer size.
        s.copy(buf, n - 1);
        buf[n - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return n;
    }
    s.copy(buf, s.size());
    buf[s.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(s.size());
}

} // namespace

} // namespace QevPlatform

using namespace QevPlatform;

HMODULE LoadLibraryW(LPCWSTR lpLibFileName)
{
    if (!lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name = PathToUtf8(lpLibFileName);
    // A bare name is looked for beside the program first, as the platform does, then where the
    // dynamic loader looks.
    if (name.find('/') == std::string::npos) {
        char exe[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        if (n > 0) {
            std::string dir(exe, static_cast<size_t>(n));
            std::string beside = dir.substr(0, dir.find_last_of('/') + 1) + name;
            struct stat st;
            if (::stat(beside.c_str(), &st) == 0)
                name = beside;
        }
    }
    std::lock_guard<std::recursive_mutex> g(ModulesLock());
    void* dl = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        // dlerror() still describes the failure for a caller that wants the loader's words.
        struct stat st;
        bool exists = name.find('/') != std::string::npos ? ::stat(name.c_str(), &st) == 0 : true;
        SetLastError(exists ? kErrorBadExeFormat : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    for (Module* m : Modules()) {
        if (m->dl == dl) {
            ::dlclose(dl); // dlopen counted it again; the table keeps its own count
            ++m->refs;
            return m;
        }
    }
    std::string path = name;
    link_map* lm = nullptr;
    if (::dlinfo(dl, RTLD_DI_LINKMAP, &lm) == 0 && lm && lm->l_name && *lm->l_name)
        path = lm->l_name;
    auto* m = new Module{dl, RealPath(path), 1};
    Modules().push_back(m);
    if (auto dllMain = reinterpret_cast<PFN_DllMainLocal>(::dlsym(dl, "DllMain"))) {
        if (!dllMain(m, DLL_PROCESS_ATTACH, nullptr)) {
            Modules().pop_back();
            ::dlclose(dl);
            delete m;
            SetLastError(kErrorDllInitFailed);
            return nullptr;
        }
    }
    return m;
}

void* GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    void* dl;
    {
        std::lock_guard<std::recursive_mutex> g(ModulesLock());
        Module* m = Find(hModule);
        if (!m || !lpProcName) {
            SetLastError(m ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
            return nullptr;
        }
        dl = m->dl;
    }
    void* p = ::dlsym(dl, lpProcName);
    if (!p)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return p;
}

BOOL FreeLibrary(HMODULE hLibModule)
{
    std::lock_guard<std::recursive_mutex> g(ModulesLock());
    Module* m = Find(hLibModule);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (--m->refs > 0)
        return TRUE;
    if (auto dllMain = reinterpret_cast<PFN_DllMainLocal>(::dlsym(m->dl, "DllMain")))
        dllMain(m, DLL_PROCESS_DETACH, nullptr);
    auto& mods = Modules();
    for (auto it = mods.begin(); it != mods.end(); ++it)
        if (*it == m) {
            mods.erase(it);
            break;
        }
    ::dlclose(m->dl);
    delete m;
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    std::string path;
    if (!hModule) {
        char buf[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
        if (n <= 0) {
            FailFromErrno();
            return 0;
        }
        path.assign(buf, static_cast<size_t>(n));
    } else {
        std::lock_guard<std::recursive_mutex> g(ModulesLock());
        if (Module* m = Find(hModule)) {
            path = m->path;
        } else {
            // Not loaded through the layer: an address inside a module names that module.
            Dl_info info;
            if (::dladdr(hModule, &info) == 0 || !info.dli_fname) {
                SetLastError(ERROR_MOD_NOT_FOUND);
                return 0;
            }
            path = RealPath(info.dli_fname);
        }
    }
    return CopyOut(Utf8ToWide(path), lpFilename, nSize);
}
