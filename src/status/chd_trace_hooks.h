// The points where the trace (chd/chd_trace.h) measures: an operation, a phase, a client's pass.
// An operation and a phase are small objects on the stack of the code they measure; while no
// trace runs, building one costs one relaxed load and a predictable branch, and its destructor
// another branch. A client walk asks once per pass, and nothing per client: a running trace
// counts as a timer (chd_timers_enabled), so the walk's one question after each client, whether
// anything times, stands for both. While a trace runs, each measurement writes one event into
// the trace's buffer (no allocation).
//
// An operation copies its distributor's name when it begins, while it certainly exists; a
// client's event names what the walk still knows safely when it ends.
//
// Internal to the library: included by the operation sources, not installed.
#ifndef CHD_SRC_STATUS_CHD_TRACE_HOOKS_H
#define CHD_SRC_STATUS_CHD_TRACE_HOOKS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "chd/chd_client.h"
#include "chd/core/core_status.h"
#include "chd/core/core_string.h"

#include "../framework/chd_live_chain.h"

class Chd_ipc;
class Chd_notify_list;
class Chd_obj;

// True while a trace runs in this process.
extern std::atomic<bool> chd_trace_active CHD_INTERNAL_DATA;

inline bool chd_trace_on() {
    return chd_trace_active.load(std::memory_order_relaxed);
}

// Nanoseconds on the clock that every process of the machine shares.
inline uint64_t chd_trace_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// A name kept for an event: at most SIZE bytes of it, cut before a character.
struct Chd_trace_name {
    static constexpr std::size_t SIZE = 200;
    void keep(Core_rstr const& text);
    char text[SIZE];
    std::size_t length;  // set by keep()
};

// One operation: change, reload, save, connect, disconnect. Its outcome is read from status
// when it ends.
class Chd_trace_operation {
  public:
    Chd_trace_operation(char const* kind, Chd_obj const* origin, Core_status const& status)
        : status_(status) {
        if (chd_trace_on())
            begin(kind, origin);
    }
    ~Chd_trace_operation() {
        if (start_ != 0)
            end();
    }
    Chd_trace_operation(Chd_trace_operation const&) = delete;
    Chd_trace_operation& operator=(Chd_trace_operation const&) = delete;

    // The operation was started from link's distributor (null: not known; the name stays).
    void from(Chd_ipc const* link) {
        if (start_ != 0 && link != nullptr)
            name_from(link);
    }

  private:
    void begin(char const* kind, Chd_obj const* origin);
    void name_from(Chd_ipc const* link);
    void end();

    Core_status const& status_;
    uint64_t start_ = 0;
    char const* kind_ = nullptr;
    char const* outer_kind_ = nullptr;
    Chd_trace_name distributor_;
};

// One phase of the master's: what is timed under header (a transcript header such as
// "#    VERIFY PHASE : (in seconds) \n", which names the phase), or under a plain name.
class Chd_trace_phase {
  public:
    explicit Chd_trace_phase(char const* header) {
        if (chd_trace_on())
            begin(header);
    }
    ~Chd_trace_phase() {
        if (start_ != 0)
            end();
    }
    Chd_trace_phase(Chd_trace_phase const&) = delete;
    Chd_trace_phase& operator=(Chd_trace_phase const&) = delete;

  private:
    void begin(char const* header);
    void end();

    uint64_t start_ = 0;
    char const* name_ = nullptr;
};

// The priority of list among obj's lists of the notify type (-1: the verify list, or none).
int chd_trace_priority_of(Chd_obj const& obj, Chd_notify_list const* list,
                          Chd_client::CHD_NOTIFY_TYPE notify);

// One client's event of a pass, from start to end (nanoseconds of chd_trace_now): client is
// its name, link the distributor's link (null: none, or no longer known), priority -1 for a
// pass that is not by priority. Written while a trace runs; the walks call it.
void chd_trace_client_event(uint64_t start, uint64_t end, Core_rstr const& client,
                            Chd_ipc const* link, Chd_client::CHD_NOTIFY_TYPE notify,
                            Chd_client::CHD_CHANGE_TYPE change, int priority);
// One client's error recovery call.
void chd_trace_recovery_event(uint64_t start, uint64_t end, Core_rstr const& client,
                              Chd_ipc const* link);

// The outermost operation record of this process ended: the trace writes what it holds when a
// while has passed since its last write, or at once when answering (the step was a call of
// another process's master: this process may be killed before it runs an operation of its
// own, and nothing else here would write its events).
void chd_trace_operation_ended(bool answering);

// Starts the trace that CHD_TRACE names, when it is set and none runs: on the first distributor.
void chd_trace_start_from_environment();

#endif
