// A small in-process server for the COM runtime's tests, written against the platform alone:
// one class, "Qev.TestObject", implementing IPersist, with the five module entry points.
// Registration writes the class key (name, InprocServer32 with its threading model, ProgID,
// VersionIndependentProgID) and both ProgID keys; unregistration removes exactly those.
#include "qev/com.h"
#include "qev/versioninfo.h"

#include <string>

// Serves one COM class from a shared module. DllGetClassObject hands out the static factory, whose
// CreateInstance makes reference-counted objects, and DllCanUnloadNow reads the one counter that
// live objects and server locks share. DllMain has to store the module handle before
// DllRegisterServer runs, because the registered server path is derived from it. Registration and
// unregistration both get the class key from ClassKey, so they agree on what is written and
// removed.
QEV_VERSION_INFO()

// {6A1F0C2E-93B4-4D7A-8E51-2C9D7B3F4A10}
constexpr CLSID CLSID_QevTestObject = {0x6A1F0C2E, 0x93B4, 0x4D7A, {0x8E, 0x51, 0x2C, 0x9D, 0x7B, 0x3F, 0x4A, 0x10}};

namespace {

// Stays null until process attach. With a null handle GetModuleFileNameW would name the host
// program instead of this module.
HINSTANCE s_module = nullptr;
LONG s_locks = 0; // live objects and server locks

// Starts with no references, so whoever creates one must call AddRef before anything can call
// Release.
class TestObject final : public IPersist {
public:
    TestObject() { InterlockedIncrement(&s_locks); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        // Both interfaces get the same pointer, which keeps the object's IUnknown identity stable.
        if (riid == IID_IUnknown || riid == IID_IPersist) {
            *ppv = static_cast<IPersist*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The count is kept in a local because m_cRef is gone once the object has deleted itself.
        LONG n = InterlockedDecrement(&m_cRef);
        if (n == 0)
            delete this;
        return static_cast<ULONG>(n);
    }
    STDMETHODIMP GetClassID(CLSID* pClassID) override
    {
        if (!pClassID)
            return E_POINTER;
        *pClassID = CLSID_QevTestObject;
        return S_OK;
    }

private:
    // Private, so that code outside the class can destroy an object only through Release. Lowering
    // the counter here pairs with the constructor.
    ~TestObject() { InterlockedDecrement(&s_locks); }
    LONG m_cRef = 0;
};

// Lives as long as the module, so its reference counts are constants and nothing is ever freed.
// Holding the factory does not raise s_locks; a client that wants the module kept loaded calls
// LockServer.
class Factory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (pUnkOuter)
            return CLASS_E_NOAGGREGATION;
        auto* o = new (std::nothrow) TestObject();
        if (!o)
            return E_OUTOFMEMORY;
        // The temporary reference keeps the object alive across QueryInterface. On success the
        // count goes 1, 2 and back to 1, which the caller owns; for an unsupported interface it
        // goes from 1 to 0 and Release deletes the object.
        o->AddRef();
        HRESULT hr = o->QueryInterface(riid, ppv);
        o->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL fLock) override
    {
        if (fLock)
            InterlockedIncrement(&s_locks);
        else
            InterlockedDecrement(&s_locks);
        return S_OK;
    }
};

Factory s_factory;

std::wstring ClassKey()
{
    // A GUID in braces takes 38 characters, plus the terminating null.
    wchar_t g[39];
    StringFromGUID2(CLSID_QevTestObject, g, 39);
    return std::wstring(L"CLSID\\") + g;
}

// Creates the key or opens an existing one, so registering again overwrites the values. A null
// name sets the key's default value.
LSTATUS SetString(HKEY root, const std::wstring& sub, LPCWSTR name, const std::wstring& value)
{
    HKEY k;
    LSTATUS r =
        RegCreateKeyExW(root, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (r != ERROR_SUCCESS)
        return r;
    // The size is in bytes and counts the terminating null: "Qev Test Object" has 15 characters,
    // so 16 are stored.
    r = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
    return r;
}

} // namespace

extern "C" {

[[gnu::visibility("default")]] BOOL DllMain(HINSTANCE hinst, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        s_module = hinst;
    return TRUE;
}

[[gnu::visibility("default")]] HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_QevTestObject)
        return CLASS_E_CLASSNOTAVAILABLE;
    return s_factory.QueryInterface(riid, ppv);
}

[[gnu::visibility("default")]] HRESULT DllCanUnloadNow()
{
    return s_locks == 0 ? S_OK : S_FALSE;
}

[[gnu::visibility("default")]] HRESULT DllRegisterServer()
{
    wchar_t path[4096];
    DWORD n = GetModuleFileNameW(s_module, path, 4096);
    // A result equal to the buffer size means that the path was cut off, and such a path must not
    // be registered.
    if (n == 0 || n >= 4096)
        return E_FAIL;
    wchar_t g[39];
    StringFromGUID2(CLSID_QevTestObject, g, 39);
    std::wstring cls = ClassKey();
    struct Entry {
        std::wstring key;
        LPCWSTR name;
        std::wstring value;
    } entries[] = {
        {cls, nullptr, L"Qev Test Object"},
        {cls + L"\\InprocServer32", nullptr, path},
        {cls + L"\\InprocServer32", L"ThreadingModel", L"Both"},
        {cls + L"\\ProgID", nullptr, L"Qev.TestObject.1"},
        {cls + L"\\VersionIndependentProgID", nullptr, L"Qev.TestObject"},
        {L"Qev.TestObject", nullptr, L"Qev Test Object"},
        {L"Qev.TestObject\\CLSID", nullptr, g},
        {L"Qev.TestObject\\CurVer", nullptr, L"Qev.TestObject.1"},
        {L"Qev.TestObject.1", nullptr, L"Qev Test Object"},
        {L"Qev.TestObject.1\\CLSID", nullptr, g},
    };
    // Stops at the first failure; entries written before it stay in the registry.
    for (const auto& e : entries)
        if (LSTATUS r = SetString(HKEY_CLASSES_ROOT, e.key, e.name, e.value))
            return HRESULT_FROM_WIN32(static_cast<DWORD>(r));
    return S_OK;
}

[[gnu::visibility("default")]] HRESULT DllUnregisterServer()
{
    // SHDeleteKeyW removes a key with all its subkeys, so these three roots cover every entry that
    // registration writes.
    for (const std::wstring& k : {ClassKey(), std::wstring(L"Qev.TestObject"), std::wstring(L"Qev.TestObject.1")}) {
        LSTATUS r = SHDeleteKeyW(HKEY_CLASSES_ROOT, k.c_str());
        // A key that is already absent counts as removed, so unregistering twice, or after a
        // partial registration, succeeds.
        if (r != ERROR_SUCCESS && r != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND))
            return HRESULT_FROM_WIN32(static_cast<DWORD>(r));
    }
    return S_OK;
}

} // extern "C"
