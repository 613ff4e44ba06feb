/*
 * Turns typed EBML values into bytes and places them in a seekable stream. Identifiers, sizes and
 * numbers pass through Serialize into Put, which overwrites buffered bytes, appends to them, or
 * sends a large block straight to StreamWrite; WriteShared goes round the buffer. The logical
 * position is plain arithmetic on m_bufPos and m_cursor, and the stream is moved only when a write
 * or read finds m_streamPos elsewhere. A session runs from SetStream with a stream to
 * SetStream(nullptr), which has to come before destruction.
 */
#include "mux/ebmlio.h"

#include "common/qevassert.h"
#include "qev/dshow.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace EbmlIO {

namespace {

// Large enough that a cluster's small values, block headers and the size patches that follow
// them rarely reach the stream one by one.
constexpr std::size_t kBufferCapacity = 64 * 1024;
// A write at least this large goes straight to the stream, whose own write-back buffer takes
// it, rather than being copied here first and there again. A lent payload (a picture, a sound
// frame) is handed over as it is whatever its size: the stream keeps a reference, not a copy.
constexpr std::size_t kPassThrough = 2048;
// A forward seek over at most this many bytes inside the buffer (a reserved size field, the
// first seek head's body) is filled with zeros that are always patched later.
constexpr std::size_t kMaxGapFill = 256;

// UTF-8 of a wide text (UTF-16 or UTF-32, as wide as the platform's wchar_t), without a
// terminator, into at most cap bytes; returns the full length, which may exceed cap.
std::size_t EncodeUtf8(const wchar_t* s, char* out, std::size_t cap)
{
    std::size_t n = 0;
    // Counts every byte but stores only those below cap, so the caller learns the full length even
    // when the text did not fit.
    auto put = [&](std::uint32_t b) {
        if (n < cap)
            out[n] = static_cast<char>(b);
        ++n;
    };
    for (; *s; ++s) {
        std::uint32_t c = static_cast<std::uint32_t>(*s);
        if constexpr (sizeof(wchar_t) == 2) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // Looking at s[1] stays inside the text, since at worst it is the terminator.
            if (c >= 0xD800 && c < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(s[1]) - 0xDC00);
                ++s;
            }
        }
        // A surrogate left without its partner, or a value beyond Unicode, becomes the replacement
        // character, so the output remains valid UTF-8.
        if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
            c = 0xFFFD;
        if (c < 0x80) {
            put(c);
        } else if (c < 0x800) {
            // For example 0xE9: 0xE9 >> 6 is 3, giving C3, and the low six bits 0x29 give A9.
            put(0xC0 | (c >> 6));
            put(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            put(0xE0 | (c >> 12));
            put(0x80 | ((c >> 6) & 0x3F));
            put(0x80 | (c & 0x3F));
        } else {
            put(0xF0 | (c >> 18));
            put(0x80 | ((c >> 12) & 0x3F));
            put(0x80 | ((c >> 6) & 0x3F));
            put(0x80 | (c & 0x3F));
        }
    }
    return n;
}

} // namespace

File::File() : m_pStream(nullptr), m_pShared(nullptr), m_hr(S_OK), m_bufPos(0), m_cursor(0), m_streamPos(-1), m_extent(0)
{
    // Put and Seek keep the buffer within this capacity, so it does not reallocate while a file is
    // written.
    m_buf.reserve(kBufferCapacity);
}

File::~File()
{
    // Nothing is flushed here: the owner must have called SetStream(nullptr), or buffered bytes
    // would be lost.
    QEV_ASSERT(m_pStream == 0);
}

void File::SetStream(IStream* p)
{
    QEV_ASSERT((m_pStream == 0) || (p == 0));
    if (!p) {
        // The flush must come first, while the stream is still held. If it fails, GetError still
        // tells after the stream is gone.
        if (m_pStream)
            Flush();
        m_pStream = nullptr;
        if (m_pShared)
            m_pShared->Release();
        m_pShared = nullptr;
        return;
    }
    m_pStream = p;
    // Unlike m_pStream, this pointer carries a reference of its own, released when the stream is
    // dropped.
    if (FAILED(p->QueryInterface(IID_IQevSharedWrite, reinterpret_cast<void**>(&m_pShared))))
        m_pShared = nullptr;
    // A failure of the previous file stays readable until the next file begins.
    m_hr = S_OK;
    m_buf.clear();
    m_bufPos = 0;
    m_cursor = 0;
    // The new stream may stand anywhere, so the first StreamWrite is made to seek.
    m_streamPos = -1;
    m_extent = 0;
}

