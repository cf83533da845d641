// Pieces shared by the change sources (see chd_change_util.h).
#include "chd_change_util.h"

#include "chd/chd_errmgr.h"

// Looks up properties by name text and keeps one shared list of refused parameter edits: a change
// empties it before informing the master, installs add to it, and the report then moves it into
// the caller's status.
char const* const CHD_CLEAR_BA_MARKER = "cd__clear_ba";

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
    status.push(CHD_EMPTY_CHANGE_QUEUE, "");
    status.push(CHD_FAILED, "");
}

namespace {

Core_status& param_refusals() {
    // Built at the first call and kept afterwards, so noting, reporting and forgetting all act on
    // the same list.
    static Core_status refusals;
    return refusals;
}

}  // namespace

void chd_note_param_refusal(Core_rstr const& name) {
    param_refusals().push(CHD_PARAM_EDIT_REFUSED, name);
}

void chd_report_param_refusals(Core_status& status) {
    Core_status& refusals = param_refusals();
    if (refusals.empty())
        return;
    // Copied before the reset, since refusals refers to the shared list itself. With A noted and B
    // in status, out holds A, then B on top.
    Core_status out(refusals);
    refusals.reset();
    if (!status.empty())
        out.push(status);
    status = out;
}

void chd_forget_param_refusals() {
    param_refusals().reset();
}
