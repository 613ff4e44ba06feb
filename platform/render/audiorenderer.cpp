// The audio renderer (CLSID_QevAudioRenderer): plays 16-bit PCM through SDL2's audio output and
// is the graph's reference clock while it is in the graph; IQevStreamPosition says where in the
// stream the sound is.
//
// Pin: one input "In", MEDIATYPE_Audio / MEDIASUBTYPE_PCM, 16 bits, one or two channels (more
// come as the decoder's stereo downmix). The device opens when the pin connects (none: the
// connection fails with VFW_E_NO_AUDIO_HARDWARE and the graph builder falls back), plays from
// then on - silence while the filter is not running - and closes at disconnection.
//
// Streaming: Receive copies the sample into a queue of at most kQueueTime of sound (waiting
// while it is full) and returns; SDL's audio thread takes the queue in its callback. A sample is
// due at the graph's start time + its start time (after a flush, + the offset shared with the
// other renderers, see SharedRebase). The first
// sound after a start or flush is placed by the clock: early, silence until it is due, to the
// sample; late, it plays at once and the clock, which follows the sound, waits for it (more than
// kLateStart late, its late part is dropped). Later sound plays back to back; only a step of more
// than kGapTolerance between a sample's time and the end of the sound before it inserts silence
// or drops the overlap. Paused, the queue waits; a flush or Stop empties it, so no stale sound
// plays after a seek. EndOfStream completes (EC_COMPLETE) once the queue has played out. Paused
// with nothing queued, GetState says VFW_S_STATE_INTERMEDIATE until sound comes.
//
// Clock: IReferenceClock reads the monotonic clock plus an offset that each callback steers, an
// eighth of the way a call, toward where the sound heard then says the graph is; a step larger
// than kClockJump is taken at once. The time never goes back. Advise requests go to a system
// clock, translated by the offset at the time of the request (callers check the time when woken).
// With QEV_RENDER_LOG set, each callback that played sound appends
//   audio <tab> out <tab> <device byte of its first sound> <tab> <bytes from there to the end of
//   the call> <tab> <sample time of that first byte>
// so that every byte the device got from there on maps to its sample time (a callback that begins
// with silence before the sound is due names the byte where the sound begins).
//
// Threads: the upstream's (Receive), SDL's audio thread (the callback), the application's (state
// changes). m_lock guards the queue and the placement, m_clockLock the clock; the callback takes
// no filter lock, so a disconnection holding it can close the device.
// Owns: the SDL device, the queue, the system clock that serves the advise requests.
#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "com/comobject.h"
#include "dshow/basefilter.h"
#include "dshow/systemclock.h"
#include "qev/dshowext.h"
#include "render/playback.h"
#include "render/rendererbase.h"

namespace QevPlatform {
namespace {

constexpr REFERENCE_TIME kUnits = 10000000;
constexpr REFERENCE_TIME kQueueTime = 5000000;    // 500 ms queued at most
constexpr REFERENCE_TIME kGapTolerance = 400000;  // 40 ms
constexpr REFERENCE_TIME kClockJump = 1000000;    // 100 ms
constexpr REFERENCE_TIME kLateStart = 5000000;    // 500 ms: later first sound loses its late part

class AudioRenderer final : public RendererFilter, public IReferenceClock {
public:
    AudioRenderer() : RendererFilter(CLSID_QevAudioRenderer) { CreateSystemClock(m_sysClock.Out()); }
    ~AudioRenderer() override { CloseDevice(); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return RendererFilter::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return RendererFilter::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return RendererFilter::Release(); }

    // IReferenceClock
    STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override;
    STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                            DWORD_PTR* pdwAdviseCookie) override;
    STDMETHODIMP AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                                DWORD_PTR* pdwAdviseCookie) override;
    STDMETHODIMP Unadvise(DWORD_PTR dwAdviseCookie) override;

