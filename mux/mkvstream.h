// A muxed track: the stream object turns an input pin's media samples into frames, queues them
// in the muxing context's interleaving, writes its TrackEntry when the context asks and knows
// how each of its frames becomes a block. One class per codec derives from MkvStreamVideo or
// MkvStreamAudio. The input pin owns the stream while the filter runs; the context holds a
// plain pointer to it. Everything here runs under the filter lock.
#pragma once

#include "mux/ebmlio.h"
#include "qev/dshow.h"

#include <cstdint>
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

    int GetTrackNumber() const { return m_trackNumber; }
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

    // A sample that passed Receive's checks, with its data p (len bytes, len >= 0). S_OK
    // (Receive then reports the output's latched failure, if any), S_FALSE or an error.
    virtual HRESULT OnReceive(IMediaSample* pSample, const BYTE* p, LONG len) = 0;
    // End of the input or a flush, while a file is open: the codec's parser hands out every
    // frame it still holds. After it the parser takes no more data.
    virtual void OnDrain() {}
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
};

// The per-track start offset of the MPEG-2 and AC-3 tracks. Their timecodes come from the
// elementary stream alone and both start at 0, while the samples' time stamps tell when each
// track really begins (a title set's audio may begin 300 ms after its video). Until the first
// frame is handed out, the stream remembers where each time-stamped sample begins in its byte
// stream; the first frame's data position picks the sample whose start time it takes, and the
// difference to the frame's own timecode is added to every later timecode.
class StartOffset {
public:
    // Before a sample's bytes are fed: the sample begins at byte `begin` of the stream.
    void OnSample(std::int64_t begin, LONG length, IMediaSample* pSample);
    // The first frame handed out begins at byte `frameBegin` and has timecode `timecode_ms`.
    void Decide(std::int64_t frameBegin, std::int64_t timecode_ms);
    bool IsDecided() const { return m_decided; }
    std::int64_t GetOffset() const { return m_offset; }
    // timecode_ms plus the offset, kept inside 0 .. 0x7FFFFFFF.
    ULONG Apply(std::int64_t timecode_ms) const;

private:
    struct Mark {
        std::int64_t begin;
        bool timed;
        std::int64_t ms;
    };
    std::vector<Mark> m_marks;
    bool m_decided = false;
    std::int64_t m_offset = 0;
};

} // namespace Plaitor
