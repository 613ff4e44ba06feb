// The presentation stand-in (CLSID_QevPresenter): the renderer IGraphBuilder::Render falls back
// on for any media type. It presents nothing.
//
// Pins: one input pin, "In", accepting every media type. It holds each sample until its start
// time on the graph's clock (stream time 0 being the filter's Run start; no clock or no time
// stamp: at once; paused: until Run), then counts it and, with QEV_PRESENT_LOG set, records it.
// EndOfStream sends EC_COMPLETE. BeginFlush and Stop release a held sample at once; Receive
// while flushing returns S_FALSE and while stopped VFW_E_WRONG_STATE, without waiting. After a
// flush the next timed sample is due at once and the ones after it keep their distance from it,
// so a seek's new segment starts its timing afresh. Receive waits on the upstream filter's thread,
// holding no lock that Stop or BeginFlush needs.
//
// Connected to a pull source (a peer offering IAsyncReader, such as File Source (Async.)), the
// stand-in reads the whole stream itself on a thread of its own while running, in pieces counted
// as samples stamped with their byte offsets x 10^7, then ends the stream as after EndOfStream;
// a read error is reported as EC_ERRORABORT before that end. Stop joins the thread.
//
// Owns: nothing of a sample after Receive returns (a held sample is the caller's, waited on in
// place); the pull source's IAsyncReader while connected to one; its counters, read through
// IQevPresenter (qev/dshowext.h).

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "com/builtin.h"
#include "com/comobject.h"
#include "dshow/basefilter.h"
#include "dshow/linerecord.h"
#include "qev/dshowext.h"

