// The one assertion macro of the system: for internal invariants only, never for anything that
// input can reach. It prints file, line and expression and stops the process in every build type.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace Qev {
[[noreturn]] inline void AssertFailed(const char* file, int line, const char* expr) noexcept
{
    std::fprintf(stderr, "%s(%d): assertion failed: %s\n", file, line, expr);
    std::fflush(stderr);
    std::abort();
}
}  // namespace Qev

#define QEV_ASSERT(expr) ((expr) ? static_cast<void>(0) : ::Qev::AssertFailed(__FILE__, __LINE__, #expr))
