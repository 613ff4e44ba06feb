#include "splitter/filter.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/classids.h"
#include "mkvread/segmentopen.h"

namespace Riftel {

// ---------------------------------------------------------------------------------------------
// Creation and identity

Filter::Filter(IClassFactory* pFactory, IUnknown* pUnkOuter) : MkvFilterBase(pFactory, pUnkOuter), m_inpin(this)
{
    m_hNewCluster = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    QEV_ASSERT(m_hNewCluster);
}

Filter::~Filter()
{
    QEV_ASSERT(!m_hThread && m_outpins.empty() && !m_pSegment);
    CloseHandle(m_hNewCluster);
}

const CLSID& Filter::ClassId()
{
    return CLSID_Riftel;
}

void Filter::ListPins(std::vector<Pin*>& pins)
{
    pins.push_back(&m_inpin);
    for (const auto& pPin : m_outpins)
        pins.push_back(pPin.Get());
}

// ---------------------------------------------------------------------------------------------
// States

void Filter::StopStreaming(Qev::MkvFilterLock& lock)
{
    // Set before the lock goes, so that the loader ends at its next append and no seek
    // restarts a delivery thread; the threads are joined without the lock, which they need
    // to finish.
    m_state = State_Stopped;
    lock.Release();
    OnStop();
    const HRESULT hr = lock.Seize(m_hMutex);
    QEV_ASSERT(SUCCEEDED(hr));
}

void Filter::OnStart()
{
    bool started = false;
    for (const auto& pPin : m_outpins)
        started |= pPin->Start() == S_OK;
    if (started)
        m_cStarvation = 0; // intermediate until the first cluster is loaded
    QEV_ASSERT(!m_hThread);
    if (!m_inpin.GetReader() || !m_pSegment || m_pSegment->GetUnparsedSize() == 0)
        return;
    m_hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Filter::LoaderMain, this, 0, nullptr));
    QEV_ASSERT(m_hThread);
}

void Filter::OnStop()
{
    HANDLE hThread;
    std::vector<Qev::ComPtr<Outpin>> pins;
    {
        Qev::MkvFilterLock lock;
        const HRESULT hr = lock.Seize(m_hMutex);
        QEV_ASSERT(SUCCEEDED(hr));
        hThread = std::exchange(m_hThread, nullptr);
        pins = m_outpins;
    }
    if (hThread) {
        const DWORD w = WaitForSingleObject(hThread, INFINITE);
        QEV_ASSERT(w == WAIT_OBJECT_0);
        CloseHandle(hThread);
    }
    for (const auto& pPin : pins)
        pPin->Stop();
}

bool Filter::StarvationOver() const
{
    // Stopped, nothing is in transition: no cluster is coming to end a wait.
    return m_state == State_Stopped || !m_pSegment || m_pSegment->GetClusterCount() > m_cStarvation ||
           m_pSegment->GetUnparsedSize() == 0;
}

