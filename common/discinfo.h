// What the disc's information files say, as the VOB set reader offers it to the program that
// runs it, and what the program tells the muxer in return. Both are extension interfaces queried
// from the filters' IUnknown; the program reaches them only through COM.
//
// IQevDiscInfo (Spindra): the titles of the disc (VIDEO_TS.IFO's title table, or the title set's
// own titles when that is not there), their chapters, sound and subpicture streams and the
// subpicture colours, read from VTS_tt_0.IFO or, when that is damaged, VTS_tt_0.BUP beside the
// loaded VOB. SelectTitle makes the reader serve one title's cells in play order as its byte
// stream; byte positions are positions in the stream the reader serves.
//
// IQevMuxInfo (Plaitor): the chapters, as byte positions of the input program stream, each
// track's language and name, and the subpicture colours. The muxer maps a chapter's position onto the output time line
// through the media times of the video samples (the demultiplexer stamps each sample with the
// stream position its PES packet began at).
#pragma once

#include "qev/dshow.h"

// The title index of GetPalette that means the title served (the selected one, else the loaded
// set's first).
inline constexpr ULONG QEV_DISC_SERVED = 0xFFFFFFFF;

// Stream kinds of QevDiscStream.
inline constexpr ULONG QEV_DISC_AUDIO = 0;
inline constexpr ULONG QEV_DISC_SUBPICTURE = 1;

struct QevDiscTitle {
    ULONG number;            // the disc's title number, from 1
    ULONG titleSet;          // the title set holding it
    REFERENCE_TIME duration; // the playback time its program chains give
    ULONG chapters;
    ULONG angles;
    ULONG audioStreams;       // entries of GetStream with QEV_DISC_AUDIO
    ULONG subpictureStreams;  // entries of GetStream with QEV_DISC_SUBPICTURE
};

struct QevDiscStream {
    ULONG kind;          // QEV_DISC_AUDIO or QEV_DISC_SUBPICTURE
    ULONG number;        // the stream as the disc numbers it, from 1
    ULONG streamId;      // the program-stream key its packets carry: 0xBD00 | substream, or 0xC0 + n
    WCHAR language[4];   // ISO 639-2 ("eng"), "und" when the disc gives none
    WCHAR code[3];       // the disc's own two-letter code, empty when none
    WCHAR format[16];    // "AC-3", "DTS", "LPCM", "MPEG-1", "MPEG-2"; empty for subpictures
    ULONG channels;      // audio only
    ULONG sampleRate;    // audio only, Hz
    WCHAR name[64];      // a track name from the attributes ("AC-3 5.1", "Director's comments")
};

// {670B5A17-7C66-4684-A7B7-20F134026B2B}
inline constexpr IID IID_IQevDiscInfo = {0x670B5A17, 0x7C66, 0x4684, {0xA7, 0xB7, 0x20, 0xF1, 0x34, 0x02, 0x6B, 0x2B}};

struct IQevDiscInfo : IUnknown {
    // S_OK when an information file was read (S_FALSE when only the backup could be read), or
    // the reason none was: the loaded set has no usable IFO or BUP beside it.
    STDMETHOD(GetIfoState)() = 0;
    STDMETHOD(GetTitleCount)(ULONG* pCount) = 0;
    // index: 0 .. count - 1, in the disc's order.
    STDMETHOD(GetTitle)(ULONG index, QevDiscTitle* pTitle) = 0;
    STDMETHOD(GetStream)(ULONG index, ULONG kind, ULONG stream, QevDiscStream* pStream) = 0;
    // The 16 subpicture colours of the title's first program chain as 0x00RRGGBB, converted
    // from the disc's Y, Cr, Cb as a player shows them (studio-range BT.601); pYCrCb (may be
    // null) gets them as stored, 0x00YYCrCb. index QEV_DISC_SERVED: the title served. This is
    // what a VobSub track's "palette:" line is made of.
    STDMETHOD(GetPalette)(ULONG index, DWORD* pRgb, DWORD* pYCrCb) = 0;
    // Serves the title with this number (1-based, as GetTitle's number) from now on. Before any
    // reading; E_INVALIDARG for a title the disc does not have, VFW_E_NOT_FOUND for a title of
    // another title set than the loaded one, VFW_E_WRONG_STATE once connected.
    STDMETHOD(SelectTitle)(ULONG number) = 0;
    // The chapters of what is served: byte positions of their first cells in the served stream,
    // increasing. With no title selected, the chapters of every title of the loaded set in the
    // order their cells lie in the set. *pCount gets the number; pPositions (may be null) gets up
    // to max of them.
    STDMETHOD(GetChapters)(ULONG max, LONGLONG* pPositions, ULONG* pCount) = 0;
    // The stream with this program-stream key in what is served (see QevDiscStream::streamId);
    // VFW_E_NOT_FOUND when the disc says nothing of it. With no title selected, the first title
    // of the loaded set decides.
    STDMETHOD(FindStream)(ULONG streamId, QevDiscStream* pStream) = 0;

protected:
    ~IQevDiscInfo() = default;
};

// {2D236A6A-8755-491B-8FEE-A1C2F4D5C87A}
inline constexpr IID IID_IQevMuxInfo = {0x2D236A6A, 0x8755, 0x491B, {0x8F, 0xEE, 0xA1, 0xC2, 0xF4, 0xD5, 0xC8, 0x7A}};

struct IQevMuxInfo : IUnknown {
    // Before the file begins (while stopped): the chapter starts as byte positions of the input
    // program stream, increasing. The file gets one ChapterAtom per position that some video
    // frame begins at or after.
    STDMETHOD(SetChapters)(ULONG count, const LONGLONG* pPositions) = 0;
    // Before the file begins: the language (ISO 639-2) and name (may be null: the codec's own)
    // of the track fed by the named input pin ("video" or "audio").
    STDMETHOD(SetTrackInfo)(LPCWSTR pin, LPCWSTR language, LPCWSTR name) = 0;
    // Before the file begins: the 16 subpicture colours as 0x00RRGGBB (IQevDiscInfo::GetPalette),
    // the palette of every subpicture track; null forgets them. Without them the tracks get a
    // neutral grey ramp.
    STDMETHOD(SetPalette)(const DWORD* pRgb16) = 0;

protected:
    ~IQevMuxInfo() = default;
};
