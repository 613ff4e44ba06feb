// PlayerControl: what the keys of the playback tool do to a running graph, and the status line
// that shows where playback is. Space pauses and resumes; Left and Right seek 10 s back and
// forward, Down and Up 60 s; Home goes to the start; q and Escape end the playback as Ctrl+C
// does. Seeking goes to every output pin of the source (which seeks them to one place) and is
// bounded by the start and the duration of the file; a seek to the end ends the playback.
//
// The position shown is the renderers': the graph's reference clock read against the stream's
// start, as the renderer that is the graph's clock (the audio renderer while it plays), else the
// first renderer that knows, reports it (IQevStreamPosition); it stands still while paused.
// While no renderer knows - before the first picture or sound, just after a seek, or with
// renderers that do not say (the presentation stand-in) - it is the place the last start or seek
// landed on, advanced by the time since; after a seek it does not go back before the landing
// place while the new segment's first sound or picture is still ahead. Everything runs on the
// program's main thread; HandleKey takes a key code, so a window's keyboard messages can drive
// it as the terminal does.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/comptr.h"
#include "qev/dshow.h"

class PlayerControl {
public:
    // pSource: the graph's source filter, whose output pins carry IMediaSeeking.
    PlayerControl(IFilterGraph* pGraph, IBaseFilter* pSource);

    // Playback has started (the graph runs from the start of the file).
    void Started();
    // True when the key asks to end the playback.
    bool HandleKey(int key);

    bool Paused() const { return m_paused; }
    // 100-ns units on the file's time line.
    LONGLONG Position() const;
    LONGLONG Duration() const { return m_duration; }
    // "0:01:05 / 0:10:00", with "  paused" while paused.
    std::wstring StatusLine() const;

    // h:mm:ss of a time in 100-ns units.
    static std::wstring FormatTime(LONGLONG t);

private:
    void TogglePause();
    void SeekTo(LONGLONG target);
    // The renderers' position, when one knows it.
    bool RenderersPosition(LONGLONG& t) const;

    Qev::ComPtr<IMediaControl> m_pControl;
    Qev::ComPtr<IMediaFilter> m_pMediaFilter;
    std::vector<Qev::ComPtr<IUnknown>> m_renderers; // the graph's filters that say their position
    std::vector<Qev::ComPtr<IMediaSeeking>> m_seeking;
    LONGLONG m_duration = 0;
    bool m_paused = false;
    LONGLONG m_anchor = 0; // the position at m_anchorAt
    std::chrono::steady_clock::time_point m_anchorAt;
    mutable bool m_afterSeek = false; // the renderers have not yet reached m_anchor, the landing place
};
