#include "player/playercontrol.h"

#include <algorithm>
#include <cstdio>

#include "player/playerkeys.h"

namespace {

constexpr LONGLONG kSecond = 10000000;

} // namespace

PlayerControl::PlayerControl(IFilterGraph* pGraph, IBaseFilter* pSource)
{
    pGraph->QueryInterface(IID_IMediaControl, m_pControl.AsOut());
    Qev::ComPtr<IEnumPins> pEnum;
    if (FAILED(pSource->EnumPins(pEnum.GetAddressOf())) || !pEnum)
        return;
    for (;;) {
        Qev::ComPtr<IPin> pPin;
        if (pEnum->Next(1, pPin.GetAddressOf(), nullptr) != S_OK)
            break;
        Qev::ComPtr<IMediaSeeking> pSeeking;
        if (SUCCEEDED(pPin.As(IID_IMediaSeeking, pSeeking)) && pSeeking)
            m_seeking.push_back(pSeeking);
    }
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
}

LONGLONG PlayerControl::Position() const
{
    LONGLONG t = m_anchor;
    if (!m_paused) {
        const auto ran = std::chrono::steady_clock::now() - m_anchorAt;
        t += std::chrono::duration_cast<std::chrono::nanoseconds>(ran).count() / 100;
    }
    return std::clamp(t, LONGLONG{0}, std::max(m_duration, LONGLONG{0}));
}

std::wstring PlayerControl::FormatTime(LONGLONG t)
{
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
}
