// A muxed track: the stream object turns an input pin's media samples into frames, queues them
// in the muxing context's interleaving, writes its TrackEntry when the context asks and knows
// how each of its frames becomes a block. One class per codec derives from MkvStreamVideo or
// MkvStreamAudio. The input pin owns the stream while the filter runs; the context holds a
// plain pointer to it. Everything here runs under the filter lock.
#pragma once

#include "mux/ebmlio.h"
#include "qev/dshow.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace Plaitor {

class MkvContext;

// What an input's end of stream did: the last counted input to end finishes the file.
enum class StreamEnd { OthersRemain, FileFinished };

class MkvStream {
public:
    class Frame {
    public:
        virtual ~Frame() = default;
        // Writes the frame's whole BlockGroup; the frame's timecode minus the cluster's must
        // lie in the signed 16-bit range (the context sees to it).
        virtual void Write(EbmlIO::File& file, ULONG cluster_timecode_ms) = 0;
        virtual ULONG GetTimecode() const = 0;
        virtual const BYTE* GetData() const = 0;
        virtual ULONG GetSize() const = 0;
        virtual void Release() { delete this; }
        // The payload as bytes the file may hold on to until they are written, so it need not
        // copy them: fills in a release function and its context, which hold a reference of
        // their own to the payload. False when the payload is to be copied.
        virtual bool SharePayload(void (**)(void*), void**) { return false; }

    protected:
        explicit Frame(MkvStream& stream) : m_stream(stream) {}
        // BlockGroup, then a Block or SimpleBlock (blockId) with its 4-byte header and the
        // data; extra is the size of what the caller writes after it inside the group.
        void WriteBlock(EbmlIO::File& file, ULONG cluster_timecode_ms, std::uint32_t blockId, BYTE flags, ULONG extra);

        MkvStream& m_stream;
    };

    virtual ~MkvStream() = default;
    MkvStream(const MkvStream&) = delete;
    MkvStream& operator=(const MkvStream&) = delete;

    // Writes the TrackEntry with track number tn (1 to 127).
    virtual void WriteTrackEntry(int tn);
    // The checks every track makes first (a file open, a format this track can carry, no
    // latched output failure, a sample with readable data), then the codec's OnReceive.
    // S_OK, S_FALSE when the track takes no more data, or an error HRESULT for data or a
    // format this track cannot carry, or the output stream's latched failure.
    HRESULT Receive(IMediaSample* pSample);
    // The input has ended: the codec hands out what it still holds, then the context counts
    // the input as ended.
    StreamEnd EndOfStream();
    // The codec hands out what it still holds, then every queued frame is written.
    void Flush();
    // True while this input runs too far ahead of the other and must wait.
    virtual bool Wait() = 0;
    // The upstream says no sample starting before t (100 ns) is to follow.
    void NoDataBefore(REFERENCE_TIME t);
    // Joins the context (while the filter starts) or leaves it (while it stops).
    virtual void Attach() = 0;
    virtual void Detach() = 0;

    int GetTrackNumber() const { return m_trackNumber; }
    // Whether players pick the track by default (FlagDefault; the format's default is yes).
    void SetDefault(bool isDefault) { m_default = isDefault; }
    void SetTrackNumber(int tn) { m_trackNumber = tn; }
    // What the disc says of the track: its language (ISO 639-2, empty: none written) and name
    // (empty: the codec's own).
    void SetTrackInfo(const std::string& language, const std::wstring& name)
    {
        m_language = language;
        m_name = name;
    }

protected:
    // hrFormat: whether the connection's format can make this track (S_OK), else the error
    // every Receive reports.
    MkvStream(MkvContext& context, HRESULT hrFormat);

    // The sample checks of Receive: a sample with readable data, at p (len bytes, len >= 0).
    static HRESULT SampleData(IMediaSample* pSample, BYTE*& p, LONG& len);
    // A sample that passed Receive's checks, with its data p (len bytes, len >= 0). S_OK
    // (Receive then reports the output's latched failure, if any), S_FALSE or an error.
    virtual HRESULT OnReceive(IMediaSample* pSample, const BYTE* p, LONG len) = 0;
    // End of the input or a flush, while a file is open: the codec's parser hands out every
    // frame it still holds. After it the parser takes no more data.
    virtual void OnDrain() {}
    // The upstream says the input is quiet (NoDataBefore), while a file is open: a parser that
    // holds a whole frame until the next one confirms it hands it on now, as it would the last
    // frame of the stream, and takes data on as before. A frame held until the input's end
    // could come too late for the file, whose clusters go on without this input meanwhile.
    virtual void OnInputQuiet() {}
    // The context's end of stream and flush for this kind of input.
    virtual StreamEnd EndInput() = 0;
    virtual void FlushInput() = 0;

    virtual void WriteTrackNumber(int tn);
    virtual void WriteTrackUID();
    virtual void WriteTrackType() = 0;
    virtual void WriteName() {}
    virtual void WriteCodecID() = 0;
    virtual void WriteCodecPrivate() {}
    virtual void WriteCodecName() = 0;
    virtual void WriteSettings() {}

    EbmlIO::File& GetFile();
    bool IsFileOpen() const;
    // The context's latched output failure, S_OK while writing goes well.
    HRESULT GetWriteError() const;

    MkvContext& m_context;
    int m_trackNumber;
    const HRESULT m_hrFormat;
    std::string m_language;
    std::wstring m_name;
    bool m_default = true;
};

// A track beside the picture (sound, subtitles): its frames wait in one queue (owned) for their
// cluster, where the context merges the queues of every such track by timecode. A sparse track
// (subtitles) never holds the others back: nothing waits for it to come.
class MkvStreamQueued : public MkvStream {
public:
    using frames_t = std::deque<Frame*>;

    ~MkvStreamQueued() override;

    frames_t& GetFrames() { return m_frames; }
    const frames_t& GetFrames() const { return m_frames; }
    virtual bool IsSparse() const { return false; }
    bool Wait() override;
    void Attach() override;
    void Detach() override;

protected:
    MkvStreamQueued(MkvContext& context, HRESULT hrFormat) : MkvStream(context, hrFormat) {}
    StreamEnd EndInput() override;
    void FlushInput() override;
    void ReleaseFrames();

    frames_t m_frames;
};

// Frame times from the samples' time stamps, for the tracks whose frames an elementary-stream
// parser cuts (MPEG-2, AC-3). A stamp belongs to the first frame that starts in its sample, as
// in the program stream it came from: the stream remembers where each sample lies in its byte
// stream, and each frame, handed out in stream order with the offset of its first byte, takes
// the stamp of the sample it starts in when it is the first to start there. Frames without a
// stamp of their own are timed by the track from the stamped frames around them.
class SampleStamps {
public:
    // Before a sample's bytes are fed: the sample covers bytes [begin, begin + length).
    void OnSample(std::int64_t begin, LONG length, IMediaSample* pSample);
    // The stamp (100 ns units) for the frame whose first byte is at `frameBegin`, if it has one.
    // Frames must be asked for in increasing order of their offsets. pInto, if given, receives
    // how far into its sample the frame starts (frames of a fixed size that start further in
    // than one frame's length had frames before them in the sample that were lost); pLength the
    // sample's length.
    bool Take(std::int64_t frameBegin, REFERENCE_TIME* pTime, std::int64_t* pInto = nullptr,
              std::int64_t* pLength = nullptr);

private:
    struct Mark {
        std::int64_t begin, end;
        bool timed;
        REFERENCE_TIME time;
    };
    std::deque<Mark> m_marks;
};

} // namespace Plaitor
