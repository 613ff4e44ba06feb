// EBML reading primitives: coded integers, element headers, typed bodies and the element matcher.
#include "parser/ebmlread.h"

#include "qev/win32.h"

#include <algorithm>
#include <cstring>

namespace MkvParser {

// Turns bytes of an IAsyncReader into EBML values, from single bytes through coded integers and
// element headers up to typed bodies. Functions returning HRESULT hand their value out by
// reference; those returning long long give the value itself, or a failure code widened to a
// negative number. Match and SkipElement sit on top: both read a header bounded by stop, and Match
// then picks the body reader by the type of its target. Functions that take pos by reference move
// it only on success, so a caller can try again from the same element.
HRESULT ReadByte(IAsyncReader* pReader, long long pos, BYTE& b)
{
    if (pos < 0)
        return VFW_E_INVALID_FILE_FORMAT;
    const HRESULT hr = pReader->SyncRead(pos, 1, &b);
    if (hr == S_OK)
        return S_OK;
    return FAILED(hr) ? hr : VFW_E_BUFFER_UNDERFLOW;
}

HRESULT GetLength(IAsyncReader* pReader, long long& total, long long& available)
{
    LONGLONG t = 0, a = 0;
    const HRESULT hr = pReader->Length(&t, &a);
    total = t;
    available = a;
    if (FAILED(hr))
        return hr;
    // std::clamp needs a lower bound not above the upper one, so a negative total has to become 0
    // first.
    if (total < 0)
        total = 0;
    available = std::clamp(available, 0LL, total);
    return S_OK;
}

// The size is compared with its length marker already removed: 127 is unknown when coded in one
// byte, but an ordinary size in two, where the unknown value is 16383.
bool IsUnknownSize(long long size, long len)
{
    return len >= 1 && len <= 8 && size == (1LL << (7 * len)) - 1;
}

// Counts the leading zero bits plus one: 0x1A is 0001 1010 in binary, so the fourth mask hits and
// the length is 4. The bound on len ends the loop for a zero byte.
int CodedLength(BYTE first)
{
    int len = 1;
    for (BYTE mask = 0x80; len <= 8 && !(first & mask); mask >>= 1)
        ++len;
    return len;
}

HRESULT ReadHeader(IAsyncReader* pReader, long long& pos, long long stop, long long& id, long long& size)
{
    long len = 0;
    long long p = pos;
    id = ReadCodedUInt(pReader, p, len);
    // The negative result is a widened HRESULT, so narrowing it gives back the original code.
    if (id < 0)
        return static_cast<HRESULT>(id);
    if (len > stop - p)
        return VFW_E_INVALID_FILE_FORMAT;
    p += len;
    size = ReadCodedUInt(pReader, p, len);
    if (size < 0)
        return static_cast<HRESULT>(size);
    if (len > stop - p)
        return VFW_E_INVALID_FILE_FORMAT;
    p += len;
    // Comparing with the space left, rather than adding first, lets callers use pos + size as a
    // position that never passes stop.
    if (size > stop - p)
        return VFW_E_INVALID_FILE_FORMAT;
    pos = p;
    return S_OK;
}


bool IsSegmentLevel(long long id)
{
    switch (id) {
    case Id::Cluster:
    case Id::Cues:
    case Id::SeekHead:
    case Id::Info:
    case Id::Tracks:
    case Id::Tags:
    case Id::Chapters:
    case Id::Attachments:
    // A new EBML header or Segment also ends a cluster of unknown size, as when streams are joined
    // end to end.
    case Id::EBML:
    case Id::Segment:
        return true;
    default:
        return false;
    }
}

// Steps from child to child without reading bodies. With the body at 100, children ending at 130
// and 180 and a Cluster identifier at 180, the size is 80; if no such element comes, the cluster
// reaches to stop.
HRESULT UnknownClusterSize(IAsyncReader* pReader, long long pos, long long stop, long long& size)
{
    long long p = pos;
    while (p < stop) {
        long len = 0;
        const long long id = ReadCodedUIntBounded(pReader, p, stop, len);
        if (id < 0)
            return static_cast<HRESULT>(id);
        // Tested before the size is read, since the element that ends the cluster may itself have
        // an unknown size.
        if (IsSegmentLevel(id))
            break;
        long long q = p + len;
        const long long csize = ReadCodedUIntBounded(pReader, q, stop, len);
        if (csize < 0)
            return static_cast<HRESULT>(csize);
        q += len;
        if (csize > stop - q)
            return VFW_E_INVALID_FILE_FORMAT;
        p = q + csize;
    }
    size = p - pos;
    return S_OK;
}

HRESULT ReadClusterHeader(IAsyncReader* pReader, long long& pos, long long stop, long long& id, long long& size,
                          bool liveUnknown)
{
    long len = 0;
    long long p = pos;
    id = ReadCodedUIntBounded(pReader, p, stop, len);
    if (id < 0)
        return static_cast<HRESULT>(id);
    p += len;
    size = ReadCodedUIntBounded(pReader, p, stop, len);
    if (size < 0)
        return static_cast<HRESULT>(size);
    p += len;
    // On success this branch replaces the all-ones size by the measured one, so the caller gets a
    // size it can add to pos. Otherwise the size is checked against stop as a plain number.
    if (liveUnknown && id == Id::Cluster && IsUnknownSize(size, len)) {
        const HRESULT hr = UnknownClusterSize(pReader, p, stop, size);
        if (FAILED(hr))
            return hr;
    } else if (size > stop - p) {
        return VFW_E_INVALID_FILE_FORMAT;
    }
    pos = p;
    return S_OK;
}

// An empty body gives 0. An eight-byte body starting with 0x80 or above comes back negative and is
// refused, although value has then already been written.
HRESULT ReadUIntBody(IAsyncReader* pReader, long long pos, long long size, long long& value)
{
    const HRESULT hr = ReadUInt64Body(pReader, pos, size, value);
    if (SUCCEEDED(hr) && value < 0)
        return VFW_E_INVALID_FILE_FORMAT;
    return hr;
}

HRESULT ReadUInt64Body(IAsyncReader* pReader, long long pos, long long size, long long& value)
{
    if (size > 8)
        return VFW_E_INVALID_FILE_FORMAT;
    // Collected unsigned, so that shifting into the top bit is well defined. The bytes 01 F4 give
    // 500.
    unsigned long long v = 0;
    for (long long i = 0; i < size; ++i) {
        BYTE b = 0;
        const HRESULT hr = ReadByte(pReader, pos + i, b);
        if (FAILED(hr))
            return hr;
        v = (v << 8) | b;
    }
    value = static_cast<long long>(v);
    return S_OK;
}

HRESULT ReadFloatBody(IAsyncReader* pReader, long long pos, long long size, double& value)
{
    if (size == 4) {
        float f = 0;
        const HRESULT hr = ReadFloat32(pReader, pos, f);
        value = f;
        return hr;
    }
    // The bytes are gathered here and not through ReadFixedUInt, whose negative results mean
    // failure: a negative double has the top bit set and would be taken for one.
    if (size == 8) {
        unsigned long long v = 0;
        for (int i = 0; i < 8; ++i) {
            BYTE b = 0;
            const HRESULT hr = ReadByte(pReader, pos + i, b);
            if (FAILED(hr))
                return hr;
            v = (v << 8) | b;
        }
        std::memcpy(&value, &v, sizeof value);
        return S_OK;
    }
    if (size == 0) {
        value = 0;
        return S_OK;
    }
    return VFW_E_INVALID_FILE_FORMAT;
}

HRESULT ReadStringBody(IAsyncReader* pReader, long long pos, long long size, std::string& value)
{
    value.clear();
    if (size > kMaxString)
        return VFW_E_INVALID_FILE_FORMAT;
    for (long long i = 0; i < size; ++i) {
        BYTE b = 0;
        const HRESULT hr = ReadByte(pReader, pos + i, b);
        if (FAILED(hr))
            return hr;
        // A zero byte ends the text early and the rest of the body is padding. Callers must
        // therefore step on by the element's size, not by the string's length.
        if (b == 0)
            break;
        value.push_back(static_cast<char>(b));
    }
    return S_OK;
}

namespace {

HRESULT Utf8ToWide(const std::string& s, std::wstring& out)
{
    out.clear();
    if (s.empty())
        return S_OK;
    // A length of -1 makes the call count the terminator too, so "abc" gives 4 and the result is
    // cut to 3 below. The text holds no zero byte of its own, because ReadStringBody stops at the
    // first.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    if (n <= 0)
        return VFW_E_INVALID_FILE_FORMAT;
    std::wstring w(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n) != n)
        return VFW_E_INVALID_FILE_FORMAT;
    w.resize(static_cast<size_t>(n - 1));
    out = std::move(w);
    return S_OK;
}

} // namespace

