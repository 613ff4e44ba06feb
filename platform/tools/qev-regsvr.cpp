// qev-regsvr [-u] MODULE...
// Registers (or, with -u, unregisters) in-process server modules in the registry named by
// QEV_REGISTRY: loads each module as the runtime does (its DllMain runs), calls
// DllRegisterServer or DllUnregisterServer and prints each result with its error text. A
// DllUnregisterServer that answers S_FALSE could not change the registry: that is a failure
// here too. The exit code is 0 when every module succeeded, 1 when any failed, 2 for a wrong
// command line (0 for -h/--help).
#include "qev/com.h"
#include "qev/dshow.h"
#include "qev/versioninfo.h"

#include <dlfcn.h>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

QEV_VERSION_INFO()

namespace {

std::wstring HrText(HRESULT hr)
{
    std::wostringstream s;
    s << L"0x" << std::hex << std::uppercase << std::setw(8) << std::setfill(L'0') << static_cast<DWORD>(hr);
    wchar_t text[256] = {};
    DWORD n = AMGetErrorTextW(hr, text, 256);
    if (n > 0) {
        std::wstring t(text, n);
        while (!t.empty() && (t.back() == L'\n' || t.back() == L'\r' || t.back() == L' ' || t.back() == L'.'))
            t.pop_back();
        s << L": " << t;
    }
    return s.str();
}

std::wstring Widen(const char* s)
{
    if (!s)
        return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
    w.resize(static_cast<size_t>(n - 1));
    return w;
}

// After a failure: what is wrong with the registry file, when something is, and how to mend it.
void ExplainRegistry()
{
    HKEY h = nullptr;
    const LSTATUS e = RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, &h);
    if (h)
        RegCloseKey(h);
    if (e == static_cast<LSTATUS>(ERROR_BADDB))
        std::wcout << L"  The registry \"" << QevPlatform::RegistryFilePath()
                   << L"\" is damaged: move it aside or delete it, then register the modules again.\n";
    else if (e == ERROR_SUCCESS)
        std::wcout << L"  Check that the registry \"" << QevPlatform::RegistryFilePath()
                   << L"\" and its folder may be written.\n";
}

void PrintUsage()
{
    std::wcout << L"Usage: qev-regsvr [-u] MODULE...\n"
                  L"Registers each in-process server module (with -u: unregisters it) in the registry\n"
                  L"file named by QEV_REGISTRY (default: $XDG_DATA_HOME/qev/registry.qreg, or\n"
                  L"~/.local/share/qev/registry.qreg).\n"
                  L"  -u          unregister\n"
                  L"  -h, --help  print this text\n";
}

// One module; true when its entry point succeeded.
bool Process(const std::wstring& module, bool unregister)
{
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    // The registry keeps the module's own full path, whatever form the command line used.
    DWORD need = GetFullPathNameW(module.c_str(), 0, nullptr, nullptr);
    std::wstring full = module;
    if (need > 0) {
        std::vector<wchar_t> buf(need + 1);
        // A bare name that is not in the working folder is left to the loader's search.
        if (GetFullPathNameW(module.c_str(), need + 1, buf.data(), nullptr) > 0 &&
            (module.find(L'/') != std::wstring::npos || GetFileAttributesW(buf.data()) != INVALID_FILE_ATTRIBUTES))
            full = buf.data();
    }
    HMODULE m = LoadLibraryW(full.c_str());
    if (!m) {
        HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        std::wcout << module << L": cannot load the module (" << HrText(hr) << L")";
        std::wstring why = Widen(dlerror());
        if (!why.empty())
            std::wcout << L"\n  " << why;
        std::wcout << L"\n";
        return false;
    }
    auto fn = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(m, entry));
    if (!fn) {
        std::wcout << module << L": the module has no " << Widen(entry) << L" ("
                   << HrText(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)) << L")\n";
        FreeLibrary(m);
        return false;
    }
    HRESULT hr = fn();
    const bool ok = hr == S_OK || (SUCCEEDED(hr) && !unregister);
    if (ok)
        std::wcout << module << L": " << Widen(entry) << L" succeeded.\n";
    else if (SUCCEEDED(hr))
        std::wcout << module << L": " << Widen(entry) << L" failed: the registry \""
                   << QevPlatform::RegistryFilePath() << L"\" could not be changed.\n";
    else
        std::wcout << module << L": " << Widen(entry) << L" failed (" << HrText(hr) << L")\n";
    if (!ok)
        ExplainRegistry();
    FreeLibrary(m);
    return ok;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    bool unregister = false;
    std::vector<std::wstring> modules;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        if (options && a == L"--") {
            options = false;
        } else if (options && a == L"-u") {
            unregister = true;
        } else if (options && (a == L"-h" || a == L"--help")) {
            PrintUsage();
            return 0;
        } else if (options && a.size() > 1 && a[0] == L'-') {
            std::wcout << L"qev-regsvr: unknown option " << a << L"\n";
            modules.clear();
            argc = 0;
            break;
        } else {
            modules.push_back(a);
        }
    }
    if (modules.empty()) {
        PrintUsage();
        return 2;
    }
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) {
        std::wcout << L"qev-regsvr: CoInitialize failed (" << HrText(hr) << L")\n";
        return 1;
    }
    bool ok = true;
    for (const auto& m : modules)
        ok = Process(m, unregister) && ok;
    CoUninitialize();
    return ok ? 0 : 1;
}
