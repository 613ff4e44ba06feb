#include "mkvread/segmentopen.h"

#include "parser/mkvparserstreamaudio.h"
#include "parser/mkvparserstreamvideo.h"

namespace Qev {

HRESULT MkvLoadResult(long long r, HRESULT hrMore)
{
    if (r < 0)
        return static_cast<HRESULT>(r);
    return r == 0 ? S_OK : hrMore;
}

HRESULT OpenMkvSegment(IAsyncReader* pReader, HRESULT hrMore, MkvParser::Segment*& pSegment)
{
    pSegment = nullptr;
    MkvParser::EbmlHeader header;
    long long pos = 0;
    HRESULT hr = MkvLoadResult(header.Read(pReader, pos), hrMore);
    if (FAILED(hr))
        return hr;
    if (!header.IsAcceptable())
        return VFW_E_INVALID_FILE_FORMAT;
    MkvParser::Segment* p = nullptr;
    hr = MkvLoadResult(MkvParser::Segment::Open(pReader, pos, p), hrMore);
    if (FAILED(hr)) {
        delete p;
        return hr;
    }
    pSegment = p;
    return S_OK;
}

void CreateTrackStreams(const MkvParser::Tracks& tracks, const std::function<void(MkvParser::Stream*)>& add)
{
    for (auto* pTrack : tracks.GetVideoTracks())
        if (auto* pStream = MkvParser::VideoStream::Create(pTrack))
            add(pStream);
    for (auto* pTrack : tracks.GetAudioTracks())
        if (auto* pStream = MkvParser::AudioStream::Create(pTrack))
            add(pStream);
}

} // namespace Qev
