// FUZZ_CHECK: a promise of the code under test that a fuzz target checks on every input. A
// broken one prints where and what, then aborts, so that libFuzzer keeps the input as a crash
// and a corpus replay fails.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                                      \
    do {                                                                                                       \
        if (!(cond)) {                                                                                         \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                      \
            std::abort();                                                                                      \
        }                                                                                                      \
    } while (0)