    // IQevStreamPosition
    STDMETHODIMP GetPosition(REFERENCE_TIME* pTime) override;

protected:
    // The pin: PCM of 16 bits, one or two channels.
    HRESULT CheckInputType(const AM_MEDIA_TYPE* pmt) override;
    HRESULT OpenOutput(IPin*, const AM_MEDIA_TYPE& mt) override
    {
        return OpenDevice(*reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat));
    }
    void CloseOutput() override { CloseDevice(); }
    HRESULT Render(IMediaSample* s) override { return Queue(s); }
    void EndOfStreamReached() override { QueueEnd(); }
    void Flush(bool begin) override;
    // Paused: sound queued, the stream ended, or no longer paused.
    bool WaitForFirstData(DWORD ms) override
    {
        std::unique_lock lock(m_lock);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return !m_queue.empty() || m_eos || this->State() != State_Paused; });
    }

    HRESULT QueryExtraInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IReferenceClock)
            return QueryOneExtraInterface(riid, IID_IReferenceClock, static_cast<IReferenceClock*>(this), ppv);
        return RendererFilter::QueryExtraInterface(riid, ppv);
    }
    HRESULT OnActive() override;
    HRESULT OnRun(REFERENCE_TIME tStart) override;
    HRESULT OnPause() override;
    void OnStop() override;

private:
    HRESULT OpenDevice(const WAVEFORMATEX& wfx);
    void CloseDevice();
    HRESULT Queue(IMediaSample* s);
    void QueueEnd();

    struct Chunk {
        REFERENCE_TIME start;
        bool timed; // false: plays on from the sound before it
        std::vector<uint8_t> data;
        size_t used = 0;
    };

    static void Callback(void* self, Uint8* stream, int len) { static_cast<AudioRenderer*>(self)->Fill(stream, len); }
    void Fill(Uint8* stream, int len);
    REFERENCE_TIME ClockLocked(REFERENCE_TIME sys);
    REFERENCE_TIME BytesToTime(int64_t bytes) const { return bytes * kUnits / m_bytesPerSec; }
    int64_t TimeToBytes(REFERENCE_TIME t) const
    {
        int64_t b = t * m_bytesPerSec / kUnits;
        return b - b % m_frameBytes;
    }

    ComRef<IReferenceClock> m_sysClock;
    SDL_AudioDeviceID m_dev = 0;
    bool m_sdlStarted = false;
    int m_frameBytes = 4;
    int64_t m_bytesPerSec = 192000;
    REFERENCE_TIME m_latency = 0;

    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<Chunk> m_queue;
    size_t m_queued = 0;        // bytes
    bool m_flushing = false;
    bool m_eos = false;
    bool m_completed = false;
    bool m_placed = false;      // the sound's place is fixed (m_writeTime valid)
    int64_t m_silence = 0;      // bytes of silence still to play before the first sound
    REFERENCE_TIME m_writeTime = 0; // sample time of the next byte handed to the device
    REFERENCE_TIME m_rebase = 0;    // added to sample times after a flush
    bool m_needRebase = false;      // flushed: the next timed sample fixes m_rebase
    REFERENCE_TIME m_tStart = 0;
    bool m_started = false;         // m_tStart holds this activation's start
    bool m_running = false;
    REFERENCE_TIME m_pausedAt = 0;  // clock time of the last pause
    int64_t m_bytesOut = 0;         // everything handed to the device since it opened

    // The clock: monotonic + m_offset, never backwards.
    std::mutex m_clockLock;
    REFERENCE_TIME m_offset = 0;
    REFERENCE_TIME m_last = 0;
};

// ---------------------------------------------------------------------------------------------
// Clock

REFERENCE_TIME AudioRenderer::ClockLocked(REFERENCE_TIME sys)
{
    REFERENCE_TIME t = sys + m_offset;
    if (t < m_last)
        t = m_last;
    m_last = t;
    return t;
}

STDMETHODIMP AudioRenderer::GetTime(REFERENCE_TIME* pTime)
{
    if (!pTime)
        return E_POINTER;
    std::lock_guard lock(m_clockLock);
    *pTime = ClockLocked(MonotonicTime());
    return S_OK;
}

