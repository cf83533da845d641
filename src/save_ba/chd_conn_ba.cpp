// Connecting and disconnecting a back-annotation manager: verified, pre-notified, installed into
// every distributor's viewpoint and post-notified like a property change, through the shared
// phase broadcasts and client walk; then every change queue is flushed.

#include "../framework/chd_operation.h"
#include "../framework/chd_pass_util.h"
#include "../framework/chd_walk.h"
#include "../status/chd_timing.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/pelk/pelk.h"

namespace {

using CHD_CHANGE_TYPE = Chd_client::CHD_CHANGE_TYPE;

// The brackets of all three passes carry CHD_CONNECT_BA, for a disconnect as well; the
// callbacks get the operation's own type. The callback-failure codes differ between connect and
// disconnect: one notification pass for each.
Chd_client_pass const CONN_VERIFY_PASS =
    chd_verify_pass(Chd_client::CHD_CONNECT_BA, "End Verify Failed \n");
Chd_client_pass const CONNECT_PRENOTIFY_PASS =
    chd_recovering_prenotify_pass(Chd_client::CHD_CONNECT_BA, CHD_PRE_NOTIFY_CONNECT_FAILED);
Chd_client_pass const DISCONNECT_PRENOTIFY_PASS =
    chd_recovering_prenotify_pass(Chd_client::CHD_CONNECT_BA, CHD_PRE_NOTIFY_DISCONNECT_FAILED);
Chd_client_pass const CONNECT_POSTNOTIFY_PASS =
    chd_plain_postnotify_pass(Chd_client::CHD_CONNECT_BA, CHD_POST_NOTIFY_CONNECT_FAILED, true);
Chd_client_pass const DISCONNECT_POSTNOTIFY_PASS =
    chd_plain_postnotify_pass(Chd_client::CHD_CONNECT_BA, CHD_POST_NOTIFY_DISCONNECT_FAILED, true);

Chd_broadcast_pass const INSTALL_CONNECT_BROADCAST{
    "#    CONNECT/DISCONNECT PHASE : (in seconds) \n", false, false, true, "install"};

bool is_connect(CHD_CHANGE_TYPE type) {
    return type == Chd_client::CHD_CONNECT_BA;
}

// The manager's file path for messages: its file's location, "/" and its name; an empty
// location when the file cannot be had.
Core_string ba_path(Orvo_ba_mgr__Ref const& ba) {
    Core_string path;
    if (ba.null())
        return path;
    Core_status scratch;
    Pelk_file_ptr file = ba->file(scratch);
    Core_rstr location("");
    if (!scratch.holds_error() && file)
        location = file.get()->location();
    char* dir = Core_sutil::cat(chd__misc_heap, location, Core_rstr("/"));
    char* joined = Core_sutil::cat(chd__misc_heap, Core_rstr(dir), ba->name());
    path = Core_string(joined);
    qel_delete(joined);
    qel_delete(dir);
    return path;
}

// Whether the back annotation being connected brings annotations. A distributor other than the
// one the operation started from has no manager of its own for it: it asks the starting
// distributor's (a null manager counts as empty).
bool connecting_annotations(Chd_obj const& obj) {
    Orvo_ba_mgr__Ref const* ba = &obj.ba_for_connect();
    if (ba->null() && Chd_obj__p != nullptr)
        ba = &Chd_obj__p->ba_for_connect();
    return !ba->null() && !(*ba)->ba_file_empty();
}

// Whether a distributor registered before obj's link in the master's slave list works on the
// same viewpoint: the install broadcast has then been there already.
bool viewpoint_installed_earlier(Chd_obj const& obj, Orvo_design_viewpoint const* vpt) {
    Chd_master const* master = Chd_master_obj__p;
    if (master == nullptr || master->ipc_notify_list() == nullptr)
        return false;
    Core_slist_scanner scan(master->ipc_notify_list());
    while (scan.next()) {
        Chd_ipc const* link = static_cast<Chd_ipc_item const*>(scan.curr())->slave_client();
        if (link == nullptr)
            continue;
        if (link == obj.ipc())
            return false;
        Chd_obj const* peer = link->chd_obj();
        if (peer != nullptr && Chd_obj::is_live(peer) && peer->Chd_viewpoint().get() == vpt)
            return true;
    }
    return false;
}

// The client's part of a connect or disconnect.
void conn_ba(CHD_CHANGE_TYPE type, Orvo_ba_mgr__Ref const& ba, Core_status& status, bool write_flag,
             long ba_mgr_id, char const* what) {
    Chd_obj* obj = chd_open_operation(status, true);
    if (obj == nullptr)
        return;
    // The lock's outcome is not examined: the operation goes on whatever it reported.
    if (!obj->current_owner_of_vpt())
        obj->lock_vpt(status);
    bool const timing = chd_timing_on();
    if (timing) {
        Chd_clock__p->reset();
        Chd_clock__p->start_timer();
        core_out() << "# Note: Start Timing " << what << " OPERATION (in seconds): \n";
        core_out().flush();
    }
    obj->register_ba_for_connect(ba);
    Core_status scratch;
    if (obj->ipc() == nullptr) {
        scratch.push(CHD_FAILED, Chd_client::NULL_STRING);
    } else {
        obj->ipc()->inform_master_of_conn_ba(type, ba, scratch, write_flag, ba_mgr_id);
    }
    if (scratch.holds_error())
        status.push(scratch);
    // A callback may have destroyed the distributor meanwhile.
    if (Chd_obj::is_live(obj))
        obj->unregister_ba_for_connect();
    if (timing && chd_timing_on()) {
        core_out() << "#  TOTAL Cpu Time :   " << Chd_clock__p->get_cum_time() << "\n";
        core_out().flush();
        core_out() << "#  Note: Finished " << what << " OPERATION \n";
        core_out().flush();
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The tool's calls.

void Chd_client::connect_ba(Orvo_ba_mgr__Ref const& ba, Core_status& status, bool write_flag,
                            long ba_mgr_id) {
    conn_ba(CHD_CONNECT_BA, ba, status, write_flag, ba_mgr_id, "CONNECT BA");
}

void Chd_client::disconnect_ba(Orvo_ba_mgr__Ref const& ba, Core_status& status) {
    conn_ba(CHD_DISCONNECT_BA, ba, status, false, 0, "DISCONNECT BA");
}

// ---------------------------------------------------------------------------------------------
// The master's side.

void Chd_master::distribute_conn_ba(CHD_CHANGE_TYPE type, Orvo_ba_mgr__Ref const& ba,
                                    Core_status& status, bool write_flag, long ba_mgr_id) {
    // A callback that destroys this master, a distributor or a link cuts the operation short:
    // the phases stop, nothing destroyed is touched again and the loss ends the status.
    Chd_operation op(this, Chd_obj__p, Chd_operation::CONNECT_OP);
    Chd_trace_operation traced(type == Chd_client::CHD_DISCONNECT_BA ? "disconnect" : "connect", Chd_obj__p,
                               status);
    // A manager some distributor cannot be handed (another process that cannot find it) is
    // refused before any distributor attaches or detaches it, so all stay as they were.
    chd_every_slave(op.slaves(), status,
                    [&ba](Chd_ipc& link, Core_status& local) { link.can_name_ba(ba, local); });
    if (!op.intact() || status.holds_error()) {
        op.report_loss(status);
        return;
    }
    // A verification failure ends the operation before anything was prepared: the change
    // queues are left as they are, so a tool's own open change operation survives a rejected
    // connect.
    broadcast_verify(type, status);
    if (!op.intact() || status.holds_error()) {
        op.report_loss(status);
        return;
    }
    // From the preparation on, every live distributor's queue is flushed at the end whatever
    // stops the operation: a root left in an object change list by the preparation would make
    // every later change operation on that viewpoint refuse with pending object changes.
    broadcast_prenotify(type, status);
    if (op.intact() && !status.holds_error()) {
        broadcast_install_connect(type, ba, status, write_flag, ba_mgr_id);
        // A failed revalidation ends the operation without post-notification.
        if (op.intact() && status.code() != CHD_FAILED) {
            Core_status scratch;
            broadcast_postnotify(type, scratch);
            if (scratch.holds_error())
                status.push(scratch);
        }
    }
    chd_flush_every_change_queue(op.slaves(), status);
    op.report_loss(status);
}

void Chd_master::broadcast_install_connect(CHD_CHANGE_TYPE type, Orvo_ba_mgr__Ref const& ba,
                                           Core_status& status, bool write_flag, long ba_mgr_id) {
    chd_broadcast(
        *this, INSTALL_CONNECT_BROADCAST,
        [type, &ba, write_flag, ba_mgr_id](Chd_ipc& link, int, Core_status& st) {
            link.inform_slave_to_install_connect(type, ba, st, write_flag, ba_mgr_id);
        },
        status);
}

// ---------------------------------------------------------------------------------------------
// The distributor's install and passes.

void Chd_obj::install_connect_ba(CHD_CHANGE_TYPE type, Orvo_ba_mgr__Ref ba, Core_status& status,
                                 bool write_flag, long ba_mgr_id) {
    changes_prepared_ = false;
    Orvo_design_viewpoint* vpt = Chd_viewpoint_.get();
    if (vpt == nullptr) {
        // A distributor without a viewpoint has nothing to connect to.
        status.push(is_connect(type) ? CHD_ADD_BA_FAILED : CHD_REMOVE_BA_FAILED, ba_path(ba), "");
        return;
    }
    vpt->install_marker = 1;
    // A connect attaches the manager to every viewpoint taking part, and a disconnect detaches
    // it from every viewpoint that has it. A viewpoint already in the wanted state has nothing
    // to install: that of another distributor (which never had the manager, or had it already),
    // or one that an earlier distributor of the same viewpoint has just installed. Only the
    // starting distributor's own viewpoint refuses an operation that changes nothing there.
    bool const starting = !ba_for_connect_.null() || Chd_obj__p == this;
    bool const attached = vpt->ba_mgr_index(ba) >= 0;
    if (attached == is_connect(type) && (!starting || viewpoint_installed_earlier(*this, vpt)))
        return;
    if (is_connect(type)) {
        vpt->add_ba(
            ba, status, ba_mgr_id,
            write_flag ? Orvo_design_viewpoint::BA_WRITE : Orvo_design_viewpoint::BA_READ_ONLY);
    } else {
        vpt->remove_ba(ba, status);
    }
    if (status.holds_error()) {
        status.push(is_connect(type) ? CHD_ADD_BA_FAILED : CHD_REMOVE_BA_FAILED, ba_path(ba),
                    vpt->name());
        return;
    }
    if (vpt->changed_object_count() == 0)
        return;
    // The rebuild reaches the open changes of tools of this process when another process
    // connects or disconnects.
    Chd_obj::keep_open_changes_across_rebuild(vpt, true);
    vpt->revalidate(status, true);
    Chd_obj::keep_open_changes_across_rebuild(vpt, false);
    if (!status.holds_error())
        return;
    core_out() << "CHD failed to REVALIDATE viewpoint \n";
    core_out().flush();
    status.push(CHD_REVALIDATE_FAILED, "");
    status.push(CHD_FAILED, "");
}

void Chd_obj::perform_conn_ba_verification(CHD_CHANGE_TYPE type, Core_status& status) {
    if (chd_no_clients_to_verify(verify_list_))
        return;
    auto body = [type](Chd_client& client, Chd_client_walk& walk, Core_status& st) {
        bool const ok = client.verify_conn_ba(type, st);
        if (ok)
            return Chd_body_result::NEXT;
        bool const had_error = st.holds_error();
        st.push(is_connect(type) ? CHD_CONNECT_REJECTED : CHD_DISCONNECT_REJECTED,
                walk.client_name());
        return had_error ? Chd_body_result::STOPPED : Chd_body_result::REJECTED;
    };
    chd_walk_clients(*this, verify_list_, CONN_VERIFY_PASS, body, status);
}

void Chd_obj::perform_conn_ba_prenotification(CHD_CHANGE_TYPE type, int priority,
                                              Core_status& status) {
    if (!changes_prepared_) {
        Orvo_design_viewpoint* vpt = Chd_viewpoint_.get();
        if (vpt != nullptr) {
            if (!is_connect(type) || connecting_annotations(*this))
                vpt->object_change_list().add_root();
            vpt->prepare_for_validity_checks();
        }
        changes_prepared_ = true;
        build_root_of_chgs_list();
    }
    Chd_client_pass const& pass =
        is_connect(type) ? CONNECT_PRENOTIFY_PASS : DISCONNECT_PRENOTIFY_PASS;
    chd_walk_clients(*this, pre_priority_list(priority), pass,
                     chd_notify_once(type, &Chd_client::pre_notify_conn_ba), status);
}

void Chd_obj::perform_conn_ba_postnotification(CHD_CHANGE_TYPE type, int priority,
                                               Core_status& status) {
    Chd_client_pass const& pass =
        is_connect(type) ? CONNECT_POSTNOTIFY_PASS : DISCONNECT_POSTNOTIFY_PASS;
    chd_walk_clients(*this, post_priority_list(priority), pass,
                     chd_notify_once(type, &Chd_client::post_notify_conn_ba), status);
}
