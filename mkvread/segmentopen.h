// Opening a Matroska segment and making its track streams: the steps the two reading filters,
// the splitter (Riftel) and the source filter (Fontar), take alike. What each filter loads of the
// segment afterwards, and how it treats missing Tracks or Info, stays its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "parser/mkvparser.h"
#include "parser/mkvparserstream.h"
#include "qev/dshow.h"

namespace Qev {

// A parser load result as an HRESULT: a negative result is the failure itself, 0 is S_OK, and a
// positive one (the reader does not hold enough bytes) is hrMore, which the filter chooses: data
// still to come for a stream that grows, a damaged file for one that is complete.
HRESULT MkvLoadResult(long long r, HRESULT hrMore);

// Reads the EBML header at the start of the stream, refuses one this parser cannot read
// (VFW_E_INVALID_FILE_FORMAT) and opens the segment that follows it. On failure pSegment is null.
HRESULT OpenMkvSegment(IAsyncReader* pReader, HRESULT hrMore, MkvParser::Segment*& pSegment);

// Makes one stream per supported video track, then per supported audio track, then per
// supported subtitle track, each group in ascending track number, and hands each to add, which owns it from then on. Returns the tracks
// that get none, in ascending track number: entries the parser dropped (other kinds, damaged
// entries) and tracks whose codec or settings the stream classes do not take.
std::vector<MkvParser::DeclinedTrack> CreateTrackStreams(const MkvParser::Tracks& tracks,
                                                        const std::function<void(MkvParser::Stream*)>& add);

// The line a reading filter reports for a declined track:
// "Track 2 (A_OPUS) is not supported; it is left out."
std::wstring DeclinedTrackNote(const MkvParser::DeclinedTrack& track);
// The line for a file of which no track can be played, listing the codecs of its tracks:
// "No track of the file can be played; its codecs: V_MPEG4/ISO/AVC, A_AAC."
std::wstring NoPlayableTrackNote(const std::vector<MkvParser::DeclinedTrack>& declined);

} // namespace Qev
