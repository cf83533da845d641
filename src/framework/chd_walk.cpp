// The client walk and the master's phase broadcast (see chd_walk.h).
#include "chd_walk.h"

#include "chd_pass_util.h"

#include "../status/chd_timing.h"
#include "chd/chd_errmgr.h"
#include "chd/core/core.h"

// op_ is set only for a walk that must stop with its operation; otherwise a cut-short operation
// does not end the walk. Starting one behind the epoch, say 6 when it is 7, makes the first
// comparison differ.
Chd_client_walk::Chd_client_walk(Chd_obj& obj, Chd_notify_list& list, bool ends_with_operation)
    : obj_(&obj),
      walk_(list),
      op_(ends_with_operation ? Chd_operation::innermost() : nullptr),
      seen_epoch_(chd_walk_epoch - 1) {  // the first question takes a full look
    step();
}

Chd_client_walk::~Chd_client_walk() = default;

// A distributor that was destroyed stays so; a live one can only have gone when the epoch
// moved. The list going with its distributor also catches a new distributor built at the
// address of the old one. The epoch seen is brought up to date only when nothing is amiss, the
// current entry's departure included, so that undisturbed() answers for all of them.
bool Chd_client_walk::look_up_live() const {
    if (!live_)
        return false;
    if (walk_.list_gone() || !Chd_obj::is_live(obj_)) {
        live_ = false;  // for good: the epoch seen stays behind
        return false;
    }
    // live_ stays true here, because the distributor itself may well exist. Only the operation is
    // over.
    if (op_ != nullptr && !op_->intact())
        return false;
    // For example, a loss moves the epoch from 7 to 8. If this look finds everything in place, 8
    // is stored and later questions are cheap until the next move.
    if (!walk_.current_left())
        seen_epoch_ = chd_walk_epoch;
    return true;
}

// Keeps the address of pass, so the description must outlive the tracing done by this walk.
void Chd_client_walk::trace_as(Chd_client_pass const& pass, Chd_notify_list const* list) {
    trace_pass_ = &pass;
    trace_priority_ = chd_trace_priority_of(*obj_, list, pass.notify);
    trace_kept_ = chd_trace_now();
}

void Chd_client_walk::trace_client() {
    if (trace_pass_ == nullptr || !chd_trace_on())
        return;
    // Read once and used both as the end of this interval and as the start of the next, so
    // consecutive events leave no gap.
    uint64_t const now = chd_trace_now();
    Core_rstr const client = client_name();
    // The link is read from the distributor, which the callback just traced may have destroyed.
    Chd_ipc const* link = obj_live() ? obj_->ipc() : nullptr;
    chd_trace_client_event(trace_kept_, now, client, link, trace_pass_->notify, trace_pass_->change,
                           trace_priority_);
    trace_kept_ = now;
}

void Chd_client_walk::trace_recovery(uint64_t start) {
    Chd_ipc const* link = obj_live() ? obj_->ipc() : nullptr;
    chd_trace_recovery_event(start, chd_trace_now(), client_name(), link);
}

Core_rstr Chd_client_walk::client_name() {
    if (current_ == nullptr)
        return Chd_client::NULL_STRING;
    // A client that left its list can still be named as long as no client has been destroyed since
    // the count was noted; otherwise current_ might dangle.
    if (present() || clients_destroyed_ == chd_client_destroyed)
        return current_->name();
    return Chd_client::NULL_STRING;
}

void chd_walk_fail(Chd_walk_failure const& failure, Chd_client_walk& walk, Core_status& status) {
    walk.trace_client();
    if (failure.line != nullptr) {
        core_out() << failure.line;
        core_out().flush();
    }
    // The second code ends on top. In a recovering pre-notification that is CHD_RECOVERY_REQUEST,
    // which chd_broadcast_end looks for there.
    for (Chd_walk_code const& c : {failure.first, failure.second}) {
        if (c.code == 0)
            continue;
        if (c.client_name) {
            status.push(c.code, walk.client_name());
        } else {
            status.push(c.code, "");
        }
    }
}

