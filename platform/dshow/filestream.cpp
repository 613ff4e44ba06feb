// The File Writer's buffered IStream over a plain file.
#include "dshow/filestream.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "dshow/posixfile.h"
#include "qev/dshowext.h"

namespace QevPlatform {
namespace {
// Two of these make the write-back buffers.
constexpr size_t kBufferSize = 1u << 20;
// Every write to the file is at most this large: the kernel then fills the page cache from
// single pages. Larger writes make it allocate and zero large folios, which costs several times
// more on some machines (virtual ones especially).
constexpr size_t kWritePiece = 128u << 10;
// A write outside the run up to this size is queued as a patch rather than ending the run.
constexpr size_t kMaxPatch = 4096;
// A run holds at most this many stretches; it is handed over when full. A lent sound frame makes
// two (its block header, copied, and its payload), so a run of 1 MiB of small frames fits.
constexpr size_t kMaxSegments = 4096;
// Stretches in one pwritev, the most the kernel takes at once.
constexpr int kMaxIov = IOV_MAX;
// Patches queued and not yet written, in bytes, before a caller waits for the writer.
constexpr size_t kMaxPatchBytes = 1u << 20;
constexpr ULONGLONG kMaxOffset = 0x7FFFFFFFFFFFFFFFull;
// The writer thread reserves the file's blocks this far ahead of its runs (fallocate, keeping
// the size): a write into reserved blocks skips the file system's per-block reservation
// (ext4 delayed allocation), which costs about a third of the kernel's work for each page.
constexpr ULONGLONG kReserveAhead = 16u << 20;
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
    // Only a file that holds something is truncated: see the header on empty files.
    if (regular && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        return HresultFromErrno(err);
    }
    auto* s = new (std::nothrow) FileStream(fd, regular, 0);
    if (!s) {
        ::close(fd);
        return E_OUTOFMEMORY;
    }
    *pp = s;
    return S_OK;
}

FileStream::FileStream(int fd, bool regular, ULONGLONG size)
    : m_fd(fd), m_regular(regular), m_reserving(regular), m_size(size)
{
}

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
    if (riid == IID_IQevSharedWrite) {
        *ppv = static_cast<IQevSharedWrite*>(this);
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

HRESULT FileStream::WriteAt(ULONGLONG pos, const BYTE* p, size_t n)
{
    while (n) {
        ssize_t w = ::pwrite(m_fd, p, std::min(n, kWritePiece), static_cast<off_t>(pos));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return HresultFromErrno(errno);
        }
        if (w == 0)
            return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
        p += w;
        n -= static_cast<size_t>(w);
        pos += static_cast<ULONGLONG>(w);
    }
    return S_OK;
}

HRESULT FileStream::WriteSegments(ULONGLONG pos, const BYTE* buf, const std::vector<Segment>& segs)
{
    size_t seg = 0, segOff = 0; // the first byte not yet written
    while (seg < segs.size()) {
        iovec iov[kMaxIov];
        int count = 0;
        size_t bytes = 0;
        for (size_t s = seg, so = segOff; s < segs.size() && bytes < kWritePiece && count < kMaxIov;) {
            const Segment& g = segs[s];
            const BYTE* base = g.shared ? g.shared : buf + g.bufOff;
            const size_t k = std::min(g.len - so, kWritePiece - bytes);
            iov[count].iov_base = const_cast<BYTE*>(base + so);
            iov[count].iov_len = k;
            ++count;
            bytes += k;
            so += k;
            if (so == g.len) {
                ++s;
                so = 0;
            }
        }
        ssize_t w = ::pwritev(m_fd, iov, count, static_cast<off_t>(pos));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return HresultFromErrno(errno);
        }
        if (w == 0)
            return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
        pos += static_cast<ULONGLONG>(w);
        for (size_t left = static_cast<size_t>(w); left;) {
            const size_t k = std::min(left, segs[seg].len - segOff);
            segOff += k;
            left -= k;
            if (segOff == segs[seg].len) {
                ++seg;
                segOff = 0;
            }
        }
    }
    return S_OK;
}

void FileStream::ReleaseShared(std::vector<Segment>& segs)
{
    for (Segment& g : segs) {
        if (g.shared && g.release)
            g.release(g.context);
        g.release = nullptr;
    }
}

