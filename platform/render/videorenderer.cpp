// The video renderer (CLSID_QevVideoRenderer): shows I420 pictures in an SDL2 window at their
// presentation times on the graph's clock.
//
// Pin: one input "In", MEDIATYPE_Video / MEDIASUBTYPE_I420 with a VIDEOINFOHEADER2 (or
// VIDEOINFOHEADER: square pixels); a sample carrying a new type changes the picture size or
// aspect ratio from that sample on. The window opens when the pin connects (no display: the
// connection fails and the graph builder falls back), sized to the picture at its display aspect
// ratio (720x576 at 16:9 opens 1024x576), titled with the name of the file the upstream source
// reads; it scales with the window, keeping the ratio (black bars), and closes when the filter
// goes. A picture of a new size or ratio gives the window its display size, unless the user has
// sized the window.
//
// Timing: a sample is due at the graph's start time + its start time (after a flush, + the
// offset shared with the other renderers, see SharedRebase); Receive waits for it on the clock, without a lock,
// and hands the picture to the window thread. Paused, the first picture after a start or flush
// is shown at once and Receive waits for Run. A picture more than kLateDrop late is dropped,
// unless nothing was shown for kShowAtLeast. BeginFlush and Stop release a waiting Receive.
//
// Window: one thread owns SDL's window, renderer and texture and handles its events: closing the
// window sends EC_USERABORT (the application ends playback as after Ctrl+C), a key sends
// EC_QEV_KEYDOWN with its virtual-key code, a resize or exposure shows the last picture again.
//
// Owns: the window thread and its SDL objects, the picture waiting to be shown.
#include <SDL2/SDL.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/comobject.h"
#include "dshow/basefilter.h"
#include "dshow/systemclock.h"
#include "qev/dshowext.h"
#include "render/playback.h"
#include "render/rendererbase.h"

