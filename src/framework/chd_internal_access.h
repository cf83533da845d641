// Direct access to private steps of the master and the distributor, for code that drives one
// step alone (the reload and change tests) instead of a whole operation.
//
// Internal to the library: not installed; the public headers only befriend the name.
#ifndef CHD_SRC_FRAMEWORK_CHD_INTERNAL_ACCESS_H
#define CHD_SRC_FRAMEWORK_CHD_INTERNAL_ACCESS_H

#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/core/core_status.h"
#include "chd/orvo/orvo.h"

struct Chd_internal_access {
    // --- model reload: the master's search and broadcast steps
    static void seek_changed_models(Chd_master& m, Orvo_design_cursor const& dc,
                                    Core_status& st) {
        m.seek_changed_models(dc, st);
    }
    static bool hier_inst(Chd_master& m, Orvo_design_cursor const& dc) { return m.hier_inst(dc); }
    static void broadcast_verify_prim_update(Chd_master& m, Orvo_design_cursor const& dc,
                                             Core_status& st) {
        m.broadcast_verify_prim_update(dc, st);
    }
    static void broadcast_verify_implied_part_update(Chd_master& m, Orvo_design_cursor const& dc,
                                                     Core_status& st) {
        m.broadcast_verify_implied_part_update(dc, st);
    }
    static void broadcast_verify_model_used_by_prim(Chd_master& m, Orvo_design_cursor const& dc,
                                                    Orvo_valid_model__Ref const& mod,
                                                    Core_status& st) {
        m.broadcast_verify_model_used_by_prim(dc, mod, st);
    }
    static void queue_dc_for_model_update(Chd_master& m, Orvo_design_cursor const& dc, int i) {
        m.queue_dc_for_model_update(dc, i);
    }
    static void broadcast_verify_reload(Chd_master& m, Core_status& st) {
        m.broadcast_verify_reload(st);
    }

    // --- model reload: the distributor's passes
    static void perform_reload_prenotification(Chd_obj& o, int p, Core_status& st) {
        o.perform_reload_prenotification(p, st);
    }
    static void install_model_update(Chd_obj& o, Core_status& st) { o.install_model_update(st); }
    static void perform_reload_postnotification(Chd_obj& o, int p, Core_status& st) {
        o.perform_reload_postnotification(p, st);
    }

    // --- change: the distributor's install, and the flag its earlier phases set
    static void install_prop_changes(Chd_obj& o, Core_status& st) { o.install_prop_changes(st); }
    static void set_changes_prepared(Chd_obj& o, bool on) { o.changes_prepared_ = on; }
};

#endif
