// ComReg against a registry file of the test's own: the class and ProgID keys written and
// removed again, the file-extension entry and its take-over by another filter, module paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "common/comreg.h"
#include "qev/dshow.h"
#include "testsupport.h"

namespace {

// Initialising this variable registers the environment before the tests run, so its set-up comes
// before the first of them. Gtest takes ownership of the object, which is why nothing here deletes
// it.
const auto* const s_registry = ::testing::AddGlobalTestEnvironment(new QevTest::PrivateRegistry);

// {6F981457-DF6A-4C46-9623-6D9B881CBDA5}
constexpr CLSID kClsid = {0x6F981457, 0xDF6A, 0x4C46, {0x96, 0x23, 0x6D, 0x9B, 0x88, 0x1C, 0xBD, 0xA5}};
// Differs from kClsid in the last byte alone, A6 instead of A5, so a comparison that stopped short
// would mix the two up.
constexpr CLSID kOther = {0x6F981457, 0xDF6A, 0x4C46, {0x96, 0x23, 0x6D, 0x9B, 0x88, 0x1C, 0xBD, 0xA6}};
// Written out by hand and not derived from kClsid, so the tests also check the text form that
// ComReg produces: upper case, in braces.
const wchar_t* const kClassKey = L"CLSID\\{6F981457-DF6A-4C46-9623-6D9B881CBDA5}";

bool KeyExists(const std::wstring& path)
{
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

// The REG_SZ value of path (default value for a null name); "<missing>" when there is none.
std::wstring Value(const std::wstring& path, const wchar_t* name = nullptr)
{
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return L"<missing>";
    wchar_t buf[512] = {};
    // The size passed in leaves out the last character of the zeroed buffer, so a value stored
    // without its terminator still ends in a zero.
    DWORD cb = sizeof buf - sizeof(wchar_t);
    DWORD type = 0;
    const LSTATUS s = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb);
    RegCloseKey(h);
    // A value of another type, or one too long for the buffer, is reported as missing too.
    if (s != ERROR_SUCCESS || type != REG_SZ)
        return L"<missing>";
    return buf;
}

// Creates the key when it doesn't exist yet, so tests can also plant entries that ComReg didn't
// write. A null name sets the default value.
void SetValue(const std::wstring& path, const wchar_t* name, const std::wstring& value)
{
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &h, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminator: a one-letter value passes two characters'
    // worth.
    ASSERT_EQ(RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(h);
}

std::wstring ClassPath(const wchar_t* sub = nullptr)
{
    return sub ? std::wstring(kClassKey) + L"\\" + sub : kClassKey;
}

// Registers with both ProgIDs and threading model 2, which is written as "Both". The remaining
// arguments switch the optional parts off: no Insertable or Control key, no type library, no
// version and no toolbox bitmap.
HRESULT RegisterTypical(const wchar_t* path = L"/opt/qev/Probe.so")
{
    return ComReg::RegisterServer(kClsid, L"Qev Probe", path, L"Qev.Probe", L"Qev.Probe.1", false, false, 2, GUID_NULL,
                                  nullptr, 0);
}

class ComRegTest : public ::testing::Test {
protected:
    // Runs after each test, also when an assertion ended it early, so the next one starts without
    // these keys. Unregistering a class that isn't there succeeds, so a test may already have done
    // it.
    void TearDown() override
    {
        ComReg::UnregisterServer(kClsid);
        SHDeleteKeyW(HKEY_CLASSES_ROOT, L"Media Type\\Extensions\\.qevtest");
    }
};

TEST_F(ComRegTest, RegisterServerWritesClassAndProgIDKeys)
{
    ASSERT_EQ(RegisterTypical(), S_OK);
    EXPECT_EQ(Value(ClassPath()), L"Qev Probe");
    EXPECT_EQ(Value(ClassPath(L"InprocServer32")), L"/opt/qev/Probe.so");
    EXPECT_EQ(Value(ClassPath(L"InprocServer32"), L"ThreadingModel"), L"Both");
    EXPECT_EQ(Value(ClassPath(L"VersionIndependentProgID")), L"Qev.Probe");
    EXPECT_EQ(Value(ClassPath(L"ProgID")), L"Qev.Probe.1");
    EXPECT_EQ(Value(L"Qev.Probe"), L"Qev Probe");
    EXPECT_EQ(Value(L"Qev.Probe\\CLSID"), L"{6F981457-DF6A-4C46-9623-6D9B881CBDA5}");
    // CurVer leads from the version-independent name to the current one, so it belongs under the
    // first ProgID and must be absent from the versioned one.
    EXPECT_EQ(Value(L"Qev.Probe\\CurVer"), L"Qev.Probe.1");
    EXPECT_EQ(Value(L"Qev.Probe.1\\CLSID"), L"{6F981457-DF6A-4C46-9623-6D9B881CBDA5}");
    EXPECT_FALSE(KeyExists(L"Qev.Probe.1\\CurVer"));
    for (const wchar_t* absent : {L"Insertable", L"Control", L"TypeLib", L"Version", L"ToolBoxBitmap32"})
        EXPECT_FALSE(KeyExists(ClassPath(absent))) << absent;

    // The runtime finds the class through the ProgIDs just written.
    CLSID found = {};
    ASSERT_EQ(CLSIDFromProgID(L"Qev.Probe", &found), S_OK);
    EXPECT_EQ(found, kClsid);
    // The lower-case spelling has to find the same key.
    ASSERT_EQ(CLSIDFromProgID(L"qev.probe.1", &found), S_OK);
    EXPECT_EQ(found, kClsid);
}

TEST_F(ComRegTest, OptionalEntriesAppearOnlyWhenAskedFor)
{
    const GUID typelib = kOther;
    // Without a name the class key gets no default value. Threading model 0 becomes "Apartment",
    // and bitmap number 3 is written behind the module path as "/m.so, 3".
    ASSERT_EQ(ComReg::RegisterServer(kClsid, nullptr, L"/m.so", nullptr, nullptr, true, true, 0, typelib, L"1.0", 3),
              S_OK);
    EXPECT_EQ(Value(ClassPath()), L"<missing>");
    EXPECT_TRUE(KeyExists(ClassPath(L"Insertable")));
    EXPECT_TRUE(KeyExists(ClassPath(L"Control")));
    EXPECT_EQ(Value(ClassPath(L"InprocServer32"), L"ThreadingModel"), L"Apartment");
    EXPECT_EQ(Value(ClassPath(L"TypeLib")), L"{6F981457-DF6A-4C46-9623-6D9B881CBDA6}");
    EXPECT_EQ(Value(ClassPath(L"Version")), L"1.0");
    EXPECT_EQ(Value(ClassPath(L"ToolBoxBitmap32")), L"/m.so, 3");
    EXPECT_FALSE(KeyExists(ClassPath(L"ProgID")));
    EXPECT_FALSE(KeyExists(ClassPath(L"VersionIndependentProgID")));

    struct Case {
        int model;
        const wchar_t* value;
    } models[] = {{1, L"Free"}, {2, L"Both"}, {-1, L"<missing>"}};
    for (const Case& c : models) {
        // Starts each round from nothing. For model -1 the value must be absent, and a "Both" left
        // over from the round before would spoil that check.
        ASSERT_EQ(ComReg::UnregisterServer(kClsid), S_OK);
        ASSERT_EQ(ComReg::RegisterServer(kClsid, L"n", L"/m.so", nullptr, nullptr, false, false, c.model, GUID_NULL,
                                         nullptr, 0),
                  S_OK);
        EXPECT_EQ(Value(ClassPath(L"InprocServer32"), L"ThreadingModel"), c.value);
    }
    // No server path: no InprocServer32 and no bitmap.
    ASSERT_EQ(ComReg::UnregisterServer(kClsid), S_OK);
    // Bitmap number 5 is given, but its entry needs the module path in front, so without a path it
    // is left out as well.
    ASSERT_EQ(ComReg::RegisterServer(kClsid, L"n", nullptr, nullptr, nullptr, false, false, 2, GUID_NULL, nullptr, 5),
              S_OK);
    EXPECT_FALSE(KeyExists(ClassPath(L"InprocServer32")));
    EXPECT_FALSE(KeyExists(ClassPath(L"ToolBoxBitmap32")));
}

TEST_F(ComRegTest, UnregisterServerRemovesEveryKeyAndCanBeRepeated)
{
    ASSERT_EQ(RegisterTypical(), S_OK);
    // A neighbouring key that the class doesn't name; it has to survive the removal.
    SetValue(L"Qev.Unrelated", nullptr, L"stays");
    ASSERT_EQ(ComReg::UnregisterServer(kClsid), S_OK);
    for (const wchar_t* gone : {kClassKey, L"Qev.Probe", L"Qev.Probe.1"})
        EXPECT_FALSE(KeyExists(gone)) << gone;
    EXPECT_TRUE(KeyExists(L"CLSID"));
    EXPECT_EQ(Value(L"Qev.Unrelated"), L"stays");
    // With nothing left to remove, the second call still reports success.
    EXPECT_EQ(ComReg::UnregisterServer(kClsid), S_OK);
    CLSID found;
    EXPECT_NE(CLSIDFromProgID(L"Qev.Probe", &found), S_OK);
    // TearDown doesn't know this key, so the test removes it itself.
    SHDeleteKeyW(HKEY_CLASSES_ROOT, L"Qev.Unrelated");
}

TEST_F(ComRegTest, UnregisterServerGoesOnWhenAProgIDKeyIsAlreadyGone)
{
    ASSERT_EQ(RegisterTypical(), S_OK);
    // Removing one ProgID key beforehand makes UnregisterServer run into a missing key partway
    // through its work.
    ASSERT_EQ(SHDeleteKeyW(HKEY_CLASSES_ROOT, L"Qev.Probe"), ERROR_SUCCESS);
    // A class key naming an empty ProgID must not take the hive's root with it.
    SetValue(ClassPath(L"ProgID"), nullptr, L"");
    // The ProgID keys to delete are found through the names stored in the class key. One of those
    // is now empty and the other names a key already gone, yet the call has to succeed and remove
    // the class key.
    EXPECT_EQ(ComReg::UnregisterServer(kClsid), S_OK);
    EXPECT_FALSE(KeyExists(kClassKey));
    EXPECT_TRUE(KeyExists(L"Qev.Probe.1")) << "no longer named by the class key";
    EXPECT_TRUE(KeyExists(L"CLSID"));
    EXPECT_TRUE(KeyExists(L"Media Type\\Extensions"));
    // Unregistering could no longer find this key, and TearDown can't either, because the class
    // key that named it is gone.
    SHDeleteKeyW(HKEY_CLASSES_ROOT, L"Qev.Probe.1");
}

TEST_F(ComRegTest, RegisteringAgainAfterUnregisterLeavesOneCleanSet)
{
    ASSERT_EQ(RegisterTypical(L"/old/path.so"), S_OK);
    ASSERT_EQ(ComReg::UnregisterServer(kClsid), S_OK);
    ASSERT_EQ(RegisterTypical(L"/new/path.so"), S_OK);
    // Just the second path may be left; the first registration used a different one.
    EXPECT_EQ(Value(ClassPath(L"InprocServer32")), L"/new/path.so");
}

TEST_F(ComRegTest, ExtensionEntryIsRemovedOnlyWhileItNamesTheFilter)
{
    const std::wstring key = L"Media Type\\Extensions\\.qevtest";
    // S_FALSE means that nothing was removed, which is not treated as a failure.
    EXPECT_EQ(ComReg::UnregisterExtension(L".qevtest", kClsid), S_FALSE); // none yet

    ASSERT_EQ(ComReg::RegisterExtension(L".qevtest", kClsid, GUID_NULL, GUID_NULL), S_OK);
    EXPECT_EQ(Value(key, L"Source Filter"), L"{6F981457-DF6A-4C46-9623-6D9B881CBDA5}");
    // A null GUID for type or subtype writes no value at all, not a GUID made of zeros.
    EXPECT_EQ(Value(key, L"Media Type"), L"<missing>");
    EXPECT_EQ(Value(key, L"Subtype"), L"<missing>");
    EXPECT_EQ(ComReg::UnregisterExtension(L".qevtest", kClsid), S_OK);
    EXPECT_FALSE(KeyExists(key));
    EXPECT_EQ(ComReg::UnregisterExtension(L".qevtest", kClsid), S_FALSE);

    // kOther serves here just as a recognisable subtype; the source filter is still kClsid.
    ASSERT_EQ(ComReg::RegisterExtension(L".qevtest", kClsid, MEDIATYPE_Stream, kOther), S_OK);
    EXPECT_EQ(Value(key, L"Media Type"), L"{E436EB83-524F-11CE-9F53-0020AF0BA770}");
    EXPECT_EQ(Value(key, L"Subtype"), L"{6F981457-DF6A-4C46-9623-6D9B881CBDA6}");

    // Another filter takes the extension over: its entry stays.
    ASSERT_EQ(ComReg::RegisterExtension(L".qevtest", kOther, GUID_NULL, GUID_NULL), S_OK);
    // The entry now names kOther, so a request made on behalf of kClsid leaves it alone.
    EXPECT_EQ(ComReg::UnregisterExtension(L".qevtest", kClsid), S_FALSE);
    EXPECT_EQ(Value(key, L"Source Filter"), L"{6F981457-DF6A-4C46-9623-6D9B881CBDA6}");

    // So does an entry whose source filter is not a class identifier at all, or is missing.
    SetValue(key, L"Source Filter", L"not a guid");
    EXPECT_EQ(ComReg::UnregisterExtension(L".qevtest", kClsid), S_FALSE);
    EXPECT_TRUE(KeyExists(key));
    // The key is deleted and then made again with an unrelated value, which gives an entry that
    // has no source filter.
    ASSERT_EQ(SHDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str()), ERROR_SUCCESS);
    SetValue(key, L"Other", L"x");
    EXPECT_EQ(ComReg::UnregisterExtension(L".qevtest", kClsid), S_FALSE);
    EXPECT_TRUE(KeyExists(key));

    // Key names compare without regard to case.
    SetValue(key, L"Source Filter", L"{6f981457-df6a-4c46-9623-6d9b881cbda5}");
    // Case is ignored twice: the extension is passed in upper case, and the stored identifier is
    // in lower case.
    EXPECT_EQ(ComReg::UnregisterExtension(L".QEVTEST", kClsid), S_OK);
    EXPECT_FALSE(KeyExists(key));
}

TEST(ComRegModule, GetModuleFilenameGivesTheFullPath)
{
    std::wstring path;
    // A null module stands for the running program.
    ASSERT_EQ(ComReg::GetModuleFilename(nullptr, path), S_OK);
    // On Linux this link leads to the running executable; resolving it gives a full path that
    // doesn't depend on the code under test.
    const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
    EXPECT_EQ(std::filesystem::path(path), self);

    // A loaded module: the platform library itself.
    const std::wstring lib = (std::filesystem::path(QevTest::BinDir()) / "libqevplatform.so").wstring();
    HMODULE h = LoadLibraryW(lib.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ComReg::GetModuleFilename(h, path), S_OK);
    // The expected path is resolved first, so the returned name has to be the real location with
    // no links or dot segments left in it.
    EXPECT_EQ(std::filesystem::path(path), std::filesystem::canonical(lib));
    // Balances the LoadLibraryW above.
    FreeLibrary(h);
}

} // namespace
