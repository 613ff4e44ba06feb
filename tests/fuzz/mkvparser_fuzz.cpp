// Fuzz target: a file opened and played as the splitter and the source filter would, with the
// splitter's reader holding back part of the file, seeks and stops thrown in. The first byte
// picks the way and the pace; the rest is the file.
#include "parser/mkvparserstreamaudio.h"
#include "parser/mkvparserstreamsubtitle.h"
#include "parser/mkvparserstreamvideo.h"

#include "mkvparsertest.h"

#include <memory>

using namespace MkvParser;
using MkvTest::Bytes;

namespace {

// Runs at most 64 rounds. Each takes up to 16 samples from every stream, applies one operation to
// a single stream picked by turns, and in splitter mode appends at most one cluster if some stream
// ran short. The streams are destroyed on return, before the caller's segment.
void Play(Segment& s, MkvTest::MemReader& r, bool splitter, long long step, BYTE seed)
{
    const long long total = static_cast<long long>(r.data.size());
    // False once the whole file is visible, which is what ends the retry loops built on it.
    auto grow = [&] {
        if (r.Available() >= total)
            return false;
        r.available = std::min(total, r.Available() + step);
        return true;
    };
    std::vector<std::unique_ptr<Stream>> streams;
    for (VideoTrack* t : s.GetTracks()->GetVideoTracks())
        if (Stream* st = VideoStream::Create(t))
            streams.emplace_back(st);
    for (AudioTrack* t : s.GetTracks()->GetAudioTracks())
        if (Stream* st = AudioStream::Create(t))
            streams.emplace_back(st);
    for (SubtitleTrack* t : s.GetTracks()->GetSubtitleTracks())
        if (Stream* st = SubtitleStream::Create(t))
            streams.emplace_back(st);
    CMediaTypes types;
    for (auto& st : streams) {
        st->ListMediaTypes(types);
        ALLOCATOR_PROPERTIES props{-1, -1, -1, -1};
        st->AdjustAllocatorProperties(props);
        st->GetPinName();
        st->GetPinId();
    }
    // An underflow only means the next cluster isn't fully visible yet, so the search is repeated
    // after revealing more bytes. Any other failure, or an underflow with nothing left to reveal,
    // gives false.
    auto loadOne = [&] {
        for (int guard = 0; guard < 100000 && s.GetUnparsedSize() > 0; ++guard) {
            Cluster* c = nullptr;
            long long pos = 0;
            const HRESULT hr = s.FindNextCluster(c, pos);
            if (hr == VFW_E_BUFFER_UNDERFLOW && grow())
                continue;
            if (FAILED(hr))
                return false;
            s.AppendCluster(c, pos);
            return true;
        }
        return false;
    };
    MkvTest::RecSample sample(64 * 1024);
    const LONGLONG duration = streams.empty() ? 0 : streams[0]->GetDuration();
    for (int round = 0; round < 64 && !streams.empty(); ++round) {
        bool starved = false, alive = false;
        for (size_t i = 0; i < streams.size(); ++i) {
            Stream& st = *streams[i];
            for (int k = 0; k < 16; ++k) {
                const HRESULT hr = st.FillNextSample(&sample);
                if (hr == VFW_E_BUFFER_UNDERFLOW)
                    starved = true;
                if (hr != S_OK)
                    break;
                alive = true;
            }
            st.GetCurrentTime();
            st.GetStopTime();
            LONGLONG latest = 0;
            st.GetAvailable(&latest);
        }
        // Consecutive rounds step through all seven values; 0 leaves the streams alone. Seed 5
        // gives 5, 6, 0, 1 and so on.
        const int op = (seed + round) % 7;
        Stream& st = *streams[static_cast<size_t>(round) % streams.size()];
        // With a known duration the target is 0/8 to 10/8 of it, so some seeks land past the end:
        // seed 3 in round 0 gives 93 % 11 = 5, hence 5/8. Otherwise it is one second per round.
        const LONGLONG t = duration > 0 ? duration * ((seed * 31 + round * 17) % 11) / 8 : round * 10000000LL;
        if (op == 1) {
            Cluster* base = st.SeekCurrent(AM_SEEKING_AbsolutePositioning, t);
            for (auto& other : streams)
                if (other.get() != &st)
                    other->SeekToBase(base);
        } else if (op == 2) {
            // Subtracting half the duration makes the offset negative for small targets, so seeks
            // go backwards as well as forwards.
            st.SeekCurrent(AM_SEEKING_RelativePositioning, t - duration / 2);
        } else if (op == 3) {
            st.SeekStop(AM_SEEKING_AbsolutePositioning, t);
        } else if (op == 4) {
            st.SeekStop(round % 2 ? AM_SEEKING_IncrementalPositioning : AM_SEEKING_RelativePositioning, t / 4 - 1);
        } else if (op == 5) {
            st.ClearStop();
        } else if (op == 6) {
            st.Reset();
        }
        if (splitter && starved && !loadOne() && !alive)
            break;
        // Stops only after a round whose operation changed nothing; after the others, a seek or
        // reset may have made samples available again.
        if (!splitter && !alive && op == 0)
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const BYTE mode = data[0];
    MkvTest::MemReader r(Bytes(data + 1, data + size));
    const bool splitter = mode & 1;
    const long long total = static_cast<long long>(r.data.size());
    // From 16 bytes to 32 KiB: mode 0x1B gives 13 % 12 = 1, so 1 << 5 = 32 bytes.
    const long long step = 1LL << (4 + (mode >> 1) % 12);
    if (splitter)
        r.available = std::min(step, total);
    auto grow = [&] {
        if (!splitter || r.Available() >= total)
            return false;
        r.available = std::min(total, r.Available() + step);
        return true;
    };
    EbmlHeader h;
    long long pos = 0, res = 0;
    // A positive result is retried as long as more bytes can be revealed; without the splitter
    // grow() is false at once.
    while ((res = h.Read(&r, pos)) > 0 && grow()) {
    }
    if (res != 0 || !h.IsAcceptable())
        return 0;
    Segment* ps = nullptr;
    while ((res = Segment::Open(&r, pos, ps)) > 0 && grow()) {
    }
    // Owned before the result is tested, so a segment handed back with a failure is freed too.
    std::unique_ptr<Segment> s(ps);
    if (res != 0 || !s)
        return 0;
    if (splitter) {
        // Only the headers are loaded here; Play appends the clusters one at a time as streams run
        // short.
        while ((res = s->LoadHeaders()) > 0 && grow()) {
        }
    } else {
        res = s->LoadAllClusters();
    }
    if (res != 0 || !s->GetTracks())
        return 0;
    Play(*s, r, splitter, step, mode);
    return 0;
}
