// The master's side of a property change: handing the queue to every distributor, the four
// phase broadcasts and the final flush.
#include "../framework/chd_operation.h"
#include "../framework/chd_pass_util.h"
#include "../framework/chd_walk.h"
#include "../status/chd_timing.h"
#include "../status/chd_trace_hooks.h"
#include "chd/chd_change.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd_change_util.h"
#include "chd/core/core.h"

namespace {

using CHD_CHANGE_TYPE = Chd_client::CHD_CHANGE_TYPE;

Chd_broadcast_pass const VERIFY_BROADCAST{"#    VERIFY PHASE : (in seconds) \n", false, false};
Chd_broadcast_pass const PRENOTIFY_BROADCAST{"#    PRENOTIFY PHASE : (in seconds) \n", true, true};
// From the install on, a peer lost on the way leaves the others to finish: what was installed
// anywhere is installed and post-notified everywhere that survives.
Chd_broadcast_pass const INSTALL_BROADCAST{"#    CHANGE PHASE : (in seconds) \n", false, false, true,
                                           "install"};
Chd_broadcast_pass const POSTNOTIFY_BROADCAST{"#    POSTNOTIFY PHASE : (in seconds) \n", true,
                                              false, true, "post-notification"};

// The link whose distributor queued queue: the one that announced itself, else the slave whose
// own queue it is (a direct call of distribute_changes). Null for a queue nobody holds.
Chd_ipc const* originator(Chd_operation const& op, Chd_change_list const* queue) {
    if (op.origin_link() != nullptr || op.slaves() == nullptr || queue == nullptr)
        return op.origin_link();
    Core_slist_scanner scan(*op.slaves());
    while (scan.next()) {
        Chd_ipc const* link = static_cast<Chd_ipc_item*>(scan.curr())->slave_client();
        Chd_obj const* obj = link == nullptr ? nullptr : link->chd_obj();
        if (Chd_obj::is_live(obj) && obj->change_queue() == queue)
            return link;
    }
    return nullptr;
}

// Every slave but the originator copies the queue, whatever its own queue holds (a tool's own
// open change waits beside the copy); the first refusal stops the hand-out.
void hand_out_queue(Chd_ipc_list* slaves, Chd_ipc const* origin, Chd_change_list const* queue,
                    Core_status& status) {
    if (slaves == nullptr)
        return;
    Chd_ipc_walk walk(*slaves);
    while (!status.holds_error() && walk.next()) {
        auto* link = const_cast<Chd_ipc*>(walk.item()->slave_client());
        if (link == nullptr || link == origin)
            continue;
        link->inform_slave_of_changes(queue, status);
        if (walk.list_gone())
            return;
    }
}

}  // namespace

void Chd_master::distribute_changes(Chd_change_list const* queue, Core_status& status) {
    // A callback that destroys this master, a distributor or a link cuts the operation short:
    // the phases stop, nothing destroyed is touched again, every live distributor still
    // flushes its queue, and the loss ends the status.
    Chd_operation op(this, Chd_obj__p, true);
    Chd_trace_operation traced("change", Chd_obj__p, status);
    auto go_on = [&op, &status] { return op.intact() && !status.holds_error(); };
    Chd_ipc const* origin = originator(op, queue);
    op.set_origin_link(origin);
    traced.from(origin);
    op.set_ends_with_change_flush();
    Chd_obj const* from = origin == nullptr ? nullptr : origin->chd_obj();
    if (Chd_obj::is_live(from) && from->change_queue() == queue)
        const_cast<Chd_obj*>(from)->mark_change_queue_originating();
    {
        Chd_trace_phase traced_hand_out("hand-out");
        hand_out_queue(op.slaves(), origin, queue, status);
    }
    chd_timing_stop_line("#    CHANGES QUEUED:   ");
    CHD_CHANGE_TYPE const type = Chd_client::CHD_CHANGE_PROP;
    if (go_on())
        broadcast_verify(type, status);
    if (go_on())
        broadcast_prenotify(type, status);
    if (go_on())
        broadcast_install_change(type, status);
    if (go_on())
        broadcast_postnotify(type, status);
    chd_flush_every_change_queue(op.slaves(), status);
    op.report_loss(status);
}

void Chd_master::broadcast_verify(CHD_CHANGE_TYPE type, Core_status& status) {
    chd_broadcast(
        *this, VERIFY_BROADCAST,
        [type](Chd_ipc& link, int, Core_status& st) { link.inform_slave_of_verify(type, st); },
        status);
}

void Chd_master::broadcast_prenotify(CHD_CHANGE_TYPE type, Core_status& status) {
    chd_broadcast(
        *this, PRENOTIFY_BROADCAST,
        [type](Chd_ipc& link, int p, Core_status& st) {
            link.inform_slave_of_prenotify(type, p, st);
        },
        [type, idle = Chd_idle_calls()](Chd_ipc const& link, int p) mutable {
            return idle.prenotify(link, type, p);
        },
        status);
}

void Chd_master::broadcast_install_change(CHD_CHANGE_TYPE type, Core_status& status) {
    chd_broadcast(
        *this, INSTALL_BROADCAST,
        [type](Chd_ipc& link, int, Core_status& st) {
            link.inform_slave_to_install_change(type, st);
        },
        status);
}

void Chd_master::broadcast_postnotify(CHD_CHANGE_TYPE type, Core_status& status) {
    chd_broadcast(
        *this, POSTNOTIFY_BROADCAST,
        [type](Chd_ipc& link, int p, Core_status& st) {
            link.inform_slave_of_postnotify(type, p, st);
        },
        [type, idle = Chd_idle_calls()](Chd_ipc const& link, int p) mutable {
            return idle.postnotify(link, type, p);
        },
        status);
}
