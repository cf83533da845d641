// The design data layer in one include: properties, models, parts, design objects, the design
// tree and its cursors, the viewpoint, back annotation and the design description text.
#ifndef ORVO_ORVO_H
#define ORVO_ORVO_H

#include "orvo/orvo_ba_mgr.h"
#include "orvo/orvo_ba_scnr.h"
#include "orvo/orvo_builder.h"
#include "orvo/orvo_cursor.h"
#include "orvo/orvo_design_text.h"
#include "orvo/orvo_fwd.h"
#include "orvo/orvo_globals.h"
#include "orvo/orvo_model.h"
#include "orvo/orvo_prop.h"
#include "orvo/orvo_viewpoint.h"
#include "orvo/trov_id.h"

#endif
