// The reading side of Matroska: EBML header and Segment discovery, the segment's Info and
// Tracks, and clusters, block groups and blocks read on demand, all through IAsyncReader
// (Length and SyncRead only). One library serves both readers of the system: the splitter
// finds clusters incrementally (LoadHeaders, FindNextCluster, AppendCluster), the source filter
// finds them all at open (LoadAllClusters), from the SeekHead cluster index or by walking them.
//
// Element identifiers are compared with their length-marker bit cleared (they are read with the
// same coded-integer reader as sizes), so an identifier written in a longer coding still
// matches. Sizes are taken at their numeric value, except the all-ones "unknown" size of a
// Segment (it runs to the end of the stream) and, inside such a segment only, of a Cluster (it
// ends where the next element that can only stand at the segment's level begins, as live
// writers leave it); anywhere else it runs past its parent, which is refused.
//
// A cluster's frames come from its BlockGroups and from SimpleBlocks placed directly in it, in
// file order, whichever muxer wrote them. A laced block (Xiph, fixed-size or EBML lacing) gives
// one Block per frame of its lace: the first takes the block's time, the others follow by the
// track's frame duration where it is known and carry no time otherwise.
//
// Load results are signed 64-bit: negative is a failure HRESULT, 0 success, and a positive
// value the position (exclusive) up to which the stream must be available before the same call
// can succeed.
//
// Nothing that comes from the file is trusted: every read is bounded by its parent element and
// by what the reader holds, sizes are checked before memory is allocated for them, and products
// of file values are checked for overflow. A broken file structure fails the load with
// VFW_E_INVALID_FILE_FORMAT; a broken track entry drops that track; a broken cluster met during
// playback makes the walk return VFW_E_INVALID_FILE_FORMAT, which ends that track's stream.
//
// No locks: the owning filter serialises every call, except that the splitter's loader thread
// runs FindNextCluster on its own (it reads only the reader, the segment's bounds, its parse
// position and its cluster count, which change only in AppendCluster on that same thread).
#pragma once

#include "matroska/mkvids.h"
#include "qev/dshow.h"

#include <climits>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace MkvParser {

class Segment;
class Cluster;
class BlockGroup;
class Block;
class Track;

