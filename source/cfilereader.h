// CFileReader: one local file presented as an IAsyncReader, so that the Matroska parser, which
// reads only through that interface, runs over a file the source filter opens by name. It is a
// member object of the filter, not a COM object of its own: AddRef and Release do not count.
//
// Positions in sample requests are byte offsets x 10,000,000, and a sample's stop time names the
// last byte to read: a request covers stop/10^7 - start/10^7 + 1 bytes. Every read is
// synchronous; a queued request is performed when WaitForNext collects it.
//
// Locking: none. The reader keeps one file position and a read-ahead window, so its owner
// serialises every call (the source filter calls it only under its filter lock).
#pragma once

#include <list>
#include <utility>
#include <vector>

#include "qev/dshow.h"

namespace Fontar {

class CFileReader : public IAsyncReader {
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

    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    ALLOCATOR_PROPERTIES m_props = {0, 0, 1, 0};
    LONGLONG m_length = 0;
    bool m_bFlushing = false;
    std::list<std::pair<IMediaSample*, DWORD_PTR>> m_requests; // not counted: the caller's samples

    // The parser reads element headers a byte at a time; a small window read ahead keeps that
    // from costing two system calls per byte. Frames and other large reads bypass it.
    std::vector<BYTE> m_window;
    LONGLONG m_windowPos = 0; // file offset of m_window[0]
    LONGLONG m_filePos = 0;   // where the file pointer stands; -1 unknown
};

} // namespace Fontar
