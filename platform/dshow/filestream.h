// The File Writer's IStream over a plain file (also handed out by QevPlatform::CreateFileStream).
//
// Writes go through a write-back buffer: one contiguous run of the file, [m_bufStart,
// m_bufStart + m_bufLen), held in memory. A write inside or at the end of that run is a memcpy
// (the muxer writes a few bytes at a time and seeks back a little to patch sizes, which mostly
// lands inside the run); any other write flushes the run and starts a new one, and a write at
// least as large as the buffer goes straight to the file. Reads inside the run come from memory,
// others flush first. SetSize is ftruncate, so pre-sizing to gigabytes writes nothing.
//
// Errors: the first failed write (disk full, no permission, ...) is returned by the call that met
// it - the Write itself, or the later call whose flush met it - and sticks: every later call that
// would change the file returns it too, because bytes were lost.
//
// The writer switches the buffer off after Stop (SetBuffered(false)) so a muxer finishing its
// file during its own Stop still gets every error at once, and closes the file with Close().
// Thread-safe: one mutex guards the state; calls are short.
#pragma once

#include <mutex>
#include <string>

#include "qev/dshow.h"

namespace QevPlatform {

class FileStream final : public IStream {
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
    FileStream(int fd, bool regular);
    ~FileStream();

    HRESULT FlushLocked();
    HRESULT WriteAt(ULONGLONG pos, const BYTE* p, size_t n);
    HRESULT Fail(HRESULT hr);
    ULONGLONG SizeLocked() const;

    LONG volatile m_cRef = 1;
    std::mutex m_mutex;
    int m_fd;
    bool m_regular; // devices have no size to set
    bool m_buffered = true;
    HRESULT m_error = S_OK; // the first write error, sticky
    ULONGLONG m_pos = 0;
    ULONGLONG m_fileSize = 0; // size on disk as far as we know
    BYTE* m_buf = nullptr;    // kBufferSize bytes, page-aligned, allocated at the first buffered write
    ULONGLONG m_bufStart = 0;
    size_t m_bufLen = 0;
};

} // namespace QevPlatform
