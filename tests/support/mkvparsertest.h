// Test doubles for the Matroska parser's tests and its fuzz target: an IAsyncReader over memory
// whose available length can be held below its total (the splitter's upstream while it still
// downloads), a media sample that records what the stream sets, and a small EBML builder that
// lays out whole files (head, SeekHead, Info, Tracks, clusters, Cues, cluster index) in code.
#pragma once

#include "matroska/mkvids.h"
#include "qev/dshow.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace MkvTest {

using Bytes = std::vector<BYTE>;

// Stands in for the upstream pin. The test owns the object and changes its public fields between
// calls; the reference counts are constants, so Release never deletes it and it can live on the
// stack or as a member. Only the synchronous calls SyncRead and Length do work; the asynchronous
// ones answer E_NOTIMPL.
class MemReader : public IAsyncReader {
public:
    Bytes data;
    // May exceed the data's size: Available() cuts it to that, so raising it step by step imitates
    // a growing download without touching `data`.
    long long available = -1; // -1: everything
    // Counts every SyncRead call, refused and short ones too, so a test can bound how often the
    // parser goes to its input.
    long long reads = 0;
    // A failure code put here makes Length fail with it; a success code has no effect, since
    // Length then answers S_OK.
    HRESULT lengthResult = S_OK;

    explicit MemReader(Bytes d = {}) : data(std::move(d)) {}

    long long Available() const
    {
        return available < 0 ? static_cast<long long>(data.size())
                             : std::min<long long>(available, static_cast<long long>(data.size()));
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IAsyncReader) {
            *ppv = static_cast<IAsyncReader*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP RequestAllocator(IMemAllocator*, ALLOCATOR_PROPERTIES*, IMemAllocator**) override { return E_NOTIMPL; }
    STDMETHODIMP Request(IMediaSample*, DWORD_PTR) override { return E_NOTIMPL; }
    STDMETHODIMP WaitForNext(DWORD, IMediaSample**, DWORD_PTR*) override { return E_NOTIMPL; }
    STDMETHODIMP SyncReadAligned(IMediaSample*) override { return E_NOTIMPL; }
    // Reads what is available; fewer bytes than asked give S_FALSE, as the system's readers do.
    STDMETHODIMP SyncRead(LONGLONG pos, LONG len, BYTE* p) override
    {
        ++reads;
        if (pos < 0 || len < 0 || !p)
            return E_INVALIDARG;
        // With 100 bytes of data and `available` at 60, a read of 20 at position 50 copies 10 and
        // gives S_FALSE; the rest of the caller's buffer keeps its old content. At or past the
        // limit nothing is copied, and a read of length 0 still gives S_OK.
        const long long avail = Available();
        long long n = 0;
        if (pos < avail)
            n = std::min<long long>(len, avail - pos);
        if (n > 0)
            std::memcpy(p, data.data() + pos, static_cast<size_t>(n));
        return n == len ? S_OK : S_FALSE;
    }
    STDMETHODIMP Length(LONGLONG* pTotal, LONGLONG* pAvailable) override
    {
        // On failure both outputs stay unwritten, so a caller has to look at the result before it
        // uses them.
        if (FAILED(lengthResult))
            return lengthResult;
        *pTotal = static_cast<LONGLONG>(data.size());
        *pAvailable = Available();
        return S_OK;
    }
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }
};

// Records every setter a stream calls.
class RecSample : public IMediaSample {
public:
    Bytes buffer;
    // -1 until SetActualDataLength succeeds, which tells "never set" from a length of 0; Data()
    // gives an empty result for both.
    LONG actual = -1;
    std::optional<REFERENCE_TIME> start, stop;
    // Set by any SetTime call, even one with null pointers, so "times cleared" (true, with start
    // and stop empty) differs from "never called" (false).
    bool timeSet = false;
    // `preroll` starts true, unlike the other two, so that a stream's SetPreroll(FALSE) leaves a
    // visible change.
    bool sync = false, discontinuity = false, preroll = true;

