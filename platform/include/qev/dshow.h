// DirectShow interfaces, structures, identifiers and codes, as the system's filters and programs
// use them. Implemented by platform/dshow (graph manager, mapper, clock, error texts and the
// platform filters); the system's filters implement the filter-side interfaces themselves.
// Structure layouts are pinned by static assertions because format blocks are read by offset.
#pragma once

#include "qev/com.h"

// ---------------------------------------------------------------------------------------------
// HRESULTs

constexpr HRESULT VFW_E_INVALIDMEDIATYPE = static_cast<HRESULT>(0x80040200u);
// HRESULT is signed and these values have the top bit set, so each failure code is written as an
// unsigned literal and cast. That top bit marks failure, and the next hex digits, 0x004, are the
// interface-specific facility. A code is therefore unambiguous only in the context of the
// interface that returned it.
constexpr HRESULT VFW_E_INVALIDSUBTYPE = static_cast<HRESULT>(0x80040201u);
constexpr HRESULT VFW_E_ALREADY_CONNECTED = static_cast<HRESULT>(0x80040204u);
constexpr HRESULT VFW_E_FILTER_ACTIVE = static_cast<HRESULT>(0x80040205u);
constexpr HRESULT VFW_E_NO_TYPES = static_cast<HRESULT>(0x80040206u);
constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = static_cast<HRESULT>(0x80040207u);
constexpr HRESULT VFW_E_INVALID_DIRECTION = static_cast<HRESULT>(0x80040208u);
constexpr HRESULT VFW_E_NOT_CONNECTED = static_cast<HRESULT>(0x80040209u);
constexpr HRESULT VFW_E_NO_ALLOCATOR = static_cast<HRESULT>(0x8004020Au);
constexpr HRESULT VFW_E_RUNTIME_ERROR = static_cast<HRESULT>(0x8004020Bu);
constexpr HRESULT VFW_E_BUFFER_NOTSET = static_cast<HRESULT>(0x8004020Cu);
constexpr HRESULT VFW_E_BUFFER_OVERFLOW = static_cast<HRESULT>(0x8004020Du);
constexpr HRESULT VFW_E_BADALIGN = static_cast<HRESULT>(0x8004020Eu);
constexpr HRESULT VFW_E_ALREADY_COMMITTED = static_cast<HRESULT>(0x8004020Fu);
constexpr HRESULT VFW_E_BUFFERS_OUTSTANDING = static_cast<HRESULT>(0x80040210u);
constexpr HRESULT VFW_E_NOT_COMMITTED = static_cast<HRESULT>(0x80040211u);
constexpr HRESULT VFW_E_SIZENOTSET = static_cast<HRESULT>(0x80040212u);
constexpr HRESULT VFW_E_NO_CLOCK = static_cast<HRESULT>(0x80040213u);
constexpr HRESULT VFW_E_NO_SINK = static_cast<HRESULT>(0x80040214u);
constexpr HRESULT VFW_E_NO_INTERFACE = static_cast<HRESULT>(0x80040215u);
constexpr HRESULT VFW_E_NOT_FOUND = static_cast<HRESULT>(0x80040216u);
constexpr HRESULT VFW_E_CANNOT_CONNECT = static_cast<HRESULT>(0x80040217u);
constexpr HRESULT VFW_E_CANNOT_RENDER = static_cast<HRESULT>(0x80040218u);
constexpr HRESULT VFW_E_STATE_CHANGED = static_cast<HRESULT>(0x80040223u);
constexpr HRESULT VFW_E_NOT_STOPPED = static_cast<HRESULT>(0x80040224u);
constexpr HRESULT VFW_E_NOT_PAUSED = static_cast<HRESULT>(0x80040225u);
constexpr HRESULT VFW_E_NOT_RUNNING = static_cast<HRESULT>(0x80040226u);
constexpr HRESULT VFW_E_WRONG_STATE = static_cast<HRESULT>(0x80040227u);
constexpr HRESULT VFW_E_START_TIME_AFTER_END = static_cast<HRESULT>(0x80040228u);
constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = static_cast<HRESULT>(0x8004022Au);
constexpr HRESULT VFW_E_SAMPLE_REJECTED = static_cast<HRESULT>(0x8004022Bu);
constexpr HRESULT VFW_E_SAMPLE_REJECTED_EOS = static_cast<HRESULT>(0x8004022Cu);
constexpr HRESULT VFW_E_DUPLICATE_NAME = static_cast<HRESULT>(0x8004022Du);
// Shares its low word, 0x022D, with VFW_E_DUPLICATE_NAME but has the failure bit clear, so
// FAILED() is false for it. Compare against the exact constant to learn that a filter was added
// under a changed name.
constexpr HRESULT VFW_S_DUPLICATE_NAME = 0x0004022D;
constexpr HRESULT VFW_E_TIMEOUT = static_cast<HRESULT>(0x8004022Eu);
constexpr HRESULT VFW_E_INVALID_FILE_FORMAT = static_cast<HRESULT>(0x8004022Fu);
constexpr HRESULT VFW_E_ENUM_OUT_OF_RANGE = static_cast<HRESULT>(0x80040230u);
constexpr HRESULT VFW_E_CIRCULAR_GRAPH = static_cast<HRESULT>(0x80040231u);
// A success code: the state change is still under way when GetState returns. Code that tests with
// SUCCEEDED alone would take an unfinished transition for a completed one.
constexpr HRESULT VFW_S_STATE_INTERMEDIATE = 0x00040237;
constexpr HRESULT VFW_E_UNKNOWN_FILE_TYPE = static_cast<HRESULT>(0x80040240u);
constexpr HRESULT VFW_E_CANNOT_LOAD_SOURCE_FILTER = static_cast<HRESULT>(0x80040241u);
// Also a success code: some streams of the file play and others could not be rendered. Test for it
// by value where a missing stream matters.
constexpr HRESULT VFW_S_PARTIAL_RENDER = 0x00040242;
constexpr HRESULT VFW_E_FILE_TOO_SHORT = static_cast<HRESULT>(0x80040243u);
constexpr HRESULT VFW_E_INVALID_CLSID = static_cast<HRESULT>(0x80040247u);
// A different code from VFW_E_INVALIDMEDIATYPE (0x80040200), despite the near-identical name. A
// comparison against one does not catch the other.
constexpr HRESULT VFW_E_INVALID_MEDIA_TYPE = static_cast<HRESULT>(0x80040248u);
constexpr HRESULT VFW_E_SAMPLE_TIME_NOT_SET = static_cast<HRESULT>(0x80040249u);
constexpr HRESULT VFW_E_MEDIA_TIME_NOT_SET = static_cast<HRESULT>(0x80040251u);
constexpr HRESULT VFW_E_NO_TIME_FORMAT_SET = static_cast<HRESULT>(0x80040252u);
constexpr HRESULT VFW_E_NO_AUDIO_HARDWARE = static_cast<HRESULT>(0x80040256u);
constexpr HRESULT VFW_S_VIDEO_NOT_RENDERED = 0x00040257;
constexpr HRESULT VFW_S_AUDIO_NOT_RENDERED = 0x00040258;
constexpr HRESULT VFW_E_NOT_IN_GRAPH = static_cast<HRESULT>(0x8004025Fu);
constexpr HRESULT VFW_E_BUFFER_UNDERFLOW = static_cast<HRESULT>(0x80040264u);
constexpr HRESULT VFW_E_UNSUPPORTED_STREAM = static_cast<HRESULT>(0x80040265u);
// Success from a sample's GetTime when a start time is set but no end time. A caller must not
// treat the returned end as a real duration.
constexpr HRESULT VFW_S_NO_STOP_TIME = 0x00040270;

