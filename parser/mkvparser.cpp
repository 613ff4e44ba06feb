// The Matroska reader: primitives, header, segment, Info, Tracks, clusters, groups and blocks.
#include "parser/mkvparser.h"

#include "qev/win32.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <strings.h>

namespace MkvParser {

namespace {

// Reads Matroska through an IAsyncReader, from coded integers up to tracks, clusters and blocks.
// EbmlHeader::Read finds the file header and Segment::Open the segment; then either LoadHeaders
// followed by FindNextCluster and AppendCluster works forward as data arrives, or LoadWithIndex
// builds the cluster list from SeekHead entries. In the load functions that return long long, 0
// means done, a negative value is a failed HRESULT, and a positive one is the file position up to
// which data must be present before trying again. Segment::m_pos carries progress between calls.
// Clusters begin as mere offsets and read their timecode and blocks when first asked, which is
// what the track searches trigger.
constexpr long long kInvalid = static_cast<long long>(VFW_E_INVALID_FILE_FORMAT);

// Failure codes are negative as signed numbers and stay so when widened, so they cannot be taken
// for a position to wait for; a cast back to HRESULT restores the code.
long long Fail(HRESULT hr)
{
    return static_cast<long long>(hr);
}

// A short read is data that is not there (yet); the readers of the system answer S_FALSE for it.
HRESULT ReadByte(IAsyncReader* pReader, long long pos, BYTE& b)
{
    if (pos < 0)
        return VFW_E_INVALID_FILE_FORMAT;
    const HRESULT hr = pReader->SyncRead(pos, 1, &b);
    if (hr == S_OK)
        return S_OK;
    // S_FALSE counts as a success to FAILED, so it is turned into a real failure that callers
    // testing FAILED will notice.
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
    // std::clamp needs its lower bound not above its upper one, so total is raised to 0 first.
    if (total < 0)
        total = 0;
    // From here on 0 <= available <= total holds, and callers subtract positions from both without
    // further checks.
    available = std::clamp(available, 0LL, total);
    return S_OK;
}

// The all-ones value of a coded size of len bytes.
bool IsUnknownSize(long long size, long len)
{
    // One byte gives 127 and two give 16383. The length matters: 127 stored in two bytes is an
    // ordinary size.
    return len >= 1 && len <= 8 && size == (1LL << (7 * len)) - 1;
}

// The position of the first set bit gives the length: 0x80 is 1, 0x40 is 2, 0x1A is 4. A zero byte
// gives 9, so callers refuse zero before they ask.
int CodedLength(BYTE first)
{
    int len = 1;
    for (BYTE mask = 0x80; len <= 8 && !(first & mask); mask >>= 1)
        ++len;
    return len;
}

// Reads an element header at pos; the header and the body must lie within stop. On S_OK pos is
// the body's position.
HRESULT ReadHeader(IAsyncReader* pReader, long long& pos, long long stop, long long& id, long long& size)
{
    long len = 0;
    long long p = pos;
    // ReadCodedUInt checks only against the file's length, so each part is compared with stop
    // here. Its marker bit is removed, so identifiers are compared without it: bytes 1A 45 DF A3
    // arrive as 0x0A45DFA3.
    id = ReadCodedUInt(pReader, p, len);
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
    // An all-ones size gets no special meaning here; it is compared like any other number.
    if (size > stop - p)
        return VFW_E_INVALID_FILE_FORMAT;
    // pos moves only once everything has been checked, so after a failure the caller can try again
    // at the same element.
    pos = p;
    return S_OK;
}

// Declared ahead because ReadUIntBody uses it before its definition.
HRESULT ReadUInt64Body(IAsyncReader* pReader, long long pos, long long size, long long& value);

// Elements that stand only at the segment's level: where one begins, a cluster of unknown size
// has ended.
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
    case Id::EBML:
    case Id::Segment:
        return true;
    // An identifier not listed counts as a child of the cluster and is stepped over by its size.
    default:
        return false;
    }
}

