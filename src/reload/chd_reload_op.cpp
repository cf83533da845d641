// The client calls of a reload operation: opening it, naming what to reload, and closing it,
// which runs the model update through the master.

#include "../framework/chd_operation.h"
#include "../status/chd_timing.h"
#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_reload.h"
#include "chd_reload_internal.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

namespace {

void print_line(char const* text) {
    core_out() << text;
    core_out().flush();
}

bool timing(Chd_obj const* obj) {
    return obj != nullptr && obj->timing_enabled() && Chd_clock__p != nullptr;
}

}  // namespace

void Chd_client::begin_reload(Core_status& status) {
    Chd_obj* obj = chd_open_operation(status, true);
    if (obj == nullptr)
        return;
    if (obj->partial_reload_queue_ != nullptr) {
        obj->flush_partial_reload_queue();
        status.push(CHD_RELOAD_ALREADY_OPEN, NULL_STRING);
        return;
    }
    Orvo_design_viewpoint* vpt = obj->Chd_viewpoint().get();
    if (vpt != nullptr && vpt->changed_object_count() > 0)
        status.push(CHD_RELOAD_WITH_PENDING, vpt->changed_object_count());
    // A cursor list left by a refused second begin_reload belongs to no operation any more.
    obj->flush_partial_dc_queue();
    obj->initialize_partial_reload_queue();
    obj->initialize_partial_dc_queue();
    if (!obj->current_owner_of_vpt()) {
        // The lock judges its outcome by the status it is given: the warning above must not
        // read as a failed lock.
        Core_status lock;
        obj->lock_vpt(lock);
        if (lock.holds_error())
            status.push(lock);
    }
    if (timing(obj)) {
        Chd_clock__p->reset();
        Chd_clock__p->start_timer();
        print_line("# Note: Start Timing RELOAD OPERATION (in seconds): \n");
    }
}

void Chd_client::reload_model(Core_status& status, CHD_RELOAD_OPTION option,
                              Orvo_design_cursor const& cursor,
                              Orvo_valid_model__Ref const& model) {
    if (Chd_operation::refuse_nested(status))
        return;
    Chd_obj* obj = Chd_obj__p;
    if (obj == nullptr || obj->partial_reload_queue_ == nullptr) {
        status.push(CHD_NO_RELOAD_OPEN, NULL_STRING);
        return;
    }
    obj->partial_reload_queue_->reload_option = static_cast<int32_t>(option);
    switch (option) {
        case CHD_RELOAD_MODEL:
            obj->add_to_partial_reload_queue(model);
            break;
        case CHD_RELOAD_INSTANCE:
            if (model.null()) {
                obj->add_to_partial_dc_queue(cursor);
            } else {
                obj->add_to_partial_reload_queue(model);
            }
            break;
        default:
            break;
    }
}

void Chd_client::queue_model_for_update(Orvo_valid_model__Ref const& model, Core_status& status) {
    if (Chd_obj__p != nullptr)
        Chd_obj__p->queue_model_for_update(model, status);
}

void Chd_client::end_reload(Core_status& status) {
    if (Chd_operation::refuse_nested(status))
        return;
    Chd_obj* obj = Chd_obj__p;
    if (obj == nullptr ||
        (obj->partial_reload_queue_ == nullptr && obj->partial_dc_queue_ == nullptr)) {
        status.push(CHD_NO_RELOAD_OPEN, NULL_STRING);
        return;
    }
    if (obj->partial_reload_queue_ == nullptr) {
        // A refused second begin_reload dropped the operation's models: the operation is not
        // open any more, and its cursor list alone is no request.
        obj->flush_partial_dc_queue();
        status.push(CHD_NO_RELOAD_OPEN, NULL_STRING);
        return;
    }
    Chd_ba_orphan_count orphans(obj->Chd_viewpoint());
    if (obj->ipc_ == nullptr) {
        // Without its link the distributor cannot reach the master: the operation ends here.
        status.push(CHD_FAILED, NULL_STRING);
    } else {
        obj->ipc_->inform_master_of_reload(obj->partial_reload_queue_, obj->partial_dc_queue_,
                                           status);
    }
    orphans.report(status);
    if (Chd_obj::is_live(obj)) {
        obj->flush_partial_reload_queue();
        obj->flush_partial_dc_queue();
    }
    // The callbacks may have left the current pointer on a destroyed distributor.
    if (chd_timing_on()) {
        core_out() << "#  TOTAL Cpu Time :   " << Chd_clock__p->get_cum_time() << "\n";
        core_out().flush();
        print_line("#  Note: Finished RELOAD OPERATION \n");
    }
}
