// Files: regular files only, opened without share locks (POSIX has none to enforce), read and
// written in whole transfers.
//
// File mappings are read-only shared mmap views. The mapping object keeps its own descriptor of
// the file (so closing the file handle leaves it usable) and the size it covers; each view is an
// mmap of its own, recorded by address so that UnmapViewOfFile, which names only the address,
// knows its length. The views are not counted against the mapping: an mmap stays valid after its
// descriptor closes, as a view on the platform outlives its mapping handle. Every view is
// registered with the map guard (win32/mapguard.h), so that a cut of the file by another process
// reads as zeros and marks the view instead of ending the process.
#include "win32/errors.h"
#include "win32/kobject.h"
#include "win32/mapguard.h"
#include "win32/utf8.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QevPlatform {

DWORD Win32ErrorFromErrno(int e)
{
    switch (e) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case ENXIO:
    case ENODEV:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EIO:
        return ERROR_GEN_FAILURE;
    case EBUSY:
        return ERROR_SHARING_VIOLATION;
    default:
        return ERROR_GEN_FAILURE;
    }
}

BOOL FailFromErrno()
{
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
}

namespace {

class FileObject final : public KernelObject {
public:
    explicit FileObject(int fd) : KernelObject(ObjectKind::File), m_fd(fd) {}
    ~FileObject() override { ::close(m_fd); }

    int m_fd;
};

// ENOENT names a missing file when its folder exists, else a missing path.
DWORD OpenError(int e, const std::string& path)
{
    if (e == ENOENT) {
        auto slash = path.find_last_of('/');
        std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return ERROR_PATH_NOT_FOUND;
    }
    return Win32ErrorFromErrno(e);
}

// On a handle that is open, EBADF means the handle lacks the access, as the platform reports it.
DWORD TransferError(int e, DWORD ioFault)
{
    if (e == EIO)
        return ioFault;
    if (e == EBADF)
        return ERROR_ACCESS_DENIED;
    return Win32ErrorFromErrno(e);
}

} // namespace

} // namespace QevPlatform

