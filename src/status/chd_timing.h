// The timing transcript: the lines a tool sees on standard output when the current distributor
// has its timer enabled. Every decision to print reads the flag of the current distributor
// (Chd_obj__p), whichever distributor does the work; numbers are the clock's seconds written with
// the stream's default formatting; every line is flushed.
//
// Internal to the library: included by the operation sources, not installed.
#ifndef CHD_SRC_STATUS_CHD_TIMING_H
#define CHD_SRC_STATUS_CHD_TIMING_H

#include "chd/chd_obj.h"
#include "core/core_string.h"

// True when the current distributor times its operations and the clock exists. Asked for every
// client of every pass, so inline.
inline bool chd_timing_on() {
    return Chd_obj__p != nullptr && Chd_obj__p->timing_enabled() && Chd_clock__p != nullptr;
}
// Writes text and flushes, when timing is on.
void chd_timing_line(char const* text);
// Starts the clock of a phase (after its header), when timing is on.
void chd_timing_start();
// Writes label, the clock's stop_timer() reading and "\n", when timing is on.
void chd_timing_stop_line(char const* label);
// Writes "#      Client ", name, "  :  ", reading - kept and "\n" for the clock's read_timer()
// reading, and keeps that reading in kept, when timing is on.
void chd_timing_client_line(Core_rstr const& name, double& kept);

#endif
