// Extensions of the platform layer beyond the DirectShow interfaces: what the platform offers
// its tests, benchmarks and in-process users (the moniker details the mapper hands out, the
// presentation stand-in's counters, a file stream over a plain file).
#pragma once

#include "qev/dshow.h"

namespace QevPlatform {

// An IStream over a plain file, created (or truncated) at once, with the same buffering and
// error rules as the File Writer's stream: random access, read-back of what was written,
// SetSize, every write error returned from the call that met it or the next one.
HRESULT CreateFileStream(LPCWSTR path, IStream** ppStream);

} // namespace QevPlatform

// ---------------------------------------------------------------------------------------------
// Filter monikers: what IFilterMapper2::EnumMatchingFilters returns. IMoniker::BindToObject
// creates the filter; this interface, queried from the same moniker, tells what it names.

inline constexpr IID IID_IQevFilterMoniker = {
    0xC5E7EA8A, 0x18D6, 0x4BCC, {0x8C, 0x1A, 0xFF, 0xCA, 0x1B, 0x87, 0xA2, 0xAF}};

struct IQevFilterMoniker : IUnknown {
    // The registered friendly name in task memory (free it with CoTaskMemFree).
    STDMETHOD(GetFriendlyName)(LPWSTR* ppName) = 0;
    STDMETHOD(GetClassID)(CLSID* pClsid) = 0;
    STDMETHOD(GetMerit)(DWORD* pMerit) = 0;

protected:
    ~IQevFilterMoniker() = default;
};

// ---------------------------------------------------------------------------------------------
// The presentation stand-in: the platform's renderer for any media type (normal merit), which
// IGraphBuilder::Render uses when no better renderer is registered. It presents nothing; it
// holds each sample until its time on the graph's clock (no clock: at once), sends EC_COMPLETE
// after EndOfStream, and counts what it received. With QEV_PRESENT_LOG naming a file, every
// stand-in appends one line per sample it receives and one per end of stream, fields separated by
// one tab (pin names may hold spaces):
//   <pin>  sample  <start|->  <stop|->  sync=<0|1>  discont=<0|1>  size=<bytes>  crc=<8 hex digits>
//   <pin>  eos
// <pin> is the name of the upstream pin connected to the stand-in, which tells the streams of a
// graph apart; times are REFERENCE_TIME values in decimal, "-" where the sample carries none; the
// CRC-32 (reflected polynomial 0xEDB88320, as zlib's) is over the sample's actual data.

inline constexpr CLSID CLSID_QevPresenter = {
    0x634B173A, 0x5169, 0x48DA, {0x90, 0xB3, 0x99, 0x89, 0xAD, 0x78, 0x70, 0xE1}};
inline constexpr IID IID_IQevPresenter = {0xD1A845E1, 0xC3E4, 0x457B, {0x98, 0xE3, 0x40, 0x27, 0x14, 0xEC, 0xD5, 0x40}};

struct QevPresenterCounts {
    LONGLONG samples;          // samples received and presented since the filter was created
    LONGLONG bytes;            // their actual data lengths, summed
    LONGLONG endOfStreams;     // EndOfStream calls received
    BOOL haveTimes;            // FALSE until a sample with a start time came
    REFERENCE_TIME firstStart; // start time of the first timed sample
    REFERENCE_TIME lastStart;  // start time of the last timed sample
    REFERENCE_TIME lastStop;   // its stop time
};

struct IQevPresenter : IUnknown {
    STDMETHOD(GetCounts)(QevPresenterCounts* pCounts) = 0;
    // The CRC-32 of every byte presented, in order, as if one stream; kept only after
    // EnableDataCrc(TRUE) (it costs a pass over the data), else GetDataCrc gives E_UNEXPECTED.
    STDMETHOD(EnableDataCrc)(BOOL bEnable) = 0;
    STDMETHOD(GetDataCrc)(DWORD* pCrc) = 0;

protected:
    ~IQevPresenter() = default;
};

// ---------------------------------------------------------------------------------------------
// Notes a filter keeps for the program that runs it: things met during a run that the user should
// know but that did not stop it (a stretch of input without program-stream data, time stamps that
// jumped and were closed up, frames lost to damage). The filter records them as it meets them;
// the program asks every filter of its graph after the graph has stopped (a muxer may still note
// something while it finishes its file in Stop) and prints them after its progress line. A
// filter offers this interface from its IUnknown; one without notes need not offer it.

inline constexpr IID IID_IQevNotes = {0xFE643581, 0x7B44, 0x493D, {0xAD, 0x63, 0x42, 0x92, 0x3E, 0x8D, 0x63, 0xF5}};

// The time of a note that belongs to no place in the output.
inline constexpr REFERENCE_TIME QEV_NOTE_NO_TIME = -1;

