/*
 * Writes and removes the registry entries through which COM finds a filter class and DirectShow
 * finds the source filter for a file extension. RegisterServer fills the class key first and then
 * the ProgID keys that point back to it; UnregisterServer reads the ProgID names from the class
 * key before deleting it. The extension functions work on entries under one shared key, and
 * removal checks that the entry still names the given class. Win32 status codes become HRESULTs on
 * the way out, and Key closes each opened handle on every return path.
 */
#include "common/comreg.h"

#include <vector>

#include "common/qevassert.h"

namespace ComReg {
namespace {

// An open registry key, closed when it goes.
class Key {
public:
    Key() = default;
    ~Key()
    {
        // A failed open leaves the handle null, and then there is nothing to close.
        if (m_h)
            RegCloseKey(m_h);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    HKEY Get() const { return m_h; }
    // Gives out the bare slot without closing a handle already in it, so a Key is to be filled
    // only once.
    HKEY* operator&() { return &m_h; }

private:
    HKEY m_h = nullptr;
};

// ERROR_SUCCESS becomes S_OK, so callers can pass on any status without testing it first.
HRESULT FromWin32(LSTATUS status)
{
    return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

std::wstring GuidString(const GUID& guid)
{
    wchar_t buf[guid_buflen];
    const int n = StringFromGUID2(guid, buf, guid_buflen);
    // The returned count includes the terminator: 38 characters of braces, digits and hyphens plus
    // one make 39, and the buffer is filled exactly.
    QEV_ASSERT(n == guid_buflen);
    return buf;
}

HRESULT SetString(HKEY key, const wchar_t* valueName, const std::wstring& value)
{
    // The registry counts a string's size in bytes with its terminator: "Both" is (4 + 1) * 2 =
    // 10.
    const DWORD cb = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    return FromWin32(RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), cb));
}

// Opens the key if it already exists, so registering again overwrites the values it sets and
// leaves others in place.
HRESULT CreateKey(HKEY parent, const std::wstring& name, REGSAM access, Key& key)
{
    return FromWin32(
        RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key, nullptr));
}

// Creates parent\name, with value as its default value when given.
HRESULT CreateSubkey(HKEY parent, const wchar_t* name, const wchar_t* value)
{
    Key key;
    HRESULT hr = CreateKey(parent, name, KEY_ALL_ACCESS, key);
    if (SUCCEEDED(hr) && value)
        hr = SetString(key.Get(), nullptr, value);
    return hr;
}

// Reads a REG_SZ value.
HRESULT QueryString(HKEY key, const wchar_t* valueName, std::wstring& value)
{
    value.clear();
    DWORD type = 0;
    DWORD cb = 0;
    // The first call fetches only the type and the size in bytes; the second reads the data.
    // Should the value grow in between, the second call fails and its error is returned.
    LSTATUS status = RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &cb);
    if (status != ERROR_SUCCESS)
        return FromWin32(status);
    if (type != REG_SZ)
        return HRESULT_FROM_WIN32(ERROR_BADKEY);
    // One element more than the data needs, because a stored string may lack its terminator. For
    // 10 bytes this makes 6 elements, and the last is set to zero after the read.
    std::vector<wchar_t> buf(cb / sizeof(wchar_t) + 1, L'\0');
    cb = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    status = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &cb);
    if (status != ERROR_SUCCESS)
        return FromWin32(status);
    buf.back() = L'\0';
    value = buf.data();
    return S_OK;
}

// Writes the key of a ProgID: its name, its class and, for the version-independent one, the
// current versioned ProgID.
HRESULT RegisterProgID(const wchar_t* progID, const wchar_t* name, const std::wstring& clsidString, bool insertable,
                       const wchar_t* curVer)
{
    Key key;
    // Each step runs only if all before it succeeded, so hr ends up as the first failure.
    HRESULT hr = CreateKey(HKEY_CLASSES_ROOT, progID, KEY_ALL_ACCESS, key);
    if (SUCCEEDED(hr) && name)
        hr = SetString(key.Get(), nullptr, name);
    if (SUCCEEDED(hr))
        hr = CreateSubkey(key.Get(), L"CLSID", clsidString.c_str());
    if (SUCCEEDED(hr) && insertable)
        hr = CreateSubkey(key.Get(), L"Insertable", nullptr);
    if (SUCCEEDED(hr) && curVer)
        hr = CreateSubkey(key.Get(), L"CurVer", curVer);
    return hr;
}

