// A distributor's share of a model update: verification of the queued models, pre-notification
// of the design objects to update, the install, and post-notification.
#include <vector>

#include "../framework/chd_kept_position.h"
#include "../framework/chd_pass_util.h"
#include "../framework/chd_walk.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_lists.h"
#include "chd/chd_obj.h"
#include "chd/chd_reload.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

namespace {

Chd_client_pass const VERIFY_RELOAD_PASS = chd_verify_pass(Chd_client::CHD_MODEL_UPDATE, nullptr);
Chd_client_pass const PRENOTIFY_RELOAD_PASS =
    chd_recovering_prenotify_pass(Chd_client::CHD_MODEL_UPDATE, CHD_PRE_NOTIFY_RELOAD_FAILED);
Chd_client_pass const POSTNOTIFY_RELOAD_PASS =
    chd_plain_postnotify_pass(Chd_client::CHD_MODEL_UPDATE, CHD_POST_NOTIFY_RELOAD_FAILED, true);

// The specific code goes in first and the generic CHD_FAILED after it, so the caller's status
// carries both the reason and the failure.
void push_two(Core_status& status, uint32_t code) {
    status.push(code, "");
    status.push(CHD_FAILED, "");
}

// A missing queue and an empty one count alike. True means that both errors are already in status,
// so the caller only has to return.
bool refuse_empty_reload(Chd_reload_list const* queue, Core_status& status) {
    if (queue != nullptr && !queue->empty())
        return false;
    push_two(status, CHD_EMPTY_RELOAD_QUEUE);
    return true;
}

// A callback that released the model update's queues (or destroyed the distributor) has ended
// the update under the pass: the pass stops with the generic failure.
bool queues_gone(Chd_obj const& obj, Chd_client_walk& walk, Chd_reload_list const* queue,
                 Core_status& status) {
    // The pass keeps the queue pointer it started with; a distributor that now holds a different
    // one, or null, is no longer running this update.
    return chd_operation_ended(
        walk, [&obj, queue] { return obj.reload_queue() == queue; }, status);
}

// The body of a reload notification pass: every queued cursor goes to the client's callback; the
// first error fails the pass.
using Chd_cursor_notify = void (Chd_client::*)(Orvo_design_cursor const&, Core_status&);

// Builds the body that the pre- and post-notification walks run for a client. It holds obj by
// reference and the lists as plain pointers, so it may only run while the distributor exists. Null
// cursors mean no callbacks.
auto notify_each_cursor(Chd_obj const& obj, Chd_reload_list const* queue,
                        Chd_model_dc_list const* cursors, Chd_cursor_notify notify) {
    return
        [&obj, queue, cursors, notify](Chd_client& client, Chd_client_walk& walk, Core_status& st) {
            for (long i = 0; cursors != nullptr && i < cursors->count(); ++i) {
                (client.*notify)((*cursors)[i], st);
                Chd_body_result result;
                // This test must come before the loop reads cursors again: free_reload_queues
                // deletes model_dc_queue_ along with reload_queue_, so a callback that released
                // the queues leaves cursors dangling.
                if (chd_done_after_call(queues_gone(obj, walk, queue, st), walk, st, result))
                    return result;
            }
            return Chd_body_result::NEXT;
        };
}

// A cursor of the model update whose tree above the install rebuilds, with its object's
// position noted while the cursor is valid.
struct Rebuilt_cursor {
    // The slot the cursor had in the list. It still fits at restore time because
    // install_model_update squeezes the list only afterwards.
    long index;
    Chd_kept_position position;
};

// Takes the cursors that the install's rebuild invalidates out of queue (a cursor invalid
// already just goes), noting where their objects are.
std::vector<Rebuilt_cursor> take_rebuilt_cursors(Chd_model_dc_list* queue) {
    std::vector<Rebuilt_cursor> rebuilt;
    for (long i = 0; queue != nullptr && i < queue->count(); ++i) {
        Orvo_design_cursor const& cursor = (*queue)[i];
        if (!cursor.to_be_invalid())
            continue;
        Rebuilt_cursor r{i, {}};
        // With cursors A, B and C of which only B is about to become invalid, the result is one
        // entry with index 1, and slot 1 waits for restore_rebuilt_cursors. A cursor whose
        // position cannot be kept is dropped without an entry.
        if (chd_keep_position(cursor, r.position))
            rebuilt.push_back(r);
        // The variable cursor refers into this slot, so the removal has to follow its last use.
        queue->remove(i);
    }
    return rebuilt;
}

// After the rebuild: each object found again by its path takes its place back, so the clients
// are post-notified of what they were pre-notified of; an object the new models no longer
// have stays out.
void restore_rebuilt_cursors(Chd_model_dc_list* queue, Orvo_design_viewpoint* vpt,
                             std::vector<Rebuilt_cursor> const& rebuilt) {
    for (Rebuilt_cursor const& r : rebuilt) {
        Orvo_design_cursor const found = chd_find_position(vpt, r.position);
        if (found.is_valid() && queue != nullptr && r.index < queue->count())
            (*queue)[r.index] = found;
    }
}

long cursor_count(Chd_change_dc_list const* dcs, long i) {
    Chd_model_dc_list const* list = dcs == nullptr ? nullptr : dcs->model_list(i);
    return list == nullptr ? 0 : list->count();
}

}  // namespace

