// Task memory and the text forms of GUIDs.
#include "qev/com.h"

#include <cstdlib>
#include <cwchar>
#include <string>

// Allocates task memory from the C heap and converts GUIDs to and from text. CLSIDFromString tries
// the braced form first and then CLSIDFromProgID, which reads the class's text from the registry
// and parses it with the same ParseBraced. That parser fills its result piece by piece, so both
// callers give it a local and copy it out only on success.
LPVOID CoTaskMemAlloc(SIZE_T cb)
{
    // malloc(0) may return null, which a caller would take for lack of memory.
    return std::malloc(cb ? cb : 1);
}

LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb)
{
    // Size 0 frees an existing block, but with a null pv it allocates one byte. When realloc
    // fails, the old block is still the caller's.
    if (pv && cb == 0) {
        std::free(pv);
        return nullptr;
    }
    return std::realloc(pv, cb ? cb : 1);
}

void CoTaskMemFree(LPVOID pv)
{
    std::free(pv);
}

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax)
{
    // 32 digits, 4 dashes, 2 braces and the terminator. A smaller buffer gets nothing written and
    // a result of 0.
    constexpr int kLength = 39;
    if (!lpsz || cchMax < kLength)
        return 0;
    std::swprintf(lpsz, static_cast<size_t>(cchMax), L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(rguid.Data1), static_cast<unsigned>(rguid.Data2),
                  static_cast<unsigned>(rguid.Data3), rguid.Data4[0], rguid.Data4[1], rguid.Data4[2], rguid.Data4[3],
                  rguid.Data4[4], rguid.Data4[5], rguid.Data4[6], rguid.Data4[7]);
    return kLength;
}

namespace {

// Reads exactly `digits` characters, so "1F" gives 1 * 16 + 15 = 31. A terminator fails like any
// other non-digit.
bool ParseHex(LPCOLESTR s, int digits, std::uint64_t& out)
{
    out = 0;
    for (int i = 0; i < digits; ++i) {
        wchar_t c = s[i];
        int v;
        if (c >= L'0' && c <= L'9')
            v = c - L'0';
        else if (c >= L'a' && c <= L'f')
            v = c - L'a' + 10;
        else if (c >= L'A' && c <= L'F')
            v = c - L'A' + 10;
        else
            return false;
        out = out * 16 + static_cast<std::uint64_t>(v);
    }
    return true;
}

// The braced registry form, letters of either case.
bool ParseBraced(LPCOLESTR s, GUID& g)
{
    // The length is tested first, which keeps every fixed index below inside the string.
    if (std::wcslen(s) != 38 || s[0] != L'{' || s[37] != L'}' || s[9] != L'-' || s[14] != L'-' || s[19] != L'-' ||
        s[24] != L'-')
        return false;
    std::uint64_t v;
    if (!ParseHex(s + 1, 8, v))
        return false;
    g.Data1 = static_cast<DWORD>(v);
    if (!ParseHex(s + 10, 4, v))
        return false;
    g.Data2 = static_cast<WORD>(v);
    if (!ParseHex(s + 15, 4, v))
        return false;
    g.Data3 = static_cast<WORD>(v);
    // Two digits per byte; the jump from 22 to 25 steps over the dash at 24.
    static const int kOffsets[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ParseHex(s + kOffsets[i], 2, v))
            return false;
        g.Data4[i] = static_cast<BYTE>(v);
    }
    return true;
}

} // namespace

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid)
{
    if (!pclsid)
        return E_INVALIDARG;
    *pclsid = GUID_NULL;
    if (!lpsz)
        return S_OK; // the platform reads a null string as the null class
    GUID g;
    if (ParseBraced(lpsz, g)) {
        *pclsid = g;
        return S_OK;
    }
    // As on the platform, a string that is not braced may be a ProgID.
    if (lpsz[0] != L'{' && lpsz[0] != 0 && SUCCEEDED(CLSIDFromProgID(lpsz, &g))) {
        *pclsid = g;
        return S_OK;
    }
    // A failed ProgID lookup also ends here, whatever its own code was, with the output left as
    // GUID_NULL.
    return CO_E_CLASSSTRING;
}

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid)
{
    if (!lpszProgID || !lpclsid)
        return E_INVALIDARG;
    *lpclsid = GUID_NULL;
    if (!*lpszProgID)
        return CO_E_CLASSSTRING;
    std::wstring key = std::wstring(lpszProgID) + L"\\CLSID";
    HKEY h;
    LSTATUS r = RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &h);
    // A missing key means an unknown name, while other registry errors keep their own code.
    if (r == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND))
        return CO_E_CLASSSTRING;
    if (r != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(static_cast<DWORD>(r));
    wchar_t buf[64] = {};
    // One character is held back so that the zeroed buffer stays terminated even if the stored
    // string is not. A longer value makes the query fail.
    DWORD cb = sizeof(buf) - sizeof(wchar_t);
    DWORD type = 0;
    r = RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb);
    RegCloseKey(h);
    GUID g;
    if (r != ERROR_SUCCESS || type != REG_SZ || !ParseBraced(buf, g))
        return CO_E_CLASSSTRING;
    *lpclsid = g;
    return S_OK;
}
