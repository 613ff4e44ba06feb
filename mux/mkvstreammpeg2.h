// The MPEG-2 video track: samples' bytes go through the MPEG-2 parser, which cuts pictures in
// decoding order and stamps them from the stream itself; I- and P-pictures are offered to the
// context as cluster starts, B-pictures only queued. Each picture becomes a BlockGroup with a
// Block and one (P) or two (B) ReferenceBlocks. The track's CodecPrivate is the connection's
// sequence header; its Video element comes from parsing that header. MPEG-1 video, whose
// sequence header has no extension, is carried the same way under the name V_MPEG1.
#pragma once

#include "mux/mkvparseahead.h"
#include "mux/mkvstreamvideo.h"
#include "mux/mpegparser/m2vparser.h"

#include <deque>
#include <memory>
#include <vector>

namespace Plaitor {

class MkvStreamVideoMpeg2 : public MkvStreamVideo, public ParseAhead {
public:
    class Mpeg2VideoFrame : public VideoFrame {
    public:
        static constexpr int kTypeIFrame = 0;
        static constexpr int kTypePFrame = 1;
        static constexpr int kTypeBFrame = 2;

        // The picture with its own and its references' timecodes.
        Mpeg2VideoFrame(MkvStream& stream, std::unique_ptr<M2VPicture> picture, ULONG timecode_ms, ULONG firstRef_ms,
                        ULONG secondRef_ms);

        void Write(EbmlIO::File& file, ULONG cluster_timecode_ms) override;
        ULONG GetTimecode() const override { return m_timecode_ms; }
        const BYTE* GetData() const override { return m_picture->data.get(); }
        ULONG GetSize() const override { return m_picture->size; }
        bool SharePayload(void (**release)(void*), void** context) override;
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

    // True when the picture's slices (noted by the parser as it cut the picture) cover every
    // macroblock row, in order: a picture that lost data to damage misses the slices that were
    // there.
    static bool PictureIntact(const SliceRun& slices, std::uint32_t height, bool frame, bool mpeg1);
    // The picture height a sequence header ahead of the picture's slices sets (with its MPEG-2
    // extension's high bits), else `height`.
    static std::uint32_t HeightFromSequenceHeader(const BYTE* p, ULONG n, std::uint32_t height);

    // ParseAhead: the samples' bytes go through the parser outside the filter lock; the pictures
    // they complete are timed and queued under it.
    HRESULT BeginParse() override;
    HRESULT ParseSample(IMediaSample* pSample) override;
    HRESULT TakeParsed() override;

protected:
    HRESULT OnReceive(IMediaSample* pSample, const BYTE* p, LONG len) override;
    void OnDrain() override;
    void WriteName() override;
    void WriteCodecID() override;
    void WriteCodecPrivate() override;
    void WriteCodecName() override;
    void WriteSettings() override;

private:
    // Feeds a sample's bytes to the parser and notes where it lies; positions: note its place in
    // the program stream too. S_FALSE once the parser takes no more.
    HRESULT Feed(IMediaSample* pSample, const BYTE* p, LONG len, bool positions);
    HRESULT TakeFrames(bool draining);
    // Times a picture (100 ns) from its stamp or the last stamped one and the field count.
    bool TimePicture(const M2VPicture& pic, bool stamped, REFERENCE_TIME stamp, REFERENCE_TIME* pTime);
    HRESULT Queue(std::unique_ptr<M2VPicture> pic, REFERENCE_TIME t);

    bool m_mpeg1; // no sequence extension: named MPEG-1
    std::uint32_t m_height = 0;
    M2VParser m_parser;
    SampleStamps m_stamps;
    std::int64_t m_fed;
    // Where samples began, for chapters: (elementary-stream offset, the sample's media time, the
    // byte of the input program stream its PES packet began at), oldest first.
    struct SourceMark {
        std::int64_t fed;
        std::int64_t source;
    };
    std::deque<SourceMark> m_sources;
    // Whether the context wanted positions when the group being parsed began.
    bool m_positions = false;
    // The program-stream byte the picture beginning at this elementary-stream offset came from,
    // -1 when unknown; forgets the marks before it.
    std::int64_t SourcePosition(std::int64_t streamOffset);
    // The last stamped picture: its time and its counted display position.
    bool m_haveAnchor = false;
    REFERENCE_TIME m_anchorTime = 0;
    double m_anchorMs = 0;
    // Pictures before the first stamp, timed back from it once it comes.
    std::vector<std::unique_ptr<M2VPicture>> m_leading;
    // The two newest reference pictures (older, newer): whether each decodes, and its time.
    bool m_refUsable[2] = {true, true};
    REFERENCE_TIME m_refTime[2] = {0, 0};
    bool m_haveRef = false;
};

} // namespace Plaitor
