// The two walks every operation is made of: a distributor's pass over one of its client lists,
// and the master's broadcast of one phase over its slaves.
//
// Verification, pre-notification and post-notification of changes, reloads, saves and
// back-annotation connections all walk a client list the same way: open the client's bracket
// (begin_notify), run the operation's callbacks for that client, close the bracket (end_notify),
// print the client's timing line. They differ only in the bracket's types, the lines printed and
// codes pushed when a step fails, and the callbacks in the middle. A Chd_client_pass holds the
// first two as data; the middle is a body the operation passes in (a lambda, inlined).
//
// Likewise every phase broadcast of the master prints its timing header, calls one link
// operation on each slave (once, or once per priority), prints the subtotal when nothing failed,
// and, for pre-notification phases, answers the recovery marker with error recovery. A
// Chd_broadcast_pass describes the variant; the link call is passed in.
//
// Lists that change under the walk. Any callback may create or destroy clients. The walk stands
// on a list entry through the list's own walk (Chd_notify_walk), which the list moves back when
// that entry leaves: every client still registered is called exactly once, in list order; a
// client that left the list is never called again (not even for the rest of its own bracket);
// clients added during the pass are called when the walk reaches them. A callback that destroys
// the walking distributor, or cuts the running operation short (chd_operation.h), ends the walk;
// the master's broadcast then reports the loss. Every check after a callback is a few loads and
// compares: the distributor's liveness is looked up again only when some distributor has been
// destroyed since the last look, the operation cut short, or a walk's entry taken out. The walk
// allocates nothing and costs one step per entry.
//
// Internal to the library: included by the operation sources, not installed.
#ifndef CHD_SRC_FRAMEWORK_CHD_WALK_H
#define CHD_SRC_FRAMEWORK_CHD_WALK_H

#include <cstdint>
#include <utility>

#include "chd/chd_client.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd_live_chain.h"
#include "chd_operation.h"
#include "chd/core/core_status.h"
#include "../status/chd_timing.h"
#include "../status/chd_trace_hooks.h"

// One code pushed by a failing step: its argument is the client's name or the empty string.
struct Chd_walk_code {
    uint32_t code;     // 0: nothing pushed
    bool client_name;  // true: the client's name; false: the empty string
};

// What a failing step of a pass does: print line (when not null, flushed), then push first and
// second (when their codes are not 0).
struct Chd_walk_failure {
    char const* line;
    Chd_walk_code first;
    Chd_walk_code second;
};

// The data of one kind of client pass.
struct Chd_client_pass {
    Chd_client::CHD_NOTIFY_TYPE notify;  // the bracket's notify type
    Chd_client::CHD_CHANGE_TYPE change;  // the bracket's change type
    Chd_walk_failure begin_failed;       // begin_notify left an error
    Chd_walk_failure body_failed;        // the body answered FAILED (its callback left an error)
    Chd_walk_failure end_failed;         // end_notify left an error
    // A rejection closes the bracket on a scratch status; when that fails this line is printed
    // and the scratch status is pushed onto the caller's.
    char const* end_after_reject_failed;
};

// What a body reports for one client.
enum class Chd_body_result {
    NEXT,      // done with this client: close its bracket and go on
    FAILED,    // a callback left an error: the pass's body_failed codes follow, the pass stops
    REJECTED,  // the body pushed a rejection: the bracket is closed on a scratch status, stop
    STOPPED,   // stop the pass now, adding nothing (the status holds what it needs)
};

// The position of a pass in a client list. Bodies use present() after each callback they make.
class Chd_client_walk {
  public:
    // ends_with_operation: the walk ends when the running operation is cut short (false for
    // the walks that must still reach every live client then: error recovery).
    Chd_client_walk(Chd_obj& obj, Chd_notify_list& list, bool ends_with_operation = true);
    ~Chd_client_walk();
    Chd_client_walk(Chd_client_walk const&) = delete;
    Chd_client_walk& operator=(Chd_client_walk const&) = delete;

