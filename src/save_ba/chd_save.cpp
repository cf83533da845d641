// Saving the viewpoint: every client of every distributor verifies the save, is told before the
// master writes its viewpoint and is told afterwards. The passes are the shared client walk and
// broadcast, described by the data below.

#include "../framework/chd_operation.h"
#include "../framework/chd_pass_util.h"
#include "../framework/chd_walk.h"
#include "../status/chd_timing.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_journal.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

namespace {

Chd_client_pass const SAVE_VERIFY_PASS =
    chd_verify_pass(Chd_client::CHD_SAVE_VPT, "End Verify Failed \n");
Chd_client_pass const SAVE_PRENOTIFY_PASS =
    chd_recovering_prenotify_pass(Chd_client::CHD_SAVE_VPT, CHD_PRE_NOTIFY_SAVE_FAILED);

// Unlike the other operations, a failing post-notification of a save asks for recovery too.
Chd_client_pass const SAVE_POSTNOTIFY_PASS{
    Chd_client::CHD_POST_NOTIFY,
    Chd_client::CHD_SAVE_VPT,
    {"Begin Post-Notify Failed \n", {CHD_BEGIN_NOTIFY_FAILED, true}, CHD_WALK_RECOVERY_MARKER},
    {nullptr, {CHD_POST_NOTIFY_SAVE_FAILED, true}, CHD_WALK_RECOVERY_MARKER},
    {"End Post-Notify Failed \n", {CHD_END_NOTIFY_FAILED, true}, CHD_WALK_RECOVERY_MARKER},
    nullptr,
};

// Both notification phases of a save answer the recovery marker with error recovery.
Chd_broadcast_pass const SAVE_VERIFY_BROADCAST{"#    VERIFY PHASE : (in seconds) \n", false, false};
Chd_broadcast_pass const SAVE_PRENOTIFY_BROADCAST{"#    PRENOTIFY PHASE : (in seconds) \n", true,
                                                  true};
Chd_broadcast_pass const SAVE_POSTNOTIFY_BROADCAST{"#    POSTNOTIFY PHASE : (in seconds) \n", true,
                                                   true};

// After a failed write or completing step: every client recovers, and the recovery's outcome
// goes on top of status.
void recover(Chd_master& master, Core_status& status) {
    Core_status scratch;
    master.broadcast_error_recovery(scratch);
    if (scratch.holds_error()) {
        status.push(scratch);
    } else {
        status.push(CHD_RECOVERY_DONE, Chd_master::NULL_STRING);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The tool's call.

void Chd_client::save_vpt(bool save_flag, Core_status& status) {
    // A save holds no queue and frees nothing a running walk stands on: it may start from any
    // callback.
    Chd_obj* obj = chd_open_operation(status, false);
    if (obj == nullptr)
        return;
    if (!obj->current_owner_of_vpt())
        obj->lock_vpt(status);
    if (status.code() == CHD_VPT_LOCKED || status.code() == CHD_LOCK_FAILED) {
        status.pop();
        status.push(CHD_SAVE_LOCK_FAILED, NULL_STRING);
        return;
    }
    bool const timing = chd_timing_on();
    if (timing) {
        Chd_clock__p->reset();
        Chd_clock__p->start_timer();
        chd_timing_line("# Note: Start Timing SAVE OPERATION (in seconds): \n");
    }
    Core_status scratch;
    if (obj->ipc() == nullptr) {
        // Without its link the distributor cannot reach the master.
        scratch.push(CHD_FAILED, NULL_STRING);
    } else {
        obj->ipc()->inform_master_of_save_vpt(save_flag, scratch);
    }
    if (scratch.holds_error())
        status.push(scratch);
    if (timing && chd_timing_on()) {
        core_out() << "#  TOTAL Cpu Time :   " << Chd_clock__p->get_cum_time() << "\n";
        core_out().flush();
        chd_timing_line("#  Note: Finished SAVE OPERATION \n");
    }
}

// ---------------------------------------------------------------------------------------------
// The master's side.

void Chd_master::distribute_save_vpt(bool flag, Core_status& status) {
    // A callback that destroys this master, a distributor or a link cuts the save short: the
    // phases stop and the loss ends the status (a phase that recovers recovers first).
    Chd_operation op(this, Chd_obj__p, Chd_operation::NOTHING);
    Chd_trace_operation traced("save", Chd_obj__p, status);
    broadcast_verify_save_vpt(flag, status);
    if (op.report_loss(status) || status.holds_error())
        return;
    broadcast_prenotify_save_vpt(flag, status);
    if (op.report_loss(status) || status.holds_error())
        return;
    chd_timing_line("#    SAVE PHASE : (in seconds) \n");
    chd_timing_start();
    {
        Chd_trace_phase traced_phase("#    SAVE PHASE : (in seconds) \n");
        Orvo_design_viewpoint__Ref vpt(viewpoint_);
        if (vpt.null()) {
            // No viewpoint to write: reported as a failed write of an unnamed viewpoint.
            status.push(CHD_SAVE_WRITE_FAILED, "");
            recover(*this, status);
            op.report_loss(status);
            return;
        }
        vpt->write(status);
        if (status.holds_error()) {
            status.push(CHD_SAVE_WRITE_FAILED, vpt->name());
            recover(*this, status);
            op.report_loss(status);
            return;
        }
        // The journal is built inside the completing step's transaction, once the managers
        // are written, so that it names the versions the save leaves.
        if (Chd_obj const* keeper = Chd_obj::journal_keeper(vpt.get(), Chd_obj__p)) {
            Orvo_design_viewpoint* saved = vpt.get();
            vpt->set_save_companion([keeper, saved](Pelk_backend& backend, Core_status& st) {
                Chd_journal::of(*saved, keeper->history_if_any()).store(backend, st);
            });
        }
        vpt->complete_save(status, true);
        if (status.holds_error()) {
            status.push(CHD_SAVE_COMPLETE_FAILED, vpt->name());
            recover(*this, status);
            op.report_loss(status);
            return;
        }
    }
    chd_timing_stop_line("#      Subtotal Cpu Time :   ");
    broadcast_postnotify_save_vpt(flag, status);
    op.report_loss(status);
}

void Chd_master::broadcast_verify_save_vpt(bool flag, Core_status& status) {
    chd_broadcast(
        *this, SAVE_VERIFY_BROADCAST,
        [flag](Chd_ipc& link, int, Core_status& st) {
            link.inform_slave_of_verify_save_vpt(flag, st);
        },
        status);
}

void Chd_master::broadcast_prenotify_save_vpt(bool flag, Core_status& status) {
    chd_broadcast(
        *this, SAVE_PRENOTIFY_BROADCAST,
        [flag](Chd_ipc& link, int p, Core_status& st) {
            link.inform_slave_of_prenotify_save(flag, p, st);
        },
        status);
}

void Chd_master::broadcast_postnotify_save_vpt(bool flag, Core_status& status) {
    chd_broadcast(
        *this, SAVE_POSTNOTIFY_BROADCAST,
        [flag](Chd_ipc& link, int p, Core_status& st) {
            link.inform_slave_of_postnotify_save(flag, p, st);
        },
        status);
}

// ---------------------------------------------------------------------------------------------
// The distributor's passes.

void Chd_obj::verify_save(bool flag, Core_status& status) {
    perform_save_verification(flag, status);
}

void Chd_obj::prenotify_save(bool flag, int priority, Core_status& status) {
    perform_save_prenotification(flag, priority, status);
}

void Chd_obj::postnotify_save(bool flag, int priority, Core_status& status) {
    perform_save_postnotification(flag, priority, status);
}

void Chd_obj::perform_save_verification(bool flag, Core_status& status) {
    if (chd_no_clients_to_verify(verify_list_))
        return;
    auto body = [flag](Chd_client& client, Chd_client_walk& walk, Core_status& st) {
        bool const ok = client.verify_save_vpt(flag, st);
        if (ok)
            return Chd_body_result::NEXT;
        if (st.holds_error())
            return Chd_body_result::STOPPED;  // the client's own messages stand
        st.push(CHD_SAVE_REJECTED, walk.client_name());
        return Chd_body_result::REJECTED;
    };
    chd_walk_clients(*this, verify_list_, SAVE_VERIFY_PASS, body, status);
}

void Chd_obj::perform_save_prenotification(bool flag, int priority, Core_status& status) {
    chd_walk_clients(*this, pre_priority_list(priority), SAVE_PRENOTIFY_PASS,
                     chd_notify_once(flag, &Chd_client::pre_notify_save_vpt), status);
}

void Chd_obj::perform_save_postnotification(bool flag, int priority, Core_status& status) {
    chd_walk_clients(*this, post_priority_list(priority), SAVE_POSTNOTIFY_PASS,
                     chd_notify_once(flag, &Chd_client::post_notify_save_vpt), status);
}