// The size of a cluster of unknown size whose body starts at pos: its children up to the first
// segment-level element, or up to stop. A child of unknown size cannot be stepped over: damage.
HRESULT UnknownClusterSize(IAsyncReader* pReader, long long pos, long long stop, long long& size)
{
    long long p = pos;
    // Only headers are read. Children that take 10, 200 and 300 bytes with their headers give a
    // size of 510; a body that has not arrived shows up as a reader failure at the next child's
    // header.
    while (p < stop) {
        long len = 0;
        const long long id = ReadCodedUIntBounded(pReader, p, stop, len);
        if (id < 0)
            return static_cast<HRESULT>(id);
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

// ReadHeader for the element at a cluster's position, taking an unknown size to its end where
// the segment's own size is unknown (liveUnknown): a writer that could not go back to patch sizes.
// In a segment of known size an unknown cluster size is damage.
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
    // The size is replaced by one measured from the children, so callers see a plain number and
    // need not know that it was missing.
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

// Unsigned values of file structure never use the top bit: it would read as negative.
HRESULT ReadUIntBody(IAsyncReader* pReader, long long pos, long long size, long long& value)
{
    // A refused value has already been stored in value, so it may be used only after a success.
    const HRESULT hr = ReadUInt64Body(pReader, pos, size, value);
    if (SUCCEEDED(hr) && value < 0)
        return VFW_E_INVALID_FILE_FORMAT;
    return hr;
}

// Unsigned values that may use all 64 bits (TrackUID), kept as their bit pattern.
HRESULT ReadUInt64Body(IAsyncReader* pReader, long long pos, long long size, long long& value)
{
    // An empty body is allowed: the loop does not run and the value is 0.
    if (size > 8)
        return VFW_E_INVALID_FILE_FORMAT;
    unsigned long long v = 0;
    for (long long i = 0; i < size; ++i) {
        BYTE b = 0;
        const HRESULT hr = ReadByte(pReader, pos + i, b);
        if (FAILED(hr))
            return hr;
        // The first byte is the highest: 01 00 becomes 256.
        v = (v << 8) | b;
    }
    value = static_cast<long long>(v);
    return S_OK;
}

HRESULT ReadFloatBody(IAsyncReader* pReader, long long pos, long long size, double& value)
{
    // Bodies of 4, 8 or 0 bytes are accepted, an empty one meaning 0.0.
    if (size == 4) {
        float f = 0;
        const HRESULT hr = ReadFloat32(pReader, pos, f);
        value = f;
        return hr;
    }
    if (size == 8) {
        unsigned long long v = 0;
        for (int i = 0; i < 8; ++i) {
            BYTE b = 0;
            const HRESULT hr = ReadByte(pReader, pos + i, b);
            if (FAILED(hr))
                return hr;
            v = (v << 8) | b;
        }
        // The bytes were put together by value, highest first, so copying the bits gives the
        // double whatever the machine's byte order.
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
    // Checked before the loop, since each character costs one read.
    if (size > kMaxString)
        return VFW_E_INVALID_FILE_FORMAT;
    for (long long i = 0; i < size; ++i) {
        BYTE b = 0;
        const HRESULT hr = ReadByte(pReader, pos + i, b);
        if (FAILED(hr))
            return hr;
        // A zero byte ends the text early. The padding after it goes unread, which does no harm
        // because callers step on by the element's size.
        if (b == 0)
            break;
        value.push_back(static_cast<char>(b));
    }
    return S_OK;
}

HRESULT Utf8ToWide(const std::string& s, std::wstring& out)
{
    out.clear();
    if (s.empty())
        return S_OK;
    // The length of -1 makes the count include the terminator: "abc" needs 4, and the string is
    // cut back to 3 below.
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
    // The size comes from the file, so it is bounded before memory is set aside; the bound also
    // covers the cast to LONG below.
    if (size > kMaxCodecPrivate)
        return VFW_E_INVALID_FILE_FORMAT;
    value.resize(static_cast<size_t>(size));
    if (size == 0)
        return S_OK;
    const HRESULT hr = pReader->SyncRead(pos, static_cast<LONG>(size), value.data());
    // Anything but S_OK empties the vector, so a short read never leaves partly filled bytes
    // behind.
    if (hr != S_OK) {
        value.clear();
        return FAILED(hr) ? hr : VFW_E_BUFFER_UNDERFLOW;
    }
    return S_OK;
}

HRESULT ReadSignedBody(IAsyncReader* pReader, long long pos, long long size, long long& value)
{
    // Unlike the unsigned readers this needs at least one byte, because the sign comes from the
    // first.
    if (size < 1 || size > 8)
        return VFW_E_INVALID_FILE_FORMAT;
    long long v = 0;
    for (long long i = 0; i < size; ++i) {
        BYTE b = 0;
        const HRESULT hr = ReadByte(pReader, pos + i, b);
        if (FAILED(hr))
            return hr;
        // The first byte is sign-extended and the others shifted in below it: FF 38 becomes -1 and
        // then -200. The shift is done unsigned because v may be negative.
        v = i == 0 ? static_cast<signed char>(b) : static_cast<long long>(static_cast<unsigned long long>(v) << 8 | b);
    }
    value = v;
    return S_OK;
}

bool MulOverflows(long long a, long long b, long long& out)
{
    // On overflow out holds the wrapped product, so the result must be tested before out is used.
    return __builtin_mul_overflow(a, b, &out);
}

bool IsFileFormatError(HRESULT hr)
{
    // Only damage in the file itself counts. A buffer underflow does not, so clusters do not
    // remember it and can be loaded again.
    return hr == VFW_E_INVALID_FILE_FORMAT;
}

// A matcher's common part: S_FALSE for another identifier, else the body's position and size.
HRESULT MatchHeader(long long pos, long long stop, IAsyncReader* pReader, ULONG id, long long& body, long long& size)
{
    // pos is a copy here; the Match functions move the caller's position only after the body has
    // been read as well.
    long long p = pos, got = 0;
    const HRESULT hr = ReadHeader(pReader, p, stop, got, size);
    if (FAILED(hr))
        return hr;
    if (got != static_cast<long long>(id))
        return S_FALSE;
    body = p;
    return S_OK;
}

// Walks the children of the body [start, start + size): reads each child's header and calls
// visit(id, body, bodySize). A header that does not fit, or a non-zero result of visit (a load
// result: negative failure, positive need-more), ends the walk with that result.
template <class Visit> long long WalkChildren(IAsyncReader* pReader, long long start, long long size, Visit visit)
{
    // An empty body returns 0 without a visit.
    const long long stop = start + size;
    for (long long pos = start; pos < stop;) {
        long long p = pos, id = 0, csize = 0;
        const HRESULT hr = ReadHeader(pReader, p, stop, id, csize);
        if (FAILED(hr))
            return Fail(hr);
        if (const long long r = visit(id, p, csize); r != 0)
            return r;
        // The step uses the child's declared size whatever visit read of it, so children it
        // ignores are passed over.
        pos = p + csize;
    }
    return 0;
}

// The load result of a body reader's HRESULT.
long long Result(HRESULT hr)
{
    // Success codes such as S_FALSE become 0 too; passed on as they are, they would end a walk as
    // a positive result.
    return FAILED(hr) ? Fail(hr) : 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Primitives

long long ReadCodedUInt(IAsyncReader* pReader, long long pos, long& len)
{
    long long total = 0, available = 0;
    HRESULT hr = GetLength(pReader, total, available);
    if (FAILED(hr))
        return Fail(hr);
    // Beyond the file's end is damage; beyond what has arrived is an underflow that may pass. The
    // same split is made again below for the whole number.
    if (pos < 0 || pos >= total)
        return kInvalid;
    if (pos >= available)
        return Fail(VFW_E_BUFFER_UNDERFLOW);
    BYTE b = 0;
    hr = ReadByte(pReader, pos, b);
    if (FAILED(hr))
        return Fail(hr);
    // With no marker bit in the first byte the length would be over eight bytes.
    if (b == 0)
        return kInvalid;
    const int n = CodedLength(b);
    if (total - pos < n)
        return kInvalid;
    if (available - pos < n)
        return Fail(VFW_E_BUFFER_UNDERFLOW);
    // Removes the marker bit: 40 02 has two bytes, 0x40 & 0x3F leaves 0, and the value is 2.
    long long value = b & (0xFF >> n);
    for (int i = 1; i < n; ++i) {
        hr = ReadByte(pReader, pos + i, b);
        if (FAILED(hr))
            return Fail(hr);
        value = (value << 8) | b;
    }
    // len is set only on success; after a failure it still holds whatever the caller had in it.
    len = n;
    return value;
}

// Looks at the first byte only: 0 with len set, a failure, or the position needed to see that
// byte. The caller then checks that all len bytes are there before calling ReadCodedUInt.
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

long long ReadCodedUIntBounded(IAsyncReader* pReader, long long pos, long long stop, long& len)
{
    // Bounded by stop alone, without asking for the file's length; bytes that have not arrived are
    // reported by ReadByte as an underflow.
    if (pos < 0 || pos >= stop)
        return kInvalid;
    BYTE b = 0;
    HRESULT hr = ReadByte(pReader, pos, b);
    if (FAILED(hr))
        return Fail(hr);
    if (b == 0)
        return kInvalid;
    const int n = CodedLength(b);
    // A number that would run past its parent is damage, even if the file goes on after it.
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
    // An 8-byte value with the top bit set would come back negative; the callers here ask for 2 or
    // 4 bytes, so to them a negative result can only be an error.
    return static_cast<long long>(v);
}

HRESULT ReadFloat32(IAsyncReader* pReader, long long pos, float& value)
{
    const long long v = ReadFixedUInt(pReader, pos, 4);
    if (v < 0)
        return static_cast<HRESULT>(v);
    // The four bytes are the float's bit pattern, so they are copied as bits and not converted as
    // a number.
    const auto bits = static_cast<std::uint32_t>(v);
    std::memcpy(&value, &bits, sizeof value);
    return S_OK;
}

HRESULT ReadInt16(IAsyncReader* pReader, long long pos, short& value)
{
    const long long v = ReadFixedUInt(pReader, pos, 2);
    if (v < 0)
        return static_cast<HRESULT>(v);
    // Two's complement: FF FE is 65534 and becomes -2.
    value = static_cast<short>(static_cast<std::uint16_t>(v));
    return S_OK;
}

HRESULT MatchUInt(long long& pos, long long stop, IAsyncReader* pReader, ULONG id, long long& value)
{
    long long body = 0, size = 0;
    HRESULT hr = MatchHeader(pos, stop, pReader, id, body, size);
    // S_FALSE leaves here as well as failures: the element is another one and pos still points at
    // it, so the caller can try a different match or SkipElement.
    if (hr != S_OK)
        return hr;
    hr = ReadUIntBody(pReader, body, size, value);
    if (FAILED(hr))
        return hr;
    pos = body + size;
    return S_OK;
}

HRESULT MatchString(long long& pos, long long stop, IAsyncReader* pReader, ULONG id, std::string& value)
{
    long long body = 0, size = 0;
    HRESULT hr = MatchHeader(pos, stop, pReader, id, body, size);
    if (hr != S_OK)
        return hr;
    // A string over the size limit fails the match instead of being shortened.
    hr = ReadStringBody(pReader, body, size, value);
    if (FAILED(hr))
        return hr;
    pos = body + size;
    return S_OK;
}

HRESULT MatchWideString(long long& pos, long long stop, IAsyncReader* pReader, ULONG id, std::wstring& value)
{
    long long body = 0, size = 0;
    HRESULT hr = MatchHeader(pos, stop, pReader, id, body, size);
    if (hr != S_OK)
        return hr;
    hr = ReadWideStringBody(pReader, body, size, value);
    if (FAILED(hr))
        return hr;
    // The position moves by the size in the file, not by the length of the converted text.
    pos = body + size;
    return S_OK;
}

HRESULT MatchBinary(long long& pos, long long stop, IAsyncReader* pReader, std::vector<BYTE>& value)
{
    long long body = 0, size = 0;
    // The identifier is fixed, so this matches CodecPrivate elements alone.
    HRESULT hr = MatchHeader(pos, stop, pReader, Id::CodecPrivate, body, size);
    if (hr != S_OK)
        return hr;
    hr = ReadBinaryBody(pReader, body, size, value);
    if (FAILED(hr))
        return hr;
    pos = body + size;
    return S_OK;
}

HRESULT MatchFloat(long long& pos, long long stop, IAsyncReader* pReader, ULONG id, double& value)
{
    long long body = 0, size = 0;
    HRESULT hr = MatchHeader(pos, stop, pReader, id, body, size);
    if (hr != S_OK)
        return hr;
    // Body sizes other than 0, 4 and 8 fail here and leave pos at the element.
    hr = ReadFloatBody(pReader, body, size, value);
    if (FAILED(hr))
        return hr;
    pos = body + size;
    return S_OK;
}

HRESULT MatchInt16(long long& pos, long long stop, IAsyncReader* pReader, short& value)
{
    long long body = 0, size = 0;
    HRESULT hr = MatchHeader(pos, stop, pReader, Id::ReferenceBlock, body, size);
    if (hr != S_OK)
        return hr;
    // Takes two-byte references only; BlockGroup::Parse reads other widths through ReadSignedBody.
    if (size != 2)
        return VFW_E_INVALID_FILE_FORMAT;
    hr = ReadInt16(pReader, body, value);
    if (FAILED(hr))
        return hr;
    pos = body + size;
    return S_OK;
}

HRESULT SkipElement(long long& pos, long long stop, IAsyncReader* pReader)
{
    long long p = pos, id = 0, size = 0;
    // Any identifier will do. The body must fit before stop but is not read, so it need not have
    // arrived.
    const HRESULT hr = ReadHeader(pReader, p, stop, id, size);
    if (FAILED(hr))
        return hr;
    pos = p + size;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// EBML header

long long EbmlHeader::Read(IAsyncReader* pReader, long long& pos)
{
    long long total = 0, available = 0;
    HRESULT hr = GetLength(pReader, total, available);
    if (FAILED(hr))
        return Fail(hr);
    // The header is searched for in the first 1024 bytes, or in as many of them as have arrived.
    const long long window = std::min(1024LL, available);
    // Every call starts again at 0, so nothing has to be kept between calls that ask for more
    // data.
    pos = 0;
    while (pos < window) {
        BYTE b = 0;
        hr = ReadByte(pReader, pos, b);
        if (FAILED(hr))
            return Fail(hr);
        if (b != 0x1A) {
            ++pos;
            continue;
        }
        // Four identifier bytes and at least one size byte must follow from here.
        if (total - pos < 5)
            return kInvalid;
        if (available - pos < 5)
            return pos + 5;
        long len = 0;
        const long long id = ReadCodedUInt(pReader, pos, len);
        if (id < 0)
            return id;
        if (id != Id::EBML) {
            ++pos; // a stray 0x1A: try the next byte, not the next candidate's length
            continue;
        }
        pos += len;
        // The size is read in two steps: its length from the first byte, then the number once all
        // its bytes are there. Each step can ask for more data.
        long long r = GetCodedLength(pReader, pos, len);
        if (r != 0)
            return r;
        if (total - pos < len)
            return kInvalid;
        if (available - pos < len)
            return pos + len;
        const long long size = ReadCodedUInt(pReader, pos, len);
        if (size < 0)
            return size;
        pos += len;
        if (total - pos < size)
            return kInvalid;
        // The whole header must be there before its fields are read. With the body at 5 and a size
        // of 35, the answer is 40.
        if (available - pos < size)
            return pos + size;

        *this = EbmlHeader();
        // Fields the file leaves out keep the defaults just restored, also when this object held
        // an earlier header.
        const long long stop = pos + size;
        while (pos < stop) {
            long long p = pos, cid = 0, csize = 0;
            hr = ReadHeader(pReader, p, stop, cid, csize);
            if (SUCCEEDED(hr)) {
                switch (cid) {
                case Id::EBMLVersion:
                    hr = ReadUIntBody(pReader, p, csize, m_version);
                    break;
                case Id::EBMLReadVersion:
                    hr = ReadUIntBody(pReader, p, csize, m_readVersion);
                    break;
                case Id::EBMLMaxIDLength:
                    hr = ReadUIntBody(pReader, p, csize, m_maxIdLength);
                    break;
                case Id::EBMLMaxSizeLength:
                    hr = ReadUIntBody(pReader, p, csize, m_maxSizeLength);
                    break;
                case Id::DocType:
                    hr = ReadStringBody(pReader, p, csize, m_docType);
                    break;
                case Id::DocTypeVersion:
                    hr = ReadUIntBody(pReader, p, csize, m_docTypeVersion);
                    break;
                case Id::DocTypeReadVersion:
                    hr = ReadUIntBody(pReader, p, csize, m_docTypeReadVersion);
                    break;
                // Unknown children are allowed and passed over.
                default:
                    break;
                }
            }
            if (FAILED(hr))
                return Fail(hr);
            pos = p + csize;
        }
        // pos now stands just after the header, where the search for the segment can begin.
        return 0;
    }
    // The whole search window has been seen without finding a header.
    if (pos >= 1024)
        return kInvalid;
    if (available >= total)
        return kInvalid;
    // What has not arrived yet is too short to hold an identifier and a size.
    if (total - available < 5)
        return kInvalid;
    // Asks for five bytes more: with 100 available the answer is 105.
    return available + 5;
}

bool EbmlHeader::IsAcceptable() const
{
    if (m_version > 1 || m_maxIdLength > 8 || m_maxSizeLength > 8)
        return false;
    static const char kMatroska[] = "matroska";
    // sizeof counts the terminator, so the length compared is 8.
    if (m_docType.size() != sizeof kMatroska - 1)
        return false;
    for (size_t i = 0; i < m_docType.size(); ++i) {
        char c = m_docType[i];
        // Case is folded by hand for ASCII letters, so the locale plays no part.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kMatroska[i])
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Segment information

SegmentInfo::SegmentInfo(Segment* pSegment, long long start, long long size)
    : m_pSegment(pSegment), m_start(start), m_size(size), m_timecodeScale(1000000), m_duration(0.0)
{
}

long long SegmentInfo::Parse()
{
    IAsyncReader* pReader = m_pSegment->GetReader();
    const long long r = WalkChildren(pReader, m_start, m_size, [&](long long id, long long p, long long size) {
        HRESULT hr = S_OK;
        if (id == Id::TimecodeScale) {
            hr = ReadUIntBody(pReader, p, size, m_timecodeScale);
            if (SUCCEEDED(hr) && m_timecodeScale <= 0)
                hr = VFW_E_INVALID_FILE_FORMAT;
        } else if (id == Id::Duration) {
            hr = ReadFloatBody(pReader, p, size, m_duration);
            // Written as a negated condition so that NaN, for which every comparison is false, is
            // refused too.
            if (SUCCEEDED(hr) && !(m_duration >= 0.0 && std::isfinite(m_duration)))
                hr = VFW_E_INVALID_FILE_FORMAT;
        }
        return Result(hr);
    });
    if (r != 0)
        return r;
    // The duration in nanoseconds must be representable, for every time computed from it.
    const long double ns = static_cast<long double>(m_duration) * static_cast<long double>(m_timecodeScale);
    // Tested after the walk because the scale may come after the duration. The limit lies just
    // under 2^63, about 9.223e18, and a negated test again catches NaN.
    if (!(ns < 9.2e18L))
        return kInvalid;
    return 0;
}

long long SegmentInfo::GetDuration() const
{
    // A duration of 5000.5 at a scale of 1000000 is 5000500000 ns. The cast fits because Parse has
    // bounded this same product.
    const long double ns = static_cast<long double>(m_duration) * static_cast<long double>(m_timecodeScale);
    return static_cast<long long>(ns);
}

// ---------------------------------------------------------------------------------------------
// Blocks and groups

Block::Block(long long number)
    : m_pGroup(nullptr), m_start(0), m_size(0), m_track(number), m_timecode(0), m_flags(0), m_frameOff(0),
      m_frameSize(0), m_absTimecode(0), m_time(0), m_index(0), m_lace(0), m_timed(true)
{
}

// start and size cover the block element's body; Block::Parse, or BlockGroup::ReadBlock for later
// lace frames, fills in the rest.
Block::Block(BlockGroup* pGroup, long long start, long long size)
    : m_pGroup(pGroup), m_start(start), m_size(size), m_track(0), m_timecode(0), m_flags(0), m_frameOff(0),
      m_frameSize(0), m_absTimecode(0), m_time(0), m_index(0), m_lace(0), m_timed(true)
{
}

namespace {

// Two bits of the flags byte choose the lacing; when both are clear the block holds one frame.
constexpr BYTE kLacingBits = 0x06;
constexpr BYTE kXiphLacing = 0x02;
constexpr BYTE kFixedLacing = 0x04;
constexpr BYTE kEbmlLacing = 0x06;

// The frame sizes of a lace whose count byte is at pos and whose data ends at stop; on S_OK pos
// is the first frame's position. Every size is checked against what is left of the block: a
// lace that does not add up, or has an empty frame, is damage.
HRESULT ReadLace(IAsyncReader* pReader, BYTE lacing, long long& pos, long long stop, std::vector<long long>& sizes)
{
    if (stop - pos < 1)
        return VFW_E_INVALID_FILE_FORMAT;
    BYTE b = 0;
    HRESULT hr = ReadByte(pReader, pos, b);
    if (FAILED(hr))
        return hr;
    ++pos;
    // The count byte holds the number of frames less one: 2 means three frames.
    const int count = b + 1;
    sizes.clear();
    long long used = 0; // the sizes read so far
    auto add = [&](long long size) {
        // pos is captured by reference and moves on while sizes are still being read, so the room
        // left shrinks with it. The last call, made when pos is final, settles whether all frames
        // fit.
        if (size <= 0 || size > stop - pos - used)
            return false;
        used += size;
        sizes.push_back(size);
        return true;
    };
    if (lacing == kXiphLacing) {
        // One size fewer than there are frames is stored; the last frame gets what is left.
        for (int i = 0; i + 1 < count; ++i) {
            long long size = 0;
            // A size is a sum of bytes that ends with the first one under 255: 255, 255, 40 is
            // 550, and exactly 255 is written as 255, 0.
            do {
                if (pos >= stop)
                    return VFW_E_INVALID_FILE_FORMAT;
                hr = ReadByte(pReader, pos++, b);
                if (FAILED(hr))
                    return hr;
                size += b;
            } while (b == 255);
            if (!add(size))
                return VFW_E_INVALID_FILE_FORMAT;
        }
    } else if (lacing == kEbmlLacing) {
        // Kept outside the loop because later sizes build on it. With one byte the bias is 63, so
        // a stored 60 means -3 and takes a size of 500 to 497.
        long long size = 0;
        for (int i = 0; i + 1 < count; ++i) {
            long len = 0;
            const long long v = ReadCodedUIntBounded(pReader, pos, stop, len);
            if (v < 0)
                return static_cast<HRESULT>(v);
            pos += len;
            // After the first, each size is the difference to the one before, a signed value
            // stored with a bias of half its range.
            size = i == 0 ? v : size + (v - ((1LL << (7 * len - 1)) - 1));
            // A difference can bring the size to zero or below, which add refuses.
            if (!add(size))
                return VFW_E_INVALID_FILE_FORMAT;
        }
    } else {
        const long long data = stop - pos;
        // The frames must share the data evenly: 600 bytes in three frames is 200 each, while 601
        // is damage.
        if (data % count != 0)
            return VFW_E_INVALID_FILE_FORMAT;
        for (int i = 0; i + 1 < count; ++i)
            if (!add(data / count))
                return VFW_E_INVALID_FILE_FORMAT;
    }
    // The last frame takes the remaining bytes; if none are left the lace is refused.
    if (!add(stop - pos - used))
        return VFW_E_INVALID_FILE_FORMAT;
    return S_OK;
}

} // namespace

// Fills this block with its first frame and returns the positions and sizes of all frames, from
// which ReadBlock makes the other lace blocks.
long long Block::Parse(bool simpleBlock, std::vector<std::pair<long long, LONG>>& frames)
{
    frames.clear();
    IAsyncReader* pReader = m_pGroup->GetCluster()->GetSegment()->GetReader();
    const long long stop = m_start + m_size;
    long len = 0;
    m_track = ReadCodedUInt(pReader, m_start, len);
    if (m_track < 0)
        return m_track;
    // The read above was bounded by the file only, so the number's length is checked against the
    // block here.
    if (m_track == 0 || len > m_size)
        return kInvalid;
    long long pos = m_start + len;
    // Two bytes of timecode and one of flags must follow.
    if (stop - pos < 3)
        return kInvalid;
    HRESULT hr = ReadInt16(pReader, pos, m_timecode);
    if (FAILED(hr))
        return Fail(hr);
    pos += 2;
    hr = ReadByte(pReader, pos, m_flags);
    if (FAILED(hr))
        return Fail(hr);
    ++pos;
    // A SimpleBlock's key bit is its own; a Block's comes from the group's references. The
    // invisible and discardable bits change nothing about the frames delivered.
    const BYTE lacing = m_flags & kLacingBits;
    // From here m_flags keeps the key bit alone, so the lacing bits had to be taken out first.
    m_flags = simpleBlock ? (m_flags & 0x80) : 0;
    if (lacing == 0) {
        // Frame sizes are kept as a 32-bit LONG. An empty frame is accepted here, unlike in a
        // lace.
        if (stop - pos > INT32_MAX)
            return kInvalid;
        frames.emplace_back(pos, static_cast<LONG>(stop - pos));
    } else {
        std::vector<long long> sizes;
        hr = ReadLace(pReader, lacing, pos, stop, sizes);
        if (FAILED(hr))
            return Fail(hr);
        // ReadLace has left pos at the first frame: from 100, sizes 200 and 300 give frames at 100
        // and 300.
        for (long long size : sizes) {
            if (size > INT32_MAX)
                return kInvalid;
            frames.emplace_back(pos, static_cast<LONG>(size));
            pos += size;
        }
    }
    // frames has at least one entry on both paths, since a lace that was read holds one or more
    // sizes.
    m_frameOff = frames.front().first;
    m_frameSize = frames.front().second;
    return 0;
}

Cluster* Block::GetCluster() const
{
    return m_pGroup ? m_pGroup->GetCluster() : nullptr;
}

HRESULT Block::Read(BYTE* buffer) const
{
    // A block made without a group has no cluster, and so no reader to go through.
    if (!m_pGroup)
        return E_UNEXPECTED;
    // An empty frame succeeds without touching the reader or the buffer.
    if (m_frameSize == 0)
        return S_OK;
    // The reader's result comes back as it is, so a short read appears as S_FALSE and callers must
    // compare with S_OK.
    return m_pGroup->GetCluster()->GetSegment()->GetReader()->SyncRead(m_frameOff, m_frameSize, buffer);
}

BlockGroup::BlockGroup(Cluster* pCluster, long index, long long start, long long size, bool simpleBlock)
    : m_pCluster(pCluster), m_index(index), m_start(start), m_size(size), m_backRef(0), m_fwdRef(0),
      m_simpleBlock(simpleBlock)
{
}

BlockGroup::~BlockGroup()
{
    // The group owns its blocks; the list kept by the cluster only borrows them.
    for (Block* b : m_blocks)
        delete b;
}

long long BlockGroup::ReadBlock(long long start, long long size, bool simple)
{
    // A group may hold one block element; a second one is damage.
    if (!m_blocks.empty())
        return kInvalid;
    auto* pBlock = new Block(this, start, size);
    // Added before it is parsed, so the group frees it even when parsing fails.
    m_blocks.push_back(pBlock);
    std::vector<std::pair<long long, LONG>> frames;
    const long long r = pBlock->Parse(simple, frames);
    if (r != 0)
        return r;
    // Frame 0 is pBlock itself. The other frames of a lace become blocks of their own with the
    // same track number and timecode; TimeLace sets their times later.
    for (size_t k = 1; k < frames.size(); ++k) {
        auto* pFrame = new Block(this, start, size);
        m_blocks.push_back(pFrame);
        pFrame->m_track = pBlock->m_track;
        pFrame->m_timecode = pBlock->m_timecode;
        // Only a lace's first frame can start a picture sequence.
        pFrame->m_flags = pBlock->m_flags & 0x7F;
        pFrame->m_frameOff = frames[k].first;
        pFrame->m_frameSize = frames[k].second;
        pFrame->m_lace = static_cast<int>(k);
    }
    return 0;
}

long long BlockGroup::Parse()
{
    // A simple block stands alone in the cluster, so the group's range is already the block's
    // body.
    if (m_simpleBlock)
        return ReadBlock(m_start, m_size, true);
    IAsyncReader* pReader = m_pCluster->GetSegment()->GetReader();
    const long long stop = m_start + m_size;
    long long pos = m_start;
    bool simple = false;
    while (pos < stop) {
        long long p = pos, id = 0, size = 0;
        HRESULT hr = ReadHeader(pReader, p, stop, id, size);
        if (FAILED(hr))
            return Fail(hr);
        if (id == Id::ReferenceBlock) {
            // Other muxers write the reference at its shortest width; only its sign matters here
            // beyond the short range.
            long long ref = 0;
            hr = ReadSignedBody(pReader, p, size, ref);
            if (FAILED(hr))
                return Fail(hr);
            // Only the sign is of use here, and zero has none.
            if (ref == 0)
                return kInvalid;
            // A reference of -100000 becomes -32768: its size is lost but its sign stays.
            const short r = static_cast<short>(std::clamp(ref, static_cast<long long>(SHRT_MIN), 32767LL));
            (r < 0 ? m_backRef : m_fwdRef) = r;
        } else if (id == Id::Block || id == Id::SimpleBlock) {
            simple = id == Id::SimpleBlock;
            const long long r = ReadBlock(p, size, simple);
            if (r != 0)
                return r;
        }
        pos = p + size;
    }
    if (m_blocks.empty())
        return kInvalid;
    // Set after the loop because references may follow the block. Without a backward reference the
    // block is a key frame, even with a forward one; a simple block keeps its own bit.
    if (!simple)
        m_blocks.front()->m_flags = m_backRef == 0 ? 0x80 : 0x00;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Clusters

Cluster::Cluster()
    : m_pSegment(nullptr), m_index(0), m_offset(0), m_start(0), m_size(0), m_timecode(0), m_time(0), m_hrLoad(S_OK),
      m_hrGroups(S_OK)
{
}

// Nothing is read yet: S_FALSE in both results marks the header and the groups as still to be
// loaded.
Cluster::Cluster(Segment* pSegment, long index, long long offset)
    : m_pSegment(pSegment), m_index(index), m_offset(offset), m_start(0), m_size(0), m_timecode(-1), m_time(-1),
      m_hrLoad(S_FALSE), m_hrGroups(S_FALSE)
{
}

Cluster* Cluster::Create(Segment* pSegment, long index, long long offset)
{
    // The offset counts from the segment's start, and one equal to the segment's size is already
    // outside. The caller owns the cluster returned.
    if (!pSegment || offset < 0 || offset >= pSegment->GetSize())
        return nullptr;
    return new Cluster(pSegment, index, offset);
}

Cluster::~Cluster()
{
    while (!m_groups.empty()) {
        // This frees the blocks too, since each group deletes its own.
        delete m_groups.front();
        m_groups.pop_front();
    }
}

HRESULT Cluster::Load()
{
    // Only a success or lasting damage is remembered, so after any other failure the next call
    // reads the header again.
    if (m_hrLoad != S_FALSE)
        return m_hrLoad;
    IAsyncReader* pReader = m_pSegment->GetReader();
    long long pos = m_pSegment->GetStart() + m_offset, id = 0, size = 0;
    // On success pos is at the body, and an unknown size has been turned into a measured one.
    HRESULT hr = ReadClusterHeader(pReader, pos, m_pSegment->GetStop(), id, size, m_pSegment->IsSizeUnknown());
    if (SUCCEEDED(hr) && id != Id::Cluster)
        hr = VFW_E_INVALID_FILE_FORMAT;
    long long timecode = -1;
    const long long stop = pos + size;
    while (SUCCEEDED(hr) && pos < stop) {
        long long p = pos, cid = 0, csize = 0;
        hr = ReadHeader(pReader, p, stop, cid, csize);
        if (FAILED(hr))
            break;
        // Blocks are left for LoadBlockGroups, so asking for a time costs a few small reads. A
        // timecode placed after the first block is not found, and the cluster is refused.
        if (cid == Id::BlockGroup || cid == Id::SimpleBlock)
            break;
        if (cid == Id::Timecode)
            hr = ReadUIntBody(pReader, p, csize, timecode);
        pos = p + csize;
    }
    long long time = 0;
    // The sign is tested first, so a missing timecode, still -1, never reaches the multiplication.
    if (SUCCEEDED(hr) && (timecode < 0 || MulOverflows(timecode, m_pSegment->GetTimecodeScale(), time)))
        hr = VFW_E_INVALID_FILE_FORMAT;
    if (FAILED(hr)) {
        // A damaged cluster stays damaged; a reader failure may pass.
        if (IsFileFormatError(hr))
            m_hrLoad = hr;
        return hr;
    }
    // The walk has moved pos, so the body's start is taken from its end.
    m_start = stop - size;
    m_size = size;
    m_timecode = timecode;
    m_time = time;
    m_hrLoad = S_OK;
    return S_OK;
}

HRESULT Cluster::LoadBlockGroups()
{
    if (m_hrGroups != S_FALSE)
        return m_hrGroups;
    // Supplies m_start, m_size and m_timecode, which everything below builds on.
    HRESULT hr = Load();
    if (FAILED(hr))
        return hr;
    IAsyncReader* pReader = m_pSegment->GetReader();
    const long long scale = m_pSegment->GetTimecodeScale();
    const long long stop = m_start + m_size;
    // Everything is gathered in locals and moved into the cluster at the very end, so a failure
    // halfway leaves no partial lists.
    std::deque<BlockGroup*> groups;
    std::vector<Block*> blocks;
    long long pos = m_start;
    while (SUCCEEDED(hr) && pos < stop) {
        long long p = pos, id = 0, size = 0;
        hr = ReadHeader(pReader, p, stop, id, size);
        if (FAILED(hr))
            break;
        if (id == Id::Timecode) {
            long long tc = 0;
            hr = ReadUIntBody(pReader, p, size, tc);
            // A second timecode, or one that changed since Load, would contradict the times worked
            // out below.
            if (SUCCEEDED(hr) && tc != m_timecode)
                hr = VFW_E_INVALID_FILE_FORMAT;
        } else if (id == Id::BlockGroup || id == Id::SimpleBlock) {
            auto* pGroup = new BlockGroup(this, static_cast<long>(groups.size()), p, size, id == Id::SimpleBlock);
            groups.push_back(pGroup);
            const long long r = pGroup->Parse();
            if (r != 0) {
                // BlockGroup::Parse gives 0 or a negative value, never a position to wait for, so
                // the cast restores its HRESULT.
                hr = static_cast<HRESULT>(r);
                break;
            }
            for (Block* b : pGroup->GetBlocks()) {
                // Numbered across the whole cluster, not within the group; GetBlock and
                // Track::GetNextBlock rely on it.
                b->m_index = static_cast<long>(blocks.size());
                blocks.push_back(b);
                // The block's own timecode is signed: 1000 in the cluster and -20 in the block
                // make 980, or 980000000 ns at a scale of 1000000.
                b->m_absTimecode = m_timecode + b->m_timecode;
                if (MulOverflows(b->m_absTimecode, scale, b->m_time))
                    hr = VFW_E_INVALID_FILE_FORMAT;
            }
            // Runs after the loop above, since it starts from the first frame's finished time.
            if (SUCCEEDED(hr) && pGroup->GetBlocks().size() > 1)
                TimeLace(pGroup->GetBlocks());
        }
        pos = p + size;
    }
    // A cluster without a block is treated as damage.
    if (SUCCEEDED(hr) && groups.empty())
        hr = VFW_E_INVALID_FILE_FORMAT;
    if (FAILED(hr)) {
        // Deletes the blocks as well; the pointers left in blocks are simply dropped.
        for (BlockGroup* g : groups)
            delete g;
        if (IsFileFormatError(hr))
            m_hrGroups = hr;
        return hr;
    }
    m_groups = std::move(groups);
    m_blocks = std::move(blocks);
    m_hrGroups = S_OK;
    return S_OK;
}

void Cluster::TimeLace(const std::vector<Block*>& lace)
{
    // The duration of one frame as num / den nanoseconds; 0 when it cannot be known.
    long long num = 0, den = 1;
    const Block* first = lace.front();
    // Without tracks, or without this track, no duration is known and the later frames stay
    // untimed.
    const Tracks* pTracks = m_pSegment->GetTracks();
    const Track* pTrack = pTracks ? pTracks->GetTrack(first->m_track) : nullptr;
    const char* codec = pTrack ? pTrack->GetCodecId() : nullptr;
    if (codec && strcasecmp(codec, "A_AC3") == 0 && first->m_frameSize >= 6) {
        // Every AC-3 frame holds 1536 samples; its header gives the rate.
        BYTE h[6] = {};
        // A failed read here is no error: num stays 0 and the track's default duration is tried
        // next.
        if (m_pSegment->GetReader()->SyncRead(first->m_frameOff, 6, h) == S_OK && h[0] == 0x0B && h[1] == 0x77 &&
            (h[5] >> 3) <= 10) {
            static const long long kRates[] = {48000, 44100, 32000};
            // Two bits select the rate, and the fourth code has none.
            if ((h[4] >> 6) < 3) {
                num = 1536LL * 1000000000LL;
                // At 48000 Hz num / den is 32000000 ns, or 32 ms a frame. Kept as a fraction
                // because 44100 Hz does not divide evenly.
                den = kRates[h[4] >> 6];
            }
        }
    }
    if (num == 0 && pTrack && pTrack->GetInfo().defaultDuration > 0)
        num = pTrack->GetInfo().defaultDuration;
    // Frame 0 already has its time. Each later one is counted from it, not from its neighbour, so
    // rounding does not build up.
    for (size_t k = 1; k < lace.size(); ++k) {
        Block* b = lace[k];
        long long step = 0, t = 0;
        if (num == 0 || MulOverflows(static_cast<long long>(k), num, step) ||
            __builtin_add_overflow(first->m_time, step / den, &t)) {
            // The time is then only the first frame's, and m_timed tells readers not to take it as
            // exact.
            b->m_timed = false;
            b->m_time = first->m_time;
        } else {
            b->m_time = t;
        }
    }
}

long long Cluster::GetTimeCode()
{
    if (EOS())
        return 0;
    // -1 means the header could not be loaded; the end cluster answers 0.
    return SUCCEEDED(Load()) ? m_timecode : -1;
}

long long Cluster::GetTime()
{
    if (EOS())
        return 0;
    return SUCCEEDED(Load()) ? m_time : -1;
}

BlockGroup* Cluster::GetFirstGroup() const
{
    // The getters from here to GetBlock do not load anything, so they find nothing until
    // LoadBlockGroups has succeeded.
    return m_groups.empty() ? nullptr : m_groups.front();
}

BlockGroup* Cluster::GetNextGroup(const BlockGroup* pGroup) const
{
    // A group's index is its place in m_groups, and past the last group the answer is null.
    const size_t next = static_cast<size_t>(pGroup->GetIndex()) + 1;
    return next < m_groups.size() ? m_groups[next] : nullptr;
}

Block* Cluster::GetBlock(long index) const
{
    return index >= 0 && static_cast<size_t>(index) < m_blocks.size() ? m_blocks[static_cast<size_t>(index)] : nullptr;
}

HRESULT Cluster::FindKeyBlock(const Track* pTrack, Block*& pBlock)
{
    // Set first, so both S_FALSE returns carry the end block; only a failed load gives null.
    pBlock = pTrack->GetEndBlock();
    if (EOS())
        return S_FALSE;
    const HRESULT hr = LoadBlockGroups();
    if (FAILED(hr)) {
        pBlock = nullptr;
        return hr;
    }
    for (Block* b : m_blocks) {
        if (b->GetNumber() == pTrack->GetNumber() && pTrack->IsKeyBlock(b)) {
            pBlock = b;
            return S_OK;
        }
    }
    return S_FALSE;
}

// ---------------------------------------------------------------------------------------------
// Tracks

Track::Track(Segment* pSegment, const TrackInfo& info) : m_pSegment(pSegment), m_info(info), m_eos(info.number) {}

// S_OK comes with a block, S_FALSE with the end block, and a failure with null. The first index
// applies to the starting cluster only.
HRESULT Track::Search(Cluster* pCluster, long first, bool keyOnly, Block*& pBlock) const
{
    pBlock = nullptr;
    for (Cluster* c = pCluster;; c = m_pSegment->GetNextCluster(c), first = 0) {
        if (c->EOS()) {
            // The known clusters have run out but the segment has not, so the block may still
            // come: the caller should append clusters and ask again.
            if (m_pSegment->GetUnparsedSize() > 0)
                return VFW_E_BUFFER_UNDERFLOW;
            pBlock = GetEndBlock();
            return S_FALSE;
        }
        // A cluster that cannot be loaded ends the search with its error and is not skipped.
        const HRESULT hr = c->LoadBlockGroups();
        if (FAILED(hr))
            return hr;
        // A first index past the last block is fine: the loop does nothing and the search goes on
        // in the next cluster.
        for (long i = first; i < c->GetBlockCount(); ++i) {
            Block* b = c->GetBlock(i);
            if (b->GetNumber() == GetNumber() && (!keyOnly || IsKeyBlock(b))) {
                pBlock = b;
                return S_OK;
            }
        }
    }
}

HRESULT Track::GetFirstBlock(Block*& pBlock) const
{
    return Search(m_pSegment->GetFirstCluster(), 0, false, pBlock);
}

HRESULT Track::GetNextBlock(const Block* pCurrent, Block*& pNext) const
{
    pNext = nullptr;
    // There is nothing after the end block, so asking again keeps giving it.
    if (!pCurrent || pCurrent->EOS()) {
        pNext = GetEndBlock();
        return S_FALSE;
    }
    return Search(pCurrent->GetCluster(), pCurrent->GetIndex() + 1, false, pNext);
}

HRESULT Track::FindKeyBlockFrom(Cluster* pCluster, const Block* pAfter, Block*& pBlock) const
{
    if (pCluster->EOS()) {
        pBlock = GetEndBlock();
        return S_FALSE;
    }
    // When pAfter lies in this cluster or a later one, the search starts just behind it, so a
    // repeated call moves forward and cannot return the same block.
    if (pAfter && !pAfter->EOS() && pAfter->GetCluster()->GetIndex() >= pCluster->GetIndex()) {
        return Search(pAfter->GetCluster(), pAfter->GetIndex() + 1, true, pBlock);
    }
    return Search(pCluster, 0, true, pBlock);
}

// The -1 values stay where the file gives no such element, so absence can be told from a stored
// value.
VideoTrack::VideoTrack(Segment* pSegment, const TrackInfo& info)
    : Track(pSegment, info), m_width(-1), m_height(-1), m_rate(-1.0)
{
}

long long VideoTrack::Parse()
{
    IAsyncReader* pReader = m_pSegment->GetReader();
    // Walks the range that ReadTrackEntry noted for the Video element.
    return WalkChildren(pReader, m_info.settings.start, m_info.settings.size,
                        [&](long long id, long long p, long long size) {
                            HRESULT hr = S_OK;
                            if (id == Id::PixelWidth)
                                hr = ReadUIntBody(pReader, p, size, m_width);
                            else if (id == Id::PixelHeight)
                                hr = ReadUIntBody(pReader, p, size, m_height);
                            else if (id == Id::FrameRate)
                                hr = ReadFloatBody(pReader, p, size, m_rate);
                            return Result(hr);
                        });
}

// As with video, -1 means the element was absent.
AudioTrack::AudioTrack(Segment* pSegment, const TrackInfo& info) : Track(pSegment, info), m_rate(-1.0), m_channels(-1)
{
}

long long AudioTrack::Parse()
{
    IAsyncReader* pReader = m_pSegment->GetReader();
    return WalkChildren(pReader, m_info.settings.start, m_info.settings.size,
                        [&](long long id, long long p, long long size) {
                            HRESULT hr = S_OK;
                            if (id == Id::SamplingFrequency)
                                hr = ReadFloatBody(pReader, p, size, m_rate);
                            else if (id == Id::Channels)
                                hr = ReadUIntBody(pReader, p, size, m_channels);
                            return Result(hr);
                        });
}

Tracks::Tracks(Segment* pSegment, long long start, long long size) : m_pSegment(pSegment), m_start(start), m_size(size)
{
}

Tracks::~Tracks()
{
    // The two sets hold the same pointers as the map, and only the map's loop deletes them.
    m_videoTracks.clear();
    m_audioTracks.clear();
    for (auto& [number, pTrack] : m_trackMap)
        delete pTrack;
    m_trackMap.clear();
}

Track* Tracks::GetTrack(long long number) const
{
    const auto it = m_trackMap.find(number);
    return it == m_trackMap.end() ? nullptr : it->second;
}

long long Tracks::Parse()
{
    return WalkChildren(m_pSegment->GetReader(), m_start, m_size, [&](long long id, long long p, long long size) {
        if (id != Id::TrackEntry)
            return 0LL;
        // ReadTrackEntry files the track itself. If every entry is broken the result is still a
        // success, with no tracks.
        const long long r = ReadTrackEntry(p, size);
        // A broken entry costs that track only; a failing reader fails the load.
        return r < 0 && r != kInvalid ? r : 0LL;
    });
}

long long Tracks::ReadTrackEntry(long long start, long long size)
{
    IAsyncReader* pReader = m_pSegment->GetReader();
    TrackInfo info;
    // A start below 0 means that no such element was seen.
    TrackSettings video, audio;
    const long long stop = start + size;
    long long pos = start;
    while (pos < stop) {
        long long p = pos, id = 0, csize = 0;
        HRESULT hr = ReadHeader(pReader, p, stop, id, csize);
        if (SUCCEEDED(hr)) {
            switch (id) {
            case Id::TrackNumber:
                hr = ReadUIntBody(pReader, p, csize, info.number);
                // Zero or less is refused at once, which fails the whole entry.
                if (SUCCEEDED(hr) && info.number <= 0)
                    hr = VFW_E_INVALID_FILE_FORMAT;
                break;
            case Id::TrackUID:
                // Random 64-bit identifiers use the top bit as often as not.
                hr = ReadUInt64Body(pReader, p, csize, info.uid);
                break;
            case Id::TrackType:
                hr = ReadUIntBody(pReader, p, csize, info.type);
                break;
            case Id::Name:
                hr = ReadWideStringBody(pReader, p, csize, info.name);
                break;
            case Id::CodecID:
                hr = ReadStringBody(pReader, p, csize, info.codecId);
                break;
            case Id::CodecPrivate:
                hr = ReadBinaryBody(pReader, p, csize, info.codecPrivate);
                break;
            case Id::CodecName:
                hr = ReadWideStringBody(pReader, p, csize, info.codecName);
                break;
            case Id::DefaultDuration:
                hr = ReadUIntBody(pReader, p, csize, info.defaultDuration);
                break;
            case Id::Video:
                // Only the range is noted: the track's type may come later in the entry, so the
                // body is read once the type is known.
                video = {p, csize};
                break;
            case Id::Audio:
                audio = {p, csize};
                break;
            default:
                break;
            }
        }
        if (FAILED(hr))
            return Fail(hr);
        pos = p + csize;
    }
    // The number must be present and fit in 32 bits.
    if (info.number <= 0 || info.number > 0xFFFFFFFFLL)
        return kInvalid;
    // Type 1 is video and 2 is audio; an entry of another type is passed over without an error.
    if (info.type != 1 && info.type != 2)
        return 0;
    // The first entry with a number keeps it. Replacing it in the map would lose the only pointer
    // that is ever deleted.
    if (m_trackMap.count(info.number))
        return kInvalid;
    if (info.type == 1) {
        // A video entry needs its Video element and may not carry an Audio one; the audio branch
        // mirrors this.
        if (audio.start >= 0 || video.start < 0)
            return kInvalid;
        info.settings = video;
        auto* pTrack = new VideoTrack(m_pSegment, info);
        const long long r = pTrack->Parse();
        // Filed only after its settings have been read, so the map never holds a half-read track.
        if (r != 0) {
            delete pTrack;
            return r;
        }
        m_trackMap[info.number] = pTrack;
        m_videoTracks.insert(pTrack);
    } else {
        if (video.start >= 0 || audio.start < 0)
            return kInvalid;
        info.settings = audio;
        auto* pTrack = new AudioTrack(m_pSegment, info);
        const long long r = pTrack->Parse();
        if (r != 0) {
            delete pTrack;
            return r;
        }
        // From here the map owns the track and the set only refers to it.
        m_trackMap[info.number] = pTrack;
        m_audioTracks.insert(pTrack);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Segment

Segment::Segment(IAsyncReader* pReader, long long start, long long size)
    : m_pReader(pReader), m_start(start), m_size(size), m_pos(start), m_unknownSize(false), m_truncated(false),
      m_pInfo(nullptr), m_pTracks(nullptr)
{
}

Segment::~Segment()
{
    while (!m_clusters.empty()) {
        delete m_clusters.front();
        m_clusters.pop_front();
    }
    delete m_pTracks;
    delete m_pInfo;
}

long long Segment::Open(IAsyncReader* pReader, long long pos, Segment*& pSegment)
{
    // Stays null unless 0 is returned, and then the caller owns the segment.
    pSegment = nullptr;
    long long total = 0, available = 0;
    const HRESULT hr = GetLength(pReader, total, available);
    if (FAILED(hr))
        return Fail(hr);
    if (pos < 0)
        return kInvalid;
    while (pos < total) {
        long len = 0;
        // pos is the caller's value copied, so after a request for more data the search starts
        // over from the same place.
        long long r = GetCodedLength(pReader, pos, len);
        if (r != 0)
            return r;
        if (len > total - pos)
            return kInvalid;
        // Lies in the file but has not arrived yet: the answer is the position just behind the
        // number.
        if (len > available - pos)
            return pos + len;
        const long long id = ReadCodedUInt(pReader, pos, len);
        if (id < 0)
            return id;
        pos += len;
        r = GetCodedLength(pReader, pos, len);
        if (r != 0)
            return r;
        if (len > total - pos)
            return kInvalid;
        if (len > available - pos)
            return pos + len;
        long long size = ReadCodedUInt(pReader, pos, len);
        if (size < 0)
            return size;
        pos += len;
        // A live writer leaves the segment's size unknown: it runs to the end of the stream.
        if (id == Id::Segment && IsUnknownSize(size, len)) {
            // The end is fixed at the length the reader reports now.
            pSegment = new Segment(pReader, pos, total - pos);
            pSegment->m_unknownSize = true;
            return 0;
        }
        // A segment that claims more than the file holds was cut short (a download that
        // stopped): it is opened over what is there, so a reader that finds its clusters as it
        // goes can play up to the cut and report the damage there; the index-based load refuses
        // it. Any other element that claims more than the file holds makes the file unusable.
        if (size > total - pos) {
            if (id != Id::Segment)
                return kInvalid;
            pSegment = new Segment(pReader, pos, total - pos);
            pSegment->m_truncated = true;
            return 0;
        }
        if (id == Id::Segment) {
            pSegment = new Segment(pReader, pos, size);
            return 0;
        }
        // Elements before the segment are stepped over unread, so their bodies need not have
        // arrived.
        pos += size;
    }
    // With no segment in the file the caller gets an empty one at its end, not an error.
    pSegment = new Segment(pReader, total, 0);
    return 0;
}

long long Segment::CreateHeaderElement(ULONG id, long long start, long long size)
{
    // Any identifier but Info is taken as Tracks, so callers must pass one of these two.
    if (id == Id::Info) {
        // A second Info is damage, as is a second Tracks below.
        if (m_pInfo)
            return kInvalid;
        auto* pInfo = new SegmentInfo(this, start, size);
        const long long r = pInfo->Parse();
        // The member is set only after a successful parse, so a failed attempt leaves it null and
        // can be repeated.
        if (r != 0) {
            delete pInfo;
            return r;
        }
        m_pInfo = pInfo;
    } else {
        if (m_pTracks)
            return kInvalid;
        auto* pTracks = new Tracks(this, start, size);
        const long long r = pTracks->Parse();
        if (r != 0) {
            delete pTracks;
            return r;
        }
        m_pTracks = pTracks;
    }
    return 0;
}

long long Segment::LoadHeaders()
{
    long long total = 0, available = 0;
    const HRESULT hr = GetLength(m_pReader, total, available);
    if (FAILED(hr))
        return Fail(hr);
    const long long stop = GetStop();
    if (stop > total || m_pos > stop || m_pos < m_start)
        return kInvalid;
    // m_pos moves over whole elements only, so a call that asked for more data resumes at the
    // element it stopped at.
    while (m_pos < stop) {
        long len = 0;
        long long r = GetCodedLength(m_pReader, m_pos, len);
        if (r != 0)
            return r;
        if (len > stop - m_pos)
            return kInvalid;
        if (len > available - m_pos)
            return m_pos + len;
        const long long id = ReadCodedUInt(m_pReader, m_pos, len);
        if (id < 0)
            return id;
        long long p = m_pos + len;
        r = GetCodedLength(m_pReader, p, len);
        if (r != 0)
            return r;
        // Past the segment's end is damage; past what has arrived is only a wait, and the two are
        // told apart at each step.
        if (len > stop - p)
            return kInvalid;
        if (len > available - p)
            return p + len;
        const long long size = ReadCodedUInt(m_pReader, p, len);
        if (size < 0)
            return size;
        p += len;
        if (size > stop - p)
            return kInvalid;
        // The whole body has to be there before it is parsed, so Info and Tracks are not read in
        // halves.
        if (size > available - p)
            return p + size;
        bool done = false;
        if (id == Id::Info || id == Id::Tracks) {
            r = CreateHeaderElement(static_cast<ULONG>(id), p, size);
            if (r != 0)
                return r;
            // They may come in either order; once both are read the walk ends, with m_pos behind
            // the later one.
            done = m_pInfo && m_pTracks;
        } else if (id == Id::Cluster) {
            done = true;
        }
        m_pos = p + size;
        if (done)
            break;
    }
    return 0;
}

// Looks ahead from m_pos without moving it. The caller hands the cluster and pos to AppendCluster
// to make progress, so an underflow can simply be tried again.
HRESULT Segment::FindNextCluster(Cluster*& pCluster, long long& pos)
{
    pCluster = nullptr;
    pos = -1;
    const long long stop = GetStop();
    if (m_pos > stop)
        return VFW_E_INVALID_FILE_FORMAT;
    // Turns from -1 into the cluster's offset within the segment once one is found.
    long long off = -1;
    long long p = m_pos;
    while (p < stop) {
        const long long elementStart = p;
        long len = 0;
        const long long id = ReadCodedUIntBounded(m_pReader, p, stop, len);
        if (id < 0)
            return static_cast<HRESULT>(id);
        // Identifier bytes such as 80 hold nothing but the marker bit.
        if (id == 0)
            return VFW_E_INVALID_FILE_FORMAT;
        p += len;
        long long size = ReadCodedUIntBounded(m_pReader, p, stop, len);
        if (size < 0)
            return static_cast<HRESULT>(size);
        p += len;
        if (m_unknownSize && id == Id::Cluster && IsUnknownSize(size, len)) {
            // Its header is enough to end the cluster before it; its own end is found by its
            // children, which must all be there.
            if (off >= 0) {
                // The next cluster's start is where the following search begins.
                pos = elementStart;
                break;
            }
            const HRESULT hr = UnknownClusterSize(m_pReader, p, stop, size);
            if (FAILED(hr))
                return hr;
        }
        // Ends the search at a size that does not fit, before any step beyond stop.
        if (size > stop - p)
            return VFW_E_INVALID_FILE_FORMAT;
        // An empty element is never a cluster and never ends the search.
        if (size == 0)
            continue;
        p += size;
        // A cluster is returned only once the header of the next non-empty element could be read,
        // which shows that the data have come past its end.
        if (off >= 0) {
            pos = elementStart;
            break;
        }
        // Stored relative to the segment: with m_start 50, a cluster at 4150 has offset 4100. The
        // loop goes on to find what follows it.
        if (id == Id::Cluster)
            off = elementStart - m_start;
    }
    if (pos < 0) {
        pos = stop;
        // No cluster is left. pos is stop, and passing a null cluster to AppendCluster marks the
        // segment as finished.
        if (off < 0)
            return S_FALSE;
        // The cluster runs to the segment's end: it is wholly there once the last byte is.
        BYTE b = 0;
        const HRESULT hr = ReadByte(m_pReader, stop - 1, b);
        if (FAILED(hr))
            return hr;
    }
    // The index is provisional; AppendCluster sets it again when the cluster joins the list.
    pCluster = Cluster::Create(this, GetClusterCount(), off);
    return pCluster ? S_OK : VFW_E_INVALID_FILE_FORMAT;
}

bool Segment::AppendCluster(Cluster* pCluster, long long pos)
{
    const long long stop = GetStop();
    if (pCluster) {
        // The index must equal the place in the deque, because GetNextCluster looks up index plus
        // one. The segment owns the cluster from here.
        pCluster->m_index = GetClusterCount();
        m_clusters.push_back(pCluster);
    }
    // A null cluster means the segment has no more. Otherwise pos is kept inside the segment, so
    // GetUnparsedSize stays meaningful.
    m_pos = pCluster ? std::clamp(pos, m_start, stop) : stop;
    // True tells the caller that nothing is left to append.
    return m_pos >= stop;
}

long long Segment::ReadSeekEntry(long long start, long long size, std::vector<long long>& pending)
{
    const long long stop = start + size;
    long long pos = start, target = -1, offset = -1;
    while (pos < stop) {
        long long p = pos, id = 0, csize = 0;
        HRESULT hr = ReadHeader(m_pReader, p, stop, id, csize);
        if (FAILED(hr))
            return Fail(hr);
        if (id == Id::SeekID) {
            long len = 0;
            // The body of SeekID is itself a coded identifier, so it is read like one, without its
            // marker bit.
            target = ReadCodedUInt(m_pReader, p, len);
            if (target < 0)
                return target;
            // The identifier must fill the body exactly.
            if (len != csize)
                return kInvalid;
        } else if (id == Id::SeekPosition) {
            hr = ReadUIntBody(m_pReader, p, csize, offset);
            if (FAILED(hr))
                return Fail(hr);
        }
        pos = p + csize;
    }
    // Both parts are required and may come in either order, so the test waits for the end of the
    // entry.
    if (target < 0 || offset < 0 || offset >= m_size)
        return kInvalid;
    if (target == Id::Cluster) {
        // Taken on trust from the entry: whether a cluster really stands at this offset is found
        // out by Cluster::Load.
        m_clusters.push_back(Cluster::Create(this, GetClusterCount(), offset));
    } else if (target == Id::SeekHead) {
        // Only noted, so the caller can follow it in a loop.
        pending.push_back(offset);
    }
    return 0;
}

long long Segment::ReadSeekHead(long long start, long long size, std::vector<long long>& pending)
{
    return WalkChildren(m_pReader, start, size, [&](long long id, long long p, long long csize) {
        // Children other than Seek are ignored.
        return id == Id::Seek ? ReadSeekEntry(p, csize, pending) : 0LL;
    });
}

long long Segment::LoadWithIndex()
{
    long long total = 0, available = 0;
    const HRESULT hr = GetLength(m_pReader, total, available);
    if (FAILED(hr))
        return Fail(hr);
    const long long stop = GetStop();
    // A file cut short of what its segment claims cannot be indexed: its clusters are not all
    // there.
    if (m_truncated || stop > total || m_pos > stop || m_pos < m_start)
        return kInvalid;
    // SeekHeads may point to further SeekHeads, and back: each is read once, without recursion.
    std::set<long long> seen;
    // Offsets still to be read, relative to the segment's start like the ones in seen.
    std::vector<long long> pending;
    auto readPending = [&]() -> long long {
        while (!pending.empty()) {
            const long long offset = pending.back();
            pending.pop_back();
            // An offset met before is dropped, which ends a loop of SeekHeads that point at each
            // other.
            if (!seen.insert(offset).second)
                continue;
            long long p = m_start + offset, id = 0, size = 0;
            const HRESULT hrh = ReadHeader(m_pReader, p, stop, id, size);
            if (FAILED(hrh))
                return Fail(hrh);
            // The entry promised a SeekHead, so anything else at that place is damage.
            if (id != Id::SeekHead)
                return kInvalid;
            // May add further offsets to pending, which the same loop then takes up.
            const long long r = ReadSeekHead(p, size, pending);
            if (r != 0)
                return r;
        }
        return 0;
    };
    while (m_pos < stop) {
        long long p = m_pos, id = 0, size = 0;
        const HRESULT hrh = ReadClusterHeader(m_pReader, p, stop, id, size, m_unknownSize);
        if (FAILED(hrh))
            return Fail(hrh);
        // The headers end at the first cluster; the clusters themselves come from the index.
        if (id == Id::Cluster)
            break;
        long long r = 0;
        if (id == Id::SeekHead) {
            // A SeekHead already read through another's entry is not read again, so its clusters
            // are not listed twice.
            if (seen.insert(m_pos - m_start).second)
                r = ReadSeekHead(p, size, pending);
            if (r == 0)
                r = readPending();
        } else if (id == Id::Info || id == Id::Tracks) {
            r = CreateHeaderElement(static_cast<ULONG>(id), p, size);
        }
        if (r != 0)
            return r;
        m_pos = p + size;
    }
    // Without one indexed cluster this way of loading cannot serve.
    if (m_clusters.empty())
        return kInvalid;
    // Time order follows file order; an index may list its clusters in any order, and twice.
    std::stable_sort(m_clusters.begin(), m_clusters.end(),
                     [](const Cluster* a, const Cluster* b) { return a->m_offset < b->m_offset; });
    std::deque<Cluster*> unique;
    for (Cluster* c : m_clusters) {
        // Sorting has put equal offsets side by side, so comparing with the last one kept finds
        // every duplicate.
        if (!unique.empty() && unique.back()->m_offset == c->m_offset) {
            delete c;
            continue;
        }
        // Renumbered after sorting, so that each index is again the cluster's place in the list.
        c->m_index = static_cast<long>(unique.size());
        unique.push_back(c);
    }
    m_clusters = std::move(unique);
    // Leaves nothing unparsed, so Track::Search reports the end after the last cluster instead of
    // waiting for more.
    m_pos = stop;
    return 0;
}

long long Segment::GetUnparsedSize() const
{
    return std::max(0LL, GetStop() - m_pos);
}

long long Segment::GetTimecodeScale() const
{
    // Without Info the scale is the same 1000000 that SegmentInfo starts with, so one timecode
    // unit is a millisecond.
    return m_pInfo ? m_pInfo->GetTimecodeScale() : 1000000;
}

long long Segment::GetDuration() const
{
    // 0 stands for a duration that is not known.
    return m_pInfo ? m_pInfo->GetDuration() : 0;
}

Cluster* Segment::GetFirstCluster() const
{
    // An empty list gives the end cluster, not null, so callers test EOS.
    return m_clusters.empty() ? GetEOS() : m_clusters.front();
}

Cluster* Segment::GetLastCluster() const
{
    return m_clusters.empty() ? GetEOS() : m_clusters.back();
}

Cluster* Segment::GetNextCluster(const Cluster* pCluster) const
{
    if (!pCluster || pCluster->EOS())
        return GetEOS();
    const size_t next = static_cast<size_t>(pCluster->m_index) + 1;
    // After the last cluster comes the end cluster, which the loop in Track::Search stops at.
    return next < m_clusters.size() ? m_clusters[next] : GetEOS();
}

// Finds the last cluster that starts at or before time_ns, or the first cluster when none does.
Cluster* Segment::FindCluster(long long time_ns) const
{
    if (m_clusters.empty())
        return GetEOS();
    auto key = [](Cluster* c) {
        // GetTime may read the cluster's header from the file; the halving search keeps the number
        // of such reads small.
        const long long t = c->GetTime();
        // A cluster whose time cannot be read sorts as later than any time, so the search turns to
        // earlier ones.
        return t < 0 ? LLONG_MAX : t;
    };
    if (key(m_clusters.front()) >= time_ns)
        return m_clusters.front();
    // Upper bound: the first cluster later than time_ns; the one before it is the answer.
    size_t lo = 0, hi = m_clusters.size();
    // With clusters at 0, 5 and 10 seconds and 7 asked for, lo goes from 0 to 2, hi then drops to
    // 2, and the cluster at 5 is returned.
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (key(m_clusters[mid]) <= time_ns)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo is at least 1: the first cluster is earlier than time_ns, so if the search reaches index
    // 0 it moves past it.
    return m_clusters[lo - 1];
}

} // namespace MkvParser
