// Helpers shared by the test programs: paths of the source and build trees, temporary folders,
// a registry file of the test's own, running commands, file bytes, wide text, CRC-32, the parts
// of a title set, and the rule for outside tools (ffmpeg, ffprobe, mkvinfo, ...): a missing tool
// skips the test on a developer's machine and fails it under CI=true; a child process slowed
// down from outside.
#pragma once

#include <gtest/gtest.h>

#include "qev/win32.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace QevTest {

inline std::string SourceDir()
{
    const char* e = std::getenv("QEV_SOURCE_DIR");
    return e ? e : QEV_SOURCE_DIR;
}

inline std::string BinDir()
{
    const char* e = std::getenv("QEV_BIN_DIR");
    return e ? e : QEV_BIN_DIR;
}

// The bundled sample title set.
inline std::string SampleDir() { return SourceDir() + "/samples/VIDEO_TS"; }

inline bool InCi()
{
    const char* e = std::getenv("CI");
    return e && std::string(e) == "true";
}

// A folder that is removed with everything in it when the object goes.
class TempDir {
public:
    TempDir()
    {
        std::random_device rd;
        auto base = std::filesystem::temp_directory_path();
        for (;;) {
            m_path = base / ("qevtest-" + std::to_string(rd()));
            if (std::filesystem::create_directory(m_path))
                break;
        }
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// A registry file of the test program's own, for tests that register and remove classes: the
// file must be named before the first registry call of the process, so the program installs it
// as a global test environment.
class PrivateRegistry : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_dir = std::make_unique<TempDir>();
        ::setenv("QEV_REGISTRY", (*m_dir / "registry.qreg").c_str(), 1);
    }
    void TearDown() override { m_dir.reset(); }

private:
    std::unique_ptr<TempDir> m_dir;
};

struct CommandResult {
    int exitCode = -1;  // -1: did not exit normally
    std::string output; // standard output (and standard error when merged)
};

// Runs a shell command and collects its standard output; add "2>&1" to merge standard error.
inline CommandResult RunCommand(const std::string& command)
{
    CommandResult r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        r.output.append(buf.data(), n);
    int status = ::pclose(p);
    if (WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    return r;
}

inline bool ToolAvailable(const std::string& tool)
{
    return RunCommand("command -v " + tool + " >/dev/null 2>&1").exitCode == 0;
}

inline std::vector<unsigned char> ReadFileBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const void* data, size_t size)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Where MadeOnce keeps what it made: QEV_FIXTURE_CACHE when set (the CI script points the
// build trees at one folder), else a folder beside the build tree's programs.
inline std::filesystem::path FixtureCacheDir()
{
    const char* e = std::getenv("QEV_FIXTURE_CACHE");
    if (e && *e)
        return e;
    return std::filesystem::path(BinDir()).parent_path() / "fixture-cache";
}

// Runs a shell command that makes input files with outside tools only (ffmpeg, the sample
// script), in a folder of its own that it is started in, and copies what it made into `into`.
// The result is kept, keyed by the command and the text of the files in `inputs` (scripts it
// runs), so each input is made once for all the cases of all the build trees, however ctest
// spreads them over processes: a case that needs a long title set no longer encodes it anew.
// Processes that want the same input wait for the one making it. A failed command keeps
// nothing and reports its exit code and output as RunCommand does; each caller gets a private
// copy, so a case may change or damage its files.
inline CommandResult MadeOnce(const std::string& command, const std::filesystem::path& into,
                              const std::vector<std::string>& inputs = {})
{
    namespace fs = std::filesystem;
    std::string key = command;
    for (const auto& in : inputs) {
        const auto bytes = ReadFileBytes(in);
        key += '\n' + in + '\n' + std::string(bytes.begin(), bytes.end());
    }
    char name[32];
    std::snprintf(name, sizeof name, "%016zx", std::hash<std::string>{}(key));
    const fs::path cache = FixtureCacheDir();
    std::error_code ec;
    fs::create_directories(cache, ec);
    const fs::path made = cache / name;
    const int lock = ::open((cache / (std::string(name) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0)
        return CommandResult{-1, "cannot open the lock of " + made.string()};
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    CommandResult r{0, ""};
    if (!fs::exists(made / ".complete")) {
        const fs::path work = cache / (std::string(name) + ".making");
        fs::remove_all(work, ec);
        fs::remove_all(made, ec);
        fs::create_directories(work, ec);
        r = RunCommand("cd '" + work.string() + "' && { " + command + "\n}");
        if (r.exitCode == 0) {
            std::ofstream(work / ".complete") << command << '\n';
            fs::rename(work, made, ec);
            if (ec)
                r = CommandResult{-1, "cannot keep " + made.string() + ": " + ec.message()};
        }
        fs::remove_all(work, ec);
    }
    if (r.exitCode == 0) {
        fs::create_directories(into, ec);
        for (const auto& entry : fs::directory_iterator(made)) {
            if (entry.path().filename() == ".complete")
                continue;
            fs::copy(entry.path(), into / entry.path().filename(),
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
            if (ec) {
                r = CommandResult{-1, "cannot copy " + entry.path().string() + ": " + ec.message()};
                break;
            }
        }
    }
    ::close(lock);
    return r;
}

// The calling thread's id as the kernel knows it, for WaitUntilBlocked.
inline pid_t ThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Waits until thread `tid` of this process is asleep in the kernel, that is blocked in a wait,
// so that a test acts on a waiter it knows to be waiting instead of guessing with a sleep. The
// thread announces its id just before the call that blocks. False if it is not asleep within a
// minute.
inline bool WaitUntilBlocked(pid_t tid)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream f(path);
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // "pid (name) state ...": the name may hold spaces and parentheses, the state follows
        // the last one.
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() &&
            (stat[close + 2] == 'S' || stat[close + 2] == 'D'))
            return true;
        std::this_thread::yield();
    }
    return false;
}

// A thread that is about to block announces it; another thread waits until it is blocked
// before acting on it (setting the event, flushing, decommitting ...).
class Waiter {
public:
    void Announce() { m_tid = ThreadId(); }
    bool WaitUntilWaiting() const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (m_tid == 0) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::yield();
        }
        return WaitUntilBlocked(m_tid);
    }