// The identifiers of the one Matroska table (matroska/mkvids.h) as the parser compares them:
// without their length-marker bit.
namespace Id {
constexpr ULONG EBML = MkvId::WithoutMarker(MkvId::EBML);
constexpr ULONG EBMLVersion = MkvId::WithoutMarker(MkvId::EBMLVersion);
constexpr ULONG EBMLReadVersion = MkvId::WithoutMarker(MkvId::EBMLReadVersion);
constexpr ULONG EBMLMaxIDLength = MkvId::WithoutMarker(MkvId::EBMLMaxIDLength);
constexpr ULONG EBMLMaxSizeLength = MkvId::WithoutMarker(MkvId::EBMLMaxSizeLength);
constexpr ULONG DocType = MkvId::WithoutMarker(MkvId::DocType);
constexpr ULONG DocTypeVersion = MkvId::WithoutMarker(MkvId::DocTypeVersion);
constexpr ULONG DocTypeReadVersion = MkvId::WithoutMarker(MkvId::DocTypeReadVersion);
constexpr ULONG Segment = MkvId::WithoutMarker(MkvId::Segment);
constexpr ULONG SeekHead = MkvId::WithoutMarker(MkvId::SeekHead);
constexpr ULONG Seek = MkvId::WithoutMarker(MkvId::Seek);
constexpr ULONG SeekID = MkvId::WithoutMarker(MkvId::SeekID);
constexpr ULONG SeekPosition = MkvId::WithoutMarker(MkvId::SeekPosition);
constexpr ULONG Info = MkvId::WithoutMarker(MkvId::Info);
constexpr ULONG Tracks = MkvId::WithoutMarker(MkvId::Tracks);
constexpr ULONG Cluster = MkvId::WithoutMarker(MkvId::Cluster);
constexpr ULONG TimecodeScale = MkvId::WithoutMarker(MkvId::TimecodeScale);
constexpr ULONG Duration = MkvId::WithoutMarker(MkvId::Duration);
constexpr ULONG TrackEntry = MkvId::WithoutMarker(MkvId::TrackEntry);
constexpr ULONG TrackNumber = MkvId::WithoutMarker(MkvId::TrackNumber);
constexpr ULONG TrackUID = MkvId::WithoutMarker(MkvId::TrackUID);
constexpr ULONG TrackType = MkvId::WithoutMarker(MkvId::TrackType);
constexpr ULONG Name = MkvId::WithoutMarker(MkvId::Name);
constexpr ULONG CodecID = MkvId::WithoutMarker(MkvId::CodecID);
constexpr ULONG CodecPrivate = MkvId::WithoutMarker(MkvId::CodecPrivate);
constexpr ULONG CodecName = MkvId::WithoutMarker(MkvId::CodecName);
constexpr ULONG Video = MkvId::WithoutMarker(MkvId::Video);
constexpr ULONG Audio = MkvId::WithoutMarker(MkvId::Audio);
constexpr ULONG PixelWidth = MkvId::WithoutMarker(MkvId::PixelWidth);
constexpr ULONG PixelHeight = MkvId::WithoutMarker(MkvId::PixelHeight);
constexpr ULONG FrameRate = MkvId::WithoutMarker(MkvId::FrameRate);
constexpr ULONG SamplingFrequency = MkvId::WithoutMarker(MkvId::SamplingFrequency);
constexpr ULONG Channels = MkvId::WithoutMarker(MkvId::Channels);
constexpr ULONG BitDepth = MkvId::WithoutMarker(MkvId::BitDepth);
constexpr ULONG ContentEncodings = MkvId::WithoutMarker(MkvId::ContentEncodings);
constexpr ULONG ContentEncoding = MkvId::WithoutMarker(MkvId::ContentEncoding);
constexpr ULONG ContentEncodingOrder = MkvId::WithoutMarker(MkvId::ContentEncodingOrder);
constexpr ULONG ContentEncodingScope = MkvId::WithoutMarker(MkvId::ContentEncodingScope);
constexpr ULONG ContentEncodingType = MkvId::WithoutMarker(MkvId::ContentEncodingType);
constexpr ULONG ContentCompression = MkvId::WithoutMarker(MkvId::ContentCompression);
constexpr ULONG ContentCompAlgo = MkvId::WithoutMarker(MkvId::ContentCompAlgo);
constexpr ULONG ContentCompSettings = MkvId::WithoutMarker(MkvId::ContentCompSettings);
constexpr ULONG Timecode = MkvId::WithoutMarker(MkvId::Timecode);
constexpr ULONG BlockGroup = MkvId::WithoutMarker(MkvId::BlockGroup);
constexpr ULONG Block = MkvId::WithoutMarker(MkvId::Block);
constexpr ULONG SimpleBlock = MkvId::WithoutMarker(MkvId::SimpleBlock);
constexpr ULONG ReferenceBlock = MkvId::WithoutMarker(MkvId::ReferenceBlock);
constexpr ULONG BlockDuration = MkvId::WithoutMarker(MkvId::BlockDuration);
constexpr ULONG DefaultDuration = MkvId::WithoutMarker(MkvId::DefaultDuration);
constexpr ULONG Cues = MkvId::WithoutMarker(MkvId::Cues);
constexpr ULONG CuePoint = MkvId::WithoutMarker(MkvId::CuePoint);
constexpr ULONG CueTrackPositions = MkvId::WithoutMarker(MkvId::CueTrackPositions);
constexpr ULONG CueClusterPosition = MkvId::WithoutMarker(MkvId::CueClusterPosition);
constexpr ULONG Chapters = MkvId::WithoutMarker(MkvId::Chapters);
constexpr ULONG Tags = MkvId::WithoutMarker(MkvId::Tags);
constexpr ULONG Attachments = MkvId::WithoutMarker(MkvId::Attachments);
} // namespace Id

// Limits on what a file may make the parser allocate.
constexpr long long kMaxCodecPrivate = 1 << 20;
constexpr long long kMaxString = 1 << 20;