void File::Fail(HRESULT hr)
{
    // Only the first failure is kept. A success code passed in becomes E_FAIL, so that the latch
    // takes hold in any case.
    if (SUCCEEDED(m_hr))
        m_hr = FAILED(hr) ? hr : E_FAIL;
    // Folding the cursor into m_bufPos before the buffer is dropped leaves GetPosition unchanged.
    m_bufPos += m_cursor;
    m_buf.clear();
    m_cursor = 0;
}

void File::StreamWrite(std::uint64_t pos, const std::uint8_t* p, std::size_t cb)
{
    if (FAILED(m_hr) || !m_pStream)
        return;
    if (m_streamPos != static_cast<std::int64_t>(pos)) {
        LARGE_INTEGER li;
        li.QuadPart = static_cast<LONGLONG>(pos);
        ULARGE_INTEGER now{};
        HRESULT hr = m_pStream->Seek(li, STREAM_SEEK_SET, &now);
        // A seek that succeeds but lands elsewhere is a failure too, as the bytes would overwrite
        // another part of the file.
        if (FAILED(hr) || now.QuadPart != pos) {
            Fail(FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_NEGATIVE_SEEK));
            return;
        }
        m_streamPos = static_cast<std::int64_t>(pos);
    }
    while (cb > 0) {
        // IStream::Write takes a 32-bit count, so larger blocks go out in pieces of at most 1 GiB.
        ULONG n = static_cast<ULONG>(std::min<std::size_t>(cb, 0x40000000));
        ULONG written = 0;
        HRESULT hr = m_pStream->Write(p, n, &written);
        if (FAILED(hr) || written != n) {
            // After a failed or short write the stream's position is uncertain.
            m_streamPos = -1;
            Fail(FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
            return;
        }
        p += n;
        cb -= n;
        m_streamPos += n;
    }
    // Grows only: patching an earlier size field must not pull the end of the written data back.
    if (static_cast<std::uint64_t>(m_streamPos) > m_extent)
        m_extent = static_cast<std::uint64_t>(m_streamPos);
}

void File::Flush()
{
    if (!m_buf.empty()) {
        std::uint64_t pos = m_bufPos;
        std::size_t cursor = m_cursor;
        StreamWrite(pos, m_buf.data(), m_buf.size());
        if (SUCCEEDED(m_hr)) {
            // The cursor may stand before the buffer's end after a seek back, so the position
            // resumes there and not after the flushed bytes. On failure Fail has already settled
            // the position.
            m_bufPos = pos + cursor;
            m_buf.clear();
            m_cursor = 0;
        }
        return;
    }
    m_bufPos += m_cursor;
    m_cursor = 0;
}

void File::Put(const std::uint8_t* p, std::size_t cb)
{
    if (FAILED(m_hr) || !m_pStream) {
        // Positions keep moving so that callers computing sizes see consistent numbers.
        m_bufPos += m_cursor + cb;
        m_buf.clear();
        m_cursor = 0;
        return;
    }
    // After a seek back inside the buffer, new bytes first replace those under the cursor; only
    // what is left over goes on to be appended.
    if (m_cursor < m_buf.size()) {
        std::size_t n = std::min(cb, m_buf.size() - m_cursor);
        std::memcpy(m_buf.data() + m_cursor, p, n);
        m_cursor += n;
        p += n;
        cb -= n;
        if (cb == 0)
            return;
    }
    // A block of kPassThrough bytes or more needs an empty buffer before it, or it would reach the
    // stream ahead of older bytes. With 65000 bytes buffered, a 1000-byte write also flushes
    // (66000 > 65536) but is then buffered itself.
    if (m_buf.size() + cb > kBufferCapacity || cb >= kPassThrough) {
        Flush();
        if (cb >= kPassThrough) {
            std::uint64_t pos = GetPosition();
            StreamWrite(pos, p, cb);
            m_bufPos = pos + cb;
            return;
        }
    }
    m_buf.insert(m_buf.end(), p, p + cb);
    m_cursor = m_buf.size();
    if (m_bufPos + m_buf.size() > m_extent)
        m_extent = m_bufPos + m_buf.size();
}

