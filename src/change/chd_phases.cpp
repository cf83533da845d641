// The distributor's side of the change phases: the dispatchers the master reaches through the
// link, and the three passes of a property change over the client lists.
#include <iostream>

#include "../framework/chd_walk.h"
#include "chd/chd_change.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_lists.h"
#include "chd/chd_obj.h"
#include "core/core.h"
#include "orvo/orvo.h"

namespace {

using CHD_CHANGE_TYPE = Chd_client::CHD_CHANGE_TYPE;

char const* const CLEAR_BA_MARKER = "cd__clear_ba";

constexpr Chd_walk_code NONE{0, false};
constexpr Chd_walk_code FAILED_EMPTY{CHD_FAILED, false};
constexpr Chd_walk_code RECOVERY_MARKER{CHD_RECOVERY_REQUEST, false};

Chd_client_pass const VERIFY_PASS{
    Chd_client::CHD_VERIFY_NOTIFY, Chd_client::CHD_CHANGE_PROP,
    {"Begin Verify Failed \n", NONE, NONE},
    {nullptr, NONE, NONE},
    {"End Verify Failed \n", NONE, NONE},
    "End Verify Failed \n",
};

Chd_client_pass const PRENOTIFY_PASS{
    Chd_client::CHD_PRE_NOTIFY, Chd_client::CHD_CHANGE_PROP,
    {"Begin Pre-Notify Failed \n", {CHD_BEGIN_NOTIFY_FAILED, true}, RECOVERY_MARKER},
    {nullptr, {CHD_PRE_NOTIFY_FAILED, true}, RECOVERY_MARKER},
    {"End Pre-Notify Failed \n", {CHD_END_NOTIFY_FAILED, true}, RECOVERY_MARKER},
    nullptr,
};

Chd_client_pass const POSTNOTIFY_PASS{
    Chd_client::CHD_POST_NOTIFY, Chd_client::CHD_CHANGE_PROP,
    {"Begin Post-Notify Failed \n", FAILED_EMPTY, NONE},
    {nullptr, {CHD_POST_NOTIFY_FAILED, false}, FAILED_EMPTY},
    {"End Post-Notify Failed \n", FAILED_EMPTY, NONE},
    nullptr,
};

bool no_changes(Chd_change_list const* queue) {
    return queue == nullptr || (queue->nitems() == 0 && !queue->clear_ba());
}

// The phases refuse a queue that holds nothing to do.
bool refuse_empty_queue(Chd_change_list const* queue, Core_status& status) {
    if (!no_changes(queue)) return false;
    status.push(CHD_EMPTY_CHANGE_QUEUE, "");
    status.push(CHD_FAILED, "");
    return true;
}

Chd_change_item const* item_of(void* entry) {
    return static_cast<Chd_change_item const*>(entry);
}

// A callback that flushed the operation's queue (or destroyed the distributor) has ended the
// operation under the pass: the pass stops with the generic failure.
bool queue_gone(Chd_obj const& obj, Chd_client_walk& walk, Chd_change_list const* queue,
                Core_status& status) {
    if (walk.obj_live() && obj.change_queue() == queue) return false;
    if (!status.holds_error()) status.push(CHD_FAILED, "");
    return true;
}

// The types that have passes of their own in the reload and back-annotation operations; until
// those are part of the build they fail instead of being treated as property changes.
bool pass_not_available(CHD_CHANGE_TYPE type, Core_status& status) {
    std::cout << "CHD: change phases of type " << static_cast<int>(type) << " are not available\n";
    std::cout.flush();
    status.push(CHD_FAILED, "");
    return true;
}

bool other_operation(CHD_CHANGE_TYPE type) {
    return type == Chd_client::CHD_CONNECT_BA || type == Chd_client::CHD_DISCONNECT_BA ||
           type == Chd_client::CHD_MODEL_UPDATE;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dispatchers.

void Chd_obj::verify_changes(CHD_CHANGE_TYPE type, Core_status& status) {
    if (other_operation(type) && type != Chd_client::CHD_MODEL_UPDATE) {
        pass_not_available(type, status);
        return;
    }
    perform_verification(status);
}

void Chd_obj::prenotify_changes(CHD_CHANGE_TYPE type, int priority, Core_status& status) {
    if (other_operation(type)) {
        pass_not_available(type, status);
        return;
    }
    perform_prenotification(priority, status);
}

void Chd_obj::postnotify_changes(CHD_CHANGE_TYPE type, int priority, Core_status& status) {
    if (other_operation(type)) {
        pass_not_available(type, status);
        return;
    }
    perform_postnotification(priority, status);
}

void Chd_obj::install_changes(CHD_CHANGE_TYPE type, Core_status& status) {
    if (type == Chd_client::CHD_MODEL_UPDATE) {
        pass_not_available(type, status);
    } else {
        install_prop_changes(status);
    }
    Orvo_design_viewpoint* vpt = Chd_viewpoint_.get();
    if (vpt == nullptr) return;
    // Reattachment is housekeeping: whatever it reports stays out of the operation's status.
    Core_status copy(status);
    vpt->attempt_ba_reattachment(copy);
}

// ---------------------------------------------------------------------------------------------
// The property-change passes.

void Chd_obj::perform_verification(Core_status& status) {
    Chd_change_list const* queue = change_queue_;
    if (refuse_empty_queue(queue, status)) return;
    if (verify_list_ == nullptr) {
        std::cout << "No clients to notify - Will proceed with making changes to viewpoint\n";
        std::cout.flush();
        return;
    }
    auto body = [this, queue](Chd_client& client, Chd_client_walk& walk, Core_status& st) {
        Core_slist_scanner scan(queue);
        while (scan.next()) {
            Chd_change_item const* item = item_of(scan.curr());
            bool const ok = client.verify(item->design_cursor(), item->old_prop(),
                                          item->new_prop(), item->point(), item->change_type(),
                                          item->conn_change(), st);
            if (queue_gone(*this, walk, queue, st)) return Chd_body_result::STOPPED;
            if (!ok) {
                if (st.holds_error()) return Chd_body_result::STOPPED;
                st.push(CHD_CHANGE_REJECTED, item->old_prop().get_prop_name().str(),
                        walk.client_name());
                return Chd_body_result::REJECTED;
            }
            if (!walk.present()) return Chd_body_result::NEXT;
        }
        return Chd_body_result::NEXT;
    };
    chd_walk_clients(*this, verify_list_, VERIFY_PASS, body, status);
}

void Chd_obj::prepare_prop_changes() {
    Orvo_design_viewpoint* vpt = Chd_viewpoint_.get();
    Chd_change_list* queue = change_queue_;
    if (vpt != nullptr && queue != nullptr) {
        if (queue->clear_ba()) {
            long const m = queue->ba_mgr_id();
            Orvo_ba_mgr__Ref mgr = vpt->ba_mgr(m);
            bool const empty = mgr.null() || mgr->ba_file_empty();
            if (!empty || vpt->ba_changed(m)) {
                Orvo_prop marker = Orvo_prop::make_null(Orvo_prop_name(CLEAR_BA_MARKER));
                queue->append_change(vpt->root_design_cursor(), marker, marker, false,
                                     Chd_client::CHD_ADD_PROP, true, false, m);
            }
        }
        Core_slist_scanner scan(queue);
        while (scan.next()) {
            Chd_change_item const* item = item_of(scan.curr());
            if (!item->conn_change()) continue;
            Orvo_design_cursor const& dc = item->design_cursor();
            if (item->change_type() >= Chd_client::CHD_ADD_PRIM_PROP) {
                vpt->object_change_list().add_root();
            } else if (dc.is_valid() && dc.is_compact() && dc.position_flags() == 0) {
                vpt->object_change_list().add(dc);
            }
        }
        vpt->prepare_for_validity_checks();
    }
    changes_prepared_ = true;
    build_root_of_chgs_list();
}

void Chd_obj::perform_prenotification(int priority, Core_status& status) {
    Chd_change_list const* queue = change_queue_;
    if (refuse_empty_queue(queue, status)) return;
    if (!changes_prepared_) prepare_prop_changes();
    auto body = [this, queue](Chd_client& client, Chd_client_walk& walk, Core_status& st) {
        Core_slist_scanner scan(queue);
        while (scan.next()) {
            Chd_change_item const* item = item_of(scan.curr());
            client.pre_notify(item->design_cursor(), item->old_prop(), item->new_prop(),
                              item->point(), item->change_type(), item->conn_change(), st);
            if (queue_gone(*this, walk, queue, st)) return Chd_body_result::STOPPED;
            if (st.holds_error()) return Chd_body_result::FAILED;
            if (!walk.present()) return Chd_body_result::NEXT;
        }
        return Chd_body_result::NEXT;
    };
    chd_walk_clients(*this, pre_priority_list(priority), PRENOTIFY_PASS, body, status);
}

void Chd_obj::perform_postnotification(int priority, Core_status& status) {
    Chd_change_list const* queue = change_queue_;
    if (refuse_empty_queue(queue, status)) return;
    auto body = [this, queue](Chd_client& client, Chd_client_walk& walk, Core_status& st) {
        Core_slist_scanner scan(queue);
        while (scan.next()) {
            Chd_change_item const* item = item_of(scan.curr());
            client.post_notify(item->design_cursor(), item->old_prop(), item->new_prop(),
                               item->point(), item->change_type(), item->conn_change(), st);
            if (queue_gone(*this, walk, queue, st)) return Chd_body_result::STOPPED;
            if (st.holds_error()) return Chd_body_result::FAILED;
            if (!walk.present()) return Chd_body_result::NEXT;
        }
        return Chd_body_result::NEXT;
    };
    chd_walk_clients(*this, post_priority_list(priority), POSTNOTIFY_PASS, body, status);
}