// Deletes the ProgID key named by the default value of the class key's subkey. A subkey or
// value that is not there leaves nothing to do.
HRESULT DeleteNamedProgID(HKEY classKey, const wchar_t* subkey)
{
    Key key;
    if (RegOpenKeyExW(classKey, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return S_OK;
    std::wstring progID;
    // An empty name would name the hive's root.
    if (FAILED(QueryString(key.Get(), nullptr, progID)) || progID.empty())
        return S_OK;
    // Deletes the key with everything below it. A ProgID that is already gone counts as deleted,
    // so unregistering twice does not fail.
    const LSTATUS status = SHDeleteKeyW(HKEY_CLASSES_ROOT, progID.c_str());
    return status == ERROR_SUCCESS || status == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND) ? S_OK : FromWin32(status);
}

const wchar_t* const kExtensionsKey = L"Media Type\\Extensions";

} // namespace

// The needed length is not known beforehand, so the buffer doubles until the path fits.
HRESULT GetModuleFilename(HINSTANCE hinst, std::wstring& path)
{
    std::vector<wchar_t> buf(256);
    for (;;) {
        const DWORD n = GetModuleFileNameW(static_cast<HMODULE>(hinst), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            path.clear();
            return HRESULT_FROM_WIN32(GetLastError());
        }
        // A cut-off path yields the full buffer size, while one that fits yields its length
        // without the terminator. With 256 elements, 255 characters fit, but a result of 256 means
        // another try with 512.
        if (n < buf.size()) {
            path.assign(buf.data(), n);
            return S_OK;
        }
        buf.resize(buf.size() * 2);
    }
}

// Null strings, GUID_NULL, a threadingModel of -1 and a toolboxBitmap of 0 or less each skip their
// entry. The first failure ends the work and is returned; what was written before it stays.
HRESULT RegisterServer(const CLSID& clsid, const wchar_t* name, const wchar_t* serverPath,
                       const wchar_t* versionIndependentProgID, const wchar_t* progID, bool insertable, bool control,
                       int threadingModel, const GUID& typelib, const wchar_t* version, int toolboxBitmap)
{
    const std::wstring clsidString = GuidString(clsid);

    Key classKey;
    HRESULT hr = CreateKey(HKEY_CLASSES_ROOT, L"CLSID\\" + clsidString, KEY_ALL_ACCESS, classKey);
    if (FAILED(hr))
        return hr;
    const HKEY k = classKey.Get();
    if (name && FAILED(hr = SetString(k, nullptr, name)))
        return hr;
    if (insertable && FAILED(hr = CreateSubkey(k, L"Insertable", nullptr)))
        return hr;
    if (control && FAILED(hr = CreateSubkey(k, L"Control", nullptr)))
        return hr;
    // The class key gets its ProgID names before the ProgID keys themselves are made below. After
    // a failure in between, UnregisterServer can still find those keys by name.
    if (versionIndependentProgID && FAILED(hr = CreateSubkey(k, L"VersionIndependentProgID", versionIndependentProgID)))
        return hr;
    if (progID && FAILED(hr = CreateSubkey(k, L"ProgID", progID)))
        return hr;
    if (serverPath) {
        Key inproc;
        if (FAILED(hr = CreateKey(k, L"InprocServer32", KEY_ALL_ACCESS, inproc)))
            return hr;
        if (FAILED(hr = SetString(inproc.Get(), nullptr, serverPath)))
            return hr;
        // Indexed by threadingModel: 0 is Apartment, 1 is Free and 2 is Both.
        static const wchar_t* const models[] = {L"Apartment", L"Free", L"Both"};
        if (threadingModel != -1) {
            QEV_ASSERT(threadingModel >= 0 && threadingModel <= 2);
            if (FAILED(hr = SetString(inproc.Get(), L"ThreadingModel", models[threadingModel])))
                return hr;
        }
    }
    if (typelib != GUID_NULL && FAILED(hr = CreateSubkey(k, L"TypeLib", GuidString(typelib).c_str())))
        return hr;
    if (version && FAILED(hr = CreateSubkey(k, L"Version", version)))
        return hr;
    // The value joins the module path and the resource number: path C:\x.ocx with bitmap 101 gives
    // "C:\x.ocx, 101".
    if (toolboxBitmap > 0 && serverPath) {
        const std::wstring value = std::wstring(serverPath) + L", " + std::to_wstring(toolboxBitmap);
        if (FAILED(hr = CreateSubkey(k, L"ToolBoxBitmap32", value.c_str())))
            return hr;
    }

    // Only the version-independent ProgID gets a CurVer entry, naming progID.
    if (versionIndependentProgID &&
        FAILED(hr = RegisterProgID(versionIndependentProgID, name, clsidString, insertable, progID)))
        return hr;
    if (progID && FAILED(hr = RegisterProgID(progID, name, clsidString, insertable, nullptr)))
        return hr;
    return S_OK;
}

