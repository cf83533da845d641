// The slave link: construction, registration and the operations whose targets are built.

#include "chd/chd_errmgr.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_reload.h"
#include "../change/chd_change_util.h"
#include "chd_operation.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

Chd_ipc::Chd_ipc(Chd_obj const* obj, Core_rstr const& name, bool skip_shipping, bool register_now)
    : name_(Core_sutil::copy(Core_heap::misc_heap(), name)) {
    chd_obj_ = obj;
    // A distributor that no longer exists is not touched; the link then reaches nobody.
    if (Chd_obj::is_live(obj))
        const_cast<Chd_obj*>(obj)->register_ipc(this);
    if (register_now)
        register_slave_with_master(skip_shipping);
    change_queue_open_ = false;
    verify_prim_registered_ = false;
    collecting_status_ = false;
}

Chd_ipc::~Chd_ipc() {
    // A running operation that reaches this link's distributor is cut short.
    Chd_operation::link_destroyed(this);
    if (Chd_master_obj__p != nullptr)
        Chd_master_obj__p->unregister_slave_ipc(this);
    // A link registered twice, or listed by a copy of the master or by a master a newer one
    // replaced, would otherwise stay behind as a freed entry.
    Chd_master::forget_link(this);
    // A tool that deletes the link itself must not leave its distributor holding it.
    Chd_obj* obj = slave();
    if (obj != nullptr && obj->ipc() == this)
        obj->register_ipc(nullptr);
    qel_delete(name_);
}

Chd_obj* Chd_ipc::slave() const {
    // Every phase of every operation asks: a distributor found live stays so until some
    // distributor is destroyed, so the chain is searched again only after that.
    if (slave_live_ && slave_checked_destroyed_ == chd_obj_destroyed)
        return const_cast<Chd_obj*>(chd_obj_);
    slave_live_ = Chd_obj::is_live(chd_obj_);
    slave_checked_destroyed_ = chd_obj_destroyed;
    return slave_live_ ? const_cast<Chd_obj*>(chd_obj_) : nullptr;
}

void Chd_ipc::register_slave_with_master(bool skip_shipping) {
    skip_reload_shipping_ = skip_shipping;
    if (Chd_master_obj__p == nullptr) {
        core_out() << "CHD: link \"" << name() << "\" cannot register: there is no master\n";
        core_out().flush();
        return;
    }
    Chd_master_obj__p->register_slave_ipc(this);
}

void Chd_ipc::unregister_slave_from_master() {
    if (Chd_master_obj__p == nullptr)
        return;
    Chd_master_obj__p->unregister_slave_ipc(this);
}

void Chd_ipc::inform_master_of_deletion(Trov_id const& id) {
    if (Chd_master_obj__p == nullptr)
        return;
    Chd_master_obj__p->distribute_deletion(id);
}

void Chd_ipc::inform_slave_of_deletion(Trov_id const& id) {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return;
    obj->distribute_deletion(id);
}

void Chd_ipc::inform_slave_disconnect_status_queue() {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return;
    obj->disconnect_status_queue();
}

// --- Property change and error recovery: the master's distribute_changes and the slave's
// cache_changes, phase dispatchers, flush and perform_error_recovery.

void Chd_ipc::inform_master_of_changes(Chd_change_list const* changes, Core_status& status) {
    if (Chd_master_obj__p == nullptr) {
        // Without a master the edits reach no distributor: the operation failed.
        status.push(CHD_FAILED, "");
        return;
    }
    chd_forget_param_refusals();
    Chd_operation::Announce origin(this);
    Chd_master_obj__p->distribute_changes(changes, status);
    // Also for a change that came from another process: its caller hears of them there.
    chd_report_param_refusals(status);
}

void Chd_ipc::inform_slave_of_changes(Chd_change_list const* changes, Core_status& status) {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return;
    obj->cache_changes(changes, status);
}

void Chd_ipc::inform_slave_of_verify(CHD_CHANGE_TYPE change, Core_status& status) {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return;
    obj->verify_changes(change, status);
}

void Chd_ipc::inform_slave_of_prenotify(CHD_CHANGE_TYPE change, int priority, Core_status& status) {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return;
    obj->prenotify_changes(change, priority, status);
}

void Chd_ipc::inform_slave_of_postnotify(CHD_CHANGE_TYPE change, int priority,
                                         Core_status& status) {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return;
    obj->postnotify_changes(change, priority, status);
}

void Chd_ipc::inform_slave_to_install_change(CHD_CHANGE_TYPE change, Core_status& status) {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return;
    obj->install_changes(change, status);
}

void Chd_ipc::inform_slave_to_flush_change_queue(Core_status&) {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return;
    // Only the install clears the preparation; an operation that stopped before it must not
    // leave the next one believing its viewpoint prepared. A change the tool has open here and
    // the operation did not use stays open.
    obj->release_operation_change_queue();
}

void Chd_ipc::inform_slave_error_recovery(Core_status& status) {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return;
    obj->perform_error_recovery(status);
}

// --- Model reload: the master's distribute_reload and the slave's reload steps (slots 10 to
// 17).

