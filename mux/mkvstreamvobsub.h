// The DVD subpicture track (S_VOBSUB). A subpicture unit is a run-length coded bitmap followed
// by its display control sequences; the unit's first two bytes give its whole size, the next two
// where the control sequences begin. A unit spans as many PES packets (and packs) as it needs,
// so the track gathers samples' bytes until the size is reached, and each whole unit becomes one
// BlockGroup: its Block at the unit's time, and a BlockDuration when a control sequence stops
// the display. The time is the stamp of the sample the unit starts in, taken exactly as the AC-3
// track takes its frames' stamps (SampleStamps), so every track lies on the one time line.
//
// A unit that cannot be whole is left out, never written with foreign or missing bytes: a size
// below four, control sequences that do not lie inside the unit, a unit the stream ends inside,
// and a unit a stamped packet cuts short (a packet in which the unit could not end, with a
// stamp of its own: packets between were lost). A unit without a stamp cannot be placed and is
// left out too. Each one left out is counted and noted.
//
// The track's CodecPrivate is the header of a VobSub .idx file: the picture size (of the title's
// video) and the 16 colours the units' colour indices refer to (the disc's, from its IFO, given
// to the context, or a neutral grey ramp when none was given).
//
// Subpictures are sparse: most of a title has none. The track rides on the context's non-video
// queue like a sound track, and its upstream's quiet marks (NoDataBefore) keep the other tracks
// from waiting for it.
#pragma once

#include "mux/mkvstreamaudio.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Plaitor {

// What the control sequences of one subpicture unit say, as far as the track needs it.
struct VobSubUnitInfo {
    bool hasStop = false;
    // Delay of the sequence that stops the display, in units of 1024/90000 s after the unit's
    // time.
    ULONG stopDelay = 0;
};

// Checks one whole unit (p, n: from its size field on): the size field equals n, the control
// sequence table lies inside the unit, each sequence's header and commands lie inside it and
// the chain of sequences ends. Fills info with the display stop, if a sequence has one. False
// for a damaged unit.
bool ParseVobSubUnit(const BYTE* p, std::size_t n, VobSubUnitInfo* info);

class MkvStreamVobSub : public MkvStreamAudio {
public:
    class VobSubFrame : public AudioFrame {
    public:
        VobSubFrame(MkvStream& stream, std::vector<BYTE> unit, ULONG timecode_ms, bool hasDuration,
                    ULONG duration_ms);

        ULONG GetTimecode() const override { return m_timecode_ms; }
        const BYTE* GetData() const override { return m_unit.data(); }
        ULONG GetSize() const override { return static_cast<ULONG>(m_unit.size()); }
        // A BlockGroup with the Block and, when the unit stops its display, a BlockDuration.
        void Write(EbmlIO::File& file, ULONG cluster_timecode_ms) override;

    private:
        std::vector<BYTE> m_unit;
        ULONG m_timecode_ms;
        bool m_hasDuration;
        ULONG m_duration_ms;
    };

    // mt: the connection's type (MEDIATYPE_DVD_ENCRYPTED_PACK / MEDIASUBTYPE_DVD_SUBPICTURE).
    MkvStreamVobSub(MkvContext& context, const AM_MEDIA_TYPE& mt);

    // S_OK for a DVD subpicture type; its format block, if any, is not needed.
    static HRESULT CheckMediaType(const AM_MEDIA_TYPE& mt);

    // Nothing waits for a subpicture to come.
    bool IsSparse() const override { return true; }

    // The CodecPrivate text: "size: WxH" from the context's video stream (720x576 without one)
    // and "palette: " with the 16 RRGGBB values of the context's palette (a grey ramp, 0 black
    // to 15 white, when none was given).
    std::string IdxHeader() const;
    // Units left out so far (damaged, cut short, without a stamp).
    ULONG GetDroppedUnits() const { return m_dropped; }

    // A time in ms from the delay of a control sequence (units of 1024/90000 s), rounded.
    static ULONG DelayToMs(ULONG delay) { return static_cast<ULONG>((static_cast<std::uint64_t>(delay) * 1024 + 45) / 90); }

protected:
    HRESULT OnReceive(IMediaSample* pSample, const BYTE* p, LONG len) override;
    void OnDrain() override;
    void WriteTrackType() override;
    void WriteName() override;
    void WriteCodecID() override;
    void WriteCodecPrivate() override;
    void WriteCodecName() override;
    void WriteSettings() override {}

private:
    // The unit in hand is whole: hands it on or leaves it out.
    void EndUnit();
    void DropUnit();
    // Bytes the unit in hand still lacks (its size unknown: at least the size field's rest).
    std::size_t Missing() const;

    SampleStamps m_stamps;
    std::int64_t m_fed = 0;
    std::vector<BYTE> m_unit; // the unit in hand, from its size field on
    std::size_t m_size = 0;   // its size, 0 while not yet known
    bool m_unitTimed = false;
    REFERENCE_TIME m_unitTime = 0;
    REFERENCE_TIME m_lastTime = 0; // of the last unit handed on: where a unit without a stamp was lost
    ULONG m_dropped = 0;
};

} // namespace Plaitor