void FileStream::ClearBuffer(int b)
{
    ReleaseShared(m_segs[b]);
    m_segs[b].clear();
    m_used[b] = 0;
}

HRESULT FileStream::StartWriter()
{
    if (m_writer.joinable() || m_writerFailed)
        return S_OK;
    try {
        m_writer = std::thread([this] { WriterThread(); });
    } catch (...) {
        m_writerFailed = true; // writes are then made on the caller's thread
    }
    return S_OK;
}

// Takes the oldest job, makes the write without the lock, and reports it done. Once a write has
// failed, the jobs queued behind it are dropped: their bytes are lost with it, and the sticky
// error says so.
void FileStream::WriterThread()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_workReady.wait(lock, [this] { return m_quit || !m_jobs.empty(); });
        if (m_jobs.empty())
            return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        ++m_inFlight;
        const bool lost = FAILED(m_error);
        lock.unlock();
        // A busy buffer and its segments are the writer's alone until it is marked free.
        HRESULT hr = S_OK;
        if (job.buffer >= 0) {
            if (!lost)
                Reserve(job.pos + job.len);
            if (!lost)
                hr = WriteSegments(job.pos, m_bufs[job.buffer], m_segs[job.buffer]);
            ClearBuffer(job.buffer);
        } else if (!lost) {
            hr = WriteAt(job.pos, job.patch.data(), job.len);
        }
        lock.lock();
        if (FAILED(hr))
            Fail(hr);
        if (job.buffer >= 0)
            m_busy[job.buffer] = false;
        else
            m_patchBytes -= job.len;
        --m_inFlight;
        m_jobDone.notify_all();
    }
}

void FileStream::Reserve(ULONGLONG end)
{
    if (!m_reserving || end <= m_reserved)
        return;
    const ULONGLONG from = m_reserved;
    const ULONGLONG to = end + kReserveAhead;
    int r;
    while ((r = ::fallocate(m_fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(to - from))) != 0 &&
           errno == EINTR) {
    }
    // A file system without it, or one nearly full: the writes go on without, and meet the error
    // themselves if there is one.
    if (r != 0)
        m_reserving = false;
    else
        m_reserved = to;
}

void FileStream::DropReserve()
{
    if (m_reserved > m_size) {
        while (::ftruncate(m_fd, static_cast<off_t>(m_size)) != 0 && errno == EINTR) {
        }
    }
    m_reserved = 0;
}

HRESULT FileStream::HandOffRun(std::unique_lock<std::mutex>&)
{
    if (m_bufLen == 0)
        return m_error;
    const size_t n = m_bufLen;
    m_bufLen = 0;
    if (!m_writer.joinable()) {
        HRESULT hr = FAILED(m_error) ? m_error : WriteSegments(m_bufStart, m_bufs[m_fill], m_segs[m_fill]);
        ClearBuffer(m_fill);
        return FAILED(hr) ? Fail(hr) : S_OK;
    }
    m_busy[m_fill] = true;
    m_jobs.push_back(Job{m_bufStart, m_fill, n, {}});
    m_workReady.notify_one();
    // The next run goes into the other buffer; whoever starts it waits for that one to be free.
    m_fill = 1 - m_fill;
    return m_error;
}

HRESULT FileStream::DrainLocked(std::unique_lock<std::mutex>& lock)
{
    HandOffRun(lock);
    m_jobDone.wait(lock, [this] { return m_jobs.empty() && m_inFlight == 0; });
    return m_error;
}