// ---------------------------------------------------------------------------------------------
// Reading primitives (parser/ebmlread.cpp). Every one reads byte by byte through SyncRead; a read that returns S_FALSE
// (fewer bytes than asked) counts as VFW_E_BUFFER_UNDERFLOW.

// Value of the coded integer at pos with its marker removed (0 or more) and len = its length
// 1..8; negative: a failed read, a zero first byte or bytes beyond the available length.
long long ReadCodedUInt(IAsyncReader* pReader, long long pos, long& len);
// Load result; on 0, len = the length of the coded integer at pos.
long long GetCodedLength(IAsyncReader* pReader, long long pos, long& len);
// Value of the coded integer at pos, which must end at or before stop; does not consult Length.
long long ReadCodedUIntBounded(IAsyncReader* pReader, long long pos, long long stop, long& len);
// Big-endian unsigned value of size (1..8) bytes; negative on a failed read or a bad size. An
// 8-byte value with its top bit set reads as negative too: no file value may use that bit.
long long ReadFixedUInt(IAsyncReader* pReader, long long pos, long long size);
HRESULT ReadFloat32(IAsyncReader* pReader, long long pos, float& value);
HRESULT ReadInt16(IAsyncReader* pReader, long long pos, short& value);

// The element matcher: S_OK and pos advanced past the element when the element at pos has
// identifier id (its header and body lying within stop); S_FALSE and pos unchanged for another
// identifier; a failure (VFW_E_INVALID_FILE_FORMAT for a body the element's type cannot have, or
// one running past stop, or a read failure) otherwise. The body is read as the value's type:
//   long long          an unsigned integer
//   std::string        text, up to its first zero byte; a body above kMaxString is refused
//   std::wstring       UTF-8 text, as wide text
//   std::vector<BYTE>  binary data; a body above kMaxCodecPrivate is refused
//   double             a 4-byte single or an 8-byte double (which outside muxers write)
//   short              a 2-byte signed value (ReferenceBlock)
template <class T> HRESULT Match(long long& pos, long long stop, IAsyncReader* pReader, ULONG id, T& value);
extern template HRESULT Match(long long&, long long, IAsyncReader*, ULONG, long long&);
extern template HRESULT Match(long long&, long long, IAsyncReader*, ULONG, std::string&);
extern template HRESULT Match(long long&, long long, IAsyncReader*, ULONG, std::wstring&);
extern template HRESULT Match(long long&, long long, IAsyncReader*, ULONG, std::vector<BYTE>&);
extern template HRESULT Match(long long&, long long, IAsyncReader*, ULONG, double&);
extern template HRESULT Match(long long&, long long, IAsyncReader*, ULONG, short&);
// Steps pos over any element whose header and body lie within stop.
HRESULT SkipElement(long long& pos, long long stop, IAsyncReader* pReader);

// ---------------------------------------------------------------------------------------------

struct EbmlHeader {
    long long m_version = 1;
    long long m_readVersion = 1;
    long long m_maxIdLength = 4;
    long long m_maxSizeLength = 8;
    std::string m_docType = "matroska";
    long long m_docTypeVersion = 1;
    long long m_docTypeReadVersion = 1;

    // Searches the first 1024 bytes for the EBML element and reads it; on 0, pos is the position
    // just after it.
    long long Read(IAsyncReader* pReader, long long& pos);
    // The filters' acceptance rule: version 1, identifiers and sizes of at most 8 bytes, DocType
    // "matroska" in any letter case.
    bool IsAcceptable() const;
};

class SegmentInfo {
public:
    SegmentInfo(Segment* pSegment, long long start, long long size);
    // Reads the body: 0 or a failure.
    long long Parse();

    long long GetTimecodeScale() const { return m_timecodeScale; }
    // Duration in timecode units, as read.
    double GetDurationUnits() const { return m_duration; }
    // Nanoseconds, truncated toward zero.
    long long GetDuration() const;

private:
    Segment* m_pSegment;
    long long m_start;
    long long m_size;
    long long m_timecodeScale;
    double m_duration;
};