    explicit RecSample(size_t size = 1 << 20) : buffer(size) {}
    Bytes Data() const { return Bytes(buffer.begin(), buffer.begin() + std::max<LONG>(actual, 0)); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IMediaSample) {
            *ppv = static_cast<IMediaSample*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetPointer(BYTE** pp) override
    {
        *pp = buffer.data();
        return S_OK;
    }
    STDMETHODIMP_(LONG) GetSize() override { return static_cast<LONG>(buffer.size()); }
    STDMETHODIMP GetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    STDMETHODIMP SetTime(REFERENCE_TIME* s, REFERENCE_TIME* e) override
    {
        timeSet = true;
        // A null pointer clears the stored time, so a sample used again does not keep the start or
        // stop of its last use.
        start = s ? std::optional<REFERENCE_TIME>(*s) : std::nullopt;
        stop = e ? std::optional<REFERENCE_TIME>(*e) : std::nullopt;
        return S_OK;
    }
    STDMETHODIMP IsSyncPoint() override { return sync ? S_OK : S_FALSE; }
    STDMETHODIMP SetSyncPoint(BOOL b) override
    {
        sync = b != 0;
        return S_OK;
    }
    STDMETHODIMP IsPreroll() override { return preroll ? S_OK : S_FALSE; }
    STDMETHODIMP SetPreroll(BOOL b) override
    {
        preroll = b != 0;
        return S_OK;
    }
    STDMETHODIMP_(LONG) GetActualDataLength() override { return actual; }
    STDMETHODIMP SetActualDataLength(LONG n) override
    {
        // Refusing lengths beyond the buffer keeps Data() within it; a refused call leaves the
        // former length in place.
        if (n < 0 || n > GetSize())
            return E_INVALIDARG;
        actual = n;
        return S_OK;
    }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** pp) override
    {
        *pp = nullptr;
        return S_FALSE;
    }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE*) override { return S_OK; }
    STDMETHODIMP IsDiscontinuity() override { return discontinuity ? S_OK : S_FALSE; }
    STDMETHODIMP SetDiscontinuity(BOOL b) override
    {
        discontinuity = b != 0;
        return S_OK;
    }
    STDMETHODIMP GetMediaTime(LONGLONG*, LONGLONG*) override { return VFW_E_MEDIA_TIME_NOT_SET; }
    STDMETHODIMP SetMediaTime(LONGLONG*, LONGLONG*) override { return S_OK; }
};

// ---------------------------------------------------------------------------------------------
// EBML building

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An identifier in its written form (with its marker bit), most significant byte first.
inline Bytes IdBytes(std::uint32_t id)
{
    Bytes out;
    bool started = false;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const BYTE b = static_cast<BYTE>(id >> shift);
        // Zero bytes are dropped only ahead of the first non-zero one: 0x4200 gives 42 00. The
        // test on the last shift makes an id of 0 one zero byte instead of nothing.
        if (b || started || shift == 0) {
            out.push_back(b);
            started = true;
        }
    }
    return out;
}

// A coded size of `width` bytes (0: the shortest that is not all ones).
inline Bytes SizeBytes(std::uint64_t value, int width = 0)
{
    if (width == 0) {
        width = 1;
        // All value bits set means "unknown size" in EBML, hence the limit one below the full
        // range: 126 fits in one byte (FE), 127 takes two (40 7F). A width given by the caller is
        // not checked; the value must be below 2^(7*width), or it runs into the marker bit.
        while (width < 8 && value >= (1ULL << (7 * width)) - 1)
            ++width;
    }
    Bytes out(static_cast<size_t>(width));
    // The marker bit sits just above the value's 7*width bits and tells a reader the width: 5 in
    // four bytes is 0x10000005, written 10 00 00 05.
    std::uint64_t v = value | (1ULL << (7 * width));
    for (int i = width - 1; i >= 0; --i) {
        out[static_cast<size_t>(i)] = static_cast<BYTE>(v);
        v >>= 8;
    }
    return out;
}

