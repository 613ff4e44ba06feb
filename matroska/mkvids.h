// The Matroska element identifiers this system writes or reads, named as Matroska names them
// and valued as it lists them: the whole byte pattern of the identifier, length-marker bit
// included (the first set bit of the first byte gives the length, 1 to 4 bytes). The writer
// writes these values as they stand; the parser reads an identifier with its marker cleared
// and compares WithoutMarker of these. Header-only, with no dependency on either side.
#pragma once

#include <cstdint>

namespace MkvId {

// EBML header
constexpr std::uint32_t EBML = 0x1A45DFA3;
constexpr std::uint32_t EBMLVersion = 0x4286;
constexpr std::uint32_t EBMLReadVersion = 0x42F7;
constexpr std::uint32_t EBMLMaxIDLength = 0x42F2;
constexpr std::uint32_t EBMLMaxSizeLength = 0x42F3;
constexpr std::uint32_t DocType = 0x4282;
constexpr std::uint32_t DocTypeVersion = 0x4287;
constexpr std::uint32_t DocTypeReadVersion = 0x4285;

// Segment and its index
constexpr std::uint32_t Segment = 0x18538067;
constexpr std::uint32_t SeekHead = 0x114D9B74;
constexpr std::uint32_t Seek = 0x4DBB;
constexpr std::uint32_t SeekID = 0x53AB;
constexpr std::uint32_t SeekPosition = 0x53AC;

// Segment information
constexpr std::uint32_t Info = 0x1549A966;
constexpr std::uint32_t TimecodeScale = 0x2AD7B1;
constexpr std::uint32_t Duration = 0x4489;

// Tracks
constexpr std::uint32_t Tracks = 0x1654AE6B;
constexpr std::uint32_t TrackEntry = 0xAE;
constexpr std::uint32_t TrackNumber = 0xD7;
constexpr std::uint32_t TrackUID = 0x73C5;
constexpr std::uint32_t TrackType = 0x83;
constexpr std::uint32_t DefaultDuration = 0x23E383;
constexpr std::uint32_t Name = 0x536E;
constexpr std::uint32_t CodecID = 0x86;
constexpr std::uint32_t CodecPrivate = 0x63A2;
constexpr std::uint32_t CodecName = 0x258688;
constexpr std::uint32_t Video = 0xE0;
constexpr std::uint32_t PixelWidth = 0xB0;
constexpr std::uint32_t PixelHeight = 0xBA;
constexpr std::uint32_t DisplayWidth = 0x54B0;
constexpr std::uint32_t DisplayHeight = 0x54BA;
constexpr std::uint32_t FrameRate = 0x2383E3;
constexpr std::uint32_t Audio = 0xE1;
constexpr std::uint32_t SamplingFrequency = 0xB5;
constexpr std::uint32_t Channels = 0x9F;
constexpr std::uint32_t BitDepth = 0x6264;
constexpr std::uint32_t ContentEncodings = 0x6D80;
constexpr std::uint32_t ContentEncoding = 0x6240;
constexpr std::uint32_t ContentEncodingOrder = 0x5031;
constexpr std::uint32_t ContentEncodingScope = 0x5032;
constexpr std::uint32_t ContentEncodingType = 0x5033;
constexpr std::uint32_t ContentCompression = 0x5034;
constexpr std::uint32_t ContentCompAlgo = 0x4254;
constexpr std::uint32_t ContentCompSettings = 0x4255;
constexpr std::uint32_t Language = 0x22B59C;
constexpr std::uint32_t FlagDefault = 0x88;

// Clusters and blocks
constexpr std::uint32_t Cluster = 0x1F43B675;
constexpr std::uint32_t Timecode = 0xE7;
constexpr std::uint32_t BlockGroup = 0xA0;
constexpr std::uint32_t Block = 0xA1;
constexpr std::uint32_t SimpleBlock = 0xA3;
constexpr std::uint32_t ReferenceBlock = 0xFB;
constexpr std::uint32_t BlockDuration = 0x9B;

// Cues
constexpr std::uint32_t Cues = 0x1C53BB6B;
constexpr std::uint32_t CuePoint = 0xBB;
constexpr std::uint32_t CueTime = 0xB3;
constexpr std::uint32_t CueTrackPositions = 0xB7;
constexpr std::uint32_t CueTrack = 0xF7;
constexpr std::uint32_t CueClusterPosition = 0xF1;
constexpr std::uint32_t CueBlockNumber = 0x5378;

// Chapters
constexpr std::uint32_t Chapters = 0x1043A770;
constexpr std::uint32_t EditionEntry = 0x45B9;
constexpr std::uint32_t EditionUID = 0x45BC;
constexpr std::uint32_t ChapterAtom = 0xB6;
constexpr std::uint32_t ChapterUID = 0x73C4;
constexpr std::uint32_t ChapterTimeStart = 0x91;
constexpr std::uint32_t ChapterTimeEnd = 0x92;
constexpr std::uint32_t ChapterDisplay = 0x80;
constexpr std::uint32_t ChapString = 0x85;
constexpr std::uint32_t ChapLanguage = 0x437C;

// Padding
constexpr std::uint32_t Void = 0xEC;

// Top-level elements the reader steps over
constexpr std::uint32_t Tags = 0x1254C367;
constexpr std::uint32_t Attachments = 0x1941A469;

// The length in bytes an identifier's marker gives (1 to 4), 0 when it is no identifier: the
// marker of length n is bit 7n, the highest set bit; the all-ones value of a length is reserved.
constexpr int Length(std::uint32_t id)
{
    for (int n = 1; n <= 4; ++n) {
        const std::uint32_t marker = std::uint32_t(1) << (7 * n);
        if (id >= marker && id < 2 * marker)
            return id == 2 * marker - 1 ? 0 : n;
    }
    return 0;
}

// The identifier as the parser compares it: the length-marker bit cleared.
constexpr std::uint32_t WithoutMarker(std::uint32_t id)
{
    const int n = Length(id);
    return n == 0 ? id : id & ~(std::uint32_t(1) << (7 * n));
}

namespace Detail {
// Every identifier above, for the check below.
// clang-format off
constexpr std::uint32_t kAll[] = {
    EBML, EBMLVersion, EBMLReadVersion, EBMLMaxIDLength, EBMLMaxSizeLength, DocType, DocTypeVersion,
    DocTypeReadVersion,
    Segment, SeekHead, Seek, SeekID, SeekPosition,
    Info, TimecodeScale, Duration,
    Tracks, TrackEntry, TrackNumber, TrackUID, TrackType, DefaultDuration, Name, CodecID, CodecPrivate,
    CodecName, Video, PixelWidth, PixelHeight, DisplayWidth, DisplayHeight, FrameRate, Audio,
    SamplingFrequency, Channels, Language, BitDepth, FlagDefault, ContentEncodings, ContentEncoding, ContentEncodingOrder,
    ContentEncodingScope, ContentEncodingType, ContentCompression, ContentCompAlgo, ContentCompSettings,
    Cluster, Timecode, BlockGroup, Block, SimpleBlock, ReferenceBlock, BlockDuration,
    Cues, CuePoint, CueTime, CueTrackPositions, CueTrack, CueClusterPosition, CueBlockNumber,
    Chapters, EditionEntry, EditionUID, ChapterAtom, ChapterUID, ChapterTimeStart, ChapterTimeEnd,
    ChapterDisplay, ChapString, ChapLanguage, Void, Tags, Attachments};
// clang-format on

constexpr bool AllValidAndDistinct()
{
    for (std::uint32_t a : kAll) {
        if (Length(a) == 0)
            return false;
        int same = 0;
        for (std::uint32_t b : kAll)
            same += WithoutMarker(a) == WithoutMarker(b) ? 1 : 0;
        if (same != 1)
            return false;
    }
    return true;
}
} // namespace Detail

// A digit lost or added in the table changes an identifier's marker or collides with another.
static_assert(Detail::AllValidAndDistinct());

} // namespace MkvId
