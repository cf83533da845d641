// Process CPU-time clock for timing transcripts.
//
// Times are seconds as doubles. start_timer marks a start; read_timer gives
// the seconds since that start; stop_timer gives them too and adds them to
// the cumulated time. The time source is the process CPU clock
// (CLOCK_PROCESS_CPUTIME_ID); tests may substitute a function returning
// "now" in seconds so readings can be scripted. The substitute is
// process-wide and affects every clock.
#ifndef CORE_CORE_CPU_CLOCK_H
#define CORE_CORE_CPU_CLOCK_H

#include "chd/core/core_export.h"

#include "chd/core/core_heap.h"

class CHD_CORE_EXPORT Core_cpu_clock {
  public:
    CORE_HEAP_OPERATORS
    using Time_source = double (*)();

    Core_cpu_clock();  // reset, started now

    void reset();               // cumulated time 0, start = now
    void start_timer();         // start = now
    double stop_timer();        // seconds since start, added to the cumulated time; start = now
    double read_timer() const;  // seconds since start; does not stop
    double get_cum_time() const { return cum_; }

    // Replaces the time source; null restores the process CPU clock.
    static void set_time_source(Time_source source);
    static double now();  // the current reading of the time source

  private:
    double start_ = 0.0;
    double cum_ = 0.0;
};

#endif
