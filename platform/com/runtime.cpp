// The COM runtime: per-thread initialisation, class resolution over the platform's own classes
// and the registered in-process servers, the wait that every filter lock goes through.
//
// A registered server is found through HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32, whose
// default value is the module's path. The runtime loads each module once (LoadLibraryW, which
// calls its DllMain) and keeps it until CoFreeUnusedLibraries finds that its DllCanUnloadNow
// says S_OK. Calls into a module are made without the runtime's lock, so a module may create
// objects of its own from inside DllGetClassObject; a module counted as in use is never unloaded.
#include "com/builtin.h"
#include "com/comobject.h"

#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

thread_local int t_initCount = 0;

struct LoadedServer {
    std::wstring path;
    HMODULE module;
    PFN_DllGetClassObject getClassObject;
    PFN_DllCanUnloadNow canUnloadNow;
    int inUse;
};

struct Servers {
    std::mutex lock;
    std::vector<LoadedServer> list;
};

Servers& TheServers()
{
    static auto* s = new Servers();
    return *s;
}

// A class factory over a built-in class's creation function.
class BuiltinFactory final
    : public QevPlatform::SingleInterfaceObject<BuiltinFactory, IClassFactory, IID_IClassFactory> {
public:
    explicit BuiltinFactory(QevPlatform::CreateFn fn) : m_fn(fn) {}

    STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override
    {
        return m_fn(pUnkOuter, riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; } // the platform library never unloads

private:
    QevPlatform::CreateFn m_fn;
};

// The registered module path of a class, or the failure.
HRESULT ServerPath(REFCLSID clsid, std::wstring& path)
{
    wchar_t guid[39];
    StringFromGUID2(clsid, guid, 39);
    std::wstring key = std::wstring(L"CLSID\\") + guid + L"\\InprocServer32";
    HKEY h;
    LSTATUS r = RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &h);
    if (r == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND))
        return REGDB_E_CLASSNOTREG;
    if (r != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(static_cast<DWORD>(r));
    DWORD type = 0, cb = 0;
    r = RegQueryValueExW(h, nullptr, nullptr, &type, nullptr, &cb);
    std::vector<wchar_t> buf(cb / sizeof(wchar_t) + 1, 0);
    if (r == ERROR_SUCCESS && type == REG_SZ)
        r = RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &cb);
    RegCloseKey(h);
    if (r != ERROR_SUCCESS || type != REG_SZ || buf[0] == 0)
        return REGDB_E_CLASSNOTREG;
    path = buf.data();
    return S_OK;
}

// The loaded server for a path, loading it the first time; counted as in use until DoneWith.
HRESULT UseServer(const std::wstring& path, PFN_DllGetClassObject& get, size_t& index)
{
    Servers& s = TheServers();
    std::lock_guard<std::mutex> g(s.lock);
    for (size_t i = 0; i < s.list.size(); ++i) {
        if (s.list[i].path == path) {
            ++s.list[i].inUse;
            get = s.list[i].getClassObject;
            index = i;
            return S_OK;
        }
    }
    // DllMain runs under the runtime's lock: a module must not create COM objects from there.
    HMODULE m = LoadLibraryW(path.c_str());
    if (!m)
        return HRESULT_FROM_WIN32(GetLastError());
    auto getFn = reinterpret_cast<PFN_DllGetClassObject>(GetProcAddress(m, "DllGetClassObject"));
    if (!getFn) {
        FreeLibrary(m);
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    auto canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(GetProcAddress(m, "DllCanUnloadNow"));
    s.list.push_back(LoadedServer{path, m, getFn, canUnload, 1});
    get = getFn;
    index = s.list.size() - 1;
    return S_OK;
}

void DoneWith(const std::wstring& path)
{
    Servers& s = TheServers();
    std::lock_guard<std::mutex> g(s.lock);
    for (auto& e : s.list)
        if (e.path == path) {
            --e.inUse;
            return;
        }
}

} // namespace

HRESULT CoInitialize(LPVOID pvReserved)
{
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

HRESULT CoInitializeEx(LPVOID, DWORD)
{
    // Every apartment model behaves alike here: calls are direct and nothing is marshalled.
    return ++t_initCount == 1 ? S_OK : S_FALSE;
}

void CoUninitialize()
{
    if (t_initCount > 0)
        --t_initCount;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (t_initCount == 0)
        return CO_E_NOTINITIALIZED;
    if (!(dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)))
        return REGDB_E_CLASSNOTREG; // only in-process servers exist here
    if (QevPlatform::CreateFn fn = QevPlatform::FindBuiltinClass(rclsid)) {
        return QevPlatform::CreateComObject<BuiltinFactory>(nullptr, riid, ppv, fn);
    }
    std::wstring path;
    HRESULT hr = ServerPath(rclsid, path);
    if (FAILED(hr))
        return hr;
    PFN_DllGetClassObject get = nullptr;
    size_t index = 0;
    hr = UseServer(path, get, index);
    if (FAILED(hr))
        return hr;
    hr = get(rclsid, riid, ppv);
    DoneWith(path);
    if (FAILED(hr) && *ppv)
        *ppv = nullptr; // a failing server must not hand out an object
    return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (t_initCount == 0)
        return CO_E_NOTINITIALIZED;
    if (!(dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)))
        return REGDB_E_CLASSNOTREG;
    if (QevPlatform::CreateFn fn = QevPlatform::FindBuiltinClass(rclsid))
        return fn(pUnkOuter, riid, ppv);
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    if (!factory)
        return E_UNEXPECTED;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    if (FAILED(hr))
        *ppv = nullptr;
    return hr;
}

void CoFreeUnusedLibraries()
{
    Servers& s = TheServers();
    std::lock_guard<std::mutex> g(s.lock);
    for (auto it = s.list.begin(); it != s.list.end();) {
        if (it->inUse == 0 && it->canUnloadNow && it->canUnloadNow() == S_OK) {
            FreeLibrary(it->module);
            it = s.list.erase(it);
        } else {
            ++it;
        }
    }
}

HRESULT CoWaitForMultipleHandles(DWORD dwFlags, DWORD dwTimeout, ULONG cHandles, const HANDLE* pHandles,
                                 LPDWORD lpdwindex)
{
    if (!lpdwindex)
        return E_INVALIDARG;
    *lpdwindex = 0;
    if (!pHandles || cHandles == 0 || cHandles > MAXIMUM_WAIT_OBJECTS)
        return E_INVALIDARG;
    // No apartment here has calls to dispatch while it waits, so this is the plain wait.
    DWORD r = WaitForMultipleObjects(cHandles, pHandles, (dwFlags & COWAIT_WAITALL) ? TRUE : FALSE, dwTimeout);
    if (r == WAIT_TIMEOUT)
        return RPC_S_CALLPENDING;
    if (r == WAIT_FAILED) {
        DWORD e = GetLastError();
        return e == ERROR_INVALID_HANDLE ? E_HANDLE : HRESULT_FROM_WIN32(e ? e : ERROR_GEN_FAILURE);
    }
    *lpdwindex = r; // WAIT_OBJECT_0 + i, or WAIT_ABANDONED_0 + i for an abandoned mutex
    return S_OK;
}