struct TrackSettings {
    long long start = -1;
    long long size = 0;
};

// One content encoding of a track (ContentEncoding) that the reader undoes on every frame:
// zlib compression, or header stripping (the bytes every frame lost at its start).
struct ContentEncoding {
    enum class Kind { Zlib, HeaderStrip };
    long long order = 0;
    Kind kind = Kind::Zlib;
    std::vector<BYTE> strippedBytes;
};

struct TrackInfo {
    long long type = -1;
    long long number = -1;
    long long uid = -1;
    std::wstring name;
    std::string codecId;
    std::vector<BYTE> codecPrivate;
    std::wstring codecName;
    long long defaultDuration = 0; // ns per frame, 0 when absent
    TrackSettings settings;
    // The frames' encodings, in the order they are undone (the highest ContentEncodingOrder
    // first); empty when the frames are stored as they are. A CodecPrivate that was encoded is
    // already decoded.
    std::vector<ContentEncoding> encodings;
};

// What a frame's read means to the stream it feeds. A frame lies in a cluster whose blocks were
// all there when they were found, so a read that comes back short means the file lost bytes
// since (another process cut it short): the file no longer holds what its clusters say, as a
// file damaged there. S_OK and failures stand as they are; another success is short too.
inline HRESULT FrameReadResult(HRESULT hr)
{
    return hr == S_OK || FAILED(hr) ? hr : VFW_E_INVALID_FILE_FORMAT;
}

// One frame of a cluster (a whole unlaced Block or SimpleBlock, or one frame of a lace), or a
// track's end-of-stream block (no group).
class Block {
public:
    // The end-of-stream block of track `number`.
    explicit Block(long long number);
    Block(BlockGroup* pGroup, long long start, long long size);
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // Reads the block header and its lace: 0 and the position and size of every frame (one
    // without lacing; this block takes the first), or VFW_E_INVALID_FILE_FORMAT (a body too short
    // for the header, a lace whose sizes do not add up to the body, an empty laced frame) or a
    // read failure. The discardable and invisible bits are ignored.
    long long Parse(bool simpleBlock, std::vector<std::pair<long long, LONG>>& frames, IAsyncReader* pReader);

    bool EOS() const { return m_pGroup == nullptr; }
    ULONG GetNumber() const { return static_cast<ULONG>(m_track); }
    bool IsKey() const { return (m_flags & 0x80) != 0; }
    // Absolute timecode of the block in timecode units (the lace's, for every frame of a lace)
    // and the frame's time in nanoseconds; may be negative (a block before its cluster's start,
    // such as audio ahead of the first video frame). A frame without a time of its own (a lace
    // frame whose duration is unknown) gives its lace's time.
    long long GetTimeCode() const { return m_absTimecode; }
    long long GetTime() const { return m_time; }
    // False for a lace frame after the first whose track has no known frame duration: its
    // sample carries no time stamps.
    bool HasTime() const { return m_timed; }
    // 0 for an unlaced block and the first frame of a lace.
    int GetLaceIndex() const { return m_lace; }
    // Position among the cluster's frames.
    long GetIndex() const { return m_index; }
    LONG GetFrameSize() const { return m_frameSize; }
    // The frame's position in the stream.
    long long GetFrameOffset() const { return m_frameOff; }
    BYTE GetFlags() const { return m_flags; }
    BlockGroup* GetGroup() const { return m_pGroup; }
    Cluster* GetCluster() const;
    // One SyncRead of the frame into buffer, which holds GetFrameSize() bytes.
    HRESULT Read(BYTE* buffer) const;

private:
    friend class BlockGroup;
    friend class Cluster;

    BlockGroup* m_pGroup;
    long long m_start;
    long long m_size;
    long long m_track;
    short m_timecode;
    BYTE m_flags;
    long long m_frameOff;
    LONG m_frameSize;
    long long m_absTimecode;
    long long m_time;
    long m_index;
    int m_lace;
    bool m_timed;
};