namespace QevPlatform {
namespace {

// CRC-32 with the reflected polynomial 0xEDB88320, eight bytes a step.
struct CrcTables {
    DWORD t[8][256];
    CrcTables()
    {
        for (DWORD i = 0; i < 256; ++i) {
            DWORD c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (DWORD i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s)
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};
const CrcTables s_crc;

DWORD Crc32(DWORD crc, const BYTE* p, size_t n)
{
    crc = ~crc;
    while (n >= 8) {
        DWORD lo = crc ^ (DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24);
        DWORD hi = DWORD(p[4]) | DWORD(p[5]) << 8 | DWORD(p[6]) << 16 | DWORD(p[7]) << 24;
        crc = s_crc.t[7][lo & 0xFF] ^ s_crc.t[6][(lo >> 8) & 0xFF] ^ s_crc.t[5][(lo >> 16) & 0xFF] ^
              s_crc.t[4][lo >> 24] ^ s_crc.t[3][hi & 0xFF] ^ s_crc.t[2][(hi >> 8) & 0xFF] ^
              s_crc.t[1][(hi >> 16) & 0xFF] ^ s_crc.t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--)
        crc = s_crc.t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// The record of every stand-in of the process.
LineRecord& Record()
{
    static LineRecord s_record("QEV_PRESENT_LOG");
    return s_record;
}

std::string Narrow(const std::wstring& w)
{
    std::string s;
    for (wchar_t c : w) {
        if (c < 0x80) {
            s += static_cast<char>(c == L'\t' || c == L'\n' ? L' ' : c);
        } else {
            char buf[8];
            int n = WideCharToMultiByte(CP_UTF8, 0, &c, 1, buf, sizeof buf, nullptr, nullptr);
            s.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
        }
    }
    return s;
}

class Presenter;

class PresenterPin final : public BaseInputPin {
public:
    explicit PresenterPin(Presenter& filter);
    ~PresenterPin() override;

    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    void Wake() { SetEvent(m_hWake); }
    // The pull reader's thread: started when the filter runs, joined by Stop.
    void StartPulling();
    void StopPulling();

protected:
    HRESULT CheckMediaType(const AM_MEDIA_TYPE*) override { return S_OK; }
    HRESULT CompleteConnect(IPin* pPeer) override
    {
        pPeer->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(m_reader.Out()));
        PIN_INFO info = {};
        if (SUCCEEDED(pPeer->QueryPinInfo(&info))) {
            m_peerName = Narrow(info.achName);
            if (info.pFilter)
                info.pFilter->Release();
        }
        return S_OK;
    }
    void BreakConnect() override
    {
        m_reader.Reset();
        BaseInputPin::BreakConnect();
    }

private:
    void PullLoop();

    // Waits, without any lock, until the sample is due, or a flush or Stop releases it. Returns
    // S_OK when it is due, S_FALSE when released.
    HRESULT WaitUntilDue(IMediaSample* pSample);

    Presenter& m_presenter;
    HANDLE m_hWake;   // auto-reset: Run, Stop, BeginFlush
    HANDLE m_hAdvise; // auto-reset: the clock's advise
    std::atomic<bool> m_rebase{false};
    REFERENCE_TIME m_offset = 0; // added to sample times after a flush
    std::string m_peerName;
    ComRef<IAsyncReader> m_reader; // set when the peer is a pull source
    std::thread m_puller;
    std::atomic<bool> m_stopPull{false};
};

class Presenter final : public BaseFilter, public IQevPresenter {
public:
    Presenter() : BaseFilter(CLSID_QevPresenter), m_pin(*this) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return BaseFilter::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return BaseFilter::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return BaseFilter::Release(); }

    STDMETHODIMP GetCounts(QevPresenterCounts* p) override
    {
        if (!p)
            return E_POINTER;
        std::lock_guard lock(m_countLock);
        *p = m_counts;
        return S_OK;
    }
    STDMETHODIMP EnableDataCrc(BOOL bEnable) override
    {
        std::lock_guard lock(m_countLock);
        m_crcOn = bEnable != FALSE;
        return S_OK;
    }
    STDMETHODIMP GetDataCrc(DWORD* pCrc) override
    {
        if (!pCrc)
            return E_POINTER;
        std::lock_guard lock(m_countLock);
        *pCrc = m_crc;
        return m_crcOn ? S_OK : E_UNEXPECTED;
    }

    void Count(IMediaSample* s, const std::string& pin)
    {
        BYTE* p = nullptr;
        s->GetPointer(&p);
        REFERENCE_TIME t0 = 0, t1 = 0;
        HRESULT ht = s->GetTime(&t0, &t1);
        Count(p, std::max<LONG>(0, s->GetActualDataLength()), ht, t0, t1, s->IsSyncPoint() == S_OK,
              s->IsDiscontinuity() == S_OK, pin);
    }
    // ht: the result of GetTime (failed: no times; VFW_S_NO_STOP_TIME: no stop time).
    void Count(const BYTE* p, LONG n, HRESULT ht, REFERENCE_TIME t0, REFERENCE_TIME t1, bool sync, bool discont,
               const std::string& pin)
    {
        bool crcOn;
        {
            std::lock_guard lock(m_countLock);
            crcOn = m_crcOn;
        }
        const bool log = Record().Enabled();
        DWORD sampleCrc = 0;
        if ((crcOn || log) && p && n)
            sampleCrc = Crc32(0, p, static_cast<size_t>(n));
        {
            std::lock_guard lock(m_countLock);
            m_counts.samples++;
            m_counts.bytes += n;
            if (SUCCEEDED(ht)) {
                if (!m_counts.haveTimes)
                    m_counts.firstStart = t0;
                m_counts.haveTimes = TRUE;
                m_counts.lastStart = t0;
                m_counts.lastStop = t1;
            }
            // Samples arrive in order on one thread per pin; the running CRC follows that order.
            if (m_crcOn && p && n)
                m_crc = Crc32(m_crc, p, static_cast<size_t>(n));
        }
        if (log) {
            char buf[256];
            char start[24] = "-", stop[24] = "-";
            if (SUCCEEDED(ht)) {
                std::snprintf(start, sizeof start, "%" PRId64, static_cast<int64_t>(t0));
                if (ht == S_OK)
                    std::snprintf(stop, sizeof stop, "%" PRId64, static_cast<int64_t>(t1));
            }
            std::snprintf(buf, sizeof buf, "\tsample\t%s\t%s\tsync=%d\tdiscont=%d\tsize=%ld\tcrc=%08X\n", start, stop,
                          sync ? 1 : 0, discont ? 1 : 0, static_cast<long>(n), static_cast<unsigned>(sampleCrc));
            Record().Append(pin + buf);
        }
    }
    void CountEndOfStream(const std::string& pin)
    {
        {
            std::lock_guard lock(m_countLock);
            m_counts.endOfStreams++;
        }
        if (Record().Enabled())
            Record().Append(pin + "\teos\n");
    }

protected:
    int PinCount() override { return 1; }
    BasePin* GetPin(int) override { return &m_pin; }
    ULONG MiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }
    HRESULT QueryExtraInterface(REFIID riid, void** ppv) override
    {
        return QueryOneExtraInterface(riid, IID_IQevPresenter, static_cast<IQevPresenter*>(this), ppv);
    }
    HRESULT OnRun(REFERENCE_TIME) override
    {
        m_pin.Wake();
        m_pin.StartPulling();
        // Nothing will ever arrive on an unconnected input: complete at once, so a stand-in left
        // over in a graph cannot keep the graph from completing.
        if (!m_pin.IsConnected())
            NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
        return S_OK;
    }
    HRESULT OnPause() override
    {
        m_pin.Wake(); // a sample waiting for its time waits for Run again
        return S_OK;
    }
    void OnStop() override
    {
        m_pin.Wake();
        m_pin.StopPulling();
    }

private:
    PresenterPin m_pin;
    std::mutex m_countLock;
    QevPresenterCounts m_counts = {};
    bool m_crcOn = false;
    DWORD m_crc = 0;
};

PresenterPin::PresenterPin(Presenter& filter) : BaseInputPin(filter, L"In"), m_presenter(filter)
{
    m_hWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hAdvise = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

PresenterPin::~PresenterPin()
{
    StopPulling();
    CloseHandle(m_hWake);
    CloseHandle(m_hAdvise);
}

HRESULT PresenterPin::WaitUntilDue(IMediaSample* pSample)
{
    REFERENCE_TIME t0 = 0, t1 = 0;
    if (FAILED(pSample->GetTime(&t0, &t1)))
        return S_OK; // untimed: present at once
    for (;;) {
        if (m_filter.IsStopped() || IsFlushing())
            return S_FALSE;
        ComRef<IReferenceClock> clock = m_filter.Clock();
        if (!clock)
            return S_OK;
        FILTER_STATE state = m_filter.State();
        if (state == State_Paused) {
            WaitForSingleObject(m_hWake, INFINITE);
            continue;
        }
        REFERENCE_TIME start = m_filter.StartTime();
        REFERENCE_TIME now = 0;
        clock->GetTime(&now);
        if (m_rebase.exchange(false))
            m_offset = (now - start) - t0;
        REFERENCE_TIME due = t0 + m_offset;
        if (start + due <= now)
            return S_OK;
        DWORD_PTR cookie = 0;
        if (FAILED(clock->AdviseTime(start, due, reinterpret_cast<HEVENT>(m_hAdvise), &cookie)))
            return S_OK; // a clock that cannot advise: no pacing rather than no data
        HANDLE handles[2] = {m_hAdvise, m_hWake};
        WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        clock->Unadvise(cookie);
    }
}

// Under the filter lock (OnRun).
void PresenterPin::StartPulling()
{
    if (!m_reader || m_puller.joinable())
        return;
    m_stopPull = false;
    m_puller = std::thread([this] { PullLoop(); });
}

// Without the filter lock (OnStop): the thread takes none, so joining here cannot deadlock.
void PresenterPin::StopPulling()
{
    m_stopPull = true;
    if (m_puller.joinable())
        m_puller.join();
}

void PresenterPin::PullLoop()
{
    constexpr LONG kPiece = 1 << 20;
    constexpr LONGLONG kUnits = 10000000;
    ComRef<IAsyncReader> reader;
    {
        std::lock_guard lock(m_filter.Lock());
        reader = m_reader;
    }
    LONGLONG total = 0, available = 0;
    HRESULT hr = reader ? reader->Length(&total, &available) : E_UNEXPECTED;
    // Page-aligned: the kernel copies file data into a misaligned buffer several times slower.
    struct Buffer {
        BYTE* p = static_cast<BYTE*>(::operator new(kPiece, std::align_val_t(4096), std::nothrow));
        ~Buffer() { ::operator delete(p, std::align_val_t(4096)); }
    } buf;
    if (SUCCEEDED(hr) && !buf.p)
        hr = E_OUTOFMEMORY;
    for (LONGLONG pos = 0; SUCCEEDED(hr) && pos < total && !m_stopPull;) {
        LONG n = static_cast<LONG>(std::min<LONGLONG>(kPiece, total - pos));
        hr = reader->SyncRead(pos, n, buf.p);
        if (hr == S_FALSE)
            hr = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF); // the stream is shorter than its length
        if (FAILED(hr))
            break;
        m_presenter.Count(buf.p, n, S_OK, pos * kUnits, (pos + n) * kUnits, pos == 0, false, m_peerName);
        pos += n;
    }
    if (m_stopPull)
        return;
    if (FAILED(hr))
        m_filter.NotifyEvent(EC_ERRORABORT, hr, 0);
    EndOfStream();
}

STDMETHODIMP PresenterPin::Receive(IMediaSample* pSample)
{
    HRESULT hr = CheckStreaming(pSample);
    if (hr != S_OK)
        return hr;
    hr = WaitUntilDue(pSample);
    if (hr != S_OK)
        return m_filter.IsStopped() ? VFW_E_WRONG_STATE : S_FALSE;
    m_presenter.Count(pSample, m_peerName);
    return S_OK;
}

STDMETHODIMP PresenterPin::EndOfStream()
{
    if (IsFlushing())
        return S_FALSE;
    m_eos = true;
    m_presenter.CountEndOfStream(m_peerName);
    // Stopped, the end belongs to no run; the graph would not count it either.
    if (!m_filter.IsStopped())
        m_filter.NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(&m_filter)));
    return S_OK;
}

STDMETHODIMP PresenterPin::BeginFlush()
{
    BaseInputPin::BeginFlush();
    Wake();
    return S_OK;
}

STDMETHODIMP PresenterPin::EndFlush()
{
    m_rebase = true;
    return BaseInputPin::EndFlush();
}

HRESULT CreatePresenter(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateComObject<Presenter>(pUnkOuter, riid, ppv);
}

} // namespace
} // namespace QevPlatform

QEV_BUILTIN_CLASS(CLSID_QevPresenter, QevPlatform::CreatePresenter)
// Graphs that ask for the platform's null renderer get the stand-in: it renders anything and
// presents nothing, which is all a null renderer promises.
QEV_BUILTIN_CLASS(CLSID_NullRenderer, QevPlatform::CreatePresenter)