// A failed read leaves value as it was, while a failed conversion leaves it empty. The size limit
// counts UTF-8 bytes, not wide characters.
HRESULT ReadWideStringBody(IAsyncReader* pReader, long long pos, long long size, std::wstring& value)
{
    std::string s;
    const HRESULT hr = ReadStringBody(pReader, pos, size, s);
    if (FAILED(hr))
        return hr;
    return Utf8ToWide(s, value);
}

HRESULT ReadBinaryBody(IAsyncReader* pReader, long long pos, long long size, std::vector<BYTE>& value)
{
    value.clear();
    // Checked before the resize, so that a damaged size cannot ask for a huge buffer.
    if (size > kMaxCodecPrivate)
        return VFW_E_INVALID_FILE_FORMAT;
    value.resize(static_cast<size_t>(size));
    if (size == 0)
        return S_OK;
    const HRESULT hr = pReader->SyncRead(pos, static_cast<LONG>(size), value.data());
    if (hr != S_OK) {
        value.clear();
        return FAILED(hr) ? hr : VFW_E_BUFFER_UNDERFLOW;
    }
    return S_OK;
}

HRESULT ReadSignedBody(IAsyncReader* pReader, long long pos, long long size, long long& value)
{
    if (size < 1 || size > 8)
        return VFW_E_INVALID_FILE_FORMAT;
    long long v = 0;
    for (long long i = 0; i < size; ++i) {
        BYTE b = 0;
        const HRESULT hr = ReadByte(pReader, pos + i, b);
        if (FAILED(hr))
            return hr;
        // The first byte brings the sign and the later ones are shifted in below it: FF 38 gives
        // -1, then -200. The shift is done unsigned to keep it defined for negative values.
        v = i == 0 ? static_cast<signed char>(b) : static_cast<long long>(static_cast<unsigned long long>(v) << 8 | b);
    }
    value = v;
    return S_OK;
}