// A BlockGroup element, or a SimpleBlock placed directly in the cluster (a group of its own
// without references). It owns the frames of its one block.
class BlockGroup {
public:
    // start and size are the body of the BlockGroup element, or of the SimpleBlock element when
    // simpleBlock.
    BlockGroup(Cluster* pCluster, long index, long long start, long long size, bool simpleBlock = false);
    ~BlockGroup();
    BlockGroup(const BlockGroup&) = delete;
    BlockGroup& operator=(const BlockGroup&) = delete;

    // Reads the group's children (exactly one Block or SimpleBlock, references) or the
    // SimpleBlock, and splits a laced block into its frames, reading through pReader.
    long long Parse(IAsyncReader* pReader);

    Cluster* GetCluster() const { return m_pCluster; }
    long GetIndex() const { return m_index; }
    // The first (or only) frame.
    Block* GetBlock() const { return m_blocks.empty() ? nullptr : m_blocks.front(); }
    // One per frame of the block's lace.
    const std::vector<Block*>& GetBlocks() const { return m_blocks; }
    short GetBackRef() const { return m_backRef; }
    short GetFwdRef() const { return m_fwdRef; }
    // The group's BlockDuration in timecode units, -1 when it has none.
    long long GetDurationUnits() const { return m_duration; }
    // A SimpleBlock directly in the cluster.
    bool IsSimpleBlock() const { return m_simpleBlock; }

private:
    long long ReadBlock(long long start, long long size, bool simple, IAsyncReader* pReader);

    Cluster* m_pCluster;
    long m_index;
    long long m_start;
    long long m_size;
    short m_backRef;
    short m_fwdRef;
    long long m_duration;
    bool m_simpleBlock;
    std::vector<Block*> m_blocks;
};

class Cluster {
public:
    // An unloaded cluster whose element lies `offset` bytes after the segment body's start;
    // null for an offset outside the segment.
    static Cluster* Create(Segment* pSegment, long index, long long offset);
    // The segment's end-of-stream cluster.
    Cluster();
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // Reads the header (size and Timecode) once: S_OK or a failure, remembered for later calls.
    HRESULT Load();
    // Reads every block group once: S_OK or a failure, remembered.
    HRESULT LoadBlockGroups();

    bool EOS() const { return m_pSegment == nullptr; }
    long GetIndex() const { return m_index; }
    // The element's offset from the segment body's start.
    long long GetOffset() const { return m_offset; }
    // Timecode units and nanoseconds; they load the header first and give -1 for a cluster that
    // cannot be loaded.
    long long GetTimeCode();
    long long GetTime();
    BlockGroup* GetFirstGroup() const;
    BlockGroup* GetNextGroup(const BlockGroup* pGroup) const;
    // The cluster's frames in file order, once its groups are loaded; null past the last.
    long GetBlockCount() const { return static_cast<long>(m_blocks.size()); }
    Block* GetBlock(long index) const;
    // S_OK and the first key block of the track in this cluster; S_FALSE and the track's end
    // block when it has none (or on the end-of-stream cluster); a load failure with null.
    HRESULT FindKeyBlock(const Track* pTrack, Block*& pBlock);

    Segment* GetSegment() const { return m_pSegment; }

    // LoadBlockGroups in two steps, so that the reading and parsing, the bulk of it, can run
    // without the owner's lock while other threads use the segment: ParseApart reads only the
    // reader and what Load fixed (it changes nothing that another call reads), Adopt takes its
    // result unless another load came first. NeedsParse (Load first, lock held): the cluster's
    // header is loaded and its groups are not.
    struct Parsed {
        HRESULT hr = S_FALSE;
        std::deque<BlockGroup*> groups; // owned until adopted
        std::vector<Block*> blocks;
        Parsed() = default;
        Parsed(const Parsed&) = delete;
        Parsed& operator=(const Parsed&) = delete;
        ~Parsed();
    };
    bool NeedsParse();
    // Lock held: NeedsParse, and no other thread has claimed the parse; claims it until Adopt.
    bool ClaimParse();
    void ParseApart(Parsed& out);
    HRESULT Adopt(Parsed& parsed);

private:
    friend class Segment;

