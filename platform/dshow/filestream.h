// The File Writer's IStream over a plain file (also handed out by QevPlatform::CreateFileStream).
//
// Writes go through a write-back run: one contiguous stretch of the file, [m_bufStart,
// m_bufStart + m_bufLen), held in one of two 1 MiB buffers. A write inside or at the end of the
// run is a memcpy (the muxer writes a few bytes at a time and seeks back a little to patch sizes,
// which mostly lands inside the run). A full run, or one left by a write elsewhere, is handed to
// the stream's writer thread, which puts it on disk while the caller fills the other buffer: the
// caller waits on the disk only when both buffers are full. A small write outside the run (a
// size patched after its run was handed over) is queued behind the runs as a patch of its own,
// so the disk sees every write in the order it was made. Each write to the file is at most
// 128 KiB: the kernel serves such writes from small page-cache pages, where larger ones make it
// allocate and zero large folios at several times the cost.
//
// A shared write (IQevSharedWrite) puts a reference to the caller's payload into the run instead
// of its bytes: the writer thread writes the run's stretches together with pwritev and then lets
// the payloads go. A write over a shared payload hands the run over first. Reads inside the run
// come from memory; others, like SetSize, first wait until everything queued is on disk. SetSize is
// ftruncate, so pre-sizing to gigabytes writes nothing; a file that is already empty is never
// truncated to 0 (on ext4 that makes the final close write the whole file back at once).
// The writer thread reserves the file's blocks a little ahead of its runs without changing the
// size (the file system then skips its per-block reservation on each page written); Close
// gives back what lies past the end.
//
// Errors: the first failed write (disk full, no permission, ...) is returned by the call that met
// it - the Write itself, or the first call after the writer thread met it, Commit and Flush
// included, which wait for the queue - and sticks: every later call that would change the file
// returns it too, because bytes were lost.
//
// The writer switches the buffer off after Stop (SetBuffered(false)) so a muxer finishing its
// file during its own Stop still gets every error at once, and closes the file with Close().
// Thread-safe: one mutex guards the state; no call holds it while waiting on the disk except the
// unbuffered writes after Stop and the truncates.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qev/dshow.h"
#include "qev/dshowext.h"

namespace QevPlatform {

class FileStream final : public IStream, public IQevSharedWrite {
public:
    // Creates (or truncates) the file; fails at once with the Win32 error of the path.
    static HRESULT Create(const wchar_t* path, FileStream** pp);

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // ISequentialStream
    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    // IStream
    STDMETHODIMP Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
    STDMETHODIMP SetSize(ULARGE_INTEGER libNewSize) override;
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD grfCommitFlags) override;
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }
    // IQevSharedWrite
    STDMETHODIMP WriteShared(const void* pv, ULONG cb, void (*release)(void*), void* context,
                             ULONG* pcbWritten) override;

    // Writes the buffered run out; returns the pending or new error.
    HRESULT Flush();
    // Buffered (while streaming) or write-through (after Stop). Switching off flushes.
    HRESULT SetBuffered(bool buffered);
    // Empties the file and puts the position at 0: the writer starts each run afresh.
    HRESULT Restart();
    // Flushes and closes; later calls fail with E_UNEXPECTED. Returns the flush result.
    HRESULT Close();
    bool IsOpen();

