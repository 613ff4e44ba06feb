// The in-process COM server every filter module is: one class (its filter), one static class
// factory, a server lock count, and the five exported entry points.
//
//   DllMain               remembers the module handle on DLL_PROCESS_ATTACH; always TRUE
//   DllCanUnloadNow       S_OK when the lock count is 0 (no filter alive, no LockServer(TRUE)
//                         outstanding), else S_FALSE
//   DllGetClassObject     the factory, for the filter's class identifier only; any other class
//                         gives CLASS_E_CLASSNOTAVAILABLE
//   DllRegisterServer     removes a previous registration, writes the class and ProgID keys
//                         (ProgID = version-independent ProgID + ".1", ThreadingModel "Both"),
//                         the file-extension entry if the module has one, then registers the
//                         filter with the filter mapper; the mapper's result is the result
//   DllUnregisterServer   removes the mapper entry, the extension entry if it still names this
//                         filter, and the class and ProgID keys; S_OK, or S_FALSE when a key
//                         could not be removed; never a failure
//
// A module's dllentry.cpp describes itself and exports the entry points in a few lines:
//
//   #include "common/dllserver.h"
//   #include "qev/versioninfo.h"
//
//   QEV_VERSION_INFO()
//   namespace {
//   const REGPINTYPES s_outTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM}};
//   const REGFILTERPINS s_pins[] = {
//       {nullptr, FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, s_outTypes},
//   };
//   const Qev::DllServerInfo s_info = {
//       &CLSID_Spindra, L"Qev VTS (VOB) Reader Filter", L"Qev.Spindra", MERIT_DO_NOT_USE,
//       s_pins, 1,
//       nullptr, nullptr, nullptr,  // no extension registered
//       nullptr,                    // no extension removed
//   };
//   }  // namespace
//   QEV_DLL_SERVER(s_info, Spindra::CreateInstance)
//
// Spindra::CreateInstance is the filter's creation function (see common/cfactory.h for its
// contract); the filter's constructor calls LockServer(TRUE) on the factory it is given.
//
// The source filter registers ".mkv" and removes it again:
//       L".mkv", nullptr, nullptr,  // registered, with no major type or subtype
//       L".mkv",                    // removed at unregistration if it names this filter
// and the splitter only removes it (nullptr, nullptr, nullptr, L".mkv").
//
// The module state lives in the module's own translation unit (an unnamed namespace), so two
// modules loaded in one process never share a lock count or a factory.
#pragma once

#include <string>

#include "common/cfactory.h"
#include "qev/dshow.h"

// Exports an entry point from a module built with hidden visibility.
#define QEV_DLL_EXPORT extern "C" __attribute__((visibility("default")))

namespace Qev {

// What a module registers. Pointers refer to module-level constants that outlive the module's
// use of them; null means "none".
struct DllServerInfo {
    const CLSID* clsid;                      // the filter's fixed class identifier
    const wchar_t* friendlyName;             // class key, ProgID keys and filter mapper
    const wchar_t* versionIndependentProgID; // the ProgID is this followed by ".1"
    DWORD merit;
    const REGFILTERPINS* pins;
    ULONG pinCount;
    const wchar_t* registerExtension;   // file extension registered with the filter as source
    const GUID* extensionMajortype;     // its "Media Type" value; null: none written
    const GUID* extensionSubtype;       // its "Subtype" value; null: none written
    const wchar_t* unregisterExtension; // extension removed at unregistration if it names the filter
};

class DllServer {
public:
    DllServer(const DllServerInfo& info, CFactory::CreateFn create);
    DllServer(const DllServer&) = delete;
    DllServer& operator=(const DllServer&) = delete;

    BOOL Main(HINSTANCE hinst, DWORD reason, LPVOID reserved);
    HRESULT CanUnloadNow() const;
    HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
    HRESULT RegisterServer();
    HRESULT UnregisterServer();

    CFactory& Factory() { return m_factory; }
    LONG LockCount() const;
    HINSTANCE Module() const { return m_hinst; }
    // The versioned ProgID, e.g. "Qev.Plaitor.1".
    std::wstring ProgID() const;

private:
    // The two without their batch: each public call changes the registry in one write.
    HRESULT RegisterEntries(const std::wstring& path);
    HRESULT UnregisterEntries();

    const DllServerInfo& m_info;
    HINSTANCE m_hinst = nullptr;
    LONG m_cLock = 0;
    CFactory m_factory;
};

} // namespace Qev

// Defines the module's server state and exports the five entry points. Use once, at namespace
// scope, in the module's dllentry.cpp, after the DllServerInfo it names.
#define QEV_DLL_SERVER(info, createFn)                                                                                 \
    namespace {                                                                                                        \
    ::Qev::DllServer s_qevDllServer((info), (createFn));                                                               \
    }                                                                                                                  \
    QEV_DLL_EXPORT BOOL DllMain(HINSTANCE hinst, DWORD reason, LPVOID reserved)                                        \
    {                                                                                                                  \
        return s_qevDllServer.Main(hinst, reason, reserved);                                                           \
    }                                                                                                                  \
    QEV_DLL_EXPORT HRESULT DllCanUnloadNow()                                                                           \
    {                                                                                                                  \
        return s_qevDllServer.CanUnloadNow();                                                                          \
    }                                                                                                                  \
    QEV_DLL_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)                                \
    {                                                                                                                  \
        return s_qevDllServer.GetClassObject(rclsid, riid, ppv);                                                       \
    }                                                                                                                  \
    QEV_DLL_EXPORT HRESULT DllRegisterServer()                                                                         \
    {                                                                                                                  \
        return s_qevDllServer.RegisterServer();                                                                        \
    }                                                                                                                  \
    QEV_DLL_EXPORT HRESULT DllUnregisterServer()                                                                       \
    {                                                                                                                  \
        return s_qevDllServer.UnregisterServer();                                                                      \
    }