struct IQevNotes : IUnknown {
    // The note at index (0 is the first the filter made in its life: a program runs its graph
    // once): *pTime is the output time where it happened (QEV_NOTE_NO_TIME for none), *ppText
    // one line of text without a line end, in task memory (free it with CoTaskMemFree).
    // S_FALSE with a null text past the last.
    STDMETHOD(GetNote)(ULONG index, REFERENCE_TIME* pTime, LPWSTR* ppText) = 0;

protected:
    ~IQevNotes() = default;
};

// ---------------------------------------------------------------------------------------------
// Playback filters: decoders over libavcodec and renderers over SDL2, in a module of their own
// (libqevplayback.so, beside the platform library) that is loaded only when IGraphBuilder::Render
// needs one, so programs that only convert never load those libraries.
//
//   Video Decoder   in: MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO (MPEG-1 and MPEG-2) or the
//                   FourCC subtype "VP80"; out: MEDIASUBTYPE_I420 with a VIDEOINFOHEADER2 giving
//                   the picture size and its display aspect ratio.
//   Audio Decoder   in: MEDIATYPE_Audio, AC-3, DTS, MPEG audio, DVD LPCM, or PCM the renderer does
//                   not take as it is (MEDIASUBTYPE_PCM, MEDIASUBTYPE_PCM_BIGENDIAN); out: 16-bit PCM with
//                   the stream's channels, or a stereo downmix as a second choice.
//   Video Renderer  an SDL2 window; closing it sends EC_USERABORT, a key pressed in it
//                   EC_QEV_KEYDOWN.
//   Audio Renderer  SDL2 audio output; it offers IReferenceClock, and the graph runs on that
//                   clock while the renderer is in it.
//
// Render inserts them by merit, before the presentation stand-in. It takes the stand-in instead,
// and returns VFW_S_VIDEO_NOT_RENDERED or VFW_S_AUDIO_NOT_RENDERED, when a video stream finds no
// display (neither DISPLAY nor WAYLAND_DISPLAY set, or SDL cannot open one) or an audio stream no
// sound device; with QEV_STANDIN set (to anything but "" or "0") it takes the stand-in for every
// stream without trying them, and returns S_OK.

inline constexpr CLSID CLSID_QevVideoDecoder = {0x9B27B6D4, 0xF529, 0x4F13, {0x9C, 0x3F, 0x3E, 0x8D, 0x72, 0x24, 0x8A, 0x9A}};
inline constexpr CLSID CLSID_QevAudioDecoder = {0x001BE413, 0x43A7, 0x4592, {0x87, 0x99, 0xEB, 0x35, 0x39, 0x31, 0xCC, 0xB8}};
inline constexpr CLSID CLSID_QevVideoRenderer = {0x7C71FA60, 0x3B83, 0x44B5, {0xAE, 0xA7, 0x39, 0x84, 0x70, 0x5F, 0x74, 0xEA}};
inline constexpr CLSID CLSID_QevAudioRenderer = {0x55DFF0C5, 0xCB2A, 0x423B, {0xA9, 0x7B, 0xAF, 0x30, 0xAB, 0x23, 0xC5, 0xA6}};

// The renderers' place in the stream, for a player's position display: both renderers offer it
// from their IUnknown. GetPosition gives the stream time the renderer presents now - the graph's
// reference clock read against the stream's start (the graph's start time, moved by where a
// seek's new segment was placed), standing still while paused - on the time line of the samples
// it receives. S_FALSE, *pTime untouched, while that is not known: stopped, or after a flush
// until the new segment's first sample came.

inline constexpr IID IID_IQevStreamPosition = {
    0x3E51A9C4, 0x6F2D, 0x4B8E, {0xA1, 0x7C, 0x52, 0x9D, 0x0B, 0xE6, 0x34, 0x81}};

struct IQevStreamPosition : IUnknown {
    STDMETHOD(GetPosition)(REFERENCE_TIME* pTime) = 0;

protected:
    ~IQevStreamPosition() = default;
};

// Sent by the video renderer for a key pressed in its window: param 1 is the virtual-key code
// (VK_SPACE, VK_LEFT, VK_RIGHT, VK_UP, VK_DOWN, VK_HOME, VK_ESCAPE, or the upper-case letter or
// digit), param 2 is 0.
constexpr LONG EC_QEV_KEYDOWN = EC_USER + 0x101;
constexpr LONG VK_ESCAPE = 0x1B;
constexpr LONG VK_SPACE = 0x20;
constexpr LONG VK_END = 0x23;
constexpr LONG VK_HOME = 0x24;
constexpr LONG VK_LEFT = 0x25;
constexpr LONG VK_UP = 0x26;
constexpr LONG VK_RIGHT = 0x27;
constexpr LONG VK_DOWN = 0x28;

