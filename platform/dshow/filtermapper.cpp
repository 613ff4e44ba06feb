// The filter mapper over the registry.
//
// Layout: HKEY_CLASSES_ROOT\CLSID\{category}\Instance\{instance} holds FriendlyName (REG_SZ),
// CLSID (REG_SZ) and FilterData (REG_BINARY): DWORD layout version (1), DWORD merit, DWORD pin
// count, then per pin DWORD flags (1 rendered, 2 output, 4 zero, 8 many), DWORD type count and
// that many {major, minor} GUID pairs. Pin names and connects-to hints are not kept: nothing
// matches on them.
#include "dshow/filtermapper.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "com/builtin.h"
#include "com/comobject.h"
#include "dshow/comref.h"
#include "dshow/enums.h"
#include "qev/dshowext.h"

namespace QevPlatform {
namespace {

// Turns filter registrations into registry values and back, and answers searches over them.
// Registration packs the merit, pins and media types into one byte block and writes it beside the
// name and class id. Enumeration opens each instance key, parses that block into a RegFilter,
// tests its merit and pins against the request, sorts the survivors and wraps each in a moniker
// that can create the filter. The writer and the parser share no description of the layout, so a
// change to one needs the same change in the other and a new version number. No state is cached:
// each search reads the registry afresh.
constexpr DWORD kLayoutVersion = 1;
// These bits are stored in the registry, so renumbering them would change the meaning of entries
// already written. Only the rendered and output bits take part in matching.
constexpr DWORD kPinRendered = 1, kPinOutput = 2, kPinZero = 4, kPinMany = 8;

// One pin as stored. An empty type list matches only a request that names no types.
struct RegPin {
    DWORD flags = 0;
    std::vector<std::pair<GUID, GUID>> types;
};

// Decoded form of one instance key, filled either from the registry by ReadFilter or from the
// caller's structures by RegisterFilter, then moved into a FilterMoniker.
struct RegFilter {
    CLSID clsid = GUID_NULL;
    std::wstring name;
    DWORD merit = 0;
    std::vector<RegPin> pins;
};

std::wstring GuidText(REFGUID g)
{
    // The text form is 38 characters with braces and hyphens plus the terminator, so 40 is enough
    // and the call cannot run short.
    wchar_t buf[40];
    StringFromGUID2(g, buf, 40);
    return buf;
}

// Registering and unregistering both build their path here, so the same category and instance name
// lead to the same key. A null category means the legacy filter category, the one
// EnumMatchingFilters searches.
std::wstring InstanceKey(const CLSID* category, const std::wstring& instance)
{
    return L"CLSID\\" + GuidText(category ? *category : CLSID_LegacyAmFilterCategory) + L"\\Instance\\" + instance;
}

// Appends the value lowest byte first, whatever the host order: 0x00600000 becomes 00 00 60 00.
// ParseFilterData reassembles it in the same order.
void PutDword(std::vector<BYTE>& b, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// Appends 16 bytes in memory layout. A null pointer is stored as GUID_NULL, which a search that is
// not exact treats as a wildcard.
void PutGuid(std::vector<BYTE>& b, const GUID* g)
{
    GUID v = g ? *g : GUID_NULL;
    const BYTE* p = reinterpret_cast<const BYTE*>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

// Reads FilterData; false for a value that is not in our layout or is cut short.
bool ParseFilterData(const std::vector<BYTE>& b, RegFilter& f)
{
    size_t pos = 0;
    auto dword = [&](DWORD& v) {
        // pos never passes the end of the block, so this subtraction cannot wrap around.
        if (b.size() - pos < 4)
            return false;
        // Each byte is widened to DWORD before shifting; otherwise a high byte of 0x80 or more
        // would be shifted into the sign bit of an int.
        v = static_cast<DWORD>(b[pos]) | static_cast<DWORD>(b[pos + 1]) << 8 | static_cast<DWORD>(b[pos + 2]) << 16 |
            static_cast<DWORD>(b[pos + 3]) << 24;
        pos += 4;
        return true;
    };
    DWORD version, pins;
    if (!dword(version) || version != kLayoutVersion || !dword(f.merit) || !dword(pins))
        return false;
    // The pin count needs no check of its own: each pin takes at least 8 bytes, so an inflated
    // count soon runs out of data and fails. A block with one pin and one type pair is 12 + 8 + 32
    // = 52 bytes long.
    for (DWORD i = 0; i < pins; ++i) {
        RegPin pin;
        DWORD n;
        // A type pair is 32 bytes. Dividing the remaining bytes, rather than multiplying n, avoids
        // overflow and lets the copies below run without further checks. With 70 bytes left, n may
        // be at most 2.
        if (!dword(pin.flags) || !dword(n) || n > (b.size() - pos) / 32)
            return false;
        for (DWORD t = 0; t < n; ++t) {
            GUID major, minor;
            std::memcpy(&major, b.data() + pos, 16);
            std::memcpy(&minor, b.data() + pos + 16, 16);
            pos += 32;
            pin.types.emplace_back(major, minor);
        }
        f.pins.push_back(std::move(pin));
    }
    return true;
}

// Asks for the size first, then for the data. Fails when the value is missing or is not REG_SZ,
// leaving out unchanged.
bool ReadString(HKEY key, const wchar_t* value, std::wstring& out)
{
    DWORD type = 0, cb = 0;
    if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS || type != REG_SZ)
        return false;
    // The registry may hold a string without its terminator, so one extra zeroed element
    // guarantees an end. For cb = 10 the buffer has 5 + 1 = 6 characters.
    std::vector<wchar_t> buf(cb / sizeof(wchar_t) + 1, 0);
    cb = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &cb) != ERROR_SUCCESS)
        return false;
    out = buf.data();
    return true;
}

// The class id and FilterData are required. f may be partly filled when this returns false, so the
// caller must then discard it.
bool ReadFilter(HKEY instance, RegFilter& f)
{
    std::wstring clsid;
    if (!ReadString(instance, L"CLSID", clsid) || FAILED(CLSIDFromString(clsid.c_str(), &f.clsid)))
        return false;
    // The result is ignored on purpose: a filter without a readable name is still usable and keeps
    // an empty one.
    ReadString(instance, L"FriendlyName", f.name);
    DWORD type = 0, cb = 0;
    if (RegQueryValueExW(instance, L"FilterData", nullptr, &type, nullptr, &cb) != ERROR_SUCCESS || type != REG_BINARY)
        return false;
    std::vector<BYTE> data(cb);
    if (cb && RegQueryValueExW(instance, L"FilterData", nullptr, &type, data.data(), &cb) != ERROR_SUCCESS)
        return false;
    // The second query reports the bytes actually delivered, so the vector is cut to that before
    // parsing. An empty value fails at the version check.
    data.resize(cb);
    return ParseFilterData(data, f);
}

// GUID_NULL on the asking side matches anything, even in an exact search. GUID_NULL on the
// registered side is a wildcard only when exact is false. For example, a registered {video, NULL}
// meets a request for {video, RGB24} in a loose search but not in an exact one.
bool TypeMatches(const std::pair<GUID, GUID>& reg, const GUID& major, const GUID& minor, bool exact)
{
    auto one = [&](const GUID& r, const GUID& q) { return r == q || q == GUID_NULL || (!exact && r == GUID_NULL); };
    return one(reg.first, major) && one(reg.second, minor);
}

// True when the pin takes one of the `count` {major, minor} pairs; no pairs asked: any pin.
bool PinMatches(const RegPin& pin, DWORD count, const GUID* pairs, bool exact)
{
    // Pairs lie flat in the array, major at 2 * i and minor at 2 * i + 1, so count is the number
    // of pairs and not of GUIDs.
    if (count == 0 || !pairs)
        return true;
    for (const auto& t : pin.types)
        for (DWORD i = 0; i < count; ++i)
            if (TypeMatches(t, pairs[2 * i], pairs[2 * i + 1], exact))
                return true;
    return false;
}

// Holds its own copy of the registration, so name, class and merit stay as they were at creation
// even if the registry changes later.
class FilterMoniker final : public IMoniker, public IQevFilterMoniker {
public:
    explicit FilterMoniker(RegFilter f) : m_f(std::move(f)) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        // Both bases derive from IUnknown, so identity requests must go through the same one each
        // time; COM compares IUnknown pointers to tell objects apart.
        if (riid == IID_IUnknown || riid == IID_IMoniker)
            *ppv = static_cast<IMoniker*>(this);
        else if (riid == IID_IQevFilterMoniker)
            *ppv = static_cast<IQevFilterMoniker*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_cRef); }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The count is kept in a local because the member is gone once the object deletes itself.
        LONG n = InterlockedDecrement(&m_cRef);
        if (n == 0)
            delete this;
        return n;
    }
    STDMETHODIMP BindToObject(void*, IMoniker*, REFIID riidResult, void** ppvResult) override
    {
        if (!ppvResult)
            return E_POINTER;
        // The filter is created only now, so enumerating loads no filter code. The bind context
        // and left moniker are ignored.
        return CoCreateInstance(m_f.clsid, nullptr, CLSCTX_INPROC_SERVER, riidResult, ppvResult);
    }
    STDMETHODIMP GetFriendlyName(LPWSTR* ppName) override
    {
        if (!ppName)
            return E_POINTER;
        // Includes the terminator. The caller owns the string and frees it with CoTaskMemFree.
        size_t bytes = (m_f.name.size() + 1) * sizeof(wchar_t);
        *ppName = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (!*ppName)
            return E_OUTOFMEMORY;
        std::memcpy(*ppName, m_f.name.c_str(), bytes);
        return S_OK;
    }
    STDMETHODIMP GetClassID(CLSID* pClsid) override
    {
        if (!pClsid)
            return E_POINTER;
        *pClsid = m_f.clsid;
        return S_OK;
    }
    STDMETHODIMP GetMerit(DWORD* pMerit) override
    {
        if (!pMerit)
            return E_POINTER;
        *pMerit = m_f.merit;
        return S_OK;
    }

