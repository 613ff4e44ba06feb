// The shared module entry points, through a real module (dllserver_probe) loaded by the
// platform: what it exports, the class object and unload rules, and registration against a
// registry file of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <memory>
#include <string>

#include "common/comptr.h"
#include "qev/dshow.h"
#include "testsupport.h"

using Qev::ComPtr;

namespace {

// Registered during static initialization, so the environment is known to gtest before main runs
// the tests. The framework takes ownership of it; the pointer is kept only because a call at
// namespace scope needs a variable to initialize.
const auto* const s_registry = ::testing::AddGlobalTestEnvironment(new QevTest::PrivateRegistry);

constexpr CLSID CLSID_QevProbe = {0xC14FB974, 0xD5E1, 0x4CC5, {0x93, 0x8F, 0x6E, 0x20, 0x79, 0xF4, 0x4F, 0xB9}};
// Differs from the probe's CLSID in the last byte only, 0xBA against 0xB9, so a comparison that
// stops short of the full GUID would wrongly accept it.
constexpr CLSID kOther = {0xC14FB974, 0xD5E1, 0x4CC5, {0x93, 0x8F, 0x6E, 0x20, 0x79, 0xF4, 0x4F, 0xBA}};
const wchar_t* const kClassKey = L"CLSID\\{C14FB974-D5E1-4CC5-938F-6E2079F44FB9}";
const wchar_t* const kExtKey = L"Media Type\\Extensions\\.qevprobe";

using QevTest::Wide;

// Reads a string value under HKEY_CLASSES_ROOT; a null name reads the key's default value. A
// missing key, a missing value and a value that is not REG_SZ all come back as "<missing>", so a
// failing comparison prints something readable.
std::wstring Value(const std::wstring& path, const wchar_t* name = nullptr)
{
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return L"<missing>";
    wchar_t buf[1024] = {};
    // One character of the zeroed buffer is withheld from the query, so text stored without a
    // terminator still ends inside the buffer. The query can fill at most 1023 characters; a
    // longer value fails and reads as missing.
    DWORD cb = sizeof buf - sizeof(wchar_t);
    DWORD type = 0;
    const LSTATUS s = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb);
    RegCloseKey(h);
    return s == ERROR_SUCCESS && type == REG_SZ ? buf : L"<missing>";
}

bool KeyExists(const std::wstring& path)
{
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

// The probe module, loaded once for the whole program as the COM runtime would load it.
class Probe : public ::testing::Test {
protected:
    // Resolves the entry points once and leaves them in the static members that the tests call
    // through. Nothing frees the module afterwards, so these pointers stay valid for the rest of
    // the program.
    static void SetUpTestSuite()
    {
        // canonical() gives an absolute path with symbolic links resolved and throws if the file
        // does not exist. The same string is later handed to dlopen and compared with the path
        // written to the registry, so all three must agree.
        s_path = std::filesystem::canonical(QEV_PROBE_MODULE).string();
        s_module = LoadLibraryW(Wide(s_path).c_str());
        ASSERT_NE(s_module, nullptr) << s_path;
        s_canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(GetProcAddress(s_module, "DllCanUnloadNow"));
        s_getClassObject = reinterpret_cast<PFN_DllGetClassObject>(GetProcAddress(s_module, "DllGetClassObject"));
        s_register = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(s_module, "DllRegisterServer"));
        s_unregister = reinterpret_cast<PFN_DllUnregisterServer>(GetProcAddress(s_module, "DllUnregisterServer"));
        ASSERT_TRUE(s_canUnload && s_getClassObject && s_register && s_unregister);
    }

    void SetUp() override
    {
        // Without this check, a failed load would let the test call the entry points through null
        // pointers.
        ASSERT_NE(s_module, nullptr);
        // SUCCEEDED also accepts S_FALSE, which means COM was already initialized on this thread.
        // That result needs its CoUninitialize as well, and TearDown supplies it.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    }
    void TearDown() override
    {
        // By now the locals of the test body are gone, so a lock that remains belongs to a leaked
        // object or an unbalanced LockServer.
        EXPECT_EQ(s_canUnload(), S_OK) << "a test left the server locked";
        CoUninitialize();
    }

    // Uses EXPECT because gtest's fatal assertions work only in functions returning void. After a
    // failure the pointer may be empty, so a test that needs it has to check.
    ComPtr<IClassFactory> Factory()
    {
        ComPtr<IClassFactory> f;
        EXPECT_EQ(s_getClassObject(CLSID_QevProbe, IID_IClassFactory, f.AsOut()), S_OK);
        return f;
    }

    // Lets the registration test demand S_OK only where a filter mapper can be created, and lets
    // the mapper test skip itself elsewhere.
    static bool MapperAvailable()
    {
        ComPtr<IFilterMapper2> m;
        return SUCCEEDED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_ALL, IID_IFilterMapper2, m.AsOut()));
    }

    static inline std::string s_path;
    static inline HMODULE s_module = nullptr;
    static inline PFN_DllCanUnloadNow s_canUnload = nullptr;
    static inline PFN_DllGetClassObject s_getClassObject = nullptr;
    static inline PFN_DllRegisterServer s_register = nullptr;
    static inline PFN_DllUnregisterServer s_unregister = nullptr;
};