// A fixed `sizeWidth` keeps the element's header the same length whatever the body holds; with 0
// the header grows with the body.
inline Bytes El(std::uint32_t id, const Bytes& body, int sizeWidth = 0)
{
    return Cat({IdBytes(id), SizeBytes(body.size(), sizeWidth), body});
}

// Keeps the low `width` bytes and silently drops higher ones; negative numbers come out in two's
// complement if the caller casts them first.
inline Bytes BigEndian(std::uint64_t value, int width)
{
    Bytes out(static_cast<size_t>(width));
    for (int i = width - 1; i >= 0; --i) {
        out[static_cast<size_t>(i)] = static_cast<BYTE>(value);
        value >>= 8;
    }
    return out;
}

// With width 0 the shortest form is used, at least one byte: 0 gives 00, 256 gives 01 00. Testing
// width < 8 first also keeps the shift below 64 bits.
inline Bytes UInt(std::uint32_t id, std::uint64_t value, int width = 0)
{
    if (width == 0) {
        width = 1;
        while (width < 8 && (value >> (8 * width)) != 0)
            ++width;
    }
    return El(id, BigEndian(value, width));
}

// Writes the value's bit pattern, copied with memcpy to avoid aliasing trouble, as a 4-byte
// element: 25.0f becomes 41 C8 00 00.
inline Bytes Float(std::uint32_t id, float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    return El(id, BigEndian(bits, 4));
}

// The 8-byte counterpart of Float, for tests that need the wider form of a floating-point element.
inline Bytes Double(std::uint32_t id, double value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, 8);
    return El(id, BigEndian(bits, 8));
}

// Writes no terminating zero, unlike the names in TrackEntry.
inline Bytes Str(std::uint32_t id, const std::string& s)
{
    return El(id, Bytes(s.begin(), s.end()));
}

// `version` goes into EBMLVersion alone; the read version and both DocType versions stay 1.
// `maxSize` is only declared and does not limit the size widths the builder writes.
inline Bytes EbmlHead(const std::string& docType = "matroska", int version = 1, int maxSize = 8)
{
    return El(MkvId::EBML,
              Cat({UInt(MkvId::EBMLVersion, static_cast<std::uint64_t>(version)), UInt(MkvId::EBMLReadVersion, 1),
                   UInt(MkvId::EBMLMaxIDLength, 4), UInt(MkvId::EBMLMaxSizeLength, static_cast<std::uint64_t>(maxSize)),
                   Str(MkvId::DocType, docType), UInt(MkvId::DocTypeVersion, 1), UInt(MkvId::DocTypeReadVersion, 1)}));
}

// `direct` takes precedence: BlockGroupEl then ignores `simple`, `refs` and `duration`. `simple`
// without `direct` puts a SimpleBlock inside a BlockGroup.
struct TBlock {
    int track = 1;
    // Written as a signed 16-bit number, so it must lie between -32768 and 32767; negative values
    // place the block before the cluster's time.
    int tc = 0; // relative to the cluster, timecode units
    Bytes data = {0x11, 0x22, 0x33};
    bool simple = false;
    // Written as it stands. For laced data the lacing bits go here and `data` has to come from
    // Lace with the same value.
    BYTE flags = 0;
    std::vector<short> refs{};
    bool direct = false; // a SimpleBlock directly in the cluster, not in a BlockGroup
    long long duration = -1; // BlockDuration in timecode units; -1: not written
};

// A block's time is this `tc` plus its own; the cluster's is written in 4 bytes, so it must stay
// below 2^32.
struct TCluster {
    std::uint64_t tc = 0;
    std::vector<TBlock> blocks;
};

