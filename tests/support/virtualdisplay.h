// An Xvfb server of the test's own (a display number nobody uses) for tests that open windows,
// QEV_REQUIRE_DISPLAY, which skips the test where Xvfb is not installed, and the leak checker's
// suppressions for what SDL's libraries keep.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace QevTest {

// What SDL and the libraries under it (D-Bus, X, Mesa) keep until the process ends is theirs: a
// program that opened a window or a sound device runs under the sanitizer build's leak checker
// with these suppressions (LSAN_OPTIONS=suppressions=<a file of them>).
inline constexpr char kSdlLeakSuppressions[] = "leak:libdbus-1.so\nleak:libSDL2\nleak:libX11\nleak:libxcb\n"
                                               "leak:libGLX\nleak:libGL.so\nleak:libEGL\nleak:swrast\n"
                                               "leak:libgallium\nleak:libLLVM\n";

// An Xvfb server on a display number nobody uses, for the life of the object.
class VirtualDisplay {
public:
    VirtualDisplay()
    {
        for (int n = 70 + static_cast<int>(getpid() % 100); n < 400; ++n) {
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
            if (std::filesystem::exists(lock) || std::filesystem::exists(sock))
                continue;
            const std::string name = ":" + std::to_string(n);
            const char* argv[] = {"Xvfb", name.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr};
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
            // The platform blocks SIGTERM in this process; the server gets the ordinary mask back.
            posix_spawnattr_t attr;
            posix_spawnattr_init(&attr);
            sigset_t none;
            sigemptyset(&none);
            posix_spawnattr_setsigmask(&attr, &none);
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
            pid_t pid = 0;
            int rc = posix_spawnp(&pid, "Xvfb", &fa, &attr, const_cast<char**>(argv), environ);
            posix_spawn_file_actions_destroy(&fa);
            posix_spawnattr_destroy(&attr);
            if (rc != 0)
                return;
            for (int i = 0; i < 100 && !std::filesystem::exists(sock); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                continue; // lost the number to someone else: try the next
            m_pid = pid;
            m_name = name;
            return;
        }
    }
    ~VirtualDisplay()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool Ok() const { return m_pid > 0; }
    const std::string& Name() const { return m_name; }

private:
    pid_t m_pid = -1;
    std::string m_name;
};

} // namespace QevTest

#define QEV_REQUIRE_DISPLAY(d)                                                                    \
    QevTest::VirtualDisplay d;                                                                     \
    if (!d.Ok()) {                                                                                 \
        GTEST_SKIP() << "Xvfb is not available";                                                   \
    }
