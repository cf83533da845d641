// The reload queues of a distributor: creating, filling, copying and releasing them.
#include "../framework/chd_operation.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_reload.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

void Chd_model_dc_list::append_dc(Orvo_design_cursor const& cursor) {
    append(cursor);
    if (Chd_obj__p != nullptr)
        Chd_obj__p->set_conn_change_flag(true);
}

namespace {

// Pending object changes would be lost under a model update's own: copies are refused.
bool refuse_pending(Chd_obj const& obj, Core_status& status) {
    Orvo_design_viewpoint* vpt = obj.Chd_viewpoint().get();
    if (vpt == nullptr || vpt->changed_object_count() == 0)
        return false;
    status.push(CHD_OBJECT_CHANGES_PENDING, vpt->changed_object_count());
    return true;
}

// A reference list that can live on the library heap (the object store's list has no heap
// operators of its own); deleted through Ref_blist*, whose destructor is virtual.
class Chd_ref_queue : public Ref_blist {
  public:
    CORE_HEAP_OPERATORS
};

}  // namespace

void Chd_obj::initialize_reload_queue() {
    reload_queue_ = new (chd__misc_heap) Chd_reload_list;
    reload_queue_->reload_option = Chd_client::CHD_RELOAD_ALL;
    unchanged_model_queue_ = new (chd__misc_heap) Chd_ref_queue;
    dc_update_queue_ = new (chd__misc_heap) Chd_change_dc_list;
    dc_update_queue_->dc_count = 0;
    model_dc_queue_ = new (chd__misc_heap) Chd_model_dc_list;
    part_reload_queue_ = new (chd__misc_heap) Chd_reload_list;
    part_reload_queue_->reload_option = Chd_client::CHD_RELOAD_ALL;
    unchanged_part_queue_ = new (chd__misc_heap) Chd_ref_queue;
}

void Chd_obj::initialize_partial_reload_queue() {
    partial_reload_queue_ = new (chd__misc_heap) Chd_reload_list;
    partial_reload_queue_->reload_option = Chd_client::CHD_RELOAD_ALL;
}

void Chd_obj::initialize_partial_dc_queue() {
    partial_dc_queue_ = new (chd__misc_heap) Chd_partial_dc_list;
}

void Chd_obj::add_to_partial_reload_queue(Orvo_valid_model__Ref const& model) {
    if (partial_reload_queue_ != nullptr)
        partial_reload_queue_->append(model);
}

void Chd_obj::add_to_partial_dc_queue(Orvo_design_cursor const& cursor) {
    if (partial_dc_queue_ != nullptr)
        partial_dc_queue_->append_dc(cursor);
}

void Chd_obj::queue_model_for_update(Orvo_valid_model__Ref const& model, Core_status&) {
    if (partial_reload_queue_ == nullptr)
        return;
    Pelk_idable__Ref const ref(model);
    if (partial_reload_queue_->index_of(ref) != -1)
        return;
    partial_reload_queue_->append(ref);
}

void Chd_obj::cache_models(Chd_reload_list const* models, Chd_reload_list const* parts,
                           Core_status& status) {
    if (refuse_pending(*this, status))
        return;
    // A slave that still holds queues of an update that was never released gets fresh ones.
    if (reload_queue_ != nullptr || part_reload_queue_ != nullptr)
        flush_reload_queue();
    initialize_reload_queue();
    if (models != nullptr) {
        for (Pelk_idable__Ref const& m : *models) reload_queue_->append(m);
    }
    if (parts != nullptr) {
        for (Pelk_idable__Ref const& p : *parts) part_reload_queue_->append(p);
    }
}

void Chd_obj::cache_design_cursors(Chd_partial_dc_list const* dcs, Core_status& status) {
    if (refuse_pending(*this, status))
        return;
    if (dc_update_queue_ == nullptr)
        return;  // cache_models was refused or never came: there is no model to pair with
    auto* list = new Chd_model_dc_list;
    dc_update_queue_->add(list);
    if (dcs == nullptr)
        return;
    for (long i = 0; i < dcs->count(); ++i) {
        list->append_dc((*dcs)[i]);
        ++dc_update_queue_->dc_count;
    }
}

void Chd_obj::flush_partial_reload_queue() {
    delete partial_reload_queue_;
    partial_reload_queue_ = nullptr;
}

void Chd_obj::flush_partial_dc_queue() {
    delete partial_dc_queue_;
    partial_dc_queue_ = nullptr;
}

void Chd_obj::flush_reload_queue() {
    free_reload_queues();
    clear_root_of_chgs_list();
}

void Chd_obj::free_reload_queues() {
    // Cursor lists are freed whenever dc_update_queue exists: a queue set that lost its
    // reload_queue must not keep them.
    if (dc_update_queue_ != nullptr) {
        for (long i = 0; i < dc_update_queue_->count(); ++i) delete dc_update_queue_->model_list(i);
        dc_update_queue_->clear();
    }
    if (reload_queue_ != nullptr) {
        delete reload_queue_;
        reload_queue_ = nullptr;
        delete unchanged_model_queue_;
        unchanged_model_queue_ = nullptr;
        delete dc_update_queue_;
        dc_update_queue_ = nullptr;
        delete model_dc_queue_;
        model_dc_queue_ = nullptr;
        conn_change_flag_ = false;
    }
    if (part_reload_queue_ != nullptr) {
        delete part_reload_queue_;
        part_reload_queue_ = nullptr;
        delete unchanged_part_queue_;
        unchanged_part_queue_ = nullptr;
        conn_change_flag_ = false;
    }
}

// --- Master forwarders to the current distributor.

void Chd_master::initialize_reload_queue() {
    if (Chd_obj__p != nullptr)
        Chd_obj__p->initialize_reload_queue();
}

void Chd_master::flush_reload_queue() {
    if (Chd_obj__p != nullptr)
        Chd_obj__p->flush_reload_queue();
}

void Chd_master::queue_dc_for_model_update(Orvo_design_cursor const& cursor, int index) {
    Chd_obj* obj = Chd_obj__p;
    if (obj == nullptr || obj->dc_update_queue() == nullptr)
        return;
    Chd_model_dc_list* list = obj->dc_update_queue()->model_list(index);
    if (list == nullptr)
        return;  // no such entry: nothing to file under
    list->append_dc(cursor);
    ++obj->dc_update_queue()->dc_count;
}

void Chd_client::flush_reload_queue() {
    // From a callback of a model update: the update walks its queues and releases them when it
    // ends.
    if (chd_leave_queue_to_operation(Chd_operation::RELOAD_QUEUES))
        return;
    Chd_obj* obj = Chd_obj__p;
    if (obj == nullptr)
        return;
    // A change or a connect walks the root-of-changes table: it keeps it.
    if (Chd_operation::running_stands_on(Chd_operation::SHARED_STATE)) {
        obj->free_reload_queues();
    } else {
        obj->flush_reload_queue();
    }
}