// The defaults describe a video track. `type` decides which settings are written: 1 the video
// ones, 2 the audio ones, anything else neither. A negative width, height or channel count leaves
// its element out, while 0 is written; a frame or sampling rate is left out at 0 or below.
struct TTrack {
    int number = 1;
    int type = 1;
    std::string codec = "V_MPEG2";
    Bytes priv = {0x00, 0x00, 0x01, 0xB3, 0x2D, 0x02, 0x40, 0x33};
    long long width = 720, height = 576;
    float frameRate = 25.0f;
    float sampling = 48000.0f;
    long long channels = 2;
    std::string name{};
    std::string codecName{};
    long long defaultDuration = 0; // ns; 0: not written
    long long bitDepth = -1;       // -1: not written
    Bytes encodings{};             // the body of ContentEncodings; empty: not written
};

// The entry's size is coded in 2 bytes, so the whole body, CodecPrivate included, must stay below
// 16383 bytes.
inline Bytes TrackEntry(const TTrack& t)
{
    Bytes body = Cat({UInt(MkvId::TrackNumber, static_cast<std::uint64_t>(t.number)), UInt(MkvId::TrackUID, 0x1234, 8),
                      UInt(MkvId::TrackType, static_cast<std::uint64_t>(t.type))});
    // Name and CodecName get a trailing zero byte that counts in the element's size, so the parser
    // has to cope with terminated strings.
    if (!t.name.empty())
        body = Cat({body, El(MkvId::Name, Cat({Bytes(t.name.begin(), t.name.end()), Bytes{0}}))});
    body = Cat({body, Str(MkvId::CodecID, t.codec)});
    if (!t.priv.empty())
        body = Cat({body, El(MkvId::CodecPrivate, t.priv, 4)});
    if (!t.codecName.empty())
        body = Cat({body, El(MkvId::CodecName, Cat({Bytes(t.codecName.begin(), t.codecName.end()), Bytes{0}}))});
    if (t.defaultDuration > 0)
        body = Cat({body, UInt(MkvId::DefaultDuration, static_cast<std::uint64_t>(t.defaultDuration))});
    if (!t.encodings.empty())
        body = Cat({body, El(MkvId::ContentEncodings, t.encodings, 2)});
    if (t.type == 1) {
        Bytes v;
        if (t.width >= 0)
            v = Cat({v, UInt(MkvId::PixelWidth, static_cast<std::uint64_t>(t.width), 2)});
        if (t.height >= 0)
            v = Cat({v, UInt(MkvId::PixelHeight, static_cast<std::uint64_t>(t.height), 2)});
        if (t.frameRate > 0)
            v = Cat({v, Float(MkvId::FrameRate, t.frameRate)});
        body = Cat({body, El(MkvId::Video, v, 2)});
    } else if (t.type == 2) {
        Bytes a;
        if (t.sampling > 0)
            a = Cat({a, Float(MkvId::SamplingFrequency, t.sampling)});
        if (t.channels >= 0)
            a = Cat({a, UInt(MkvId::Channels, static_cast<std::uint64_t>(t.channels), 2)});
        if (t.bitDepth >= 0)
            a = Cat({a, UInt(MkvId::BitDepth, static_cast<std::uint64_t>(t.bitDepth))});
        body = Cat({body, El(MkvId::Audio, a, 2)});
    }
    return El(MkvId::TrackEntry, body, 2);
}