    // The next client to call, or null at the end (or once the distributor is gone).
    Chd_client* next() { return obj_live() ? current_ : nullptr; }
    // The client the walk stands on (null at the end), asking nothing: for a caller that has
    // asked obj_live() since the last callback.
    Chd_client* current() const { return current_; }
    // Moves on and answers the next client, asking nothing (as current()).
    Chd_client* step_on() {
        step();
        return current_;
    }
    // After obj_live() answered true: whether the current client has left the list.
    bool current_left() const { return walk_.current_left(); }
    // Moves past the client next() gave, to the entry that follows it now.
    void advance() {
        if (obj_live())
            step();
    }
    // After a callback: false when the current client has left the list or the distributor has
    // been destroyed; nothing more may then be asked of that client.
    bool present() { return obj_live() && !current_left(); }
    // The distributor still exists and the operation the walk runs in is not cut short. Called
    // after every callback, so the usual answer costs a load and a compare: every event that
    // could change the answer, or the current entry's place, moves chd_walk_epoch, and the count
    // seen is only brought up to date by a full look that found the distributor live, the
    // operation intact and the current entry still in the list.
    bool obj_live() const { return undisturbed() || look_up_live(); }
    // Nothing that can disturb the walk happened since its last full look: the distributor is
    // live, the operation intact and the current client still in the list.
    bool undisturbed() const { return seen_epoch_ == chd_walk_epoch; }
    // Undisturbed, and status holds nothing at all (so no error): the one test after a callback
    // when nothing happened. Otherwise the caller asks each question in turn.
    bool steady(Core_status const& status) const { return undisturbed() && status.empty(); }
    // The running operation was cut short (its broadcast reports the loss).
    bool cut_short() const { return op_ != nullptr && !op_->intact(); }
    // The current client's name; the empty string once it may have been destroyed (a client
    // that only left its list is still named).
    Core_rstr client_name();

    // The clock reading of this pass's previous client line (0 before the first).
    double& kept_reading() { return kept_reading_; }

    // A running trace records this pass's clients: each from the end of the one before it (or
    // from here, for the first) to the end of its bracket, or to its failure.
    void trace_as(Chd_client_pass const& pass, Chd_notify_list const* list);
    // The current client's event, when this pass is traced.
    void trace_client();
    // An error recovery call of the current client that began at start (a trace runs).
    void trace_recovery(uint64_t start);

  private:
    // Moves to the next entry that designates a client (null entries are passed over).
    void step() {
        clients_destroyed_ = chd_client_destroyed;
        while (walk_.next()) {
            if (Chd_client* client = walk_.item()->Chd_notify_client()) {
                current_ = client;
                return;
            }
        }
        current_ = nullptr;
    }
    bool look_up_live() const;

    Chd_obj* obj_;
    Chd_notify_walk walk_;
    Chd_client* current_ = nullptr;        // the client of the entry the walk stands on
    unsigned long clients_destroyed_ = 0;  // chd_client_destroyed when current_ was reached
    Chd_operation const* op_;              // the operation the walk ends with (or null)
    // The distributor's liveness as last looked up, and chd_walk_epoch at the last full look
    // that found nothing amiss.
    mutable bool live_ = true;
    mutable unsigned long seen_epoch_ = 0;
    double kept_reading_ = 0.0;
    Chd_client_pass const* trace_pass_ = nullptr;  // set while a trace records this pass
    uint64_t trace_kept_ = 0;                      // the end of the previous client's event
    int trace_priority_ = -1;
};

// Prints failure.line and pushes its codes for the walk's current client.
void chd_walk_fail(Chd_walk_failure const& failure, Chd_client_walk& walk, Core_status& status);
// Closes a rejecting client's bracket on a scratch status, as the pass describes.
void chd_walk_close_rejected(Chd_client_pass const& pass, Chd_client& client, Chd_client_walk& walk,
                             Core_status& status);
// The client timing line of the walk's current client, when the current distributor times, and
// its trace event, when a trace records the pass. Called when chd_timers_enabled is not 0: a
// running trace counts there as a timer, so the walk asks one question for both.
void chd_walk_client_time(Chd_client_walk& walk);

