// Plain-file plumbing shared by the platform filters that move a film's bytes (the async file
// source and the file writer): they call the POSIX file API directly (pread/pwrite at explicit
// offsets, no shared file position, no per-call translation layer) and report errors as the
// platform's HRESULTs.
#pragma once

#include <string>

#include "qev/wintypes.h"

namespace QevPlatform {

// The HRESULT_FROM_WIN32 form of the Win32 error that matches errno `err`.
HRESULT HresultFromErrno(int err);

// A wide path as the bytes the file system takes.
std::string NarrowPath(const wchar_t* path);

} // namespace QevPlatform