HRESULT UnregisterServer(const CLSID& clsid)
{
    const std::wstring classPath = L"CLSID\\" + GuidString(clsid);

    // A failure does not stop the removal: the remaining steps still run, and the first error is
    // the one returned.
    HRESULT result = S_OK;
    {
        // The scope closes the class key before that key is deleted below.
        Key classKey;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, classPath.c_str(), 0, KEY_READ, &classKey) != ERROR_SUCCESS)
            return S_OK; // nothing registered
        HRESULT hr = DeleteNamedProgID(classKey.Get(), L"VersionIndependentProgID");
        if (FAILED(hr))
            result = hr;
        hr = DeleteNamedProgID(classKey.Get(), L"ProgID");
        if (FAILED(hr) && SUCCEEDED(result))
            result = hr;
    }
    const LSTATUS status = SHDeleteKeyW(HKEY_CLASSES_ROOT, classPath.c_str());
    if (status != ERROR_SUCCESS && status != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND) && SUCCEEDED(result))
        result = FromWin32(status);
    return result;
}

HRESULT RegisterExtension(const wchar_t* ext, const CLSID& clsid, const GUID& majortype, const GUID& subtype)
{
    Key extensions;
    // Opens the shared key without creating it, so registration fails on a system where it does
    // not exist.
    LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, kExtensionsKey, 0, KEY_CREATE_SUB_KEY, &extensions);
    if (status != ERROR_SUCCESS)
        return FromWin32(status);
    Key key;
    HRESULT hr = CreateKey(extensions.Get(), ext, KEY_SET_VALUE, key);
    if (FAILED(hr))
        return hr;
    if (FAILED(hr = SetString(key.Get(), L"Source Filter", GuidString(clsid))))
        return hr;
    if (majortype != GUID_NULL && FAILED(hr = SetString(key.Get(), L"Media Type", GuidString(majortype))))
        return hr;
    if (subtype != GUID_NULL && FAILED(hr = SetString(key.Get(), L"Subtype", GuidString(subtype))))
        return hr;
    return S_OK;
}

// Removes the extension's entry only while it names clsid, so an entry taken over by another
// filter survives. S_FALSE, which still passes SUCCEEDED, means that nothing was removed.
HRESULT UnregisterExtension(const wchar_t* ext, const CLSID& clsid)
{
    constexpr auto notFound = static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    Key extensions;
    LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, kExtensionsKey, 0, KEY_ALL_ACCESS, &extensions);
    if (status == notFound)
        return S_FALSE;
    if (status != ERROR_SUCCESS)
        return FromWin32(status);

    std::wstring source;
    {
        Key key;
        status = RegOpenKeyExW(extensions.Get(), ext, 0, KEY_QUERY_VALUE, &key);
        if (status == notFound)
            return S_FALSE;
        if (status != ERROR_SUCCESS)
            return FromWin32(status);
        // Copied out so that the entry's handle is closed before the entry is deleted.
        const HRESULT hr = QueryString(key.Get(), L"Source Filter", source);
        // An entry without a source filter names no filter, so it is not ours to remove.
        if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
            return S_FALSE;
        if (FAILED(hr))
            return hr;
    }

    // A value that does not parse names some other filter, as far as we can tell.
    CLSID named;
    if (FAILED(CLSIDFromString(source.c_str(), &named)) || named != clsid)
        return S_FALSE;
    // Unlike SHDeleteKeyW this does not descend: an entry that has subkeys is not deleted, and the
    // error is returned.
    status = RegDeleteKeyW(extensions.Get(), ext);
    return status == ERROR_SUCCESS ? S_OK : FromWin32(status);
}

} // namespace ComReg
