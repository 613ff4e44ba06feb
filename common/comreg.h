// ComReg: the registry entries of an in-process COM server, all under HKEY_CLASSES_ROOT.
//
//   CLSID\{clsid}                       default: friendly name
//     InprocServer32                    default: module path; ThreadingModel
//     VersionIndependentProgID, ProgID  default: the ProgIDs
//     (Insertable, Control, TypeLib, Version, ToolBoxBitmap32 when asked for)
//   <VersionIndependentProgID>          default: name; CLSID, CurVer (the ProgID)
//   <ProgID>                            default: name; CLSID
//   Media Type\Extensions\<ext>         Source Filter, Media Type, Subtype
//
// Every registry error comes back as HRESULT_FROM_WIN32 of its code.
#pragma once

#include <string>

#include "qev/com.h"

namespace ComReg {

// A GUID in registry form: 38 characters in braces, plus the terminator.
inline constexpr int guid_buflen = 39;

// Full path of the module file.
HRESULT GetModuleFilename(HINSTANCE hinst, std::wstring& path);

// threadingModel: 0 "Apartment", 1 "Free", 2 "Both", -1 none. Null strings, GUID_NULL and a
// bitmap of 0 or less leave their entries out. Stops at the first failure.
HRESULT RegisterServer(const CLSID& clsid, const wchar_t* name, const wchar_t* serverPath,
                       const wchar_t* versionIndependentProgID, const wchar_t* progID, bool insertable, bool control,
                       int threadingModel, const GUID& typelib, const wchar_t* version, int toolboxBitmap);

// Removes the class key and the ProgID keys it names. A class that is not registered is a
// success; a named ProgID key that cannot be removed does not stop the others, and its failure
// is reported.
HRESULT UnregisterServer(const CLSID& clsid);

// Names clsid as the source filter for files with extension ext (".mkv"); GUID_NULL major type
// or subtype leaves that value out.
HRESULT RegisterExtension(const wchar_t* ext, const CLSID& clsid, const GUID& majortype, const GUID& subtype);

// Removes the entry for ext if its source filter is still clsid: S_OK when removed, S_FALSE when
// there is none or another filter has taken it over (it stays).
HRESULT UnregisterExtension(const wchar_t* ext, const CLSID& clsid);

} // namespace ComReg
