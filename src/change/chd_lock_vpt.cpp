// Locking the viewpoint for edits, salvaging its file when the store reports it damaged.
#include "chd/chd_errmgr.h"
#include "chd/chd_obj.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/pelk/pelk.h"

namespace {

// A store that keeps reporting a damaged file after every successful salvage would otherwise
// make the retry recurse for ever; after this many salvage rounds the lock is given up.
int const MAX_SALVAGE_ROUNDS = 3;
int salvage_rounds = 0;  // rounds in progress on the current call stack

// The first store code that decides, reading the status from the newest message down.
uint32_t deciding_store_code(Core_status const& status) {
    for (Core_status_msg const* m = status.top(); m != nullptr; m = m->earlier()) {
        if (m->code() == PELK_DAMAGED || m->code() == PELK_LOCKED)
            return m->code();
    }
    return 0;
}

void salvage_and_relock(Chd_obj& obj, Core_status& status) {
    // The path is copied: replacing the top message below must not touch what it designates.
    Core_string path(obj.Chd_viewpoint()->do_pathname());
    status.set(CHD_VPT_FILE_DAMAGED, path);
    Core_status local;
    Pelk_do::salvage(path, Orvo_design_viewpoint__Pelk_type_rep, false, local, nullptr);
    if (local.holds_error()) {
        status.push(CHD_SALVAGE_FAILED, path);
        status.push(CHD_LOCK_FAILED, "");
        return;
    }
    status.push(CHD_VPT_SALVAGED, "");
    if (salvage_rounds >= MAX_SALVAGE_ROUNDS) {
        status.push(CHD_LOCK_FAILED, "");
        return;
    }
    ++salvage_rounds;
    obj.lock_vpt(local);
    --salvage_rounds;
    if (!local.holds_error())
        return;
    status.push(local);
    status.push(CHD_LOCK_FAILED, "");
}

}  // namespace

void Chd_obj::lock_vpt(Core_status& status) {
    Orvo_design_viewpoint* vpt = Chd_viewpoint_.get();
    if (vpt == nullptr) {
        // No viewpoint to lock: a lock failure like any other.
        status.push(CHD_LOCK_FAILED, "");
        return;
    }
    if (vpt->has_lock()) {
        current_owner_of_vpt_ = true;
        return;
    }
    Pelk_lock_ptr lock = vpt->lock(0, status, 0, 0);
    lock.release();
    if (!status.holds_error()) {
        current_owner_of_vpt_ = true;
        return;
    }
    uint32_t store_code = deciding_store_code(status);
    if (store_code == PELK_LOCKED) {
        status.push(CHD_VPT_LOCKED, "");
        return;
    }
    if (store_code != PELK_DAMAGED) {
        status.push(CHD_LOCK_FAILED, "");
        return;
    }
    salvage_and_relock(*this, status);
}