// A block's data laced as Xiph (0x02), fixed-size (0x04) or EBML (0x06) lacing writes it: the
// frame count less one, the sizes of all frames but the last, then the frames. The flags byte
// must carry the same lacing bits.
inline Bytes Lace(BYTE lacing, const std::vector<Bytes>& frames)
{
    // One byte holds the count less one, so `frames` needs 1 to 256 entries. Fixed-size lacing
    // adds nothing more and needs frames of equal length.
    Bytes out{static_cast<BYTE>(frames.size() - 1)};
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
        const long long size = static_cast<long long>(frames[i].size());
        if (lacing == 0x02) {
            // The loop runs down to n = 0 on purpose: a size of 600 gives 255, 255, 90, and one of
            // 255 gives 255, 0, since a byte below 255 has to end each size.
            for (long long n = size; n >= 0; n -= 255)
                out.push_back(static_cast<BYTE>(n >= 255 ? 255 : n));
        } else if (lacing == 0x06) {
            // The first size is written in full, because the later ones are differences from their
            // predecessor.
            if (i == 0) {
                out = Cat({out, SizeBytes(static_cast<std::uint64_t>(size))});
                continue;
            }
            // The difference to the size before, biased by half its width's range.
            const long long diff = size - static_cast<long long>(frames[i - 1].size());
            // One byte holds differences from -62 to 62. Sizes of 500 and then 480 give -20,
            // biased by 63 to 43, written AB; a difference of 63 moves to two bytes with a bias of
            // 8191.
            int width = 1;
            while (width < 8 && (diff > (1LL << (7 * width - 1)) - 2 || -diff > (1LL << (7 * width - 1)) - 2))
                ++width;
            out = Cat({out, SizeBytes(static_cast<std::uint64_t>(diff + (1LL << (7 * width - 1)) - 1), width)});
        }
    }
    for (const Bytes& f : frames)
        out = Cat({out, f});
    return out;
}

// Track number as a coded size, two bytes of signed relative time, the flags, then the data: a
// `tc` of -1 becomes FF FF.
inline Bytes BlockBody(const TBlock& b)
{
    const Bytes head = Cat({SizeBytes(static_cast<std::uint64_t>(b.track)),
                            BigEndian(static_cast<std::uint16_t>(static_cast<short>(b.tc)), 2), Bytes{b.flags}});
    return Cat({head, b.data});
}

inline Bytes BlockGroupEl(const TBlock& b)
{
    if (b.direct)
        return El(MkvId::SimpleBlock, BlockBody(b), 4);
    Bytes body = El(b.simple ? MkvId::SimpleBlock : MkvId::Block, BlockBody(b), 4);
    // Each reference is a signed 16-bit time relative to this block; an empty `refs` writes none,
    // which marks a key frame in a BlockGroup.
    for (short r : b.refs)
        body = Cat({body, El(MkvId::ReferenceBlock, BigEndian(static_cast<std::uint16_t>(r), 2))});
    if (b.duration >= 0)
        body = Cat({body, UInt(MkvId::BlockDuration, static_cast<std::uint64_t>(b.duration))});
    return El(MkvId::BlockGroup, body, 4);
}

// The Timecode comes first, so a parser knows the cluster's time before it meets a block.
inline Bytes ClusterEl(const TCluster& c)
{
    Bytes body = UInt(MkvId::Timecode, c.tc, 4);
    for (const TBlock& b : c.blocks)
        body = Cat({body, BlockGroupEl(b)});
    return El(MkvId::Cluster, body, 4);
}

// The position is relative to the Segment's body and takes 8 bytes whatever its value, so an
// entry's length depends only on the id. Build relies on this.
inline Bytes SeekEntry(std::uint32_t id, std::uint64_t pos)
{
    return El(MkvId::Seek, Cat({El(MkvId::SeekID, IdBytes(id)), El(MkvId::SeekPosition, BigEndian(pos, 8))}));
}

struct TFile {
    std::vector<TTrack> tracks{TTrack{}};
    std::vector<TCluster> clusters;
    long long timecodeScale = 1000000;
    // Stored as a float and left out when `info` is false, as the timecode scale is.
    float duration = 0; // timecode units; 0: not written
    bool info = true;
    bool index = true; // the trailing SeekHead listing the clusters
    bool firstSeekHead = true;
    // Moves the clusters after it, and the recorded positions follow; `prefix` moves only the
    // absolute positions, not those written in the SeekHeads.
    Bytes between; // written between the clusters (after each but the last)
    Bytes prefix;  // before the EBML header
    std::string docType = "matroska";
};

// What Build wrote and where. Positions count from the start of `file`, `prefix` included, so
// tests can compare them with the parser's or patch bytes there.
struct TLayout {
    Bytes file;
    long long segmentStart = 0; // body position
    long long tracksEnd = 0;
    std::vector<long long> clusterPos; // absolute element positions
    long long cuesPos = 0;
    long long stop = 0;
};

