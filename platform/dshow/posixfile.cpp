// errno to HRESULT and wide paths to file-system bytes, for the platform filters.
#include "dshow/posixfile.h"

#include <cerrno>

#include "qev/win32.h"

namespace QevPlatform {

HRESULT HresultFromErrno(int err)
{
    DWORD e;
    switch (err) {
    case 0:
        return E_FAIL;
    case ENOENT:
        e = ERROR_FILE_NOT_FOUND;
        break;
    case ENOTDIR:
    case ENAMETOOLONG:
        e = err == ENAMETOOLONG ? ERROR_FILENAME_EXCED_RANGE : ERROR_PATH_NOT_FOUND;
        break;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
        e = ERROR_ACCESS_DENIED;
        break;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        e = ERROR_DISK_FULL;
        break;
    case EMFILE:
    case ENFILE:
        e = ERROR_TOO_MANY_OPEN_FILES;
        break;
    case ENOMEM:
        return E_OUTOFMEMORY;
    case EBADF:
        e = ERROR_INVALID_HANDLE;
        break;
    case EINVAL:
        e = ERROR_INVALID_PARAMETER;
        break;
    case EEXIST:
        e = ERROR_FILE_EXISTS;
        break;
    case EIO:
        e = ERROR_GEN_FAILURE;
        break;
    default:
        e = ERROR_GEN_FAILURE;
        break;
    }
    return HRESULT_FROM_WIN32(e);
}

std::string NarrowPath(const wchar_t* path)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path, -1, s.data(), n, nullptr, nullptr);
    s.resize(static_cast<size_t>(n - 1));
    return s;
}

} // namespace QevPlatform
