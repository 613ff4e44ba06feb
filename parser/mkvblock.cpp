// Blocks and block groups: a block's header, its frames, and the references of its group.
#include "parser/ebmlread.h"
#include "parser/mkvlacing.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace MkvParser {

// Splits a block into its frames and keeps one Block for each, owned by their BlockGroup.
// BlockGroup::Parse finds the block, ReadBlock creates the objects, and Block::Parse decodes the
// header and lists the frames' positions; no frame data is read until Block::Read fetches it
// through the segment's reader. A Block made from a number alone has no group, so it has no
// cluster and cannot be read.
Block::Block(long long number)
    : m_pGroup(nullptr), m_start(0), m_size(0), m_track(number), m_timecode(0), m_flags(0), m_frameOff(0),
      m_frameSize(0), m_absTimecode(0), m_time(0), m_index(0), m_lace(0), m_timed(true)
{
}

Block::Block(BlockGroup* pGroup, long long start, long long size)
    : m_pGroup(pGroup), m_start(start), m_size(size), m_track(0), m_timecode(0), m_flags(0), m_frameOff(0),
      m_frameSize(0), m_absTimecode(0), m_time(0), m_index(0), m_lace(0), m_timed(true)
{
}

long long Block::Parse(bool simpleBlock, std::vector<std::pair<long long, LONG>>& frames, IAsyncReader* pReader)
{
    frames.clear();
    const long long stop = m_start + m_size;
    long len = 0;
    m_track = ReadCodedUInt(pReader, m_start, len);
    if (m_track < 0)
        return m_track;
    // The number is read before its length is known, so only now can it be checked that it lay
    // inside the block.
    if (m_track == 0 || len > m_size)
        return kInvalid;
    long long pos = m_start + len;
    // Two timecode bytes and one flags byte must follow. For a block of 50 bytes at 1000 with a
    // one-byte track number, the timecode is at 1001, the flags at 1003 and an unlaced frame of 46
    // bytes at 1004.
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
    // The lacing bits have to be copied out before this, which drops them.
    m_flags = simpleBlock ? (m_flags & 0x80) : 0;
    if (lacing == 0) {
        if (stop - pos > INT32_MAX)
            return kInvalid;
        frames.emplace_back(pos, static_cast<LONG>(stop - pos));
    } else {
        std::vector<long long> sizes;
        // The frames are laid end to end from pos, so ReadLace has to leave it on the first
        // frame's first byte.
        hr = ReadLace(pReader, lacing, pos, stop, sizes);
        if (FAILED(hr))
            return Fail(hr);
        for (long long size : sizes) {
            if (size > INT32_MAX)
                return kInvalid;
            frames.emplace_back(pos, static_cast<LONG>(size));
            pos += size;
        }
    }
    m_frameOff = frames.front().first;
    m_frameSize = frames.front().second;
    return 0;
}

Cluster* Block::GetCluster() const
{
    return m_pGroup ? m_pGroup->GetCluster() : nullptr;
}

// The buffer must hold m_frameSize bytes; an empty frame leaves it untouched. The reader's result
// is passed on as it is, so a short read can show up as S_FALSE.
HRESULT Block::Read(BYTE* buffer) const
{
    if (!m_pGroup)
        return E_UNEXPECTED;
    if (m_frameSize == 0)
        return S_OK;
    return m_pGroup->GetCluster()->GetSegment()->GetReader()->SyncRead(m_frameOff, m_frameSize, buffer);
}

BlockGroup::BlockGroup(Cluster* pCluster, long index, long long start, long long size, bool simpleBlock)
    : m_pCluster(pCluster), m_index(index), m_start(start), m_size(size), m_backRef(0), m_fwdRef(0), m_duration(-1),
      m_simpleBlock(simpleBlock)
{
}

BlockGroup::~BlockGroup()
{
    for (Block* b : m_blocks)
        delete b;
}

long long BlockGroup::ReadBlock(long long start, long long size, bool simple, IAsyncReader* pReader)
{
    // A group holds one block; a second one makes the group invalid.
    if (!m_blocks.empty())
        return kInvalid;
    auto* pBlock = new Block(this, start, size);
    // Stored before parsing, so that the group's destructor frees it even when Parse fails.
    m_blocks.push_back(pBlock);
    std::vector<std::pair<long long, LONG>> frames;
    const long long r = pBlock->Parse(simple, frames, pReader);
    if (r != 0)
        return r;
    // Frame 0 already lives in pBlock, so a lace of three adds two more, with m_lace 1 and 2. They
    // share the block's start and size and differ in frame offset and frame size.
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

long long BlockGroup::Parse(IAsyncReader* pReader)
{
    // A simple block has no children: the element's body is the block itself.
    if (m_simpleBlock)
        return ReadBlock(m_start, m_size, true, pReader);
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
            if (ref == 0)
                return kInvalid;
            // Clamping keeps the sign, where a plain cast might flip it: -40000 becomes -32768 and
            // still counts as a backward reference.
            const short r = static_cast<short>(std::clamp(ref, static_cast<long long>(SHRT_MIN), 32767LL));
            (r < 0 ? m_backRef : m_fwdRef) = r;
        } else if (id == Id::BlockDuration) {
            // A duration beyond the range of times is no duration at all.
            long long d = 0;
            // A failure is not returned: m_duration keeps its value, -1 if none was read, and the
            // walk goes on by the element's size.
            if (SUCCEEDED(ReadUIntBody(pReader, p, size, d)))
                m_duration = d;
        } else if (id == Id::Block || id == Id::SimpleBlock) {
            simple = id == Id::SimpleBlock;
            const long long r = ReadBlock(p, size, simple, pReader);
            if (r != 0)
                return r;
        }
        pos = p + size;
    }
    if (m_blocks.empty())
        return kInvalid;
    // Decided after the walk, because references may follow the block they belong to. No backward
    // reference makes the first frame a key frame, even with a forward one; a SimpleBlock keeps
    // its own bit.
    if (!simple)
        m_blocks.front()->m_flags = m_backRef == 0 ? 0x80 : 0x00;
    return 0;
}

} // namespace MkvParser