void Chd_ipc::inform_master_of_reload(Chd_reload_list const* models,
                                      Chd_partial_dc_list const* cursors, Core_status& status) {
    if (Chd_master_obj__p == nullptr)
        return;
    Chd_master_obj__p->distribute_reload(models, cursors, status);
}

Chd_reload_list* Chd_ipc::slave_to_verify_prim_update(Orvo_design_cursor const& dc,
                                                      Core_status& status) {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return nullptr;
    return obj->verify_prim_update_with_clients(dc, status);
}

Chd_reload_list* Chd_ipc::slave_to_verify_implied_part_update(Orvo_design_cursor const& dc,
                                                              Core_status& status) {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return nullptr;
    return obj->verify_implied_part_update_with_clients(dc, status);
}

Chd_reload_list* Chd_ipc::slave_to_verify_model_used_by_primitive(
    Orvo_design_cursor const& dc, Orvo_valid_model__Ref const& model, Core_status& status) {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return nullptr;
    return obj->verify_model_used_by_primitive(dc, model, status);
}

void Chd_ipc::ship_models_to_slave_cd(Chd_reload_list const* models, Chd_reload_list const* parts,
                                      Core_status& status) {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return;
    obj->cache_models(models, parts, status);
}

void Chd_ipc::ship_dc_to_slave_cd(Chd_partial_dc_list const* cursors, Core_status& status) {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return;
    obj->cache_design_cursors(cursors, status);
}

Chd_reload_list* Chd_ipc::set_aside_open_reload() {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return nullptr;
    Chd_reload_list* own = obj->partial_reload_queue_;
    obj->partial_reload_queue_ = nullptr;
    return own;
}

void Chd_ipc::drop_answer_and_restore(Chd_reload_list* own) {
    Chd_obj* obj = slave();
    if (obj == nullptr) {
        delete own;  // the distributor went during the pass: the list has no owner left
        return;
    }
    obj->flush_partial_reload_queue();
    obj->partial_reload_queue_ = own;
}

Chd_reload_list* Chd_ipc::inform_slave_of_verify_reload(Core_status& status) {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return nullptr;
    return obj->verify_reload(status);
}

void Chd_ipc::inform_slave_to_flush_reload_queue(Core_status&) {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return;
    obj->flush_reload_queue();
    // As for a change: an update that stopped before its install must not leave the next
    // operation believing the viewpoint prepared.
    obj->changes_prepared_ = false;
}

// --- Status queues, save and back annotation: the master's distribute_clear_status,
// distribute_disconnect_status, collect_slave_status_queue, distribute_save_vpt and
// distribute_conn_ba, and the slave's queue and save/connect passes.

void Chd_ipc::inform_master_of_save_vpt(bool flag, Core_status& status) {
    if (Chd_master_obj__p == nullptr) {
        // Without a master nothing is verified or written: the save failed.
        status.push(CHD_FAILED, "");
        return;
    }
    Chd_master_obj__p->distribute_save_vpt(flag, status);
}

void Chd_ipc::inform_slave_of_verify_save_vpt(bool flag, Core_status& status) {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return;
    obj->verify_save(flag, status);
}

void Chd_ipc::inform_slave_of_prenotify_save(bool flag, int priority, Core_status& status) {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return;
    obj->prenotify_save(flag, priority, status);
}

void Chd_ipc::inform_slave_of_postnotify_save(bool flag, int priority, Core_status& status) {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return;
    obj->postnotify_save(flag, priority, status);
}

void Chd_ipc::inform_master_of_conn_ba(CHD_CHANGE_TYPE change, Orvo_ba_mgr__Ref const& ba,
                                       Core_status& status, bool flag, long index) {
    if (Chd_master_obj__p == nullptr) {
        // Without a master nothing is connected or disconnected: the operation failed.
        status.push(CHD_FAILED, "");
        return;
    }
    Chd_master_obj__p->distribute_conn_ba(change, ba, status, flag, index);
}

void Chd_ipc::inform_slave_to_install_connect(CHD_CHANGE_TYPE change, Orvo_ba_mgr__Ref const& ba,
                                              Core_status& status, bool flag, long index) {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return;
    Orvo_ba_mgr__Ref own(ba);
    obj->install_connect_ba(change, own, status, flag, index);
}

void Chd_ipc::inform_master_clear_status_queue() {
    if (Chd_master_obj__p == nullptr)
        return;
    Chd_master_obj__p->distribute_clear_status();
}

void Chd_ipc::inform_slave_clear_status_queue() {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return;
    obj->clear_status_queue();
}

void Chd_ipc::inform_master_disconnect_status_queue() {
    if (Chd_master_obj__p == nullptr)
        return;
    Chd_master_obj__p->distribute_disconnect_status();
}

Chd_status_list* Chd_ipc::get_status_queue_from_master() {
    if (Chd_master_obj__p == nullptr)
        return nullptr;
    collecting_status_ = true;
    Chd_status_list* result = Chd_master_obj__p->collect_slave_status_queue();
    collecting_status_ = false;
    return result;
}

Chd_status_list* Chd_ipc::get_status_queue_from_slave() {
    Chd_obj* obj = slave();
    if (obj == nullptr)
        return nullptr;
    return obj->pass_status_queue_to_master();
}
// --- end of status queues, save and back annotation