private:
    std::atomic<pid_t> m_tid{0};
};

// Slows a child process down from outside, as a loaded machine would: it runs 1 ms of every 10,
// continued and stopped again by a thread of the test, until Signal or Release. A test that
// signals a conversion at its first progress line (printed after 100 ms of wall time) so still
// meets it at work, however fast the machine converts the title. The running slice is timed by
// spinning, so that a test thread slept too long never lets the child run free; the signal goes
// while the child is stopped. Signal or Release before reaping the child.
class SlowedChild {
public:
    explicit SlowedChild(pid_t pid) : m_pid(pid), m_thread([this] { Run(); }) {}
    ~SlowedChild() { Release(); }
    SlowedChild(const SlowedChild&) = delete;
    SlowedChild& operator=(const SlowedChild&) = delete;

    // Sends sig to the stopped child, then lets it run at full speed.
    void Signal(int sig)
    {
        Stop();
        ::kill(m_pid, sig);
        ::kill(m_pid, SIGCONT);
    }
    // Full speed from now on.
    void Release()
    {
        Stop();
        ::kill(m_pid, SIGCONT);
    }

private:
    void Stop()
    {
        if (!m_done.exchange(true))
            m_thread.join(); // the child stopped
    }
    void Run()
    {
        while (!m_done.load()) {
            ::kill(m_pid, SIGCONT);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
            while (std::chrono::steady_clock::now() < until) {
            }
            ::kill(m_pid, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(9));
        }
    }

    const pid_t m_pid;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// UTF-8 text as the platform's wide strings, through the platform's own conversion.
inline std::wstring Wide(const std::string& s)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// CRC-32 with the IEEE polynomial, reflected, as zlib and the test filters' logs compute it.
inline uint32_t Crc32(const void* data, size_t size)
{
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

template <typename Byte>
inline uint32_t Crc32(const std::vector<Byte>& bytes)
{
    static_assert(sizeof(Byte) == 1);
    return Crc32(bytes.data(), bytes.size());
}

// Crc32 as eight upper-case hexadecimal digits, as ffmpeg's framehash and the test filters' logs
// write it.
inline std::string Crc32Hex(const void* data, size_t size)
{
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(Crc32(data, size)));
    return buf;
}

// The parts of title set `title` in a folder, VTS_tt_1.VOB, VTS_tt_2.VOB, ... in order, up to
// the first one missing.
inline std::vector<std::string> TitleParts(const std::string& dir, int title = 1)
{
    std::vector<std::string> parts;
    char name[32];
    for (int k = 1;; ++k) {
        std::snprintf(name, sizeof name, "/VTS_%02d_%d.VOB", title, k);
        if (!std::filesystem::exists(dir + name))
            return parts;
        parts.push_back(dir + name);
    }
}

// The ffmpeg input naming every part of a title set in order (VTS_tt_1.VOB, VTS_tt_2.VOB, ...).
inline std::string ConcatInput(const std::vector<std::string>& parts)
{
    if (parts.size() == 1)
        return parts[0];
    std::string s = "concat:";
    for (size_t i = 0; i < parts.size(); ++i)
        s += (i ? "|" : "") + parts[i];
    return s;
}

// The bundled sample title set as one ffmpeg input.
inline std::string SampleInput() { return ConcatInput(TitleParts(SampleDir())); }

// The bytes of the parts one after the other, as one program stream.
inline std::vector<unsigned char> ReadParts(const std::vector<std::string>& parts)
{
    std::vector<unsigned char> all;
    for (const auto& p : parts) {
        const auto part = ReadFileBytes(p);
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

}  // namespace QevTest

// Skips the test when an outside tool is missing, or fails it under CI=true.
#define QEV_REQUIRE_TOOL(tool)                                                              \
    do {                                                                                    \
        if (!::QevTest::ToolAvailable(tool)) {                                              \
            if (::QevTest::InCi())                                                          \
                FAIL() << "required tool missing under CI: " << (tool);                     \
            else                                                                            \
                GTEST_SKIP() << "tool not installed: " << (tool);                           \
        }                                                                                   \
    } while (0)