namespace QevPlatform {
namespace {

constexpr REFERENCE_TIME kLateDrop = 1000000;    // 100 ms
constexpr REFERENCE_TIME kShowAtLeast = 5000000; // 500 ms

struct Format {
    int width = 0, height = 0;
    DWORD aspectX = 0, aspectY = 0;
};

bool ParseFormat(const AM_MEDIA_TYPE* pmt, Format& f)
{
    if (pmt->majortype != MEDIATYPE_Video || pmt->subtype != MEDIASUBTYPE_I420 || !pmt->pbFormat)
        return false;
    const BITMAPINFOHEADER* bmi = nullptr;
    if (pmt->formattype == FORMAT_VideoInfo2 && pmt->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
        auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(pmt->pbFormat);
        bmi = &v->bmiHeader;
        f.aspectX = v->dwPictAspectRatioX;
        f.aspectY = v->dwPictAspectRatioY;
    } else if (pmt->formattype == FORMAT_VideoInfo && pmt->cbFormat >= sizeof(VIDEOINFOHEADER)) {
        bmi = &reinterpret_cast<const VIDEOINFOHEADER*>(pmt->pbFormat)->bmiHeader;
        f.aspectX = f.aspectY = 0;
    } else {
        return false;
    }
    if (bmi->biWidth <= 0 || bmi->biWidth > 8192 || bmi->biHeight == 0 || bmi->biHeight > 8192 || bmi->biHeight < -8192)
        return false;
    f.width = bmi->biWidth;
    f.height = bmi->biHeight < 0 ? -bmi->biHeight : bmi->biHeight;
    if (!f.aspectX || !f.aspectY) {
        f.aspectX = static_cast<DWORD>(f.width);
        f.aspectY = static_cast<DWORD>(f.height);
    }
    return true;
}

size_t FrameBytes(const Format& f)
{
    const size_t cw = static_cast<size_t>(f.width + 1) / 2, ch = static_cast<size_t>(f.height + 1) / 2;
    return static_cast<size_t>(f.width) * static_cast<size_t>(f.height) + 2 * cw * ch;
}

LONG VirtualKey(const SDL_Keysym& k)
{
    switch (k.sym) {
    case SDLK_SPACE: return VK_SPACE;
    case SDLK_LEFT: return VK_LEFT;
    case SDLK_RIGHT: return VK_RIGHT;
    case SDLK_UP: return VK_UP;
    case SDLK_DOWN: return VK_DOWN;
    case SDLK_HOME: return VK_HOME;
    case SDLK_END: return VK_END;
    case SDLK_ESCAPE: return VK_ESCAPE;
    default: break;
    }
    if (k.sym >= SDLK_a && k.sym <= SDLK_z)
        return 'A' + (k.sym - SDLK_a);
    if (k.sym >= SDLK_0 && k.sym <= SDLK_9)
        return '0' + (k.sym - SDLK_0);
    return 0;
}

// The window size that shows a picture at its display aspect ratio: its height, and the width
// that goes with it.
void DisplaySize(const Format& f, int& w, int& h)
{
    w = static_cast<int>(static_cast<int64_t>(f.height) * f.aspectX / f.aspectY);
    h = f.height;
    if (w <= 0 || w > 16384)
        w = f.width;
}

// A texture the pictures of this format are uploaded to, once per picture; copied without
// blending (a picture has no transparency).
SDL_Texture* MakeTexture(SDL_Renderer* ren, const Format& f)
{
    SDL_Texture* tex = SDL_CreateTexture(ren, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, f.width, f.height);
    if (tex)
        SDL_SetTextureBlendMode(tex, SDL_BLENDMODE_NONE);
    return tex;
}

// The base name of the file the nearest upstream source reads, or empty.
std::wstring UpstreamFileName(IPin* peer)
{
    ComRef<IPin> pin(peer);
    for (int depth = 0; pin && depth < 8; ++depth) {
        PIN_INFO info = {};
        if (FAILED(pin->QueryPinInfo(&info)) || !info.pFilter)
            return L"";
        ComRef<IBaseFilter> f = ComRef<IBaseFilter>::Attach(info.pFilter);
        ComRef<IFileSourceFilter> src = f.As<IFileSourceFilter>(IID_IFileSourceFilter);
        if (src) {
            LPOLESTR name = nullptr;
            std::wstring result;
            if (SUCCEEDED(src->GetCurFile(&name, nullptr)) && name) {
                result = name;
                CoTaskMemFree(name);
            }
            size_t slash = result.find_last_of(L'/');
            return slash == std::wstring::npos ? result : result.substr(slash + 1);
        }
        // On upstream through the filter's first connected input.
        ComRef<IEnumPins> e;
        ComRef<IPin> next;
        if (SUCCEEDED(f->EnumPins(e.Out())) && e) {
            IPin* p = nullptr;
            while (!next && e->Next(1, &p, nullptr) == S_OK) {
                ComRef<IPin> cand = ComRef<IPin>::Attach(p);
                PIN_DIRECTION d;
                ComRef<IPin> up;
                if (SUCCEEDED(cand->QueryDirection(&d)) && d == PINDIR_INPUT && SUCCEEDED(cand->ConnectedTo(up.Out())) && up)
                    next = up;
            }
        }
        pin = next;
    }
    return L"";
}

std::string Utf8(const std::wstring& w)
{
    std::string s;
    for (wchar_t c : w) {
        char buf[8];
        int n = WideCharToMultiByte(CP_UTF8, 0, &c, 1, buf, sizeof buf, nullptr, nullptr);
        s.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    return s;
}

class VideoRenderer final : public RendererFilter {
public:
    VideoRenderer() : RendererFilter(CLSID_QevVideoRenderer)
    {
        m_hWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        m_hAdvise = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~VideoRenderer() override
    {
        CloseWindow();
        CloseHandle(m_hWake);
        CloseHandle(m_hAdvise);
    }

    // IQevStreamPosition: the clock against the stream's start, where the pause left it while
    // paused.
    STDMETHODIMP GetPosition(REFERENCE_TIME* pTime) override
    {
        if (!pTime)
            return E_POINTER;
        ComRef<IReferenceClock> clock = Clock(); // the filter lock, never inside m_frameLock
        REFERENCE_TIME now = 0;
        if (!clock || FAILED(clock->GetTime(&now)))
            return S_FALSE;
        std::lock_guard lock(m_frameLock);
        if (IsStopped() || !m_started || m_in.IsFlushing() || m_needRebase)
            return S_FALSE;
        if (State() == State_Paused)
            now = m_pausedAt;
        *pTime = now - StartTime() - m_rebase;
        return S_OK;
    }

protected:
    // The pin: I420 pictures with a VIDEOINFOHEADER2 or VIDEOINFOHEADER; connecting opens the
    // window, titled with the upstream source's file name.
    HRESULT CheckInputType(const AM_MEDIA_TYPE* pmt) override
    {
        Format f;
        return ParseFormat(pmt, f) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT OpenOutput(IPin* peer, const AM_MEDIA_TYPE& mt) override
    {
        Format f;
        if (!ParseFormat(&mt, f))
            return VFW_E_TYPE_NOT_ACCEPTED;
        return OpenWindow(f, UpstreamFileName(peer));
    }
    void CloseOutput() override { CloseWindow(); }
    // Shown, or let go by a flush or Stop: S_FALSE, or VFW_E_WRONG_STATE once stopped.
    HRESULT Render(IMediaSample* s) override
    {
        if (Show(s) != S_OK)
            return IsStopped() ? VFW_E_WRONG_STATE : S_FALSE;
        return S_OK;
    }
    void EndOfStreamReached() override;
    void Flush(bool begin) override;
    // Paused: a picture shown, the stream ended, or no longer paused.
    bool WaitForFirstData(DWORD ms) override
    {
        std::unique_lock lock(m_frameLock);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            return m_shownSinceStart || m_in.AtEndOfStream() || this->State() != State_Paused;
        });
    }

    HRESULT OnActive() override
    {
        std::lock_guard lock(m_frameLock);
        m_started = false;
        m_rebase = 0;
        m_needRebase = false;
        m_shownSinceStart = false;
        m_lastShown = 0;
        return S_OK;
    }
    HRESULT OnRun(REFERENCE_TIME) override
    {
        {
            std::lock_guard lock(m_frameLock);
            m_started = true;
        }
        Wake();
        if (!m_in.IsConnected())
            NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
        else if (m_in.AtEndOfStream())
            NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
        return S_OK;
    }
    HRESULT OnPause() override
    {
        ComRef<IReferenceClock> clock = Clock();
        if (clock && State() == State_Paused) {
            REFERENCE_TIME now = 0;
            clock->GetTime(&now);
            std::lock_guard lock(m_frameLock);
            m_pausedAt = now;
        }
        Wake();
        return S_OK;
    }
    void OnStop() override { Wake(); }

private:
    HRESULT OpenWindow(const Format& f, const std::wstring& title);
    void CloseWindow();
    HRESULT Show(IMediaSample* s);
    void Wake() { SetEvent(m_hWake); }
    void WindowThread(Format f, std::string title);
    void Present(SDL_Renderer* ren, SDL_Texture*& tex, Format& texFormat, SDL_Window* win);
    // Waits until the sample is due: S_OK due, S_FALSE released (flush, stop), VFW_S_... never.
    HRESULT WaitUntilDue(REFERENCE_TIME due);

    HANDLE m_hWake;
    HANDLE m_hAdvise;

    // The window thread and what it shows.
    std::thread m_thread;
    std::mutex m_frameLock;
    std::condition_variable m_cv;
    bool m_ready = false, m_failed = false;
    Uint32 m_userEvent = 0;
    SDL_Window* m_window = nullptr; // read by the window thread only, set before m_ready
    int m_windowW = 0, m_windowH = 0; // the window thread's: the size it last gave the window
    std::vector<uint8_t> m_pending; // the next picture to show
    Format m_pendingFormat;
    bool m_havePending = false;
    REFERENCE_TIME m_pendingStart = 0;
    bool m_pendingTimed = false;
    ComRef<IReferenceClock> m_showClock; // the graph's clock as Show last saw it
    Format m_format;                // of the connection, then of the last sample that changed it
    REFERENCE_TIME m_rebase = 0;
    bool m_needRebase = false;
    REFERENCE_TIME m_pausedAt = 0;
    bool m_started = false; // run since the last activation: StartTime() is this run's
    bool m_shownSinceStart = false;
    REFERENCE_TIME m_lastShown = 0;
    std::atomic<bool> m_quit{false};
};

// ---------------------------------------------------------------------------------------------
// Window

HRESULT VideoRenderer::OpenWindow(const Format& f, const std::wstring& title)
{
    CloseWindow();
    std::string t = Utf8(title.empty() ? std::wstring(L"Qev") : title);
    {
        std::lock_guard lock(m_frameLock);
        m_ready = m_failed = false;
        m_format = f;
    }
    m_quit = false;
    m_thread = std::thread([this, f, t] { WindowThread(f, t); });
    std::unique_lock lock(m_frameLock);
    m_cv.wait(lock, [&] { return m_ready || m_failed; });
    if (m_failed) {
        lock.unlock();
        m_thread.join();
        return E_FAIL;
    }
    return S_OK;
}

void VideoRenderer::CloseWindow()
{
    if (!m_thread.joinable())
        return;
    m_quit = true;
    SDL_Event ev = {};
    ev.type = m_userEvent;
    if (m_userEvent)
        SDL_PushEvent(&ev);
    m_thread.join();
}

void VideoRenderer::WindowThread(Format f, std::string title)
{
    auto fail = [&] {
        std::lock_guard lock(m_frameLock);
        m_failed = true;
        m_cv.notify_all();
    };
    if (!StartSdlVideo())
        return fail();
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    // Drawn in software, the window's surface is the X image itself, not a texture of an
    // OpenGL that would itself run on the CPU.
    const bool software = DrawInSoftware();
    if (software)
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    int w = 0, h = 0;
    DisplaySize(f, w, h);
    m_windowW = w;
    m_windowH = h;
    SDL_Window* win = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h,
                                       SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN);
    SDL_Renderer* ren = win ? SDL_CreateRenderer(win, -1, software ? SDL_RENDERER_SOFTWARE : 0) : nullptr;
    if (!ren) {
        if (win)
            SDL_DestroyWindow(win);
        StopSdlVideo();
        return fail();
    }
    SDL_SetRenderDrawColor(ren, 0, 0, 0, 255);
    SDL_RenderClear(ren);
    SDL_RenderPresent(ren);
    // The texture for the connection's pictures is made now: the first picture is on time.
    SDL_Texture* tex = MakeTexture(ren, f);
    Format texFormat = f;
    Uint32 userEvent = SDL_RegisterEvents(1);
    {
        std::lock_guard lock(m_frameLock);
        m_userEvent = userEvent;
        m_window = win;
        m_ready = true;
        m_cv.notify_all();
    }
    while (!m_quit) {
        SDL_Event ev;
        if (!SDL_WaitEventTimeout(&ev, 100))
            continue;
        if (ev.type == userEvent) {
            Present(ren, tex, texFormat, win);
        } else if (ev.type == SDL_QUIT ||
                   (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_CLOSE)) {
            NotifyEvent(EC_USERABORT, S_OK, 0);
        } else if (ev.type == SDL_KEYDOWN && !ev.key.repeat) {
            if (LONG vk = VirtualKey(ev.key.keysym))
                NotifyEvent(EC_QEV_KEYDOWN, vk, 0);
        } else if (ev.type == SDL_WINDOWEVENT &&
                   (ev.window.event == SDL_WINDOWEVENT_EXPOSED || ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)) {
            Present(ren, tex, texFormat, win);
        }
    }
    if (tex)
        SDL_DestroyTexture(tex);
    SDL_DestroyRenderer(ren);
    SDL_DestroyWindow(win);
    {
        std::lock_guard lock(m_frameLock);
        m_window = nullptr;
        m_userEvent = 0;
    }
    StopSdlVideo();
}

// The window thread: uploads the pending picture, if any, and shows the texture letterboxed.
void VideoRenderer::Present(SDL_Renderer* ren, SDL_Texture*& tex, Format& texFormat, SDL_Window* win)
{
    bool shown = false;
    REFERENCE_TIME start = 0;
    {
        std::lock_guard lock(m_frameLock);
        if (m_havePending) {
            const Format& f = m_pendingFormat;
            if (!tex || texFormat.width != f.width || texFormat.height != f.height) {
                if (tex)
                    SDL_DestroyTexture(tex);
                tex = MakeTexture(ren, f);
            }
            if (texFormat.width != f.width || texFormat.height != f.height ||
                static_cast<uint64_t>(texFormat.aspectX) * f.aspectY != static_cast<uint64_t>(f.aspectX) * texFormat.aspectY) {
                // A new picture size or ratio: a window the user left at the size it opened
                // with takes the new picture's display size; one the user sized keeps it.
                int cw = 0, ch = 0;
                SDL_GetWindowSize(win, &cw, &ch);
                if (cw == m_windowW && ch == m_windowH) {
                    DisplaySize(f, m_windowW, m_windowH);
                    SDL_SetWindowSize(win, m_windowW, m_windowH);
                }
            }
            texFormat = f;
            if (tex) {
                const int cw = (f.width + 1) / 2, ch = (f.height + 1) / 2;
                const uint8_t* y = m_pending.data();
                const uint8_t* u = y + static_cast<size_t>(f.width) * f.height;
                const uint8_t* v = u + static_cast<size_t>(cw) * ch;
                SDL_UpdateYUVTexture(tex, nullptr, y, f.width, u, cw, v, cw);
            }
            m_havePending = false;
            shown = m_pendingTimed;
            start = m_pendingStart;
        }
    }
    SDL_RenderClear(ren);
    SDL_Rect dst = {0, 0, 0, 0};
    if (tex && texFormat.aspectY) {
        int ww = 0, wh = 0;
        SDL_GetRendererOutputSize(ren, &ww, &wh);
        // The largest rectangle of the picture's ratio inside the window, centred.
        int64_t w = ww, h = static_cast<int64_t>(ww) * texFormat.aspectY / texFormat.aspectX;
        if (h > wh) {
            h = wh;
            w = static_cast<int64_t>(wh) * texFormat.aspectX / texFormat.aspectY;
        }
        dst = {static_cast<int>((ww - w) / 2), static_cast<int>((wh - h) / 2), static_cast<int>(w),
               static_cast<int>(h)};
        SDL_RenderCopy(ren, tex, nullptr, &dst);
    }
    SDL_RenderPresent(ren);
    if (shown && RenderLogEnabled()) {
        // The clock Show used: the filter lock is not for this thread (a disconnection holds
        // it while it waits for the thread to end).
        ComRef<IReferenceClock> clock;
        REFERENCE_TIME rebase;
        {
            std::lock_guard lock(m_frameLock);
            clock = m_showClock;
            rebase = m_rebase;
        }
        REFERENCE_TIME now = 0;
        if (clock)
            clock->GetTime(&now);
        char line[160];
        std::snprintf(line, sizeof line, "video\tshown\t%" PRId64 "\t%" PRId64 "\t%dx%d\t%dx%d\n",
                      static_cast<int64_t>(start), static_cast<int64_t>(now - StartTime() - rebase), texFormat.width,
                      texFormat.height, dst.w, dst.h);
        RenderLog(line);
    }
}

// ---------------------------------------------------------------------------------------------
// Streaming

HRESULT VideoRenderer::WaitUntilDue(REFERENCE_TIME due)
{
    for (;;) {
        if (IsStopped() || m_in.IsFlushing())
            return S_FALSE;
        ComRef<IReferenceClock> clock = Clock();
        if (!clock)
            return S_OK;
        if (State() == State_Paused) {
            WaitForSingleObject(m_hWake, INFINITE);
            continue;
        }
        REFERENCE_TIME start = StartTime(), now = 0;
        clock->GetTime(&now);
        if (start + due <= now)
            return S_OK;
        DWORD_PTR cookie = 0;
        if (FAILED(clock->AdviseTime(start, due, reinterpret_cast<HEVENT>(m_hAdvise), &cookie)))
            return S_OK;
        HANDLE handles[2] = {m_hAdvise, m_hWake};
        WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        clock->Unadvise(cookie);
    }
}

HRESULT VideoRenderer::Show(IMediaSample* s)
{
    AM_MEDIA_TYPE* pmt = nullptr;
    if (s->GetMediaType(&pmt) == S_OK && pmt) {
        Format f;
        if (ParseFormat(pmt, f)) {
            std::lock_guard lock(m_frameLock);
            m_format = f;
        }
        DeleteMediaType(pmt);
    }
    REFERENCE_TIME t0 = 0, t1 = 0;
    const bool timed = SUCCEEDED(s->GetTime(&t0, &t1));
    if (timed) {
        // After a flush: due a preroll from now, on the offset every renderer of this clock
        // shares, so the sound restarts with the picture.
        ComRef<IReferenceClock> clock = Clock();
        std::lock_guard lock(m_frameLock);
        if (m_needRebase && clock) {
            REFERENCE_TIME now = 0;
            clock->GetTime(&now);
            m_rebase = SharedRebase(clock.Get(), now, State() == State_Running ? now : m_pausedAt, StartTime(), t0);
            m_needRebase = false;
        }
    }
    Format f;
    REFERENCE_TIME rebase;
    bool first;
    {
        std::lock_guard lock(m_frameLock);
        f = m_format;
        rebase = m_rebase;
        first = !m_shownSinceStart;
    }
    BYTE* p = nullptr;
    s->GetPointer(&p);
    const size_t need = FrameBytes(f);
    if (!p || static_cast<size_t>(s->GetActualDataLength()) < need)
        return S_OK; // not a whole picture: nothing to show
    if (timed) {
        // Paused with nothing shown yet: show this one now, then wait for Run.
        if (!(first && State() == State_Paused)) {
            if (WaitUntilDue(t0 + rebase) != S_OK)
                return S_FALSE;
            ComRef<IReferenceClock> clock = Clock();
            REFERENCE_TIME now = 0;
            if (clock)
                clock->GetTime(&now);
            std::lock_guard lock(m_frameLock);
            if (!first && now - (StartTime() + t0 + rebase) > kLateDrop && now - m_lastShown < kShowAtLeast)
                return S_OK; // too late to be worth showing; the next may be on time
        }
    }
    Uint32 userEvent;
    ComRef<IReferenceClock> clock = Clock(); // the filter lock, never inside m_frameLock
    {
        std::lock_guard lock(m_frameLock);
        m_pending.assign(p, p + need);
        m_pendingFormat = f;
        m_pendingStart = t0;
        m_pendingTimed = timed;
        m_havePending = true;
        m_shownSinceStart = true;
        m_cv.notify_all();
        m_showClock = clock;
        if (m_showClock)
            m_showClock->GetTime(&m_lastShown);
        userEvent = m_userEvent;
    }
    if (userEvent) {
        SDL_Event ev = {};
        ev.type = userEvent;
        SDL_PushEvent(&ev);
    }
    if (timed && first && State() == State_Paused) {
        // Hold the stream here until Run, as a renderer does with its first picture.
        if (WaitUntilDue(t0 + rebase) != S_OK)
            return S_FALSE;
    }
    return S_OK;
}

void VideoRenderer::Flush(bool begin)
{
    if (begin) {
        Wake();
        return;
    }
    std::lock_guard lock(m_frameLock);
    m_needRebase = true; // fixed by the first timed picture of the new segment
    m_shownSinceStart = false;
}

void VideoRenderer::EndOfStreamReached()
{
    {
        std::lock_guard lock(m_frameLock);
        m_cv.notify_all(); // a GetState waiting for the first picture
    }
    if (State() == State_Running)
        NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
}

} // namespace

HRESULT CreateVideoRenderer(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateComObject<VideoRenderer>(pUnkOuter, riid, ppv);
}

} // namespace QevPlatform
