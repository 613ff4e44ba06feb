// The video half of the stream family: the queue of video frames waiting for their cluster
// (decoding order, owned) and the cluster-start candidates among them (not owned), plus the
// connection's media type, which the codec classes read for their track settings.
#pragma once

#include "mux/mkvstream.h"

#include <deque>
#include <vector>

namespace Plaitor {

class MkvStreamVideo : public MkvStream {
public:
    class VideoFrame : public Frame {
    public:
        virtual bool IsKey() const = 0;
        // A SimpleBlock with the key-frame flag (the VP8 layout); MPEG-2 pictures override it.
        void Write(EbmlIO::File& file, ULONG cluster_timecode_ms) override;

    protected:
        explicit VideoFrame(MkvStream& stream) : Frame(stream) {}
    };

    using frames_t = std::deque<VideoFrame*>;

    // hrType: whether the codec class can make a track of mt (see MkvStream).
    MkvStreamVideo(MkvContext& context, const AM_MEDIA_TYPE& mt, HRESULT hrType);
    ~MkvStreamVideo() override;

    bool Wait() override;
    void Attach() override;
    void Detach() override;

    frames_t& GetFrames() { return m_vframes; }
    frames_t& GetKeyFrames() { return m_rframes; }
    // The timecode of the newest queued frame that is not a B-frame, -1 when there is none.
    virtual long long GetLastTimecode() const = 0;

    const AM_MEDIA_TYPE& GetMediaType() const { return m_mt; }

protected:
    StreamEnd EndInput() override;
    void FlushInput() override;
    void WriteTrackType() override;
    // Releases every queued frame (a stream deleted while frames wait, at a failed run).
    void ReleaseFrames();

    frames_t m_vframes;
    frames_t m_rframes;

private:
    AM_MEDIA_TYPE m_mt;
    std::vector<BYTE> m_format;
};

} // namespace Plaitor
