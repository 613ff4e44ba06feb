// Elementary-stream probes of the MPEG-2 Demultiplexer: while its input connects, each stream's
// first payload bytes are collected until its header is found, and the header becomes the media
// type of the stream's output pin. Pure code: the media type is returned as plain values and the
// filter turns it into an AM_MEDIA_TYPE.
//
//   video (MPEG-1/2)  MEDIATYPE_Video / MEDIASUBTYPE_MPEG2_VIDEO / FORMAT_MPEG2Video, an
//                     MPEG2VIDEOINFO holding the sequence header and the extensions after it
//   AC-3              MEDIATYPE_Audio / MEDIASUBTYPE_DOLBY_AC3 / 18-byte WAVEFORMATEX
//   MPEG audio        MEDIASUBTYPE_MPEG1AudioPayload, MEDIASUBTYPE_MPEG2_AUDIO or MEDIASUBTYPE_MP3;
//                     an MPEG1WAVEFORMAT (WAVEFORMATEX and 22 bytes) whose fwHeadLayer names the layer
//   DTS               MEDIASUBTYPE_DTS (WAVE_FORMAT_DVD_DTS)
//   LPCM              MEDIASUBTYPE_DVD_LPCM_AUDIO (PCM WAVEFORMATEX from the substream header)
//   subpicture        MEDIATYPE_DVD_ENCRYPTED_PACK / MEDIASUBTYPE_DVD_SUBPICTURE, no format; not a
//                     video major type, so that "the first video pin" of a graph builder is never
//                     a subpicture stream.
#pragma once

#include <cstdint>
#include <vector>

#include "dshow/psparser.h"
#include "qev/dshow.h"

namespace QevPlatform {

enum class ProbeResult { Found, NeedMore, NotFound };

struct MpegVideoHeader {
    bool mpeg2 = false;
    LONG width = 0;
    LONG height = 0;
    DWORD aspectX = 0; // picture aspect ratio, reduced
    DWORD aspectY = 0;
    REFERENCE_TIME avgTimePerFrame = 0;
    DWORD bitRate = 0;             // bits per second; 0 when the header gives none
    DWORD profile = 0;             // AM_MPEG2Profile_* numbering (0 for MPEG-1)
    DWORD level = 0;               // AM_MPEG2Level_* numbering
    std::vector<uint8_t> sequence; // sequence header and the extensions that follow it
};

// Finds the first complete sequence header in data. NeedMore while the header or the start code
// after its extensions (which shows where they end) is not yet in the data.
ProbeResult ParseMpegVideoSequence(const uint8_t* data, size_t size, MpegVideoHeader* header);

struct AudioHeader {
    WORD formatTag = 0;
    WORD channels = 0;
    DWORD sampleRate = 0;
    DWORD bytesPerSecond = 0;
    WORD blockAlign = 0;
    WORD bitsPerSample = 0;
    GUID subtype = GUID_NULL;
    WORD mpegLayer = 0; // MPEG audio: 1 to 3
};

// Audio frame headers. Each looks for a frame whose header is valid and, when the data holds it,
// confirms it with the sync word of the following frame; with final set (no more data will come)
// an unconfirmed frame is accepted.
ProbeResult ParseAc3Header(const uint8_t* data, size_t size, bool final, AudioHeader* header);
ProbeResult ParseMpegAudioHeader(const uint8_t* data, size_t size, bool final, AudioHeader* header);
ProbeResult ParseDtsHeader(const uint8_t* data, size_t size, bool final, AudioHeader* header);
// LPCM keeps its sample format in the 7-byte DVD substream header.
ProbeResult ParseLpcmHeader(const uint8_t* substreamHeader, size_t size, AudioHeader* header);

// A media type as plain values.
struct PsMediaType {
    GUID majortype = GUID_NULL;
    GUID subtype = GUID_NULL;
    GUID formattype = GUID_NULL;
    BOOL bTemporalCompression = FALSE;
    std::vector<uint8_t> format;
};

PsMediaType MakeVideoMediaType(const MpegVideoHeader& header);
PsMediaType MakeAudioMediaType(const AudioHeader& header);
PsMediaType MakeSubpictureMediaType();

// Collects one stream's first payloads until its header is known.
class PsStreamProbe {
public:
    // A stream whose header is not found in this many payload bytes gets no pin.
    static constexpr size_t kMaxProbeBytes = 1 << 20;

    PsStreamProbe(uint32_t key, PsStreamKind kind) : m_key(key), m_kind(kind) {}

    void Feed(const PsPacket& packet);
    // No more data will come: accept what is plausible, give up on the rest.
    void Finish();

    uint32_t Key() const { return m_key; }
    PsStreamKind Kind() const { return m_kind; }
    bool Ready() const { return m_state == State::Ready; }
    bool Failed() const { return m_state == State::Failed; }
    const PsMediaType& MediaType() const { return m_mt; }

private:
    enum class State { Collecting, Ready, Failed };
    void Evaluate(bool final);

    uint32_t m_key;
    PsStreamKind m_kind;
    State m_state = State::Collecting;
    std::vector<uint8_t> m_bytes;
    PsMediaType m_mt;
};

} // namespace QevPlatform
