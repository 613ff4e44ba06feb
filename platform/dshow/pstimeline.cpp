// The program stream's time line (the rules are stated in pstimeline.h). All times are 90 kHz
// ticks; stamps are unwrapped against the clock the current segment has reached, so a damaged
// stamp never moves the reference others are read against.
#include "dshow/pstimeline.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace QevPlatform {

namespace {

constexpr int64_t kPtsMask = (1LL << 33) - 1;
// How far a stream's stamp may lie before its previous one: pictures in decoding order come
// before the B-pictures shown ahead of them; sound, subpictures and the clock reference only go
// forward.
constexpr int64_t kVideoBack = 45000;
constexpr int64_t kOtherBack = 9000;
constexpr int64_t kScrBack = 4500;
// A stream's first stamp in a segment, or its first after a gap of its own, lies within this of
// the latest time of the segment; and no stamp lies further ahead of it than kAhead. Muxers put
// sound up to a second before or after the pictures it goes with, and the clock reference runs
// up to a second behind the stamps.
constexpr int64_t kLag = 180000;
constexpr int64_t kAhead = 180000;
// A stream's frame duration as its stamps show it, for the end of a segment (steps between two of
// its stamps count up to this).
constexpr int64_t kStepCap = 45000;
// A new segment's start is its expected streams' earliest stamp once each of them has a stamp
// and the stamps span kSettleSpan (pictures shown before the first one decoded come within
// it), or once they span kSettleMax whoever has come.
constexpr int64_t kSettleSpan = 45000;
constexpr int64_t kSettleMax = 180000;
// Votes: the current segment keeps its place when it leads the best candidate by this many;
// a candidate takes over with at least kWinVotes and the same lead.
constexpr int kLead = 2;
constexpr int kWinVotes = 3;
constexpr size_t kHeldPacketLimit = 16384;

bool Earlier(const PsTimeNote& a, const PsTimeNote& b)
{
    return a.at < b.at;
}

} // namespace

void PsTimeline::Reset(const std::set<uint32_t>& expected)
{
    m_expected = expected;
    m_haveRef = false;
    m_ref = 0;
    m_nextId = 1;
    m_haveCurrent = false;
    m_current = Segment{};
    m_placedOnce = false;
    m_holding = true;
    m_currentVotesInHold = 0;
    m_candidates.clear();
    m_winner = -1;
    m_held.clear();
    m_heldBytes = 0;
    LendPayloads(nullptr, nullptr, nullptr);
    m_segmentOfKey.clear();
    m_notes.clear();
    m_lastOut = 0;
}

int64_t PsTimeline::Unwrap(int64_t pts)
{
    pts &= kPtsMask;
    if (!m_haveRef) {
        m_haveRef = true;
        m_ref = pts;
        return pts;
    }
    int64_t d = (pts - m_ref) & kPtsMask;
    if (d >= (1LL << 32))
        d -= (1LL << 33);
    return m_ref + d;
}

bool PsTimeline::Plausible(const Segment& s, uint32_t voter, PsStreamKind kind, int64_t t) const
{
    if (s.votes == 0)
        return true;
    if (t > s.hi + kAhead)
        return false;
    const auto it = s.voters.find(voter);
    if (it == s.voters.end())
        return t >= s.hi - kLag;
    const int64_t back = voter == kScrVoter ? kScrBack : (kind == PsStreamKind::Video ? kVideoBack : kOtherBack);
    return t >= it->second.last - back;
}

void PsTimeline::Add(Segment& s, uint32_t voter, PsStreamKind kind, int64_t t)
{
    Voter& v = s.voters[voter];
    v.video = voter != kScrVoter && kind == PsStreamKind::Video;
    if (v.votes == 0) {
        v.min = v.max = t;
    } else {
        if (t > v.last) {
            const int64_t step = std::min(t - v.last, kStepCap);
            // A frame's duration: pictures, stamped one each, step by it at least (more after
            // the B-pictures shown before them); sound packets may start several frames.
            v.step = v.video ? (v.step == 0 ? step : std::min(v.step, step)) : std::max(v.step, step);
        }
        v.min = std::min(v.min, t);
        v.max = std::max(v.max, t);
    }
    v.last = t;
    ++v.votes;
    s.hi = s.votes == 0 ? t : std::max(s.hi, t);
    ++s.votes;
}

PsTimeline::Segment* PsTimeline::Find(int id)
{
    if (m_haveCurrent && m_current.id == id)
        return &m_current;
    for (Segment& c : m_candidates)
        if (c.id == id)
            return &c;
    return nullptr;
}

