/*
 * Holds what the video tracks share: their own copy of the media type, the frame queues and the
 * track type. End, flush, wait and attach calls pass straight to the context's video side. Frames
 * still queued at destruction are released.
 */
#include "mux/mkvstreamvideo.h"

#include "matroska/mkvids.h"
#include "mux/mkvcontext.h"

namespace Plaitor {

MkvStreamVideo::MkvStreamVideo(MkvContext& context, const AM_MEDIA_TYPE& mt, HRESULT hrType)
    : MkvStream(context, hrType), m_mt(mt)
{
    // A deep copy: the connection's type may go before this stream does.
    if (mt.pbFormat && mt.cbFormat > 0)
        m_format.assign(mt.pbFormat, mt.pbFormat + mt.cbFormat);
    // The member-wise copy still points at the caller's format block, so it is redirected to
    // m_format; pUnk is cleared because no reference was taken.
    m_mt.pbFormat = m_format.empty() ? nullptr : m_format.data();
    m_mt.cbFormat = static_cast<ULONG>(m_format.size());
    m_mt.pUnk = nullptr;
}

MkvStreamVideo::~MkvStreamVideo()
{
    ReleaseFrames();
}

void MkvStreamVideo::ReleaseFrames()
{
    // These pointers refer to frames m_vframes owns, so they go before the frames are released.
    m_rframes.clear();
    while (!m_vframes.empty()) {
        VideoFrame* f = m_vframes.front();
        m_vframes.pop_front();
        f->Release();
    }
}

StreamEnd MkvStreamVideo::EndInput()
{
    return m_context.EOSVideo();
}

void MkvStreamVideo::FlushInput()
{
    m_context.FlushVideo();
}

bool MkvStreamVideo::Wait()
{
    return m_context.WaitVideo();
}

void MkvStreamVideo::Attach()
{
    m_context.SetVideo(this);
}

void MkvStreamVideo::Detach()
{
    m_context.SetVideo(nullptr);
}

void MkvStreamVideo::WriteTrackType()
{
    EbmlIO::File& f = GetFile();
    f.WriteID1(MkvId::TrackType);
    f.WriteSize1(1);
    f.Write1(1);
}

void MkvStreamVideo::VideoFrame::Write(EbmlIO::File& file, ULONG cluster_timecode_ms)
{
    WriteBlock(file, cluster_timecode_ms, MkvId::SimpleBlock, IsKey() ? 0x80 : 0x00, 0);
}

} // namespace Plaitor