STDMETHODIMP Filter::GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State)
{
    if (!State)
        return E_POINTER;
    Qev::MkvFilterLock lock;
    if (FAILED(lock.Seize(m_hMutex)))
        return E_FAIL;
    if (m_cStarvation < 0) {
        *State = m_state;
        return S_OK;
    }
    for (;;) {
        if (StarvationOver()) {
            *State = m_state;
            m_cStarvation = -1;
            return S_OK;
        }
        lock.Release();
        DWORD index = 0;
        const HRESULT hr = CoWaitForMultipleHandles(0, dwMilliSecsTimeout, 1, &m_hNewCluster, &index);
        if (FAILED(hr) && hr != RPC_S_CALLPENDING)
            return hr;
        if (FAILED(lock.Seize(m_hMutex)))
            return E_FAIL;
        if (m_cStarvation < 0 || StarvationOver()) {
            *State = m_state;
            m_cStarvation = -1;
            return S_OK;
        }
        if (hr == RPC_S_CALLPENDING) {
            *State = m_state;
            return VFW_S_STATE_INTERMEDIATE;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The input

HRESULT Filter::OnConnectInpin(IAsyncReader* pReader)
{
    QEV_ASSERT(pReader && m_outpins.empty());
    if (m_pSegment)
        return VFW_E_WRONG_STATE;
    // The parser reads through the cache; the reader itself serves the loader's polling.
    m_cache.Attach(pReader);
    // Data not there yet refuses the connection: the headers are read on the caller's thread.
    constexpr HRESULT hrMore = VFW_E_BUFFER_UNDERFLOW;
    HRESULT hr = Qev::OpenMkvSegment(&m_cache, hrMore, m_pSegment);
    if (FAILED(hr)) {
        m_cache.Attach(nullptr);
        return hr;
    }
    // A reader that lends its bytes has the clusters parsed where they lie, not copied first.
    // Every span goes back within the parse that took it, before the input can disconnect.
    if (m_cache.CanLend())
        m_pSegment->SetLender(&m_cache);
    hr = Qev::MkvLoadResult(m_pSegment->LoadHeaders(), hrMore);
    if (FAILED(hr)) {
        DeleteSegment();
        return hr;
    }
    MkvParser::Tracks* pTracks = m_pSegment->GetTracks();
    if (!pTracks || !m_pSegment->GetInfo()) {
        DeleteSegment();
        return VFW_E_INVALID_FILE_FORMAT;
    }
    const auto declined = Qev::CreateTrackStreams(*pTracks, [&](MkvParser::Stream* pStream) {
        m_outpins.push_back(Qev::ComPtr<Outpin>::Attach(Outpin::CreateInstance(this, pStream)));
    });
    for (const MkvParser::DeclinedTrack& track : declined)
        m_notes.push_back(Qev::DeclinedTrackNote(track));
    if (m_outpins.empty()) {
        DeleteSegment();
        if (declined.empty())
            return VFW_E_INVALID_FILE_FORMAT;
        m_notes.push_back(Qev::NoPlayableTrackNote(declined));
        return VFW_E_UNSUPPORTED_STREAM;
    }
    m_seek.Clear();
    return S_OK;
}

HRESULT Filter::OnDisconnectInpin()
{
    QEV_ASSERT(!m_hThread);
    while (!m_outpins.empty()) {
        Qev::ComPtr<Outpin> pPin = m_outpins.back();
        Qev::ComPtr<IPin> pPeer;
        if (SUCCEEDED(pPin->ConnectedTo(pPeer.GetAddressOf())) && pPeer) {
            // Both calls re-enter this filter's pins on this thread, which the recursive mutex
            // allows. Outside a graph the pins are told directly.
            HRESULT hr;
            if (m_info.pGraph) {
                hr = m_info.pGraph->Disconnect(pPeer.Get());
                QEV_ASSERT(SUCCEEDED(hr));
                hr = m_info.pGraph->Disconnect(pPin.Get());
            } else {
                pPeer->Disconnect();
                hr = pPin->Disconnect();
            }
            QEV_ASSERT(SUCCEEDED(hr));
        }
        m_outpins.pop_back();
        pPin->Final();
    }
    m_seek.Clear();
    DeleteSegment();
    return S_OK;
}

void Filter::DeleteSegment()
{
    delete m_pSegment;
    m_pSegment = nullptr;
    m_cache.Attach(nullptr);
}

bool Filter::CanCacheSeek(MkvParser::Cluster* pBase) const
{
    if (!m_pSegment)
        return false;
    if (m_pSegment->GetUnparsedSize() == 0)
        return true;
    // While the segment is still loading, a target at or beyond the last cluster found may
    // belong to a cluster not found yet: another pin must compute it afresh.
    if (!pBase)
        return m_pSegment->GetClusterCount() > 0;
    return pBase->EOS() || pBase != m_pSegment->GetLastCluster();
}

// ---------------------------------------------------------------------------------------------
// Starvation

void Filter::OnStarvation(long clusters)
{
    if (m_cStarvation >= 0)
        return; // a report is pending already
    m_cStarvation = clusters;
    if (!m_info.pGraph)
        return;
    Qev::ComPtr<IMediaEventSink> pSink;
    if (SUCCEEDED(m_info.pGraph->QueryInterface(IID_IMediaEventSink, pSink.AsOut())) && pSink) {
        const HRESULT hr = pSink->Notify(EC_STARVATION, 0, 0);
        QEV_ASSERT(SUCCEEDED(hr));
    }
}

// ---------------------------------------------------------------------------------------------
// The cluster-loading thread

unsigned Filter::LoaderMain(void* p)
{
    return static_cast<Filter*>(p)->Load();
}

unsigned Filter::Load()
{
    // The segment and the reader stay while this thread exists: the input disconnects only
    // when the filter is stopped, after the thread has been joined.
    MkvParser::Segment* const pSegment = m_pSegment;
    // Clusters are found without the lock and appended in batches that grow from one (so the
    // first cluster plays at once) to s_maxBatch: one lock hold and one wake-up of the pins per
    // batch, not per cluster. One at a time the pins, faster than the loader, caught up with it
    // at nearly every cluster and slept until it had appended the next.
    size_t batch = 1;
    std::vector<std::pair<MkvParser::Cluster*, long long>> found;
    for (;;) {
        Sleep(0);
        long long from = pSegment->GetPos();
        const long first = pSegment->GetClusterCount();
        HRESULT hr = S_OK;
        found.clear();
        while (found.size() < batch) {
            MkvParser::Cluster* pCluster = nullptr;
            long long pos = -1;
            hr = pSegment->FindNextCluster(from, first + static_cast<long>(found.size()), pCluster, pos);
            if (hr != S_OK) {
                QEV_ASSERT(!pCluster);
                break;
            }
            found.emplace_back(pCluster, pos);
            from = pos;
            if (pos >= pSegment->GetStop())
                break;
        }
        batch = std::min(batch * 2, s_maxBatch);
        // Nothing found for want of data: wait for more, unless clusters are there to append.
        if (hr == VFW_E_BUFFER_UNDERFLOW && found.empty()) {
            hr = WaitForData(hr);
            if (hr == S_OK)
                continue;
            if (hr == S_FALSE)
                return 0;
        }
        Qev::MkvFilterLock lock;
        // A wait for the lock that runs out is contention on a busy machine, not a reason to
        // end: the pins wait for what this thread appends, and for its end. Whoever joins this
        // thread does so without the lock, so it comes in the end.
        HRESULT hrLock;
        while ((hrLock = lock.Seize(m_hMutex)) == VFW_E_TIMEOUT) {
        }
        if (FAILED(hrLock)) {
            for (const auto& [pCluster, pos] : found)
                delete pCluster;
            ReportError(hrLock);
            return 1;
        }
        bool done = false;
        for (const auto& [pCluster, pos] : found)
            done = pSegment->AppendCluster(pCluster, pos);
        if (found.empty()) {
            // S_FALSE (no cluster left) or a failure, with nothing found before it.
            if (FAILED(hr)) {
                OnLoadFailed(hr);
                return 1;
            }
            done = pSegment->AppendCluster(nullptr, pSegment->GetStop());
        }
        OnNewCluster();
        if (done || m_state == State_Stopped)
            return 0;
        // A failure after the clusters found before it comes round again at once, and ends the
        // load then.
    }
}

HRESULT Filter::WaitForData(HRESULT hrUnderflow)
{
    IAsyncReader* const pReader = m_inpin.GetReader();
    LONGLONG total = 0, available = 0;
    HRESULT hr = pReader->Length(&total, &available);
    if (FAILED(hr))
        return hr;
    const LONGLONG before = available;
    for (;;) {
        // The whole stream is there and still short of what the segment says: nothing more
        // will come.
        if (available >= total)
            return hrUnderflow;
        Sleep(50);
        {
            Qev::MkvFilterLock lock;
            if (SUCCEEDED(lock.Seize(m_hMutex)) && m_state == State_Stopped)
                return S_FALSE;
        }
        hr = pReader->Length(&total, &available);
        if (FAILED(hr))
            return hr;
        if (available > before)
            return S_OK;
    }
}

void Filter::OnLoadFailed(HRESULT hr)
{
    // The segment counts as fully parsed: the walks end after the last cluster loaded instead
    // of waiting for one that will never come, and GetState and starving pins wake up.
    m_pSegment->AppendCluster(nullptr, m_pSegment->GetStop());
    OnNewCluster();
    ReportError(hr);
}

void Filter::OnNewCluster()
{
    SetEvent(m_hNewCluster);
    for (const auto& pPin : m_outpins)
        pPin->NotifyNewCluster();
}

} // namespace Riftel
