// Opening a Matroska segment and making its track streams: the steps the two reading filters,
// the splitter (Riftel) and the source filter (Fontar), take alike. Templates over the parser's
// classes, so the framework library needs nothing of the parser. What each filter loads of the
// segment afterwards, and how it treats missing Tracks or Info, stays its own.
#pragma once

#include "qev/dshow.h"

namespace Qev {

// A parser load result as an HRESULT: a negative result is the failure itself, 0 is S_OK, and a
// positive one (the reader does not hold enough bytes) is hrMore, which the filter chooses: data
// still to come for a stream that grows, a damaged file for one that is complete.
inline HRESULT MkvLoadResult(long long r, HRESULT hrMore)
{
    if (r < 0)
        return static_cast<HRESULT>(r);
    return r == 0 ? S_OK : hrMore;
}

// Reads the EBML header at the start of the stream, refuses one this parser cannot read
// (VFW_E_INVALID_FILE_FORMAT) and opens the segment that follows it. On failure pSegment is null.
template <class EbmlHeader, class Segment>
HRESULT OpenMkvSegment(IAsyncReader* pReader, HRESULT hrMore, Segment*& pSegment)
{
    pSegment = nullptr;
    EbmlHeader header;
    long long pos = 0;
    HRESULT hr = MkvLoadResult(header.Read(pReader, pos), hrMore);
    if (FAILED(hr))
        return hr;
    if (!header.IsAcceptable())
        return VFW_E_INVALID_FILE_FORMAT;
    Segment* p = nullptr;
    hr = MkvLoadResult(Segment::Open(pReader, pos, p), hrMore);
    if (FAILED(hr)) {
        delete p;
        return hr;
    }
    pSegment = p;
    return S_OK;
}

// Makes one stream per supported video track, then per supported audio track, each group in
// ascending track number, and hands each to add, which owns it from then on. Tracks of other
// kinds and codecs the stream classes do not take get none.
template <class VideoStream, class AudioStream, class Tracks, class Add>
void CreateTrackStreams(const Tracks& tracks, Add add)
{
    for (auto* pTrack : tracks.GetVideoTracks())
        if (auto* pStream = VideoStream::Create(pTrack))
            add(pStream);
    for (auto* pTrack : tracks.GetAudioTracks())
        if (auto* pStream = AudioStream::Create(pTrack))
            add(pStream);
}

} // namespace Qev
