// Fuzz target: the muxer's MPEG video parser on an elementary stream fed in pieces. The first
// byte picks the piece sizes and the capacity of a second, stand-alone chunk buffer; the rest
// is the stream. The parser's pictures are checked against what it promises (whole pictures of
// the fed bytes, a known type, times and references in order), the chunk buffer's chunks
// against the stream itself, and the header parsers run on every chunk.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzzcheck.h"
#include "mux/mpegparser/m2vparser.h"
#include "mux/mpegparser/mpegvideobuffer.h"

using namespace Plaitor;

namespace {

const size_t kPieces[] = {1, 5, 188, 2048, 65536, 3, 2000, 1 << 20};

// The slice start codes of a run of bytes, found by a plain search.
SliceRun Slices(const uint8_t* p, size_t n)
{
    SliceRun r;
    for (size_t i = 0; i + 3 < n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] >= 0x01 && p[i + 3] <= 0xAF)
            r.Add(p[i + 3]);
    return r;
}

bool SameSlices(const SliceRun& a, const SliceRun& b)
{
    return a.first == b.first && a.last == b.last && a.ordered == b.ordered && a.stepwise == b.stepwise;
}

void CheckPicture(const M2VPicture& p, const uint8_t* data, size_t fed)
{
    FUZZ_CHECK(p.data && p.size > 4);
    FUZZ_CHECK(p.frameType == 'I' || p.frameType == 'P' || p.frameType == 'B');
    FUZZ_CHECK(p.timecode_ms >= 0);
    FUZZ_CHECK(p.secondRef_ms < 0 || p.secondRef_ms > p.timecode_ms);
    // Headers carried in front may come from earlier in the stream than the picture's own bytes
    // (pictures dropped in between), so only the order and the bounds are fixed.
    FUZZ_CHECK(p.streamOffset >= 0 && p.pictureOffset >= p.streamOffset);
    FUZZ_CHECK(p.pictureOffset + 4 <= static_cast<int64_t>(fed));
    const uint8_t* pic = data + p.pictureOffset;
    FUZZ_CHECK(pic[0] == 0 && pic[1] == 0 && pic[2] == 1 && pic[3] == kM2VPictureStartCode);
    FUZZ_CHECK(p.data[0] == 0 && p.data[1] == 0 && p.data[2] == 1);
    FUZZ_CHECK(SameSlices(p.slices, Slices(p.data.get(), p.size)));
    // A picture without headers is the fed bytes themselves.
    if (p.pictureOffset == p.streamOffset) {
        FUZZ_CHECK(p.streamOffset + static_cast<int64_t>(p.size) <= static_cast<int64_t>(fed));
        FUZZ_CHECK(std::memcmp(p.data.get(), pic, p.size) == 0);
    }
    MPEG2PictureHeader h;
    M2VParser::ParsePictureHeader(pic, fed - static_cast<size_t>(p.pictureOffset), h);
}

void RunParser(const uint8_t* data, size_t size, uint8_t mode)
{
    const size_t a = kPieces[mode & 7], b = kPieces[(mode >> 3) & 7];
    M2VParser parser;
    size_t pos = 0;
    for (size_t k = 0; pos < size; ++k) {
        const size_t n = std::min(k % 2 ? b : a, size - pos);
        FUZZ_CHECK(parser.WriteData(data + pos, n) == 0);
        pos += n;
        while (auto p = parser.ReadFrame())
            CheckPicture(*p, data, pos);
    }
    parser.SetEOS();
    FUZZ_CHECK(parser.WriteData(data, size) == -1);
    while (auto p = parser.ReadFrame())
        CheckPicture(*p, data, size);
    FUZZ_CHECK(parser.GetState() == M2VParser::kStateEOS);
    FUZZ_CHECK(parser.GetDroppedBytes() >= 0 && parser.GetDroppedBytes() <= static_cast<int64_t>(size));
}

void CheckChunk(const M2VChunk& c, const uint8_t* data, size_t fed)
{
    FUZZ_CHECK(c.GetSize() > 4 && c.GetStreamOffset() >= 0);
    FUZZ_CHECK(c.GetStreamOffset() + static_cast<int64_t>(c.GetSize()) <= static_cast<int64_t>(fed));
    FUZZ_CHECK(std::memcmp(c.GetPointer(), data + c.GetStreamOffset(), c.GetSize()) == 0);
    const uint8_t* p = c.GetPointer();
    FUZZ_CHECK(p[0] == 0 && p[1] == 0 && p[2] == 1);
    FUZZ_CHECK(SameSlices(c.GetSlices(), Slices(p, c.GetSize())));
    FUZZ_CHECK(c.GetType() == kM2VPictureStartCode || c.GetType() == kM2VSequenceHeaderCode ||
               c.GetType() == kM2VGroupStartCode);
    MPEG2SequenceHeader s;
    MPEG2PictureHeader h;
    if (c.GetType() == kM2VSequenceHeaderCode)
        M2VParser::ParseSequenceHeader(p, c.GetSize(), s);
    else if (c.GetType() == kM2VPictureStartCode)
        M2VParser::ParsePictureHeader(p, c.GetSize(), h);
}

// The chunk buffer alone with a small capacity, so that a buffer full of one incomplete chunk
// is reached and resynchronised.
void RunBuffer(const uint8_t* data, size_t size, uint8_t mode)
{
    const size_t capacity = size_t{64} << ((mode >> 6) * 2); // 64, 256, 1024 or 4096
    MPEGVideoBuffer buf(capacity);
    size_t pos = 0;
    int64_t last = -1;
    auto drain = [&](size_t fed) {
        while (auto c = buf.ReadChunk()) {
            CheckChunk(*c, data, fed);
            FUZZ_CHECK(c->GetStreamOffset() > last);
            last = c->GetStreamOffset();
        }
    };
    for (size_t k = 0; pos < size; ++k) {
        size_t n = std::min({k % 2 ? kPieces[mode & 7] : kPieces[(mode >> 3) & 7], size - pos, capacity});
        if (buf.Feed(data + pos, n) != 0) {
            drain(pos);
            if (buf.GetFreeSpace() < n && buf.GetState() != MPEGVideoBuffer::kStateChunkReady)
                buf.DiscardIncomplete();
            n = std::min(n, buf.GetFreeSpace());
            if (n == 0 || buf.Feed(data + pos, n) != 0)
                std::abort();
        }
        pos += n;
        drain(pos);
    }
    buf.SetEndOfData();
    drain(size);
    FUZZ_CHECK(buf.GetDroppedBytes() >= 0 && buf.GetDroppedBytes() <= static_cast<int64_t>(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    RunParser(data + 1, size - 1, mode);
    RunBuffer(data + 1, size - 1, mode);
    MPEG2SequenceHeader s;
    M2VParser::ParseSequenceHeader(data + 1, size - 1, s);
    return 0;
}
