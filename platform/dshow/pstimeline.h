// One time line for a whole program stream, between the packet parser and the demultiplexer's
// pins. Every pack's system clock reference and every packet's PTS is a vote on where the
// program's clock stands; votes that agree form a segment. A stamp that disagrees with the
// current segment is held, with everything after it, until the votes decide:
//
//   - the current segment wins: the stamp was damage; it is ignored (its packet goes on without
//     a time) and neither the base time nor the time line moves;
//   - a new segment wins (the clock stepped back, or jumped forward far beyond what the streams
//     allow): a discontinuity of the whole program. The new segment is placed right after the
//     end of the old one, with one offset for every stream, so the output time runs on, the jump
//     is closed up, and sound and picture keep their relation on both sides.
//
// The start is decided the same way: the base time (output time 0) is the earliest stamp of the
// expected streams in the first segment that several votes agree on, not the least stamp seen.
// Within a segment a stream may have gaps of its own (a cell without sound): the other streams
// and the clock reference vouch for the stamps after it, so a gap stays a gap.
//
// Packets come out in the order they went in. While nothing is held a packet is handed on at
// once, without a copy; a held packet keeps its bytes where the caller lent them (LendPayloads)
// and is copied otherwise, and the hold is bounded (a few seconds of stream, at most kHoldLimit
// bytes) before a decision is forced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "dshow/psparser.h"

namespace QevPlatform {

// An event of the time line that moved or cost data, in output time (90 kHz).
struct PsTimeNote {
    enum Kind { Jump, StampsIgnored } kind = Jump;
    int64_t at = 0;     // output time where it happened
    int64_t amount = 0; // Jump: how far the source's clock stepped (signed, 90 kHz)
    int count = 0;      // StampsIgnored: how many
    PsStreamKind stream = PsStreamKind::Video; // StampsIgnored: of which stream (the first one)
};

class PsTimedSink {
public:
    // A packet with its output time (90 kHz) when it has a trusted stamp. `segmentStart` is set
    // on the first packet of each stream after a discontinuity.
    virtual void OnTimedPacket(const PsPacket& packet, bool hasTime, int64_t time, bool segmentStart) = 0;
    // The program's clock (a pack's clock reference on the time line) has reached `time`.
    virtual void OnClock(int64_t time) { (void)time; }

protected:
    ~PsTimedSink() = default;
};

class PsTimeline {
public:
    static constexpr size_t kHoldLimit = 24u << 20;

    explicit PsTimeline(PsTimedSink& sink) : m_sink(sink) {}

    // A fresh start. `expected` are the keys whose first stamps decide the base time (the
    // streams delivered); empty means all.
    void Reset(const std::set<uint32_t>& expected);
    void OnPack(int64_t scr);
    void OnPacket(const PsPacket& packet);
    // Until the next call, payloads inside [begin, end) belong to `owner`: a packet held back
    // keeps a reference on it (handed on as the packet's owner) rather than a copy. A null owner
    // ends the loan.
    void LendPayloads(std::shared_ptr<const void> owner, const uint8_t* begin, const uint8_t* end)
    {
        m_lendOwner = std::move(owner);
        m_lendBegin = begin;
        m_lendEnd = end;
    }
    // The end of the stream: whatever is held is decided now and handed on.
    void Finish();

    const std::vector<PsTimeNote>& Notes() const { return m_notes; }
    // Bytes held back now.
    size_t HeldBytes() const { return m_heldBytes; }

private:
    static constexpr uint32_t kScrVoter = 0;

    struct Voter {
        int64_t last = 0;
        int64_t min = 0, max = 0;
        int64_t step = 0; // the duration of its last frame, from the steps between its stamps
        bool video = false;
        int votes = 0;
    };
    struct Segment {
        int id = 0;
        int votes = 0;
        int64_t hi = 0; // latest time any vote gave
        int64_t offset = 0;
        std::map<uint32_t, Voter> voters;
    };
    struct Held {
        PsPacket packet;
        std::vector<uint8_t> payload; // the copy, when the bytes were not lent
        bool hasStamp = false;
        int64_t raw = 0;
        int segment = -1; // id of the segment its stamp went to, -1: none (yet)
    };

    bool Plausible(const Segment& s, uint32_t voter, PsStreamKind kind, int64_t t) const;
    static void Add(Segment& s, uint32_t voter, PsStreamKind kind, int64_t t);
    // Files a vote while holding; returns the id of the segment it went to, -1 when ignored.
    int Vote(uint32_t voter, PsStreamKind kind, int64_t t);
    void Decide(bool force);
    bool Settled(const Segment& s) const;
    void Place(Segment& s);
    // Hands on every held packet, timed by the segment its stamp went to when that is `old` or
    // `win`; other stamps are ignored (and noted).
    void Release(const Segment* old, const Segment* win);
    void Emit(const PsPacket& p, bool hasTime, int64_t time, int segment);
    int64_t Unwrap(int64_t pts);
    Segment* Find(int id);

    PsTimedSink& m_sink;
    std::shared_ptr<const void> m_lendOwner;
    const uint8_t* m_lendBegin = nullptr;
    const uint8_t* m_lendEnd = nullptr;
    std::set<uint32_t> m_expected;
    bool m_haveRef = false;
    int64_t m_ref = 0;
    int m_nextId = 1;

    bool m_haveCurrent = false;
    Segment m_current; // the segment packets are timed by
    bool m_placedOnce = false;
    // Holding: candidates for the next segment, or (when m_winner is set) the winner settling.
    bool m_holding = false;
    int m_currentVotesInHold = 0;
    std::vector<Segment> m_candidates;
    int m_winner = -1;
    std::deque<Held> m_held;
    size_t m_heldBytes = 0;
    int64_t m_lastOut = 0; // latest output time handed on

    std::map<uint32_t, int> m_segmentOfKey; // last segment id each stream was emitted in
    std::vector<PsTimeNote> m_notes;
};

} // namespace QevPlatform
