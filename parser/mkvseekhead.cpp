// The SeekHeads and the load that takes the segment's clusters from their index.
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
    if (target < 0 || offset < 0 || offset >= m_size)
        return kInvalid;
    if (target == Id::Cluster) {
        m_clusters.push_back(Cluster::Create(this, GetClusterCount(), offset));
    } else if (target == Id::SeekHead) {
        pending.push_back(offset);
    }
    return 0;
}

long long Segment::ReadSeekHead(long long start, long long size, std::vector<long long>& pending)
{
    return WalkChildren(m_pReader, start, size, [&](long long id, long long p, long long csize) {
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
    std::vector<long long> pending;
    auto readPending = [&]() -> long long {
        while (!pending.empty()) {
            const long long offset = pending.back();
            pending.pop_back();
            if (!seen.insert(offset).second)
                continue;
            long long p = m_start + offset, id = 0, size = 0;
            const HRESULT hrh = ReadHeader(m_pReader, p, stop, id, size);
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
    if (m_clusters.empty())
        return kInvalid;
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
