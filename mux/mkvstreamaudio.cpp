#include "mux/mkvstreamaudio.h"

#include "matroska/mkvids.h"
#include "mux/mkvcontext.h"

#include <algorithm>
#include <cstring>

namespace Plaitor {

MkvStreamAudio::MkvStreamAudio(MkvContext& context, const BYTE* pb, ULONG cb)
    : MkvStreamQueued(context, CheckFormat(pb, cb)), m_wfx{}, m_format{}, m_cbFormat(0)
{
    if (pb) {
        m_cbFormat = std::min<ULONG>(cb, sizeof m_format);
        std::memcpy(m_format, pb, m_cbFormat);
        std::memcpy(&m_wfx, m_format, std::min<std::size_t>(m_cbFormat, sizeof m_wfx));
    }
}

MkvStreamAudio::MkvStreamAudio(MkvContext& context, HRESULT hrFormat)
    : MkvStreamQueued(context, hrFormat), m_wfx{}, m_format{}, m_cbFormat(0)
{
}

HRESULT MkvStreamAudio::CheckFormat(const BYTE* pb, ULONG cb)
{
    if (!pb || cb < 16)
        return VFW_E_TYPE_NOT_ACCEPTED;
    WAVEFORMATEX wfx{};
    std::memcpy(&wfx, pb, std::min<std::size_t>(cb, sizeof wfx));
    if (wfx.nChannels < 1 || wfx.nSamplesPerSec == 0)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

void MkvStreamAudio::WriteTrackType()
{
    EbmlIO::File& f = GetFile();
    f.WriteID1(MkvId::TrackType);
    f.WriteSize1(1);
    f.Write1(2);
}

void MkvStreamAudio::WriteSettings()
{
    // A format this track refuses gets no Audio element; its Receive reports the error.
    if (FAILED(m_hrFormat))
        return;
    EbmlIO::File& f = GetFile();
    f.WriteID1(MkvId::Audio);
    const EbmlIO::Master audio = f.BeginMaster(2);
    f.WriteID1(MkvId::SamplingFrequency);
    f.WriteSize1(4);
    f.WriteFloat(static_cast<float>(m_wfx.nSamplesPerSec));
    f.WriteID1(MkvId::Channels);
    f.WriteSize1(2);
    f.Write2(TrackChannels());
    if (const BYTE bits = TrackBitDepth()) {
        f.WriteID2(MkvId::BitDepth);
        f.WriteSize1(1);
        f.Write1(bits);
    }
    f.EndMaster(audio);
}

namespace {

// A stamp up to this much before the end of the frame before it is taken as that end.
constexpr REFERENCE_TIME kOverlapSlack = 20000;
// Stamps in a row that overlap the sound before them before they are believed.
constexpr int kOverlapRun = 3;
// Frames held for a first stamp at most; beyond it the track starts at 0.
constexpr std::size_t kMaxLeading = 64;

std::int64_t Ms(REFERENCE_TIME t)
{
    return t <= 0 ? 0 : std::min<std::int64_t>(t / 10000, 0x7FFFFFFF);
}

} // namespace

void MkvStreamAudio::OnSampleBytes(IMediaSample* pSample, LONG len)
{
    if (len <= 0)
        return;
    m_stamps.OnSample(m_fed, len, pSample);
    m_fed += len;
}

void MkvStreamAudio::PlaceFrame(std::unique_ptr<TimedFrame> f, std::int64_t begin, ULONG length,
                                REFERENCE_TIME duration, bool intact)
{
    REFERENCE_TIME stamp = 0;
    std::int64_t into = 0, sampleLength = 0;
    const bool stamped = m_stamps.Take(begin, &stamp, &into, &sampleLength);
    const REFERENCE_TIME next = m_last + m_lastDur;
    if (stamped && m_bytesPerSecond > 0) {
        // Taken as the sample's first byte's; the frame begins `into` bytes later.
        stamp += static_cast<REFERENCE_TIME>(into * 10000000 / m_bytesPerSecond);
        // But a stamp names an access unit somewhere in its sample, which the bytes do not show:
        // one that puts the frame up to a sample's length after the sound before it belongs to the
        // same unbroken sound, which it follows.
        const REFERENCE_TIME window = static_cast<REFERENCE_TIME>(sampleLength * 10000000 / m_bytesPerSecond);
        if (m_haveLast && stamp >= next - kOverlapSlack && stamp <= next + window + kOverlapSlack)
            stamp = next;
    } else if (stamped && length > 0 && into >= static_cast<std::int64_t>(length)) {
        // The stamp is the first frame's to start in the sample; when the frames before this one
        // there were lost (cut into a damaged frame), it is theirs, so many frames earlier.
        stamp += into / length * duration;
    }
    if (!intact) {
        m_context.NoteLost(this, 1, Ms(stamped ? stamp : next));
        return;
    }
    if (stamped && m_haveLast && stamp < next - kOverlapSlack) {
        // Its stamp would make it overlap the sound before it. A stamp or two like that are taken
        // as wrong and the frame follows its predecessor; when the stamps keep saying so, they
        // are right and the frames that cannot be placed are left out until the stamps and the
        // sound before them agree again.
        if (++m_overlapRun < kOverlapRun)
            Emit(std::move(f), next, duration);
        else
            m_context.NoteLost(this, 1, Ms(stamp));
        return;
    }
    if (stamped) {
        m_overlapRun = 0;
        Emit(std::move(f), stamp, duration);
    } else if (m_haveLast) {
        Emit(std::move(f), next, duration);
    } else {
        m_leading.push_back({std::move(f), duration});
        if (m_leading.size() > kMaxLeading) {
            REFERENCE_TIME total = 0;
            for (const Leading& l : m_leading)
                total += l.duration;
            Emit(nullptr, total, 0);
        }
    }
}

void MkvStreamAudio::EndPlacing()
{
    if (m_leading.empty())
        return;
    REFERENCE_TIME total = 0;
    for (const Leading& l : m_leading)
        total += l.duration;
    Emit(nullptr, total, 0);
}

// Hands on f at t, after any frames still waiting for a first stamp, timed back from t. A null
// f only hands those on, the last of them ending at t.
void MkvStreamAudio::Emit(std::unique_ptr<TimedFrame> f, REFERENCE_TIME t, REFERENCE_TIME duration)
{
    REFERENCE_TIME before = 0;
    for (const Leading& l : m_leading)
        before += l.duration;
    for (Leading& l : m_leading) {
        const REFERENCE_TIME lt = std::max<REFERENCE_TIME>(0, t - before);
        before -= l.duration;
        m_haveLast = true;
        m_last = lt;
        m_lastDur = l.duration;
        m_context.NoteFrame(this, Ms(lt), std::max<std::int64_t>(1, l.duration / 10000));
        l.frame->SetTimecode(static_cast<ULONG>(Ms(lt)));
        m_context.WriteFrame(this, l.frame.release());
    }
    m_leading.clear();
    if (!f)
        return;
    m_haveLast = true;
    m_last = t;
    m_lastDur = duration;
    m_context.NoteFrame(this, Ms(t), std::max<std::int64_t>(1, duration / 10000));
    f->SetTimecode(static_cast<ULONG>(Ms(t)));
    m_context.WriteFrame(this, f.release());
}

void MkvStreamAudio::AudioFrame::Write(EbmlIO::File& file, ULONG cluster_timecode_ms)
{
    WriteBlock(file, cluster_timecode_ms, MkvId::Block, 0x00, 0);
}

} // namespace Plaitor
