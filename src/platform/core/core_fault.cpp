/*
 * Lets chosen calls fail on demand at named points, which come from core_fault_points.def and form
 * a fixed table. arm() gives a point an error code and the number of the call to fail;
 * check_armed() then counts calls and answers that code when one is due, otherwise 0. The counts
 * outlast disarm() and can be read until the point is armed again or reset() clears the table.
 */
#include "chd/core/core_fault.h"

#include <cstring>

#include "chd/core/core_status.h"

namespace {

struct Point {
    char const* name;
    char const* where;
    bool armed;
    bool from_then_on;
    long nth;
    uint32_t code;
    long calls;
    long fired;
};

Point g_points[] = {
#define CORE_FAULT_POINT(name, where) {name, where, false, false, 0, 0, 0, 0},
#include "chd/core/core_fault_points.def"
#undef CORE_FAULT_POINT
};

Point* find_point(char const* name) {
    if (!name) {
        return nullptr;
    }
    for (Point& p : g_points) {
        if (std::strcmp(p.name, name) == 0) {
            return &p;
        }
    }
    return nullptr;
}

}  // namespace

long Core_fault::armed_count_ = 0;

uint32_t Core_fault::check_armed(char const* point) {
    Point* p = find_point(point);
    if (!p || !p->armed) {
        return 0;
    }
    ++p->calls;
    // With nth 3, calls 1 and 2 pass and call 3 fires; call 4 fires only if from_then_on is set.
    bool fires = p->from_then_on ? p->calls >= p->nth : p->calls == p->nth;
    if (!fires) {
        return 0;
    }
    ++p->fired;
    return p->code;
}

bool Core_fault::fail_armed(char const* point, Core_status& status) {
    uint32_t code = check_armed(point);
    if (code == 0) {
        return false;
    }
    status.push(code, "");
    return true;
}

bool Core_fault::arm(char const* point, long nth, uint32_t code, bool from_then_on) {
    Point* p = find_point(point);
    // Code 0 is refused because check_armed() uses 0 to say that nothing fires.
    if (!p || code == 0) {
        return false;
    }
    // Arming an armed point again restarts its counts but must not count it twice, since disarm()
    // takes off only one.
    if (!p->armed) {
        ++armed_count_;
    }
    p->armed = true;
    p->from_then_on = from_then_on;
    p->nth = nth < 1 ? 1 : nth;
    p->code = code;
    p->calls = 0;
    p->fired = 0;
    return true;
}

void Core_fault::disarm(char const* point) {
    Point* p = find_point(point);
    if (!p || !p->armed) {
        return;
    }
    p->armed = false;
    --armed_count_;
}

void Core_fault::reset() {
    for (Point& p : g_points) {
        p.armed = false;
        p.from_then_on = false;
        p.nth = 0;
        p.code = 0;
        p.calls = 0;
        p.fired = 0;
    }
    armed_count_ = 0;
}

long Core_fault::fired(char const* point) {
    Point* p = find_point(point);
    return p ? p->fired : 0;
}

long Core_fault::calls(char const* point) {
    Point* p = find_point(point);
    return p ? p->calls : 0;
}

bool Core_fault::is_armed(char const* point) {
    Point* p = find_point(point);
    return p && p->armed;
}

bool Core_fault::is_declared(char const* point) {
    return find_point(point) != nullptr;
}

std::vector<std::string> Core_fault::points() {
    std::vector<std::string> names;
    for (Point const& p : g_points) {
        names.emplace_back(p.name);
    }
    return names;
}
