// The COM runtime: the test module registered with qev-regsvr into a registry of the test's
// own, created by ProgID and by class identifier; unregistration; unregistered classes; modules
// that do not load; initialisation; built-in classes; GUID text forms; task memory.
#include "qev/com.h"

#include "com/builtin.h"
#include "testsupport.h"

#include <cstdlib>
#include <dlfcn.h>

namespace {

// {6A1F0C2E-93B4-4D7A-8E51-2C9D7B3F4A10}, the test module's class.
constexpr CLSID CLSID_QevTestObject = {0x6A1F0C2E, 0x93B4, 0x4D7A, {0x8E, 0x51, 0x2C, 0x9D, 0x7B, 0x3F, 0x4A, 0x10}};
// Data4 spans the last two groups of the text form: 33 33 is the fourth group and the six 44 bytes
// the fifth, giving {0BADC0DE-1111-2222-3333-444444444444}. The key path written by hand in the
// tests must stay in step with this value.
constexpr CLSID CLSID_Unregistered = {0x0BADC0DE, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};
constexpr CLSID CLSID_Builtin = {0x51EE0001, 0xAAAA, 0xBBBB, {0xCC, 0xCC, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD}};

// Smallest object that can show which class was created. The reference count starts at zero, so
// whoever constructs one must take a reference before any call that may release it.
class Persist final : public IPersist {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        // IPersist is the single base and derives from IUnknown, so one pointer serves both
        // identifiers.
        if (riid == IID_IUnknown || riid == IID_IPersist) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The count is taken into a local because m_cRef no longer exists once the object has
        // deleted itself.
        LONG n = InterlockedDecrement(&m_cRef);
        if (n == 0)
            delete this;
        return static_cast<ULONG>(n);
    }
    STDMETHODIMP GetClassID(CLSID* p) override
    {
        *p = CLSID_Builtin;
        return S_OK;
    }

private:
    // Private, so an object can be neither put on the stack nor deleted from outside; Release is
    // the one way it ends.
    ~Persist() = default;
    LONG m_cRef = 0;
};

// Holds a reference of its own around QueryInterface. On success the count goes 0, 1, 2, then back
// to 1, which the caller owns. For an interface it lacks it goes 0, 1, 0, and the Release here
// destroys the object.
HRESULT CreateBuiltin(IUnknown* outer, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // The output is cleared before this refusal, so a caller asking for aggregation gets null
    // along with the error.
    if (outer)
        return CLASS_E_NOAGGREGATION;
    auto* p = new Persist();
    p->AddRef();
    HRESULT hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
}

} // namespace

// Registers the way the platform's own classes do, from a static initialiser.
QEV_BUILTIN_CLASS(CLSID_Builtin, CreateBuiltin)

namespace {

// Gives each test an empty directory and a registry file path inside it. The test process and the
// qev-regsvr it starts are pointed at the same path, so what the tool registers is visible to the
// calls made here.
class ComRuntime : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_registry = m_dir / "registry.qreg";
        // Set before CoInitialize, so the runtime never starts with another registry in view.
        setenv("QEV_REGISTRY", m_registry.c_str(), 1);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override
    {
        // Shuts the runtime down while the variable still names this test's registry.
        CoUninitialize();
        unsetenv("QEV_REGISTRY");
    }

    QevTest::CommandResult RegSvr(const std::string& args)
    {
        // The shell sets the variable for this one command. The callers quote the paths inside
        // args themselves, and error output is merged in because tests search it for messages.
        return QevTest::RunCommand("QEV_REGISTRY='" + m_registry + "' '" + QevTest::BinDir() + "/qev-regsvr' " + args +
                                   " 2>&1");
    }
    std::string Module() const { return QevTest::BinDir() + "/qev_testmodule.so"; }

    // Every key path in the hive, for comparing before and after.
    std::vector<std::wstring> AllKeys(HKEY k = HKEY_CLASSES_ROOT, const std::wstring& prefix = L"")
    {
        // Each key is listed ahead of its subkeys, depth first. Only key names are collected, so a
        // changed value would not show in a comparison.
        std::vector<std::wstring> out;
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            // Reset on every turn, because the call replaces it with the length of the name it
            // returned.
            DWORD cch = 256;
            if (RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            std::wstring path = prefix.empty() ? name : prefix + L"\\" + name;
            out.push_back(path);
            HKEY sub;
            // A key that cannot be opened is still in the list, just without its subkeys.
            if (RegOpenKeyExW(k, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
                auto inner = AllKeys(sub, path);
                out.insert(out.end(), inner.begin(), inner.end());
                RegCloseKey(sub);
            }
        }
        return out;
    }

    QevTest::TempDir m_dir;
    std::string m_registry;
};

} // namespace