TEST_F(Probe, ExportsTheFiveEntryPointsAndKeepsTheFrameworkHidden)
{
    // RTLD_NOLOAD yields a handle only if the module is already in the process, so the symbols
    // looked up are those of the instance under test. The dlclose at the end gives back just this
    // extra reference.
    void* dl = ::dlopen(s_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(dl, nullptr);
    for (const char* name :
         {"DllMain", "DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"})
        EXPECT_NE(::dlsym(dl, name), nullptr) << name;
    // Framework code linked into a module stays private to it, so two modules in one process
    // never bind to each other's copy.
    for (const char* name : {"_ZN3Qev9DllServer14RegisterServerEv", "_ZN7ComReg16UnregisterServerERK4GUID"})
        EXPECT_EQ(::dlsym(dl, name), nullptr) << name;
    ::dlclose(dl);
}

TEST_F(Probe, ClassObjectOnlyForTheModulesClass)
{
    // Pointing pv at itself makes it non-null, so the null check after the call proves that the
    // failing call cleared it.
    void* pv = &pv;
    EXPECT_EQ(s_getClassObject(kOther, IID_IClassFactory, &pv), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(pv, nullptr);
    pv = &pv;
    EXPECT_EQ(s_getClassObject(CLSID_QevProbe, IID_IPersist, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(s_getClassObject(CLSID_QevProbe, IID_IClassFactory, nullptr), E_POINTER);

    auto f = Factory();
    ASSERT_TRUE(f);
    ComPtr<IUnknown> unk;
    ASSERT_EQ(s_getClassObject(CLSID_QevProbe, IID_IUnknown, unk.AsOut()), S_OK);
    // Both requests must lead to the same object at the same address.
    EXPECT_EQ(static_cast<void*>(unk.Get()), static_cast<void*>(f.Get()));
    // The factory is static: the references of its users come and go without ending it.
    const ULONG up = f->AddRef();
    EXPECT_EQ(f->Release(), up - 1);
    unk = nullptr;
    f = nullptr;
    EXPECT_TRUE(Factory());
}

TEST_F(Probe, CanUnloadNowWaitsForLiveObjectsAndServerLocks)
{
    auto f = Factory();
    // A reference to the factory alone does not keep the module loaded; only live probes and
    // explicit server locks count.
    EXPECT_EQ(s_canUnload(), S_OK);

    // Two objects show that the locks are counted: with a gone the module must still answer
    // S_FALSE, and only the release of b brings it back to S_OK.
    ComPtr<IPersist> a, b;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IPersist, a.AsOut()), S_OK);
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IPersist, b.AsOut()), S_OK);
    CLSID id = {};
    ASSERT_EQ(a->GetClassID(&id), S_OK);
    EXPECT_EQ(id, CLSID_QevProbe);
    EXPECT_EQ(s_canUnload(), S_FALSE);
    a = nullptr;
    EXPECT_EQ(s_canUnload(), S_FALSE);
    b = nullptr;
    EXPECT_EQ(s_canUnload(), S_OK);

    // Locks nest: after two LockServer(TRUE) calls, the first LockServer(FALSE) leaves one lock
    // and S_FALSE, the second leaves none and S_OK.
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    EXPECT_EQ(s_canUnload(), S_FALSE);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    EXPECT_EQ(s_canUnload(), S_FALSE);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    EXPECT_EQ(s_canUnload(), S_OK);

    // An interface the object lacks: it is destroyed at once and leaves no lock behind.
    void* pv = &pv;
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IMemAllocator, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(s_canUnload(), S_OK);
}

TEST_F(Probe, AggregationOnlyThroughTheInnerUnknown)
{
    auto f = Factory();
    // Any live object stands in for the aggregating one.
    ComPtr<IUnknown> outer;
    ASSERT_EQ(f->QueryInterface(IID_IUnknown, outer.AsOut()), S_OK);
    void* pv = &pv;
    // With an outer object, CreateProbe accepts only IID_IUnknown. The creator needs the inner
    // unknown, since the probe's other interface delegates its reference counting to the outer
    // object.
    EXPECT_EQ(f->CreateInstance(outer.Get(), IID_IPersist, &pv), E_INVALIDARG);
    EXPECT_EQ(pv, nullptr);
    ComPtr<IUnknown> inner;
    ASSERT_EQ(f->CreateInstance(outer.Get(), IID_IUnknown, inner.AsOut()), S_OK);
    EXPECT_EQ(s_canUnload(), S_FALSE);
    // The inner unknown keeps its own count, so this release destroys the probe although outer is
    // still alive. TearDown confirms that the lock went with it.
    inner = nullptr;
}

