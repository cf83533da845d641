// The change distributor: construction, destruction, registration and accessors.
#include "chd/chd_obj.h"

#include <cstdlib>

#include "chd/chd_change.h"
#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_history.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd_live_chain.h"
#include "chd_operation.h"
#include "../status/chd_trace_hooks.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

Chd_obj* Chd_obj__p = nullptr;
Core_cpu_clock* Chd_clock__p = nullptr;
Core_heap* chd__misc_heap = nullptr;
Chd_errmgr* Chd_obj::d_chd_error_mgr_p = nullptr;
int const Chd_obj::MAX_PRIORITIES;
int const Chd_obj::PRIORITY_SLOTS;
unsigned long chd_obj_destroyed = 0;
unsigned long chd_client_destroyed = 0;
unsigned long chd_walk_epoch = 0;
unsigned long chd_timers_enabled = 0;

namespace {

// Head of the chain of live distributors, newest first.
Chd_obj* live_head = nullptr;

}  // namespace

Chd_obj::Chd_obj() : Chd_obj(Orvo_design_viewpoint__Ref()) {}

Chd_obj::Chd_obj(Orvo_design_viewpoint__Ref const& vpt) : Chd_viewpoint_(vpt) {
    // The queue pointers, status queue, root-of-changes table and back-annotation reference
    // start null through their member initialisers.
    open_message_registry();
    ensure_misc_heap();
    d_chd_error_mgr_p = new (chd__misc_heap) Chd_errmgr(Core_rstr(""));
    verify_list_ = new (chd__misc_heap) Chd_notify_list;
    verify_prim_list_ = new (chd__misc_heap) Chd_notify_list;
    Chd_obj__p = this;
    Chd_clock__p = new (chd__misc_heap) Core_cpu_clock;
    // Every entry, used or not, starts null, so no index can ever read an indeterminate list.
    for (int i = 0; i < PRIORITY_SLOTS; ++i) {
        pre_priority_list_[i] = nullptr;
        post_priority_list_[i] = nullptr;
    }
    conn_change_flag_ = false;
    current_owner_of_vpt_ = false;
    timing_enabled_ = false;
    changes_prepared_ = false;
    status_merged_flag_ = false;
    model_owner_list_ = new Core_slist;
    link_live();
}

Chd_obj::~Chd_obj() {
    // A running operation this distributor takes part in is cut short.
    Chd_operation::obj_destroyed(this);
    // The operations that open the queues also flush them, but a distributor can be destroyed
    // while one is open (by the tool, or by a callback): nobody else holds these queues then,
    // so they are freed here instead of being lost. Only the distributor's own queues go: the
    // viewpoint's object change list belongs to the viewpoint and to every distributor on it,
    // and another distributor's pending revalidation must survive this one. The status queue is
    // left alone: it may have been handed to someone else.
    delete change_queue_;
    change_queue_ = nullptr;
    delete held_change_queue_;
    held_change_queue_ = nullptr;
    delete history_;
    history_ = nullptr;
    free_reload_queues();
    flush_partial_reload_queue();
    flush_partial_dc_queue();
    for (int i = 0; i < PRIORITY_SLOTS; ++i) {
        delete pre_priority_list_[i];
        delete post_priority_list_[i];
        pre_priority_list_[i] = nullptr;
        post_priority_list_[i] = nullptr;
    }
    if (root_of_changes_lst_p_ != nullptr) {
        // A distributor destroyed in the middle of an operation still holds the table's cursor
        // handles; taking each back into a cursor that goes out of scope gives its count back.
        Core_hashscan scan(root_of_changes_lst_p_);
        while (scan.next()) Orvo_design_cursor released(scan.value());
        root_of_changes_lst_p_->clear();
        delete root_of_changes_lst_p_;
        root_of_changes_lst_p_ = nullptr;
    }
    delete root_of_changes_heap_;
    root_of_changes_heap_ = nullptr;
    delete verify_list_;
    delete verify_prim_list_;
    verify_list_ = nullptr;
    verify_prim_list_ = nullptr;
    status_queue_ = nullptr;
    change_queue_ = nullptr;
    partial_reload_queue_ = nullptr;
    partial_dc_queue_ = nullptr;
    reload_queue_ = nullptr;
    unchanged_model_queue_ = nullptr;
    dc_update_queue_ = nullptr;
    model_dc_queue_ = nullptr;
    if (ipc_ != nullptr) {
        Chd_ipc* link = ipc_;
        link->unregister_slave_from_master();
        ipc_ = nullptr;
        delete link;
    }
    delete model_owner_list_;
    model_owner_list_ = nullptr;
    ba_for_connect_.reset();
    Chd_viewpoint_.reset();
    unlink_live();
    if (Chd_obj__p == this)
        Chd_obj__p = nullptr;
}

void Chd_obj::open_message_registry() {
    Core_strrgy_file::set_pkg("vantor");
    Core_status status;
    Core_strrgy_stk* registry = Core_glb_strrgy_stk_ini::top_p;
    if (registry != nullptr)
        registry->push("cd", status);
    if (registry != nullptr && !status.holds_error())
        return;
    if (registry != nullptr)
        core_out() << registry->format(status, true).text();
    core_out() << "\n";
    core_out().flush();
    std::exit(4);
}

void Chd_obj::ensure_misc_heap() {
    if (chd__misc_heap != nullptr)
        return;
    // Built with the C++ allocator rather than the class operator, so that the process-wide
    // pointer designates the start of its block and leak checkers see the heap, and what it
    // keeps for the process (replaced clocks and error managers), as reachable.
    Core_cheap* heap = ::new Core_cheap;
    heap->name("Chd misc heap");
    chd__misc_heap = heap;
    // Once per process, like the heap: a tool that stops the trace keeps it stopped.
    chd_trace_start_from_environment();
}