STDMETHODIMP AudioRenderer::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                                       DWORD_PTR* pdwAdviseCookie)
{
    if (!m_sysClock)
        return E_OUTOFMEMORY;
    REFERENCE_TIME offset;
    {
        std::lock_guard lock(m_clockLock);
        offset = m_offset;
    }
    // Base and stream time in this clock's terms; the system clock's is ours minus the offset.
    REFERENCE_TIME sysBase = baseTime - offset;
    if (sysBase < 0) {
        streamTime += sysBase;
        sysBase = 0;
        if (streamTime < 0)
            streamTime = 0;
    }
    return m_sysClock->AdviseTime(sysBase, streamTime, hEvent, pdwAdviseCookie);
}

STDMETHODIMP AudioRenderer::AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                                           DWORD_PTR* pdwAdviseCookie)
{
    if (!m_sysClock)
        return E_OUTOFMEMORY;
    REFERENCE_TIME offset;
    {
        std::lock_guard lock(m_clockLock);
        offset = m_offset;
    }
    return m_sysClock->AdvisePeriodic(std::max<REFERENCE_TIME>(0, startTime - offset), periodTime, hSemaphore,
                                      pdwAdviseCookie);
}

STDMETHODIMP AudioRenderer::Unadvise(DWORD_PTR dwAdviseCookie)
{
    return m_sysClock ? m_sysClock->Unadvise(dwAdviseCookie) : S_FALSE;
}

