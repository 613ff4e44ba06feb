// The File Writer's buffered IStream over a plain file.
#include "dshow/filestream.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "dshow/posixfile.h"
#include "qev/dshowext.h"

namespace QevPlatform {
namespace {
// Large enough that a cluster of a DVD film (a few hundred kB) is assembled and patched in memory.
constexpr size_t kBufferSize = 4u << 20;
constexpr ULONGLONG kMaxOffset = 0x7FFFFFFFFFFFFFFFull;
} // namespace

HRESULT FileStream::Create(const wchar_t* path, FileStream** pp)
{
    if (!pp)
        return E_POINTER;
    *pp = nullptr;
    if (!path || !*path)
        return E_INVALIDARG;
    std::string name = NarrowPath(path);
    if (name.empty())
        return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        int err = errno;
        // With O_CREAT a missing entry can only be a missing folder on the way.
        return err == ENOENT ? HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) : HresultFromErrno(err);
    }
    // Plain files, and character devices such as /dev/full or /dev/null; a folder, pipe or socket
    // cannot take random access.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
        ::close(fd);
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    bool regular = S_ISREG(st.st_mode);
    if (regular && ::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        return HresultFromErrno(err);
    }
    auto* s = new (std::nothrow) FileStream(fd, regular);
    if (!s) {
        ::close(fd);
        return E_OUTOFMEMORY;
    }
    *pp = s;
    return S_OK;
}

FileStream::FileStream(int fd, bool regular) : m_fd(fd), m_regular(regular) {}

FileStream::~FileStream()
{
    Close();
}

STDMETHODIMP FileStream::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream) {
        *ppv = static_cast<IStream*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) FileStream::AddRef()
{
    return InterlockedIncrement(&m_cRef);
}

STDMETHODIMP_(ULONG) FileStream::Release()
{
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0)
        delete this;
    return n;
}

HRESULT FileStream::Fail(HRESULT hr)
{
    if (SUCCEEDED(m_error))
        m_error = hr;
    return m_error;
}

ULONGLONG FileStream::SizeLocked() const
{
    return m_bufLen ? std::max(m_fileSize, m_bufStart + m_bufLen) : m_fileSize;
}

HRESULT FileStream::WriteAt(ULONGLONG pos, const BYTE* p, size_t n)
{
    while (n) {
        ssize_t w = ::pwrite(m_fd, p, std::min<size_t>(n, 1u << 30), static_cast<off_t>(pos));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return Fail(HresultFromErrno(errno));
        }
        if (w == 0)
            return Fail(HRESULT_FROM_WIN32(ERROR_DISK_FULL));
        p += w;
        n -= static_cast<size_t>(w);
        pos += static_cast<ULONGLONG>(w);
        if (pos > m_fileSize)
            m_fileSize = pos;
    }
    return S_OK;
}

HRESULT FileStream::FlushLocked()
{
    if (FAILED(m_error))
        return m_error;
    if (m_bufLen == 0)
        return S_OK;
    size_t n = m_bufLen;
    m_bufLen = 0; // written or lost: either way the run is gone, and a loss sticks as m_error
    return WriteAt(m_bufStart, m_buf, n);
}

STDMETHODIMP FileStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten)
{
    if (pcbWritten)
        *pcbWritten = 0;
    if (!pv && cb)
        return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (m_fd < 0)
        return E_UNEXPECTED;
    if (FAILED(m_error))
        return m_error;
    if (cb > kMaxOffset - m_pos)
        return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    const BYTE* p = static_cast<const BYTE*>(pv);
    const ULONGLONG pos = m_pos;
    if (m_buffered && m_bufLen && pos >= m_bufStart && pos <= m_bufStart + m_bufLen &&
        pos - m_bufStart + cb <= kBufferSize) {
        // The common case: inside or right after the run.
        size_t off = static_cast<size_t>(pos - m_bufStart);
        std::memcpy(m_buf + off, p, cb);
        m_bufLen = std::max(m_bufLen, off + cb);
    } else {
        HRESULT hr = FlushLocked();
        if (FAILED(hr))
            return hr;
        if (!m_buffered || cb >= kBufferSize) {
            hr = WriteAt(pos, p, cb);
            if (FAILED(hr))
                return hr;
        } else {
            if (!m_buf) {
                // Page-aligned: the kernel copies out of aligned memory several times faster.
                m_buf = static_cast<BYTE*>(::operator new(kBufferSize, std::align_val_t(4096), std::nothrow));
                if (!m_buf)
                    return E_OUTOFMEMORY;
            }
            m_bufStart = pos;
            std::memcpy(m_buf, p, cb);
            m_bufLen = cb;
        }
    }
    m_pos = pos + cb;
    if (pcbWritten)
        *pcbWritten = cb;
    return S_OK;
}

