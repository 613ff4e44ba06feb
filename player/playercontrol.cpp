/*
 * Translates key codes into pause, resume and seek calls, and works out the position for the
 * status line. The constructor collects the interfaces once, so the graph has to be fully built
 * before it runs. Position prefers what a renderer reports and otherwise counts from an anchor, a
 * place on the time line with the moment it applied, which starting, pausing, resuming and seeking
 * keep up to date. Position is const but may clear m_afterSeek, so reading it can change the
 * state.
 */
#include "player/playercontrol.h"

#include <algorithm>
#include <cstdio>

#include "player/playerkeys.h"
#include "qev/dshowext.h"

namespace {

constexpr LONGLONG kSecond = 10000000;

} // namespace

PlayerControl::PlayerControl(IFilterGraph* pGraph, IBaseFilter* pSource)
{
    // Neither result is checked here; the methods that use these two pointers test them for null.
    pGraph->QueryInterface(IID_IMediaControl, m_pControl.AsOut());
    pGraph->QueryInterface(IID_IMediaFilter, m_pMediaFilter.AsOut());
    Qev::ComPtr<IEnumFilters> pFilters;
    if (SUCCEEDED(pGraph->EnumFilters(pFilters.GetAddressOf())) && pFilters) {
        for (;;) {
            Qev::ComPtr<IBaseFilter> pFilter;
            if (pFilters->Next(1, pFilter.GetAddressOf(), nullptr) != S_OK)
                break;
            Qev::ComPtr<IUnknown> pPosition;
            if (SUCCEEDED(pFilter->QueryInterface(IID_IQevStreamPosition, pPosition.AsOut())) && pPosition)
                m_renderers.push_back(pPosition);
        }
    }
    Qev::ComPtr<IEnumPins> pEnum;
    if (FAILED(pSource->EnumPins(pEnum.GetAddressOf())) || !pEnum)
        return;
    for (;;) {
        Qev::ComPtr<IPin> pPin;
        if (pEnum->Next(1, pPin.GetAddressOf(), nullptr) != S_OK)
            break;
        Qev::ComPtr<IMediaSeeking> pSeeking;
        // The order of the pins is kept, since SeekTo takes the landing place from the first one
        // that accepts the seek.
        if (SUCCEEDED(pPin.As(IID_IMediaSeeking, pSeeking)) && pSeeking)
            m_seeking.push_back(pSeeking);
    }
    // The longest pin counts: 600 s of video and 598 s of sound give 600 s. If no pin tells a
    // duration it stays 0, and positions and seek targets are then all clamped to 0.
    for (const auto& s : m_seeking) {
        LONGLONG d = 0;
        if (SUCCEEDED(s->GetDuration(&d)))
            m_duration = std::max(m_duration, d);
    }
}

void PlayerControl::Started()
{
    m_paused = false;
    m_anchor = 0;
    m_anchorAt = std::chrono::steady_clock::now();
    m_afterSeek = false;
}

// Only S_OK counts as an answer; any other code, even a success code, moves on to the next
// candidate. t is meaningful only when the result is true.
bool PlayerControl::RenderersPosition(LONGLONG& t) const
{
    // The graph's clock first: where the sound is heard is where the picture follows.
    Qev::ComPtr<IReferenceClock> pClock;
    if (m_pMediaFilter && m_pMediaFilter->GetSyncSource(pClock.GetAddressOf()) == S_OK && pClock) {
        Qev::ComPtr<IQevStreamPosition> pPosition;
        if (SUCCEEDED(pClock->QueryInterface(IID_IQevStreamPosition, pPosition.AsOut())) && pPosition &&
            pPosition->GetPosition(&t) == S_OK)
            return true;
    }
    for (const auto& r : m_renderers) {
        Qev::ComPtr<IQevStreamPosition> pPosition;
        if (SUCCEEDED(r->QueryInterface(IID_IQevStreamPosition, pPosition.AsOut())) && pPosition &&
            pPosition->GetPosition(&t) == S_OK)
            return true;
    }
    return false;
}

