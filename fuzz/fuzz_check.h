// What a harness asserts beyond "no crash": a broken property aborts with a
// line saying which, so libFuzzer keeps the input as a crash.
#ifndef CHD_FUZZ_CHECK_H
#define CHD_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

#endif