STDMETHODIMP FileStream::Read(void* pv, ULONG cb, ULONG* pcbRead)
{
    if (pcbRead)
        *pcbRead = 0;
    if (!pv && cb)
        return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (m_fd < 0)
        return E_UNEXPECTED;
    const ULONGLONG size = SizeLocked();
    ULONG n = m_pos >= size ? 0 : static_cast<ULONG>(std::min<ULONGLONG>(cb, size - m_pos));
    BYTE* out = static_cast<BYTE*>(pv);
    if (n && m_bufLen && m_pos >= m_bufStart && m_pos + n <= m_bufStart + m_bufLen) {
        std::memcpy(out, m_buf + (m_pos - m_bufStart), n);
    } else if (n) {
        HRESULT hr = FlushLocked();
        if (FAILED(hr))
            return hr;
        ULONG done = 0;
        while (done < n) {
            ssize_t r = ::pread(m_fd, out + done, n - done, static_cast<off_t>(m_pos + done));
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                return HresultFromErrno(errno);
            }
            if (r == 0)
                break; // a device, or a hole past what the file holds: the rest reads as zeros
            done += static_cast<ULONG>(r);
        }
        if (done < n)
            std::memset(out + done, 0, n - done);
    }
    m_pos += n;
    if (pcbRead)
        *pcbRead = n;
    return n == cb ? S_OK : S_FALSE;
}

STDMETHODIMP FileStream::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition)
{
    std::lock_guard lock(m_mutex);
    if (m_fd < 0)
        return E_UNEXPECTED;
    LONGLONG base;
    switch (dwOrigin) {
    case STREAM_SEEK_SET:
        base = 0;
        break;
    case STREAM_SEEK_CUR:
        base = static_cast<LONGLONG>(m_pos);
        break;
    case STREAM_SEEK_END:
        base = static_cast<LONGLONG>(SizeLocked());
        break;
    default:
        return E_INVALIDARG;
    }
    LONGLONG target;
    if (__builtin_add_overflow(base, dlibMove.QuadPart, &target) || target < 0)
        return HRESULT_FROM_WIN32(ERROR_NEGATIVE_SEEK);
    m_pos = static_cast<ULONGLONG>(target);
    if (plibNewPosition)
        plibNewPosition->QuadPart = m_pos;
    // A buffered error is reported by the next call, whatever it is.
    return FAILED(m_error) ? m_error : S_OK;
}

STDMETHODIMP FileStream::SetSize(ULARGE_INTEGER libNewSize)
{
    std::lock_guard lock(m_mutex);
    if (m_fd < 0)
        return E_UNEXPECTED;
    if (FAILED(m_error))
        return m_error;
    const ULONGLONG n = libNewSize.QuadPart;
    if (n > kMaxOffset)
        return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    if (m_bufLen && n < m_bufStart + m_bufLen)
        m_bufLen = n > m_bufStart ? static_cast<size_t>(n - m_bufStart) : 0;
    if (!m_regular)
        return S_OK;
    // ftruncate makes a sparse extension: pre-sizing costs no writes and no disk space.
    while (::ftruncate(m_fd, static_cast<off_t>(n)) != 0) {
        if (errno != EINTR)
            return HresultFromErrno(errno);
    }
    m_fileSize = n;
    return S_OK;
}

STDMETHODIMP FileStream::Commit(DWORD)
{
    std::lock_guard lock(m_mutex);
    if (m_fd < 0)
        return E_UNEXPECTED;
    return FlushLocked();
}

STDMETHODIMP FileStream::Stat(STATSTG* pstatstg, DWORD)
{
    if (!pstatstg)
        return E_POINTER;
    std::lock_guard lock(m_mutex);
    std::memset(pstatstg, 0, sizeof *pstatstg);
    pstatstg->type = 2; // a stream
    pstatstg->cbSize.QuadPart = SizeLocked();
    return S_OK;
}

HRESULT FileStream::Flush()
{
    std::lock_guard lock(m_mutex);
    if (m_fd < 0)
        return S_OK;
    return FlushLocked();
}

HRESULT FileStream::SetBuffered(bool buffered)
{
    std::lock_guard lock(m_mutex);
    HRESULT hr = m_fd < 0 ? S_OK : FlushLocked();
    m_buffered = buffered;
    return hr;
}

HRESULT FileStream::Restart()
{
    std::lock_guard lock(m_mutex);
    if (m_fd < 0)
        return E_UNEXPECTED;
    m_bufLen = 0;
    m_pos = 0;
    m_error = S_OK;
    if (m_regular && ::ftruncate(m_fd, 0) != 0)
        return Fail(HresultFromErrno(errno));
    m_fileSize = 0;
    return S_OK;
}

HRESULT FileStream::Close()
{
    std::lock_guard lock(m_mutex);
    if (m_fd < 0)
        return S_OK;
    HRESULT hr = FlushLocked();
    ::close(m_fd);
    m_fd = -1;
    if (m_buf)
        ::operator delete(m_buf, std::align_val_t(4096));
    m_buf = nullptr;
    return hr;
}

bool FileStream::IsOpen()
{
    std::lock_guard lock(m_mutex);
    return m_fd >= 0;
}

HRESULT CreateFileStream(LPCWSTR path, IStream** ppStream)
{
    if (!ppStream)
        return E_POINTER;
    *ppStream = nullptr;
    FileStream* s = nullptr;
    HRESULT hr = FileStream::Create(path, &s);
    if (FAILED(hr))
        return hr;
    *ppStream = s;
    return S_OK;
}

} // namespace QevPlatform
