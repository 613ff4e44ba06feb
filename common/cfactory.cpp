/*
 * Serves one filter class to COM: CreateInstance passes this factory on to the creation function,
 * so that the new object can call LockServer back on it, and LockServer moves the counter that
 * m_pLock points to.
 */
#include "common/cfactory.h"

#include "common/qevassert.h"

namespace Qev {

CFactory::CFactory(LONG* pLock, CreateFn create) : m_create(create), m_pLock(pLock)
{
    QEV_ASSERT(m_create && m_pLock);
}

STDMETHODIMP CFactory::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CFactory::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

STDMETHODIMP_(ULONG) CFactory::Release()
{
    const LONG n = InterlockedDecrement(&m_cRef);
    // The initial reference belongs to the static object itself, so balanced callers bring the
    // count down to 1 at the lowest; less means one Release too many.
    QEV_ASSERT(n >= 1);
    return static_cast<ULONG>(n);
}

STDMETHODIMP CFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return m_create(this, pUnkOuter, riid, ppv);
}

STDMETHODIMP CFactory::LockServer(BOOL fLock)
{
    if (fLock)
        InterlockedIncrement(m_pLock);
    else
        InterlockedDecrement(m_pLock);
    return S_OK;
}

} // namespace Qev
