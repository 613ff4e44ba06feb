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