TEST_F(ComRuntime, RegisteredModuleCreatedByProgIdAndClassId)
{
    auto before = AllKeys();
    auto r = RegSvr("'" + Module() + "'");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("DllRegisterServer succeeded"), std::string::npos) << r.output;

    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(L"Qev.TestObject", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_QevTestObject);
    // Lower case and a version suffix: the lookup ignores case, and both ProgIDs lead to one
    // class.
    ASSERT_EQ(CLSIDFromProgID(L"qev.testobject.1", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_QevTestObject);

    IPersist* p = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPersist, reinterpret_cast<void**>(&p)), S_OK);
    ASSERT_NE(p, nullptr);
    CLSID got;
    EXPECT_EQ(p->GetClassID(&got), S_OK);
    EXPECT_EQ(got, CLSID_QevTestObject);

    IClassFactory* f = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_QevTestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&f)),
              S_OK);
    IUnknown* u = nullptr;
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&u)), S_OK);
    u->Release();
    f->Release();

    // A live object keeps its module loaded; once it is gone the module goes.
    auto loaded = [this] {
        // RTLD_NOLOAD yields a handle only if the module is already in memory. That handle counts
        // as a reference, so it has to be closed or the check itself would keep the module loaded.
        void* h = dlopen(Module().c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h)
            dlclose(h);
        return h != nullptr;
    };
    // The factory and its object are already released, so p is the last reference the test holds
    // on the module.
    CoFreeUnusedLibraries();
    EXPECT_TRUE(loaded());
    EXPECT_EQ(p->GetClassID(&got), S_OK);
    // After this p must not be touched: its code lives in the module that is about to be unloaded.
    p->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(loaded());
    // Creating again after the unload shows that the module can be loaded a second time.
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&u)), S_OK);
    u->Release();

    r = RegSvr("-u '" + Module() + "'");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(AllKeys(), before); // every key it wrote is gone, and nothing else
    EXPECT_EQ(CLSIDFromProgID(L"Qev.TestObject", &clsid), CO_E_CLASSSTRING);
    // Lookup must fail by the registry alone, whether or not the module is still in memory from
    // the creation above.
    EXPECT_EQ(CoCreateInstance(CLSID_QevTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&u)),
              REGDB_E_CLASSNOTREG);
}

TEST_F(ComRuntime, RegisteredPathIsTheModulesFullPath)
{
    // Relative to the test's current directory, so the tool has to be started in that same
    // directory to find it.
    std::string rel = std::filesystem::relative(Module(), std::filesystem::current_path()).string();
    auto r = RegSvr("'" + rel + "'");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    HKEY k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{6A1F0C2E-93B4-4D7A-8E51-2C9D7B3F4A10}\\InprocServer32", 0,
                            KEY_READ, &k),
              ERROR_SUCCESS);
    wchar_t path[4096] = {};
    // One character less than the buffer holds, so the zeroed last element ends the string even if
    // the stored value has no terminator.
    DWORD cb = sizeof(path) - sizeof(wchar_t);
    ASSERT_EQ(RegQueryValueExW(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(path), &cb), ERROR_SUCCESS);
    RegCloseKey(k);
    // The canonical form also resolves symbolic links, so the registered path must have them
    // resolved too.
    EXPECT_EQ(std::wstring(path), QevTest::Wide(std::filesystem::canonical(Module()).string()));
}

TEST_F(ComRuntime, UnregisteredAndUnloadableClassesFailCleanly)
{
    // Starts as a non-null value, so the null check below proves that the failing call cleared it.
    IUnknown* u = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(
        CoCreateInstance(CLSID_Unregistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&u)),
        REGDB_E_CLASSNOTREG);
    EXPECT_EQ(u, nullptr);
    CLSID c;
    EXPECT_EQ(CLSIDFromProgID(L"Qev.NoSuchThing", &c), CO_E_CLASSSTRING);

    // Registered by hand: a missing file, a file that is not a module, a module without the entry.
    QevTest::WriteFileBytes(m_dir / "junk.so", "this is not a module", 20);
    struct Case {
        std::string path;
        HRESULT expected;
    } cases[] = {
        {m_dir / "missing.so", HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {m_dir / "junk.so", 0}, // any failure
        {QevTest::BinDir() + "/libqevplatform.so", HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)},
    };
    for (const auto& cs : cases) {
        HKEY k;
        // Creates the key on the first round and opens the same one later, so each case replaces
        // the path of the one before.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{0BADC0DE-1111-2222-3333-444444444444}\\InprocServer32",
                                  0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        std::wstring p = QevTest::Wide(cs.path);
        // The size is in bytes and includes the terminator.
        RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(p.c_str()),
                       static_cast<DWORD>((p.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
        HRESULT hr = CoCreateInstance(CLSID_Unregistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                      reinterpret_cast<void**>(&u));
        EXPECT_TRUE(FAILED(hr)) << cs.path;
        // Zero is S_OK, which the check above has ruled out, so it is free to mean that no
        // particular error is required.
        if (cs.expected) {
            EXPECT_EQ(hr, cs.expected) << cs.path;
        }
        EXPECT_EQ(u, nullptr);
    }

    auto r = RegSvr("'" + (m_dir / "junk.so") + "' '" + (m_dir / "missing.so") + "'");
    // Two modules fail and the exit code is still 1: it is a flag, not a count.
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("cannot load"), std::string::npos) << r.output;
}

