// Pieces shared by the change sources (see chd_change_util.h).
#include "chd_change_util.h"

#include "chd/chd_errmgr.h"

char const* const CHD_CLEAR_BA_MARKER = "cd__clear_ba";

// Scans in list order and stops at the first match; check_object_edit relies on a hit to accept a
// CHD_DELETE_PROP that get_unevaluated_prop did not find.
Orvo_prop const* chd_find_named_prop(Orvo_prop_list const* list, Core_rstr const& name) {
    if (list == nullptr)
        return nullptr;
    Orvo_property_scnr scanner(list);
    while (Orvo_prop const* p = scanner.next()) {
        if (chd_rstr_equal(p->get_prop_name().text(), name))
            return p;
    }
    return nullptr;
}

void chd_push_empty_queue(Core_status& status) {
    // The specific code goes in before the generic failure, the order usable_cursor also keeps.
    status.push(CHD_EMPTY_CHANGE_QUEUE, "");
    status.push(CHD_FAILED, "");
}
