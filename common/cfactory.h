// Qev::CFactory: the class factory of a filter module. Each module has exactly one, a static
// object that lives from load to unload and is never deleted; it serves the module's one filter
// class through the filter's creation function.
//
// The creation function's contract, shared by every filter: null ppv gives E_POINTER; otherwise
// *ppv is cleared first; a non-null pUnkOuter with an interface other than IID_IUnknown gives
// E_INVALIDARG; the object is allocated without throwing (E_OUTOFMEMORY); its constructor calls
// pFactory->LockServer(TRUE) and its destructor LockServer(FALSE), so that DllCanUnloadNow says
// no while it lives; its inner unknown is asked for riid, and on failure the object (count 0)
// is destroyed and the failure returned.
#pragma once

#include "qev/com.h"

namespace Qev {

class CFactory : public IClassFactory {
public:
    using CreateFn = HRESULT (*)(IClassFactory* pFactory, IUnknown* pUnkOuter, REFIID riid, void** ppv);

    // pLock: the module's server lock count, changed with interlocked operations.
    CFactory(LONG* pLock, CreateFn create);
    virtual ~CFactory() = default;
    CFactory(const CFactory&) = delete;
    CFactory& operator=(const CFactory&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    // Never deletes: the factory is static.
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
    STDMETHODIMP LockServer(BOOL fLock) override;

private:
    const CreateFn m_create;
    LONG* const m_pLock;
    LONG m_cRef = 1;
};

} // namespace Qev