// Returns the length of the text written (without the terminator), 0 for an unknown code.
DWORD AMGetErrorTextW(HRESULT hr, LPWSTR pbuffer, DWORD MaxLen);

// ---------------------------------------------------------------------------------------------
// Event codes

constexpr LONG EC_COMPLETE = 0x01;
// Event codes travel through IMediaEventSink::Notify and come back out of IMediaEvent::GetEvent
// with two pointer-sized parameters, whose meaning depends on the code. For EC_COMPLETE,
// EC_USERABORT and EC_ERRORABORT the first parameter carries an HRESULT.
constexpr LONG EC_USERABORT = 0x02;
constexpr LONG EC_ERRORABORT = 0x03;
constexpr LONG EC_TIME = 0x04;
constexpr LONG EC_REPAINT = 0x05;
constexpr LONG EC_STREAM_ERROR_STOPPED = 0x06;
constexpr LONG EC_STREAM_ERROR_STILLPLAYING = 0x07;
constexpr LONG EC_ERROR_STILLPLAYING = 0x08;
constexpr LONG EC_CLOCK_CHANGED = 0x0D;
constexpr LONG EC_PAUSED = 0x0E;
constexpr LONG EC_STARVATION = 0x17;
// Codes from here up are free for the application's and the platform's own events.
constexpr LONG EC_USER = 0x8000;

// ---------------------------------------------------------------------------------------------
// Flags and numbers

constexpr DWORD AM_SEEKING_NoPositioning = 0;
// The low two bits hold one number from 0 to 3, not two separate flags. Mask with
// AM_SEEKING_PositioningBitsMask before comparing: for flags 0x09, 0x09 & 3 = 1, which is absolute
// positioning with AM_SEEKING_ReturnTime added.
constexpr DWORD AM_SEEKING_AbsolutePositioning = 1;
constexpr DWORD AM_SEEKING_RelativePositioning = 2;
// Equals absolute | relative in bits, so testing a single bit would mistake it for either of them.
// It applies to the stop position, which is then taken as an offset from the current position.
constexpr DWORD AM_SEEKING_IncrementalPositioning = 3;
constexpr DWORD AM_SEEKING_PositioningBitsMask = 3;
// From here on the values are independent bits above the two-bit mode and may be ORed onto any
// mode.
constexpr DWORD AM_SEEKING_SeekToKeyFrame = 4;
// Asks SetPositions to write the resulting positions back through its pointers as reference times,
// so those arguments are outputs as well as inputs.
constexpr DWORD AM_SEEKING_ReturnTime = 8;
constexpr DWORD AM_SEEKING_Segment = 0x10;
constexpr DWORD AM_SEEKING_NoFlush = 0x20;

// Capability bits for IMediaSeeking::GetCapabilities and CheckCapabilities. They overlap
// numerically with the positioning flags above (0x8 is AM_SEEKING_ReturnTime there and
// CanGetCurrentPos here), so the two sets must not be mixed.
constexpr DWORD AM_SEEKING_CanSeekAbsolute = 0x1;
constexpr DWORD AM_SEEKING_CanSeekForwards = 0x2;
constexpr DWORD AM_SEEKING_CanSeekBackwards = 0x4;
constexpr DWORD AM_SEEKING_CanGetCurrentPos = 0x8;
constexpr DWORD AM_SEEKING_CanGetStopPos = 0x10;
constexpr DWORD AM_SEEKING_CanGetDuration = 0x20;
constexpr DWORD AM_SEEKING_CanPlayBackwards = 0x40;

// A higher merit is tried earlier when the graph looks for a filter. The named levels are 0x200000
// apart, which leaves room for values between them, such as MERIT_NORMAL + 1 to rank just above
// ordinary filters.
constexpr DWORD MERIT_PREFERRED = 0x800000;
constexpr DWORD MERIT_NORMAL = 0x600000;
constexpr DWORD MERIT_UNLIKELY = 0x400000;
constexpr DWORD MERIT_DO_NOT_USE = 0x200000;

// Flags for the dwFlags argument of IMemAllocator::GetBuffer.
constexpr DWORD AM_GBF_PREVFRAMESKIPPED = 1;
constexpr DWORD AM_GBF_NOTASYNCPOINT = 2;
// Makes GetBuffer return at once with an error when no buffer is free, instead of blocking until
// one is released.
constexpr DWORD AM_GBF_NOWAIT = 4;

// Bits returned by IAMFilterMiscFlags::GetMiscFlags. A renderer declares itself here so that the
// graph can count on it to report EC_COMPLETE.
constexpr ULONG AM_FILTER_MISC_FLAGS_IS_RENDERER = 1;
constexpr ULONG AM_FILTER_MISC_FLAGS_IS_SOURCE = 2;

// The numeric order is also the path of transitions: going from stopped to running passes through
// paused, where renderers are primed with data, and going back passes through it again.
enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };
enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

// Counts WCHARs including the terminator, so a name holds at most 127 characters. It sizes the
// array in FILTER_INFO and is thus part of that structure's layout.
constexpr int MAX_FILTER_NAME = 128;
constexpr int MAX_PIN_NAME = 128;

