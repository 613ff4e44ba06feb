// The keys of the playback tool, as the platform's virtual-key codes (the wParam of a keyboard
// message), so a window and the terminal feed the player the same codes.
#pragma once

namespace PlayerKeys {

constexpr int kEscape = 0x1B;
constexpr int kSpace = 0x20;
constexpr int kHome = 0x24;
constexpr int kLeft = 0x25;
constexpr int kUp = 0x26;
constexpr int kRight = 0x27;
constexpr int kDown = 0x28;
constexpr int kQ = 0x51;

} // namespace PlayerKeys
