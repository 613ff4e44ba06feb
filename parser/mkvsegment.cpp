// The segment: opening it, loading its Info and Tracks, finding its clusters one by one, and
// the cluster list that playback walks.
#include "parser/ebmlread.h"

#include <algorithm>
#include <climits>

namespace MkvParser {

namespace {

// Reads the coded number (an element's ID or size) at pos, which must end by limit: 0 with the
// value and its length, a failure, or the position up to which more data must be available.
long long ReadCoded(IAsyncReader* pReader, long long pos, long long limit, long long available, long long& value,
                    long& len)
{
    const long long r = GetCodedLength(pReader, pos, len);
    if (r != 0)
        return r;
    if (len > limit - pos)
        return kInvalid;
    if (len > available - pos)
        return pos + len;
    value = ReadCodedUInt(pReader, pos, len);
    return value < 0 ? value : 0;
}

} // namespace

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
    pSegment = nullptr;
    long long total = 0, available = 0;
    const HRESULT hr = GetLength(pReader, total, available);
    if (FAILED(hr))
        return Fail(hr);
    if (pos < 0)
        return kInvalid;
    while (pos < total) {
        long len = 0;
        long long id = 0, size = 0;
        long long r = ReadCoded(pReader, pos, total, available, id, len);
        if (r != 0)
            return r;
        pos += len;
        r = ReadCoded(pReader, pos, total, available, size, len);
        if (r != 0)
            return r;
        pos += len;
        // A live writer leaves the segment's size unknown: it runs to the end of the stream.
        if (id == Id::Segment && IsUnknownSize(size, len)) {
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
        pos += size;
    }
    pSegment = new Segment(pReader, total, 0);
    return 0;
}

long long Segment::CreateHeaderElement(ULONG id, long long start, long long size)
{
    if (id == Id::Info) {
        if (m_pInfo)
            return kInvalid;
        auto* pInfo = new SegmentInfo(this, start, size);
        const long long r = pInfo->Parse();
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
    while (m_pos < stop) {
        long len = 0;
        long long id = 0, size = 0;
        long long r = ReadCoded(m_pReader, m_pos, stop, available, id, len);
        if (r != 0)
            return r;
        long long p = m_pos + len;
        r = ReadCoded(m_pReader, p, stop, available, size, len);
        if (r != 0)
            return r;
        p += len;
        if (size > stop - p)
            return kInvalid;
        if (size > available - p)
            return p + size;
        bool done = false;
        if (id == Id::Info || id == Id::Tracks) {
            r = CreateHeaderElement(static_cast<ULONG>(id), p, size);
            if (r != 0)
                return r;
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

HRESULT Segment::FindNextCluster(Cluster*& pCluster, long long& pos)
{
    return FindNextCluster(m_pos, GetClusterCount(), pCluster, pos);
}

HRESULT Segment::FindNextCluster(long long from, long index, Cluster*& pCluster, long long& pos)
{
    pCluster = nullptr;
    pos = -1;
    const long long stop = GetStop();
    if (from > stop || from < m_start)
        return VFW_E_INVALID_FILE_FORMAT;
    long long off = -1;
    long long p = from;
    while (p < stop) {
        const long long elementStart = p;
        long len = 0;
        const long long id = ReadCodedUIntBounded(m_pReader, p, stop, len);
        if (id < 0)
            return static_cast<HRESULT>(id);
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
                pos = elementStart;
                break;
            }
            const HRESULT hr = UnknownClusterSize(m_pReader, p, stop, size);
            if (FAILED(hr))
                return hr;
        }
        if (size > stop - p)
            return VFW_E_INVALID_FILE_FORMAT;
        // An empty element is never a cluster and never ends the search.
        if (size == 0)
            continue;
        p += size;
        if (off >= 0) {
            pos = elementStart;
            break;
        }
        if (id == Id::Cluster)
            off = elementStart - m_start;
    }
    if (pos < 0) {
        pos = stop;
        if (off < 0)
            return S_FALSE;
        // The cluster runs to the segment's end: it is wholly there once the last byte is.
        BYTE b = 0;
        const HRESULT hr = ReadByte(m_pReader, stop - 1, b);
        if (FAILED(hr))
            return hr;
    }
    pCluster = Cluster::Create(this, index, off);
    return pCluster ? S_OK : VFW_E_INVALID_FILE_FORMAT;
}

bool Segment::AppendCluster(Cluster* pCluster, long long pos)
{
    const long long stop = GetStop();
    if (pCluster) {
        pCluster->m_index = GetClusterCount();
        m_clusters.push_back(pCluster);
    }
    m_pos = pCluster ? std::clamp(pos, m_start, stop) : stop;
    return m_pos >= stop;
}

long long Segment::GetUnparsedSize() const
{
    return std::max(0LL, GetStop() - m_pos);
}

long long Segment::GetTimecodeScale() const
{
    return m_pInfo ? m_pInfo->GetTimecodeScale() : 1000000;
}

long long Segment::GetDuration() const
{
    return m_pInfo ? m_pInfo->GetDuration() : 0;
}

long long Segment::GetOriginTime() const
{
    if (m_origin != LLONG_MIN)
        return m_origin;
    if (m_clusters.empty())
        return 0;
    Cluster* pFirst = m_clusters.front();
    const HRESULT hr = pFirst->LoadBlockGroups();
    if (FAILED(hr)) {
        const long long t = std::max(0LL, pFirst->GetTime());
        // A reader failure may pass; a damaged cluster stays damaged.
        if (IsFileFormatError(hr))
            m_origin = t;
        return t;
    }
    long long origin = LLONG_MAX;
    for (long i = 0; i < pFirst->GetBlockCount(); ++i)
        origin = std::min(origin, pFirst->GetBlock(i)->GetTime());
    m_origin = origin;
    return m_origin;
}

Cluster* Segment::GetFirstCluster() const
{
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
    return next < m_clusters.size() ? m_clusters[next] : GetEOS();
}

Cluster* Segment::FindCluster(long long time_ns) const
{
    if (m_clusters.empty())
        return GetEOS();
    auto key = [](Cluster* c) {
        const long long t = c->GetTime();
        return t < 0 ? LLONG_MAX : t;
    };
    if (key(m_clusters.front()) >= time_ns)
        return m_clusters.front();
    // Upper bound: the first cluster later than time_ns; the one before it is the answer.
    size_t lo = 0, hi = m_clusters.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (key(m_clusters[mid]) <= time_ns)
            lo = mid + 1;
        else
            hi = mid;
    }
    return m_clusters[lo - 1];
}

} // namespace MkvParser
