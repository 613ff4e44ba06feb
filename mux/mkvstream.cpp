/*
 * Checks samples on their way from the input pin to the codec and turns finished frames into
 * Matroska block bytes. Receive refuses what the track cannot use before OnReceive sees it; what
 * the codec still holds comes out through OnDrain before the context ends or flushes the input.
 * Track numbers tie the two outputs together: WriteTrackEntry stores the number that WriteBlock
 * later stamps on each block. SampleStamps stands apart, matching byte offsets in the stream to
 * sample times.
 */
#include "mux/mkvstream.h"

#include "common/qevassert.h"
#include "matroska/mkvids.h"
#include "mux/mkvcontext.h"

#include <climits>

namespace Plaitor {

// Track number 0 means none yet; WriteBlock asserts at least 1, so WriteTrackEntry or
// SetTrackNumber must come first.
MkvStream::MkvStream(MkvContext& context, HRESULT hrFormat) : m_context(context), m_trackNumber(0), m_hrFormat(hrFormat)
{
}

HRESULT MkvStream::Receive(IMediaSample* pSample)
{
    // Tested before the format, so with no file open even a refused track swallows samples with
    // success.
    if (!IsFileOpen())
        return S_OK;
    if (FAILED(m_hrFormat))
        return m_hrFormat;
    HRESULT hr = GetWriteError();
    if (FAILED(hr))
        return hr;
    BYTE* p = nullptr;
    LONG len = 0;
    hr = SampleData(pSample, p, len);
    if (FAILED(hr))
        return hr;
    hr = OnReceive(pSample, p, len);
    // Compared with S_OK, not tested by FAILED, so that S_FALSE also reaches the caller.
    if (hr != S_OK)
        return hr;
    return GetWriteError();
}

HRESULT MkvStream::SampleData(IMediaSample* pSample, BYTE*& p, LONG& len)
{
    if (!pSample)
        return E_POINTER;
    p = nullptr;
    const HRESULT hr = pSample->GetPointer(&p);
    // Success with a null pointer becomes an error too. A length of zero passes, so OnReceive has
    // to cope with it.
    if (FAILED(hr) || !p)
        return FAILED(hr) ? hr : E_POINTER;
    len = pSample->GetActualDataLength();
    return len < 0 ? E_INVALIDARG : S_OK;
}

void MkvStream::NoDataBefore(REFERENCE_TIME t)
{
    if (!IsFileOpen())
        return;
    if (SUCCEEDED(m_hrFormat))
        OnInputQuiet();
    // From 100 ns units to milliseconds, rounded down: 19999 gives 1, and negative times give 0.
    m_context.OnQuiet(this, t <= 0 ? 0 : t / 10000);
}

StreamEnd MkvStream::EndOfStream()
{
    // Must precede EndInput: the last input to end finishes the file, and frames drained after
    // that would come too late.
    if (IsFileOpen())
        OnDrain();
    return EndInput();
}

void MkvStream::Flush()
{
    if (IsFileOpen())
        OnDrain();
    FlushInput();
}

EbmlIO::File& MkvStream::GetFile()
{
    return m_context.GetFile();
}

bool MkvStream::IsFileOpen() const
{
    return m_context.IsOpen();
}

HRESULT MkvStream::GetWriteError() const
{
    return m_context.GetError();
}

void MkvStream::WriteTrackEntry(int tn)
{
    EbmlIO::File& f = GetFile();
    f.WriteID1(MkvId::TrackEntry);
    const EbmlIO::Master entry = f.BeginMaster(2);
    WriteTrackNumber(tn);
    WriteTrackUID();
    WriteTrackType();
    if (!m_default) {
        f.WriteID1(MkvId::FlagDefault);
        f.WriteSize1(1);
        f.Write1(0);
    }
    // A name from SetTrackInfo replaces the codec's own, so only one of the two is written.
    if (m_name.empty()) {
        WriteName();
    } else {
        f.WriteID2(MkvId::Name);
        f.WriteUTF8(m_name.c_str());
    }
    if (!m_language.empty()) {
        f.WriteID3(MkvId::Language);
        f.WriteString(m_language.c_str());
    }
    WriteCodecID();
    WriteCodecPrivate();
    WriteCodecName();
    WriteSettings();
    f.EndMaster(entry);
}

void MkvStream::WriteTrackNumber(int tn)
{
    const int tn_ = tn;
    QEV_ASSERT(tn_ > 0);
    // WriteBlock packs the number into the seven bits below the 0x80 size marker, hence the limit
    // of 127.
    QEV_ASSERT(tn_ < 128);
    m_trackNumber = tn;
    EbmlIO::File& f = GetFile();
    f.WriteID1(MkvId::TrackNumber);
    f.WriteSize1(1);
    f.Write1(static_cast<std::uint8_t>(tn));
}

void MkvStream::WriteTrackUID()
{
    EbmlIO::File& f = GetFile();
    f.WriteID2(MkvId::TrackUID);
    f.WriteSize1(8);
    f.Write8(m_context.NewUID());
}

void MkvStream::Frame::WriteBlock(EbmlIO::File& file, ULONG cluster_timecode_ms, std::uint32_t blockId, BYTE flags,
                                  ULONG extra)
{
    const int tn = m_stream.GetTrackNumber();
    QEV_ASSERT(tn >= 1 && tn <= 127);
    // Widened to signed before subtracting, because a frame may precede its cluster: 1000 - 1040
    // gives -40, stored as 0xFFD8, where ULONG arithmetic would wrap.
    const std::int64_t tc_ = std::int64_t(GetTimecode()) - std::int64_t(cluster_timecode_ms);
    QEV_ASSERT(tc_ >= SHRT_MIN);
    QEV_ASSERT(tc_ <= SHRT_MAX);
    const std::uint64_t n = GetSize();
    // The 9 is the block's id (1), its size (4) and its header (4). With n = 1000 and extra = 0,
    // block is 1004, group is 1009 and gs becomes 0x100003F1, whose leading 1 marks a four-byte
    // EBML size. The caller must then write exactly extra bytes.
    const std::uint64_t group = n + 9 + extra;
    const std::uint64_t block = n + 4;
    QEV_ASSERT(group <= EbmlIO::kMaxSize4);
    const std::uint16_t dt = static_cast<std::uint16_t>(static_cast<std::int16_t>(tc_));
    // BlockGroup id and 4-byte size, block id and 4-byte size, track number as a 1-byte size,
    // the 16-bit offset and the flags: one write instead of eleven small ones.
    const std::uint32_t gs = static_cast<std::uint32_t>(group | 0x10000000);
    const std::uint32_t bs = static_cast<std::uint32_t>(block | 0x10000000);
    // Only the low byte of blockId is kept, so it has to be a one-byte id.
    const BYTE hdr[14] = {BYTE(MkvId::BlockGroup), BYTE(gs >> 24), BYTE(gs >> 16), BYTE(gs >> 8), BYTE(gs),
                          BYTE(blockId),           BYTE(bs >> 24), BYTE(bs >> 16), BYTE(bs >> 8), BYTE(bs),
                          BYTE(0x80 | tn),         BYTE(dt >> 8),  BYTE(dt),       flags};
    file.Write(hdr, sizeof hdr);
    void (*release)(void*) = nullptr;
    void* context = nullptr;
    // On true the frame has lent its bytes along with a reference, which the file drops through
    // release.
    if (SharePayload(&release, &context))
        file.WriteShared(GetData(), static_cast<std::size_t>(n), release, context);
    else
        file.Write(GetData(), static_cast<std::size_t>(n));
}

// Frees frames never written, but does not call Detach; the context's plain pointer must be gone
// by then.
MkvStreamQueued::~MkvStreamQueued()
{
    ReleaseFrames();
}

void MkvStreamQueued::ReleaseFrames()
{
    while (!m_frames.empty()) {
        Frame* f = m_frames.front();
        m_frames.pop_front();
        // Release, not delete: the file may still hold a reference to the payload.
        f->Release();
    }
}

bool MkvStreamQueued::Wait()
{
    return m_context.WaitTrack(this);
}

void MkvStreamQueued::Attach()
{
    m_context.AddTrack(this);
}

void MkvStreamQueued::Detach()
{
    m_context.RemoveTrack(this);
}

StreamEnd MkvStreamQueued::EndInput()
{
    return m_context.EOSTrack(this);
}

void MkvStreamQueued::FlushInput()
{
    m_context.FlushTrack(this);
}

void SampleStamps::OnSample(std::int64_t begin, LONG length, IMediaSample* pSample)
{
    if (length <= 0 || !pSample)
        return;
    REFERENCE_TIME st = 0, et = 0;
    const HRESULT hr = pSample->GetTime(&st, &et);
    // A sample with a start but no stop time answers with a success code other than S_OK, so
    // SUCCEEDED keeps its stamp; et is unused.
    const bool timed = SUCCEEDED(hr) && st != 0x7FFFFFFFFFFFFFFF;
    // A stream that never yields a frame must not grow this without bound; the marks that go are
    // the oldest, which no frame still to come can begin in.
    if (m_marks.size() >= 65536)
        m_marks.erase(m_marks.begin(), m_marks.begin() + 32768);
    m_marks.push_back({begin, begin + length, timed, timed ? st : 0});
}

// With samples at [0, 2000) and [2000, 4000), a frame at 0 takes the first stamp, one at 1792 gets
// none because that stamp is spent, and one at 3584 takes the second with *pInto = 1584. On false
// the outputs stay untouched.
bool SampleStamps::Take(std::int64_t frameBegin, REFERENCE_TIME* pTime, std::int64_t* pInto, std::int64_t* pLength)
{
    // Marks passed here are gone for good, so an earlier offset asked for later finds nothing.
    while (!m_marks.empty() && m_marks.front().end <= frameBegin)
        m_marks.pop_front();
    if (m_marks.empty() || m_marks.front().begin > frameBegin || !m_marks.front().timed)
        return false;
    *pTime = m_marks.front().time;
    if (pInto)
        *pInto = frameBegin - m_marks.front().begin;
    if (pLength)
        *pLength = m_marks.front().end - m_marks.front().begin;
    m_marks.front().timed = false; // a later frame starting in the same sample has no stamp
    return true;
}

} // namespace Plaitor
