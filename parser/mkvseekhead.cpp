// The load that finds every cluster of the segment at once: from the SeekHead cluster index,
// else by walking the clusters, with the Cues' cluster positions to go on past damage.
#include "parser/ebmlread.h"

#include <algorithm>
#include <set>

namespace MkvParser {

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
            target = ReadCodedUInt(m_pReader, p, len);
            if (target < 0)
                return target;
            if (len != csize)
                return kInvalid;
        } else if (id == Id::SeekPosition) {
            hr = ReadUIntBody(m_pReader, p, csize, offset);
            if (FAILED(hr))
                return Fail(hr);
        }
        pos = p + csize;
    }
    if (target < 0 || offset < 0)
        return kInvalid;
    if (offset >= m_size) {
        // What a file cut short has lost is no damage of the index.
        return m_truncated ? 0 : kInvalid;
    }
    if (target == Id::Cluster) {
        m_clusters.push_back(Cluster::Create(this, GetClusterCount(), offset));
    } else if (target == Id::SeekHead) {
        pending.push_back(offset);
    } else if (target == Id::Cues) {
        m_cuesOffset = offset;
    }
    return 0;
}

long long Segment::ReadSeekHead(long long start, long long size, std::vector<long long>& pending)
{
    return WalkChildren(m_pReader, start, size, [&](long long id, long long p, long long csize) {
        return id == Id::Seek ? ReadSeekEntry(p, csize, pending) : 0LL;
    });
}

// The cluster positions the Cues name, as offsets in the segment body, sorted and each once. The
// Cues only help the walk: Cues that cannot be read give none.
std::vector<long long> Segment::ReadCuePositions() const
{
    std::vector<long long> out;
    if (m_cuesOffset < 0)
        return out;
    long long p = m_start + m_cuesOffset, id = 0, size = 0;
    if (FAILED(ReadHeader(m_pReader, p, GetStop(), id, size)) || id != Id::Cues)
        return out;
    WalkChildren(m_pReader, p, size, [&](long long cid, long long cp, long long csize) {
        if (cid != Id::CuePoint)
            return 0LL;
        return WalkChildren(m_pReader, cp, csize, [&](long long tid, long long tp, long long tsize) {
            if (tid != Id::CueTrackPositions)
                return 0LL;
            return WalkChildren(m_pReader, tp, tsize, [&](long long pid, long long pp, long long psize) {
                long long offset = 0;
                if (pid == Id::CueClusterPosition && SUCCEEDED(ReadUIntBody(m_pReader, pp, psize, offset)) &&
                    offset < m_size)
                    out.push_back(offset);
                return 0LL;
            });
        });
    });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

long long Segment::WalkClusters()
{
    const long long stop = GetStop();
    const std::vector<long long> cues = ReadCuePositions();
    while (m_pos < stop) {
        long long p = m_pos, id = 0, size = 0;
        HRESULT hr = ReadClusterHeader(m_pReader, p, stop, id, size, m_unknownSize);
        if (SUCCEEDED(hr)) {
            if (id == Id::Cluster && size > 0) {
                Cluster* pCluster = Cluster::Create(this, GetClusterCount(), m_pos - m_start);
                if (!pCluster)
                    return kInvalid;
                m_clusters.push_back(pCluster);
            }
            m_pos = p + size;
            continue;
        }
        if (!IsFileFormatError(hr))
            return Fail(hr);
        // Damage, or the end of a file cut short: the walk goes on at the next cluster the Cues
        // name. Without one it ends here; the parse position stays at the damage, so a stream
        // that reaches it ends with an error rather than quietly.
        const auto next = std::upper_bound(cues.begin(), cues.end(), m_pos - m_start);
        if (next == cues.end())
            break;
        m_pos = m_start + *next;
    }
    return 0;
}

long long Segment::LoadAllClusters()
{
    long long total = 0, available = 0;
    const HRESULT hr = GetLength(m_pReader, total, available);
    if (FAILED(hr))
        return Fail(hr);
    const long long stop = GetStop();
    if (stop > total || m_pos > stop || m_pos < m_start)
        return kInvalid;
    // SeekHeads may point to further SeekHeads, and back: each is read once, without recursion.
    std::set<long long> seen;
    std::vector<long long> pending;
    auto readPending = [&]() -> long long {
        while (!pending.empty()) {
            const long long offset = pending.back();
            pending.pop_back();
            if (!seen.insert(offset).second)
                continue;
            long long p = m_start + offset, id = 0, size = 0;
            const HRESULT hrh = ReadHeader(m_pReader, p, stop, id, size);
            // A file cut short may have lost part of its index: the rest of it still counts.
            if (IsFileFormatError(hrh) && m_truncated)
                continue;
            if (FAILED(hrh))
                return Fail(hrh);
            if (id != Id::SeekHead)
                return kInvalid;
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
        if (id == Id::Cluster)
            break;
        long long r = 0;
        if (id == Id::SeekHead) {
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
    if (m_truncated) {
        // What is left of the index of a file cut short may name clusters that are not all
        // there: the walk finds exactly those that are.
        for (Cluster* c : m_clusters)
            delete c;
        m_clusters.clear();
    }
    if (m_clusters.empty()) {
        // No cluster index: the clusters are found by walking them from the first, each size
        // leading to the next.
        const long long r = WalkClusters();
        if (r != 0)
            return r;
        if (m_clusters.empty())
            return kInvalid;
        return 0;
    }
    // Time order follows file order; an index may list its clusters in any order, and twice.
    std::stable_sort(m_clusters.begin(), m_clusters.end(),
                     [](const Cluster* a, const Cluster* b) { return a->m_offset < b->m_offset; });
    std::deque<Cluster*> unique;
    for (Cluster* c : m_clusters) {
        if (!unique.empty() && unique.back()->m_offset == c->m_offset) {
            delete c;
            continue;
        }
        c->m_index = static_cast<long>(unique.size());
        unique.push_back(c);
    }
    m_clusters = std::move(unique);
    m_pos = stop;
    return 0;
}

} // namespace MkvParser