    Cluster(Segment* pSegment, long index, long long offset);
    // Gives the frames of a lace after the first their times (pReader: the parse's).
    void TimeLace(const std::vector<Block*>& lace, IAsyncReader* pReader);
    // The parse of ParseApart over the cluster's bytes at held (null: through the reader).
    void ParseHeld(Parsed& out, const BYTE* held);

    // Clusters up to this size are read whole for the parse of their blocks.
    static constexpr long long kMaxBufferedCluster = 8LL * 1024 * 1024;

    Segment* m_pSegment;
    long m_index;
    long long m_offset;
    long long m_start; // body position once loaded, 0 before
    long long m_size;
    long long m_timecode;
    long long m_time;
    HRESULT m_hrLoad;   // S_FALSE until tried
    HRESULT m_hrGroups; // S_FALSE until tried
    bool m_parseClaimed = false; // a thread is parsing it apart
    std::deque<BlockGroup*> m_groups;
    std::vector<Block*> m_blocks; // every group's frames, in order; owned by the groups
};

class Track {
public:
    Track(Segment* pSegment, const TrackInfo& info);
    virtual ~Track() = default;
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;

    virtual bool IsKeyBlock(const Block* pBlock) const = 0;

    ULONG GetNumber() const { return static_cast<ULONG>(m_info.number); }
    // Null when the entry has no CodecID.
    const char* GetCodecId() const { return m_info.codecId.empty() ? nullptr : m_info.codecId.c_str(); }
    const TrackInfo& GetInfo() const { return m_info; }
    Segment* GetSegment() const { return m_pSegment; }
    Block* GetEndBlock() const { return const_cast<Block*>(&m_eos); }

    // S_OK and the track's first block, in whichever cluster it lies; S_FALSE and the end block
    // when the segment, fully parsed, has none; VFW_E_BUFFER_UNDERFLOW and null while the
    // clusters found so far hold none and more are to come; a cluster's load failure and null.
    HRESULT GetFirstBlock(Block*& pBlock) const;
    // The same for the block after pCurrent (a real block of this track).
    HRESULT GetNextBlock(const Block* pCurrent, Block*& pNext) const;
    // The first key block of the track in pCluster or, when it has none, in the clusters after
    // it; with pAfter (a real block) only blocks that come after it count. Results as for
    // GetFirstBlock; the end-of-stream cluster gives S_FALSE and the end block.
    HRESULT FindKeyBlockFrom(Cluster* pCluster, const Block* pAfter, Block*& pBlock) const;
    // The frame of pBlock (a real block of this track) as the codec sees it, its content
    // encodings undone, into buffer, which holds capacity bytes: S_OK and its size;
    // VFW_E_BUFFER_OVERFLOW when it does not fit; VFW_E_INVALID_FILE_FORMAT for a frame that does
    // not decode; a read failure.
    HRESULT ReadFrame(const Block* pBlock, BYTE* buffer, LONG capacity, LONG& size) const;

protected:
    // The first block of the track (a key block when keyOnly) at or after frame `first` of
    // pCluster and in the clusters that follow.
    HRESULT Search(Cluster* pCluster, long first, bool keyOnly, Block*& pBlock) const;

    Segment* m_pSegment;
    TrackInfo m_info;
    Block m_eos;
};

class VideoTrack : public Track {
public:
    VideoTrack(Segment* pSegment, const TrackInfo& info);
    // Reads the Video settings: 0, or VFW_E_INVALID_FILE_FORMAT (the track is dropped), or a
    // read failure.
    long long Parse();
    bool IsKeyBlock(const Block* pBlock) const override { return pBlock->IsKey(); }

    long long GetWidth() const { return m_width; }
    long long GetHeight() const { return m_height; }
    // Frames per second, -1 when absent.
    double GetFrameRate() const { return m_rate; }

private:
    long long m_width;
    long long m_height;
    double m_rate;
};

class AudioTrack : public Track {
public:
    AudioTrack(Segment* pSegment, const TrackInfo& info);
    long long Parse();
    bool IsKeyBlock(const Block*) const override { return true; }