TEST_F(Probe, RegistrationWritesTheServerAndUnregistrationRemovesIt)
{
    // The result is kept rather than asserted, because it is fixed only where a filter mapper
    // exists. The registry entries below are expected in either case.
    const HRESULT hr = s_register();
    if (MapperAvailable()) {
        EXPECT_EQ(hr, S_OK);
    }

    EXPECT_EQ(Value(std::wstring(kClassKey)), L"Qev Probe Filter");
    EXPECT_EQ(Value(std::wstring(kClassKey) + L"\\InprocServer32"), Wide(s_path));
    EXPECT_EQ(Value(std::wstring(kClassKey) + L"\\InprocServer32", L"ThreadingModel"), L"Both");
    // The unversioned ProgID names the current version, Qev.Probe.1, and the versioned one leads
    // to the class.
    EXPECT_EQ(Value(L"Qev.Probe\\CurVer"), L"Qev.Probe.1");
    EXPECT_EQ(Value(L"Qev.Probe.1\\CLSID"), L"{C14FB974-D5E1-4CC5-938F-6E2079F44FB9}");
    EXPECT_EQ(Value(kExtKey, L"Source Filter"), L"{C14FB974-D5E1-4CC5-938F-6E2079F44FB9}");

    // Registering again first removes the earlier registration: still one clean set.
    const HRESULT again = s_register();
    EXPECT_EQ(again, hr);
    EXPECT_EQ(Value(L"Qev.Probe\\CurVer"), L"Qev.Probe.1");

    // The runtime creates the class from its ProgID through the registered module.
    CLSID clsid = {};
    ASSERT_EQ(CLSIDFromProgID(L"Qev.Probe", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_QevProbe);
    {
        ComPtr<IPersist> p;
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IPersist, p.AsOut()), S_OK);
        // s_canUnload belongs to the module loaded by the fixture, so S_FALSE shows that the
        // runtime created the object in that same instance and not in a second copy.
        EXPECT_EQ(s_canUnload(), S_FALSE);
    }

    EXPECT_EQ(s_unregister(), S_OK);
    for (const wchar_t* gone : {kClassKey, L"Qev.Probe", L"Qev.Probe.1", kExtKey})
        EXPECT_FALSE(KeyExists(gone)) << gone;
    // Removing a registration that is already gone counts as success.
    EXPECT_EQ(s_unregister(), S_OK);
    ComPtr<IPersist> p;
    EXPECT_EQ(CoCreateInstance(CLSID_QevProbe, nullptr, CLSCTX_ALL, IID_IPersist, p.AsOut()), REGDB_E_CLASSNOTREG);
}

TEST_F(Probe, UnregistrationLeavesAnExtensionAnotherFilterTookOver)
{
    s_register();
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, kExtKey, 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
    const std::wstring other = L"{C14FB974-D5E1-4CC5-938F-6E2079F44FBA}";
    // The size is in bytes and includes the terminator: 38 characters plus one, times
    // sizeof(wchar_t).
    ASSERT_EQ(RegSetValueExW(h, L"Source Filter", 0, REG_SZ, reinterpret_cast<const BYTE*>(other.c_str()),
                             static_cast<DWORD>((other.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(h);

    EXPECT_EQ(s_unregister(), S_OK);
    EXPECT_FALSE(KeyExists(kClassKey));
    EXPECT_EQ(Value(kExtKey, L"Source Filter"), other);
    // Unregistration left this key in place, so the test removes it to keep it out of the tests
    // that follow.
    SHDeleteKeyW(HKEY_CLASSES_ROOT, kExtKey);
}

TEST_F(Probe, MapperListsTheRegisteredFilter)
{
    if (!MapperAvailable())
        GTEST_SKIP() << "the platform has no filter mapper yet";
    ASSERT_EQ(s_register(), S_OK);
    ComPtr<IFilterMapper2> mapper;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_ALL, IID_IFilterMapper2, mapper.AsOut()), S_OK);
    // The probe's input takes any stream; at MERIT_DO_NOT_USE it is listed only when asked for.
    auto listed = [&] {
        // One major type and subtype pair; the count of 1 passed below counts pairs, not GUIDs.
        const GUID types[2] = {MEDIATYPE_Stream, GUID_NULL};
        ComPtr<IEnumMoniker> e;
        EXPECT_EQ(mapper->EnumMatchingFilters(e.GetAddressOf(), 0, FALSE, MERIT_DO_NOT_USE, TRUE, 1, types, nullptr,
                                              nullptr, FALSE, FALSE, 0, nullptr, nullptr, nullptr),
                  S_OK);
        bool found = false;
        ComPtr<IMoniker> m;
        while (e && e->Next(1, m.GetAddressOf(), nullptr) == S_OK) {
            ComPtr<IPersist> p;
            // Other registered filters may be listed too. One that cannot be bound is passed over,
            // and found stays set once the probe has turned up.
            if (SUCCEEDED(m->BindToObject(nullptr, nullptr, IID_IPersist, p.AsOut()))) {
                CLSID id = {};
                found = found || (SUCCEEDED(p->GetClassID(&id)) && id == CLSID_QevProbe);
            }
        }
        return found;
    };
    EXPECT_TRUE(listed());
    EXPECT_EQ(s_unregister(), S_OK);
    // The same mapper object is asked again, so it must notice a removal made after it was
    // created.
    EXPECT_FALSE(listed());
}

} // namespace
