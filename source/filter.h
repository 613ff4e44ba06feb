// Fontar::Filter, the Matroska source filter: opens a local Matroska file by name
// (IFileSourceFilter), reads it through its own CFileReader and delivers each supported track
// on an output pin.
//
// Pins: no input; one output pin per MPEG-2 or VP8 video track, then per AC-3 audio track, each
// group in ascending track number (identifiers "Video001", "Audio002", ...), created by Load and
// kept for the filter's life. Media types: those of the parser's track streams. The tracks it
// leaves out are named in its notes (IQevNotes), one line each; a file with none it can play is
// refused with VFW_E_UNSUPPORTED_STREAM and a note listing its codecs.
// Threads: one delivery thread per connected output pin while paused or running (see
// mkvread/readoutpin.h); no loading thread, because Load finds every cluster of the segment
// (from its cluster index, else by walking them), so every cluster is known before the graph
// runs. A file cut short plays up to the cut.
// Owns: the file reader, the parsed segment and the pins (which own their streams). The pins
// have no count of their own: their references are the filter's.
//
// One lock, the filter mutex, guards the filter, its pins and the segment: Load holds it for the
// whole parse, the delivery threads around each fill. The frames' bytes are copied out of the
// file reader without it (the reader has a lock of its own for that). Stop gives it up while it
// waits for the pins' threads.
#pragma once

#include <string>
#include <vector>

#include "mkvread/readfilter.h"
#include "mkvread/readoutpin.h"
#include "parser/mkvparserstream.h"
#include "source/cfilereader.h"

namespace Fontar {

class Filter;

// A track's output pin: the shared Matroska output pin, counted with its filter, with the
// source filter's differences: a fully parsed segment (a stream that runs out of loaded clusters
// is damaged), a seek that waits at most 5000 ms for the delivery thread, and a Stop that rewinds
// the stream to the start of the track.
class Outpin : public Qev::MkvOutpin<Outpin, Filter> {
public:
    Outpin(Filter* pFilter, MkvParser::Stream* pStream);

    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // There is no input pin: *nPin = 0.
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;

    // Filter's Stop, lock not held: ends the thread, then rewinds the stream.
    void Stop();

    // Hooks of the shared pin.
    HRESULT OnUnderflow(Qev::MkvFilterLock&) { return VFW_E_INVALID_FILE_FORMAT; }
    void OnThreadStart() {}
    void OnThreadStop() {}
    void OnThreadJoined() {}
    DWORD SeekJoinTimeout() const { return 5000; }
};

class Filter : public Qev::MkvFilterBase<Filter>, public IFileSourceFilter, public IAMFilterMiscFlags {
public:
    // IUnknown of all three interfaces, forwarded to the controlling unknown.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return MkvFilterBase::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return MkvFilterBase::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return MkvFilterBase::Release(); }

    // IFileSourceFilter
    STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

    // IAMFilterMiscFlags: AM_FILTER_MISC_FLAGS_IS_SOURCE.
    STDMETHODIMP_(ULONG) GetMiscFlags() override;

    // For the pins (see mkvread/readpin.h and mkvread/readoutpin.h).
    bool IsStreaming() const { return m_state != State_Stopped && !m_bStopping; }
    Qev::MkvSeekCache& SeekCache() { return m_seek; }
    bool CanCacheSeek(MkvParser::Cluster*) const { return true; }

private:
    friend class Qev::MkvFilterBase<Filter>;
    using nondelegating_t = Nondelegating;

    // The pins are fixed once Load has made them.
    static constexpr bool s_pinsChange = false;

    Filter(IClassFactory* pFactory, IUnknown* pUnkOuter);
    ~Filter() override;

    static const CLSID& ClassId();
    IUnknown* QueryOtherInterface(REFIID riid);
    void ListPins(std::vector<Qev::MkvPin<Filter>*>& pins);
    void OnStart(); // lock held
    // Stop from Paused or Running: ends the pins' threads and rewinds their streams without the
    // lock; the state turns Stopped only once the threads have ended. Called and returns with the
    // lock held.
    void StopStreaming(Qev::MkvFilterLock& lock);

    // The file is open and no segment exists: header, segment, clusters, Info, Tracks, pins.
    HRESULT Parse();
    void DeleteSegment();

    bool m_bStopping = false; // Stop is ending the pins' threads; no seek restarts one
    CFileReader m_file;
    std::wstring m_filename;
    MkvParser::Segment* m_pSegment = nullptr;
    Qev::MkvSeekCache m_seek;
    std::vector<Outpin*> m_pins; // owned, in creation order
};

} // namespace Fontar