    // Samples per second, -1 when absent.
    double GetSamplingRate() const { return m_rate; }
    long long GetChannels() const { return m_channels; }
    // Bits per sample, -1 when absent.
    long long GetBitDepth() const { return m_bitDepth; }

private:
    double m_rate;
    long long m_channels;
    long long m_bitDepth;
};

// A subtitle track (TrackType 17): no settings of its own; every block stands alone.
class SubtitleTrack : public Track {
public:
    SubtitleTrack(Segment* pSegment, const TrackInfo& info) : Track(pSegment, info) {}
    bool IsKeyBlock(const Block*) const override { return true; }
};

// A track entry the parser makes no track of: its number (0 when the entry has none that can be
// read), its codec identifier (empty when absent) and why, as a phrase after "Track <n> (<codec>) ".
struct DeclinedTrack {
    long long number = 0;
    std::string codecId;
    std::string reason;
};

struct TrackNumberLess {
    bool operator()(const Track* a, const Track* b) const { return a->GetInfo().number < b->GetInfo().number; }
};

class Tracks {
public:
    using VideoTracks = std::set<VideoTrack*, TrackNumberLess>;
    using AudioTracks = std::set<AudioTrack*, TrackNumberLess>;
    using SubtitleTracks = std::set<SubtitleTrack*, TrackNumberLess>;

    Tracks(Segment* pSegment, long long start, long long size);
    virtual ~Tracks();
    Tracks(const Tracks&) = delete;
    Tracks& operator=(const Tracks&) = delete;

    // Reads every TrackEntry. A broken entry, one neither video, audio nor subtitles, or one whose
    // frames are encoded in a way this reader cannot undo, is dropped and recorded as declined; a Tracks body whose children run past it or a read failure fails.
    long long Parse();
    // The entries dropped, in file order.
    const std::vector<DeclinedTrack>& GetDeclined() const { return m_declined; }

    // In ascending track number.
    const VideoTracks& GetVideoTracks() const { return m_videoTracks; }
    const AudioTracks& GetAudioTracks() const { return m_audioTracks; }
    const SubtitleTracks& GetSubtitleTracks() const { return m_subtitleTracks; }
    Track* GetTrack(long long number) const;

private:
    long long ReadTrackEntry(long long start, long long size, TrackInfo& info);
    // Reads ContentEncodings into info.encodings (and decodes info.codecPrivate where it is
    // encoded): 0; kInvalid for a damaged entry; or, with reason set, a track whose encoding
    // this reader cannot undo.
    long long ReadEncodings(long long start, long long size, TrackInfo& info, const char*& reason);

    Segment* m_pSegment;
    long long m_start;
    long long m_size;
    std::map<long long, Track*> m_trackMap;
    VideoTracks m_videoTracks;
    AudioTracks m_audioTracks;
    SubtitleTracks m_subtitleTracks;
    std::vector<DeclinedTrack> m_declined;
};

// A reader that can lend bytes where they lie (a mapped file): the parse of a cluster then reads
// its headers there instead of copying the cluster first. Lend gives the size bytes at pos, or
// null when it cannot (the parse copies them then); every lent span goes back through Return
// with the token Lend set. Return is false when the span's bytes changed while lent (the file
// was cut short under a mapping): what was parsed from them is dropped. Both may be called from
// several threads at once.
class SpanLender {
public:
    virtual const BYTE* Lend(long long pos, long long size, void*& token) = 0;
    virtual bool Return(void* token) = 0;

protected:
    ~SpanLender() = default;
};

