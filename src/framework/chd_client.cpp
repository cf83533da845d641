// The client base class: registration and the default callbacks.
#include "chd/chd_client.h"

#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd_live_chain.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

Core_rstr const Chd_client::NULL_STRING;

Chd_client::Chd_client(int pre, int post, Core_rstr const& name)
    : pre_priority_(pre),
      post_priority_(post),
      name_(Core_sutil::copy(chd__misc_heap, name)),
      registered_with_p_(Chd_obj__p) {
    if (registered_with_p_ == nullptr) {
        core_out() << "CHD: client \"" << Core_rstr(name_)
                   << "\" built without a distributor; it is not registered\n";
        core_out().flush();
        return;
    }
    registered_with_p_->register_client(this, pre, post);
}

Chd_client::~Chd_client() {
    ++chd_client_destroyed;
    Chd_obj* current = Chd_obj__p;
    // A client outliving a switch of the current distributor must not stay listed in the one
    // it joined: that distributor would later call a destroyed client.
    if (registered_with_p_ != current && Chd_obj::is_live(registered_with_p_)) {
        registered_with_p_->unregister_client(this, pre_priority_, post_priority_);
        forget_in(registered_with_p_);
    }
    if (current != nullptr) {
        current->unregister_client(this, pre_priority_, post_priority_);
        forget_in(current);
    }
    // Entries left by registrations the tool made itself: rare, so a sweep of every list.
    if (registrations_ > 0)
        Chd_obj::forget_client_everywhere(this);
    // Whatever lists still hold it (lists a tool keeps itself): none may call it any more.
    Chd_notify_list::forget_client(this);
    qel_delete(name_);
}

// A client destroyed while still a model owner or on the verify-prim list (its tool forgot
// unregister_model_owner or unregister_verify_prim) would be called after its death.
void Chd_client::forget_in(Chd_obj* obj) {
    if (obj->verify_prim_list_ != nullptr) {
        while (obj->verify_prim_list_->remove_client(this)) {
        }
    }
    if (obj->model_owner_list_ != nullptr) {
        while (obj->model_owner_list_->remove_item(this)) {
        }
    }
}

void Chd_client::begin_notify(CHD_NOTIFY_TYPE, CHD_CHANGE_TYPE, Core_status&) {}

void Chd_client::end_notify(CHD_NOTIFY_TYPE, CHD_CHANGE_TYPE, Core_status&) {}

void Chd_client::pre_notify(Orvo_design_cursor const&, Orvo_prop const&, Orvo_prop const&, bool,
                            CHD_CHANGE_TYPE, bool, Core_status&) {}

void Chd_client::post_notify(Orvo_design_cursor const&, Orvo_prop const&, Orvo_prop const&, bool,
                             CHD_CHANGE_TYPE, bool, Core_status&) {}

bool Chd_client::verify(Orvo_design_cursor const&, Orvo_prop const&, Orvo_prop const&, bool,
                        CHD_CHANGE_TYPE, bool, Core_status&) {
    return true;
}

void Chd_client::pre_notify_reload(Orvo_design_cursor const&, Core_status&) {}

void Chd_client::post_notify_reload(Orvo_design_cursor const&, Core_status&) {}

bool Chd_client::verify_reload(Orvo_valid_model__Ref const&, Core_status&) {
    return true;
}

namespace {

// Marks or clears model as an active reference of obj's viewpoint (none: nothing to mark). The
// outcome is the viewpoint's affair; the callers have no status to report it in.
void set_active_reference(Chd_obj const& obj, Orvo_model__Ref& model, bool active) {
    Orvo_design_viewpoint__Ref const& vpt = obj.Chd_viewpoint();
    if (vpt.null())
        return;
    Core_status local;
    vpt->active_reference(model, local, active);
}

}  // namespace

void Chd_client::register_model_owner(Orvo_model__Ref& model) {
    Chd_obj* obj = Chd_obj__p;
    if (obj == nullptr)
        return;
    obj->model_owner_list_->add(this);
    set_active_reference(*obj, model, true);
}

void Chd_client::unregister_model_owner(Orvo_model__Ref& model) {
    Chd_obj* obj = Chd_obj__p;
    if (obj == nullptr)
        return;
    obj->model_owner_list_->remove_item(this);
    set_active_reference(*obj, model, false);
}

void Chd_client::model_owner_update() {}

bool Chd_client::model_owner_update_needed() {
    return false;
}

namespace {

// The null model reference the model-owner defaults answer; never destroyed, so it stays valid
// for callers holding it during process exit.
Orvo_model__Ref const& null_model_ref() {
    static Orvo_model__Ref const* none = new Orvo_model__Ref;
    return *none;
}

}  // namespace

Orvo_model__Ref const& Chd_client::model_owner_ref() {
    return null_model_ref();
}

Orvo_model__Ref const& Chd_client::model_owner_child_ref() {
    return null_model_ref();
}

void Chd_client::pre_notify_save_vpt(bool, Core_status&) {}

void Chd_client::post_notify_save_vpt(bool, Core_status&) {}

bool Chd_client::verify_save_vpt(bool, Core_status&) {
    return true;
}

void Chd_client::pre_notify_conn_ba(CHD_CHANGE_TYPE, Core_status&) {}

void Chd_client::post_notify_conn_ba(CHD_CHANGE_TYPE, Core_status&) {}

bool Chd_client::verify_conn_ba(CHD_CHANGE_TYPE, Core_status&) {
    return true;
}

void Chd_client::being_deleted(Trov_id const&) {}

void Chd_client::recover_from_notify_error(Core_status&) {}

bool Chd_client::model_used_by_primitive(Orvo_design_cursor const&, Orvo_valid_model__Ref const&,
                                         Core_status&) {
    return false;
}

void Chd_client::verify_prim_model_update(Orvo_design_cursor const&, Core_status&) {}

void Chd_client::verify_implied_part_update(Orvo_design_cursor const&, Core_status&) {}

bool Chd_client::conn_exists_in_change_notification() const {
    return Chd_obj__p != nullptr && Chd_obj__p->conn_change_flag();
}

void Chd_client::notify_being_deleted(Trov_id const& id) {
    Chd_obj* obj = Chd_obj__p;
    if (obj == nullptr || obj->ipc() == nullptr)
        return;
    obj->ipc()->inform_master_of_deletion(id);
}