TEST_F(ComRuntime, CreationNeedsInitialisationOnTheThread)
{
    struct Result {
        HRESULT create, wait;
    } res{};
    // Manual reset and signalled from the start, so the wait in the thread succeeds at once and
    // never nears its 1000 ms limit.
    HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    struct Ctx {
        Result* r;
        HANDLE ev;
    } ctx{&res, ev};
    // The lambda captures nothing because it must convert to a plain function pointer; its state
    // travels through ctx.
    HANDLE t = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, 0,
        [](void* p) -> unsigned {
            auto* c = static_cast<Ctx*>(p);
            IUnknown* u = nullptr;
            // A built-in class needs no registry entry, which leaves the missing initialisation as
            // the reason for failure.
            c->r->create = CoCreateInstance(CLSID_Builtin, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                            reinterpret_cast<void**>(&u));
            DWORD index;
            c->r->wait = CoWaitForMultipleHandles(0, 1000, 1, &c->ev, &index); // waits need no initialisation
            return 0;
        },
        &ctx, 0, nullptr));
    // The thread uses ctx and res on this stack, so it must have ended before they are read or the
    // event is closed.
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(ev);
    EXPECT_EQ(res.create, CO_E_NOTINITIALIZED);
    EXPECT_EQ(res.wait, S_OK);
    // SetUp has initialised this thread already, hence S_FALSE. That call still counts and needs
    // its own CoUninitialize, leaving the last one to TearDown.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE); // counted per thread
    CoUninitialize();
}

// Nothing is registered in this test, so both creation and the class object have to come from the
// built-in entry.
TEST_F(ComRuntime, BuiltinClassesComeFirst)
{
    IPersist* p = nullptr;
    ASSERT_EQ(
        CoCreateInstance(CLSID_Builtin, nullptr, CLSCTX_INPROC_SERVER, IID_IPersist, reinterpret_cast<void**>(&p)),
        S_OK);
    CLSID got;
    p->GetClassID(&got);
    EXPECT_EQ(got, CLSID_Builtin);
    p->Release();
    IClassFactory* f = nullptr;
    ASSERT_EQ(
        CoGetClassObject(CLSID_Builtin, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&f)),
        S_OK);
    IUnknown* u = nullptr;
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&u)), S_OK);
    u->Release();
    f->Release();
    EXPECT_EQ(QevPlatform::FindBuiltinClass(CLSID_Unregistered), nullptr);
}

TEST(ComText, GuidStringsRoundTrip)
{
    wchar_t buf[39];
    // 32 digits, 4 hyphens and 2 braces make 38 characters; the terminator makes 39, and the
    // returned length includes it.
    EXPECT_EQ(StringFromGUID2(CLSID_QevTestObject, buf, 39), 39);
    EXPECT_EQ(std::wstring(buf), L"{6A1F0C2E-93B4-4D7A-8E51-2C9D7B3F4A10}");
    // A buffer one character short gives 0 rather than a cut string.
    EXPECT_EQ(StringFromGUID2(CLSID_QevTestObject, buf, 38), 0);
    CLSID c;
    EXPECT_EQ(CLSIDFromString(L"{6a1f0c2e-93b4-4d7a-8e51-2c9d7b3f4a10}", &c), S_OK);
    EXPECT_EQ(c, CLSID_QevTestObject);
    // In turn: a last group one digit short, no closing brace, a plus sign for the first hyphen,
    // and letters that are not hexadecimal.
    for (const wchar_t* bad : {L"{6A1F0C2E-93B4-4D7A-8E51-2C9D7B3F4A1}", L"{6A1F0C2E-93B4-4D7A-8E51-2C9D7B3F4A10",
                               L"{6A1F0C2E+93B4-4D7A-8E51-2C9D7B3F4A10}", L"{6A1F0C2E-93B4-4D7A-8E51-2C9D7B3F4AXY}"})
        EXPECT_EQ(CLSIDFromString(bad, &c), CO_E_CLASSSTRING);
}

TEST(ComText, TaskMemory)
{
    // A request for zero bytes still yields a real block, which can then be resized.
    void* p = CoTaskMemAlloc(0);
    EXPECT_NE(p, nullptr);
    p = CoTaskMemRealloc(p, 1000);
    ASSERT_NE(p, nullptr);
    // Writes the whole block, so that all 1000 bytes are really used before it is freed.
    std::memset(p, 1, 1000);
    CoTaskMemFree(p);
    CoTaskMemFree(nullptr);
}
