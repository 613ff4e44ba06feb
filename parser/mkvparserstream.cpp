// The sample walk and seeking of a track stream, and what every stream kind shares.
#include "parser/mkvparserstream.h"

#include <algorithm>
#include <climits>
#include <iomanip>
#include <sstream>

namespace MkvParser {

namespace {

// Clamps instead of wrapping. A sum can only overflow when both operands have the same sign, so
// the sign of b alone tells which limit was passed.
long long SaturatingAdd(long long a, long long b)
{
    long long r = 0;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? LLONG_MAX : LLONG_MIN;
    return r;
}

// 100-ns units from the platform into the parser's nanoseconds.
long long ToNs(LONGLONG t)
{
    long long r = 0;
    // The largest t that fits is 92233720368547758. A bigger one becomes LLONG_MAX, which
    // ResolveStop sees as past the duration, so it means no stop.
    if (__builtin_mul_overflow(t, 100LL, &r))
        return t > 0 ? LLONG_MAX : LLONG_MIN;
    return r;
}

} // namespace

// No block is looked up here: a null m_pCurr makes the first FillNextSample fetch it through
// ResolvePending.
Stream::Stream(Track* pTrack)
    : m_pTrack(pTrack), m_bDiscontinuity(true), m_pCurr(nullptr), m_pStop(pTrack->GetEndBlock()), m_pBase(nullptr),
      m_pSeekFrom(nullptr), m_bStopPending(false), m_bStopFromStart(false), m_stopNs(0), m_hrFault(S_OK)
{
}

// m_stopNs keeps its old value, which is harmless because it is read only while a stop is pending.
void Stream::Reset()
{
    m_pCurr = nullptr;
    m_pStop = m_pTrack->GetEndBlock();
    m_pBase = nullptr;
    m_bDiscontinuity = true;
    m_pSeekFrom = nullptr;
    m_bStopPending = false;
    m_bStopFromStart = false;
    m_hrFault = S_OK;
}

HRESULT Stream::AdjustAllocatorProperties(ALLOCATOR_PROPERTIES& props)
{
    // Requests are only ever raised: 4 buffers stay 4, 0 becomes 1.
    props.cBuffers = std::max<LONG>(props.cBuffers, 1);
    props.cbBuffer = std::max<LONG>(props.cbBuffer, GetSampleBufferSize());
    props.cbAlign = std::max<LONG>(props.cbAlign, 1);
    props.cbPrefix = std::max<LONG>(props.cbPrefix, 0);
    return S_OK;
}

namespace {

std::wstring BaseName(const Track* pTrack)
{
    const TrackInfo& info = pTrack->GetInfo();
    if (!info.codecName.empty())
        return info.codecName;
    if (!info.name.empty())
        return info.name;
    return L"Track" + std::to_wstring(pTrack->GetNumber());
}

} // namespace

std::wstring Stream::GetPinName() const
{
    const std::wstring name = BaseName(m_pTrack);
    // A title's second AC-3 track has the first one's CodecName: the pins must still be told
    // apart (a renderer's record, a failure naming the pin).
    const Tracks* pTracks = m_pTrack->GetSegment()->GetTracks();
    bool shared = false;
    // Compares base names, not finished pin names, so both tracks of a pair get the suffix: tracks
    // 2 and 3 named "AC-3" become "AC-3 (track 2)" and "AC-3 (track 3)".
    auto check = [&](const Track* t) { shared = shared || (t != m_pTrack && BaseName(t) == name); };
    if (pTracks) {
        for (const Track* t : pTracks->GetVideoTracks())
            check(t);
        for (const Track* t : pTracks->GetAudioTracks())
            check(t);
        for (const Track* t : pTracks->GetSubtitleTracks())
            check(t);
    }
    return shared ? name + L" (track " + std::to_wstring(m_pTrack->GetNumber()) + L")" : name;
}

std::wstring Stream::GetPinId() const
{
    std::wostringstream out;
    WriteKind(out);
    // The width is a minimum: track 12 gives "012", track 1000 keeps its four digits.
    out << std::setw(3) << std::setfill(L'0') << m_pTrack->GetNumber();
    return out.str();
}

// ---------------------------------------------------------------------------------------------
// The walk

HRESULT Stream::ResolvePending()
{
    Segment* pSegment = m_pTrack->GetSegment();
    // Must be tested before m_pCurr, which is null during a pending seek too; otherwise the walk
    // would start over at the first block. On failure m_pSeekFrom stays set, so the next call
    // repeats the search.
    if (m_pSeekFrom) {
        Block* pBlock = nullptr;
        const HRESULT hr = m_pTrack->FindKeyBlockFrom(m_pSeekFrom, nullptr, pBlock);
        if (FAILED(hr))
            return hr;
        m_pCurr = pBlock;
        m_pSeekFrom = nullptr;
    } else if (!m_pCurr) {
        Block* pBlock = nullptr;
        const HRESULT hr = m_pTrack->GetFirstBlock(pBlock);
        if (FAILED(hr))
            return hr;
        m_pCurr = pBlock;
        m_pBase = pSegment->GetFirstCluster();
    }
    // A stop beyond the clusters found so far, or one set before the walk had a block, waits for
    // them; the walk goes on meanwhile, as nothing before the stop's cluster can be the stop.
    if (m_bStopPending)
        ResolveStop();
    // An unresolved stop is no failure here: it stays pending and is tried again with the next
    // sample.
    return S_OK;
}

// Passes pCopy to FillCommon through m_pCopy, past the subclasses' FillSample. The member is
// cleared after the call whatever its result, so a later plain call cannot write through a stale
// pointer.
HRESULT Stream::FillNextSample(IMediaSample* pSample, FrameCopy* pCopy)
{
    // Cleared first, so a call that ends before it reaches a frame leaves size 0.
    if (pCopy)
        *pCopy = FrameCopy();
    m_pCopy = pCopy;
    const HRESULT hr = FillNextSample(pSample);
    m_pCopy = nullptr;
    return hr;
}

HRESULT Stream::FillNextSample(IMediaSample* pSample)
{
    if (!pSample)
        return E_INVALIDARG;
    // A fault met by a seek is returned on each call until another seek or Reset clears it. It
    // comes before the end test, as SeekToBase also puts the walk on the end block, which would
    // look like a normal end.
    if (FAILED(m_hrFault))
        return m_hrFault;
    HRESULT hr = ResolvePending();
    if (FAILED(hr))
        return hr;
    // Any end block ends the walk, not only the stop block: a stop the walk has stepped past
    // must not let it run beyond the track's end.
    if (m_pCurr->EOS() || m_pCurr == m_pStop)
        return S_FALSE;
    // The following block is needed before this one goes out, as a subclass may take the sample's
    // stop time from it: blocks at 0 and 32 ms, with origin 0, give a sample from 0 to 320000.
    Block* pNext = nullptr;
    hr = m_pTrack->GetNextBlock(m_pCurr, pNext);
    if (FAILED(hr))
        return hr;
    hr = FillSample(pNext, pSample);
    if (FAILED(hr))
        return hr;
    // The walk moves only after the sample is filled, so a call that failed earlier can be
    // repeated for the same block with the discontinuity still due.
    m_pCurr = pNext;
    m_bDiscontinuity = false;
    return S_OK;
}

Cluster* Stream::ClaimClusterAhead()
{
    if (!m_pCurr || m_pCurr->EOS() || m_pCurr == m_pStop)
        return nullptr;
    Cluster* pNext = m_pTrack->GetSegment()->GetNextCluster(m_pCurr->GetCluster());
    // The claim comes last, so none is taken for a cluster that is not returned.
    return pNext && pNext->ClaimParse() ? pNext : nullptr;
}

HRESULT Stream::FillCommon(IMediaSample* pSample)
{
    BYTE* p = nullptr;
    HRESULT hr = pSample->GetPointer(&p);
    if (FAILED(hr))
        return hr;
    LONG size = 0;
    // Only a frame without encodings can be left to the caller, its stored bytes being the frame
    // itself. This branch bypasses ReadFrame and so checks the buffer size and pointer on its own.
    if (m_pCopy && m_pTrack->GetInfo().encodings.empty()) {
        size = m_pCurr->GetFrameSize();
        if (pSample->GetSize() < size)
            return VFW_E_BUFFER_OVERFLOW;
        if (size > 0 && !p)
            return E_POINTER;
        m_pCopy->pReader = m_pTrack->GetSegment()->GetReader();
        m_pCopy->offset = m_pCurr->GetFrameOffset();
        m_pCopy->size = size;
        m_pCopy->dest = p;
    } else if (FAILED(hr = m_pTrack->ReadFrame(m_pCurr, p, pSample->GetSize(), size))) {
        return hr;
    }
    if (FAILED(hr = pSample->SetActualDataLength(size)))
        return hr;
    // Samples are reused by their allocator, so each property is written even when it is off;
    // otherwise one from an earlier frame could remain.
    pSample->SetPreroll(FALSE);
    pSample->SetMediaType(nullptr);
    pSample->SetDiscontinuity(m_bDiscontinuity ? TRUE : FALSE);
    pSample->SetMediaTime(nullptr, nullptr);
    return S_OK;
}

long long Stream::Origin() const
{
    return m_pTrack->GetSegment()->GetOriginTime();
}

LONGLONG Stream::LineTime(long long ns) const
{
    long long d = 0;
    // The difference overflows only when the signs differ: a negative ns lies far before the
    // origin and gives 0, any other gives the maximum. Normally, 72 ms with an origin of 40 ms
    // gives 320000.
    if (__builtin_sub_overflow(ns, Origin(), &d))
        d = ns < 0 ? 0 : LLONG_MAX;
    return std::max(0LL, d) / 100;
}

LONGLONG Stream::RelativeTime(const Block* pBlock) const
{
    return LineTime(pBlock->GetTime());
}

// ---------------------------------------------------------------------------------------------
// Seeking

long long Stream::CurrentNs() const
{
    // During a pending seek there is no current block, so the cluster's time stands in, raised to
    // the origin if it lies before it.
    if (m_pSeekFrom)
        return std::max(Origin(), m_pSeekFrom->GetTime());
    if (!m_pCurr)
        return Origin();
    if (m_pCurr->EOS())
        return m_pTrack->GetSegment()->GetDuration();
    return m_pCurr->GetTime();
}

Cluster* Stream::SeekCurrent(DWORD flags, LONGLONG time)
{
    Segment* pSegment = m_pTrack->GetSegment();
    const long long duration = pSegment->GetDuration();
    const long long origin = Origin();
    long long t = ToNs(time);
    // Done before the state below is reset, because CurrentNs reads it. The current position is
    // already in segment time, so only an absolute target gets the origin added: 1 s with an
    // origin of 40 ms gives 1.04 s.
    if ((flags & AM_SEEKING_PositioningBitsMask) == AM_SEEKING_RelativePositioning)
        t = SaturatingAdd(t, CurrentNs());
    else
        t = SaturatingAdd(t, origin);

    m_pSeekFrom = nullptr;
    m_hrFault = S_OK;
    m_bDiscontinuity = true;
    m_bStopFromStart = false;
    const bool haveClusters = pSegment->GetClusterCount() > 0;
    // Starts over when the target is at or before the origin, or when no cluster is found yet but
    // data remains. An empty, fully parsed segment falls through to the end position instead.
    if ((!haveClusters && pSegment->GetUnparsedSize() > 0) || (haveClusters && t <= origin)) {
        m_pCurr = nullptr;
        m_pBase = nullptr;
        return nullptr;
    }
    if (haveClusters && t < duration) {
        Cluster* pBase = pSegment->FindCluster(t);
        SeekToBase(pBase);
        return pBase;
    }
    m_pCurr = m_pTrack->GetEndBlock();
    m_pBase = pSegment->GetEOS();
    return m_pBase;
}

void Stream::SeekToBase(Cluster* pBase)
{
    m_bStopFromStart = false;
    m_pSeekFrom = nullptr;
    m_hrFault = S_OK;
    m_bDiscontinuity = true;
    m_pBase = pBase;
    if (!pBase) {
        m_pCurr = nullptr;
        return;
    }
    // The cluster may hold no key block of this track (key frames far apart): the first one in
    // the clusters that follow is taken, once they are found.
    Block* pBlock = nullptr;
    const HRESULT hr = m_pTrack->FindKeyBlockFrom(pBase, nullptr, pBlock);
    // ResolvePending repeats this search from the same cluster once the walk asks for a sample.
    if (hr == VFW_E_BUFFER_UNDERFLOW) {
        m_pCurr = nullptr;
        m_pSeekFrom = pBase;
    } else if (FAILED(hr)) {
        m_pCurr = m_pTrack->GetEndBlock();
        m_hrFault = hr;
    } else {
        m_pCurr = pBlock;
    }
    // m_stopNs is in segment time, so a pending stop stays valid across the seek and can be placed
    // against the new block.
    if (m_bStopPending && m_pCurr)
        ResolveStop();
}

void Stream::SeekStop(DWORD flags, LONGLONG time)
{
    Segment* pSegment = m_pTrack->GetSegment();
    m_bStopPending = false;
    if (pSegment->GetClusterCount() == 0) {
        m_pStop = m_pTrack->GetEndBlock();
        return;
    }
    if (m_pCurr && !m_pSeekFrom && m_pCurr->EOS()) {
        m_pStop = m_pTrack->GetEndBlock();
        return;
    }
    // Before the walk has a block the current position counts as 0 (or the cluster a seek
    // landed in).
    const long long tCurr = CurrentNs();
    const long long duration = pSegment->GetDuration();
    long long s = ToNs(time);
    switch (flags & AM_SEEKING_PositioningBitsMask) {
    case AM_SEEKING_AbsolutePositioning:
        s = SaturatingAdd(s, Origin());
        break;
    case AM_SEEKING_RelativePositioning:
        if (m_pStop && !m_pStop->EOS())
            s = SaturatingAdd(s, m_pStop->GetTime());
        else
            s = SaturatingAdd(s, duration);
        break;
    case AM_SEEKING_IncrementalPositioning:
        // LLONG_MIN lies before every position, so an increment of 0 or less stops at once. From
        // 10 s, an increment of 50000000 gives 15 s.
        s = time > 0 ? SaturatingAdd(s, tCurr) : LLONG_MIN;
        break;
    default:
        break;
    }
    m_bStopPending = true;
    m_bStopFromStart = !m_pCurr && !m_pSeekFrom;
    m_stopNs = s;
    // ResolveStop dereferences m_pCurr; without a block the stop waits for ResolvePending or
    // SeekToBase.
    if (m_pCurr && !m_pSeekFrom)
        ResolveStop();
}

// Needs a current block. Either settles m_pStop and clears the pending flag, or returns
// VFW_E_BUFFER_UNDERFLOW with the stop unchanged and still pending.
HRESULT Stream::ResolveStop()
{
    Segment* pSegment = m_pTrack->GetSegment();
    if (m_pCurr->EOS()) {
        m_pStop = m_pTrack->GetEndBlock();
        m_bStopPending = false;
        return S_OK;
    }
    const long long s = m_stopNs;
    // With a first block at 40 ms, origin 0 and a stop set to 20 ms before the walk began,
    // comparing with the block would end the stream without a sample; comparing with the origin
    // lets it play.
    if (s <= (m_bStopFromStart ? Origin() : m_pCurr->GetTime())) {
        m_pStop = m_pCurr;
        m_bStopPending = false;
        m_bStopFromStart = false;
        return S_OK;
    }
    if (s >= pSegment->GetDuration()) {
        m_pStop = m_pTrack->GetEndBlock();
        m_bStopPending = false;
        return S_OK;
    }
    Cluster* pStopCluster = pSegment->FindCluster(s);
    // The cluster that contains s may not have been found yet.
    if (pStopCluster == pSegment->GetLastCluster() && pSegment->GetUnparsedSize() > 0)
        return VFW_E_BUFFER_UNDERFLOW;
    // Never inside the cluster being played from, nor behind the current block.
    const long playing = std::max(m_pBase && !m_pBase->EOS() ? m_pBase->GetIndex() : 0L, CurrentCluster()->GetIndex());
    // With the base at index 2 and the current block in cluster 4, playing is 4: a stop time in
    // cluster 3 or 4 moves on to the cluster after 4.
    if (pStopCluster->GetIndex() <= playing)
        pStopCluster = pSegment->GetNextCluster(CurrentCluster());
    if (pStopCluster->EOS() && pSegment->GetUnparsedSize() > 0)
        return VFW_E_BUFFER_UNDERFLOW;
    Block* pBlock = nullptr;
    const HRESULT hr = m_pTrack->FindKeyBlockFrom(pStopCluster, m_pCurr, pBlock);
    if (hr == VFW_E_BUFFER_UNDERFLOW)
        return hr;
    // A damaged cluster ahead ends the walk there anyway.
    m_pStop = SUCCEEDED(hr) ? pBlock : m_pTrack->GetEndBlock();
    m_bStopPending = false;
    m_bStopFromStart = false;
    return S_OK;
}

Cluster* Stream::CurrentCluster() const
{
    return m_pCurr->GetCluster();
}

// The pending flag must go too, or the next ResolvePending would bring the old stop back.
void Stream::ClearStop()
{
    m_bStopPending = false;
    m_bStopFromStart = false;
    m_pStop = m_pTrack->GetEndBlock();
}

LONGLONG Stream::GetDuration() const
{
    return LineTime(m_pTrack->GetSegment()->GetDuration());
}

LONGLONG Stream::GetCurrentTime() const
{
    return LineTime(CurrentNs());
}

LONGLONG Stream::GetStopTime() const
{
    // A pending stop reports the time asked for, capped at the duration. Once resolved it reports
    // its block's time, which can differ: 7 s asked for may become 8 s.
    if (m_bStopPending)
        return std::min(LineTime(m_stopNs), GetDuration());
    if (m_pStop && !m_pStop->EOS())
        return LineTime(m_pStop->GetTime());
    return GetDuration();
}

HRESULT Stream::GetAvailable(LONGLONG* pLatest) const
{
    if (!pLatest)
        return E_POINTER;
    Segment* pSegment = m_pTrack->GetSegment();
    // While data remains, the start of the last cluster counts: clusters at 0, 5 and 10 s with
    // origin 0 give 100000000.
    if (pSegment->GetUnparsedSize() == 0)
        *pLatest = GetDuration();
    else if (pSegment->GetClusterCount() > 0)
        *pLatest = LineTime(std::max(0LL, pSegment->GetLastCluster()->GetTime()));
    else
        *pLatest = 0;
    return S_OK;
}

} // namespace MkvParser
