// Riftel::Filter, the Matroska splitter: turns a Matroska byte stream pulled from an upstream
// IAsyncReader into elementary streams.
//
// Pins: one input pin ("input", MEDIATYPE_Stream, any subtype); one output pin per MPEG-2 or VP8
// video track, then per AC-3 audio track, each group in ascending track number, created while the
// input connects (the EBML header, Info and Tracks are parsed then, on the caller's thread) and
// removed when it disconnects.
// Threads: while paused or running, a cluster-loading thread finds the segment's clusters one by
// one (searching without the lock, appending with it), and each connected output pin runs a
// delivery thread. Data not there yet makes the loader poll the upstream's available length;
// a delivery thread that needs a cluster not loaded yet raises EC_STARVATION and waits, and
// GetState reports the transition as intermediate until a new cluster arrives.
// Owns: the segment (and through it everything the parser made) and its output pins, which are
// also counted by their users; every reference to a pin is one on the filter, so the filter
// lives until its input disconnects.
//
// One lock, the filter mutex, guards the filter, both pin kinds, the segment's cluster list and
// every stream's position.
#pragma once

#include <vector>

#include "common/comptr.h"
#include "mkvread/readcache.h"
#include "mkvread/readfilter.h"
#include "splitter/pins.h"

namespace Riftel {

class Filter : public Qev::MkvFilterBase<Filter> {
public:
    // Intermediate while a starvation is pending: waits for the loader's next cluster.
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;

    // For the pins, lock held.
    HRESULT OnConnectInpin(IAsyncReader* pReader);
    HRESULT OnDisconnectInpin();
    void OnStarvation(long clusters);
    Inpin* GetInpin() { return &m_inpin; }
    const std::vector<Qev::ComPtr<Outpin>>& GetOutpins() const { return m_outpins; }
    MkvParser::Segment* GetSegment() const { return m_pSegment; }

    // For the shared pin code (see mkvread/readpin.h and mkvread/readoutpin.h).
    bool IsStreaming() const { return m_state != State_Stopped; }
    Qev::MkvSeekCache& SeekCache() { return m_seek; }
    bool CanCacheSeek(MkvParser::Cluster* pBase) const;

private:
    friend class Qev::MkvFilterBase<Filter>;
    using CNondelegating = Nondelegating;

    // The output pins come and go with the input connection, which may change in a graph.
    static constexpr bool s_pinsChange = true;

    Filter(IClassFactory* pFactory, IUnknown* pUnkOuter);
    ~Filter() override;

    static const CLSID& ClassId();
    void ListPins(std::vector<Pin*>& pins);
    void OnStart(); // lock held
    // Stop from Paused or Running: the state turns Stopped at once, then the threads are joined
    // without the lock. Called and returns with the lock held.
    void StopStreaming(Qev::MkvFilterLock& lock);
    void OnStop(); // lock not held; waits for the loader and the delivery threads to end
    void DeleteSegment();
    // Whether a pending starvation is over: a new cluster, nothing more to load, or stopped.
    bool StarvationOver() const;

    // The cluster-loading thread.
    static unsigned LoaderMain(void* p);
    unsigned Load();
    static constexpr size_t s_maxBatch = 64; // clusters the loader appends at once, at most
    // Waits until the upstream holds more than `available` bytes (polling its length every
    // 50 ms, without the lock) or the filter stops: S_OK to search again, S_FALSE when stopped,
    // the failure when nothing more can come.
    HRESULT WaitForData(HRESULT hrUnderflow);
    // Lock held: the loader has ended on a failure; what is loaded stays playable and nobody
    // waits for more.
    void OnLoadFailed(HRESULT hr);
    void OnNewCluster(); // lock held

    Inpin m_inpin;
    Qev::MkvSeekCache m_seek; // m_pSeekBase and m_seekTime
    std::vector<Qev::ComPtr<Outpin>> m_outpins;
    HANDLE m_hThread = nullptr; // the loader
    Qev::CReadCache m_cache;        // the upstream reader as the segment reads it
    MkvParser::Segment* m_pSegment = nullptr;
    HANDLE m_hNewCluster;
    long m_cStarvation = -1;
};

} // namespace Riftel
