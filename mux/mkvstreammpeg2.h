// The MPEG-2 video track: samples' bytes go through the MPEG-2 parser, which cuts pictures in
// decoding order and stamps them from the stream itself; I- and P-pictures are offered to the
// context as cluster starts, B-pictures only queued. Each picture becomes a BlockGroup with a
// Block and one (P) or two (B) ReferenceBlocks. The track's CodecPrivate is the connection's
// sequence header; its Video element comes from parsing that header. MPEG-1 video, whose
// sequence header has no extension, is carried the same way under the name V_MPEG1.
#pragma once

#include "mux/mkvstreamvideo.h"
#include "mux/mpegparser/m2vparser.h"

#include <deque>
#include <memory>

namespace Plaitor {

class MkvStreamVideoMpeg2 : public MkvStreamVideo {
public:
    class Mpeg2VideoFrame : public VideoFrame {
    public:
        static constexpr int kTypeIFrame = 0;
        static constexpr int kTypePFrame = 1;
        static constexpr int kTypeBFrame = 2;

        // The start offset is applied to the picture's own and its references' timecodes.
        Mpeg2VideoFrame(MkvStream& stream, std::unique_ptr<M2VPicture> picture, const StartOffset& offset);

        void Write(EbmlIO::File& file, ULONG cluster_timecode_ms) override;
        ULONG GetTimecode() const override { return m_timecode_ms; }
        const BYTE* GetData() const override { return m_picture->data.get(); }
        ULONG GetSize() const override { return m_picture->size; }
        // Where the picture begins in the elementary stream fed to the parser.
        std::int64_t GetStreamOffset() const { return m_picture->streamOffset; }
        bool IsKey() const override { return type() == kTypeIFrame; }
        int type() const;

    private:
        std::unique_ptr<M2VPicture> m_picture;
        ULONG m_timecode_ms;
        ULONG m_firstRef_ms;
        ULONG m_secondRef_ms;
    };

    MkvStreamVideoMpeg2(MkvContext& context, const AM_MEDIA_TYPE& mt);

    // S_OK when the type can make a track: MPEG-2 video in an MPEG2VIDEOINFO whose sequence
    // header is whole, parses, and gives the bitmap header's dimensions.
    static HRESULT CheckMediaType(const AM_MEDIA_TYPE& mt);

    long long GetLastTimecode() const override;

    const StartOffset& GetStartOffset() const { return m_start; }

protected:
    HRESULT OnReceive(IMediaSample* pSample, const BYTE* p, LONG len) override;
    void OnDrain() override;
    void WriteName() override;
    void WriteCodecID() override;
    void WriteCodecPrivate() override;
    void WriteCodecName() override;
    void WriteSettings() override;

private:
    HRESULT TakeFrames();

    bool m_mpeg1; // no sequence extension: named MPEG-1
    M2VParser m_parser;
    StartOffset m_start;
    std::int64_t m_fed;
    // Where samples began, for chapters: (elementary-stream offset, the sample's media time, the
    // byte of the input program stream its PES packet began at), oldest first.
    struct SourceMark {
        std::int64_t fed;
        std::int64_t source;
    };
    std::deque<SourceMark> m_sources;
    // The program-stream byte the picture beginning at this elementary-stream offset came from,
    // -1 when unknown; forgets the marks before it.
    std::int64_t SourcePosition(std::int64_t streamOffset);
};

} // namespace Plaitor
