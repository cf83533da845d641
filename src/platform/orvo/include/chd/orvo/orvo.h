// The design data layer in one include: properties, models, parts, design objects, the design
// tree and its cursors, the viewpoint, back annotation and the design description text.
#ifndef ORVO_ORVO_H
#define ORVO_ORVO_H

#include "chd/orvo/orvo_ba_mgr.h"
#include "chd/orvo/orvo_ba_scnr.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/orvo/orvo_cursor.h"
#include "chd/orvo/orvo_design_text.h"
#include "chd/orvo/orvo_fwd.h"
#include "chd/orvo/orvo_globals.h"
#include "chd/orvo/orvo_model.h"
#include "chd/orvo/orvo_prop.h"
#include "chd/orvo/orvo_viewpoint.h"
#include "chd/orvo/trov_id.h"

#endif