// Lays out the Segment's body with positions relative to its start, fills in the SeekHeads once
// those are known, and finally turns the positions into absolute ones.
inline TLayout Build(const TFile& f)
{
    TLayout L;
    Bytes infoEl;
    if (f.info) {
        Bytes ib = UInt(MkvId::TimecodeScale, static_cast<std::uint64_t>(f.timecodeScale), 4);
        if (f.duration > 0)
            ib = Cat({ib, Float(MkvId::Duration, f.duration)});
        infoEl = El(MkvId::Info, ib);
    }
    Bytes tb;
    for (const TTrack& t : f.tracks)
        tb = Cat({tb, TrackEntry(t)});
    // The 2-byte size holds for all track entries together, so their sum must stay below 16383
    // bytes.
    const Bytes tracksEl = El(MkvId::Tracks, tb, 2);
    // The first SeekHead has a fixed size: three entries with 8-byte positions.
    const size_t seekHeadSize =
        El(MkvId::SeekHead,
           Cat({SeekEntry(MkvId::Info, 0), SeekEntry(MkvId::Tracks, 0), SeekEntry(MkvId::SeekHead, 0)}))
            .size();
    // The SeekHead stands before the elements it points to, so its length must be known before
    // their positions are; measuring one with zero positions gives it.
    const size_t head = f.firstSeekHead ? seekHeadSize : 0;
    Bytes clusters;
    std::vector<std::uint64_t> rel;
    for (size_t i = 0; i < f.clusters.size(); ++i) {
        // Taken before the cluster is appended, so it is the cluster's own start, with earlier
        // clusters and `between` bytes counted in.
        rel.push_back(head + infoEl.size() + tracksEl.size() + clusters.size());
        clusters = Cat({clusters, ClusterEl(f.clusters[i])});
        if (i + 1 < f.clusters.size())
            clusters = Cat({clusters, f.between});
    }
    const std::uint64_t cuesRel = head + infoEl.size() + tracksEl.size() + clusters.size();
    // Always written, with a single point at time 0 that names no track or cluster position.
    const Bytes cues = El(MkvId::Cues, El(MkvId::CuePoint, UInt(MkvId::CueTime, 0)), 4);
    const std::uint64_t indexRel = cuesRel + cues.size();
    Bytes indexEl;
    if (f.index) {
        Bytes ib;
        for (std::uint64_t r : rel)
            ib = Cat({ib, SeekEntry(MkvId::Cluster, r)});
        indexEl = El(MkvId::SeekHead, ib, 4);
    }
    Bytes seekHead;
    if (f.firstSeekHead) {
        // Without the cluster index the third entry points at the Cues instead, so the SeekHead
        // keeps its three entries and its measured length.
        Bytes sb = Cat({SeekEntry(MkvId::Info, head), SeekEntry(MkvId::Tracks, head + infoEl.size()),
                        SeekEntry(MkvId::SeekHead, f.index ? indexRel : cuesRel)});
        seekHead = El(MkvId::SeekHead, sb);
    }
    const Bytes body = Cat({seekHead, infoEl, tracksEl, clusters, cues, indexEl});
    const Bytes ebml = Cat({f.prefix, EbmlHead(f.docType)});
    // 12 is the Segment's header: a 4-byte id and the 8-byte size forced in the next line.
    // Changing that width without this number would shift every absolute position.
    L.segmentStart = static_cast<long long>(ebml.size() + 12);
    L.file = Cat({ebml, El(MkvId::Segment, body, 8)});
    L.tracksEnd = L.segmentStart + static_cast<long long>(head + infoEl.size() + tracksEl.size());
    for (std::uint64_t r : rel)
        L.clusterPos.push_back(L.segmentStart + static_cast<long long>(r));
    L.cuesPos = L.segmentStart + static_cast<long long>(cuesRel);
    L.stop = static_cast<long long>(L.file.size());
    return L;
}

} // namespace MkvTest
