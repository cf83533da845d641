// Resolving a passive id against the current design.
#include "chd/chd_change.h"
#include "chd/chd_obj.h"
#include "chd/chd_passive_id.h"
#include "chd_passive_id_util.h"
#include "orvo/orvo_viewpoint.h"

using namespace chd_passive_id_util;

namespace {

// Entry i of the list, or null past its end: a damaged or foreign record may hold fewer
// entries than the current path has generated components, which counts as a failed check.
Chd_uid_item const* entry(Chd_uid_list const* list, long i) {
    if (list == nullptr)
        return nullptr;
    return list->item(i);
}

}  // namespace

Orvo_design_cursor Chd_passive_id::current_object(Core_status& status) {
    if (Chd_obj__p == nullptr || Chd_obj__p->Chd_viewpoint().null())
        return Orvo_design_cursor::NULL_DC;
    Orvo_design_cursor r = Chd_obj__p->Chd_viewpoint()->hier_ref(
        pathname_.rstr(), status, Orvo_design_cursor::NULL_DC, object_type_);
    if (status.holds_error())
        return Orvo_design_cursor::NULL_DC;
    if (r.is_null())
        return Orvo_design_cursor::NULL_DC;
    if (is_compact_root(r) || uid_list_ == nullptr || uid_list_->count() == 0)
        return r;

    Core_sbuf a(heap_);
    Core_sbuf b(heap_);
    Orvo_design_cursor c = r.parent();
    long i = 0;
    if (object_type_ == Orvo_design_viewpoint::REF_PIN) {
        // A pin id that finds something other than a pin has found the wrong object.
        if (!r.is_extended())
            return Orvo_design_cursor::NULL_DC;
        object_name(r, a);
        if (is_generated(a.rstr())) {
            Chd_uid_item const* pin_entry = entry(uid_list_, 0);
            Chd_uid_item const* inst_entry = entry(uid_list_, 1);
            if (pin_entry == nullptr || inst_entry == nullptr)
                return Orvo_design_cursor::NULL_DC;
            Core_uuid u = placeholder_uid();
            if (c.is_compact() && c.is_hier_inst()) {
                c.leafname(b);
                u = level_uid(c);
            } else {
                c.int_leafname(b);
            }
            if (u != pin_entry->old_uid())
                return Orvo_design_cursor::NULL_DC;
            c = c.parent();
            i = 2;
            if (level_uid(c) != inst_entry->old_uid())
                return Orvo_design_cursor::NULL_DC;
            if (chd_rstr_not_equal(b.rstr(), inst_entry->leafname()))
                return Orvo_design_cursor::NULL_DC;
            c.leafname(b);
            c = c.parent();
            a.assign(b.rstr());
        }
    } else if (object_type_ == Orvo_design_viewpoint::REF_INSTANCE ||
               object_type_ == Orvo_design_viewpoint::REF_NET) {
        r.leafname(a);
    }
    // The rest of the climb stands on positions without counting them (nothing changes the tree
    // while it runs) and reads the names in place.
    Core_rstr name = a.rstr();
    for (Orvo_design_link* at = c.link(); at != nullptr;) {
        if (is_generated(name)) {
            Chd_uid_item const* next = entry(uid_list_, i++);
            if (next == nullptr || next->old_uid() != level_uid_at(at))
                return Orvo_design_cursor::NULL_DC;
        }
        Core_rstr const above = leafname_at(at);
        if (is_root_at(at))
            break;
        at = parent_at(at);
        name = above;
    }
    return r;
}
