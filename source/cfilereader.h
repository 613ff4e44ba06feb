// CFileReader: one local file presented as an IAsyncReader, so that the Matroska parser, which
// reads only through that interface, runs over a file the source filter opens by name. It is a
// member object of the filter, not a COM object of its own: AddRef and Release do not count.
//
// Positions in sample requests are byte offsets x 10,000,000, and a sample's stop time names the
// last byte to read: a request covers stop/10^7 - start/10^7 + 1 bytes. Every read is
// synchronous; a queued request is performed when WaitForNext collects it.
//
// Reads copy straight out of views of a read-only mapping of the file: no system call per read,
// and no byte is copied more than once whichever pin, at whatever distance from the others,
// asks for it. A few views of a fixed size are kept, the least recently used one replaced, so
// that the file's bytes mapped at once stay bounded. Where the file cannot be mapped, reads go
// through the file with a small read-ahead window. Another process may cut the file short while
// it is open: the bytes a view loses that way read as zeros and the view is marked cut
// (QevPlatform::IsViewCut). A copy or a lent span that met the mark is dropped, and from then on
// every read goes through the file, which comes back short past the new end: the streams end as
// they do on a damaged file.
//
// Locking: Length and SyncRead may come from several threads at once (the pins' delivery
// threads copy their frames without the filter lock): a lock of the reader's own guards the
// view table, held only to find or map a view, never during a copy, and a view in use by a copy
// is not replaced. The file path holds it for the whole read (one file position, one window).
// Open, Close and the sample requests are the owner's to serialise (the source filter calls
// them under its filter lock with no delivery thread running).
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "parser/mkvparser.h"
#include "qev/dshow.h"
#include "qev/shortlock.h"

namespace Fontar {

class CFileReader : public IAsyncReader, public MkvParser::SpanLender {
public:
    CFileReader() = default;
    ~CFileReader();
    CFileReader(const CFileReader&) = delete;
    CFileReader& operator=(const CFileReader&) = delete;

    // Opens the file for reading, sharing it with other readers; E_INVALIDARG for a null name,
    // E_UNEXPECTED when a file is already open, else the Win32 failure.
    HRESULT Open(LPCWSTR pszFileName);
    // S_FALSE when nothing is open.
    HRESULT Close();
    bool IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE; }
    // While the file's structure loads (the cluster walk hops from header to header), reads go
    // through the file with a window of a few KiB: a view mapped for a dozen bytes would map,
    // and drop again, a whole region per cluster. The owner's to call, with no read under way.
    void SetLoading(bool loading) { m_bLoading = loading; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    STDMETHODIMP RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                  IMemAllocator** ppActual) override;
    STDMETHODIMP Request(IMediaSample* pSample, DWORD_PTR dwUser) override;
    // Never blocks: the timeout is not used.
    STDMETHODIMP WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) override;
    STDMETHODIMP SyncReadAligned(IMediaSample* pSample) override;
    STDMETHODIMP SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) override;
    // SpanLender: a span that lies within one view, while the file is mapped, not loading and not
    // found cut; the view is not replaced until the span is returned.
    const BYTE* Lend(long long pos, long long size, void*& token) override;
    bool Return(void* token) override;

    // The size of a view, and the alignment of its start in the file. Each view mapped costs a
    // map, and its drop a flush of the page tables on every core the pins run on: large views
    // make those few.
    static constexpr DWORD s_viewSize = 8 * 1024 * 1024;

    // The whole file counts as available.
    STDMETHODIMP Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

private:
    // The checks a sample request passes before it is queued or read; the offsets on success.
    HRESULT CheckRequest(IMediaSample* pSample, bool bQueued, LONGLONG& first, LONGLONG& last);
    HRESULT ReadIntoSample(IMediaSample* pSample, LONGLONG first, LONGLONG last);
    // Reads up to n bytes at pos; *pRead the bytes read (fewer at the end of the file).
    HRESULT ReadAt(LONGLONG pos, BYTE* p, DWORD n, DWORD* pRead);
    // The same through the views: false when a view cannot be mapped, *pRead the bytes copied
    // before it.
    bool CopyMapped(LONGLONG pos, BYTE* p, DWORD n, DWORD* pRead);
    // The same through the file and its read-ahead window.
    HRESULT ReadThroughFile(LONGLONG pos, BYTE* p, DWORD n, DWORD* pRead);
    void UnmapAll();
    // The view that starts at base, mapped if need be, with its copy count raised; null when
    // none can be had.
    struct View;
    View* AcquireView(LONGLONG base);
    // AcquireView's part under the lock; old: the mapping of the view it replaced, for the caller
    // to unmap.
    View* FindOrMapView(LONGLONG base, const void*& old);

    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    ALLOCATOR_PROPERTIES m_props = {0, 0, 1, 0};
    LONGLONG m_length = 0;
    bool m_bFlushing = false;
    std::list<std::pair<IMediaSample*, DWORD_PTR>> m_requests; // not counted: the caller's samples

    // A view per region a pin reads (each track's frames, the cluster being parsed) and spares.
    struct View {
        LONGLONG pos = -1; // file offset of p[0], a multiple of s_viewSize; -1: none
        DWORD size = 0;
        const BYTE* p = nullptr;
        unsigned long long used = 0;
        std::atomic<int> copies{0}; // copies out of it under way: not to be replaced
    };
    static constexpr size_t s_views = 6;
    QevPlatform::ShortLock m_lock;
    HANDLE m_hMapping = nullptr; // null: not mapped, reads go through the file
    std::atomic<bool> m_bCut{false}; // a view met a cut of the file: reads go through the file
    View m_views[s_views];
    unsigned long long m_clock = 0;

    // The parser reads element headers a byte at a time; a small window read ahead keeps that
    // from costing two system calls per byte. Frames and other large reads bypass it.
    std::vector<BYTE> m_window;
    LONGLONG m_windowPos = 0; // file offset of m_window[0]
    LONGLONG m_filePos = 0;   // where the file pointer stands; -1 unknown
    DWORD m_windowAsked = 0;  // what the window's read asked for: fewer bytes met the end
    bool m_bLoading = false;
};

} // namespace Fontar
