#include "player/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "player/playerkeys.h"
#include "qev/win32.h"

namespace {

// The modes to put back, for the destructor and for the console control handler, which runs on
// a thread of the platform's own while the process is about to end.
struct termios s_saved;
std::atomic<bool> s_taken{false};

void PutBack()
{
    if (s_taken.exchange(false))
        tcsetattr(STDIN_FILENO, TCSANOW, &s_saved);
}

BOOL ControlHandler(DWORD dwCtrlType)
{
    // Ctrl+C and SIGTERM end the playback in order (the destructor puts the modes back); the
    // others end the process at once.
    if (dwCtrlType != CTRL_C_EVENT)
        PutBack();
    return FALSE;
}

} // namespace

Terminal::Terminal()
{
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) || tcgetattr(STDIN_FILENO, &s_saved) != 0)
        return;
    struct termios raw = s_saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    s_taken = true;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        s_taken = false;
        return;
    }
    SetConsoleCtrlHandler(ControlHandler, TRUE);
    m_interactive = true;
}

Terminal::~Terminal()
{
    Restore();
}

void Terminal::Restore()
{
    if (!m_interactive)
        return;
    PutBack();
    SetConsoleCtrlHandler(ControlHandler, FALSE);
    m_interactive = false;
}

std::vector<int> Terminal::ReadKeys()
{
    if (!m_interactive)
        return {};
    std::string bytes;
    for (;;) {
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
            break;
        char buf[64];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0)
            break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    return DecodeKeys(bytes);
}

std::vector<int> Terminal::DecodeKeys(const std::string& bytes)
{
    std::vector<int> keys;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == ' ') {
            keys.push_back(PlayerKeys::kSpace);
        } else if (c == 'q' || c == 'Q') {
            keys.push_back(PlayerKeys::kQ);
        } else if (c == '\x1B') {
            if (i + 1 >= bytes.size() || (bytes[i + 1] != '[' && bytes[i + 1] != 'O')) {
                keys.push_back(PlayerKeys::kEscape);
                continue;
            }
            // CSI or SS3: parameters, then one final byte.
            size_t j = i + 2;
            std::string params;
            while (j < bytes.size() && ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';'))
                params.push_back(bytes[j++]);
            if (j >= bytes.size())
                break; // cut off: nothing usable
            switch (bytes[j]) {
            case 'A':
                keys.push_back(PlayerKeys::kUp);
                break;
            case 'B':
                keys.push_back(PlayerKeys::kDown);
                break;
            case 'C':
                keys.push_back(PlayerKeys::kRight);
                break;
            case 'D':
                keys.push_back(PlayerKeys::kLeft);
                break;
            case 'H':
                keys.push_back(PlayerKeys::kHome);
                break;
            case '~':
                if (params == "1" || params == "7")
                    keys.push_back(PlayerKeys::kHome);
                break;
            default:
                break;
            }
            i = j;
        }
    }
    return keys;
}
