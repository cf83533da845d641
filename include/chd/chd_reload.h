// The lists of the reload path: what a reload operation asked for, the models and parts a model
// update found out of date, and the design objects to update for each model.
//
// Chd_reload_list holds object references (models or parts) and the reload option they were
// queued under. Chd_model_dc_list and Chd_partial_dc_list hold design cursors; appending to a
// Chd_model_dc_list also tells the current distributor (Chd_obj__p) that the operation holds a
// connectivity-sensitive change. Chd_change_dc_list holds one Chd_model_dc_list per queued model,
// paired by index with the distributor's reload_queue, and counts the cursors of all of them in
// dc_count.
//
// Ownership: the distributor owns its reload queues (Chd_obj::flush_reload_queue frees them,
// together with the cursor lists that dc_update_queue points to). A Chd_change_dc_list never
// frees the lists it points to; copies of it share them. The other lists own their entries.
#ifndef CHD_CHD_RELOAD_H
#define CHD_CHD_RELOAD_H

#include "chd/chd_export.h"

#include <cstdint>

#include "chd/core/core_blist.h"
#include "chd/core/core_heap.h"
#include "chd/orvo/orvo_cursor.h"
#include "chd/pelk/pelk_ref_blist.h"

// Models or parts to reload, in queue order; reload_option is a Chd_client::CHD_RELOAD_OPTION
// value (the distributor's queues start at 1).
class CHD_EXPORT Chd_reload_list : public Ref_blist {
  public:
    CORE_HEAP_OPERATORS

    explicit Chd_reload_list(long size = 10, Core_heap* heap = nullptr) : Ref_blist(size, heap) {}

    // Does nothing: kept for the tools that call it.
    void dump() const {}

    int32_t reload_option = 1;
};

// The design cursors to update for one model of a model update.
class CHD_EXPORT Chd_model_dc_list : public Orvo_design_cursor_blist {
  public:
    CORE_HEAP_OPERATORS

    explicit Chd_model_dc_list(long size = 10, Core_heap* heap = nullptr)
        : Orvo_design_cursor_blist(size, heap) {}

    // Appends cursor and sets conn_change_flag of the current distributor (when there is one).
    void append_dc(Orvo_design_cursor const& cursor);
    void dump() const {}
};

// The design cursors a reload operation asked to update.
class CHD_EXPORT Chd_partial_dc_list : public Orvo_design_cursor_blist {
  public:
    CORE_HEAP_OPERATORS

    explicit Chd_partial_dc_list(long size = 10, Core_heap* heap = nullptr)
        : Orvo_design_cursor_blist(size, heap) {}

    void append_dc(Orvo_design_cursor const& cursor) { append(cursor); }
    void dump() const {}
};

// Entry i: the Chd_model_dc_list of model i of the reload queue (not owned).
class CHD_EXPORT Chd_change_dc_list : public Core_blist {
  public:
    CORE_HEAP_OPERATORS

    Chd_change_dc_list() = default;

    // Entry i as a cursor list; null out of range.
    Chd_model_dc_list* model_list(long i) const { return static_cast<Chd_model_dc_list*>(at(i)); }
    void dump() const {}

    // The number of cursors held by all the pointed-to lists together.
    int32_t dc_count = 0;
};

#endif
