// "--smoke" on the command line of a benchmark program: every benchmark runs one iteration,
// which shows that the program still builds, runs and checks its work without measuring
// anything (CI runs each program so). The figures of such a run mean nothing.
#ifndef CHD_BENCH_BENCH_SMOKE_H
#define CHD_BENCH_BENCH_SMOKE_H

#include <benchmark/benchmark.h>

#include <cstring>

inline bool& bench_smoke() {
    static bool on = false;
    return on;
}

// Set when a benchmark found its work not done as it should be: the program then exits with 1,
// so that a run in CI fails.
inline bool& bench_failed() {
    static bool failed = false;
    return failed;
}

// Marks state's benchmark as failed (and the program, see bench_failed).
inline void bench_fail(benchmark::State& state, char const* why) {
    bench_failed() = true;
    state.SkipWithError(why);
}

// Takes "--smoke" out of the arguments (before benchmark::Initialize sees them).
inline void bench_take_smoke_flag(int& argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            bench_smoke() = true;
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
}

// b runs for at least seconds, or once in a smoke run.
inline benchmark::internal::Benchmark* bench_min_time(benchmark::internal::Benchmark* b,
                                                      double seconds) {
    return bench_smoke() ? b->Iterations(1) : b->MinTime(seconds);
}

// b runs count iterations, or one in a smoke run.
inline benchmark::internal::Benchmark* bench_iterations(benchmark::internal::Benchmark* b,
                                                        long count) {
    return b->Iterations(bench_smoke() ? 1 : count);
}

#endif