private:
    // Private so that only Release can destroy the object. The count starts at 1, which is the
    // creator's reference.
    ~FilterMoniker() = default;
    LONG volatile m_cRef = 1;
    RegFilter m_f;
};

using MonikerEnum = ComEnum<IEnumMoniker, IMoniker, IID_IEnumMoniker>;

// Wraps a Win32 code as a failure HRESULT: ERROR_FILE_NOT_FOUND (2) becomes 0x80070002.
HRESULT FromLStatus(LSTATUS s)
{
    return s == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(s));
}

class FilterMapper final : public SingleInterfaceObject<FilterMapper, IFilterMapper2, IID_IFilterMapper2> {
public:
    STDMETHODIMP CreateCategory(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) override
    {
        HKEY key = nullptr;
        std::wstring path = L"CLSID\\" + GuidText(clsidCategory);
        LSTATUS s = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                    nullptr, &key, nullptr);
        if (s != ERROR_SUCCESS)
            return FromLStatus(s);
        std::wstring name = Description ? Description : L"";
        s = RegSetValueExW(key, L"FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                           static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
        if (s == ERROR_SUCCESS)
            s = RegSetValueExW(key, L"Merit", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwCategoryMerit),
                               sizeof dwCategoryMerit);
        RegCloseKey(key);
        return FromLStatus(s);
    }

    STDMETHODIMP UnregisterFilter(const CLSID* pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) override
    {
        // A filter registered under its own instance name must be removed with that same name;
        // without one, the class id text is the key name.
        std::wstring path = InstanceKey(pclsidCategory, szInstance ? szInstance : GuidText(Filter));
        return FromLStatus(SHDeleteKeyW(HKEY_CLASSES_ROOT, path.c_str()));
    }

    STDMETHODIMP RegisterFilter(REFCLSID clsidFilter, LPCWSTR Name, IMoniker** ppMoniker, const CLSID* pclsidCategory,
                                LPCOLESTR szInstance, const REGFILTER2* prf2) override
    {
        if (ppMoniker)
            *ppMoniker = nullptr;
        if (!Name || !prf2)
            return E_POINTER;
        // Only version 1 of the caller's structure is accepted, the one whose pins are
        // REGFILTERPINS. A filter with no pins is allowed.
        if (prf2->dwVersion != 1 || (prf2->cPins && !prf2->rgPins))
            return E_INVALIDARG;
        RegFilter f;
        f.clsid = clsidFilter;
        f.name = Name;
        f.merit = prf2->dwMerit;
        // The byte block and the RegFilter are built side by side, so the returned moniker needs
        // no reading back from the registry.
        std::vector<BYTE> data;
        PutDword(data, kLayoutVersion);
        PutDword(data, prf2->dwMerit);
        PutDword(data, prf2->cPins);
        for (ULONG i = 0; i < prf2->cPins; ++i) {
            const REGFILTERPINS& p = prf2->rgPins[i];
            RegPin pin;
            pin.flags = (p.bRendered ? kPinRendered : 0) | (p.bOutput ? kPinOutput : 0) | (p.bZero ? kPinZero : 0) |
                        (p.bMany ? kPinMany : 0);
            // Every pin is checked before the first registry call, so bad input leaves the
            // registry untouched.
            if (p.nMediaTypes && !p.lpMediaType)
                return E_INVALIDARG;
            PutDword(data, pin.flags);
            PutDword(data, p.nMediaTypes);
            for (UINT t = 0; t < p.nMediaTypes; ++t) {
                PutGuid(data, p.lpMediaType[t].clsMajorType);
                PutGuid(data, p.lpMediaType[t].clsMinorType);
                pin.types.emplace_back(p.lpMediaType[t].clsMajorType ? *p.lpMediaType[t].clsMajorType : GUID_NULL,
                                       p.lpMediaType[t].clsMinorType ? *p.lpMediaType[t].clsMinorType : GUID_NULL);
            }
            f.pins.push_back(std::move(pin));
        }

        std::wstring path = InstanceKey(pclsidCategory, szInstance ? szInstance : GuidText(clsidFilter));
        HKEY key = nullptr;
        // Opens the key if it already exists, so registering again overwrites the three values.
        LSTATUS s = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                    nullptr, &key, nullptr);
        if (s != ERROR_SUCCESS)
            return FromLStatus(s);
        std::wstring clsid = GuidText(clsidFilter);
        s = RegSetValueExW(key, L"FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(Name),
                           static_cast<DWORD>((std::wcslen(Name) + 1) * sizeof(wchar_t)));
        if (s == ERROR_SUCCESS)
            s = RegSetValueExW(key, L"CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid.c_str()),
                               static_cast<DWORD>((clsid.size() + 1) * sizeof(wchar_t)));
        if (s == ERROR_SUCCESS)
            s = RegSetValueExW(key, L"FilterData", 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
        RegCloseKey(key);
        if (s != ERROR_SUCCESS)
            return FromLStatus(s);
        if (ppMoniker) {
            *ppMoniker = new (std::nothrow) FilterMoniker(std::move(f));
            if (!*ppMoniker)
                return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    STDMETHODIMP EnumMatchingFilters(IEnumMoniker** ppEnum, DWORD, BOOL bExactMatch, DWORD dwMerit, BOOL bInputNeeded,
                                     DWORD cInputTypes, const GUID* pInputTypes, const REGPINMEDIUM*, const CLSID*,
                                     BOOL bRender, BOOL bOutputNeeded, DWORD cOutputTypes, const GUID* pOutputTypes,
                                     const REGPINMEDIUM*, const CLSID*) override
    {
        if (!ppEnum)
            return E_POINTER;
        *ppEnum = nullptr;
        // Candidates come from the legacy category alone; registrations made under another
        // category are not seen here. If the key cannot be opened, the list stays empty and the
        // search still goes on to build an enumerator.
        std::vector<RegFilter> found;
        HKEY instances = nullptr;
        std::wstring path = L"CLSID\\" + GuidText(CLSID_LegacyAmFilterCategory) + L"\\Instance";
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &instances) == ERROR_SUCCESS) {
            for (DWORD i = 0;; ++i) {
                wchar_t name[256];
                // Reset on each pass because the call overwrites it with the length of the name
                // returned. Key names are limited to 255 characters, so 256 leaves room for the
                // terminator.
                DWORD cch = 256;
                if (RegEnumKeyExW(instances, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                    break;
                HKEY inst = nullptr;
                if (RegOpenKeyExW(instances, name, 0, KEY_READ, &inst) != ERROR_SUCCESS)
                    continue;
                // Must be a fresh object for each entry, since parsing appends to its pins.
                RegFilter f;
                // A damaged entry is skipped, not fatal: other filters still match.
                bool ok = ReadFilter(inst, f);
                RegCloseKey(inst);
                if (!ok || f.merit < dwMerit)
                    continue;
                // A condition the caller did not ask for starts out met; the others need a pin to
                // satisfy them. Different pins may do so: with input and output both needed, one
                // matching input pin and one matching output pin are enough. Rendering counts only
                // on an input pin that also matches the input types.
                bool inOk = !bInputNeeded, outOk = !bOutputNeeded, renderOk = !bRender;
                for (const RegPin& p : f.pins) {
                    bool output = p.flags & kPinOutput;
                    if (!output && PinMatches(p, cInputTypes, pInputTypes, bExactMatch)) {
                        inOk = true;
                        if (p.flags & kPinRendered)
                            renderOk = true;
                    }
                    if (output && PinMatches(p, cOutputTypes, pOutputTypes, bExactMatch))
                        outOk = true;
                }
                if (inOk && outOk && renderOk)
                    found.push_back(std::move(f));
            }
            RegCloseKey(instances);
        }
        // A stable sort keeps registry enumeration order among filters of equal merit.
        std::stable_sort(found.begin(), found.end(),
                         [](const RegFilter& a, const RegFilter& b) { return a.merit > b.merit; });
        std::vector<ComRef<IMoniker>> monikers;
        for (RegFilter& f : found) {
            auto* m = new (std::nothrow) FilterMoniker(std::move(f));
            if (!m)
                return E_OUTOFMEMORY;
            // The list takes over the reference the moniker was created with, so an early return
            // on a later failure releases those already made.
            monikers.push_back(ComRef<IMoniker>::Attach(m));
        }
        return MonikerEnum::Create(std::move(monikers), ppEnum);
    }
};

HRESULT CreateFilterMapperInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateComObject<FilterMapper>(pUnkOuter, riid, ppv);
}

} // namespace

HRESULT CreateFilterMapper(IFilterMapper2** pp)
{
    // The interface id is fixed to match the pointer type, which is what makes the cast to void**
    // fit.
    return CreateFilterMapperInstance(nullptr, IID_IFilterMapper2, reinterpret_cast<void**>(pp));
}

} // namespace QevPlatform

QEV_BUILTIN_CLASS(CLSID_FilterMapper2, QevPlatform::CreateFilterMapperInstance)
