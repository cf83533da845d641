// The root-of-changes table: releasing it when a change queue is flushed.
#include "chd/chd_change.h"
#include "chd/chd_obj.h"
#include "core/core.h"
#include "orvo/orvo.h"

void Chd_obj::clear_root_of_chgs_list() {
    if (root_of_changes_lst_p_ != nullptr) {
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
    if (vpt != nullptr)
        vpt->object_change_list().clear(true);
}