namespace {

// A matcher's common part: S_FALSE for another identifier, else the body's position and size.
HRESULT MatchHeader(long long pos, long long stop, IAsyncReader* pReader, ULONG id, long long& body, long long& size)
{
    long long p = pos, got = 0;
    const HRESULT hr = ReadHeader(pReader, p, stop, got, size);
    if (FAILED(hr))
        return hr;
    // S_FALSE counts as success for SUCCEEDED, so callers have to compare with S_OK. The size has
    // been overwritten even when the identifier differs.
    if (got != static_cast<long long>(id))
        return S_FALSE;
    body = p;
    return S_OK;
}

} // namespace

// Data past total is invalid, data past available is an underflow that may pass later. len is set
// only on success.
long long ReadCodedUInt(IAsyncReader* pReader, long long pos, long& len)
{
    long long total = 0, available = 0;
    HRESULT hr = GetLength(pReader, total, available);
    if (FAILED(hr))
        return Fail(hr);
    if (pos < 0 || pos >= total)
        return kInvalid;
    if (pos >= available)
        return Fail(VFW_E_BUFFER_UNDERFLOW);
    BYTE b = 0;
    hr = ReadByte(pReader, pos, b);
    if (FAILED(hr))
        return Fail(hr);
    if (b == 0)
        return kInvalid;
    const int n = CodedLength(b);
    if (total - pos < n)
        return kInvalid;
    if (available - pos < n)
        return Fail(VFW_E_BUFFER_UNDERFLOW);
    // Masks out the length marker, for identifiers too: 41 2C gives 1, then 300, and the
    // identifier 1A 45 DF A3 becomes 0x0A45DFA3. At most 56 bits remain, so a value is never
    // negative.
    long long value = b & (0xFF >> n);
    for (int i = 1; i < n; ++i) {
        hr = ReadByte(pReader, pos + i, b);
        if (FAILED(hr))
            return Fail(hr);
        value = (value << 8) | b;
    }
    len = n;
    return value;
}

// Needs only the first byte and answers 0 with len set, a failure, or the stream length to wait
// for. Whether the remaining bytes are available is left to the caller.
long long GetCodedLength(IAsyncReader* pReader, long long pos, long& len)
{
    long long total = 0, available = 0;
    HRESULT hr = GetLength(pReader, total, available);
    if (FAILED(hr))
        return Fail(hr);
    if (pos < 0)
        return kInvalid;
    // The byte at pos itself must come in: a request for `pos` would read as success at 0.
    if (pos >= available)
        return pos >= total ? kInvalid : pos + 1;
    BYTE b = 0;
    hr = ReadByte(pReader, pos, b);
    if (FAILED(hr))
        return Fail(hr);
    if (b == 0)
        return kInvalid;
    len = CodedLength(b);
    return 0;
}

// Like ReadCodedUInt, but measured against stop without asking for the stream's length. An integer
// that would cross stop is invalid, not an underflow.
long long ReadCodedUIntBounded(IAsyncReader* pReader, long long pos, long long stop, long& len)
{
    if (pos < 0 || pos >= stop)
        return kInvalid;
    BYTE b = 0;
    HRESULT hr = ReadByte(pReader, pos, b);
    if (FAILED(hr))
        return Fail(hr);
    if (b == 0)
        return kInvalid;
    const int n = CodedLength(b);
    if (n > stop - pos)
        return kInvalid;
    long long value = b & (0xFF >> n);
    for (int i = 1; i < n; ++i) {
        hr = ReadByte(pReader, pos + i, b);
        if (FAILED(hr))
            return Fail(hr);
        value = (value << 8) | b;
    }
    len = n;
    return value;
}

