// Forward declarations of the design data layer and its counted references.
//
// Include this header where a class only needs to name design data types: a viewpoint, model,
// part or back-annotation manager reference held as a member, a cursor passed by reference.
// Every persistent class of the layer (viewpoint, models, parts, symbols, design objects,
// back-annotation managers) is reached through a counted reference `Pelk_ref<T>`; the typedefs
// below are the names the rest of the system uses. A reference's `null()` needs no complete
// type; copying, destroying or dereferencing one does, so include "chd/orvo/orvo.h" there.
#ifndef ORVO_ORVO_FWD_H
#define ORVO_ORVO_FWD_H

#include "chd/pelk/pelk_ref.h"

// Persistent classes (reached through references).
class Orvo_design_viewpoint;
class Orvo_valid_model;
class Orvo_model;
class Orvo_schematic;
class Orvo_primitive_model;
class Orvo_part;
class Orvo_symbol;
class Orvo_design_object;
class Orvo_inst;
class Orvo_inst_by_ref;
class Orvo_model_inst;
class Orvo_prim_inst;
class Orvo_net;
class Orvo_ba_mgr;

// Plain classes.
class Orvo;
class Orvo_naming;
class Orvo_part_interface;
class Orvo_model_entry;
class Orvo_pin_list;
class Orvo_design_link;
class Orvo_design_cursor;
class Orvo_design_cursor_blist;
class Orvo_object_change_list;
class Orvo_dtree_scnr;
class Orvo_ba_scnr;
class Trov_id;

using Orvo_design_viewpoint__Ref = Pelk_ref<Orvo_design_viewpoint>;
using Orvo_valid_model__Ref = Pelk_ref<Orvo_valid_model>;
using Orvo_model__Ref = Pelk_ref<Orvo_model>;
using Orvo_schematic__Ref = Pelk_ref<Orvo_schematic>;
using Orvo_primitive_model__Ref = Pelk_ref<Orvo_primitive_model>;
using Orvo_part__Ref = Pelk_ref<Orvo_part>;
using Orvo_symbol__Ref = Pelk_ref<Orvo_symbol>;
using Orvo_design_object__Ref = Pelk_ref<Orvo_design_object>;
using Orvo_inst__Ref = Pelk_ref<Orvo_inst>;
using Orvo_inst_by_ref__Ref = Pelk_ref<Orvo_inst_by_ref>;
using Orvo_model_inst__Ref = Pelk_ref<Orvo_model_inst>;
using Orvo_prim_inst__Ref = Pelk_ref<Orvo_prim_inst>;
using Orvo_net__Ref = Pelk_ref<Orvo_net>;
using Orvo_ba_mgr__Ref = Pelk_ref<Orvo_ba_mgr>;

#endif