private:
    // A write the writer thread still has to make: one of the two buffers, or a small patch
    // carried in the job itself.
    struct Job {
        ULONGLONG pos;
        int buffer; // 0 or 1, or -1 for a patch
        size_t len;
        std::vector<BYTE> patch;
    };

    // A stretch of a run: bytes copied into the run's buffer, or a caller's shared payload.
    struct Segment {
        size_t at;         // offset in the run
        size_t len;
        const BYTE* shared; // null: the bytes are in the buffer at bufOff
        size_t bufOff;
        void (*release)(void*);
        void* context;
    };

    FileStream(int fd, bool regular, ULONGLONG size);
    ~FileStream();

    // All of these run with m_mutex held (the lock passed in).
    // Hands the run to the writer thread; waits for a free buffer only when both are busy.
    HRESULT HandOffRun(std::unique_lock<std::mutex>& lock);
    // Waits until every queued write is on disk (or lost); returns the sticky error.
    HRESULT DrainLocked(std::unique_lock<std::mutex>& lock);
    HRESULT BufferedWrite(std::unique_lock<std::mutex>& lock, ULONGLONG pos, const BYTE* p, size_t n);
    HRESULT QueuePatch(std::unique_lock<std::mutex>& lock, ULONGLONG pos, const BYTE* p, size_t n);
    HRESULT StartWriter();
    // Writer thread: reserves the file's blocks up to end and some way past it, once a run
    // reaches past what is reserved; gives up for good where the file system cannot.
    void Reserve(ULONGLONG end);
    // Under m_mutex, nothing queued: frees the reserved blocks past the file's size.
    void DropReserve();
    void WriterThread();
    // pwrite in pieces of at most 128 KiB; the error, not yet made sticky.
    HRESULT WriteAt(ULONGLONG pos, const BYTE* p, size_t n);
    // Under m_mutex: why a write of cb bytes at m_pos cannot start (closed, an earlier error, past
    // the largest offset), or S_OK.
    HRESULT CanWrite(ULONG cb) const;
    // Under m_mutex: a write of cb bytes at pos is done; the position and size move past it.
    void Written(ULONGLONG pos, ULONG cb, ULONG* pcbWritten);
    // A run's segments with pwritev, in pieces of at most 128 KiB; the error, not yet sticky.
    HRESULT WriteSegments(ULONGLONG pos, const BYTE* buf, const std::vector<Segment>& segs);
    static void ReleaseShared(std::vector<Segment>& segs);
    // Buffer b is free again: its segments released and dropped.
    void ClearBuffer(int b);
    // Waits for the fill buffer and begins an empty run at pos there.
    HRESULT StartRun(std::unique_lock<std::mutex>& lock, ULONGLONG pos);
    void AppendInline(const BYTE* p, size_t n);
    // Copies bytes over the run's own from run offset off; false, nothing copied, when a shared
    // payload lies under them.
    bool PatchRun(size_t off, const BYTE* p, size_t n);
    void ReadRun(size_t off, BYTE* out, size_t n) const;
    bool RunFull() const;
    HRESULT AllocateBuffers();
    HRESULT Fail(HRESULT hr);
    ULONGLONG SizeLocked() const { return m_size; }
    // Closed, or closing: Close has told the writer thread to quit.
    bool Closed() const { return m_fd < 0 || m_quit; }

    LONG volatile m_cRef = 1;
    std::mutex m_mutex;
    std::condition_variable m_workReady; // a job was queued, or the writer must quit
    std::condition_variable m_jobDone;   // a job finished: a buffer or patch room came free
    int m_fd;
    bool m_regular; // devices have no size to set
    bool m_reserving; // blocks are reserved ahead of the runs (fallocate works here)
    ULONGLONG m_reserved = 0; // blocks reserved up to here; the writer's while it writes a run
    bool m_buffered = true;
    HRESULT m_error = S_OK; // the first write error, sticky
    ULONGLONG m_pos = 0;
    ULONGLONG m_size = 0; // the file's size once every queued write is made
    BYTE* m_bufs[2] = {};  // kBufferSize bytes each, page-aligned, allocated at the first buffered write
    std::vector<Segment> m_segs[2]; // each buffer's run, in file order
    size_t m_used[2] = {};          // bytes of each buffer in use
    bool m_busy[2] = {};   // handed to the writer thread
    int m_fill = 0;        // the buffer holding the run
    ULONGLONG m_bufStart = 0;
    size_t m_bufLen = 0;   // the run's length, copied and shared bytes
    std::deque<Job> m_jobs; // queued, oldest first; the front one may be in the writer's hands
    size_t m_inFlight = 0;  // jobs taken by the writer and not yet finished
    size_t m_patchBytes = 0;
    std::thread m_writer;
    bool m_writerFailed = false; // no thread to be had: write synchronously
    bool m_quit = false;
};

} // namespace QevPlatform
