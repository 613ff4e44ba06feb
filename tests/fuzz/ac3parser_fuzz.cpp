// Fuzz target: the muxer's AC-3 parser on an elementary stream fed in pieces. The first byte
// picks the piece sizes; the rest is the stream. Every frame handed out must be a whole 48 kHz
// sync frame copied from the fed bytes, frames must not overlap, and their times must count
// 32 ms per frame from 0.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzzcheck.h"
#include "mux/ac3parser.h"

using Plaitor::Ac3Parser;

namespace {

const uint32_t kPieces[] = {1, 7, 128, 1536, 2560, 4096, 65536, 3, 100, 1000, 1792, 2561, 5, 640, 2048, 1 << 20};

struct Checker {
    const uint8_t* data;
    int64_t nextFree = 0;
    uint32_t count = 0;

    void Check(const Ac3Parser::Frame& f, size_t fed)
    {
        FUZZ_CHECK(f.m_buf.size() >= 5 && f.m_buf.size() <= Ac3Parser::kMaxFrameLen);
        FUZZ_CHECK(f.m_streamOffset >= nextFree);
        FUZZ_CHECK(f.m_streamOffset + static_cast<int64_t>(f.m_buf.size()) <= static_cast<int64_t>(fed));
        FUZZ_CHECK(std::memcmp(f.m_buf.data(), data + f.m_streamOffset, f.m_buf.size()) == 0);
        const uint8_t* h = f.m_buf.data();
        FUZZ_CHECK(h[0] == 0x0B && h[1] == 0x77);
        // 48 kHz, plain AC-3, at least the length its header gives (a frame runs up to the next
        // sync word, so bytes between its end and that word stay with it).
        FUZZ_CHECK((h[4] >> 6) == 0 && (h[5] >> 3) <= 8);
        const uint32_t nominal = Ac3Parser::FrameLength48k(h[4] & 0x3F);
        FUZZ_CHECK(nominal > 0 && f.m_buf.size() >= nominal);
        FUZZ_CHECK(f.m_timecode_ms == 32 * count);
        nextFree = f.m_streamOffset + static_cast<int64_t>(f.m_buf.size());
        ++count;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    const uint32_t a = kPieces[mode & 15], b = kPieces[mode >> 4];
    Ac3Parser parser;
    Checker c{data};
    size_t pos = 0;
    for (size_t k = 0; pos < size; ++k) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(k % 2 ? b : a, size - pos));
        parser.Enqueue(data + pos, n);
        pos += n;
        // Take the frames out now and then only, so that several wait in the parser.
        if (k % 3 != 1)
            while (auto f = parser.Dequeue())
                c.Check(*f, pos);
    }
    parser.SetEOS();
    while (auto f = parser.Dequeue())
        c.Check(*f, size);
    FUZZ_CHECK(parser.GetSkippedBytes() >= 0 && parser.GetSkippedBytes() <= static_cast<int64_t>(size));
    return 0;
}
