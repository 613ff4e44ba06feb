// errno to HRESULT and wide paths to file-system bytes, for the platform filters, over the
// Win32 layer's own mappings so every part of the platform reports a condition the same way.
#include "dshow/posixfile.h"

#include "win32/errors.h"
#include "win32/utf8.h"

namespace QevPlatform {

HRESULT HresultFromErrno(int err)
{
    DWORD e = Win32ErrorFromErrno(err);
    return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

std::string NarrowPath(const wchar_t* path)
{
    return PathToUtf8(path);
}

} // namespace QevPlatform