int PsTimeline::Vote(uint32_t voter, PsStreamKind kind, int64_t t)
{
    if (m_winner >= 0) {
        Segment* w = Find(m_winner);
        if (w && Plausible(*w, voter, kind, t)) {
            Add(*w, voter, kind, t);
            return w->id;
        }
        if (m_haveCurrent && Plausible(m_current, voter, kind, t)) {
            Add(m_current, voter, kind, t);
            return m_current.id;
        }
        return -1;
    }
    if (m_haveCurrent && Plausible(m_current, voter, kind, t)) {
        Add(m_current, voter, kind, t);
        ++m_currentVotesInHold;
        return m_current.id;
    }
    for (Segment& c : m_candidates) {
        if (Plausible(c, voter, kind, t)) {
            Add(c, voter, kind, t);
            return c.id;
        }
    }
    Segment c;
    c.id = m_nextId++;
    Add(c, voter, kind, t);
    m_candidates.push_back(std::move(c));
    return m_candidates.back().id;
}

void PsTimeline::OnPack(int64_t scr)
{
    const int64_t t = Unwrap(scr);
    if (!m_holding) {
        if (Plausible(m_current, kScrVoter, PsStreamKind::Video, t)) {
            Add(m_current, kScrVoter, PsStreamKind::Video, t);
            m_ref = t;
            m_sink.OnClock(t + m_current.offset);
            return;
        }
        m_holding = true;
        m_currentVotesInHold = 0;
    }
    Vote(kScrVoter, PsStreamKind::Video, t);
    Decide(false);
}

void PsTimeline::OnPacket(const PsPacket& p)
{
    if (!m_holding) {
        if (!p.hasPts) {
            Emit(p, false, 0, -1);
            return;
        }
        const int64_t t = Unwrap(p.pts);
        if (Plausible(m_current, p.key, p.kind, t)) {
            Add(m_current, p.key, p.kind, t);
            m_ref = std::max(m_ref, t);
            Emit(p, true, t + m_current.offset, m_current.id);
            return;
        }
        m_holding = true;
        m_currentVotesInHold = 0;
    }
    Held h;
    h.packet = p;
    h.packet.substreamHeader = nullptr;
    h.packet.substreamHeaderSize = 0;
    if (!p.owner && m_lendOwner && p.payload >= m_lendBegin && p.payload + p.size <= m_lendEnd) {
        h.packet.owner = m_lendOwner; // the bytes stay where they are
    } else if (!p.owner) {
        try {
            h.payload.assign(p.payload, p.payload + p.size);
        } catch (const std::bad_alloc&) {
            return; // the packet is lost; nothing is read outside its bytes
        }
        h.packet.payload = nullptr;
    }
    if (p.hasPts) {
        h.hasStamp = true;
        h.raw = Unwrap(p.pts);
        h.segment = Vote(p.key, p.kind, h.raw);
    }
    m_heldBytes += p.size;
    m_held.push_back(std::move(h));
    Decide(m_heldBytes > kHoldLimit || m_held.size() > kHeldPacketLimit);
}

void PsTimeline::Finish()
{
    if (m_holding)
        Decide(true);
    if (m_holding) {
        // Nothing to time anything by: everything goes on without a time.
        m_candidates.clear();
        m_winner = -1;
        Release(nullptr, nullptr);
        m_holding = false;
    }
}

bool PsTimeline::Settled(const Segment& s) const
{
    int64_t lo = std::numeric_limits<int64_t>::max();
    bool allSeen = true, anyStamp = false;
    for (const auto& [key, v] : s.voters) {
        if (key == kScrVoter)
            continue;
        anyStamp = true;
        lo = std::min(lo, v.min);
    }
    for (uint32_t key : m_expected)
        allSeen = allSeen && s.voters.count(key);
    if (!anyStamp)
        return false;
    const int64_t span = s.hi - lo;
    return span >= kSettleMax || (allSeen && span >= kSettleSpan);
}

void PsTimeline::Decide(bool force)
{
    if (m_winner < 0) {
        const Segment* best = nullptr;
        int second = 0;
        for (const Segment& c : m_candidates) {
            if (!best || c.votes > best->votes) {
                second = best ? best->votes : 0;
                best = &c;
            } else {
                second = std::max(second, c.votes);
            }
        }
        const int bestVotes = best ? best->votes : 0;
        if (m_haveCurrent) {
            const int mine = m_currentVotesInHold;
            const bool take =
                best && ((bestVotes >= kWinVotes && bestVotes >= mine + kLead) || (force && bestVotes > mine));
            const bool keep = !take && ((mine >= kLead && mine >= bestVotes + kLead) || force);
            if (keep) {
                m_candidates.clear();
                Release(&m_current, nullptr);
                m_holding = false;
                return;
            }
            if (take)
                m_winner = best->id;
        } else {
            if (best && ((bestVotes >= kWinVotes && bestVotes >= second + kLead) || force))
                m_winner = best->id;
        }
        if (m_winner < 0) {
            if (force && !m_haveCurrent && !m_held.empty() && !best) {
                // No stamp at all yet: what is held cannot be timed; it goes on without times.
                Release(nullptr, nullptr);
            }
            return;
        }
    }
    Segment* w = Find(m_winner);
    if (!w) {
        m_winner = -1;
        return;
    }
    if (!force && !Settled(*w))
        return;
    Place(*w);
}

