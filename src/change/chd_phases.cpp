// The distributor's side of the change phases: the dispatchers the master reaches through the
// link, and the three passes of a property change over the client lists.
#include <vector>

#include "../framework/chd_pass_util.h"
#include "../framework/chd_walk.h"
#include "chd/chd_change.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_lists.h"
#include "chd/chd_obj.h"
#include "chd_change_util.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

namespace {

using CHD_CHANGE_TYPE = Chd_client::CHD_CHANGE_TYPE;

Chd_client_pass const VERIFY_PASS =
    chd_verify_pass(Chd_client::CHD_CHANGE_PROP, "End Verify Failed \n");
Chd_client_pass const PRENOTIFY_PASS =
    chd_recovering_prenotify_pass(Chd_client::CHD_CHANGE_PROP, CHD_PRE_NOTIFY_FAILED);
Chd_client_pass const POSTNOTIFY_PASS =
    chd_plain_postnotify_pass(Chd_client::CHD_CHANGE_PROP, CHD_POST_NOTIFY_FAILED, false);

Chd_change_item const* item_of(void* entry) {
    return static_cast<Chd_change_item const*>(entry);
}

// A callback that flushed the operation's queue (or destroyed the distributor) has ended the
// operation under the pass: the pass stops with the generic failure.
bool queue_gone(Chd_obj const& obj, Chd_client_walk& walk, Chd_change_list const* queue,
                Core_status& status) {
    return chd_operation_ended(
        walk, [&obj, queue] { return obj.change_queue() == queue; }, status);
}

// The body of a pre- or post-notification pass: every item of the queue goes to the client's
// callback; the first error fails the pass.
using Chd_item_notify = void (Chd_client::*)(Orvo_design_cursor const&, Orvo_prop const&,
                                             Orvo_prop const&, bool, CHD_CHANGE_TYPE, bool,
                                             Core_status&);

// The callback is a template argument, so that each pass makes a plain virtual call. The queue
// is walked entry by entry as a scanner would (the next entry is read after the callback).
template <Chd_item_notify notify>
auto notify_each_item(Chd_obj const& obj, Chd_change_list const* queue) {
    return [&obj, queue](Chd_client& client, Chd_client_walk& walk, Core_status& st) {
        for (Core_list_envelope const* env = queue->head_envelope(); env != nullptr;
             env = env->next) {
            Chd_change_item const* item = item_of(env->item);
            (client.*notify)(item->design_cursor(), item->old_prop(), item->new_prop(),
                             item->point(), item->change_type(), item->conn_change(), st);
            Chd_body_result result;
            if (chd_done_after_call(queue_gone(obj, walk, queue, st), walk, st, result))
                return result;
        }
        return Chd_body_result::NEXT;
    };
}

// One pre- or post-notification walk of a list. Kept out of line, so that the passes over the
// many empty lists of an operation stay small calls.
template <Chd_item_notify notify>
[[gnu::noinline]] void notify_list(Chd_obj& obj, Chd_notify_list* list, Chd_client_pass const& pass,
                                   Chd_change_list const* queue, Core_status& status) {
    chd_walk_clients(obj, list, pass, notify_each_item<notify>(obj, queue), status);
}

// Primitive and parameter edits belong to every viewpoint; an object edit is written through
// its cursor's design link, into the viewpoint of that object.
bool is_object_edit(Chd_change_item const& item) {
    return item.change_type() < Chd_client::CHD_ADD_PRIM_PROP;
}

bool is_conn_ba(CHD_CHANGE_TYPE type) {
    return type == Chd_client::CHD_CONNECT_BA || type == Chd_client::CHD_DISCONNECT_BA;
}

// The install dropped (and freed) the borrowed items missing from own: take them out of full,
// in the same order, without touching them.
void drop_removed_items(Chd_change_list& full, std::vector<Chd_change_item*> const& borrowed,
                        Chd_change_list const& own) {
    std::size_t next = 0;
    Core_slist_scanner kept(own);
    bool more = kept.next();
    Core_slist_scanner scan(full);
    while (scan.next()) {
        if (next >= borrowed.size())
            return;
        if (scan.curr() != borrowed[next])
            continue;
        ++next;
        if (more && kept.curr() == scan.curr()) {
            more = kept.next();
            continue;
        }
        full.remove(&scan);
    }
}

}  // namespace