// Values for WAVEFORMATEX::wFormatTag. Some audio subtypes below are the same number placed in the
// first GUID field: 0x0050 gives MEDIASUBTYPE_MPEG1AudioPayload and 0x0055 gives MEDIASUBTYPE_MP3.
constexpr WORD WAVE_FORMAT_PCM = 1;
constexpr WORD WAVE_FORMAT_MPEG = 0x0050;
constexpr WORD WAVE_FORMAT_DOLBY_AC3 = 0x2000;
constexpr WORD WAVE_FORMAT_MPEGLAYER3 = 0x0055;
constexpr WORD WAVE_FORMAT_DVD_DTS = 0x2001;
// fwHeadLayer of an MPEG1WAVEFORMAT: the WORD right after its WAVEFORMATEX (cbSize 22).
constexpr WORD ACM_MPEG_LAYER1 = 1;
// These are bit values, not layer numbers: layer 3 is 4, not 3.
constexpr WORD ACM_MPEG_LAYER2 = 2;
constexpr WORD ACM_MPEG_LAYER3 = 4;
// Bytes that follow the 18-byte WAVEFORMATEX, so a whole MPEG-1 audio format block is 18 + 22 = 40
// bytes, with fwHeadLayer at offset 18. Check cbSize against this before reading that field.
constexpr WORD kMpeg1WaveFormatExtra = 22;

// An unset sample time.
constexpr REFERENCE_TIME MAX_TIME = 0x7FFFFFFFFFFFFFFFLL;

// ---------------------------------------------------------------------------------------------
// Identifiers

