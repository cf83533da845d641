// The change operation: opening, filling and closing a change queue, and the distributor's
// queue operations behind it.

#include "../framework/chd_operation.h"
#include "../status/chd_timing.h"
#include "chd/chd_change.h"
#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd_change_util.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

namespace {

using CHD_CHANGE_TYPE = Chd_client::CHD_CHANGE_TYPE;

Orvo_design_viewpoint* viewpoint_of(Chd_obj const* obj) {
    return obj == nullptr ? nullptr : obj->Chd_viewpoint().get();
}

// Object-property edits need a cursor that still designates an object: every check and the
// install read the object through it. A refused cursor pushes its design data code and the
// generic failure.
bool usable_cursor(Orvo_design_cursor const& dc, Core_status& status) {
    if (dc.is_null()) {
        status.push(ORVO_NULL_CURSOR, "");
        status.push(CHD_FAILED, "");
        return false;
    }
    if (!dc.is_valid()) {
        status.push(ORVO_STALE_CURSOR, "");
        status.push(CHD_FAILED, "");
        return false;
    }
    return true;
}

// An edit needs a name to be looked up, installed and reported.
bool named(Orvo_prop const& prop, Core_status& status) {
    if (!prop.get_prop_name().null())
        return true;
    status.push(CHD_PROP_NOT_FOUND, "");
    return false;
}

// Steps shared by change and change_prop for a property of a design object: the sld test, the
// existence test (which fills old_prop with the current value) and the connectivity query.
// The fixed test, which only change makes, runs in between when check_fixed is set. Answers
// whether the edit is accepted; conn_change receives the connectivity answer.
bool check_object_edit(Chd_obj* obj, Orvo_design_cursor const& dc, Orvo_prop const& prop,
                       Orvo_prop& old_prop, CHD_CHANGE_TYPE type, long ba_mgr_id, bool check_fixed,
                       bool& conn_change, Core_status& status) {
    if (!usable_cursor(dc, status))
        return false;
    if (!named(prop, status))
        return false;
    Orvo_prop_name const& own_name = prop.get_prop_name();
    // A property name is a handle into the name table: it is its own interned name.
    Orvo_prop_name const& interned = own_name;
    if (Orvo::is_sld_prop(own_name)) {
        status.push(CHD_SLD_PROP, "");
        return false;
    }
    if (check_fixed) {
        Orvo_prop_list const* list = dc.prop_list();
        if (list != nullptr && list->fixed(own_name)) {
            Core_sbuf path(chd__misc_heap);
            dc.pathname(path, false);
            status.push(CHD_FIXED_PROP, interned.str(), path);
            return false;
        }
    }
    bool accepted =
        dc.get_unevaluated_prop(old_prop, false) || type == Chd_client::CHD_ADD_PROP ||
        (type == Chd_client::CHD_DELETE_PROP &&
         chd_find_named_prop(dc.locate_ba_prop_list(ba_mgr_id), interned.text()) != nullptr);
    if (!accepted) {
        status.push(CHD_PROP_NOT_FOUND, interned.str());
        return false;
    }
    Orvo_design_viewpoint* vpt = viewpoint_of(obj);
    conn_change = vpt != nullptr && vpt->connectivity_sensitive_prop(interned);
    if (conn_change)
        obj->set_conn_change_flag(true);
    return true;
}

// The primitive-list or parameter lookup of change: fills old_prop when found.
bool check_prim_or_param_edit(Chd_obj* obj, Orvo_prop const& prop, Orvo_prop& old_prop,
                              CHD_CHANGE_TYPE type, bool prim_exception, Core_status& status) {
    if (type > Chd_client::CHD_CHANGE_PARAM)
        return true;
    if (!named(prop, status))
        return false;
    Orvo_design_viewpoint* vpt = viewpoint_of(obj);
    bool is_prim = type <= Chd_client::CHD_CHANGE_PRIM_PROP;
    Orvo_prop_list* list = nullptr;
    if (vpt != nullptr) {
        if (!is_prim) {
            list = &vpt->global_params();
        } else if (prim_exception) {
            list = &vpt->primitive_exception_list();
        } else {
            list = &vpt->primitive_list();
        }
    }
    bool found = list != nullptr && list->get_orvo_prop(old_prop, nullptr);
    if (found || type == Chd_client::CHD_ADD_PRIM_PROP || type == Chd_client::CHD_ADD_PARAM) {
        return true;
    }
    status.push(CHD_PROP_NOT_FOUND, prop.get_prop_name().str());
    return false;
}

void print_line(char const* text) {
    core_out() << text;
    core_out().flush();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Client operations; all of them work on the current distributor.

void Chd_client::begin_change(Core_status& status, long ba_mgr_id, bool clear_ba) {
    // A callback of a running operation cannot start or fill another one.
    Chd_obj* obj = chd_open_operation(status, true);
    if (obj == nullptr)
        return;
    if (obj->own_change_queue() != nullptr) {
        obj->flush_own_change_queue();
        status.push(CHD_CHANGE_ALREADY_OPEN, NULL_STRING);
        return;
    }
    Orvo_design_viewpoint* vpt = viewpoint_of(obj);
    long pending = vpt == nullptr ? 0 : vpt->changed_object_count();
    // Another process's operation under way here lists its own objects until its final flush;
    // the change waits its turn at the master behind it.
    if (pending > 0 && !(obj->ipc() != nullptr && obj->ipc()->operation_under_way())) {
        status.push(CHD_OBJECT_CHANGES_PENDING, pending);
        return;
    }
    obj->open_own_change_queue(ba_mgr_id, clear_ba);
    // The queue stays open whatever the lock reports; the codes stay in the caller's status.
    if (!obj->current_owner_of_vpt_)
        obj->lock_vpt(status);
    if (obj->timing_enabled_ && Chd_clock__p != nullptr) {
        Chd_clock__p->reset();
        Chd_clock__p->start_timer();
        print_line("# Note: Start Timing CHANGE OPERATION (in seconds): \n");
    }
}

void Chd_client::change(Orvo_design_cursor const& dc, Orvo_prop const& prop, bool point,
                        CHD_CHANGE_TYPE type, Core_status& status, bool prim_exception,
                        bool override_fixed) {
    if (Chd_operation::refuse_nested(status))
        return;
    Orvo_prop old_prop(prop.get_prop_name());
    Chd_obj* obj = Chd_obj__p;
    if (obj == nullptr || obj->own_change_queue() == nullptr) {
        status.push(CHD_NO_CHANGE_OPEN, NULL_STRING);
        return;
    }
    Chd_change_list* queue = obj->own_change_queue();
    bool conn_change = false;
    if (type >= CHD_ADD_PRIM_PROP) {
        // These flags are set before the checks and stay set when the edit is refused.
        obj->conn_change_flag_ = true;
        queue->set_prim_or_param(true);
        conn_change = true;
        if (!check_prim_or_param_edit(obj, prop, old_prop, type, prim_exception, status))
            return;
    } else if (!check_object_edit(obj, dc, prop, old_prop, type, queue->ba_mgr_id(),
                                  !override_fixed, conn_change, status)) {
        return;
    }
    obj->append_change(dc, old_prop, prop, point, type, conn_change, prim_exception,
                       queue->ba_mgr_id());
}

void Chd_client::change_prop(Orvo_design_cursor const& dc, Orvo_prop const& prop, bool point,
                             CHD_CHANGE_TYPE type, Core_status& status, long ba_mgr_id) {
    if (Chd_operation::refuse_nested(status))
        return;
    Orvo_prop old_prop(prop.get_prop_name());
    Chd_obj* obj = Chd_obj__p;
    if (obj == nullptr || obj->own_change_queue() == nullptr) {
        status.push(CHD_NO_CHANGE_OPEN, NULL_STRING);
        return;
    }
    bool conn_change = false;
    if (type < CHD_ADD_PRIM_PROP &&
        !check_object_edit(obj, dc, prop, old_prop, type, ba_mgr_id, false, conn_change, status)) {
        return;
    }
    obj->append_change(dc, old_prop, prop, point, type, conn_change, false, ba_mgr_id);
}

void Chd_client::end_change(Core_status& status) {
    if (Chd_operation::refuse_nested(status))
        return;
    Chd_obj* obj = Chd_obj__p;
    if (obj == nullptr || obj->own_change_queue() == nullptr) {
        status.push(CHD_NO_CHANGE_OPEN, NULL_STRING);
        return;
    }
    Chd_change_list* queue = obj->own_change_queue();
    if (queue->nitems() == 0 && !queue->clear_ba()) {
        obj->flush_own_change_queue();
        status.push(CHD_NOTHING_QUEUED, NULL_STRING);
        return;
    }
    if (queue->conflict()) {
        // Another operation removed what an edit expects: nothing of this change is applied.
        chd_push_change_conflict(*queue, status);
        obj->flush_own_change_queue();
        return;
    }
    if (obj->ipc_ == nullptr) {
        // Without its link the distributor cannot reach the master: the operation ends here.
        obj->flush_own_change_queue();
        status.push(CHD_FAILED, NULL_STRING);
        return;
    }
    if (queue->history_mark().serial == 0) {
        // Every distributor and process that installs the change files it under this number.
        Chd_history_mark mark = queue->history_mark();
        mark.serial = Chd_history::new_serial();
        if (mark.who.empty())
            mark.who = obj->ipc_->name().to_string();
        queue->set_history_mark(mark);
    }
    chd_forget_param_refusals();
    obj->ipc_->inform_master_of_changes(queue, status);
    // The installs of this process report the parameter edits they could not apply (the link
    // to a master in another process reports only that process's).
    chd_report_param_refusals(status);
    // The master flushes every distributor's queue before it returns; a link that did not
    // still ends the operation, so that the next begin_change finds no stale queue.
    if (Chd_obj::is_live(obj) && obj->own_change_queue() == queue)
        obj->flush_own_change_queue();
    // The callbacks may have left the current pointer on a destroyed distributor.
    if (chd_timing_on()) {
        core_out() << "#  TOTAL Cpu Time :   " << Chd_clock__p->get_cum_time() << "\n";
        core_out().flush();
        print_line("#  Note: Finished CHANGE OPERATION \n");
    }
}

void Chd_client::flush_change_queue() {
    // From a callback of a change: the change walks the queues and releases them when it ends.
    if (chd_leave_queue_to_operation(Chd_operation::CHANGE_QUEUES))
        return;
    Chd_obj* obj = Chd_obj__p;
    if (obj == nullptr)
        return;
    if (!Chd_operation::running_stands_on(Chd_operation::SHARED_STATE)) {
        obj->flush_own_change_queue();
        return;
    }
    // A model update or a connect walks the root-of-changes table and reads the connectivity
    // flag; only the tool's own queue goes, and the running operation clears the rest.
    obj->drop_own_change_queue();
}

// ---------------------------------------------------------------------------------------------
// Distributor operations.

void Chd_obj::initialize_change_queue(long ba_mgr_id, bool clear_ba) {
    // A queue left open would be lost; it is discarded the way a flush would.
    delete change_queue_;
    change_queue_ = Chd_change_list::make();
    change_queue_->set_ba_mgr_id(ba_mgr_id);
    change_queue_->set_clear_ba(clear_ba);
    if (ipc_ != nullptr)
        ipc_->set_change_queue_open(true);
}

void Chd_obj::append_change(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                            Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE type,
                            bool conn_change, bool prim_exception, long ba_mgr_id) {
    Chd_change_list* queue = own_change_queue();
    if (queue == nullptr)
        return;
    queue->append_change(dc, old_prop, new_prop, point, type, conn_change, prim_exception,
                                 ba_mgr_id);
}

void Chd_obj::flush_change_queue() {
    if (change_queue_ != nullptr) {
        delete change_queue_;
        change_queue_ = nullptr;
    }
    conn_change_flag_ = false;
    if (ipc_ != nullptr)
        ipc_->set_change_queue_open(false);
    clear_root_of_chgs_list();
}

void Chd_obj::set_prim_or_param(bool on) {
    if (own_change_queue() != nullptr)
        own_change_queue()->set_prim_or_param(on);
}

void Chd_obj::open_own_change_queue(long ba_mgr_id, bool clear_ba) {
    if (!operation_copy_) {
        initialize_change_queue(ba_mgr_id, clear_ba);
        return;
    }
    // An operation's copy stands in the queue's place until that operation releases it.
    delete held_change_queue_;
    held_change_queue_ = Chd_change_list::make();
    held_change_queue_->set_ba_mgr_id(ba_mgr_id);
    held_change_queue_->set_clear_ba(clear_ba);
    held_conn_change_ = false;
}

void Chd_obj::flush_own_change_queue() {
    if (operation_copy_)
        drop_own_change_queue();
    else
        flush_change_queue();
}

void Chd_obj::drop_own_change_queue() {
    if (operation_copy_) {
        delete held_change_queue_;
        held_change_queue_ = nullptr;
        held_conn_change_ = false;
        return;
    }
    delete change_queue_;
    change_queue_ = nullptr;
    if (ipc_ != nullptr)
        ipc_->set_change_queue_open(false);
}

void Chd_obj::release_operation_change_queue() {
    if (operation_copy_ || operation_origin_ || held_change_queue_ != nullptr) {
        flush_change_queue();
    } else {
        // A queue of the tool's own that the operation did not use stays open; what the
        // operation prepared goes.
        clear_root_of_chgs_list();
    }
    operation_copy_ = false;
    operation_origin_ = false;
    changes_prepared_ = false;
    if (held_change_queue_ == nullptr)
        return;
    change_queue_ = held_change_queue_;
    held_change_queue_ = nullptr;
    conn_change_flag_ = held_conn_change_;
    held_conn_change_ = false;
    if (ipc_ != nullptr)
        ipc_->set_change_queue_open(true);
    for (Core_slist_scanner scan(change_queue_); scan.next();) {
        auto const* item = static_cast<Chd_change_item const*>(scan.curr());
        if (item->conn_change())
            conn_change_flag_ = true;
    }
    change_queue_->verify_against_design(Chd_viewpoint_.get());
}

void chd_push_change_conflict(Chd_change_list const& queue, Core_status& status) {
    Chd_change_item const* item = queue.conflicting_item();
    Core_sbuf path(chd__misc_heap);
    if (item != nullptr && !item->design_cursor().is_null() && item->design_cursor().is_valid())
        item->design_cursor().pathname(path, false);
    status.push(CHD_CHANGE_CONFLICT,
                item == nullptr ? Chd_client::NULL_STRING : item->new_prop().get_prop_name().str(),
                path.rstr());
    status.push(CHD_FAILED, Chd_client::NULL_STRING);
}

bool Chd_change_list::verify_against_design(Orvo_design_viewpoint* vpt) {
    Core_slist_scanner scan(this);
    while (!conflict_ && scan.next()) {
        auto* item = static_cast<Chd_change_item*>(scan.curr());
        CHD_CHANGE_TYPE const type = item->change_type();
        Orvo_prop_name const& name = item->new_prop().get_prop_name();
        Orvo_prop now(name);
        bool found = false;
        bool possible = false;
        if (type >= Chd_client::CHD_ADD_PRIM_PROP) {
            if (type > Chd_client::CHD_CHANGE_PARAM) {
                continue;  // not a property edit: nothing to read
            }
            bool const is_prim = type <= Chd_client::CHD_CHANGE_PRIM_PROP;
            Orvo_prop_list* list = nullptr;
            if (vpt != nullptr) {
                list = !is_prim                 ? &vpt->global_params()
                       : item->prim_exception() ? &vpt->primitive_exception_list()
                                                : &vpt->primitive_list();
            }
            found = list != nullptr && list->get_orvo_prop(now, nullptr);
            possible = found || type == Chd_client::CHD_ADD_PRIM_PROP ||
                       type == Chd_client::CHD_ADD_PARAM;
        } else {
            Orvo_design_cursor const& dc = item->design_cursor();
            if (!dc.is_null() && dc.is_valid()) {
                found = dc.get_unevaluated_prop(now, false);
                possible =
                    found || type == Chd_client::CHD_ADD_PROP ||
                    (type == Chd_client::CHD_DELETE_PROP &&
                     chd_find_named_prop(dc.locate_ba_prop_list(item->ba_mgr_id()), name.text()) !=
                         nullptr);
            }
        }
        if (!possible) {
            conflict_ = true;
            conflicting_ = item;
        } else if (found) {
            item->set_old_prop(now);
        }
    }
    return !conflict_;
}