void Chd_idle_calls::learn(Chd_ipc const& link, Chd_client::CHD_CHANGE_TYPE change, bool post) {
    known_link_ = &link;
    Chd_obj const* target = link.chd_obj();
    if (target == nullptr || target != live_ || destroyed_ != chd_obj_destroyed)
        look_up(target);
    if (target == nullptr || target != live_) {
        known_ = UNREACHED;
        return;
    }
    known_ = CALLED;
    if (!chd_prop_change_pass(change))
        return;
    Chd_change_list const* queue = target->change_queue();
    if (!chd_queue_accepted(queue))
        return;
    if (post ? queue->prim_or_param() : !target->changes_prepared())
        return;
    known_ = BY_LIST;
    lists_ = post ? target->post_priority_list_ : target->pre_priority_list_;
}

void Chd_idle_calls::look_up(Chd_obj const* target) {
    live_ = Chd_obj::is_live(target) ? target : nullptr;
    destroyed_ = chd_obj_destroyed;
}

// ---------------------------------------------------------------------------------------------
// Dispatchers.

// A model update verifies its models elsewhere (the reload operation); were this dispatcher
// asked, it would verify as a property change.
void Chd_obj::verify_changes(CHD_CHANGE_TYPE type, Core_status& status) {
    // Back-annotation connect and disconnect have passes of their own (src/save_ba).
    if (is_conn_ba(type)) {
        perform_conn_ba_verification(type, status);
        return;
    }
    perform_verification(status);
}

void Chd_obj::prenotify_changes(CHD_CHANGE_TYPE type, int priority, Core_status& status) {
    // Back-annotation connect and disconnect (src/save_ba).
    if (is_conn_ba(type)) {
        perform_conn_ba_prenotification(type, priority, status);
        return;
    }
    // Model update (src/reload).
    if (type == Chd_client::CHD_MODEL_UPDATE) {
        perform_reload_prenotification(priority, status);
        return;
    }
    perform_prenotification(priority, status);
}

void Chd_obj::postnotify_changes(CHD_CHANGE_TYPE type, int priority, Core_status& status) {
    // Back-annotation connect and disconnect (src/save_ba).
    if (is_conn_ba(type)) {
        perform_conn_ba_postnotification(type, priority, status);
        return;
    }
    // Model update (src/reload).
    if (type == Chd_client::CHD_MODEL_UPDATE) {
        perform_reload_postnotification(priority, status);
        return;
    }
    perform_postnotification(priority, status);
}

void Chd_obj::install_changes(CHD_CHANGE_TYPE type, Core_status& status) {
    if (type == Chd_client::CHD_MODEL_UPDATE) {
        install_model_update(status);  // model update (src/reload)
    } else if (change_queue_ == nullptr || !change_queue_->copied()) {
        install_prop_changes(status);
    } else {
        install_own_items(status);
    }
    Orvo_design_viewpoint* vpt = Chd_viewpoint_.get();
    if (vpt == nullptr)
        return;
    // Reattachment is housekeeping: whatever it reports stays out of the operation's status.
    Core_status copy(status);
    vpt->attempt_ba_reattachment(copy);
}

// A distributor that received another distributor's queue installs only its primitive and
// parameter edits. The object edits go through their cursors' design links, into the viewpoint
// of each object, and the distributor that queued them has installed them: applying them again
// would edit that viewpoint twice (a deletion would find its annotation gone and write it back,
// and cursors its revalidation replaced are stale). Its clients are still notified of every
// item. The install sees a queue that borrows the installable items; items it drops as invalid
// leave the full queue too.
void Chd_obj::install_own_items(Core_status& status) {
    Chd_change_list* full = change_queue_;
    // The object edits' cursors are marked as the originating distributor marks its own (its
    // revalidation may be over already, or still to come), so that the clients here are not
    // post-notified through cursors that went stale.
    chd_mark_invalid_items(*full);
    Chd_change_list own;
    own.set_ba_mgr_id(full->ba_mgr_id());
    own.set_prim_or_param(full->prim_or_param());
    own.set_clear_ba(full->clear_ba());
    own.set_history_mark(full->history_mark());
    std::vector<Chd_change_item*> borrowed;
    borrowed.reserve(static_cast<std::size_t>(full->nitems()));
    Core_slist_scanner scan(full);
    while (scan.next()) {
        auto* item = static_cast<Chd_change_item*>(scan.curr());
        if (is_object_edit(*item))
            continue;
        borrowed.push_back(item);
        own.add(item);
    }
    if (own.nitems() == 0 && !own.clear_ba()) {
        changes_prepared_ = false;  // what the install would have done
        chd_remove_invalid_items(*full);
        return;
    }
    change_queue_ = &own;
    install_prop_changes(status);
    change_queue_ = full;
    drop_removed_items(*full, borrowed, own);
    own.Core_slist::clear();  // the items belong to the full queue
    // As after the originating install: a failed install removes nothing.
    if (!status.holds_error())
        chd_remove_invalid_items(*full);
}

