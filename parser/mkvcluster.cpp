// Clusters: the timecode, the block groups and simple blocks read on demand, and lace timing.
#include "parser/ebmlread.h"

#include "common/qevassert.h"

#include <memory>
#include <new>
#include <strings.h>

namespace MkvParser {

// Reads one cluster on demand in two steps: Load walks the children up to the first block to get
// the timecode, and a full parse then builds the groups, their blocks and the times. S_FALSE in
// m_hrLoad or m_hrGroups means that step is still to be done. The full parse fills a separate
// Parsed object and only Adopt moves it into the cluster, so a failed or late parse leaves the
// loaded groups alone. LoadBlockGroups runs it all in order, while ClaimParse, ParseApart and
// Adopt let a caller take the steps one by one. A default-constructed cluster has both steps
// marked done, so neither runs on it.
Cluster::Cluster()
    : m_pSegment(nullptr), m_index(0), m_offset(0), m_start(0), m_size(0), m_timecode(0), m_time(0), m_hrLoad(S_OK),
      m_hrGroups(S_OK)
{
}

// The offset counts from the segment's start; timecode and time stay -1 until Load succeeds.
Cluster::Cluster(Segment* pSegment, long index, long long offset)
    : m_pSegment(pSegment), m_index(index), m_offset(offset), m_start(0), m_size(0), m_timecode(-1), m_time(-1),
      m_hrLoad(S_FALSE), m_hrGroups(S_FALSE)
{
}

Cluster* Cluster::Create(Segment* pSegment, long index, long long offset)
{
    if (!pSegment || offset < 0 || offset >= pSegment->GetSize())
        return nullptr;
    return new Cluster(pSegment, index, offset);
}

Cluster::~Cluster()
{
    // Deleting a group deletes its blocks, so the pointers in m_blocks must not be deleted as
    // well.
    while (!m_groups.empty()) {
        delete m_groups.front();
        m_groups.pop_front();
    }
}

HRESULT Cluster::Load()
{
    if (m_hrLoad != S_FALSE)
        return m_hrLoad;
    IAsyncReader* pReader = m_pSegment->GetReader();
    long long pos = m_pSegment->GetStart() + m_offset, id = 0, size = 0;
    HRESULT hr = ReadClusterHeader(pReader, pos, m_pSegment->GetStop(), id, size, m_pSegment->IsSizeUnknown());
    if (SUCCEEDED(hr) && id != Id::Cluster)
        hr = VFW_E_INVALID_FILE_FORMAT;
    long long timecode = -1;
    // If the header failed, stop means nothing, but the loop and the stores below are reached only
    // while hr is a success.
    const long long stop = pos + size;
    while (SUCCEEDED(hr) && pos < stop) {
        long long p = pos, cid = 0, csize = 0;
        hr = ReadHeader(pReader, p, stop, cid, csize);
        if (FAILED(hr))
            break;
        // The timecode must come before the first block: otherwise it is still -1 after the loop
        // and the cluster is refused.
        if (cid == Id::BlockGroup || cid == Id::SimpleBlock)
            break;
        if (cid == Id::Timecode)
            hr = ReadUIntBody(pReader, p, csize, timecode);
        pos = p + csize;
    }
    long long time = 0;
    // Timecode 5000 at a scale of 1000000 gives 5000000000 ns.
    if (SUCCEEDED(hr) && (timecode < 0 || MulOverflows(timecode, m_pSegment->GetTimecodeScale(), time)))
        hr = VFW_E_INVALID_FILE_FORMAT;
    if (FAILED(hr)) {
        // A damaged cluster stays damaged; a reader failure may pass.
        if (IsFileFormatError(hr))
            m_hrLoad = hr;
        return hr;
    }
    // pos has moved on past the children, so the body's start is worked back from its end.
    m_start = stop - size;
    m_size = size;
    m_timecode = timecode;
    m_time = time;
    m_hrLoad = S_OK;
    return S_OK;
}

Cluster::Parsed::~Parsed()
{
    // Groups still listed here were never adopted; Adopt empties the list once the cluster owns
    // them.
    for (BlockGroup* g : groups)
        delete g;
}

HRESULT Cluster::LoadBlockGroups()
{
    if (m_hrGroups != S_FALSE)
        return m_hrGroups;
    HRESULT hr = Load();
    if (FAILED(hr))
        return hr;
    Parsed parsed;
    ParseApart(parsed);
    return Adopt(parsed);
}

bool Cluster::NeedsParse()
{
    // This can read the file: it runs Load, whose success ParseApart asserts.
    return !EOS() && m_hrGroups == S_FALSE && SUCCEEDED(Load());
}

bool Cluster::ClaimParse()
{
    if (m_parseClaimed || !NeedsParse())
        return false;
    // Only Adopt clears the claim, so whoever claims a parse must end in Adopt even when the parse
    // failed, or the cluster cannot be claimed again.
    m_parseClaimed = true;
    return true;
}

void Cluster::ParseApart(Parsed& out)
{
    QEV_ASSERT(m_hrLoad == S_OK && out.groups.empty());
    // One read of the whole cluster, and the headers parsed out of memory; a cluster too large
    // to hold, or not wholly there, is parsed through the reader as it stands.
    // A reader that lends its bytes spares the copy.
    SpanLender* const pLender = m_pSegment->GetLender();
    void* token = nullptr;
    const BYTE* lent = pLender && m_size > 0 ? pLender->Lend(m_start, m_size, token) : nullptr;
    if (lent) {
        ParseHeld(out, lent);
        // Whether the lent bytes held is known only once they are given back, so a finished parse
        // can still be thrown away here.
        if (pLender->Return(token))
            return;
        // The lent bytes changed under the parse (the file was cut short): what it found goes,
        // and the cluster is read again as the reader now has it.
        for (BlockGroup* g : out.groups)
            delete g;
        out.groups.clear();
        out.blocks.clear();
        out.hr = S_FALSE;
    }
    std::unique_ptr<BYTE[]> bytes;
    if (m_size > 0 && m_size <= kMaxBufferedCluster) {
        bytes.reset(new (std::nothrow) BYTE[static_cast<size_t>(m_size)]);
        // A short read drops the buffer too, so the parse meets the missing bytes through the
        // reader and reports the reader's own result.
        if (bytes && m_pSegment->GetReader()->SyncRead(m_start, static_cast<LONG>(m_size), bytes.get()) != S_OK)
            bytes.reset();
    }
    ParseHeld(out, bytes.get());
}

void Cluster::ParseHeld(Parsed& out, const BYTE* held)
{
    SpanReader span(m_pSegment->GetReader(), m_start, held, held ? m_size : 0);
    IAsyncReader* const pReader = &span;
    HRESULT hr = S_OK;
    const long long scale = m_pSegment->GetTimecodeScale();
    const long long stop = m_start + m_size;
    long long pos = m_start;
    while (SUCCEEDED(hr) && pos < stop) {
        long long p = pos, id = 0, size = 0;
        hr = ReadHeader(pReader, p, stop, id, size);
        if (FAILED(hr))
            break;
        if (id == Id::Timecode) {
            long long tc = 0;
            hr = ReadUIntBody(pReader, p, size, tc);
            // Block times are built on the timecode Load stored, so one that differs from it, here
            // or in a repeated element, is damage.
            if (SUCCEEDED(hr) && tc != m_timecode)
                hr = VFW_E_INVALID_FILE_FORMAT;
        } else if (id == Id::BlockGroup || id == Id::SimpleBlock) {
            auto* pGroup = new BlockGroup(this, static_cast<long>(out.groups.size()), p, size, id == Id::SimpleBlock);
            // Listed before it is parsed, so that a group whose parse fails is still freed with
            // out.
            out.groups.push_back(pGroup);
            const long long r = pGroup->Parse(pReader);
            if (r != 0) {
                hr = static_cast<HRESULT>(r);
                break;
            }
            for (Block* b : pGroup->GetBlocks()) {
                b->m_index = static_cast<long>(out.blocks.size());
                out.blocks.push_back(b);
                // The block's timecode is a signed offset: cluster 1000 and block -20 give 980.
                b->m_absTimecode = m_timecode + b->m_timecode;
                if (MulOverflows(b->m_absTimecode, scale, b->m_time))
                    hr = VFW_E_INVALID_FILE_FORMAT;
            }
            if (SUCCEEDED(hr) && pGroup->GetBlocks().size() > 1)
                TimeLace(pGroup->GetBlocks(), pReader);
        }
        pos = p + size;
    }
    if (SUCCEEDED(hr) && out.groups.empty())
        hr = VFW_E_INVALID_FILE_FORMAT;
    out.hr = hr;
}

HRESULT Cluster::Adopt(Parsed& parsed)
{
    m_parseClaimed = false;
    // The claim is released first, so this early return leaves no claim behind.
    if (m_hrGroups != S_FALSE)
        return m_hrGroups; // another parse came first; this one goes with `parsed`
    if (FAILED(parsed.hr)) {
        // A damaged cluster stays damaged; a reader failure may pass.
        if (IsFileFormatError(parsed.hr))
            m_hrGroups = parsed.hr;
        return parsed.hr;
    }
    m_groups = std::move(parsed.groups);
    // A moved-from deque need not be empty, and whatever stayed in it would be deleted by the
    // Parsed destructor.
    parsed.groups.clear();
    m_blocks = std::move(parsed.blocks);
    m_hrGroups = S_OK;
    return S_OK;
}

void Cluster::TimeLace(const std::vector<Block*>& lace, IAsyncReader* pReader)
{
    // The duration of one frame as num / den nanoseconds; 0 when it cannot be known.
    long long num = 0, den = 1;
    const Block* first = lace.front();
    const Tracks* pTracks = m_pSegment->GetTracks();
    const Track* pTrack = pTracks ? pTracks->GetTrack(first->m_track) : nullptr;
    const char* codec = pTrack ? pTrack->GetCodecId() : nullptr;
    if (codec && strcasecmp(codec, "A_AC3") == 0 && first->m_frameSize >= 6) {
        // Every AC-3 frame holds 1536 samples; its header gives the rate.
        BYTE h[6] = {};
        // 0x0B77 is the AC-3 sync word; the top five bits of byte 5 are the bitstream id, and ids
        // above 10 belong to E-AC-3, which lays its header out differently.
        if (pReader->SyncRead(first->m_frameOff, 6, h) == S_OK && h[0] == 0x0B && h[1] == 0x77 &&
            (h[5] >> 3) <= 10) {
            static const long long kRates[] = {48000, 44100, 32000};
            if ((h[4] >> 6) < 3) {
                num = 1536LL * 1000000000LL;
                den = kRates[h[4] >> 6];
            }
        }
    }
    if (num == 0 && pTrack && pTrack->GetInfo().defaultDuration > 0)
        num = pTrack->GetInfo().defaultDuration;
    for (size_t k = 1; k < lace.size(); ++k) {
        Block* b = lace[k];
        long long step = 0, t = 0;
        // Multiplying before dividing keeps rounding from adding up: at 44100 Hz frame 3 starts
        // 104489795 ns after the first, while three rounded steps would give 104489793.
        if (num == 0 || MulOverflows(static_cast<long long>(k), num, step) ||
            __builtin_add_overflow(first->m_time, step / den, &t)) {
            // Without a known duration the frame shares the first frame's time and is marked as
            // not timed.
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
    return m_groups.empty() ? nullptr : m_groups.front();
}

BlockGroup* Cluster::GetNextGroup(const BlockGroup* pGroup) const
{
    // ParseHeld numbers each group by its place in the list, so index plus one is the next group.
    const size_t next = static_cast<size_t>(pGroup->GetIndex()) + 1;
    return next < m_groups.size() ? m_groups[next] : nullptr;
}

Block* Cluster::GetBlock(long index) const
{
    return index >= 0 && static_cast<size_t>(index) < m_blocks.size() ? m_blocks[static_cast<size_t>(index)] : nullptr;
}

HRESULT Cluster::FindKeyBlock(const Track* pTrack, Block*& pBlock)
{
    // The end block goes with S_FALSE, for no key block here; a failed load returns null instead.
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

} // namespace MkvParser
