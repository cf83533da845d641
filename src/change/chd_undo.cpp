// Undo and redo: the newest entry of the current distributor's history, reversed or made
// again, as an ordinary change operation. Every client of every distributor verifies it, is
// notified of it and may veto it; the history moves only when the install succeeds
// (chd_history_record.cpp).
#include "../framework/chd_operation.h"
#include "chd/chd_change.h"
#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_history.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_passive_id.h"
#include "chd_history_record.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

namespace {

using T = Chd_client;
using Edit = Chd_history_edit;

// The change type that takes a property from its state now (present or not) to target.
T::CHD_CHANGE_TYPE type_for(Edit::Kind kind, bool present_now, bool target_present) {
    int add = T::CHD_ADD_PROP;
    if (kind == Edit::PRIMITIVE || kind == Edit::PRIMITIVE_EXCEPTION)
        add = T::CHD_ADD_PRIM_PROP;
    else if (kind == Edit::PARAMETER)
        add = T::CHD_ADD_PARAM;
    // Within each group of three: add, delete, change.
    int const offset = !target_present ? 1 : present_now ? 2 : 0;
    return static_cast<T::CHD_CHANGE_TYPE>(add + offset);
}

// The object of an object edit, found again by its passive id in the current distributor's
// viewpoint; the null cursor when it is gone.
Orvo_design_cursor object_of(Edit const& edit) {
    if (edit.object_id.empty())
        return Orvo_design_cursor();
    Core_btagstream bytes(edit.object_id);
    Chd_passive_id id;
    id.read(bytes);
    if (!bytes.good())
        return Orvo_design_cursor();
    Core_status scratch;
    Orvo_design_cursor dc = id.current_object(scratch);
    if (scratch.holds_error() || dc.is_null() || !dc.is_valid())
        return Orvo_design_cursor();
    return dc;
}

// Queues, on obj's open queue, the edits that take the viewpoint from what entry left (undo)
// or found (redo) to the other side. False, with the code pushed, when an edit cannot be made:
// its object is gone, or its property no longer holds what the history recorded.
bool queue_step(Chd_obj& obj, Orvo_design_viewpoint& vpt, Chd_history_entry const& entry,
                bool undo, Core_status& status) {
    std::size_t const n = entry.edits.size();
    for (std::size_t k = 0; k < n; ++k) {
        Edit const& edit = entry.edits[undo ? n - 1 - k : k];
        bool const expect_present = undo ? edit.after_present : edit.before_present;
        Orvo_prop const& expected = undo ? edit.after : edit.before;
        bool const target_present = undo ? edit.before_present : edit.after_present;
        Orvo_prop const& target = undo ? edit.before : edit.after;
        Orvo_design_cursor dc;
        if (edit.kind == Edit::OBJECT) {
            dc = object_of(edit);
            if (dc.is_null()) {
                status.push(CHD_HISTORY_ENDED, Core_rstr(edit.object_path), edit.name().str());
                return false;
            }
        }
        Orvo_prop now(edit.name());
        bool const present_now = chd_history_state(vpt, edit, dc, now);
        if (present_now != expect_present || (present_now && !now.same_value(expected))) {
            status.push(CHD_HISTORY_DIVERGED, edit.name().str(), Core_rstr(edit.object_path));
            return false;
        }
        Orvo_prop new_prop = target_present ? target : Orvo_prop(edit.name());
        new_prop.set_prop_name(edit.name());
        T::CHD_CHANGE_TYPE const type = type_for(edit.kind, present_now, target_present);
        bool conn_change = true;
        if (edit.kind == Edit::OBJECT) {
            conn_change = vpt.connectivity_sensitive_prop(edit.name());
        } else if (Chd_change_list* queue = obj.own_change_queue()) {
            queue->set_prim_or_param(true);
        }
        if (conn_change)
            obj.set_conn_change_flag(true);
        obj.append_change(dc, now, new_prop, false, type, conn_change,
                          edit.kind == Edit::PRIMITIVE_EXCEPTION, edit.ba_mgr_id);
    }
    return true;
}

void run_history_step(Chd_client& tool, bool undo, Core_status& status) {
    // A callback of a running operation cannot start another one.
    if (Chd_operation::refuse_nested(status))
        return;
    Chd_obj* obj = Chd_obj__p;
    Orvo_design_viewpoint* vpt = obj == nullptr ? nullptr : obj->Chd_viewpoint().get();
    if (vpt == nullptr) {
        status.push(CHD_FAILED, T::NULL_STRING);
        return;
    }
    // The tool's open change is its own: an undo neither joins it nor discards it.
    if (obj->own_change_queue() != nullptr) {
        status.push(CHD_HISTORY_CHANGE_OPEN, T::NULL_STRING);
        return;
    }
    Chd_history& history = obj->history();
    std::size_t const count = undo ? history.undo_count() : history.redo_count();
    if (count == 0) {
        status.push(undo ? CHD_NOTHING_TO_UNDO : CHD_NOTHING_TO_REDO, T::NULL_STRING);
        return;
    }
    // A copy: the operation moves the history's entries.
    Chd_history_entry const entry =
        undo ? history.undo_entry(count - 1) : history.redo_entry(count - 1);
    tool.begin_change(status, 0, false);
    if (status.holds_error()) {
        if (obj->own_change_queue() != nullptr)
            obj->flush_own_change_queue();
        return;
    }
    if (!queue_step(*obj, *vpt, entry, undo, status)) {
        // What cannot be made ends the history at that entry; the other side stays.
        obj->flush_own_change_queue();
        if (undo)
            history.end_undo_side();
        else
            history.end_redo_side();
        status.push(CHD_FAILED, T::NULL_STRING);
        return;
    }
    Chd_change_list* queue = obj->own_change_queue();
    Chd_history_mark mark;
    mark.step = undo ? Chd_history_mark::UNDO : Chd_history_mark::REDO;
    mark.serial = entry.serial;
    if (obj->ipc() != nullptr)
        mark.who = obj->ipc()->name().to_string();
    queue->set_history_mark(mark);
    tool.end_change(status);
}

}  // namespace

void Chd_client::undo(Core_status& status) {
    run_history_step(*this, true, status);
}

void Chd_client::redo(Core_status& status) {
    run_history_step(*this, false, status);
}

namespace {

Chd_history_mark::Step step_seen_by(Chd_obj* registered_with) {
    Chd_obj* obj = Chd_obj::is_live(registered_with) ? registered_with : Chd_obj__p;
    Chd_change_list const* queue = obj == nullptr ? nullptr : obj->change_queue();
    return queue == nullptr ? Chd_history_mark::FRESH : queue->history_mark().step;
}

}  // namespace

bool Chd_client::undo_in_progress() const {
    return step_seen_by(registered_with_p_) == Chd_history_mark::UNDO;
}

bool Chd_client::redo_in_progress() const {
    return step_seen_by(registered_with_p_) == Chd_history_mark::REDO;
}