void File::WriteShared(const void* buf, std::size_t cb, void (*release)(void*), void* context)
{
    // Without shared writes, or after a failure, the payload takes the ordinary path and can be
    // released at once, because Write keeps no pointer to it.
    if (!m_pShared || cb == 0 || cb > 0x40000000 || FAILED(m_hr)) {
        Write(buf, cb);
        release(context);
        return;
    }
    // The payload bypasses the buffer, so everything before it has to be on the stream first.
    Flush();
    const std::uint64_t pos = GetPosition();
    if (m_streamPos != static_cast<std::int64_t>(pos)) {
        // Puts the stream where the payload goes; a failure is latched there.
        StreamWrite(pos, nullptr, 0);
        if (FAILED(m_hr)) {
            m_bufPos = pos + cb;
            release(context);
            return;
        }
    }
    ULONG written = 0;
    // From this call on the stream answers for release; calling it here as well on failure would
    // release the payload twice.
    const HRESULT hr = m_pShared->WriteShared(buf, static_cast<ULONG>(cb), release, context, &written);
    m_bufPos = pos + cb;
    if (FAILED(hr) || written != cb) {
        m_streamPos = -1;
        Fail(FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
        return;
    }
    m_streamPos = static_cast<std::int64_t>(pos + cb);
    if (pos + cb > m_extent)
        m_extent = pos + cb;
}

void File::Write(const void* buf, std::size_t cb)
{
    if (cb == 0)
        return;
    QEV_ASSERT(buf);
    Put(static_cast<const std::uint8_t*>(buf), cb);
}

void File::Serialize(const void* buf, std::size_t cb)
{
    QEV_ASSERT(buf);
    QEV_ASSERT(cb <= 8);
    const std::uint8_t* src = static_cast<const std::uint8_t*>(buf);
    std::uint8_t tmp[8];
    // Reversing the bytes relies on a little-endian host. WriteSize2(300) passes 0x412C, held in
    // memory as 2C 41, and 41 2C is written.
    for (std::size_t i = 0; i < cb; ++i)
        tmp[i] = src[cb - 1 - i];
    Put(tmp, cb);
}

void File::WriteID1(std::uint32_t id)
{
    // The highest bit set in an identifier tells its length, so each width has its own marker bit
    // and range; the all-ones value is excluded.
    QEV_ASSERT(id & 0x80);
    QEV_ASSERT(id <= 0xFE);
    Serialize(&id, 1);
}

void File::WriteID2(std::uint32_t id)
{
    QEV_ASSERT(id & 0x4000);
    QEV_ASSERT(id <= 0x7FFE);
    Serialize(&id, 2);
}

void File::WriteID3(std::uint32_t id)
{
    QEV_ASSERT(id & 0x200000);
    QEV_ASSERT(id <= 0x3FFFFE);
    Serialize(&id, 3);
}

void File::WriteID4(std::uint32_t id)
{
    QEV_ASSERT(id & 0x10000000);
    QEV_ASSERT(id <= 0x1FFFFFFE);
    Serialize(&id, 4);
}

void File::WriteSize1(std::uint64_t val)
{
    QEV_ASSERT(val <= 0x7E);
    // The marker bit gives the field's length to a reader: a size of 5 is written as 85 here, but
    // as 40 05 by WriteSize2.
    val |= 0x80;
    Serialize(&val, 1);
}

void File::WriteSize2(std::uint64_t val)
{
    QEV_ASSERT(val <= 0x3FFE);
    val |= 0x4000;
    Serialize(&val, 2);
}

void File::WriteSize4(std::uint64_t val)
{
    QEV_ASSERT(val <= 0x0FFFFFFE);
    val |= 0x10000000;
    Serialize(&val, 4);
}

void File::WriteSize8(std::uint64_t val)
{
    QEV_ASSERT(val <= 0x00FFFFFFFFFFFFFE);
    val |= 0x0100000000000000;
    Serialize(&val, 8);
}

Master File::BeginMaster(int width)
{
    QEV_ASSERT(width == 1 || width == 2 || width == 4);
    const Master m{GetPosition(), width};
    // Skips the size field. At the end of the data this usually just adds zeros to the buffer,
    // which EndMaster overwrites.
    Seek(width, STREAM_SEEK_CUR);
    return m;
}

void File::EndMaster(const Master& m)
{
    const std::uint64_t end = GetPosition();
    const std::uint64_t body = m.sizePos + static_cast<std::uint64_t>(m.width);
    QEV_ASSERT(end >= body);
    // With sizePos 100, width 2 and the end at 402, the body starts at 102 and its size is 300.
    // The size field itself is not counted.
    const std::uint64_t size = end - body;
    const std::uint64_t max = m.width == 1 ? kMaxSize1 : (m.width == 2 ? kMaxSize2 : kMaxSize4);
    if (size > max) {
        Fail(VFW_E_BUFFER_OVERFLOW);
        return;
    }
    Seek(static_cast<std::int64_t>(m.sizePos), STREAM_SEEK_SET);
    if (m.width == 1)
        WriteSize1(size);
    else if (m.width == 2)
        WriteSize2(size);
    else
        WriteSize4(size);
    // Returns to the end of the body; otherwise the next element would overwrite its start.
    Seek(static_cast<std::int64_t>(end), STREAM_SEEK_SET);
}

void File::WriteString(const char* str)
{
    QEV_ASSERT(str);
    std::size_t len = std::strlen(str);
    QEV_ASSERT(len <= 255);
    // The one-byte size limits the text to 126 bytes.
    WriteSize1(len);
    Write(str, len);
}

void File::WriteUTF8(const wchar_t* str)
{
    QEV_ASSERT(str);
    // The texts are the system's own track names, converted on the stack.
    char text[256];
    // One byte is kept back for the terminator, which the size includes: "Chapter 01" gives 10 + 1
    // = 11.
    const std::size_t cb = EncodeUtf8(str, text, sizeof text - 1) + 1;
    QEV_ASSERT(cb > 0);
    QEV_ASSERT(cb <= 255);
    text[cb - 1] = '\0';
    WriteSize1(cb);
    Write(text, cb);
}

std::uint32_t File::ReadID4()
{
    // The bytes to read may still be in the buffer; flushing puts them on the stream and leaves
    // the buffer empty.
    Flush();
    std::uint64_t pos = GetPosition();
    std::uint8_t b[4] = {};
    if (SUCCEEDED(m_hr) && m_pStream) {
        bool ok = true;
        if (m_streamPos != static_cast<std::int64_t>(pos)) {
            LARGE_INTEGER li;
            li.QuadPart = static_cast<LONGLONG>(pos);
            HRESULT hr = m_pStream->Seek(li, STREAM_SEEK_SET, nullptr);
            if (FAILED(hr)) {
                Fail(hr);
                ok = false;
            }
        }
        if (ok) {
            ULONG cb = 0;
            HRESULT hr = m_pStream->Read(b, 4, &cb);
            // A short read counts as a failure even when the call itself succeeded.
            if (hr != S_OK || cb != 4) {
                m_streamPos = -1;
                Fail(FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_READ_FAULT));
            } else {
                m_streamPos = static_cast<std::int64_t>(pos + 4);
            }
        }
    }
    // The position moves past the four bytes whether or not they could be read, so a write that
    // follows lands behind the identifier.
    m_bufPos = pos + 4;
    m_cursor = 0;
    if (FAILED(m_hr))
        return 0;
    std::uint32_t id = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    // Bytes that were read but form no 4-byte identifier give 0 without latching; Finalise
    // compares the result and latches the mismatch itself.
    if (!(id & 0x10000000) || id > 0x1FFFFFFE)
        return 0;
    return id;
}

