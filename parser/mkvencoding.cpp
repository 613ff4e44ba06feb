// Content encodings: what a track entry says was done to its frames (zlib compression, header
// stripping), and undoing it on each frame read. mkvmerge compresses VobSub tracks with zlib by
// default, and older writers strip the sync bytes every AC-3, DTS or MPEG audio frame begins
// with; a reader that ignored either would hand the decoder garbage. Encryption and the other
// compression algorithms (bzlib, LZO) are not undone: such a track is declined.
#include "parser/ebmlread.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>

namespace MkvParser {

namespace {

// ContentEncodingScope bits.
constexpr long long kScopeFrames = 1;
constexpr long long kScopePrivate = 2;

// Inflates in into out, which may grow up to maxSize bytes: S_OK, VFW_E_BUFFER_OVERFLOW when the
// data inflate to more, VFW_E_INVALID_FILE_FORMAT for data that are no zlib stream.
HRESULT Inflate(const std::vector<BYTE>& in, size_t maxSize, std::vector<BYTE>& out)
{
    out.clear();
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return E_OUTOFMEMORY;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    HRESULT hr = S_OK;
    for (;;) {
        if (out.size() == maxSize) {
            // Full: only the end of the stream may follow.
            BYTE probe = 0;
            z.next_out = &probe;
            z.avail_out = 1;
            const int r = inflate(&z, Z_FINISH);
            hr = r == Z_STREAM_END && z.avail_out == 1 ? S_OK : z.avail_out == 0 ? VFW_E_BUFFER_OVERFLOW
                                                                                  : VFW_E_INVALID_FILE_FORMAT;
            break;
        }
        const size_t done = out.size();
        const size_t grow = std::min(maxSize - done, std::max<size_t>(4096, in.size() * 4));
        out.resize(done + grow);
        z.next_out = out.data() + done;
        z.avail_out = static_cast<uInt>(grow);
        const int r = inflate(&z, Z_NO_FLUSH);
        out.resize(out.size() - z.avail_out);
        if (r == Z_STREAM_END)
            break;
        // Input used up without the stream's end, or damage.
        if (r != Z_OK && r != Z_BUF_ERROR) {
            hr = r == Z_MEM_ERROR ? E_OUTOFMEMORY : VFW_E_INVALID_FILE_FORMAT;
            break;
        }
        if (z.avail_in == 0 && z.avail_out != 0) {
            hr = VFW_E_INVALID_FILE_FORMAT;
            break;
        }
    }
    inflateEnd(&z);
    return hr;
}

// Undoes one encoding on data.
HRESULT Undo(const ContentEncoding& e, std::vector<BYTE>& data, size_t maxSize)
{
    if (e.kind == ContentEncoding::Kind::HeaderStrip) {
        if (e.strippedBytes.size() > maxSize || data.size() > maxSize - e.strippedBytes.size())
            return VFW_E_BUFFER_OVERFLOW;
        data.insert(data.begin(), e.strippedBytes.begin(), e.strippedBytes.end());
        return S_OK;
    }
    std::vector<BYTE> out;
    const HRESULT hr = Inflate(data, maxSize, out);
    if (SUCCEEDED(hr))
        data.swap(out);
    return hr;
}

} // namespace

long long Tracks::ReadEncodings(long long start, long long size, TrackInfo& info, const char*& reason)
{
    IAsyncReader* pReader = m_pSegment->GetReader();
    struct Entry {
        ContentEncoding encoding;
        long long scope = kScopeFrames;
    };
    std::vector<Entry> entries;
    reason = nullptr;
    const long long r = WalkChildren(pReader, start, size, [&](long long id, long long p, long long csize) {
        if (id != Id::ContentEncoding)
            return 0LL;
        Entry e;
        long long type = 0, algo = 0;
        bool compression = false;
        const long long rr = WalkChildren(pReader, p, csize, [&](long long cid, long long cp, long long cs) {
            HRESULT hr = S_OK;
            if (cid == Id::ContentEncodingOrder)
                hr = ReadUIntBody(pReader, cp, cs, e.encoding.order);
            else if (cid == Id::ContentEncodingScope)
                hr = ReadUIntBody(pReader, cp, cs, e.scope);
            else if (cid == Id::ContentEncodingType)
                hr = ReadUIntBody(pReader, cp, cs, type);
            else if (cid == Id::ContentCompression) {
                compression = true;
                hr = Result(WalkChildren(pReader, cp, cs, [&](long long xid, long long xp, long long xs) {
                    if (xid == Id::ContentCompAlgo)
                        return Result(ReadUIntBody(pReader, xp, xs, algo));
                    if (xid == Id::ContentCompSettings)
                        return Result(ReadBinaryBody(pReader, xp, xs, e.encoding.strippedBytes));
                    return 0LL;
                })) == 0
                         ? S_OK
                         : VFW_E_INVALID_FILE_FORMAT;
            }
            return Result(hr);
        });
        if (rr != 0)
            return rr;
        if (type == 1)
            reason = "is encrypted";
        else if (type != 0)
            reason = "has a content encoding of a kind this reader does not know";
        else if (!compression)
            return 0LL; // compression that names no way of compressing: mkvmerge writes it when
                        // it finds no header to strip, and the frames are as they were
        else if (algo == 0)
            e.encoding.kind = ContentEncoding::Kind::Zlib;
        else if (algo == 3)
            e.encoding.kind = ContentEncoding::Kind::HeaderStrip;
        else
            reason = "is compressed in a way this reader does not undo (bzlib or LZO)";
        if (!reason && (e.scope & ~(kScopeFrames | kScopePrivate)) != 0)
            reason = "has an encoding of its encodings' settings, which this reader does not undo";
        entries.push_back(std::move(e));
        return 0LL;
    });
    if (r != 0 || reason)
        return r;
    // Decoding undoes the encodings from the highest order down.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.encoding.order > b.encoding.order; });
    for (const Entry& e : entries) {
        if (e.scope & kScopePrivate) {
            if (FAILED(Undo(e.encoding, info.codecPrivate, static_cast<size_t>(kMaxCodecPrivate))))
                return kInvalid;
        }
        if (e.scope & kScopeFrames)
            info.encodings.push_back(e.encoding);
    }
    return 0;
}

HRESULT Track::ReadFrame(const Block* pBlock, BYTE* buffer, LONG capacity, LONG& size) const
{
    size = 0;
    const LONG stored = pBlock->GetFrameSize();
    if (m_info.encodings.empty()) {
        if (capacity < stored)
            return VFW_E_BUFFER_OVERFLOW;
        if (stored > 0) {
            if (!buffer)
                return E_POINTER;
            // Appended clusters are wholly there: a short read here is no starvation.
            const HRESULT hr = FrameReadResult(pBlock->Read(buffer));
            if (hr != S_OK)
                return hr;
        }
        size = stored;
        return S_OK;
    }
    std::vector<BYTE> data(static_cast<size_t>(stored));
    if (stored > 0) {
        const HRESULT hr = FrameReadResult(pBlock->Read(data.data()));
        if (hr != S_OK)
            return hr;
    }
    const size_t maxSize = static_cast<size_t>(std::max<LONG>(capacity, 0));
    for (const ContentEncoding& e : m_info.encodings) {
        const HRESULT hr = Undo(e, data, maxSize);
        if (FAILED(hr))
            return hr;
    }
    if (!data.empty()) {
        if (!buffer)
            return E_POINTER;
        std::memcpy(buffer, data.data(), data.size());
    }
    size = static_cast<LONG>(data.size());
    return S_OK;
}

} // namespace MkvParser