LONGLONG PlayerControl::Position() const
{
    LONGLONG t = m_anchor;
    LONGLONG reported = 0;
    if (RenderersPosition(reported)) {
        // Just after a seek the renderers may still tell the old place (the flush is on its
        // way) or a little before the landing place (the new segment starts ahead of its first
        // picture and sound): the landing place is shown until they reach it.
        if (m_afterSeek) {
            // With a landing place of 60 s, a report of 75 s or 59.8 s still shows 60 s, while
            // 60.1 s is accepted and ends the waiting.
            if (reported >= m_anchor && reported < m_anchor + kSecond)
                m_afterSeek = false;
            else
                reported = m_anchor;
        }
        t = reported;
    } else if (!m_paused) {
        const auto ran = std::chrono::steady_clock::now() - m_anchorAt;
        // Nanoseconds to 100-ns units: 1.5 s is 1,500,000,000 ns, which adds 15,000,000.
        t += std::chrono::duration_cast<std::chrono::nanoseconds>(ran).count() / 100;
    }
    return std::clamp(t, LONGLONG{0}, std::max(m_duration, LONGLONG{0}));
}

std::wstring PlayerControl::FormatTime(LONGLONG t)
{
    // Fractions of a second are cut off, and negative times show as zero. 650,000,000 gives 65 s
    // and so "0:01:05"; hours are not wrapped at 24.
    const long long s = std::max(LONGLONG{0}, t) / kSecond;
    wchar_t buf[32];
    std::swprintf(buf, 32, L"%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

std::wstring PlayerControl::StatusLine() const
{
    std::wstring line = FormatTime(Position()) + L" / " + FormatTime(m_duration);
    if (m_paused)
        line += L"  paused";
    return line;
}

bool PlayerControl::HandleKey(int key)
{
    switch (key) {
    case PlayerKeys::kSpace:
        TogglePause();
        return false;
    case PlayerKeys::kLeft:
        // Relative seeks start from Position, which after a seek is the landing place. If Right
        // from 60 s lands on 68 s, a second Right straight away aims at 78 s.
        SeekTo(Position() - 10 * kSecond);
        return false;
    case PlayerKeys::kRight:
        SeekTo(Position() + 10 * kSecond);
        return false;
    case PlayerKeys::kDown:
        SeekTo(Position() - 60 * kSecond);
        return false;
    case PlayerKeys::kUp:
        SeekTo(Position() + 60 * kSecond);
        return false;
    case PlayerKeys::kHome:
        SeekTo(0);
        return false;
    case PlayerKeys::kQ:
    case PlayerKeys::kEscape:
        return true;
    default:
        return false;
    }
}

void PlayerControl::TogglePause()
{
    if (!m_pControl)
        return;
    if (m_paused) {
        if (SUCCEEDED(m_pControl->Run())) {
            m_paused = false;
            m_anchorAt = std::chrono::steady_clock::now();
        }
    } else {
        // Read before m_paused changes, because the fallback stops counting once paused. Pausing
        // 12 s after the start stores 12 s as the anchor; resuming renews only the anchor's time,
        // so the length of the pause is not counted.
        const LONGLONG at = Position();
        if (SUCCEEDED(m_pControl->Pause())) {
            m_paused = true;
            m_anchor = at;
        }
    }
}

void PlayerControl::SeekTo(LONGLONG target)
{
    target = std::clamp(target, LONGLONG{0}, std::max(m_duration, LONGLONG{0}));
    bool first = true;
    LONGLONG landed = target;
    for (const auto& s : m_seeking) {
        // A fresh copy for each pin, because SetPositions writes the place reached back into it.
        // With a target of 70 s and 68 s returned by the first pin, the next pin is still asked
        // for 70 s.
        LONGLONG t = target;
        // The first pin (video comes first) says where the seek landed: the key frame it starts
        // from.
        if (SUCCEEDED(s->SetPositions(&t, AM_SEEKING_AbsolutePositioning | AM_SEEKING_ReturnTime, nullptr,
                                      AM_SEEKING_NoPositioning)) &&
            first) {
            landed = t;
            first = false;
        }
    }
    m_anchor = landed;
    m_anchorAt = std::chrono::steady_clock::now();
    m_afterSeek = true;
}
