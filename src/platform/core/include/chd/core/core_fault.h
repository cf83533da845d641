// Fault injection for the whole platform.
//
// Each platform operation whose failure a caller handles calls
// Core_fault::check("layer.point") first; a non-zero answer is the code the
// operation must fail with (it pushes that code, with an empty-text argument
// unless the operation needs another, and fails the way its real failure
// would). Tests arm a point by name: "the nth call from now fails with code,
// once or from then on". Point names are declared in one list,
// core_fault_points.def. Arming an undeclared name does nothing and returns
// false; checking an undeclared name never fires. With nothing armed a check
// costs one branch. The injector is process-wide and single-threaded.
#ifndef CORE_CORE_FAULT_H
#define CORE_CORE_FAULT_H

#include "chd/core/core_export.h"

#include <cstdint>
#include <string>
#include <vector>

class Core_status;

class CHD_CORE_EXPORT Core_fault {
  public:
    // 0: proceed; otherwise the code to fail with.
    static uint32_t check(char const* point) {
        if (armed_count_ == 0) {
            return 0;
        }
        return check_armed(point);
    }
    // The usual form at a point: when the point fires, pushes its code onto
    // status with an empty-text argument and answers true (the operation
    // then fails as its real failure would); otherwise answers false.
    static bool fail(char const* point, Core_status& status) {
        if (armed_count_ == 0) {
            return false;
        }
        return fail_armed(point, status);
    }
    // Makes the nth call (1-based, counted from now) of point fail with code;
    // once, or that call and every later one when from_then_on. nth below 1
    // counts as 1. Re-arming a point restarts its count. False (and nothing
    // armed) when point is not declared or code is 0.
    static bool arm(char const* point, long nth, uint32_t code, bool from_then_on);
    static void disarm(char const* point);
    static void reset();                   // disarms every point and zeroes every counter
    static long fired(char const* point);  // failures given since the point was armed
    static long calls(char const* point);  // checks since the point was armed
    static bool is_armed(char const* point);
    // True when some point is armed: a caller that would skip checks (a result it kept) makes
    // them all then, so that the armed points count their calls as before.
    static bool any_armed() { return armed_count_ != 0; }
    static bool is_declared(char const* point);
    static std::vector<std::string> points();  // every declared name, in list order

  private:
    static uint32_t check_armed(char const* point);
    static bool fail_armed(char const* point, Core_status& status);
    static long armed_count_;
};

// Resets the injector when built and when destroyed: a test's faults never
// leak into the next test.
class CHD_CORE_EXPORT Core_fault_scope {
  public:
    Core_fault_scope() { Core_fault::reset(); }
    ~Core_fault_scope() { Core_fault::reset(); }
    Core_fault_scope(Core_fault_scope const&) = delete;
    Core_fault_scope& operator=(Core_fault_scope const&) = delete;
};

#endif
