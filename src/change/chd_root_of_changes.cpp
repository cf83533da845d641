// The root-of-changes table: building it at the first pre-notification of an operation and
// releasing it when a change queue is flushed.
#include "chd/chd_change.h"
#include "chd/chd_obj.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

void Chd_obj::build_root_of_chgs_list() {
    if (root_of_changes_heap_ == nullptr)
        root_of_changes_heap_ = new (chd__misc_heap) Core_cheap;
    if (root_of_changes_lst_p_ == nullptr)
        root_of_changes_lst_p_ = new (chd__misc_heap) Core_strtable(131, hash_str1);
    Orvo_design_viewpoint* vpt = Chd_viewpoint_.get();
    if (vpt == nullptr)
        return;
    // One buffer for every path: it holds 256 characters without heap memory.
    Core_sbuf path(chd__misc_heap);
    for (long i = 0; i < vpt->changed_object_count(); ++i) {
        Orvo_design_cursor cursor = vpt->changed_object(i);
        path.clear();
        cursor.pathname(path, false);
        char* key = Core_sutil::copy(root_of_changes_heap_, path.rstr());
        if (key == nullptr)
            key = Core_sutil::copy(root_of_changes_heap_, Core_rstr(""));
        root_of_changes_lst_p_->insert(key, cursor.release(), nullptr);
    }
}

void Chd_obj::clear_root_of_chgs_list() {
    // A plain property edit lists no changed object, so the table and the list are usually
    // empty: nothing to walk or clear then.
    if (root_of_changes_lst_p_ != nullptr && root_of_changes_lst_p_->count() != 0) {
        // Each value is a cursor handle (Orvo_design_cursor::release); taking it back into a
        // cursor that goes out of scope releases the table's count.
        Core_hashscan scan(root_of_changes_lst_p_);
        while (scan.next()) {
            Orvo_design_cursor released(scan.value());
        }
        root_of_changes_lst_p_->clear();
    }
    if (root_of_changes_heap_ != nullptr)
        root_of_changes_heap_->clear();
    Orvo_design_viewpoint* vpt = Chd_viewpoint_.get();
    if (vpt != nullptr && !vpt->object_change_list().empty())
        vpt->object_change_list().clear(true);
}
