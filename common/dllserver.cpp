#include "common/dllserver.h"

#include "common/comptr.h"
#include "common/comreg.h"
#include "common/qevassert.h"

namespace Qev {

DllServer::DllServer(const DllServerInfo& info, CFactory::CreateFn create) : m_info(info), m_factory(&m_cLock, create)
{
}

BOOL DllServer::Main(HINSTANCE hinst, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        m_hinst = hinst;
    return TRUE;
}

LONG DllServer::LockCount() const
{
    return __atomic_load_n(&m_cLock, __ATOMIC_SEQ_CST);
}

HRESULT DllServer::CanUnloadNow() const
{
    return LockCount() == 0 ? S_OK : S_FALSE;
}

HRESULT DllServer::GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    if (rclsid != *m_info.clsid) {
        if (ppv)
            *ppv = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return m_factory.QueryInterface(riid, ppv);
}

std::wstring DllServer::ProgID() const
{
    return std::wstring(m_info.versionIndependentProgID) + L".1";
}

HRESULT DllServer::RegisterServer()
{
    // Without DllMain the module handle is unknown, and a null handle would name the program.
    if (!m_hinst)
        return E_UNEXPECTED;
    std::wstring path;
    HRESULT hr = ComReg::GetModuleFilename(m_hinst, path);
    if (FAILED(hr))
        return hr;
    if (path.empty())
        return E_UNEXPECTED;

    // One write of the registry file: a concurrent registration of the same module, or a program
    // looking the class up meanwhile, sees the old keys or the new ones, never none.
    if (LSTATUS e = QevPlatform::RegBeginBatch())
        return HRESULT_FROM_WIN32(e);
    hr = RegisterEntries(path);
    if (FAILED(hr)) {
        QevPlatform::RegAbandonBatch();
        return hr;
    }
    if (LSTATUS e = QevPlatform::RegCommitBatch())
        return HRESULT_FROM_WIN32(e);
    return hr;
}

HRESULT DllServer::RegisterEntries(const std::wstring& path)
{
    // Start from a clean slate, so registering twice leaves one set of keys.
    HRESULT hr = UnregisterEntries();
    QEV_ASSERT(SUCCEEDED(hr));

    const std::wstring progID = ProgID();
    hr = ComReg::RegisterServer(*m_info.clsid, m_info.friendlyName, path.c_str(), m_info.versionIndependentProgID,
                                progID.c_str(), false, false, 2, GUID_NULL, nullptr, 0);
    if (FAILED(hr))
        return hr;

    if (m_info.registerExtension) {
        hr = ComReg::RegisterExtension(m_info.registerExtension, *m_info.clsid,
                                       m_info.extensionMajortype ? *m_info.extensionMajortype : GUID_NULL,
                                       m_info.extensionSubtype ? *m_info.extensionSubtype : GUID_NULL);
        if (FAILED(hr))
            return hr;
    }

    ComPtr<IFilterMapper2> pMapper;
    hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_ALL, IID_IFilterMapper2, pMapper.AsOut());
    if (FAILED(hr))
        return hr;
    REGFILTER2 rf2 = {};
    rf2.dwVersion = 1;
    rf2.dwMerit = m_info.merit;
    rf2.cPins = m_info.pinCount;
    rf2.rgPins = m_info.pins;
    return pMapper->RegisterFilter(*m_info.clsid, m_info.friendlyName, nullptr, &CLSID_LegacyAmFilterCategory, nullptr,
                                   &rf2);
}

HRESULT DllServer::UnregisterServer()
{
    // Never a failure code: S_FALSE when the registry could not be changed.
    if (QevPlatform::RegBeginBatch() != ERROR_SUCCESS)
        return S_FALSE;
    HRESULT hr = UnregisterEntries();
    if (QevPlatform::RegCommitBatch() != ERROR_SUCCESS)
        hr = S_FALSE;
    return hr;
}

HRESULT DllServer::UnregisterEntries()
{
    // The mapper entry goes first; there may be none, and without a mapper there is none to
    // remove, so its result does not count.
    ComPtr<IFilterMapper2> pMapper;
    if (SUCCEEDED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_ALL, IID_IFilterMapper2, pMapper.AsOut())))
        pMapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *m_info.clsid);

    bool complete = true;
    if (m_info.unregisterExtension && FAILED(ComReg::UnregisterExtension(m_info.unregisterExtension, *m_info.clsid)))
        complete = false;
    if (FAILED(ComReg::UnregisterServer(*m_info.clsid)))
        complete = false;
    return complete ? S_OK : S_FALSE;
}

} // namespace Qev
