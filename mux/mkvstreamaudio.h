// The audio half of the stream family: the first bytes of the connection's WAVEFORMATEX, which give the track's sampling
// frequency and channel count, and the one time line of every sound track whose frames are cut
// from the byte stream (AC-3, DTS, MPEG audio, LPCM).
//
// The time line: a stamp belongs to the first frame that starts in its sample (SampleStamps);
// the other frames follow the frame before them by its duration, so a gap in the stamps (a cell
// without sound) stays a gap. A damaged frame is left out and noted; one whose stamp would make
// it overlap the frame before follows that frame instead, unless the stamps keep saying so.
// Frames before the first stamp are timed back from it.
#pragma once

#include "mux/mkvstream.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace Plaitor {

class MkvStreamAudio : public MkvStreamQueued {
public:
    class AudioFrame : public Frame {
    public:
        // A BlockGroup holding one Block with flags 0.
        void Write(EbmlIO::File& file, ULONG cluster_timecode_ms) override;

    protected:
        explicit AudioFrame(MkvStream& stream) : Frame(stream) {}
    };

    // A frame cut from the byte stream, timed when the time line places it. It owns its bytes
    // and lends them to the file, which writes them on its own thread: the frame lives on until
    // both the track (Release) and the file (the release function) have let it go, and the last
    // of them, on whichever thread, deletes it. Its bytes are never written again once it is cut.
    class TimedFrame : public AudioFrame {
    public:
        ULONG GetTimecode() const override { return m_timecode_ms; }
        void SetTimecode(ULONG t) { m_timecode_ms = t; }
        void Release() override
        {
            if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
                delete this;
        }
        bool SharePayload(void (**release)(void*), void** context) override
        {
            m_refs.fetch_add(1, std::memory_order_relaxed);
            *release = [](void* c) { static_cast<TimedFrame*>(c)->Release(); };
            *context = this;
            return true;
        }

    protected:
        explicit TimedFrame(MkvStream& stream) : AudioFrame(stream) {}

    private:
        ULONG m_timecode_ms = 0;
        std::atomic<int> m_refs{1};
    };

    // pb, cb: the connection's format block (a WAVEFORMATEX); its first 40 bytes are kept.
    MkvStreamAudio(MkvContext& context, const BYTE* pb, ULONG cb);
    // S_OK when the format block holds a usable WAVEFORMATEX (at least 16 bytes, 1 channel or
    // more, a sample rate above 0), else VFW_E_TYPE_NOT_ACCEPTED.
    static HRESULT CheckFormat(const BYTE* pb, ULONG cb);

protected:
    // A track of the non-video kind whose connection carries no WAVEFORMATEX (subpictures):
    // hrFormat says whether it can make a track; no Audio element is written.
    MkvStreamAudio(MkvContext& context, HRESULT hrFormat);

    void WriteTrackType() override;
    // The Audio element: SamplingFrequency from the WAVEFORMATEX, Channels, and BitDepth where
    // the track states one.
    void WriteSettings() override;
    // The channel count the track states: the WAVEFORMATEX's.
    virtual std::uint16_t TrackChannels() const { return m_wfx.nChannels; }
    // The bits of a sample the track states, or 0 for a track without a BitDepth element.
    virtual BYTE TrackBitDepth() const { return 0; }
    // The time line. Before a sample's bytes go to the codec's parser: they follow the bytes fed
    // so far.
    void OnSampleBytes(IMediaSample* pSample, LONG len);
    // A frame the parser cut, in stream order: its first byte at `begin` of the bytes fed, `length`
    // bytes, lasting `duration` (100 ns); `intact` false for a damaged frame, which is left out.
    void PlaceFrame(std::unique_ptr<TimedFrame> f, std::int64_t begin, ULONG length, REFERENCE_TIME duration,
                    bool intact = true);
    // The parser has handed out its last frame: frames still waiting for a first stamp go.
    void EndPlacing();
    // For a stream without access units in its bytes (LPCM): a stamp is the time of its sample's
    // first byte, and a frame that starts further in is later by its distance at this rate.
    void SetStampedAtFirstByte(std::int64_t bytesPerSecond) { m_bytesPerSecond = bytesPerSecond; }

    WAVEFORMATEX m_wfx;

private:
    struct Leading {
        std::unique_ptr<TimedFrame> frame;
        REFERENCE_TIME duration;
    };
    void Emit(std::unique_ptr<TimedFrame> f, REFERENCE_TIME t, REFERENCE_TIME duration);

    BYTE m_format[40];
    ULONG m_cbFormat;
    SampleStamps m_stamps;
    std::int64_t m_fed = 0;
    std::int64_t m_bytesPerSecond = 0; // 0: stamps belong to frames
    bool m_haveLast = false;
    REFERENCE_TIME m_last = 0;    // time of the last frame handed on (100 ns)
    REFERENCE_TIME m_lastDur = 0; // and its duration
    int m_overlapRun = 0;         // stamps in a row that overlapped the frame before
    // Frames before the first stamp, timed back from it once it comes.
    std::vector<Leading> m_leading;
};

} // namespace Plaitor