class Segment {
public:
    // Finds the Segment element from pos; on 0 a new segment (the caller's to delete). Without a
    // Segment element the result is an empty segment at the end of the stream.
    static long long Open(IAsyncReader* pReader, long long pos, Segment*& pSegment);
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    // Splitter: reads the top-level elements up to Info and Tracks (or the first cluster).
    long long LoadHeaders();
    // Splitter, without the filter lock: the next cluster after the parse position. S_OK with an
    // unloaded cluster (the caller's until appended) and pos = the start of the first non-empty
    // element after it, or the segment's stop; S_FALSE, no cluster and pos = stop when none is
    // left; a failure.
    HRESULT FindNextCluster(Cluster*& pCluster, long long& pos);
    // The same from a parse position of the caller's own (a pos an earlier call returned, not yet
    // appended) for the cluster that will have the given index, so that the loader can find
    // several clusters before it appends them all at once.
    HRESULT FindNextCluster(long long from, long index, Cluster*& pCluster, long long& pos);
    // Splitter, under the filter lock: takes the cluster (null after S_FALSE) and moves the parse
    // position to pos; true when the whole segment has been parsed.
    bool AppendCluster(Cluster* pCluster, long long pos);
    // Source: the top-level elements up to the first cluster and the whole cluster list: from the
    // SeekHead cluster index (sorted by position, duplicates removed) when it lists clusters, else
    // by walking the clusters from the first (each size leads to the next; an unknown size of a
    // live file ends at the next segment-level element). A walk that meets damage, or the end of
    // a file cut short, goes on at the next cluster the Cues name, or ends there with the parse
    // position at the damage. A segment without any cluster is VFW_E_INVALID_FILE_FORMAT.
    long long LoadAllClusters();

    long long GetUnparsedSize() const;
    SegmentInfo* GetInfo() const { return m_pInfo; }
    Tracks* GetTracks() const { return m_pTracks; }
    IAsyncReader* GetReader() const { return m_pReader; }
    // The reader's lender, when it has one (set once, before any cluster's blocks are loaded).
    SpanLender* GetLender() const { return m_pLender; }
    void SetLender(SpanLender* pLender) { m_pLender = pLender; }
    long long GetStart() const { return m_start; }
    long long GetSize() const { return m_size; }
    long long GetStop() const { return m_start + m_size; }
    long long GetPos() const { return m_pos; }
    // The Segment element's size was the unknown value: its size is the rest of the stream, and
    // its clusters may leave their sizes unknown too.
    bool IsSizeUnknown() const { return m_unknownSize; }
    // The file ends before the segment does (a download that stopped): only its start is there.
    bool IsTruncated() const { return m_truncated; }
    // Nanoseconds per timecode unit: the Info's, or the default 1000000 without an Info.
    long long GetTimecodeScale() const;
    // The Info's duration in nanoseconds, 0 without an Info.
    long long GetDuration() const;
    // The origin of the file's time line in nanoseconds: the earliest block time of the first
    // cluster (a writer may place blocks before their cluster's timecode, and a file need not
    // start at 0). 0 until a cluster is known; the first cluster's time when its blocks cannot be
    // read.
    long long GetOriginTime() const;

    long GetClusterCount() const { return static_cast<long>(m_clusters.size()); }
    Cluster* GetEOS() const { return const_cast<Cluster*>(&m_eos); }
    // The end-of-stream cluster where there is none.
    Cluster* GetFirstCluster() const;
    Cluster* GetLastCluster() const;
    Cluster* GetNextCluster(const Cluster* pCluster) const;
    // The last cluster whose time is at or before time_ns, or the first when every one is later.
    // A cluster that cannot be loaded counts as later than any time.
    Cluster* FindCluster(long long time_ns) const;

private:
    Segment(IAsyncReader* pReader, long long start, long long size);
    long long ReadSeekHead(long long start, long long size, std::vector<long long>& pending);
    long long ReadSeekEntry(long long start, long long size, std::vector<long long>& pending);
    long long CreateHeaderElement(ULONG id, long long start, long long size);
    std::vector<long long> ReadCuePositions() const;
    long long WalkClusters();

    IAsyncReader* m_pReader;
    SpanLender* m_pLender = nullptr;
    long long m_start;
    long long m_size;
    long long m_pos;
    bool m_unknownSize;
    bool m_truncated;
    Cluster m_eos;
    SegmentInfo* m_pInfo;
    Tracks* m_pTracks;
    std::deque<Cluster*> m_clusters;
    long long m_cuesOffset = -1; // the Cues' offset in the body, as a SeekHead names it
    mutable long long m_origin = LLONG_MIN; // GetOriginTime, once known
};

} // namespace MkvParser
