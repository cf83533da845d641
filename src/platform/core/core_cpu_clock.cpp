/*
 * Measures the CPU time of the whole process, not elapsed time, as differences between readings of
 * now(), whose source can be replaced.
 */
#include "chd/core/core_cpu_clock.h"

#include <ctime>

namespace {

double process_cpu_seconds() {
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) {
        return 0.0;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Core_cpu_clock::Time_source g_source = nullptr;

}  // namespace

void Core_cpu_clock::set_time_source(Time_source source) {
    g_source = source;
}

double Core_cpu_clock::now() {
    return g_source ? g_source() : process_cpu_seconds();
}

Core_cpu_clock::Core_cpu_clock() {
    reset();
}

void Core_cpu_clock::reset() {
    cum_ = 0.0;
    start_ = now();
}

void Core_cpu_clock::start_timer() {
    start_ = now();
}

double Core_cpu_clock::stop_timer() {
    double t = now();
    double elapsed = t - start_;
    cum_ += elapsed;
    // Reusing t leaves no gap between laps: started at 2.0 and stopped at 2.5 and 3.0, both laps
    // are 0.5 and cum_ is 1.0.
    start_ = t;
    return elapsed;
}

double Core_cpu_clock::read_timer() const {
    return now() - start_;
}
