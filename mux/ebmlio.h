// The EBML writer: every byte of a Matroska file the muxer writes goes through EbmlIO::File.
// It writes identifiers, sizes and values at the widths the caller picks (never the shortest
// that fits), opens and closes master elements whose size is known only once their body is
// written, and gives the caller positions, seeks and truncation for the patches the layout
// needs besides. It makes no layout decisions of its own.
//
// Bytes are gathered in a small write-behind buffer; seeks that stay inside it (patching the
// size of an element written moments ago) cost no stream call. The bytes that reach the
// stream are exactly those an unbuffered writer would put there.
//
// The first failed Write, Seek or Read of the output stream (or a short one) is latched:
// later operations keep track of positions but no longer touch the stream, and GetError
// reports the failure. The stream is not counted: its owner (the output pin) holds it.
#pragma once

#include "qev/com.h"
#include "qev/dshowext.h"

#include <cstdint>
#include <vector>

namespace EbmlIO {

// The EBML class markers and the largest value each size width may carry (one below the
// reserved all-ones "unknown size" payload).
constexpr std::uint64_t kMaxSize1 = 0x7E;
constexpr std::uint64_t kMaxSize2 = 0x3FFE;
constexpr std::uint64_t kMaxSize4 = 0x0FFFFFFE;
constexpr std::uint64_t kMaxSize8 = 0x00FFFFFFFFFFFFFE;

// A master element written in one pass: its size field, `width` bytes (1, 2 or 4) at
// `sizePos`, is left open until the body is written.
struct Master {
    std::uint64_t sizePos;
    int width;
};

class File {
public:
    File();
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Stores a stream while none is held, or drops the held one (flushing what is buffered).
    void SetStream(IStream* p);
    IStream* GetStream() const { return m_pStream; }

    // S_OK, or the first failure of the output stream since SetStream.
    HRESULT GetError() const { return m_hr; }

    void Write(const void* buf, std::size_t cb);
    // Writes a payload the stream may hold on to instead of copying it (IQevSharedWrite, when the
    // stream has it): release(context) is called exactly once, when the stream is done with the
    // bytes (at once for a copied or failed write).
    void WriteShared(const void* buf, std::size_t cb, void (*release)(void*), void* context);
    // Writes the low cb bytes of a little-endian value most significant first.
    void Serialize(const void* buf, std::size_t cb);
    void Write1(std::uint8_t v) { Serialize(&v, 1); }
    void Write2(std::uint16_t v) { Serialize(&v, 2); }
    void Write4(std::uint32_t v) { Serialize(&v, 4); }
    void Write8(std::uint64_t v) { Serialize(&v, 8); }
    void WriteFloat(float v) { Serialize(&v, 4); }

    void WriteID1(std::uint32_t id);
    void WriteID2(std::uint32_t id);
    void WriteID3(std::uint32_t id);
    void WriteID4(std::uint32_t id);

    void WriteSize1(std::uint64_t val);
    void WriteSize2(std::uint64_t val);
    void WriteSize4(std::uint64_t val);
    void WriteSize8(std::uint64_t val);

    // Leaves `width` bytes for the size of the master element whose identifier has just been
    // written; the body follows.
    Master BeginMaster(int width);
    // Writes the size of everything written since BeginMaster into the element's size field
    // and goes on after the element. A body too large for the field's width is a layout limit
    // the data broke: latched as VFW_E_BUFFER_OVERFLOW, as after a failed write.
    void EndMaster(const Master& m);

    // ASCII text without terminator, after a 1-byte size.
    void WriteString(const char* str);
    // UTF-8 text with its zero byte, after a 1-byte size (at most 125 UTF-8 bytes of text).
    void WriteUTF8(const wchar_t* str);

    // Reads a 4-byte class identifier at the current position. Returns 0 when the read fails
    // or the bytes are not such an identifier (the failure is latched).
    std::uint32_t ReadID4();

    // origin: STREAM_SEEK_SET or STREAM_SEEK_CUR. Returns the new absolute position.
    std::uint64_t Seek(std::int64_t move, DWORD origin);
    std::uint64_t GetPosition() const { return m_bufPos + m_cursor; }

    // Flushes, then IStream::SetSize; the one operation that reports instead of latching.
    HRESULT SetSize(std::int64_t size);

    // Hands everything buffered to the stream.
    void Flush();

    // Latches a failure found by a caller (a layout limit the data would break): from now on
    // nothing more is written, as after a failed write.
    void Latch(HRESULT hr) { Fail(hr); }

private:
    void Fail(HRESULT hr);
    void Put(const std::uint8_t* p, std::size_t cb);
    void StreamWrite(std::uint64_t pos, const std::uint8_t* p, std::size_t cb);

    IStream* m_pStream;
    // The stream's shared writes, when it has them; counted.
    IQevSharedWrite* m_pShared;
    HRESULT m_hr;
    // The buffer holds the file bytes [m_bufPos, m_bufPos + m_buf.size()); the logical
    // position is m_bufPos + m_cursor, with m_cursor <= m_buf.size().
    std::vector<std::uint8_t> m_buf;
    std::uint64_t m_bufPos;
    std::size_t m_cursor;
    // Where the stream itself stands; -1 while unknown.
    std::int64_t m_streamPos;
    // One past the last byte written so far; only a skip beyond it may be filled with zeros.
    std::uint64_t m_extent;
};

} // namespace EbmlIO