// Walks list (nothing when null) with pass; body(Chd_client&, Chd_client_walk&, Core_status&)
// makes the operation's callbacks for one client and answers a Chd_body_result. Stops at the
// first failure or rejection, leaving its codes in status.
template <class Body>
void chd_walk_clients(Chd_obj& obj, Chd_notify_list* list, Chd_client_pass const& pass, Body&& body,
                      Core_status& status) {
    if (list == nullptr)
        return;
    Chd_client_walk walk(obj, *list);
    if (chd_trace_on())
        walk.trace_as(pass, list);
    // The distributor is live when the walk starts; after that, liveness is asked once after
    // each callback (a load and a compare), and stepping on asks nothing more.
    for (Chd_client* client = walk.current(); client != nullptr; client = walk.step_on()) {
        client->begin_notify(pass.notify, pass.change, status);
        if (!walk.steady(status)) {
            if (status.holds_error()) {
                chd_walk_fail(pass.begin_failed, walk, status);
                return;
            }
            if (!walk.obj_live())
                return;
            if (walk.current_left())
                continue;
        }
        switch (body(*client, walk, status)) {
            case Chd_body_result::FAILED:
                chd_walk_fail(pass.body_failed, walk, status);
                return;
            case Chd_body_result::REJECTED:
                chd_walk_close_rejected(pass, *client, walk, status);
                return;
            case Chd_body_result::STOPPED:
                return;
            case Chd_body_result::NEXT:
                break;
        }
        // A body that made no callback, or did not ask after its last one.
        if (!walk.undisturbed()) {
            if (!walk.obj_live())
                return;
            if (walk.current_left())
                continue;
        }
        client->end_notify(pass.notify, pass.change, status);
        if (!walk.steady(status) && status.holds_error()) {
            chd_walk_fail(pass.end_failed, walk, status);
            return;
        }
        if (chd_timers_enabled != 0)
            chd_walk_client_time(walk);
        if (!walk.obj_live())
            return;
    }
}

// The data of one kind of phase broadcast.
struct Chd_broadcast_pass {
    char const* header;      // the timing header of the phase
    bool per_priority;       // one call per priority 0 .. MAX_PRIORITIES - 1 on each slave
    bool recover_on_marker;  // a failure topped by the recovery marker runs error recovery
    // A slave lost during its call (it leaves the list as it fails) does not stop the phase:
    // an install that has begun, and the post-notification of what it installed, reach every
    // survivor. The loss is left to the operation (Chd_operation::carry_loss).
    bool carry_past_lost = false;
    char const* phase = nullptr;  // its name in CHD_PEER_LEFT
};

// Starts the phase: the header and the clock, when the current distributor times.
void chd_broadcast_begin(Chd_broadcast_pass const& pass);
// Ends the phase: the subtotal when status holds no error; otherwise the recovery of a
// failure topped by the marker (when the pass asks for it).
void chd_broadcast_end(Chd_master& master, Chd_broadcast_pass const& pass, Core_status& status);

// The running operation of master (the innermost record, when it runs on master), or null
// for a broadcast made outside any operation.
inline Chd_operation* chd_operation_of(Chd_master const& master) {
    Chd_operation* op = Chd_operation::innermost();
    return op != nullptr && op->master() == &master ? op : nullptr;
}
// Error recovery over slaves in order: every live distributor's verify clients, stopping at
// the first failure (the master's broadcast_error_recovery, also when the master is gone).
// op (null outside an operation) learns which slave recovers, so that losing it cuts the
// operation short.
void chd_recover_slaves(Chd_operation* op, Chd_ipc_list* slaves, Core_status& status);
// A phase that a callback cut short: a phase that answers failures with recovery recovers
// every live client (its outcome onto status, as after a failure), then the loss goes on top.
void chd_broadcast_cut_short(Chd_operation& op, Chd_broadcast_pass const& pass,
                             Core_status& status);

// One phase's walk over the slaves, as chd_broadcast_call sees it.
struct Chd_broadcast_walk {
    Chd_master& master;
    Chd_broadcast_pass const& pass;
    Chd_operation* op;   // null outside an operation
    bool current;        // master was the current master when the phase began
    bool carry;          // the phase carries past a lost slave (inside an operation)
    Core_status before;  // carry: status as it was before the call
    Chd_ipc_walk slaves;
};

// What one call of a phase leaves its walk to do.
enum class Chd_broadcast_next { PRIORITY, SLAVE, LEAVE };

// One call of a phase: the slave link at priority p, then what the call left behind: the next
// priority, the next slave (this one left, or failed), or leaving the phase at once (cut short,
// the master gone, the list gone).
template <class Call, class Idle>
Chd_broadcast_next chd_broadcast_call(Chd_broadcast_walk& w, Chd_ipc const* link, int p,
                                      Call& call, Idle& idle, Core_status& status) {
    if (w.slaves.current_left())
        return Chd_broadcast_next::SLAVE;  // destroyed by a callback
    if (w.op != nullptr)
        w.op->calling(link);
    if (idle(*link, p))
        return Chd_broadcast_next::PRIORITY;
    if (w.carry && !(status.empty() && w.before.empty()))
        w.before = status;
    call(*const_cast<Chd_ipc*>(link), p, status);
    if (w.carry && status.holds_error() && w.op->intact() && w.slaves.current_left() &&
        !w.slaves.list_gone()) {
        w.op->carry_loss(status, w.pass.phase);
        status = w.before;
        return Chd_broadcast_next::SLAVE;
    }
    if (w.op != nullptr && !w.op->intact()) {
        chd_broadcast_cut_short(*w.op, w.pass, status);
        return Chd_broadcast_next::LEAVE;
    }
    if (w.op == nullptr && w.current && Chd_master_obj__p != &w.master)
        return Chd_broadcast_next::LEAVE;
    // The list goes only with its master: nothing of it may be touched any more.
    if (w.slaves.list_gone())
        return Chd_broadcast_next::LEAVE;
    return status.holds_error() ? Chd_broadcast_next::SLAVE : Chd_broadcast_next::PRIORITY;
}

