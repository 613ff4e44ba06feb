/*
 * Turns an IAsyncReader into an open Matroska segment, then its tracks into streams, and words the
 * notes for tracks that get none. The EBML header is read first, and the position variable it was
 * given is passed on to the segment open. Stream creation collects the refused tracks as a list of
 * number, codec and reason, which the two note functions turn into text. No state is kept between
 * calls.
 */
#include "mkvread/segmentopen.h"

#include <algorithm>

#include "parser/mkvparserstreamaudio.h"
#include "parser/mkvparserstreamsubtitle.h"
#include "parser/mkvparserstreamvideo.h"

namespace Qev {

HRESULT MkvLoadResult(long long r, HRESULT hrMore)
{
    // The negative value is an HRESULT widened to 64 bits, so the cast loses nothing: -2147467259
    // becomes 0x80004005, E_FAIL.
    if (r < 0)
        return static_cast<HRESULT>(r);
    return r == 0 ? S_OK : hrMore;
}

HRESULT OpenMkvSegment(IAsyncReader* pReader, HRESULT hrMore, MkvParser::Segment*& pSegment)
{
    pSegment = nullptr;
    MkvParser::EbmlHeader header;
    long long pos = 0;
    // hrMore has to be a failure code, or a header cut short would pass the FAILED test below.
    HRESULT hr = MkvLoadResult(header.Read(pReader, pos), hrMore);
    if (FAILED(hr))
        return hr;
    if (!header.IsAcceptable())
        return VFW_E_INVALID_FILE_FORMAT;
    MkvParser::Segment* p = nullptr;
    hr = MkvLoadResult(MkvParser::Segment::Open(pReader, pos, p), hrMore);
    if (FAILED(hr)) {
        // Open may have set p before failing; deleting null is harmless. The caller's pointer is
        // assigned only on success.
        delete p;
        return hr;
    }
    pSegment = p;
    return S_OK;
}

std::vector<MkvParser::DeclinedTrack> CreateTrackStreams(const MkvParser::Tracks& tracks,
                                                        const std::function<void(MkvParser::Stream*)>& add)
{
    std::vector<MkvParser::DeclinedTrack> declined = tracks.GetDeclined();
    auto decline = [&](const MkvParser::Track* pTrack, const char* reason) {
        declined.push_back({pTrack->GetInfo().number, pTrack->GetInfo().codecId, reason});
    };
    for (auto* pTrack : tracks.GetVideoTracks()) {
        // Refusal is asked for a reason only once Create has returned null.
        if (auto* pStream = MkvParser::VideoStream::Create(pTrack))
            add(pStream);
        else
            decline(pTrack, MkvParser::VideoStream::Refusal(pTrack));
    }
    for (auto* pTrack : tracks.GetAudioTracks()) {
        if (auto* pStream = MkvParser::AudioStream::Create(pTrack))
            add(pStream);
        else
            decline(pTrack, MkvParser::AudioStream::Refusal(pTrack));
    }
    for (auto* pTrack : tracks.GetSubtitleTracks()) {
        if (auto* pStream = MkvParser::SubtitleStream::Create(pTrack))
            add(pStream);
        else
            decline(pTrack, MkvParser::SubtitleStream::Refusal(pTrack));
    }
    // Entries sharing a number keep their order here: the parser's own first, then video, audio
    // and subtitle.
    std::stable_sort(declined.begin(), declined.end(),
                     [](const MkvParser::DeclinedTrack& a, const MkvParser::DeclinedTrack& b) {
                         return a.number < b.number;
                     });
    return declined;
}

namespace {

// Codec identifiers are ASCII; anything else a file holds is shown as '?'.
std::wstring Printable(const std::string& s)
{
    std::wstring out;
    for (unsigned char c : s)
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<wchar_t>(c) : L'?');
    return out;
}

std::wstring CodecText(const MkvParser::DeclinedTrack& track)
{
    return track.codecId.empty() ? L"no codec ID" : Printable(track.codecId);
}

} // namespace

std::wstring DeclinedTrackNote(const MkvParser::DeclinedTrack& track)
{
    std::wstring text = L"Track ";
    // A number of 0 or below is shown as "?".
    text += track.number > 0 ? std::to_wstring(track.number) : L"?";
    text += L" (" + CodecText(track) + L") " + Printable(track.reason) + L"; it is left out.";
    return text;
}

std::wstring NoPlayableTrackNote(const std::vector<MkvParser::DeclinedTrack>& declined)
{
    std::wstring text = L"No track of the file can be played";
    if (declined.empty())
        return text + L".";
    text += L"; its codecs: ";
    // Repeated codecs are not merged: two declined A_AAC tracks give "A_AAC, A_AAC".
    for (size_t i = 0; i < declined.size(); ++i)
        text += (i ? L", " : L"") + CodecText(declined[i]);
    return text + L".";
}

} // namespace Qev