// Negative results mean failure, so an eight-byte value with its top bit set cannot be told from
// one. The callers here read 2 or 4 bytes, which always stay positive or zero.
long long ReadFixedUInt(IAsyncReader* pReader, long long pos, long long size)
{
    if (size < 1 || size > 8)
        return kInvalid;
    unsigned long long v = 0;
    for (long long i = 0; i < size; ++i) {
        BYTE b = 0;
        const HRESULT hr = ReadByte(pReader, pos + i, b);
        if (FAILED(hr))
            return Fail(hr);
        v = (v << 8) | b;
    }
    return static_cast<long long>(v);
}

HRESULT ReadFloat32(IAsyncReader* pReader, long long pos, float& value)
{
    const long long v = ReadFixedUInt(pReader, pos, 4);
    if (v < 0)
        return static_cast<HRESULT>(v);
    const auto bits = static_cast<std::uint32_t>(v);
    std::memcpy(&value, &bits, sizeof value);
    return S_OK;
}

HRESULT ReadInt16(IAsyncReader* pReader, long long pos, short& value)
{
    const long long v = ReadFixedUInt(pReader, pos, 2);
    if (v < 0)
        return static_cast<HRESULT>(v);
    // Going through 16 bits restores the sign: FF FE is read as 65534 and becomes -2.
    value = static_cast<short>(static_cast<std::uint16_t>(v));
    return S_OK;
}

HRESULT ReadInt16Body(IAsyncReader* pReader, long long pos, long long size, short& value)
{
    if (size != 2)
        return VFW_E_INVALID_FILE_FORMAT;
    return ReadInt16(pReader, pos, value);
}

namespace {

// Overloads that let Match choose a reader by the target's type. A long long target gets the
// reader that refuses values with the top bit set, and a short needs a body of exactly two bytes.
HRESULT ReadBody(IAsyncReader* r, long long pos, long long size, long long& v) { return ReadUIntBody(r, pos, size, v); }
HRESULT ReadBody(IAsyncReader* r, long long pos, long long size, std::string& v) { return ReadStringBody(r, pos, size, v); }
HRESULT ReadBody(IAsyncReader* r, long long pos, long long size, std::wstring& v) { return ReadWideStringBody(r, pos, size, v); }
HRESULT ReadBody(IAsyncReader* r, long long pos, long long size, std::vector<BYTE>& v) { return ReadBinaryBody(r, pos, size, v); }
HRESULT ReadBody(IAsyncReader* r, long long pos, long long size, double& v) { return ReadFloatBody(r, pos, size, v); }
HRESULT ReadBody(IAsyncReader* r, long long pos, long long size, short& v) { return ReadInt16Body(r, pos, size, v); }

} // namespace

// S_FALSE leaves pos and value alone, so the same element can be tried against another identifier.
// A failure in the body keeps pos but may have changed value.
template <class T> HRESULT Match(long long& pos, long long stop, IAsyncReader* pReader, ULONG id, T& value)
{
    long long body = 0, size = 0;
    HRESULT hr = MatchHeader(pos, stop, pReader, id, body, size);
    if (hr != S_OK)
        return hr;
    hr = ReadBody(pReader, body, size, value);
    if (FAILED(hr))
        return hr;
    pos = body + size;
    return S_OK;
}

// The template's body is only in this source file, so other files can link against just these
// types. A new type needs a ReadBody overload and a line here.
template HRESULT Match(long long&, long long, IAsyncReader*, ULONG, long long&);
template HRESULT Match(long long&, long long, IAsyncReader*, ULONG, std::string&);
template HRESULT Match(long long&, long long, IAsyncReader*, ULONG, std::wstring&);
template HRESULT Match(long long&, long long, IAsyncReader*, ULONG, std::vector<BYTE>&);
template HRESULT Match(long long&, long long, IAsyncReader*, ULONG, double&);
template HRESULT Match(long long&, long long, IAsyncReader*, ULONG, short&);

HRESULT SkipElement(long long& pos, long long stop, IAsyncReader* pReader)
{
    long long p = pos, id = 0, size = 0;
    const HRESULT hr = ReadHeader(pReader, p, stop, id, size);
    if (FAILED(hr))
        return hr;
    pos = p + size;
    return S_OK;
}

} // namespace MkvParser