// The sound's place: the clock against the stream's start, where the pause left it while paused.
STDMETHODIMP AudioRenderer::GetPosition(REFERENCE_TIME* pTime)
{
    if (!pTime)
        return E_POINTER;
    std::lock_guard lock(m_lock);
    if (IsStopped() || !m_started || m_flushing || m_needRebase)
        return S_FALSE;
    REFERENCE_TIME now = m_pausedAt;
    if (m_running) {
        std::lock_guard cl(m_clockLock);
        now = ClockLocked(MonotonicTime());
    }
    *pTime = now - m_tStart - m_rebase;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Device

HRESULT AudioRenderer::OpenDevice(const WAVEFORMATEX& wfx)
{
    CloseDevice();
    if (!StartSdlAudio())
        return VFW_E_NO_AUDIO_HARDWARE;
    m_sdlStarted = true;
    SDL_AudioSpec want = {}, got = {};
    want.freq = static_cast<int>(wfx.nSamplesPerSec);
    want.format = AUDIO_S16SYS;
    want.channels = static_cast<Uint8>(wfx.nChannels);
    want.samples = 1024;
    want.callback = &AudioRenderer::Callback;
    want.userdata = this;
    // SDL converts what the device cannot take itself: the callback always sees our format.
    m_dev = SDL_OpenAudioDevice(nullptr, 0, &want, &got, 0);
    if (!m_dev) {
        CloseDevice();
        return VFW_E_NO_AUDIO_HARDWARE;
    }
    m_frameBytes = wfx.nChannels * 2;
    m_bytesPerSec = static_cast<int64_t>(wfx.nSamplesPerSec) * m_frameBytes;
    m_latency = static_cast<REFERENCE_TIME>(got.samples) * kUnits / got.freq;
    m_bytesOut = 0;
    // The device plays from now on, silence while the filter is not running: SDL would play
    // silence of its own while paused, which the position count would not see.
    SDL_PauseAudioDevice(m_dev, 0);
    return S_OK;
}

void AudioRenderer::CloseDevice()
{
    if (m_dev)
        SDL_CloseAudioDevice(m_dev); // waits for a callback in progress
    m_dev = 0;
    if (m_sdlStarted)
        StopSdlAudio();
    m_sdlStarted = false;
}

// SDL's audio thread.
void AudioRenderer::Fill(Uint8* out, int len)
{
    const REFERENCE_TIME sys = MonotonicTime();
    std::memset(out, 0, static_cast<size_t>(len));
    bool complete = false;
    bool heard = false;             // real sound went out in this call:
    REFERENCE_TIME heardFirst = 0;  // the sample time of its first byte, heard at heardAt
    REFERENCE_TIME heardAt = 0;
    int heardPos = 0;               // that byte's place in this call
    const int64_t outStart = m_bytesOut;
    {
        std::lock_guard lock(m_lock);
        if (m_running && !m_flushing) {
            int pos = 0;
            while (pos < len && !m_queue.empty()) {
                Chunk& c = m_queue.front();
                if (c.used == 0 && c.timed) {
                    if (!m_placed) {
                        // Where the clock says this sound is due against what the device
                        // plays next: early, silence until then, to the sample; a little late,
                        // it plays at once and the clock, following the sound, waits for it.
                        REFERENCE_TIME now;
                        {
                            std::lock_guard cl(m_clockLock);
                            now = ClockLocked(sys);
                        }
                        REFERENCE_TIME heardNow = now + m_latency + BytesToTime(pos) - m_tStart - m_rebase;
                        m_placed = true;
                        m_writeTime = heardNow - c.start < kLateStart ? c.start : heardNow;
                        if (c.start > heardNow)
                            m_silence = TimeToBytes(c.start - heardNow);
                    }
                    if (m_silence > 0) {
                        int64_t n = std::min<int64_t>(m_silence, len - pos);
                        pos += static_cast<int>(n);
                        m_silence -= n;
                        if (m_silence == 0)
                            m_writeTime = c.start;
                        continue;
                    }
                    REFERENCE_TIME step = c.start - m_writeTime;
                    if (step > kGapTolerance) {
                        // A gap: silence until it is due (the buffer is silent already).
                        int64_t gap = std::min<int64_t>(TimeToBytes(step), len - pos);
                        pos += static_cast<int>(gap);
                        m_writeTime += BytesToTime(gap);
                        continue;
                    }
                    if (step < -kGapTolerance) {
                        // Late: the part whose time has passed is dropped.
                        size_t drop = static_cast<size_t>(std::min<int64_t>(TimeToBytes(-step), c.data.size()));
                        c.used = drop;
                        c.timed = false;
                        m_queued -= drop;
                        if (c.used >= c.data.size()) {
                            m_queue.pop_front();
                            m_cv.notify_all();
                        }
                        continue;
                    }
                    c.timed = false;
                }
                size_t n = std::min<size_t>(c.data.size() - c.used, static_cast<size_t>(len - pos));
                if (!heard) {
                    heard = true;
                    heardFirst = m_writeTime;
                    heardAt = sys + m_latency + BytesToTime(pos);
                    heardPos = pos;
                }
                std::memcpy(out + pos, c.data.data() + c.used, n);
                c.used += n;
                pos += static_cast<int>(n);
                m_queued -= n;
                m_writeTime += BytesToTime(static_cast<int64_t>(n));
                if (c.used >= c.data.size()) {
                    m_queue.pop_front();
                    m_cv.notify_all();
                }
            }
            if (pos < len && m_placed)
                m_writeTime += BytesToTime(len - pos); // an underrun plays silence in its place
            if (m_queue.empty() && m_eos && !m_completed) {
                m_completed = true;
                complete = true;
            }
        }
        m_bytesOut += len;
        if (heard) {
            // Steer the clock toward the sound: what is heard at heardAt is due at
            // tStart + rebase + heardFirst.
            std::lock_guard cl(m_clockLock);
            REFERENCE_TIME target = m_tStart + m_rebase + heardFirst - heardAt;
            REFERENCE_TIME diff = target - m_offset;
            if (diff > kClockJump || diff < -kClockJump)
                m_offset = target;
            else
                m_offset += diff / 8;
        }
    }
    if (heard && RenderLogEnabled()) {
        char line[160];
        std::snprintf(line, sizeof line, "audio\tout\t%" PRId64 "\t%d\t%" PRId64 "\n", outStart + heardPos,
                      len - heardPos, static_cast<int64_t>(heardFirst));
        RenderLog(line);
    }
    if (complete)
        NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
}

// ---------------------------------------------------------------------------------------------
// Streaming

HRESULT AudioRenderer::Queue(IMediaSample* s)
{
    BYTE* p = nullptr;
    s->GetPointer(&p);
    LONG n = s->GetActualDataLength();
    if (!p || n <= 0)
        return S_OK;
    n -= n % m_frameBytes;
    REFERENCE_TIME t0 = 0, t1 = 0;
    const bool timed = SUCCEEDED(s->GetTime(&t0, &t1));
    std::unique_lock lock(m_lock);
    const size_t limit = static_cast<size_t>(TimeToBytes(kQueueTime));
    m_cv.wait(lock, [&] { return m_flushing || IsStopped() || m_queued + static_cast<size_t>(n) <= limit || m_queued == 0; });
    if (m_flushing)
        return S_FALSE;
    if (IsStopped())
        return VFW_E_WRONG_STATE;
    if (m_needRebase && timed) {
        // The new segment's first sound is due a preroll from now, on the offset every renderer
        // of this clock shares.
        REFERENCE_TIME now;
        {
            std::lock_guard cl(m_clockLock);
            now = ClockLocked(MonotonicTime());
        }
        m_rebase = SharedRebase(static_cast<IReferenceClock*>(this), now, m_running ? now : m_pausedAt, m_tStart, t0);
        m_needRebase = false;
    }
    Chunk c;
    c.start = t0;
    c.timed = timed;
    c.data.assign(p, p + n);
    m_queued += static_cast<size_t>(n);
    m_queue.push_back(std::move(c));
    m_cv.notify_all();
    return S_OK;
}

void AudioRenderer::QueueEnd()
{
    bool now = false;
    {
        std::lock_guard lock(m_lock);
        m_eos = true;
        m_cv.notify_all();
        // With nothing left to play, or a device not playing, the end is now.
        if (m_queue.empty() && !m_completed && !IsStopped()) {
            m_completed = true;
            now = true;
        }
    }
    if (now)
        NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
}

void AudioRenderer::Flush(bool begin)
{
    std::lock_guard lock(m_lock);
    if (begin) {
        m_flushing = true;
        m_queue.clear();
        m_queued = 0;
        m_cv.notify_all();
        return;
    }
    m_flushing = false;
    m_eos = false;
    m_completed = false;
    m_placed = false;
    m_silence = 0;
    m_needRebase = true; // fixed by the first timed sample of the new segment
}

HRESULT AudioRenderer::OnActive()
{
    std::lock_guard lock(m_lock);
    m_queue.clear();
    m_queued = 0;
    m_eos = m_completed = false;
    m_placed = false;
    m_silence = 0;
    m_rebase = 0;
    m_needRebase = false;
    m_flushing = false;
    m_started = false;
    return S_OK;
}

HRESULT AudioRenderer::OnRun(REFERENCE_TIME tStart)
{
    {
        std::lock_guard lock(m_lock);
        m_tStart = tStart;
        m_started = true;
        m_running = true;
        // Stopped before, the sound is placed afresh; after a pause it plays on.
        bool now = m_eos && m_queue.empty() && !m_completed;
        if (now)
            m_completed = true;
        if (now)
            NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
    }
    if (!m_in.IsConnected())
        NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
    return S_OK;
}

HRESULT AudioRenderer::OnPause()
{
    std::lock_guard lock(m_lock);
    if (m_running) {
        std::lock_guard cl(m_clockLock);
        m_pausedAt = ClockLocked(MonotonicTime());
    }
    m_running = false;
    return S_OK;
}

void AudioRenderer::OnStop()
{
    std::lock_guard lock(m_lock);
    m_running = false;
    m_queue.clear();
    m_queued = 0;
    m_placed = false;
    m_silence = 0;
    m_cv.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Pin

HRESULT AudioRenderer::CheckInputType(const AM_MEDIA_TYPE* pmt)
{
    if (pmt->majortype != MEDIATYPE_Audio || pmt->subtype != MEDIASUBTYPE_PCM || pmt->formattype != FORMAT_WaveFormatEx ||
        !pmt->pbFormat || pmt->cbFormat < sizeof(WAVEFORMATEX))
        return VFW_E_TYPE_NOT_ACCEPTED;
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(pmt->pbFormat);
    if (wfx->wFormatTag != WAVE_FORMAT_PCM || wfx->wBitsPerSample != 16 || wfx->nChannels < 1 || wfx->nChannels > 8 ||
        wfx->nSamplesPerSec < 8000 || wfx->nSamplesPerSec > 192000)
        return VFW_E_TYPE_NOT_ACCEPTED;
    // One or two channels, which every device takes; more come as the decoder's stereo downmix.
    if (wfx->nChannels > 2)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

} // namespace

HRESULT CreateAudioRenderer(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateComObject<AudioRenderer>(pUnkOuter, riid, ppv);
}

} // namespace QevPlatform
