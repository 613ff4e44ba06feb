// CReadCache: an IAsyncReader (the splitter's upstream pin, the source filter's file) as the
// parser sees it, with a few windows of bytes read ahead. The parser reads every element header a
// byte at a time and each frame on its own; straight to the reader that is a system call per
// header byte and one per frame, which dominated both reading filters' time. Through the windows
// the reader sees one large read per window, and a cluster's headers and the frames delivered
// from it afterwards come out of the same bytes. Bytes once there never change (a stream that
// grows only appends), so a window stays valid for the life of the connection.
//
// Only Length and SyncRead are used by the parser; they may come from the loading thread and the
// delivery threads at once, so the windows have a lock of their own (never held while waiting for
// anything but a read from the reader). Frames, whole clusters and whatever lies beyond the bytes
// available go to the reader unchanged, with its own results (S_FALSE for a short read), and
// take no lock at all.
// A reader that offers IQevLendingReader (File Source (Async.) over a mapped file) also lends
// spans through the cache, as the parser's SpanLender: a cluster is then parsed where it lies.
// Its bytes are in memory already, so the header reads too are copies out of spans it lends,
// with no window and no lock of the cache: windows filled under one lock, each a megabyte
// copied for a few header bytes, kept the loader and the pins waiting on each other at every
// cluster. The windows serve only a reader that lends nothing or refuses a span.
// A member of the filter: AddRef and Release do not count.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/comptr.h"
#include "parser/mkvparser.h"
#include "qev/dshow.h"
#include "qev/dshowext.h"
#include "qev/shortlock.h"

namespace Qev {

class CReadCache : public IAsyncReader, public MkvParser::SpanLender {
public:
    CReadCache() = default;
    CReadCache(const CReadCache&) = delete;
    CReadCache& operator=(const CReadCache&) = delete;

    // Serves pReader from now on (null: none), forgetting every window; every span lent from
    // the reader before must have come back.
    void Attach(IAsyncReader* pReader);
    // Whether the attached reader lends spans (Lend may still refuse any one of them).
    bool CanLend() const { return m_pLendingRaw.load(std::memory_order_acquire) != nullptr; }

    // SpanLender, over the reader's IQevLendingReader: null when it has none or refuses.
    const BYTE* Lend(long long pos, long long size, void*& token) override;
    bool Return(void* token) override;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    STDMETHODIMP RequestAllocator(IMemAllocator*, ALLOCATOR_PROPERTIES*, IMemAllocator**) override { return E_NOTIMPL; }
    STDMETHODIMP Request(IMediaSample*, DWORD_PTR) override { return E_NOTIMPL; }
    STDMETHODIMP WaitForNext(DWORD, IMediaSample**, DWORD_PTR*) override { return E_NOTIMPL; }
    STDMETHODIMP SyncReadAligned(IMediaSample*) override { return E_NOTIMPL; }
    STDMETHODIMP SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) override;
    STDMETHODIMP Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }

private:
    struct Window {
        LONGLONG pos = 0;
        LONG size = 0;
        std::unique_ptr<BYTE[]> bytes; // s_windowSize bytes, allocated once
        unsigned long long used = 0;   // for choosing the one to replace
    };

    // A window starts on a 4 KiB boundary at or before the read that fills it. The loader reads
    // cluster headers ahead of every pin, the pins each read the header of the cluster they go
    // on to: a window each, and one to spare. A read that goes on from where a window ends (a
    // walk through many small elements) fills a large one; any other (a search hopping from
    // cluster header to cluster header) a small one, so that a hop does not read a megabyte,
    // nor 64 KiB, for a dozen bytes.
    static constexpr LONG s_windowSize = 1024 * 1024;
    static constexpr LONG s_hopWindowSize = 4096;
    static constexpr LONG s_onwardGap = 64 * 1024; // a read this close after a window's end goes on
    // A read larger than this (a frame, a whole cluster) goes straight to the reader, without
    // the lock: a window filled for a frame would put out one that another pin reads from and
    // hold mostly other tracks' bytes, which their pins read again. Header reads are a few
    // bytes each.
    static constexpr LONG s_directRead = 256;
    static constexpr LONG s_windowAlign = 4096;
    static constexpr size_t s_windows = 4;

    // With m_mutex held: the window holding [pos, pos + n), or null.
    Window* Find(LONGLONG pos, LONG n);

    QevPlatform::ShortLock m_mutex;
    ComPtr<IAsyncReader> m_pReader;
    std::atomic<IAsyncReader*> m_pAttached{nullptr}; // m_pReader, for the reads without the lock
    ComPtr<IQevLendingReader> m_pLending;            // the reader's, when it lends
    std::atomic<IQevLendingReader*> m_pLendingRaw{nullptr}; // m_pLending, for Lend and Return
    std::vector<Window> m_windows;
    unsigned long long m_clock = 0;
};

} // namespace Qev
