/*
 * Notes where a cursor stands as a path plus a lookup kind, and later hands that pair to the
 * viewpoint's hier_ref to get a cursor again.
 */
#include "chd_kept_position.h"

#include "chd/chd_obj.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

bool chd_keep_position(Orvo_design_cursor const& cursor, Chd_kept_position& kept) {
    if (!cursor.is_valid() || cursor.link()->viewpoint() == nullptr)
        return false;
    Core_sbuf path(chd__misc_heap);
    cursor.pathname(path, false);
    kept.path = Core_string(path.rstr());
    // Tested before the position flags, so an extended cursor is noted as a pin whatever its flags
    // say.
    if (cursor.is_extended()) {
        kept.kind = Orvo_design_viewpoint::REF_PIN;
    } else if (cursor.position_flags() == Orvo_design_link::POS_NET) {
        kept.kind = Orvo_design_viewpoint::REF_NET;
    } else {
        kept.kind = Orvo_design_viewpoint::REF_INSTANCE;
    }
    return true;
}

Orvo_design_cursor chd_find_position(Orvo_design_viewpoint* vpt, Chd_kept_position const& kept) {
    if (vpt == nullptr)
        return Orvo_design_cursor();
    // Lookup errors end in this local status; callers learn of a failure from the null cursor
    // alone.
    Core_status lookup;
    Orvo_design_cursor found =
        vpt->hier_ref(kept.path.rstr(), lookup, Orvo_design_cursor::NULL_DC, kept.kind);
    if (lookup.holds_error() || !found.is_valid())
        return Orvo_design_cursor();
    return found;
}