// Returns a copy of the owner pointers, so that a loop over them is not disturbed when a callback
// changes the owner list. A pointer in the copy may outlive its client: ask chd_still_model_owner
// before using it.
std::vector<Chd_client*> chd_model_owners(Chd_obj const& obj) {
    std::vector<Chd_client*> owners;
    Core_slist* list = obj.model_owner_list();
    if (list == nullptr)
        return owners;
    Core_slist_scanner scan(*list);
    while (scan.next()) owners.push_back(static_cast<Chd_client*>(scan.curr()));
    return owners;
}

bool chd_still_model_owner(Chd_obj const& obj, Chd_client* client) {
    Core_slist* list = obj.model_owner_list();
    return list != nullptr && list->contains(client);
}

namespace {}  // namespace

Chd_reload_list* Chd_obj::verify_reload(Core_status& status) {
    return perform_reload_verification(status);
}

// Asks the clients about each queued model that has cursors and returns the models they rejected
// or queued themselves. The list belongs to the distributor and is replaced by the next
// verification. Null comes back for an empty queue (with errors), when there is no client to ask,
// or when a callback destroyed the distributor.
Chd_reload_list* Chd_obj::perform_reload_verification(Core_status& status) {
    Chd_reload_list const* queue = reload_queue_;
    if (refuse_empty_reload(queue, status))
        return nullptr;
    if (chd_no_clients_to_verify(verify_list_))
        return nullptr;
    flush_partial_reload_queue();
    // The answer list must exist before the first callback, since queue_model_for_update silently
    // drops a model when there is none.
    initialize_partial_reload_queue();
    auto body = [this, queue](Chd_client& client, Chd_client_walk& walk, Core_status& st) {
        for (long i = 0; i < queue->count(); ++i) {
            if (dc_update_queue_ == nullptr || dc_update_queue_->dc_count <= 0)
                break;
            // Entry i of dc_update_queue_ belongs to model i of the queue. With 2, 0 and 1 cursors
            // for three models, dc_count is 3 and a client is asked about the first and third
            // only.
            if (cursor_count(dc_update_queue_, i) == 0)
                continue;
            Pelk_idable__Ref const model = queue->index(i);
            bool const ok = client.verify_reload(Pelk_ref_cast<Orvo_valid_model>(model), st);
            if (queues_gone(*this, walk, queue, st))
                return Chd_body_result::STOPPED;
            if (ok)
                continue;
            // A refusal with an error ends the verification; one without an error only rejects
            // this model, and the client is asked about the next.
            if (st.holds_error())
                return Chd_body_result::STOPPED;
            core_out() << "   *** MODEL UPDATE on "
                       << (model.null() ? Core_rstr() : model->do_pathname())
                       << " Rejected by client " << walk.client_name() << "\n";
            core_out() << "   *** Will proceed to next model ****\n";
            core_out().flush();
            Core_status scratch;
            // Models already in the answer list are skipped there, so one rejected by two clients
            // is listed once.
            queue_model_for_update(Pelk_ref_cast<Orvo_valid_model>(model), scratch);
            if (!walk.present())
                return Chd_body_result::NEXT;
        }
        return Chd_body_result::NEXT;
    };
    chd_walk_clients(*this, verify_list_, VERIFY_RELOAD_PASS, body, status);
    if (!Chd_obj::is_live(this))
        return nullptr;
    return partial_reload_queue_;
}

void Chd_obj::perform_reload_prenotification(int priority, Core_status& status) {
    Chd_reload_list const* queue = reload_queue_;
    if (refuse_empty_reload(queue, status))
        return;
    // Runs on the first call of an update only. Calls for further priorities must not append the
    // same cursors again; install_model_update clears the flag for the next update.
    if (!changes_prepared_) {
        Orvo_design_viewpoint* vpt = Chd_viewpoint_.get();
        for (long i = 0; dc_update_queue_ != nullptr && i < dc_update_queue_->count(); ++i) {
            Chd_model_dc_list const* list = dc_update_queue_->model_list(i);
            for (long j = 0; list != nullptr && j < list->count(); ++j) {
                if (vpt != nullptr)
                    vpt->object_change_list().add((*list)[j]);
                // Flattens the lists per model into one: lists (a, b) and (c) become a, b, c, the
                // order in which clients are notified.
                if (model_dc_queue_ != nullptr)
                    model_dc_queue_->append_dc((*list)[j]);
            }
        }
        if (vpt != nullptr)
            vpt->prepare_for_validity_checks();
        changes_prepared_ = true;
        build_root_of_chgs_list();
    }
    Chd_model_dc_list const* cursors = model_dc_queue_;
    chd_walk_clients(*this, pre_priority_list(priority), PRENOTIFY_RELOAD_PASS,
                     notify_each_cursor(*this, queue, cursors, &Chd_client::pre_notify_reload),
                     status);
}