inline constexpr IID IID_IPin = {0x56A86891, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
// QueryInterface compares all 16 bytes, and the system's filters use these same values. Many of
// the identifiers differ in the first field alone, so one wrong digit can name another interface
// and lead to calls through the wrong method table.
inline constexpr IID IID_IEnumPins = {0x56A86892, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IEnumFilters = {0x56A86893, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IBaseFilter = {0x56A86895, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IReferenceClock = {0x56A86897, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaFilter = {0x56A86899, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaSample = {0x56A8689A, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMemAllocator = {0x56A8689C, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMemInputPin = {0x56A8689D, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IFilterGraph = {0x56A8689F, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaEventSink = {0x56A868A2, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IFileSourceFilter = {0x56A868A6, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IGraphBuilder = {0x56A868A9, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IAsyncReader = {0x56A868AA, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaControl = {0x56A868B1, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaEvent = {0x56A868B6, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaEventEx = {0x56A868C0, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IEnumMediaTypes = {0x89C31040, 0x846B, 0x11CE, {0x97, 0xD3, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr IID IID_IMediaSeeking = {0x36B73880, 0xC2C8, 0x11CF, {0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60}};
inline constexpr IID IID_IFileSinkFilter = {0xA2104830, 0x7C70, 0x11CF, {0x8B, 0xCE, 0x00, 0xAA, 0x00, 0xA3, 0xF1, 0xA6}};
inline constexpr IID IID_IAMFilterMiscFlags = {0x2DD74950, 0xA890, 0x11D1, {0xAB, 0xE8, 0x00, 0xA0, 0xC9, 0x05, 0xF3, 0x75}};
inline constexpr IID IID_IFilterMapper2 = {0xB79BB0B0, 0x33C1, 0x11D1, {0xAB, 0xE1, 0x00, 0xA0, 0xC9, 0x05, 0xF3, 0x75}};

inline constexpr CLSID CLSID_SystemClock = {0xE436EBB1, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr CLSID CLSID_FilterGraph = {0xE436EBB3, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr CLSID CLSID_AsyncReader = {0xE436EBB5, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
// Creates a graph manager that works on the caller's thread instead of one of its own, so that
// thread has to outlive the graph and keep dispatching messages.
inline constexpr CLSID CLSID_FilterGraphNoThread = {0xE436EBB8, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr CLSID CLSID_FilterMapper2 = {0xCDA42200, 0xBD88, 0x11D0, {0xBD, 0x4E, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
// The general filter category, which the mapper's registration calls fall back on when the
// category pointer is null.
inline constexpr CLSID CLSID_LegacyAmFilterCategory = {0x083863F1, 0x70DE, 0x11D0, {0xBD, 0x40, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
inline constexpr CLSID CLSID_FileWriter = {0x8596E5F0, 0x0DA5, 0x11D0, {0xBD, 0x21, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
inline constexpr CLSID CLSID_MPEG2Demultiplexer = {0xAFB6C280, 0x2C41, 0x11D3, {0x8A, 0x60, 0x00, 0x00, 0xF8, 0x1E, 0x0E, 0x4A}};
inline constexpr CLSID CLSID_MMSPLITTER = {0x3AE86B20, 0x7BE8, 0x11D1, {0xAB, 0xE6, 0x00, 0xA0, 0xC9, 0x05, 0xF3, 0x75}};
inline constexpr CLSID CLSID_NullRenderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
inline constexpr CLSID CLSID_MemoryAllocator = {0x1E651CC0, 0xB199, 0x11D0, {0x82, 0x12, 0x00, 0xC0, 0x4F, 0xC3, 0x2C, 0x45}};

// The first field is a FourCC read as a little-endian number: the bytes 76 69 64 73 spell "vids".
// The remaining fields are the common tail for GUIDs built from a FourCC or a wave format tag.
inline constexpr GUID MEDIATYPE_Video = {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIATYPE_Audio = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIATYPE_Stream = {0xE436EB83, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID MEDIASUBTYPE_MPEG2_PROGRAM = {0xE06D8022, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
inline constexpr GUID MEDIASUBTYPE_MPEG2_VIDEO = {0xE06D8026, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
inline constexpr GUID MEDIASUBTYPE_MPEG2_AUDIO = {0xE06D802B, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
inline constexpr GUID MEDIASUBTYPE_DOLBY_AC3 = {0xE06D802C, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
inline constexpr GUID MEDIASUBTYPE_DVD_SUBPICTURE = {0xE06D802D, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
inline constexpr GUID MEDIASUBTYPE_DVD_LPCM_AUDIO = {0xE06D8032, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
inline constexpr GUID MEDIASUBTYPE_DTS = {0xE06D8033, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
// The wave tag WAVE_FORMAT_MPEG (0x50) in the first field, with the same tail as the FourCC types.
// A subtype can therefore be derived from a tag by replacing that one field.
inline constexpr GUID MEDIASUBTYPE_MPEG1AudioPayload = {0x00000050, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIASUBTYPE_MP3 = {0x00000055, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIASUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// Planar YUV 4:2:0, 8 bits: the Y plane, then U, then V at half width and height (FourCC "I420").
inline constexpr GUID MEDIASUBTYPE_I420 = {0x30323449, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIATYPE_DVD_ENCRYPTED_PACK = {0xED0B916A, 0x044D, 0x11D1, {0xAA, 0x78, 0x00, 0xC0, 0x4F, 0xC3, 0x1D, 0x60}};
// This platform's own identifiers, for kinds the platform names nowhere:
// - PCM whose samples are big-endian (two's complement, 8, 16, 24 or 32 bits, channels
//   interleaved), with a WAVEFORMATEX as for MEDIASUBTYPE_PCM (tag WAVE_FORMAT_PCM; the bits,
//   rate and channels are the stream's). MEDIASUBTYPE_PCM itself is always little-endian.
// - The format block of a DVD subpicture stream read from a file that keeps the VobSub index
//   header beside it (MEDIATYPE_DVD_ENCRYPTED_PACK / MEDIASUBTYPE_DVD_SUBPICTURE): the header's
//   text as it stands ("size: 720x576", "palette: ..." lines), without a terminating zero. Each
//   sample of such a stream is one whole subpicture unit.
inline constexpr GUID MEDIASUBTYPE_PCM_BIGENDIAN = {0xFF40BCF5, 0x0DA7, 0x42FF, {0xA5, 0x59, 0xB9, 0x77, 0xD5, 0x15, 0x4C, 0xF4}};
inline constexpr GUID FORMAT_VobSubIndex = {0xE742C633, 0xD887, 0x4974, {0xBC, 0xFD, 0xF6, 0x1D, 0x7E, 0xFF, 0xC5, 0xCC}};
inline constexpr GUID FORMAT_None = {0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// The FORMAT_ identifiers go in AM_MEDIA_TYPE::formattype and tell which structure pbFormat points
// to. Check both the identifier and cbFormat before casting the block.
inline constexpr GUID FORMAT_VideoInfo = {0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID FORMAT_WaveFormatEx = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID FORMAT_VideoInfo2 = {0xF72A76A0, 0xEB0A, 0x11D0, {0xAC, 0xE4, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
// The block is an MPEG2VIDEOINFO, whose length varies with its sequence header.
inline constexpr GUID FORMAT_MPEG2Video = {0xE06D80E3, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
// A second spelling of the same value, so a comparison with either name gives the same result.
inline constexpr GUID FORMAT_MPEG2_VIDEO = FORMAT_MPEG2Video;
// Positions in this format are counted in 100-nanosecond units: one second is 10,000,000.
inline constexpr GUID TIME_FORMAT_MEDIA_TIME = {0x7B785574, 0x8C82, 0x11CF, {0xBC, 0x0C, 0x00, 0xAA, 0x00, 0xAC, 0x74, 0xF6}};
inline constexpr GUID TIME_FORMAT_NONE = GUID_NULL;

// ---------------------------------------------------------------------------------------------
// Structures

struct AM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    // A statement about the samples, not about the format: when it is true, lSampleSize gives the
    // size shared by them. With variable-size samples lSampleSize is not meaningful.
    BOOL bFixedSizeSamples;
    // True when samples may depend on earlier ones, so that decoding can start only at a sync
    // point.
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    // Usually null. When set it holds a reference, so freeing or copying the structure has to
    // release or add one.
    IUnknown* pUnk;
    // Byte length of the block at pbFormat. It bounds every read of the block, including variable
    // tails such as the MPEG-2 sequence header.
    ULONG cbFormat;
    // Allocated with the COM task allocator and owned by the structure. A plain struct assignment
    // copies the pointer alone and leaves two owners, so a copy needs its own block.
    BYTE* pbFormat;
};
// Two GUIDs (32) and three 4-byte fields (12) put formattype at 44. It ends at 60, so 4 padding
// bytes bring the 8-byte pUnk to 64, and 4 more after cbFormat bring pbFormat to 80. The numbers
// hold for 64-bit pointers.
static_assert(offsetof(AM_MEDIA_TYPE, formattype) == 44 && offsetof(AM_MEDIA_TYPE, pUnk) == 64 &&
                  offsetof(AM_MEDIA_TYPE, cbFormat) == 72 && offsetof(AM_MEDIA_TYPE, pbFormat) == 80 &&
                  sizeof(AM_MEDIA_TYPE) == 88,
              "AM_MEDIA_TYPE layout");

struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    // For uncompressed RGB the sign gives the row order: positive is bottom-up, negative is
    // top-down. Take the absolute value before computing sizes.
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    // Zero for plain RGB, otherwise usually a FourCC stored as a little-endian number.
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER layout");

// Two 16-byte rectangles and two DWORDs put AvgTimePerFrame at 40. Data such as a palette or codec
// setup bytes may follow bmiHeader, so the block can be longer than the 88 bytes of the structure.
struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    // Frame duration in 100-nanosecond units: 25 frames per second is 10,000,000 / 25 = 400,000.
    // It may be zero when the rate is unknown, so test it before dividing.
    REFERENCE_TIME AvgTimePerFrame;
    BITMAPINFOHEADER bmiHeader;
};
static_assert(offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == 40 && offsetof(VIDEOINFOHEADER, bmiHeader) == 48 &&
                  sizeof(VIDEOINFOHEADER) == 88,
              "VIDEOINFOHEADER layout");

// Agrees with VIDEOINFOHEADER up to offset 48, then inserts 24 bytes of interlace, copy-protection
// and aspect fields. bmiHeader therefore sits at 72 instead of 48, and reading one form as the
// other gives wrong dimensions without any error.
struct VIDEOINFOHEADER2 {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    DWORD dwInterlaceFlags;
    DWORD dwCopyProtectFlags;
    // The shape of the displayed picture, such as 16 and 9, not of a single pixel. A 720x576
    // picture can carry 16:9 here.
    DWORD dwPictAspectRatioX;
    DWORD dwPictAspectRatioY;
    // Two names for the same four bytes at offset 64, so writing one changes the other.
    union {
        DWORD dwControlFlags;
        DWORD dwReserved1;
    };
    DWORD dwReserved2;
    BITMAPINFOHEADER bmiHeader;
};
static_assert(offsetof(VIDEOINFOHEADER2, dwInterlaceFlags) == 48 && offsetof(VIDEOINFOHEADER2, dwControlFlags) == 64 &&
                  offsetof(VIDEOINFOHEADER2, bmiHeader) == 72 && sizeof(VIDEOINFOHEADER2) == 112,
              "VIDEOINFOHEADER2 layout");

// Starts with a complete VIDEOINFOHEADER2, so code that needs just the picture size or aspect
// ratio can read hdr through the same offsets.
struct MPEG2VIDEOINFO {
    VIDEOINFOHEADER2 hdr;
    DWORD dwStartTimeCode;
    // Length of the sequence header in bytes, although the array that holds it is declared in
    // DWORDs.
    DWORD cbSequenceHeader;
    DWORD dwProfile;
    DWORD dwLevel;
    DWORD dwFlags;
    // The first element of a variable-length tail. The real length is cbSequenceHeader, so sizeof
    // (136) is not the size of the block; allocate and copy with SIZE_MPEG2VIDEOINFO.
    DWORD dwSequenceHeader[1];
};
static_assert(offsetof(MPEG2VIDEOINFO, dwStartTimeCode) == 112 && offsetof(MPEG2VIDEOINFO, dwSequenceHeader) == 132 &&
                  sizeof(MPEG2VIDEOINFO) == 136,
              "MPEG2VIDEOINFO layout");

// 132 is the offset of dwSequenceHeader, so the one declared DWORD is not counted twice. A
// 140-byte header gives 132 + 140 = 272, and no header gives 132, which is less than sizeof. p
// must not be null, as its length field is read.
constexpr ULONG SIZE_MPEG2VIDEOINFO(const MPEG2VIDEOINFO* p) { return 132 + p->cbSequenceHeader; }
// Views the tail as bytes, matching the unit of cbSequenceHeader. The pointer lies inside the
// format block and is valid no longer than that block.
inline BYTE* MPEG2_SEQUENCE_INFO(MPEG2VIDEOINFO* p) { return reinterpret_cast<BYTE*>(p->dwSequenceHeader); }

#pragma pack(push, 1)
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    // For PCM this is nSamplesPerSec * nBlockAlign. 48,000 Hz stereo at 16 bits has a block of 2 *
    // 16 / 8 = 4 bytes and so 192,000 bytes per second.
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    // Bytes of extra data after this structure, not the size of the structure itself. The whole
    // block is 18 + cbSize.
    WORD cbSize;
};
#pragma pack(pop)
static_assert(offsetof(WAVEFORMATEX, nSamplesPerSec) == 4 && offsetof(WAVEFORMATEX, cbSize) == 16 &&
                  sizeof(WAVEFORMATEX) == 18,
              "WAVEFORMATEX layout");

// Used both as a request and as an answer: an allocator may settle on other values, so a caller
// has to check what it received. cbBuffer excludes the cbPrefix bytes reserved ahead of each
// buffer, and cbAlign applies to the start of the prefix.
struct ALLOCATOR_PROPERTIES {
    LONG cBuffers;
    LONG cbBuffer;
    LONG cbAlign;
    LONG cbPrefix;
};

struct IFilterGraph;
struct IBaseFilter;

// Filled by IBaseFilter::QueryFilterInfo. A non-null pGraph comes with a reference that the caller
// must release; forgetting it keeps the graph alive.
struct FILTER_INFO {
    WCHAR achName[MAX_FILTER_NAME];
    IFilterGraph* pGraph;
};

// Filled by IPin::QueryPinInfo. As with FILTER_INFO, a non-null pFilter carries a reference for
// the caller to release.
struct PIN_INFO {
    IBaseFilter* pFilter;
    PIN_DIRECTION dir;
    WCHAR achName[MAX_PIN_NAME];
};

// Holds pointers to the GUIDs, not copies, so the identifiers must stay valid while the
// registration data is being used.
struct REGPINTYPES {
    const CLSID* clsMajorType;
    const CLSID* clsMinorType;
};

struct REGPINMEDIUM {
    CLSID clsMedium;
    DWORD dw1;
    DWORD dw2;
};

// Describes one pin for registration, before any filter instance exists. lpMediaType points to an
// array of nMediaTypes entries.
struct REGFILTERPINS {
    LPWSTR strName;
    BOOL bRendered;
    BOOL bOutput;
    // True when the filter can exist with no instance of this pin; bMany is true when it can have
    // more than one.
    BOOL bZero;
    BOOL bMany;
    const CLSID* clsConnectsToFilter;
    LPCWSTR strConnectsToPin;
    UINT nMediaTypes;
    const REGPINTYPES* lpMediaType;
};

// The version 1 form.
struct REGFILTER2 {
    // Selects how the rest is laid out. The fields below match version 1, so this must be 1.
    DWORD dwVersion;
    DWORD dwMerit;
    ULONG cPins;
    const REGFILTERPINS* rgPins;
};

using HEVENT = DWORD_PTR;
using HSEMAPHORE = DWORD_PTR;
using OAFilterState = LONG;
using OAEVENT = LONG_PTR;
using OAHWND = LONG_PTR;

// ---------------------------------------------------------------------------------------------
// Interfaces

struct IPin;
struct IEnumPins;
struct IEnumMediaTypes;
struct IMemAllocator;
struct IMediaSample;

// Times are in 100-nanosecond units. Advise requests return a cookie, which is the handle for
// cancelling them with Unadvise.
struct IReferenceClock : IUnknown {
    STDMETHOD(GetTime)(REFERENCE_TIME* pTime) = 0;
    // One-shot: the event is signalled once the clock reaches baseTime + streamTime. A renderer
    // passes the start time from Run as the base and the sample's time as the stream time.
    STDMETHOD(AdviseTime)(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                          DWORD_PTR* pdwAdviseCookie) = 0;
    // Releases the semaphore once per period, starting at startTime, until Unadvise is called. A
    // semaphore keeps count of periods that a slow waiter has not yet consumed.
    STDMETHOD(AdvisePeriodic)(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                              DWORD_PTR* pdwAdviseCookie) = 0;
    STDMETHOD(Unadvise)(DWORD_PTR dwAdviseCookie) = 0;

protected:
    // Protected and non-virtual in these interfaces: callers cannot delete through an interface
    // pointer and must use Release. A virtual destructor would add entries to the method table and
    // shift the slots that system filters rely on.
    ~IReferenceClock() = default;
};

struct IMediaFilter : IPersist {
    STDMETHOD(Stop)() = 0;
    STDMETHOD(Pause)() = 0;
    // tStart is the clock time at which stream time is zero, so stream time = clock time - tStart.
    // With tStart 50,000,000, a sample stamped 10,000,000 is due when the clock reads 60,000,000.
    STDMETHOD(Run)(REFERENCE_TIME tStart) = 0;
    STDMETHOD(GetState)(DWORD dwMilliSecsTimeout, FILTER_STATE* State) = 0;
    // Null is allowed and means no clock: renderers then do not wait for sample times and data
    // flows as fast as it can be processed.
    STDMETHOD(SetSyncSource)(IReferenceClock* pClock) = 0;
    STDMETHOD(GetSyncSource)(IReferenceClock** pClock) = 0;

protected:
    ~IMediaFilter() = default;
};

struct IBaseFilter : IMediaFilter {
    STDMETHOD(EnumPins)(IEnumPins** ppEnum) = 0;
    // Takes the identifier given by IPin::QueryId, which need not equal the display name in
    // PIN_INFO. The returned pin carries a reference.
    STDMETHOD(FindPin)(LPCWSTR Id, IPin** ppPin) = 0;
    STDMETHOD(QueryFilterInfo)(FILTER_INFO* pInfo) = 0;
    // A null pGraph tells the filter that it is leaving. The filter keeps the pointer without
    // adding a reference, since the graph already holds the filter and a reference back would stop
    // both from being freed.
    STDMETHOD(JoinFilterGraph)(IFilterGraph* pGraph, LPCWSTR pName) = 0;
    STDMETHOD(QueryVendorInfo)(LPWSTR* pVendorInfo) = 0;

protected:
    ~IBaseFilter() = default;
};

struct IPin : IUnknown {
    // Called on the output pin, which negotiates a type and then calls ReceiveConnection on the
    // input pin. pmt may be null or partly specified, leaving the choice to the pins.
    STDMETHOD(Connect)(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) = 0;
    STDMETHOD(ReceiveConnection)(IPin* pConnector, const AM_MEDIA_TYPE* pmt) = 0;
    // Called on each of the two pins, since a call on one does not undo the other's side. Filters
    // normally refuse it unless stopped.
    STDMETHOD(Disconnect)() = 0;
    STDMETHOD(ConnectedTo)(IPin** pPin) = 0;
    // Copies the agreed type into the caller's structure, format block included, so the caller has
    // to free that block.
    STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE* pmt) = 0;
    STDMETHOD(QueryPinInfo)(PIN_INFO* pInfo) = 0;
    STDMETHOD(QueryDirection)(PIN_DIRECTION* pPinDir) = 0;
    STDMETHOD(QueryId)(LPWSTR* Id) = 0;
    // S_FALSE means the type is refused, so compare with S_OK; SUCCEEDED would accept every
    // refusal.
    STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE* pmt) = 0;
    STDMETHOD(EnumMediaTypes)(IEnumMediaTypes** ppEnum) = 0;
    // E_NOTIMPL is a meaningful answer here: it says that each input pin feeds every output pin.
    STDMETHOD(QueryInternalConnections)(IPin** apPin, ULONG* nPin) = 0;
    // Belongs in the stream's order, after the last Receive. Sent too early, it could make a
    // renderer report completion before the final samples.
    STDMETHOD(EndOfStream)() = 0;
    // Comes from outside the data flow and makes downstream filters reject and discard data, which
    // frees a streaming thread blocked in Receive or GetBuffer. The source stops that thread
    // before calling EndFlush, so no stale sample slips in afterwards.
    STDMETHOD(BeginFlush)() = 0;
    STDMETHOD(EndFlush)() = 0;
    // Announces the range and rate for the samples that follow. Their time stamps are relative to
    // tStart, so they begin near zero again after a seek.
    STDMETHOD(NewSegment)(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) = 0;

protected:
    ~IPin() = default;
};

struct IEnumPins : IUnknown {
    // Returns S_FALSE when fewer than cPins were left, while still filling in those it had.
    // pcFetched may be null only when one item is requested. Each returned pin carries a
    // reference.
    STDMETHOD(Next)(ULONG cPins, IPin** ppPins, ULONG* pcFetched) = 0;
    STDMETHOD(Skip)(ULONG cPins) = 0;
    STDMETHOD(Reset)() = 0;
    STDMETHOD(Clone)(IEnumPins** ppEnum) = 0;

protected:
    ~IEnumPins() = default;
};

struct IEnumMediaTypes : IUnknown {
    // Each returned structure is allocated for the caller, who frees the format block, any pUnk
    // reference and then the structure itself.
    STDMETHOD(Next)(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) = 0;
    STDMETHOD(Skip)(ULONG cMediaTypes) = 0;
    STDMETHOD(Reset)() = 0;
    STDMETHOD(Clone)(IEnumMediaTypes** ppEnum) = 0;

protected:
    ~IEnumMediaTypes() = default;
};

struct IEnumFilters : IUnknown {
    // Adding or removing filters can make the enumerator stale, in which case Next returns
    // VFW_E_ENUM_OUT_OF_RANGE until Reset. Restart the loop after changing the graph.
    STDMETHOD(Next)(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) = 0;
    STDMETHOD(Skip)(ULONG cFilters) = 0;
    STDMETHOD(Reset)() = 0;
    STDMETHOD(Clone)(IEnumFilters** ppEnum) = 0;

protected:
    ~IEnumFilters() = default;
};

struct IMediaSample : IUnknown {
    // The pointer refers to the sample's own buffer and is valid while the sample is referenced.
    STDMETHOD(GetPointer)(BYTE** ppBuffer) = 0;
    // The buffer's capacity. The number of valid bytes is GetActualDataLength, which can be
    // smaller; reading up to GetSize would take in leftovers. Both return the number itself, not
    // an HRESULT.
    STDMETHOD_(LONG, GetSize)() = 0;
    STDMETHOD(GetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
    // Takes pointers so that null can clear the times, which differs from a time of zero.
    STDMETHOD(SetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
    // The answer is the code itself: S_OK for yes, S_FALSE for no. Both pass SUCCEEDED, so compare
    // with S_OK; IsPreroll and IsDiscontinuity work the same way.
    STDMETHOD(IsSyncPoint)() = 0;
    STDMETHOD(SetSyncPoint)(BOOL bIsSyncPoint) = 0;
    STDMETHOD(IsPreroll)() = 0;
    STDMETHOD(SetPreroll)(BOOL bIsPreroll) = 0;
    STDMETHOD_(LONG, GetActualDataLength)() = 0;
    STDMETHOD(SetActualDataLength)(LONG lLen) = 0;
    // Returns S_FALSE and a null type when the format has not changed since the previous sample. A
    // non-null type is a copy for the caller to free and applies from this sample on.
    STDMETHOD(GetMediaType)(AM_MEDIA_TYPE** ppMediaType) = 0;
    STDMETHOD(SetMediaType)(AM_MEDIA_TYPE* pMediaType) = 0;
    STDMETHOD(IsDiscontinuity)() = 0;
    STDMETHOD(SetDiscontinuity)(BOOL bDiscontinuity) = 0;
    STDMETHOD(GetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
    STDMETHOD(SetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;

protected:
    ~IMediaSample() = default;
};

struct IMemAllocator : IUnknown {
    // Must precede Commit and fails while buffers are outstanding. pActual can differ from
    // pRequest, so check it before relying on a buffer size.
    STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) = 0;
    STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES* pProps) = 0;
    STDMETHOD(Commit)() = 0;
    // Makes waiting GetBuffer calls fail, which lets a streaming thread end. Buffers still held
    // downstream stay valid until they are released.
    STDMETHOD(Decommit)() = 0;
    // Blocks while every buffer is in use unless AM_GBF_NOWAIT is given, which is how a slow
    // consumer holds back its source. The sample returned carries a reference.
    STDMETHOD(GetBuffer)(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                         DWORD dwFlags) = 0;
    // Called by a sample when its last reference goes, not by filters, which simply release the
    // sample.
    STDMETHOD(ReleaseBuffer)(IMediaSample* pBuffer) = 0;

protected:
    ~IMemAllocator() = default;
};

struct IMemInputPin : IUnknown {
    STDMETHOD(GetAllocator)(IMemAllocator** ppAllocator) = 0;
    // Tells the input pin which allocator was finally chosen, which may not be the one it offered.
    // With bReadOnly set, the pin must not modify the samples in place.
    STDMETHOD(NotifyAllocator)(IMemAllocator* pAllocator, BOOL bReadOnly) = 0;
    STDMETHOD(GetAllocatorRequirements)(ALLOCATOR_PROPERTIES* pProps) = 0;
    // S_FALSE asks the sender to stop sending, as after a flush or the end of the stream, and
    // passes SUCCEEDED, so test for S_OK before going on. A receiver that keeps the sample after
    // returning must add a reference.
    STDMETHOD(Receive)(IMediaSample* pSample) = 0;
    STDMETHOD(ReceiveMultiple)(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) = 0;
    STDMETHOD(ReceiveCanBlock)() = 0;

protected:
    ~IMemInputPin() = default;
};

struct IAsyncReader : IUnknown {
    // The reader may return another allocator than the preferred one and may change pProps, so use
    // ppActual and the updated properties from then on.
    STDMETHOD(RequestAllocator)(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                IMemAllocator** ppActual) = 0;
    // Queues a read and returns; WaitForNext later hands back the sample together with dwUser. The
    // byte range is carried in the sample's times, multiplied by 10,000,000: offset 2048 is stored
    // as 20,480,000,000. Position, length and buffer have to meet the agreed alignment.
    STDMETHOD(Request)(IMediaSample* pSample, DWORD_PTR dwUser) = 0;
    STDMETHOD(WaitForNext)(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) = 0;
    STDMETHOD(SyncReadAligned)(IMediaSample* pSample) = 0;
    // Takes a plain byte offset and a caller's buffer, with no alignment demand, which suits
    // parsing headers. S_FALSE reports that fewer bytes were read, as at the end of the file.
    STDMETHOD(SyncRead)(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) = 0;
    // pAvailable can be less than pTotal while a source is still arriving.
    STDMETHOD(Length)(LONGLONG* pTotal, LONGLONG* pAvailable) = 0;
    STDMETHOD(BeginFlush)() = 0;
    STDMETHOD(EndFlush)() = 0;

protected:
    ~IAsyncReader() = default;
};

struct IFileSourceFilter : IUnknown {
    // pmt may be null, which leaves the filter to determine the file's type itself.
    STDMETHOD(Load)(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) = 0;
    // The name is allocated for the caller, who frees it with CoTaskMemFree; a format block in pmt
    // has to be freed as well.
    STDMETHOD(GetCurFile)(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) = 0;

protected:
    ~IFileSourceFilter() = default;
};

struct IFileSinkFilter : IUnknown {
    STDMETHOD(SetFileName)(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) = 0;
    STDMETHOD(GetCurFile)(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) = 0;

protected:
    ~IFileSinkFilter() = default;
};

struct IMediaEventSink : IUnknown {
    // Filters post their events here. For codes whose parameters are strings or interface
    // pointers, ownership passes along with the event and ends in FreeEventParams.
    STDMETHOD(Notify)(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) = 0;

protected:
    ~IMediaEventSink() = default;
};

struct IAMFilterMiscFlags : IUnknown {
    STDMETHOD_(ULONG, GetMiscFlags)() = 0;

protected:
    ~IAMFilterMiscFlags() = default;
};

struct IMediaSeeking : IUnknown {
    STDMETHOD(GetCapabilities)(DWORD* pCapabilities) = 0;
    // In and out: pass the wanted bits and receive those that are supported. S_OK means all of
    // them, S_FALSE just some, so SUCCEEDED alone does not prove support.
    STDMETHOD(CheckCapabilities)(DWORD* pCapabilities) = 0;
    STDMETHOD(IsFormatSupported)(const GUID* pFormat) = 0;
    STDMETHOD(QueryPreferredFormat)(GUID* pFormat) = 0;
    STDMETHOD(GetTimeFormat)(GUID* pFormat) = 0;
    STDMETHOD(IsUsingTimeFormat)(const GUID* pFormat) = 0;
    // Changes the unit for the positions that follow; values read earlier stay in the old unit and
    // have to be converted.
    STDMETHOD(SetTimeFormat)(const GUID* pFormat) = 0;
    STDMETHOD(GetDuration)(LONGLONG* pDuration) = 0;
    STDMETHOD(GetStopPosition)(LONGLONG* pStop) = 0;
    STDMETHOD(GetCurrentPosition)(LONGLONG* pCurrent) = 0;
    STDMETHOD(ConvertTimeFormat)(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                 const GUID* pSourceFormat) = 0;
    // Each position has its own flags, and AM_SEEKING_NoPositioning leaves that one alone. To seek
    // without touching the stop position, pass absolute for the first and no positioning for the
    // second.
    STDMETHOD(SetPositions)(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) = 0;
    STDMETHOD(GetPositions)(LONGLONG* pCurrent, LONGLONG* pStop) = 0;
    STDMETHOD(GetAvailable)(LONGLONG* pEarliest, LONGLONG* pLatest) = 0;
    STDMETHOD(SetRate)(double dRate) = 0;
    STDMETHOD(GetRate)(double* pdRate) = 0;
    STDMETHOD(GetPreroll)(LONGLONG* pllPreroll) = 0;

protected:
    ~IMediaSeeking() = default;
};

struct IFilterGraph : IUnknown {
    // The graph adds its own reference and calls JoinFilterGraph. If the name is taken it may pick
    // another and return VFW_S_DUPLICATE_NAME.
    STDMETHOD(AddFilter)(IBaseFilter* pFilter, LPCWSTR pName) = 0;
    STDMETHOD(RemoveFilter)(IBaseFilter* pFilter) = 0;
    STDMETHOD(EnumFilters)(IEnumFilters** ppEnum) = 0;
    STDMETHOD(FindFilterByName)(LPCWSTR pName, IBaseFilter** ppFilter) = 0;
    // Joins exactly these two pins with no filter put between them, unlike IGraphBuilder::Connect.
    STDMETHOD(ConnectDirect)(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) = 0;
    STDMETHOD(Reconnect)(IPin* ppin) = 0;
    // Affects this pin alone, so a connection is broken by calling it for both ends.
    STDMETHOD(Disconnect)(IPin* ppin) = 0;
    STDMETHOD(SetDefaultSyncSource)() = 0;

protected:
    ~IFilterGraph() = default;
};

struct IGraphBuilder : IFilterGraph {
    // May insert further filters, such as decoders, to make the two pins fit.
    STDMETHOD(Connect)(IPin* ppinOut, IPin* ppinIn) = 0;
    STDMETHOD(Render)(IPin* ppinOut) = 0;
    // Builds everything from source to renderers. VFW_S_PARTIAL_RENDER and its relatives are
    // successes with streams left out.
    STDMETHOD(RenderFile)(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) = 0;
    STDMETHOD(AddSourceFilter)(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName, IBaseFilter** ppFilter) = 0;
    STDMETHOD(SetLogFile)(DWORD_PTR hFile) = 0;
    STDMETHOD(Abort)() = 0;
    // Polled by filters during long graph building; S_FALSE means that Abort was called.
    STDMETHOD(ShouldOperationContinue)() = 0;

protected:
    ~IGraphBuilder() = default;
};

// Without the platform's automation base.
struct IMediaControl : IUnknown {
    // Follows the three IUnknown methods directly. A table with the automation base would have
    // four more entries first, so a pointer to one form cannot be used as the other.
    STDMETHOD(Run)() = 0;
    STDMETHOD(Pause)() = 0;
    STDMETHOD(Stop)() = 0;
    // May return VFW_S_STATE_INTERMEDIATE when msTimeout runs out before the transition is
    // complete.
    STDMETHOD(GetState)(LONG msTimeout, OAFilterState* pfs) = 0;
    STDMETHOD(StopWhenReady)() = 0;

protected:
    ~IMediaControl() = default;
};

struct IMediaEvent : IUnknown {
    // The handle belongs to the graph: wait on it, but do not close it. Once it is signalled, call
    // GetEvent until the queue is empty.
    STDMETHOD(GetEventHandle)(OAEVENT* hEvent) = 0;
    // Each event retrieved needs a matching FreeEventParams with the same three values, or strings
    // and references in the parameters leak.
    STDMETHOD(GetEvent)(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) = 0;
    // Waits for completion, an abort or an error while the graph is running. Success therefore
    // says only that playback ended; pEvCode tells how.
    STDMETHOD(WaitForCompletion)(LONG msTimeout, LONG* pEvCode) = 0;
    STDMETHOD(CancelDefaultHandling)(LONG lEvCode) = 0;
    STDMETHOD(RestoreDefaultHandling)(LONG lEvCode) = 0;
    STDMETHOD(FreeEventParams)(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) = 0;

protected:
    ~IMediaEvent() = default;
};

struct IMediaEventEx : IMediaEvent {
    // Posts lMsg to the window when events arrive, with lInstanceData as its lParam. The message
    // carries no event, so the handler drains the queue with GetEvent. A null window stops the
    // messages.
    STDMETHOD(SetNotifyWindow)(OAHWND hwnd, LONG lMsg, LONG_PTR lInstanceData) = 0;
    STDMETHOD(SetNotifyFlags)(LONG lNoNotifyFlags) = 0;
    STDMETHOD(GetNotifyFlags)(LONG* lplNoNotifyFlags) = 0;

protected:
    ~IMediaEventEx() = default;
};

struct IFilterMapper2 : IUnknown {
    STDMETHOD(CreateCategory)(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) = 0;
    STDMETHOD(UnregisterFilter)(const CLSID* pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) = 0;
    // ppMoniker may be null when the caller has no use for the moniker; a null category means the
    // general filter category.
    STDMETHOD(RegisterFilter)(REFCLSID clsidFilter, LPCWSTR Name, IMoniker** ppMoniker, const CLSID* pclsidCategory,
                              LPCOLESTR szInstance, const REGFILTER2* prf2) = 0;
    // dwMerit is a lower limit. cInputTypes and cOutputTypes count pairs, so each array holds
    // twice that many GUIDs, major type then subtype: with a count of 2, four GUIDs are read.
    // GUID_NULL in a pair matches any type.
    STDMETHOD(EnumMatchingFilters)(IEnumMoniker** ppEnum, DWORD dwFlags, BOOL bExactMatch, DWORD dwMerit,
                                   BOOL bInputNeeded, DWORD cInputTypes, const GUID* pInputTypes,
                                   const REGPINMEDIUM* pMedIn, const CLSID* pPinCategoryIn, BOOL bRender,
                                   BOOL bOutputNeeded, DWORD cOutputTypes, const GUID* pOutputTypes,
                                   const REGPINMEDIUM* pMedOut, const CLSID* pPinCategoryOut) = 0;

protected:
    ~IFilterMapper2() = default;
};