void PsTimeline::Place(Segment& w)
{
    int64_t start = std::numeric_limits<int64_t>::max();
    for (const auto& [key, v] : w.voters)
        if (key != kScrVoter && (m_expected.empty() || m_expected.count(key)))
            start = std::min(start, v.min);
    if (start == std::numeric_limits<int64_t>::max())
        for (const auto& [key, v] : w.voters)
            if (key != kScrVoter)
                start = std::min(start, v.min);
    if (start == std::numeric_limits<int64_t>::max())
        start = w.voters.count(kScrVoter) ? w.voters[kScrVoter].min : 0;

    if (!m_placedOnce || !m_haveCurrent) {
        w.offset = -start;
    } else {
        // The new segment goes right after the old one: every stream that runs through the jump
        // starts again no earlier than its old frames end, and the one that ends last goes on
        // without a pause. Without such a stream, the old segment's last frame of any stream
        // ends where the new one's earliest stamp is placed.
        auto endOf = [](uint32_t key, const Voter& v) {
            (void)key;
            return v.max + v.step;
        };
        bool common = false;
        int64_t offset = std::numeric_limits<int64_t>::min();
        for (const auto& [key, v] : w.voters) {
            if (key == kScrVoter)
                continue;
            const auto old = m_current.voters.find(key);
            if (old == m_current.voters.end())
                continue;
            common = true;
            offset = std::max(offset, endOf(key, old->second) + m_current.offset - v.min);
        }
        if (!common) {
            int64_t end = std::numeric_limits<int64_t>::min();
            for (const auto& [key, v] : m_current.voters)
                if (key != kScrVoter)
                    end = std::max(end, endOf(key, v));
            if (end == std::numeric_limits<int64_t>::min())
                end = m_current.hi;
            offset = end + m_current.offset - start;
        }
        w.offset = offset;
        PsTimeNote n;
        n.kind = PsTimeNote::Jump;
        n.at = start + offset;
        n.amount = m_current.offset - offset;
        m_notes.push_back(n);
    }
    m_placedOnce = true;

    Segment old = m_haveCurrent ? m_current : Segment{};
    const bool hadOld = m_haveCurrent;
    Segment win = w;
    Release(hadOld ? &old : nullptr, &win);
    m_current = std::move(win);
    m_haveCurrent = true;
    m_candidates.clear();
    m_winner = -1;
    m_holding = false;
    m_ref = m_current.hi;
}

void PsTimeline::Release(const Segment* old, const Segment* win)
{
    int ignored = 0;
    PsStreamKind ignoredKind = PsStreamKind::Video;
    int64_t ignoredAt = m_lastOut;
    while (!m_held.empty()) {
        Held h = std::move(m_held.front());
        m_held.pop_front();
        m_heldBytes -= h.packet.size;
        if (!h.packet.owner)
            h.packet.payload = h.payload.data();
        bool timed = false;
        int64_t time = 0;
        int segment = -1;
        if (h.hasStamp) {
            const Segment* s = nullptr;
            if (old && h.segment == old->id)
                s = old;
            else if (win && h.segment == win->id)
                s = win;
            if (s) {
                timed = true;
                time = h.raw + s->offset;
                segment = s->id;
            } else {
                if (ignored++ == 0) {
                    ignoredKind = h.packet.kind;
                    ignoredAt = m_lastOut;
                }
            }
        }
        Emit(h.packet, timed, time, segment);
    }
    m_heldBytes = 0;
    if (ignored > 0) {
        PsTimeNote n;
        n.kind = PsTimeNote::StampsIgnored;
        n.at = ignoredAt;
        n.count = ignored;
        n.stream = ignoredKind;
        m_notes.push_back(n);
        std::stable_sort(m_notes.begin(), m_notes.end(), Earlier);
    }
}

void PsTimeline::Emit(const PsPacket& p, bool hasTime, int64_t time, int segment)
{
    bool segmentStart = false;
    if (hasTime) {
        auto [it, fresh] = m_segmentOfKey.emplace(p.key, segment);
        if (!fresh && it->second != segment) {
            segmentStart = true;
            it->second = segment;
        }
        m_lastOut = std::max(m_lastOut, time);
    }
    m_sink.OnTimedPacket(p, hasTime, time, segmentStart);
}

} // namespace QevPlatform
