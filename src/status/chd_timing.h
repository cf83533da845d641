// The timing transcript: the lines a tool sees on standard output when the current distributor
// has its timer enabled. Every decision to print reads the flag of the current distributor
// (Chd_obj__p), whichever distributor does the work; numbers are the clock's seconds written with
// the stream's default formatting; every line is flushed.
//
// Internal to the library: included by the operation sources, not installed.
#ifndef CHD_SRC_STATUS_CHD_TIMING_H
#define CHD_SRC_STATUS_CHD_TIMING_H

#include "chd/chd_obj.h"
#include "chd/core/core_string.h"

#include "../framework/chd_live_chain.h"

// The distributor chd_timing_on last found live, and the count of destroyed distributors then.
extern Chd_obj const* chd_timing_checked CHD_INTERNAL_DATA;
extern unsigned long chd_timing_checked_destroyed CHD_INTERNAL_DATA;
// Looks obj up in the chain of live distributors and remembers the answer for chd_timing_on.
bool chd_timing_look_up(Chd_obj const* obj);

// True when the current distributor times its operations and the clock exists. Asked for every
// client of every pass, so inline. The current distributor is read only once it is known live:
// a tool that saved the current pointer and put it back after a callback destroyed that
// distributor leaves it designating freed memory. The answer "live" holds until some
// distributor is destroyed, so the usual case is two loads and compares.
inline bool chd_timing_on() {
    if (chd_timers_enabled == 0)
        return false;  // no live distributor times, so neither does the current one
    Chd_obj const* obj = Chd_obj__p;
    if (obj == nullptr)
        return false;
    if (obj != chd_timing_checked || chd_timing_checked_destroyed != chd_obj_destroyed) {
        if (!chd_timing_look_up(obj))
            return false;
    }
    // The flag first: timing is usually off, and then the clock need not be read.
    return obj->timing_enabled() && Chd_clock__p != nullptr;
}
// The writers behind the tests below; each assumes timing is on.
void chd_timing_write_line(char const* text);
void chd_timing_start_clock();
void chd_timing_write_stop_line(char const* label);
void chd_timing_write_client_line(Core_rstr const& name, double& kept);

// Asked at every phase and every operation whether timing is off or on: the test is inline,
// the writing is not.
// Writes text and flushes, when timing is on.
inline void chd_timing_line(char const* text) {
    if (chd_timing_on())
        chd_timing_write_line(text);
}
// Starts the clock of a phase (after its header), when timing is on.
inline void chd_timing_start() {
    if (chd_timing_on())
        chd_timing_start_clock();
}
// Writes label, the clock's stop_timer() reading and "\n", when timing is on.
inline void chd_timing_stop_line(char const* label) {
    if (chd_timing_on())
        chd_timing_write_stop_line(label);
}
// Writes "#      Client ", name, "  :  ", reading - kept and "\n" for the clock's read_timer()
// reading, and keeps that reading in kept, when timing is on.
inline void chd_timing_client_line(Core_rstr const& name, double& kept) {
    if (chd_timing_on())
        chd_timing_write_client_line(name, kept);
}

#endif