HRESULT FileStream::QueuePatch(std::unique_lock<std::mutex>& lock, ULONGLONG pos, const BYTE* p, size_t n)
{
    if (!m_writer.joinable()) {
        HRESULT hr = WriteAt(pos, p, n);
        return FAILED(hr) ? Fail(hr) : S_OK;
    }
    // Waits for the writer thread while too many patches are queued; holds the stream's lock
    // only between wake-ups.
    m_jobDone.wait(lock, [this, n] { return m_patchBytes + n <= kMaxPatchBytes || FAILED(m_error) || m_quit; });
    if (m_quit)
        return E_UNEXPECTED;
    if (FAILED(m_error))
        return m_error;
    Job job{pos, -1, n, {}};
    try {
        job.patch.assign(p, p + n);
        m_jobs.push_back(std::move(job));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_patchBytes += n;
    m_workReady.notify_one();
    return S_OK;
}

HRESULT FileStream::AllocateBuffers()
{
    if (m_bufs[0])
        return S_OK;
    // Page-aligned: the kernel copies out of aligned memory several times faster.
    BYTE* a = static_cast<BYTE*>(::operator new(kBufferSize, std::align_val_t(4096), std::nothrow));
    BYTE* b = static_cast<BYTE*>(::operator new(kBufferSize, std::align_val_t(4096), std::nothrow));
    bool ok = a && b;
    if (ok) {
        try {
            m_segs[0].reserve(kMaxSegments);
            m_segs[1].reserve(kMaxSegments);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (!ok) {
        ::operator delete(a, std::align_val_t(4096));
        ::operator delete(b, std::align_val_t(4096));
        return E_OUTOFMEMORY;
    }
    m_bufs[0] = a;
    m_bufs[1] = b;
    StartWriter();
    return S_OK;
}

bool FileStream::RunFull() const
{
    return m_bufLen >= kBufferSize || m_used[m_fill] == kBufferSize || m_segs[m_fill].size() >= kMaxSegments;
}

HRESULT FileStream::StartRun(std::unique_lock<std::mutex>& lock, ULONGLONG pos)
{
    m_jobDone.wait(lock, [this] { return !m_busy[m_fill] || m_quit; });
    if (m_quit)
        return E_UNEXPECTED; // closed while this call waited: the buffers are going
    if (FAILED(m_error))
        return m_error;
    m_bufStart = pos;
    m_bufLen = 0;
    return S_OK;
}

void FileStream::AppendInline(const BYTE* p, size_t n)
{
    std::vector<Segment>& segs = m_segs[m_fill];
    size_t& used = m_used[m_fill];
    if (!segs.empty() && !segs.back().shared && segs.back().bufOff + segs.back().len == used)
        segs.back().len += n;
    else
        segs.push_back(Segment{m_bufLen, n, nullptr, used, nullptr, nullptr}); // room reserved
    std::memcpy(m_bufs[m_fill] + used, p, n);
    used += n;
    m_bufLen += n;
}

namespace {
// The index of the segment holding run offset off.
template <class Segs>
size_t SegmentAt(const Segs& segs, size_t off)
{
    size_t lo = 0, hi = segs.size();
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        if (segs[mid].at <= off)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}
} // namespace

bool FileStream::PatchRun(size_t off, const BYTE* p, size_t n)
{
    const std::vector<Segment>& segs = m_segs[m_fill];
    const size_t first = SegmentAt(segs, off);
    for (size_t i = first, o = off, left = n; left; ++i) {
        if (segs[i].shared)
            return false;
        const size_t k = std::min(left, segs[i].at + segs[i].len - o);
        o += k;
        left -= k;
    }
    for (size_t i = first; n; ++i) {
        const Segment& g = segs[i];
        const size_t k = std::min(n, g.at + g.len - off);
        std::memcpy(m_bufs[m_fill] + g.bufOff + (off - g.at), p, k);
        p += k;
        off += k;
        n -= k;
    }
    return true;
}

void FileStream::ReadRun(size_t off, BYTE* out, size_t n) const
{
    const std::vector<Segment>& segs = m_segs[m_fill];
    for (size_t i = SegmentAt(segs, off); n; ++i) {
        const Segment& g = segs[i];
        const size_t k = std::min(n, g.at + g.len - off);
        const BYTE* base = g.shared ? g.shared : m_bufs[m_fill] + g.bufOff;
        std::memcpy(out, base + (off - g.at), k);
        out += k;
        off += k;
        n -= k;
    }
}

// Appends to the run while the bytes continue it, copies over the run's own bytes, hands full
// runs over, and starts a new run, or queues a patch, for bytes elsewhere. May wait for the
// writer thread to free a buffer.
HRESULT FileStream::BufferedWrite(std::unique_lock<std::mutex>& lock, ULONGLONG pos, const BYTE* p, size_t n)
{
    HRESULT hr = AllocateBuffers();
    if (FAILED(hr))
        return hr;
    while (n) {
        const ULONGLONG runEnd = m_bufStart + m_bufLen;
        if (m_bufLen && pos >= m_bufStart && pos < runEnd) {
            const size_t k = static_cast<size_t>(std::min<ULONGLONG>(n, runEnd - pos));
            if (!PatchRun(static_cast<size_t>(pos - m_bufStart), p, k)) {
                // A shared payload lies under it: the run goes first, these bytes after it.
                hr = HandOffRun(lock);
                if (FAILED(hr))
                    return hr;
                if (k > kMaxPatch)
                    continue; // a run of its own
                hr = QueuePatch(lock, pos, p, k);
                if (FAILED(hr))
                    return hr;
            }
            p += k;
            n -= k;
            pos += k;
            continue;
        }
        if (m_bufLen && pos == runEnd && !RunFull()) {
            const size_t k = std::min(n, kBufferSize - m_used[m_fill]);
            AppendInline(p, k);
            p += k;
            n -= k;
            pos += k;
            if (RunFull()) {
                hr = HandOffRun(lock);
                if (FAILED(hr))
                    return hr;
            }
            continue;
        }
        const bool overlapsRun = m_bufLen && pos < runEnd && pos + n > m_bufStart;
        if (m_bufLen && !overlapsRun && n <= kMaxPatch)
            return QueuePatch(lock, pos, p, n);
        hr = HandOffRun(lock);
        if (FAILED(hr))
            return hr;
        // A new run from here, once the buffer for it is back from the writer thread.
        hr = StartRun(lock, pos);
        if (FAILED(hr))
            return hr;
        const size_t k = std::min(n, kBufferSize);
        AppendInline(p, k);
        p += k;
        n -= k;
        pos += k;
        if (RunFull()) {
            hr = HandOffRun(lock);
            if (FAILED(hr))
                return hr;
        }
    }
    return m_error;
}

STDMETHODIMP FileStream::WriteShared(const void* pv, ULONG cb, void (*release)(void*), void* context,
                                     ULONG* pcbWritten)
{
    if (pcbWritten)
        *pcbWritten = 0;
    // Whatever happens below, the payload is let go exactly once.
    struct Hold {
        void (*release)(void*);
        void* context;
        ~Hold()
        {
            if (release)
                release(context);
        }
    } hold{release, context};
    if (!pv && cb)
        return E_POINTER;
    std::unique_lock lock(m_mutex);
    if (HRESULT hr = CanWrite(cb); FAILED(hr))
        return hr;
    const BYTE* p = static_cast<const BYTE*>(pv);
    const ULONGLONG pos = m_pos;
    HRESULT hr = S_OK;
    if (!m_buffered || cb == 0) {
        hr = DrainLocked(lock);
        if (SUCCEEDED(hr) && cb) {
            hr = WriteAt(pos, p, cb);
            if (FAILED(hr))
                Fail(hr);
        }
    } else {
        hr = AllocateBuffers();
        if (SUCCEEDED(hr) && !(m_bufLen && pos == m_bufStart + m_bufLen && !RunFull())) {
            hr = HandOffRun(lock);
            if (SUCCEEDED(hr))
                hr = StartRun(lock, pos);
        }
        if (SUCCEEDED(hr)) {
            m_segs[m_fill].push_back(Segment{m_bufLen, cb, p, 0, release, context}); // room reserved
            hold.release = nullptr; // the run has it now
            m_bufLen += cb;
            if (RunFull())
                hr = HandOffRun(lock);
        }
    }
    if (FAILED(hr))
        return hr;
    Written(pos, cb, pcbWritten);
    return S_OK;
}

HRESULT FileStream::CanWrite(ULONG cb) const
{
    if (Closed())
        return E_UNEXPECTED;
    if (FAILED(m_error))
        return m_error;
    if (cb > kMaxOffset - m_pos)
        return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    return S_OK;
}

void FileStream::Written(ULONGLONG pos, ULONG cb, ULONG* pcbWritten)
{
    m_pos = pos + cb;
    m_size = std::max(m_size, m_pos);
    if (pcbWritten)
        *pcbWritten = cb;
}

STDMETHODIMP FileStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten)
{
    if (pcbWritten)
        *pcbWritten = 0;
    if (!pv && cb)
        return E_POINTER;
    std::unique_lock lock(m_mutex);
    if (HRESULT hr = CanWrite(cb); FAILED(hr))
        return hr;
    const BYTE* p = static_cast<const BYTE*>(pv);
    const ULONGLONG pos = m_pos;
    HRESULT hr;
    if (m_buffered) {
        hr = BufferedWrite(lock, pos, p, cb);
    } else {
        hr = DrainLocked(lock);
        if (SUCCEEDED(hr)) {
            hr = WriteAt(pos, p, cb);
            if (FAILED(hr))
                Fail(hr);
        }
    }
    if (FAILED(hr))
        return hr;
    Written(pos, cb, pcbWritten);
    return S_OK;
}

STDMETHODIMP FileStream::Read(void* pv, ULONG cb, ULONG* pcbRead)
{
    if (pcbRead)
        *pcbRead = 0;
    if (!pv && cb)
        return E_POINTER;
    std::unique_lock lock(m_mutex);
    if (Closed())
        return E_UNEXPECTED;
    const ULONGLONG size = SizeLocked();
    ULONG n = m_pos >= size ? 0 : static_cast<ULONG>(std::min<ULONGLONG>(cb, size - m_pos));
    BYTE* out = static_cast<BYTE*>(pv);
    if (n && m_bufLen && m_pos >= m_bufStart && m_pos + n <= m_bufStart + m_bufLen) {
        // Patches never overlap the run they were queued beside, so the run holds the newest bytes.
        ReadRun(static_cast<size_t>(m_pos - m_bufStart), out, n);
    } else if (n) {
        HRESULT hr = DrainLocked(lock);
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
    if (Closed())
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
    std::unique_lock lock(m_mutex);
    if (Closed())
        return E_UNEXPECTED;
    if (FAILED(m_error))
        return m_error;
    const ULONGLONG n = libNewSize.QuadPart;
    if (n > kMaxOffset)
        return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    // Queued writes past the new end would extend the file again: they go first.
    HRESULT hr = DrainLocked(lock);
    if (FAILED(hr))
        return hr;
    if (!m_regular || n == m_size)
        return S_OK;
    // ftruncate makes a sparse extension: pre-sizing costs no writes and no disk space.
    while (::ftruncate(m_fd, static_cast<off_t>(n)) != 0) {
        if (errno != EINTR)
            return HresultFromErrno(errno);
    }
    m_size = n;
    m_reserved = std::min(m_reserved, n);
    return S_OK;
}

STDMETHODIMP FileStream::Commit(DWORD)
{
    std::unique_lock lock(m_mutex);
    if (Closed())
        return E_UNEXPECTED;
    return DrainLocked(lock);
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
    std::unique_lock lock(m_mutex);
    if (Closed())
        return S_OK;
    return DrainLocked(lock);
}

HRESULT FileStream::SetBuffered(bool buffered)
{
    std::unique_lock lock(m_mutex);
    HRESULT hr = Closed() ? S_OK : DrainLocked(lock);
    m_buffered = buffered;
    return hr;
}

HRESULT FileStream::Restart()
{
    std::unique_lock lock(m_mutex);
    if (Closed())
        return E_UNEXPECTED;
    // What is still queued belongs to the file being dropped; it must land before the truncate.
    DrainLocked(lock);
    m_pos = 0;
    m_error = S_OK;
    if (m_regular && (m_size != 0 || m_reserved != 0) && ::ftruncate(m_fd, 0) != 0)
        return Fail(HresultFromErrno(errno));
    m_size = 0;
    m_reserved = 0;
    return S_OK;
}

HRESULT FileStream::Close()
{
    std::unique_lock lock(m_mutex);
    if (Closed())
        return S_OK;
    // From here every other call fails, and one waiting for a buffer gives up when it wakes; the
    // writer thread still makes every write queued before it ends.
    m_quit = true;
    HRESULT hr = DrainLocked(lock);
    m_jobDone.notify_all();
    if (m_writer.joinable()) {
        m_workReady.notify_all();
        lock.unlock();
        m_writer.join();
        lock.lock();
    }
    // Blocks reserved past the end go back to the file system.
    DropReserve();
    ::close(m_fd);
    m_fd = -1;
    for (BYTE*& b : m_bufs) {
        if (b)
            ::operator delete(b, std::align_val_t(4096));
        b = nullptr;
    }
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