// ---------------------------------------------------------------------------------------------
// The property-change passes.

void Chd_obj::perform_verification(Core_status& status) {
    Chd_change_list const* queue = change_queue_;
    if (chd_refuse_empty_queue(queue, status))
        return;
    if (chd_no_clients_to_verify(verify_list_))
        return;
    auto body = [this, queue](Chd_client& client, Chd_client_walk& walk, Core_status& st) {
        for (Core_list_envelope const* env = queue->head_envelope(); env != nullptr;
             env = env->next) {
            Chd_change_item const* item = item_of(env->item);
            bool const ok =
                client.verify(item->design_cursor(), item->old_prop(), item->new_prop(),
                              item->point(), item->change_type(), item->conn_change(), st);
            if (queue_gone(*this, walk, queue, st))
                return Chd_body_result::STOPPED;
            if (!ok) {
                if (st.holds_error())
                    return Chd_body_result::STOPPED;
                st.push(CHD_CHANGE_REJECTED, item->old_prop().get_prop_name().str(),
                        walk.client_name());
                return Chd_body_result::REJECTED;
            }
            if (walk.current_left())  // the distributor was found live just now
                return Chd_body_result::NEXT;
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
                Orvo_prop marker = Orvo_prop::make_null(Orvo_prop_name(CHD_CLEAR_BA_MARKER));
                queue->append_change(vpt->root_design_cursor(), marker, marker, false,
                                     Chd_client::CHD_ADD_PROP, true, false, m);
            }
        }
        bool root_changed = false;
        Core_slist_scanner scan(queue);
        while (scan.next()) {
            Chd_change_item const* item = item_of(scan.curr());
            if (!item->conn_change())
                continue;
            Orvo_design_cursor const& dc = item->design_cursor();
            if (item->change_type() >= Chd_client::CHD_ADD_PRIM_PROP) {
                vpt->object_change_list().add_root();
                root_changed = true;
            } else if (dc.is_valid() && dc.is_compact() && dc.position_flags() == 0 &&
                       dc.link()->viewpoint() == vpt) {
                vpt->object_change_list().add(dc);
            }
        }
        // A changed root rebuilds every position of every viewpoint taking part, so every
        // object edit would lose its cursor and be dropped, and a change that was made would
        // end with an empty queue in post-notification: the object edits are kept and find
        // their objects again by path.
        if (root_changed) {
            Core_slist_scanner keep(queue);
            while (keep.next()) {
                auto* item = static_cast<Chd_change_item*>(keep.curr());
                if (is_object_edit(*item))
                    item->keep_across_rebuild();
            }
        }
        vpt->prepare_for_validity_checks();
    }
    changes_prepared_ = true;
    build_root_of_chgs_list();
}

void Chd_obj::perform_prenotification(int priority, Core_status& status) {
    Chd_change_list const* queue = change_queue_;
    if (chd_refuse_empty_queue(queue, status))
        return;
    if (!changes_prepared_)
        prepare_prop_changes();
    Chd_notify_list* list = pre_priority_list(priority);
    if (chd_no_one_to_walk(list))
        return;
    notify_list<&Chd_client::pre_notify>(*this, list, PRENOTIFY_PASS, queue, status);
}

void Chd_obj::perform_postnotification(int priority, Core_status& status) {
    // Every install is over: edits kept across a rebuild of the whole tree take the cursors
    // of their objects now (the first pass does it; later ones find them valid).
    if (change_queue_ != nullptr && change_queue_->prim_or_param())
        chd_relocate_kept_items(*change_queue_);
    Chd_change_list const* queue = change_queue_;
    if (chd_refuse_empty_queue(queue, status))
        return;
    Chd_notify_list* list = post_priority_list(priority);
    if (chd_no_one_to_walk(list))
        return;
    notify_list<&Chd_client::post_notify>(*this, list, POSTNOTIFY_PASS, queue, status);
}
