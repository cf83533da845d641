// A design object's position noted by its path while its cursor is valid, and found again by
// that path after a rebuild of the tree has invalidated the cursor: the edits of a change held
// across a rebuild, the design objects of a model update whose tree above the install rebuilds.
//
// Internal to the library: included by the operation sources, not installed.
#ifndef CHD_SRC_FRAMEWORK_CHD_KEPT_POSITION_H
#define CHD_SRC_FRAMEWORK_CHD_KEPT_POSITION_H

#include "chd/core/core_string.h"
#include "chd/orvo/orvo_fwd.h"

struct Chd_kept_position {
    Core_string path;
    long kind = 0;  // the lookup kind of Orvo_design_viewpoint::hier_ref
};

// Notes the position of cursor; false, nothing noted, when the cursor is not valid or belongs
// to no viewpoint.
bool chd_keep_position(Orvo_design_cursor const& cursor, Chd_kept_position& kept);
// The cursor that kept's path leads to in vpt now; the null cursor when it leads nowhere (or
// vpt is null).
Orvo_design_cursor chd_find_position(Orvo_design_viewpoint* vpt, Chd_kept_position const& kept);

#endif
