// Test doubles and a small Matroska reader for the muxer core's tests: an IStream over memory
// that counts calls and fails on request, a media sample over a byte vector, and an EBML tree
// walk that turns a written file into clusters, blocks and cue points to check.
#pragma once

#include "matroska/mkvids.h"
#include "qev/dshow.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace MuxTest {

// The type of a VP8 connection as the muxer's tests give it: a VIDEOINFOHEADER of
// width x height, AvgTimePerFrame avg (0: not known); the format bytes live in the object.
struct VideoInfoType {
    std::vector<BYTE> format;
    AM_MEDIA_TYPE mt{};

    // The subtype stays zeroed, so a test that depends on it has to set it. All other format bytes
    // start as zero as well, because the vector is zero-filled before the header is written
    // through the cast pointer.
    VideoInfoType(LONG width, LONG height, REFERENCE_TIME avg = 0) : format(sizeof(VIDEOINFOHEADER), 0)
    {
        auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(format.data());
        vih->AvgTimePerFrame = avg;
        vih->bmiHeader.biSize = 40;
        vih->bmiHeader.biWidth = width;
        vih->bmiHeader.biHeight = height;
        mt.majortype = MEDIATYPE_Video;
        mt.formattype = FORMAT_VideoInfo;
        mt.cbFormat = static_cast<ULONG>(format.size());
        // Points into this object's own vector. A copied object would carry a pointer to the
        // source's buffer, which is why copying is deleted; the object must also outlive every use
        // of mt.
        mt.pbFormat = format.data();
    }
    VideoInfoType(const VideoInfoType&) = delete;
    VideoInfoType& operator=(const VideoInfoType&) = delete;
};

// A growable byte buffer with one position shared by reads, writes and seeks. The counters and
// failure switches are public so a test can set them up, run the muxer and then inspect data
// directly.
class MemStream : public IStream {
public:
    std::vector<std::uint8_t> data;
    std::uint64_t pos = 0;
    // Counts calls, not bytes, and includes the calls that fail.
    int writes = 0, seeks = 0, reads = 0;
    // -1: never; otherwise the number of Write calls that succeed before every later one fails.
    int failWritesAfter = -1;
    // Makes SetSize answer E_NOTIMPL, as a stream that cannot set its length in advance would.
    bool failSetSize = false;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream) {
            *ppv = static_cast<IStream*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The reference count is a constant and nothing is ever deleted: the test owns the object and
    // must keep it alive until the code under test has dropped its pointer. QueryInterface
    // therefore hands out the pointer without counting.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        ++reads;
        ULONG n = 0;
        // At or past the end nothing is copied and n stays 0; otherwise the read is cut to the
        // bytes left. With 10 bytes held and pos 8, a request for 4 returns 2 bytes and S_FALSE.
        if (pos < data.size())
            n = static_cast<ULONG>(std::min<std::uint64_t>(cb, data.size() - pos));
        std::memcpy(pv, data.data() + pos, n);
        pos += n;
        if (pcbRead)
            *pcbRead = n;
        return n == cb ? S_OK : S_FALSE;
    }
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        ++writes;
        // The counter has already been raised for this call, so with failWritesAfter at 2 the
        // first and second writes succeed and the third fails. A failing write leaves both data
        // and pos untouched, so the buffer shows exactly what was written before the failure.
        if (failWritesAfter >= 0 && writes > failWritesAfter) {
            if (pcbWritten)
                *pcbWritten = 0;
            return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
        }
        // Grows only when the write passes the end, so going back to patch a header overwrites in
        // place and keeps what follows. After a seek beyond the end, the gap is filled with zeros.
        if (data.size() < pos + cb)
            data.resize(pos + cb);
        std::memcpy(data.data() + pos, pv, cb);
        pos += cb;
        if (pcbWritten)
            *pcbWritten = cb;
        return S_OK;
    }
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pNew) override
    {
        ++seeks;
        // Any origin other than SET and CUR counts from the end.
        std::int64_t base = origin == STREAM_SEEK_SET   ? 0
                            : origin == STREAM_SEEK_CUR ? static_cast<std::int64_t>(pos)
                                                        : static_cast<std::int64_t>(data.size());
        std::int64_t t = base + move.QuadPart;
        // Only a target before the start is refused, and pos then keeps its old value. A target
        // past the end is accepted without growing data; a later write does that.
        if (t < 0)
            return E_INVALIDARG;
        pos = static_cast<std::uint64_t>(t);
        if (pNew)
            pNew->QuadPart = pos;
        return S_OK;
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override
    {
        if (failSetSize)
            return E_NOTIMPL;
        // Cuts or zero-extends the buffer but leaves pos where it was.
        data.resize(size.QuadPart);
        return S_OK;
    }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }
};

