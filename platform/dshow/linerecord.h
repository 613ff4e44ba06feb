// A record of lines for checks from outside, in the file an environment variable names
// (QEV_PRESENT_LOG for the presentation stand-in, QEV_RENDER_LOG for the renderers).
//
// Each line goes out in one write() on an O_APPEND descriptor, so lines from every thread of the
// process never interleave, also with other processes appending to the same file. The variable
// is read at every line and the file reopened when it names another one: a test may point each
// of its graphs at a record of its own. A record that cannot be written is passed over: it is
// for checks, playback goes on without it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace QevPlatform {

class LineRecord {
public:
    explicit LineRecord(const char* variable) : m_variable(variable) {}
    LineRecord(const LineRecord&) = delete;
    LineRecord& operator=(const LineRecord&) = delete;

    // The variable names a file.
    bool Enabled() const
    {
        const char* path = std::getenv(m_variable);
        return path && *path;
    }

    // Appends line (ending in its newline) when the variable names a file.
    void Append(const std::string& line)
    {
        const char* path = std::getenv(m_variable);
        if (!path || !*path)
            return;
        std::lock_guard lock(m_lock);
        if (m_fd < 0 || m_path != path) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_path = path;
            m_fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        }
        if (m_fd >= 0) {
            ssize_t ignored = ::write(m_fd, line.data(), line.size());
            (void)ignored;
        }
    }

private:
    const char* m_variable;
    std::mutex m_lock;
    std::string m_path;
    int m_fd = -1;
};

} // namespace QevPlatform
