// Change caching: how a distributor that did not start a property change receives it.
#include "chd/chd_change.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_obj.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

void Chd_obj::cache_changes(Chd_change_list const* list, Core_status& status) {
    Orvo_design_viewpoint* vpt = Chd_viewpoint_.get();
    long const pending = vpt == nullptr ? 0 : vpt->changed_object_count();
    if (pending >= 1) {
        status.push(CHD_OBJECT_CHANGES_PENDING, pending);
        return;
    }
    // The copy never clears back annotation: only the originating distributor's queue does. A
    // queue from another process stands for the originating queue in this viewpoint.
    bool const stands_for_origin =
        list != nullptr && vpt != nullptr && list->received_into() == vpt;
    // A change the tool has open here is its own: it waits beside the copy and comes back when
    // the operation releases the copy.
    if (change_queue_ != nullptr && !operation_copy_ && !operation_origin_) {
        delete held_change_queue_;
        held_change_queue_ = change_queue_;
        held_conn_change_ = conn_change_flag_;
        change_queue_ = nullptr;
        conn_change_flag_ = false;
    }
    operation_copy_ = true;
    initialize_change_queue(list == nullptr ? 0 : list->ba_mgr_id(),
                            stands_for_origin && list->clear_ba());
    change_queue_->set_copied(!stands_for_origin);
    if (list == nullptr)
        return;
    change_queue_->set_history_mark(list->history_mark());
    Core_slist_scanner scan(list);
    while (scan.next()) {
        auto const* item = static_cast<Chd_change_item const*>(scan.curr());
        if (item->conn_change())
            conn_change_flag_ = true;
        if (item->change_type() >= Chd_client::CHD_ADD_PRIM_PROP)
            change_queue_->set_prim_or_param(true);
        change_queue_->append_change(item->design_cursor(), item->old_prop(), item->new_prop(),
                                     item->point(), item->change_type(), item->conn_change(),
                                     item->prim_exception(), item->ba_mgr_id());
    }
}