using namespace QevPlatform;

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE)
{
    if (!lpFileName || !*lpFileName) {
        SetLastError(lpFileName ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    bool rd = (dwDesiredAccess & GENERIC_READ) != 0;
    bool wr = (dwDesiredAccess & GENERIC_WRITE) != 0;
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK; // no blocking open of a FIFO; cleared below
    flags |= wr ? (rd ? O_RDWR : O_WRONLY) : O_RDONLY;
    switch (dwCreationDisposition) {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    case OPEN_EXISTING:
        break;
    case TRUNCATE_EXISTING:
        if (!wr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path = PathToUtf8(lpFileName);
    struct stat before;
    bool existed = ::stat(path.c_str(), &before) == 0;
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetLastError(OpenError(errno, path));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A directory, FIFO or device is not a file this layer hands out: reading one would block
        // or never end, and writing one is not what a caller of CreateFileW means.
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Truncation waits until the object is known to be a regular file.
    if (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING) {
        if (::ftruncate(fd, 0) != 0) {
            int e = errno;
            ::close(fd);
            SetLastError(Win32ErrorFromErrno(e));
            return INVALID_HANDLE_VALUE;
        }
    }
    if (dwFlagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    else if (dwFlagsAndAttributes & FILE_FLAG_RANDOM_ACCESS)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    auto* f = new (std::nothrow) FileObject(fd);
    if (!f) {
        ::close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    bool reportExisting = existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS);
    SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return f->ToHandle();
}

namespace {

// Moves the whole count, retrying short and interrupted transfers, and reports in *lpDone what
// was moved even when it fails part-way. A transfer of nothing is the end of the file for a read
// (success with what was there) and, for a regular file that takes nothing, no room left for a
// write: `atZero` says which.
template <class Byte, class Op>
BOOL TransferAll(HANDLE hFile, Byte* buffer, DWORD count, LPDWORD lpDone, LPOVERLAPPED lpOverlapped, Op op,
                 DWORD ioFault, DWORD atZero)
{
    if (lpDone)
        *lpDone = 0;
    auto* f = HandleAs<FileObject>(hFile, ObjectKind::File);
    if (!f)
        return FALSE;
    if (lpOverlapped || (!buffer && count > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD done = 0;
    DWORD error = ERROR_SUCCESS;
    while (done < count) {
        ssize_t n = op(f->m_fd, buffer + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = TransferError(errno, ioFault);
            break;
        }
        if (n == 0) {
            error = atZero;
            break;
        }
        done += static_cast<DWORD>(n);
    }
    if (lpDone)
        *lpDone = done;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

} // namespace

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped)
{
    return TransferAll(
        hFile, static_cast<char*>(lpBuffer), nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped,
        [](int fd, char* p, size_t n) { return ::read(fd, p, n); }, ERROR_READ_FAULT, ERROR_SUCCESS);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    return TransferAll(
        hFile, static_cast<const char*>(lpBuffer), nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped,
        [](int fd, const char* p, size_t n) { return ::write(fd, p, n); }, ERROR_WRITE_FAULT, ERROR_DISK_FULL);
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod)
{
    auto* f = HandleAs<FileObject>(hFile, ObjectKind::File);
    if (!f)
        return FALSE;
    int whence;
    switch (dwMoveMethod) {
    case FILE_BEGIN:
        whence = SEEK_SET;
        break;
    case FILE_CURRENT:
        whence = SEEK_CUR;
        break;
    case FILE_END:
        whence = SEEK_END;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    off_t pos = ::lseek(f->m_fd, static_cast<off_t>(liDistanceToMove.QuadPart), whence);
    if (pos < 0) {
        SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : Win32ErrorFromErrno(errno));
        return FALSE;
    }
    if (lpNewFilePointer)
        lpNewFilePointer->QuadPart = pos;
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    auto* f = HandleAs<FileObject>(hFile, ObjectKind::File);
    if (!f)
        return FALSE;
    if (!lpFileSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    if (::fstat(f->m_fd, &st) != 0)
        return FailFromErrno();
    lpFileSize->QuadPart = st.st_size;
    return TRUE;
}

BOOL SetEndOfFile(HANDLE hFile)
{
    auto* f = HandleAs<FileObject>(hFile, ObjectKind::File);
    if (!f)
        return FALSE;
    off_t pos = ::lseek(f->m_fd, 0, SEEK_CUR);
    if (pos < 0)
        return FailFromErrno();
    int rc;
    do {
        rc = ::ftruncate(f->m_fd, pos);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? TRUE : FailFromErrno();
}

BOOL FlushFileBuffers(HANDLE hFile)
{
    auto* f = HandleAs<FileObject>(hFile, ObjectKind::File);
    if (!f)
        return FALSE;
    int rc;
    do {
        rc = ::fsync(f->m_fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        SetLastError(errno == EIO ? ERROR_WRITE_FAULT : Win32ErrorFromErrno(errno));
    return rc == 0 ? TRUE : FALSE;
}

BOOL DeleteFileW(LPCWSTR lpFileName)
{
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path = PathToUtf8(lpFileName);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (::unlink(path.c_str()) != 0) {
        SetLastError(OpenError(errno, path));
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName)
{
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    std::string path = PathToUtf8(lpFileName);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        SetLastError(OpenError(errno, path));
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD a = 0;
    if (S_ISDIR(st.st_mode))
        a |= FILE_ATTRIBUTE_DIRECTORY;
    else if (!S_ISREG(st.st_mode))
        a |= FILE_ATTRIBUTE_DEVICE;
    if (::access(path.c_str(), W_OK) != 0 && errno == EACCES)
        a |= FILE_ATTRIBUTE_READONLY;
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation)
{
    if (!lpFileInformation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* f = HandleAs<FileObject>(hFile, ObjectKind::File);
    if (!f)
        return FALSE;
    struct stat st;
    if (::fstat(f->m_fd, &st) != 0)
        return FailFromErrno();
    BY_HANDLE_FILE_INFORMATION& i = *lpFileInformation;
    i = {};
    i.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    const auto dev = static_cast<unsigned long long>(st.st_dev);
    i.dwVolumeSerialNumber = static_cast<DWORD>(dev ^ (dev >> 32));
    const auto size = static_cast<unsigned long long>(st.st_size);
    i.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    i.nFileSizeLow = static_cast<DWORD>(size);
    i.nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    const auto ino = static_cast<unsigned long long>(st.st_ino);
    i.nFileIndexHigh = static_cast<DWORD>(ino >> 32);
    i.nFileIndexLow = static_cast<DWORD>(ino);
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags)
{
    if (!lpExistingFileName || !lpNewFileName || (dwFlags & ~MOVEFILE_REPLACE_EXISTING)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string from = PathToUtf8(lpExistingFileName);
    const std::string to = PathToUtf8(lpNewFileName);
    if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) {
        // link + unlink refuses an existing name without a window in which either is missing.
        if (::link(from.c_str(), to.c_str()) != 0) {
            SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS : OpenError(errno, to));
            return FALSE;
        }
        ::unlink(from.c_str());
        return TRUE;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int e = errno;
        SetLastError(e == EXDEV ? ERROR_NOT_SAME_DEVICE : OpenError(e, to));
        return FALSE;
    }
    return TRUE;
}

namespace {

class MappingObject final : public KernelObject {
public:
    MappingObject(int fd, LONGLONG size) : KernelObject(ObjectKind::FileMapping), m_fd(fd), m_size(size) {}
    ~MappingObject() override { ::close(m_fd); }

    const int m_fd;
    const LONGLONG m_size;
};

// The length of every view, by its address.
std::mutex g_viewsLock;
std::map<const void*, size_t>& Views()
{
    static auto* views = new std::map<const void*, size_t>; // never destroyed: views may outlive statics
    return *views;
}

} // namespace

HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect, DWORD dwMaximumSizeHigh,
                          DWORD dwMaximumSizeLow, LPCWSTR lpName)
{
    auto* f = HandleAs<FileObject>(hFile, ObjectKind::File);
    if (!f)
        return nullptr;
    if (flProtect != PAGE_READONLY || lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    struct stat st;
    if (::fstat(f->m_fd, &st) != 0) {
        FailFromErrno();
        return nullptr;
    }
    const LONGLONG asked = static_cast<LONGLONG>((static_cast<ULONGLONG>(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow);
    const LONGLONG size = asked == 0 ? st.st_size : asked;
    if (size == 0) {
        SetLastError(ERROR_FILE_INVALID);
        return nullptr;
    }
    if (size < 0 || size > st.st_size) {
        SetLastError(ERROR_INVALID_PARAMETER); // a read-only mapping cannot grow the file
        return nullptr;
    }
    const int fd = ::fcntl(f->m_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        FailFromErrno();
        return nullptr;
    }
    auto* m = new (std::nothrow) MappingObject(fd, size);
    if (!m) {
        ::close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return m->ToHandle();
}

LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                     SIZE_T dwNumberOfBytesToMap)
{
    auto* m = HandleAs<MappingObject>(hFileMappingObject, ObjectKind::FileMapping);
    if (!m)
        return nullptr;
    if (dwDesiredAccess != FILE_MAP_READ) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const auto offset = static_cast<LONGLONG>((static_cast<ULONGLONG>(dwFileOffsetHigh) << 32) | dwFileOffsetLow);
    if (offset % QEV_MAPPING_GRANULARITY != 0) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    if (offset < 0 || offset >= m->m_size ||
        (dwNumberOfBytesToMap != 0 &&
         dwNumberOfBytesToMap > static_cast<ULONGLONG>(m->m_size - offset))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const size_t length = dwNumberOfBytesToMap != 0 ? dwNumberOfBytesToMap : static_cast<size_t>(m->m_size - offset);
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, m->m_fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
        FailFromErrno();
        return nullptr;
    }
    if (!MapGuard::Register(p, length)) {
        ::munmap(p, length);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(g_viewsLock);
        Views()[p] = length;
    }
    return p;
}

BOOL UnmapViewOfFile(LPCVOID lpBaseAddress)
{
    size_t length;
    {
        std::lock_guard<std::mutex> g(g_viewsLock);
        auto it = Views().find(lpBaseAddress);
        if (it == Views().end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        length = it->second;
        Views().erase(it);
    }
    MapGuard::Unregister(lpBaseAddress);
    ::munmap(const_cast<void*>(lpBaseAddress), length);
    return TRUE;
}

bool QevPlatform::IsViewCut(LPCVOID lpBaseAddress)
{
    return MapGuard::IsCut(lpBaseAddress);
}