void Chd_obj::register_client(Chd_client* client, int pre, int post) {
    if (client == nullptr) {
        core_out() << "CHD: a null client cannot be registered; ignored\n";
        core_out().flush();
        return;
    }
    add_to_phase(pre_priority_list_, pre, client, "pre-notification");
    add_to_phase(post_priority_list_, post, client, "post-notification");
    verify_list_->append_client(client);
    ++client->registrations_;
}

void Chd_obj::unregister_client(Chd_client* client, int pre, int post) {
    remove_from_phase(pre_priority_list_, pre, client);
    remove_from_phase(post_priority_list_, post, client);
    // Only an entry found proves client a registered (so live) client worth counting down.
    if (verify_list_ != nullptr && verify_list_->remove_client(client))
        --client->registrations_;
}

void Chd_obj::forget_client_everywhere(Chd_client const* client) {
    auto forget = [client](Chd_notify_list* list) {
        if (list == nullptr)
            return;
        while (list->remove_client(client)) {
        }
    };
    for (Chd_obj* obj = live_head; obj != nullptr; obj = obj->next_live_) {
        for (int i = 0; i < MAX_PRIORITIES; ++i) {
            forget(obj->pre_priority_list_[i]);
            forget(obj->post_priority_list_[i]);
        }
        forget(obj->verify_list_);
    }
}

void Chd_obj::add_to_phase(Chd_notify_list** lists, int priority, Chd_client* client,
                           char const* phase) {
    if (priority == 0)
        return;
    if (priority < 0 || priority >= MAX_PRIORITIES) {
        core_out() << "CHD: client \"" << client->name() << "\" has " << phase << " priority "
                   << priority << " outside 0 to " << MAX_PRIORITIES - 1
                   << "; it is left out of the " << phase << " lists\n";
        core_out().flush();
        return;
    }
    if (lists[priority] == nullptr)
        lists[priority] = new Chd_notify_list;
    lists[priority]->append_client(client);
}

void Chd_obj::remove_from_phase(Chd_notify_list** lists, int priority, Chd_client* client) {
    if (priority <= 0 || priority >= MAX_PRIORITIES)
        return;
    if (lists[priority] == nullptr)
        return;
    lists[priority]->remove_client(client);
}

void Chd_obj::register_vpt(Orvo_design_viewpoint__Ref const& vpt) {
    Chd_viewpoint_ = vpt;
}

void Chd_obj::register_ba_for_connect(Orvo_ba_mgr__Ref const& ba) {
    ba_for_connect_ = ba;
}

void Chd_obj::unregister_ba_for_connect() {
    ba_for_connect_.reset();
}

Chd_notify_list* Chd_obj::pre_priority_list(int i) const {
    if (i < 0 || i >= MAX_PRIORITIES)
        return nullptr;
    return pre_priority_list_[i];
}

Chd_notify_list* Chd_obj::post_priority_list(int i) const {
    if (i < 0 || i >= MAX_PRIORITIES)
        return nullptr;
    return post_priority_list_[i];
}

Chd_errmgr& Chd_obj::errmgr() const {
    return *d_chd_error_mgr_p;
}

void Chd_obj::report(Core_status const& status) const {
    if (d_chd_error_mgr_p == nullptr)
        return;
    d_chd_error_mgr_p->report(status);
}

bool Chd_obj::is_live(Chd_obj const* obj) {
    return chd_live_has<Chd_obj>(live_head, obj, &Chd_obj::next_live_);
}

Chd_obj const* Chd_obj::journal_keeper(Orvo_design_viewpoint const* vpt,
                                        Chd_obj const* preferred) {
    auto keeps = [vpt](Chd_obj const* obj) {
        return obj != nullptr && obj->journal_ && obj->Chd_viewpoint().get() == vpt;
    };
    if (is_live(preferred) && keeps(preferred))
        return preferred;
    for (Chd_obj const* obj = live_head; obj != nullptr; obj = obj->next_live_) {
        if (keeps(obj))
            return obj;
    }
    return nullptr;
}

void Chd_obj::keep_open_changes_across_rebuild(Orvo_design_viewpoint const* vpt, bool before) {
    for (Chd_obj* obj = live_head; obj != nullptr; obj = obj->next_live_) {
        Chd_change_list* queue = obj->own_change_queue();
        if (queue == nullptr || obj->Chd_viewpoint().get() != vpt)
            continue;
        Core_slist_scanner scan(queue);
        while (scan.next()) {
            auto* item = static_cast<Chd_change_item*>(scan.curr());
            if (before)
                item->keep_across_rebuild();  // edits without a valid cursor note nothing
            else
                item->relocate();
        }
    }
}

void Chd_obj::link_live() {
    chd_live_link(live_head, this, &Chd_obj::next_live_);
}

void Chd_obj::enable_timer() {
    if (!timing_enabled_)
        ++chd_timers_enabled;
    timing_enabled_ = true;
}

void Chd_obj::disable_timer() {
    if (timing_enabled_)
        --chd_timers_enabled;
    timing_enabled_ = false;
}

void Chd_obj::unlink_live() {
    disable_timer();  // a destroyed distributor times nothing
    chd_live_unlink(live_head, this, &Chd_obj::next_live_);
    ++chd_obj_destroyed;
    ++chd_walk_epoch;
}