std::uint64_t File::Seek(std::int64_t move, DWORD origin)
{
    QEV_ASSERT(origin == STREAM_SEEK_SET || origin == STREAM_SEEK_CUR);
    std::int64_t target = move;
    if (origin == STREAM_SEEK_CUR)
        target += static_cast<std::int64_t>(GetPosition());
    QEV_ASSERT(target >= 0);
    std::uint64_t t = static_cast<std::uint64_t>(target);
    if (FAILED(m_hr) || !m_pStream) {
        m_buf.clear();
        m_cursor = 0;
        m_bufPos = t;
        return t;
    }
    std::uint64_t end = m_bufPos + m_buf.size();
    // The end itself is included: a cursor there means that the next Put appends.
    if (t >= m_bufPos && t <= end) {
        m_cursor = static_cast<std::size_t>(t - m_bufPos);
        return t;
    }
    // Zeros only where nothing has been written yet: past the end of everything so far.
    if (t > end && end >= m_extent && t - end <= kMaxGapFill && m_buf.size() + (t - end) <= kBufferCapacity) {
        // Were there written data beyond the buffer's end, these zeros would overwrite it on the
        // next flush, hence the test against m_extent.
        m_buf.resize(m_buf.size() + static_cast<std::size_t>(t - end), 0);
        m_cursor = m_buf.size();
        m_extent = m_bufPos + m_buf.size();
        return t;
    }
    Flush();
    if (SUCCEEDED(m_hr)) {
        // Only the logical position moves; the stream's own Seek waits until a write or read needs
        // it.
        m_bufPos = t;
        m_cursor = 0;
    }
    return t;
}

HRESULT File::SetSize(std::int64_t size)
{
    QEV_ASSERT(size >= 0);
    QEV_ASSERT(m_pStream);
    // Bytes flushed after the truncation could make the file longer again.
    Flush();
    if (FAILED(m_hr))
        return m_hr;
    ULARGE_INTEGER li;
    li.QuadPart = static_cast<ULONGLONG>(size);
    return m_pStream->SetSize(li);
}

} // namespace EbmlIO
