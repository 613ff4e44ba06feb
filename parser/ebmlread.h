// The reading primitives the parser's layers share: load-result helpers, element headers, the
// typed body readers and the walk over a master element's children. Internal to the parser; the
// public primitives are declared in parser/mkvparser.h.
#pragma once

#include "parser/mkvparser.h"

#include <cstring>
#include <string>
#include <vector>

namespace MkvParser {

// A span of the stream held in memory, read as the stream: reads wholly inside it are copies,
// any other goes to the stream's reader. The parse of a cluster's blocks reads its headers a byte
// at a time; out of one read of the whole cluster that costs a copy each, not a call through the
// reader's locks. Not counted; no sample requests.
class SpanReader : public IAsyncReader {
public:
    SpanReader(IAsyncReader* pReader, long long start, const BYTE* bytes, long long size)
        : m_pReader(pReader), m_start(start), m_bytes(bytes), m_size(size)
    {
    }

    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        if (ppv)
            *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP RequestAllocator(IMemAllocator*, ALLOCATOR_PROPERTIES*, IMemAllocator**) override { return E_NOTIMPL; }
    STDMETHODIMP Request(IMediaSample*, DWORD_PTR) override { return E_NOTIMPL; }
    STDMETHODIMP WaitForNext(DWORD, IMediaSample**, DWORD_PTR*) override { return E_NOTIMPL; }
    STDMETHODIMP SyncReadAligned(IMediaSample*) override { return E_NOTIMPL; }
    STDMETHODIMP SyncRead(LONGLONG pos, LONG n, BYTE* p) override
    {
        if (pos >= m_start && n > 0 && n <= m_size && pos - m_start <= m_size - n) {
            std::memcpy(p, m_bytes + (pos - m_start), static_cast<size_t>(n));
            return S_OK;
        }
        return m_pReader->SyncRead(pos, n, p);
    }
    // Asked once per coded integer; while the span holds the whole cluster, the first answer
    // serves them all (a stream's length only grows, and every read stays inside the span).
    STDMETHODIMP Length(LONGLONG* pTotal, LONGLONG* pAvailable) override
    {
        if (!m_bytes || !pTotal || !pAvailable)
            return m_pReader->Length(pTotal, pAvailable);
        if (!m_lengthKnown) {
            const HRESULT hr = m_pReader->Length(&m_total, &m_available);
            if (FAILED(hr))
                return hr;
            m_lengthKnown = true;
        }
        *pTotal = m_total;
        *pAvailable = m_available;
        return S_OK;
    }
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }

private:
    IAsyncReader* const m_pReader;
    const long long m_start;
    const BYTE* const m_bytes;
    const long long m_size;
    bool m_lengthKnown = false;
    LONGLONG m_total = 0;
    LONGLONG m_available = 0;
};

constexpr long long kInvalid = static_cast<long long>(VFW_E_INVALID_FILE_FORMAT);

inline long long Fail(HRESULT hr)
{
    return static_cast<long long>(hr);
}

// The load result of a body reader's HRESULT.
inline long long Result(HRESULT hr)
{
    return FAILED(hr) ? Fail(hr) : 0;
}

inline bool MulOverflows(long long a, long long b, long long& out)
{
    return __builtin_mul_overflow(a, b, &out);
}

inline bool IsFileFormatError(HRESULT hr)
{
    return hr == VFW_E_INVALID_FILE_FORMAT;
}

// A short read is data that is not there (yet); the readers of the system answer S_FALSE for it.
HRESULT ReadByte(IAsyncReader* pReader, long long pos, BYTE& b);
// The reader's total and available lengths, available clamped to [0, total].
HRESULT GetLength(IAsyncReader* pReader, long long& total, long long& available);
// The all-ones value of a coded size of len bytes.
bool IsUnknownSize(long long size, long len);
// The length of the coded integer whose first byte is first (9 for a zero byte).
int CodedLength(BYTE first);

// Reads an element header at pos; the header and the body must lie within stop. On S_OK pos is
// the body's position.
HRESULT ReadHeader(IAsyncReader* pReader, long long& pos, long long stop, long long& id, long long& size);
// Elements that stand only at the segment's level: where one begins, a cluster of unknown size
// has ended.
bool IsSegmentLevel(long long id);
// The size of a cluster of unknown size whose body starts at pos: its children up to the first
// segment-level element, or up to stop. A child of unknown size cannot be stepped over: damage.
HRESULT UnknownClusterSize(IAsyncReader* pReader, long long pos, long long stop, long long& size);
// ReadHeader for the element at a cluster's position, taking an unknown size to its end where
// the segment's own size is unknown (liveUnknown): a writer that could not go back to patch sizes.
// In a segment of known size an unknown cluster size is damage.
HRESULT ReadClusterHeader(IAsyncReader* pReader, long long& pos, long long stop, long long& id, long long& size,
                          bool liveUnknown);

// Typed bodies of size bytes at pos.
// Unsigned values of file structure never use the top bit: it would read as negative.
HRESULT ReadUIntBody(IAsyncReader* pReader, long long pos, long long size, long long& value);
// Unsigned values that may use all 64 bits (TrackUID), kept as their bit pattern.
HRESULT ReadUInt64Body(IAsyncReader* pReader, long long pos, long long size, long long& value);
HRESULT ReadFloatBody(IAsyncReader* pReader, long long pos, long long size, double& value);
HRESULT ReadStringBody(IAsyncReader* pReader, long long pos, long long size, std::string& value);
HRESULT ReadWideStringBody(IAsyncReader* pReader, long long pos, long long size, std::wstring& value);
HRESULT ReadBinaryBody(IAsyncReader* pReader, long long pos, long long size, std::vector<BYTE>& value);
HRESULT ReadSignedBody(IAsyncReader* pReader, long long pos, long long size, long long& value);
// A 2-byte body only.
HRESULT ReadInt16Body(IAsyncReader* pReader, long long pos, long long size, short& value);

// Walks the children of the body [start, start + size): reads each child's header and calls
// visit(id, body, bodySize). A header that does not fit, or a non-zero result of visit (a load
// result: negative failure, positive need-more), ends the walk with that result.
template <class Visit> long long WalkChildren(IAsyncReader* pReader, long long start, long long size, Visit visit)
{
    const long long stop = start + size;
    for (long long pos = start; pos < stop;) {
        long long p = pos, id = 0, csize = 0;
        const HRESULT hr = ReadHeader(pReader, p, stop, id, csize);
        if (FAILED(hr))
            return Fail(hr);
        if (const long long r = visit(id, p, csize); r != 0)
            return r;
        pos = p + csize;
    }
    return 0;
}

} // namespace MkvParser
