// The timing transcript's lines (see chd_timing.h).
#include "chd_timing.h"

#include "chd/chd_obj.h"
#include "chd/core/core.h"

// Keeps the last liveness answer and does the output behind the header's inline tests, which
// establish that the clock exists before anything here uses it.
Chd_obj const* chd_timing_checked = nullptr;
unsigned long chd_timing_checked_destroyed = 0;

bool chd_timing_look_up(Chd_obj const* obj) {
    if (!Chd_obj::is_live(obj))
        return false;
    // Only a live answer is kept, so a dead pointer is looked up again every time.
    chd_timing_checked = obj;
    chd_timing_checked_destroyed = chd_obj_destroyed;
    return true;
}

void chd_timing_write_line(char const* text) {
    core_out() << text;
    core_out().flush();
}

void chd_timing_start_clock() {
    Chd_clock__p->start_timer();
}

void chd_timing_write_stop_line(char const* label) {
    core_out() << label << Chd_clock__p->stop_timer() << "\n";
    core_out().flush();
}

void chd_timing_write_client_line(Core_rstr const& name, double& kept) {
    double const reading = Chd_clock__p->read_timer();
    core_out() << "#      Client " << name << "  :  " << reading - kept << "\n";
    core_out().flush();
    // With kept at 1.5 and a reading of 2.0 the line shows 0.5, and the next client counts from
    // 2.0.
    kept = reading;
}
