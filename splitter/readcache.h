// CReadCache: the upstream IAsyncReader as the parser sees it, with a few windows of bytes read
// ahead. The parser reads every element header a byte at a time; straight to the upstream that
// is one system call per byte, which dominates the splitter's time. Bytes once there never
// change (a stream that grows only appends), so a window stays valid for the life of the
// connection.
//
// Only Length and SyncRead are used by the parser; they may come from the loading thread and the
// delivery threads at once, so the windows have a lock of their own (never held while waiting for
// anything but an upstream read). Reads larger than a window, and whatever lies beyond the bytes
// available, go to the upstream unchanged, with its own results (S_FALSE for a short read).
// A member of the filter: AddRef and Release do not count.
#pragma once

#include <mutex>
#include <vector>

#include "common/comptr.h"
#include "qev/dshow.h"

namespace Riftel {

class CReadCache : public IAsyncReader {
public:
    CReadCache() = default;
    CReadCache(const CReadCache&) = delete;
    CReadCache& operator=(const CReadCache&) = delete;

    // Serves pReader from now on (null: none), forgetting every window.
    void Attach(IAsyncReader* pReader);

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
        std::vector<BYTE> bytes;
        unsigned long long used = 0; // for choosing the one to replace
    };

    static constexpr LONG s_windowSize = 64 * 1024;
    static constexpr LONG s_smallRead = 4096; // reads up to this size go through the windows
    static constexpr size_t s_windows = 4;    // the loader and each pin read in different places

    // With m_mutex held: the window holding [pos, pos + n), or null.
    Window* Find(LONGLONG pos, LONG n);

    std::mutex m_mutex;
    Qev::ComPtr<IAsyncReader> m_pReader;
    std::vector<Window> m_windows;
    unsigned long long m_clock = 0;
};

} // namespace Riftel