// ---------------------------------------------------------------------------------------------
// Expected streams: the MPEG-2 Demultiplexer makes its output pins from the streams it meets in
// the first megabytes of its input, so a stream that begins later (a DVD's subtitles, whose first
// unit may come minutes in) gets none. A caller that knows the input holds it (a DVD's IFO lists
// its streams) says so here, while the filter is stopped and its input connected, and gets a pin
// for it. Only streams whose media type needs no header from the data can be expected: DVD
// subpictures (keys 0xBD20 to 0xBD3F, see the demultiplexer's stream keys). S_OK when a pin was
// added, S_FALSE when the stream has one, E_INVALIDARG for another key, VFW_E_NOT_CONNECTED
// before the input connects, VFW_E_NOT_STOPPED while running.

// {8C0D93E4-2B5F-4A61-9E3C-5D7A1F04B2C8}
inline constexpr IID IID_IQevExpectedStreams = {
    0x8C0D93E4, 0x2B5F, 0x4A61, {0x9E, 0x3C, 0x5D, 0x7A, 0x1F, 0x04, 0xB2, 0xC8}};

struct IQevExpectedStreams : IUnknown {
    STDMETHOD(ExpectStream)(ULONG key) = 0;

protected:
    ~IQevExpectedStreams() = default;
};

// ---------------------------------------------------------------------------------------------
// Stream progress: an input pin that may hold one stream back for another (a muxer interleaving
// by time) offers this. The MPEG-2 Demultiplexer calls it on the pin's delivery thread, in order
// with the pin's samples, while the stream has had no data for a while although the program's
// clock runs on (sound that ended early, a cell without sound): no sample starting before `t`
// is to follow, so nothing need wait for this stream up to `t`. It must not block.

inline constexpr IID IID_IQevStreamProgress = {
    0x5B0E2C71, 0x8D3A, 0x4F6B, {0x9A, 0x52, 0x1E, 0x77, 0xC4, 0x08, 0xB3, 0x6D}};

struct IQevStreamProgress : IUnknown {
    STDMETHOD(NoDataBefore)(REFERENCE_TIME t) = 0;

protected:
    ~IQevStreamProgress() = default;
};

// ---------------------------------------------------------------------------------------------
// Shared writes: the File Writer's stream (and CreateFileStream's) offers this beside IStream, so
// a muxer can hand it a frame's payload without the stream copying it. The stream gathers such
// payloads with the bytes written around them (block headers, sizes) and its writer thread
// writes them together (pwritev); reads, seeks and patches behave as if the bytes had gone
// through IStream::Write. The caller keeps the bytes valid and unchanged until the stream calls
// release(context), exactly once: when they are in the file, when they were lost to a write
// error, or at once when the call fails or the stream writes without buffering (after Stop).
// Returns what IStream::Write of the same bytes would (S_OK, the sticky write error,
// E_UNEXPECTED once closed); *pcbWritten may be null. Any other IStream lacks it: write there
// with IStream::Write.

inline constexpr IID IID_IQevSharedWrite = {
    0xE72B344C, 0xF3BF, 0x4C3F, {0x8F, 0x94, 0xDF, 0xB1, 0xAD, 0x38, 0x4F, 0xD3}};

struct IQevSharedWrite : IUnknown {
    STDMETHOD(WriteShared)(const void* pv, ULONG cb, void (*release)(void* context), void* context,
                           ULONG* pcbWritten) = 0;

protected:
    ~IQevSharedWrite() = default;
};

// ---------------------------------------------------------------------------------------------
// Lent reads: a reader whose file is mapped offers this from the object that gives IAsyncReader
// (its output pin), so that a parser downstream can read bytes where they lie instead of having
// them copied by SyncRead. LendSpan gives the cb bytes at llPos: S_OK with *ppData pointing at
// them and *pToken set; S_FALSE, both set to null, when it cannot lend that span (past the end of
// what is mapped, across a view's edge, the file not mapped): read it with SyncRead then. The
// errors are SyncRead's (E_INVALIDARG for a negative position or size, the file's read error).
// The bytes stay valid until the span goes back through ReturnSpan with its token, exactly once,
// from any thread; a lender's spans outlive neither the lender nor its pin's connection, so the
// borrower returns every span before it breaks the connection. ReturnSpan is S_OK when the
// span's bytes were the file's all the while, S_FALSE when the file was cut short under the
// mapping while the span was out (the bytes read as zeros then): what was taken from them must be
// dropped or read again. Both calls may come from several threads at once.

inline constexpr IID IID_IQevLendingReader = {
    0x856AEA63, 0x7291, 0x44D6, {0xA8, 0xC8, 0x5D, 0xCC, 0x3C, 0xFF, 0x6C, 0x4A}};

struct IQevLendingReader : IUnknown {
    STDMETHOD(LendSpan)(LONGLONG llPos, LONG cb, const BYTE** ppData, void** pToken) = 0;
    STDMETHOD(ReturnSpan)(void* token) = 0;

protected:
    ~IQevLendingReader() = default;
};