// Runs one phase over master's slaves in registration order: call(Chd_ipc&, int priority,
// Core_status&) once per slave (priority 0) or once per priority, stopping at the first error.
// A slave that leaves the list during its calls gets no further call. After each call the
// running operation is asked whether a callback cut it short (destroyed the master, a
// distributor taking part or its link): the phase then ends with the loss, and the master is
// not touched again. The slaves are walked in place (Chd_ipc_walk), one step per slave.
// idle(Chd_ipc const&, int priority) answers true only for a call known to do nothing (no
// callback, no output, no change of status or state): it is not made, and nothing it could have
// changed is asked after it.
template <class Call, class Idle>
void chd_broadcast(Chd_master& master, Chd_broadcast_pass const& pass, Call&& call, Idle&& idle,
                   Core_status& status) {
    Chd_trace_phase traced(pass.header);
    chd_broadcast_begin(pass);
    Chd_operation* op = chd_operation_of(master);
    if (op != nullptr && pass.carry_past_lost)
        op->carrying(pass.phase);
    Chd_ipc_list* slaves = master.ipc_notify_list();
    if (slaves != nullptr) {
        int const priorities = pass.per_priority ? Chd_obj::MAX_PRIORITIES : 1;
        // Outside an operation, a callback that destroys the current master ends the phase.
        Chd_broadcast_walk w{master, pass, op, Chd_master_obj__p == &master,
                             pass.carry_past_lost && op != nullptr, Core_status(),
                             Chd_ipc_walk(*slaves)};
        while (!status.holds_error() && w.slaves.next()) {
            Chd_ipc const* link = w.slaves.item()->slave_client();
            for (int p = 0; link != nullptr && p < priorities; ++p) {
                Chd_broadcast_next const next = chd_broadcast_call(w, link, p, call, idle, status);
                if (next == Chd_broadcast_next::LEAVE)
                    return;
                if (next == Chd_broadcast_next::SLAVE)
                    break;
            }
        }
    }
    chd_broadcast_end(master, pass, status);
}

// The same, making every call.
template <class Call>
void chd_broadcast(Chd_master& master, Chd_broadcast_pass const& pass, Call&& call,
                   Core_status& status) {
    chd_broadcast(master, pass, std::forward<Call>(call), [](Chd_ipc const&, int) { return false; },
                  status);
}

// Runs step(Chd_ipc&, Core_status&) once on every slave of slaves (nothing when null), in
// order, each on a fresh status: the final releases of an operation, which every live slave
// gets whatever happened before. The first step that leaves an error has it pushed onto status
// and ends the loop; so does the list going with its master. slaves may be a list a destroyed
// master left behind.
template <class Step>
void chd_every_slave(Chd_ipc_list* slaves, Core_status& status, Step&& step) {
    if (slaves == nullptr)
        return;
    if (Chd_operation* op = Chd_operation::innermost())
        op->settle();
    Chd_ipc_walk walk(*slaves);
    while (walk.next()) {
        auto* link = const_cast<Chd_ipc*>(walk.item()->slave_client());
        if (link == nullptr)
            continue;
        Core_status local;
        step(*link, local);
        if (local.holds_error()) {
            status.push(local);
            return;
        }
        if (walk.list_gone())
            return;
    }
}

// The final flush of a change (or connect) and of a model update on every slave.
inline void chd_flush_every_change_queue(Chd_ipc_list* slaves, Core_status& status) {
    chd_every_slave(slaves, status, [](Chd_ipc& link, Core_status& local) {
        link.inform_slave_to_flush_change_queue(local);
    });
}
inline void chd_flush_every_reload_queue(Chd_ipc_list* slaves, Core_status& status) {
    chd_every_slave(slaves, status, [](Chd_ipc& link, Core_status& local) {
        link.inform_slave_to_flush_reload_queue(local);
    });
}

#endif
