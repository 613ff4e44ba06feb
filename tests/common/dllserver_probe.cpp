// A filter module in miniature for the entry-point tests: its one class is a probe object that
// holds a server lock while it lives, created through the shared server code exactly as the
// system's filter modules are. It registers and removes the file extension ".qevprobe", as the
// source filter does with ".mkv".
#include <new>

#include "common/dllserver.h"
#include "qev/versioninfo.h"

QEV_VERSION_INFO()

namespace {

// {C14FB974-D5E1-4CC5-938F-6E2079F44FB9}
constexpr CLSID CLSID_QevProbe = {0xC14FB974, 0xD5E1, 0x4CC5, {0x93, 0x8F, 0x6E, 0x20, 0x79, 0xF4, 0x4F, 0xB9}};

// Aggregatable: the inner unknown is the object itself, the outer one gets the IPersist calls.
class Probe : public IPersist {
public:
    Probe(IClassFactory* pFactory, IUnknown* pOuter)
        : m_pFactory(pFactory), m_pOuter(pOuter ? pOuter : &m_inner), m_inner(this)
    {
        m_pFactory->LockServer(TRUE);
    }
    virtual ~Probe() { m_pFactory->LockServer(FALSE); }

    IUnknown* GetInner() { return &m_inner; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return m_pOuter->QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return m_pOuter->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_pOuter->Release(); }
    STDMETHODIMP GetClassID(CLSID* p) override
    {
        if (!p)
            return E_POINTER;
        *p = CLSID_QevProbe;
        return S_OK;
    }

private:
    struct InnerUnknown : IUnknown {
        explicit InnerUnknown(Probe* p) : m_pProbe(p) {}
        Probe* Outer() { return m_pProbe; }
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
        {
            if (!ppv)
                return E_POINTER;
            if (riid == IID_IUnknown) {
                *ppv = static_cast<IUnknown*>(this);
            } else if (riid == IID_IPersist) {
                *ppv = static_cast<IPersist*>(Outer());
            } else {
                *ppv = nullptr;
                return E_NOINTERFACE;
            }
            static_cast<IUnknown*>(*ppv)->AddRef();
            return S_OK;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }
        STDMETHODIMP_(ULONG) Release() override
        {
            const LONG n = InterlockedDecrement(&m_cRef);
            if (n == 0)
                delete Outer();
            return static_cast<ULONG>(n);
        }
        Probe* const m_pProbe;
        LONG m_cRef = 0;
    };

    IClassFactory* const m_pFactory;
    IUnknown* const m_pOuter;
    InnerUnknown m_inner;
};

HRESULT CreateProbe(IClassFactory* pFactory, IUnknown* pOuter, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (pOuter && riid != IID_IUnknown)
        return E_INVALIDARG;
    auto* p = new (std::nothrow) Probe(pFactory, pOuter);
    if (!p)
        return E_OUTOFMEMORY;
    const HRESULT hr = p->GetInner()->QueryInterface(riid, ppv);
    if (FAILED(hr))
        delete p;
    return hr;
}

const REGPINTYPES s_inTypes[] = {{&MEDIATYPE_Stream, &GUID_NULL}};
const REGFILTERPINS s_pins[] = {
    {nullptr, FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 1, s_inTypes},
    {nullptr, FALSE, TRUE, FALSE, TRUE, nullptr, nullptr, 0, nullptr},
};
const Qev::DllServerInfo s_info = {
    &CLSID_QevProbe, L"Qev Probe Filter", L"Qev.Probe", MERIT_DO_NOT_USE, s_pins, 2, L".qevprobe", nullptr,
    nullptr,         L".qevprobe",
};

} // namespace

QEV_DLL_SERVER(s_info, CreateProbe)
