// The VP8 video track ("V_VP8"): one frame per sample, stamped with the sample's start time,
// written as a SimpleBlock directly in the cluster with the key-frame flag (VP8 frames refer to
// no later frame, so no group and no references are needed). Frames copy their sample's bytes
// and let the sample go at once, so an upstream allocator with few buffers never stalls while
// frames wait for their cluster.
#pragma once

#include "mux/mkvstreamvideo.h"

#include <vector>

namespace Plaitor {

class MkvStreamVideoVPx : public MkvStreamVideo {
public:
    class VPxFrame : public VideoFrame {
    public:
        VPxFrame(MkvStream& stream, const BYTE* data, ULONG size, ULONG timecode_ms, bool key);

        ULONG GetTimecode() const override { return m_timecode_ms; }
        const BYTE* GetData() const override { return m_data.data(); }
        ULONG GetSize() const override { return static_cast<ULONG>(m_data.size()); }
        bool IsKey() const override { return m_key; }
        // The SimpleBlock element, not inside a BlockGroup.
        void Write(EbmlIO::File& file, ULONG cluster_timecode_ms) override;

    private:
        std::vector<BYTE> m_data;
        ULONG m_timecode_ms;
        bool m_key;
    };

    MkvStreamVideoVPx(MkvContext& context, const AM_MEDIA_TYPE& mt);

    // S_OK for video in a VIDEOINFOHEADER, VIDEOINFOHEADER2 or MPEG2VIDEOINFO whose bitmap
    // header has a size of 40 or more and dimensions 1 to 65535.
    static HRESULT CheckMediaType(const AM_MEDIA_TYPE& mt);

    long long GetLastTimecode() const override;

protected:
    HRESULT OnReceive(IMediaSample* pSample, const BYTE* p, LONG len) override;
    void WriteName() override;
    void WriteCodecID() override;
    void WriteCodecName() override;
    void WriteSettings() override;
};

} // namespace Plaitor
