// "--smoke" on the command line of a benchmark program: every benchmark runs one iteration,
// which shows that the program still builds, runs and checks its work without measuring
// anything (CI runs each program so). The figures of such a run mean nothing.
#ifndef CHD_BENCH_BENCH_SMOKE_H
#define CHD_BENCH_BENCH_SMOKE_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

inline bool& bench_smoke() {
    static bool on = false;
    return on;
}

// Every benchmark run (repetitions apart) that found its work not done as it should be. Google
// Benchmark leaves an errored repetition out of the aggregates without a word, so the program
// names each one on standard error and exits with 1 (bench_exit_code), and a run in CI fails.
inline std::vector<std::string>& bench_failures() {
    static std::vector<std::string> failures;
    return failures;
}

inline bool bench_failed() {
    return !bench_failures().empty();
}

// Marks state's benchmark as failed (and the program, see bench_failures).
inline void bench_fail(benchmark::State& state, char const* why) {
    bench_failures().push_back(why);
    state.SkipWithError(why);
}

// 1 after naming every failed run's fault on standard error, else 0: what main returns.
inline int bench_exit_code() {
    for (std::string const& f : bench_failures())
        std::fprintf(stderr, "a benchmark run failed: %s\n", f.c_str());
    return bench_failed() ? 1 : 0;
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
