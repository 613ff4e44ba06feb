// The one place that maps a connection's media type onto the muxer stream that makes its track:
// which kind of input takes the type, whether its format can make a track, and the stream
// object itself. A new codec is one more line in MakeStream.
#pragma once

#include "qev/dshow.h"

namespace Plaitor {

class MkvContext;
class MkvStream;

// The media subtype of VP8 video, the FourCC "VP80"; built when the module loads.
extern const GUID MEDIASUBTYPE_VP80;

enum class TrackKind { None, Video, Sound, Subtitle };

// What a connection of type mt makes. Returns S_OK when a stream of `kind` can be made of it,
// VFW_E_TYPE_NOT_ACCEPTED when its kind is known but its format cannot make a track, S_FALSE
// (kind None) for a type the muxer does not take. With ctx given and S_OK, *ppStream receives a
// new stream on ctx (null when out of memory, with E_OUTOFMEMORY).
HRESULT MakeStream(const AM_MEDIA_TYPE& mt, MkvContext* ctx, TrackKind* kind, MkvStream** ppStream);

// The kind of input mt is for (None: no input takes it), whatever its format.
TrackKind KindOfType(const AM_MEDIA_TYPE& mt);

// The types the inputs of a kind offer and the module registers for them.
struct PinTypes {
    const REGPINTYPES* types;
    UINT count;
};
PinTypes TypesOf(TrackKind kind);

} // namespace Plaitor
