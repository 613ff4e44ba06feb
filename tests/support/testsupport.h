// Helpers shared by the test programs: paths of the source and build trees, temporary folders,
// running commands, and the rule for outside tools (ffmpeg, ffprobe, mkvinfo, ...): a missing
// tool skips the test on a developer's machine and fails it under CI=true.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/wait.h>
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