// A sample whose payload, start time and key flag are fixed by the test. Setters that a test has
// no need for answer E_NOTIMPL.
class FakeSample : public IMediaSample {
public:
    std::vector<BYTE> bytes;
    std::optional<REFERENCE_TIME> start;
    bool sync = false;
    // Starts at 1 for the test's own reference. Reaching 0 deletes nothing, so a test can compare
    // the count before and after to see whether the muxer gave back what it took.
    ULONG refs = 1;

    FakeSample(std::vector<BYTE> b, std::optional<REFERENCE_TIME> st = std::nullopt, bool key = false)
        : bytes(std::move(b)), start(st), sync(key)
    {
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IMediaSample) {
            *ppv = static_cast<IMediaSample*>(this);
            ++refs;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    // An empty sample still yields a non-null pointer, so a caller has to go by the data length,
    // which is 0 in that case.
    STDMETHODIMP GetPointer(BYTE** pp) override
    {
        *pp = bytes.empty() ? reinterpret_cast<BYTE*>(this) : bytes.data();
        return S_OK;
    }
    STDMETHODIMP_(LONG) GetSize() override { return static_cast<LONG>(bytes.size()); }
    STDMETHODIMP GetTime(REFERENCE_TIME* s, REFERENCE_TIME* e) override
    {
        // Without a start time the outputs are left unwritten. With one, the end is just 100 ns
        // later, so it says nothing about the real frame duration.
        if (!start)
            return VFW_E_SAMPLE_TIME_NOT_SET;
        *s = *start;
        *e = *start + 1;
        return S_OK;
    }
    STDMETHODIMP SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    STDMETHODIMP IsSyncPoint() override { return sync ? S_OK : S_FALSE; }
    STDMETHODIMP SetSyncPoint(BOOL b) override
    {
        sync = b != 0;
        return S_OK;
    }
    STDMETHODIMP IsPreroll() override { return S_FALSE; }
    STDMETHODIMP SetPreroll(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP_(LONG) GetActualDataLength() override { return static_cast<LONG>(bytes.size()); }
    STDMETHODIMP SetActualDataLength(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** pp) override
    {
        *pp = nullptr;
        return S_FALSE;
    }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
    STDMETHODIMP SetDiscontinuity(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP GetMediaTime(LONGLONG*, LONGLONG*) override { return VFW_E_MEDIA_TIME_NOT_SET; }
    STDMETHODIMP SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
};

// ---------------------------------------------------------------------------------------------
// Reading back

struct Element {
    // Holds offsets into the parsed buffer, not bytes, so the same buffer must be passed again to
    // read a value. The identifier keeps its length marker bits, which lets it be compared with
    // the usual Matroska constants.
    std::uint32_t id = 0;
    std::uint64_t pos = 0;     // of the identifier
    std::uint64_t dataPos = 0; // of the body
    std::uint64_t size = 0;    // of the body
    // Number of bytes the size field took, which shows whether the writer used a short or a padded
    // size.
    int sizeWidth = 0;
    std::vector<Element> children;

    // Looks at direct children only and returns the first match, or null. The pointer refers into
    // children and lasts only as long as that vector is unchanged.
    const Element* Find(std::uint32_t childId) const
    {
        for (const Element& c : children)
            if (c.id == childId)
                return &c;
        return nullptr;
    }
};

// Decides where Parse descends. An identifier not listed here is kept as a leaf with no children,
// so a new container element written by the muxer must be added before tests can look inside it.
inline bool IsMaster(std::uint32_t id)
{
    switch (id) {
    case MkvId::EBML:
    case MkvId::Segment:
    case MkvId::SeekHead:
    case MkvId::Seek:
    case MkvId::Info:
    case MkvId::Tracks:
    case MkvId::TrackEntry:
    case MkvId::Video:
    case MkvId::Audio:
    case MkvId::Cluster:
    case MkvId::BlockGroup:
    case MkvId::Cues:
    case MkvId::CuePoint:
    case MkvId::CueTrackPositions:
    case MkvId::Chapters:
    case MkvId::EditionEntry:
    case MkvId::ChapterAtom:
    case MkvId::ChapterDisplay:
        return true;
    default:
        return false;
    }
}

// Parses elements in [begin, end); a malformed element makes the test fail.
inline std::vector<Element> Parse(const std::vector<std::uint8_t>& d, std::uint64_t begin, std::uint64_t end)
{
    std::vector<Element> out;
    std::uint64_t p = begin;
    while (p < end) {
        Element e;
        e.pos = p;
        int idLen = 0;
        // The position of the first set bit gives the length: 0x1A has its top bit at 0x10, so the
        // identifier takes 4 bytes.
        for (int i = 0; i < 4; ++i)
            if (d[p] & (0x80 >> i)) {
                idLen = i + 1;
                break;
            }
        // The function returns a value, so gtest's ASSERT macros cannot be used; EXPECT records
        // the failure and the return ends this level with the elements read so far.
        EXPECT_NE(idLen, 0) << "bad identifier at " << p;
        if (idLen == 0)
            return out;
        for (int i = 0; i < idLen; ++i)
            e.id = (e.id << 8) | d[p + i];
        p += idLen;
        int w = 0;
        for (int i = 0; i < 8; ++i)
            if (d[p] & (0x80 >> i)) {
                w = i + 1;
                break;
            }
        EXPECT_NE(w, 0) << "bad size at " << p;
        if (w == 0)
            return out;
        // Unlike the identifier, the size drops its marker bit: 0x88 gives 8, and 0x40 0x02 gives
        // 2. With a width of 8 the first byte contributes nothing.
        std::uint64_t v = d[p] & (0xFF >> w);
        for (int i = 1; i < w; ++i)
            v = (v << 8) | d[p + i];
        e.sizeWidth = w;
        e.size = v;
        p += w;
        e.dataPos = p;
        // Unknown sizes get no special treatment: the eight-byte form with all value bits set
        // reads as 2^56-1 and fails here, so a file must have its sizes filled in before it is
        // parsed.
        EXPECT_LE(p + e.size, end) << "element " << std::hex << e.id << " overruns its parent";
        if (p + e.size > end)
            return out;
        if (IsMaster(e.id))
            e.children = Parse(d, p, p + e.size);
        p += e.size;
        out.push_back(std::move(e));
    }
    return out;
}

// Big-endian, of whatever width the element has: bytes 0x01 0x2C give 300, and an empty body gives
// 0.
inline std::uint64_t UInt(const std::vector<std::uint8_t>& d, const Element& e)
{
    std::uint64_t v = 0;
    for (std::uint64_t i = 0; i < e.size; ++i)
        v = (v << 8) | d[e.dataPos + i];
    return v;
}

// Reads the four-byte form only, by reinterpreting the big-endian bits as an IEEE single.
inline float Float(const std::vector<std::uint8_t>& d, const Element& e)
{
    std::uint32_t v = static_cast<std::uint32_t>(UInt(d, e));
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// One frame, whether it came from a block group or stood directly in the cluster; simple tells the
// two apart.
struct Block {
    int track = 0;
    std::int64_t time = 0; // absolute ms
    bool simple = false;
    BYTE flags = 0;
    std::vector<std::int16_t> refs;
    std::int64_t duration = -1; // BlockDuration, -1 when the group has none
    std::vector<std::uint8_t> payload;
};

struct ClusterInfo {
    std::uint64_t pos = 0; // relative to the segment body
    std::uint32_t timecode = 0;
    std::vector<Block> blocks;
};

// clusterPos uses the same base as ClusterInfo::pos, so the two can be compared directly.
// blockNumber counts from 1.
struct CueInfo {
    std::uint32_t time = 0;
    int track = 0;
    std::uint64_t clusterPos = 0;
    std::uint32_t blockNumber = 0;
};

struct FileInfo {
    Element ebml;
    Element segment;
    std::vector<ClusterInfo> clusters;
    std::vector<CueInfo> cues;
    float duration = -1;
};

// Flattens the element tree into clusters and cues in file order. The file must consist of exactly
// two top-level elements, the EBML header and then the segment.
inline FileInfo ReadFile(const std::vector<std::uint8_t>& d)
{
    FileInfo fi;
    std::vector<Element> top = Parse(d, 0, d.size());
    EXPECT_EQ(top.size(), 2u);
    if (top.size() < 2)
        return fi;
    fi.ebml = top[0];
    fi.segment = top[1];
    const std::uint64_t segBody = fi.segment.dataPos;
    for (const Element& e : fi.segment.children) {
        if (e.id == 0x1549A966) {
            if (const Element* du = e.Find(0x4489))
                fi.duration = Float(d, *du);
        } else if (e.id == 0x1F43B675) {
            ClusterInfo c;
            // Cue positions count from the start of the segment body, not of the file: a cluster
            // at 1060 in a segment whose body starts at 60 gets 1000.
            c.pos = e.pos - segBody;
            // The timecode has to come first because the block times below are relative to it.
            EXPECT_EQ(e.children.front().id, 0xE7u);
            c.timecode = static_cast<std::uint32_t>(UInt(d, e.children.front()));
            for (const Element& g : e.children) {
                if (g.id != 0xA0 && g.id != 0xA3)
                    continue;
                Block b;
                // A SimpleBlock directly in the cluster (VP8) is its own block, without a group.
                const std::vector<Element> direct{g};
                // Both forms go through one loop: a block group is walked child by child, a direct
                // block as a list holding only itself.
                for (const Element& x : g.id == 0xA3 ? direct : g.children) {
                    if (x.id == 0xA1 || x.id == 0xA3) {
                        b.simple = x.id == 0xA3;
                        b.track = d[x.dataPos] & 0x7F;
                        // The offset is a signed 16-bit value, so a block may lie before its
                        // cluster's timecode: 0xFF 0xF6 is -10, and in a cluster at 5000 that
                        // gives 4990.
                        std::int16_t rel = static_cast<std::int16_t>((d[x.dataPos + 1] << 8) | d[x.dataPos + 2]);
                        b.time = std::int64_t(c.timecode) + rel;
                        b.flags = d[x.dataPos + 3];
                        // The header is 4 bytes: one for the track, two for the time, one for the
                        // flags. A one-byte track field limits this reader to track numbers up to
                        // 127, and laced frames would stay joined in the payload.
                        b.payload.assign(d.begin() + x.dataPos + 4, d.begin() + x.dataPos + x.size);
                    } else if (x.id == 0xFB) {
                        b.refs.push_back(static_cast<std::int16_t>(UInt(d, x)));
                    } else if (x.id == 0x9B) {
                        b.duration = static_cast<std::int64_t>(UInt(d, x));
                    }
                }
                c.blocks.push_back(std::move(b));
            }
            fi.clusters.push_back(std::move(c));
        } else if (e.id == 0x1C53BB6B) {
            for (const Element& cp : e.children) {
                CueInfo ci;
                ci.time = static_cast<std::uint32_t>(UInt(d, *cp.Find(0xB3)));
                const Element* tp = cp.Find(0xB7);
                ci.track = static_cast<int>(UInt(d, *tp->Find(0xF7)));
                ci.clusterPos = UInt(d, *tp->Find(0xF1));
                ci.blockNumber = static_cast<std::uint32_t>(UInt(d, *tp->Find(0x5378)));
                fi.cues.push_back(ci);
            }
        }
    }
    return fi;
}

// Every cue points at a key block of its track with its time; cluster timecodes increase.
inline void CheckCuesAndClusters(const FileInfo& fi)
{
    // Equal timecodes fail too, as the comparison is strict.
    for (std::size_t i = 1; i < fi.clusters.size(); ++i)
        EXPECT_GT(fi.clusters[i].timecode, fi.clusters[i - 1].timecode) << "cluster " << i;
    for (const CueInfo& cue : fi.cues) {
        const ClusterInfo* c = nullptr;
        for (const ClusterInfo& x : fi.clusters)
            if (x.pos == cue.clusterPos)
                c = &x;
        // ASSERT leaves this function at once, which keeps the block lookup below from using a
        // null cluster or an index out of range. It does not stop the calling test.
        ASSERT_NE(c, nullptr) << "cue at " << cue.time << " names no cluster";
        ASSERT_GE(cue.blockNumber, 1u);
        ASSERT_LE(cue.blockNumber, c->blocks.size());
        const Block& b = c->blocks[cue.blockNumber - 1];
        EXPECT_EQ(b.track, cue.track);
        EXPECT_EQ(b.time, cue.time);
    }
}

// One packet of an elementary stream as ffprobe lists it.
struct EsPacket {
    bool video;
    std::optional<REFERENCE_TIME> start; // 100 ns
    std::size_t size;
};

// Packets of the first video and the first audio stream in demultiplexing order. ffprobe's AC-3
// times in program streams now and then repeat one and skip the next, which a muxer that times
// frames by their stamps would take at their word; the audio packets (whole AC-3 frames of
// 32 ms) are stamped from the first one on instead.
inline std::vector<EsPacket> ProbeEsPackets(const std::string& input)
{
    // Needs ffprobe to be reachable by the command line. Each output line is one packet with its
    // type, stream index, time and size, separated by commas.
    auto r = QevTest::RunCommand(
        "ffprobe -v error -show_entries packet=codec_type,stream_index,pts,size -of csv=p=0 \"" + input + "\"");
    EXPECT_EQ(r.exitCode, 0);
    std::vector<EsPacket> out;
    std::istringstream in(r.output);
    std::string line;
    int vIndex = -1, aIndex = -1;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string type, index, pts, size;
        std::getline(f, type, ',');
        std::getline(f, index, ',');
        std::getline(f, pts, ',');
        std::getline(f, size, ',');
        if (type.empty() || size.empty())
            continue;
        const int idx = std::stoi(index);
        // The first packet of each kind fixes the stream that is followed; packets of any further
        // video or audio stream are dropped.
        if (type == "video" && vIndex < 0)
            vIndex = idx;
        if (type == "audio" && aIndex < 0)
            aIndex = idx;
        if (idx != vIndex && idx != aIndex)
            continue;
        EsPacket p{idx == vIndex, std::nullopt, std::stoul(size)};
        // Multiplying before dividing keeps the precision: 3003 ticks become 333666, where 1000 /
        // 9 taken first would give 111 per tick and 333333. A packet without a time keeps an empty
        // start.
        if (pts != "N/A" && !pts.empty())
            p.start = std::stoll(pts) * 1000 / 9; // 90 kHz to 100 ns
        out.push_back(p);
    }
    std::optional<REFERENCE_TIME> audio;
    for (EsPacket& p : out) {
        if (p.video)
            continue;
        // Audio packets ahead of the first stamped one stay without a time. From that one on the
        // listed times are ignored: a first start of 333666 is followed by 653666, then 973666.
        if (!audio)
            audio = p.start;
        if (audio) {
            p.start = *audio;
            *audio += 320000;
        }
    }
    return out;
}

} // namespace MuxTest
