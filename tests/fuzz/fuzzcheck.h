// What the fuzz targets share.
//   FUZZ_CHECK  a promise of the code under test that a target checks on every input. A broken
//               one prints where and what, then aborts, so that libFuzzer keeps the input as a
//               crash and a corpus replay fails.
//   FuzzScratchDir  a folder of the process's own under TMPDIR for targets that need files,
//               made on first use and removed with everything in it when the process exits
//               normally (the corpus replay; libFuzzer ends its runs without that).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#define FUZZ_CHECK(cond)                                                                                      \
    do {                                                                                                       \
        if (!(cond)) {                                                                                         \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                      \
            std::abort();                                                                                      \
        }                                                                                                      \
    } while (0)

inline const std::string& FuzzScratchDir(const char* name)
{
    struct Dir {
        std::string path;
        explicit Dir(const char* name)
        {
            const char* t = std::getenv("TMPDIR");
            path = std::string(t && *t ? t : "/tmp") + "/" + name + ".XXXXXX";
            if (!::mkdtemp(path.data()))
                std::abort();
        }
        ~Dir()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Dir dir(name);
    return dir.path;
}