// Carries out the update between the two notifications. The cursors are taken out first, while
// their positions can still be read; then the references are marked stale, the viewpoint is
// rebuilt, and the cursors that can be found again return to their slots for post-notification.
void Chd_obj::install_model_update(Core_status& status) {
    if (refuse_empty_reload(reload_queue_, status))
        return;
    Orvo_design_viewpoint* vpt = Chd_viewpoint_.get();
    std::vector<Rebuilt_cursor> const rebuilt = take_rebuilt_cursors(model_dc_queue_);
    if (vpt != nullptr)
        vpt->install_marker = 1;
    changes_prepared_ = false;
    if (vpt != nullptr)
        mark_reloaded_stale(*vpt);
    if (vpt != nullptr && vpt->changed_object_count() > 0) {
        // The rebuild reaches the open changes of tools of this process when another process
        // reloads: their edits note their paths before it and find their objects after it
        // (the viewpoint is held for that even if a callback destroys this distributor).
        Orvo_design_viewpoint__Ref const held = Chd_viewpoint_;
        Chd_obj::keep_open_changes_across_rebuild(vpt, true);
        bool const go_on = revalidate_after_reload(*vpt, status);
        // Called before go_on is looked at, so that the pair is closed after a failed rebuild too.
        Chd_obj::keep_open_changes_across_rebuild(vpt, false);
        // False can also mean that a callback destroyed this distributor, so no member may be
        // touched past this point.
        if (!go_on)
            return;
        restore_rebuilt_cursors(model_dc_queue_, vpt, rebuilt);
    }
    // Closes up the slots that were not refilled. If no cursor is left there is nobody to
    // post-notify about, which is reported as an error.
    if (model_dc_queue_ != nullptr && model_dc_queue_->squeeze() == 0)
        push_two(status, CHD_EMPTY_CHANGE_QUEUE);
}

// Needs a non-null reload_queue_, which install_model_update has checked. Besides each queued
// model, the child reference of an owner of that model goes stale if the owner asks for an update;
// the queued parts follow.
void Chd_obj::mark_reloaded_stale(Orvo_design_viewpoint& vpt) {
    std::vector<Chd_client*> const owners = chd_model_owners(*this);
    for (long i = 0; i < reload_queue_->count(); ++i) {
        Pelk_idable__Ref const model = reload_queue_->index(i);
        vpt.add_stale_reference(model);
        for (Chd_client* owner : owners) {
            if (!chd_still_model_owner(*this, owner) || !owner->model_owner_update_needed())
                continue;
            if (owner->model_owner_ref() != model)
                continue;
            Orvo_model__Ref const& child = owner->model_owner_child_ref();
            if (!child.null())
                vpt.add_stale_reference(child);
        }
    }
    for (long i = 0; part_reload_queue_ != nullptr && i < part_reload_queue_->count(); ++i)
        vpt.add_stale_reference(part_reload_queue_->index(i));
}

// Returns true only if both edit steps end without an error and the distributor survives the
// owners' updates. Status should arrive free of errors, because failed() cannot tell an earlier
// one from its own.
bool Chd_obj::revalidate_after_reload(Orvo_design_viewpoint& vpt, Core_status& status) {
    auto failed = [&status] {
        if (!status.holds_error())
            return false;
        core_out() << "CHD failed to REVALIDATE viewpoint \n";
        core_out().flush();
        push_two(status, CHD_REVALIDATE_FAILED);
        return true;
    };
    vpt.clear_edit_flags();
    vpt.prepare_for_edits(status, true);
    if (failed())
        return false;
    // The owners update between prepare_for_edits and apply_edits. Each is checked against the
    // current list first, since an earlier owner's update may have removed it.
    for (Chd_client* owner : chd_model_owners(*this)) {
        if (chd_still_model_owner(*this, owner) && owner->model_owner_update_needed())
            owner->model_owner_update();
        if (!Chd_obj::is_live(this))
            return false;
    }
    vpt.apply_edits(status, true);
    return !failed();
}

void Chd_obj::perform_reload_postnotification(int priority, Core_status& status) {
    Chd_model_dc_list const* cursors = model_dc_queue_;
    // Checks the cursors rather than the reload queue: the install may have dropped every cursor
    // although models are still queued.
    if (cursors == nullptr || cursors->empty()) {
        push_two(status, CHD_NO_DC_QUEUED);
        return;
    }
    Chd_reload_list const* queue = reload_queue_;
    chd_walk_clients(*this, post_priority_list(priority), POSTNOTIFY_RELOAD_PASS,
                     notify_each_cursor(*this, queue, cursors, &Chd_client::post_notify_reload),
                     status);
}