void chd_walk_close_rejected(Chd_client_pass const& pass, Chd_client& client, Chd_client_walk& walk,
                             Core_status& status) {
    walk.trace_client();
    // The client may have left during its own callback, and then its bracket is not closed.
    if (!walk.present())
        return;
    // status may already hold the rejection, so an error of end_notify is collected apart to be
    // told from it.
    Core_status scratch;
    client.end_notify(pass.notify, pass.change, scratch);
    if (!scratch.holds_error())
        return;
    if (pass.end_after_reject_failed != nullptr) {
        core_out() << pass.end_after_reject_failed;
        core_out().flush();
    }
    status.push(scratch);
}

void chd_walk_client_time(Chd_client_walk& walk) {
    walk.trace_client();
    if (!chd_timing_on())
        return;
    chd_timing_client_line(walk.client_name(), walk.kept_reading());
}

void chd_broadcast_begin(Chd_broadcast_pass const& pass) {
    chd_timing_line(pass.header);
    chd_timing_start();
}

void chd_broadcast_end(Chd_master& master, Chd_broadcast_pass const& pass, Core_status& status) {
    if (!status.holds_error()) {
        chd_timing_stop_line("#      Subtotal Cpu Time :   ");
        return;
    }
    // Any other error on top, or a pass without recovery, leaves status as it is.
    if (!pass.recover_on_marker || status.code() != CHD_RECOVERY_REQUEST)
        return;
    // The marker is replaced by the outcome and the codes beneath stay: CHD_BEGIN_NOTIFY_FAILED
    // under CHD_RECOVERY_REQUEST becomes CHD_BEGIN_NOTIFY_FAILED under CHD_RECOVERY_DONE.
    status.pop();
    Core_status recovery;
    master.broadcast_error_recovery(recovery);
    if (recovery.holds_error()) {
        status.push(recovery);
    } else {
        status.push(CHD_RECOVERY_DONE, Chd_master::NULL_STRING);
    }
}

void chd_recover_slaves(Chd_operation* op, Chd_ipc_list* slaves, Core_status& status) {
    if (slaves == nullptr)
        return;
    Chd_trace_phase traced("recovery");
    Chd_ipc_walk walk(*slaves);
    while (walk.next()) {
        Chd_ipc const* link = walk.item()->slave_client();
        if (link == nullptr)
            continue;
        // Announced before the call, so that losing this link during it is counted against the
        // operation.
        if (op != nullptr)
            op->calling(link);
        const_cast<Chd_ipc*>(link)->inform_slave_error_recovery(status);
        // The first error ends the round and later slaves are not asked. The list itself may also
        // go during the call.
        if (status.holds_error() || walk.list_gone())
            return;
    }
}

void chd_broadcast_cut_short(Chd_operation& op, Chd_broadcast_pass const& pass,
                             Core_status& status) {
    if (pass.recover_on_marker) {
        if (status.code() == CHD_RECOVERY_REQUEST)
            status.pop();
        // Must be a fresh status: chd_recover_slaves stops at any error it sees, so passing one
        // that already holds errors would end the round after the first slave.
        Core_status recovery;
        // Walks the operation's own list instead of asking the master, which may be what was lost.
        chd_recover_slaves(&op, op.slaves(), recovery);
        op.recover_detached(recovery);
        if (recovery.holds_error()) {
            status.push(recovery);
        } else {
            status.push(CHD_RECOVERY_DONE, Chd_master::NULL_STRING);
        }
    }
    // Comes last so that the loss lies above the recovery's outcome.
    op.report_loss(status);
}

bool chd_operation_ended_note(Chd_client_walk& walk, Core_status& status) {
    // A walk that was cut short gets no generic failure here, since report_loss names the actual
    // loss later.
    if (!walk.cut_short() && !status.holds_error())
        status.push(CHD_FAILED, "");
    return true;
}
