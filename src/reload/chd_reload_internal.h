// Steps shared by the master's reload sources: adding a model for update, finding a queued
// model, and the version test of a stored object.
//
// Internal to the library: included by the reload sources, not installed.
#ifndef CHD_SRC_RELOAD_CHD_RELOAD_INTERNAL_H
#define CHD_SRC_RELOAD_CHD_RELOAD_INTERNAL_H

#include <vector>

#include "chd/chd_obj.h"
#include "chd/chd_reload.h"
#include "chd/core/core_status.h"
#include "chd/orvo/orvo_fwd.h"
#include "chd/pelk/pelk_do.h"
#include "chd/pelk/pelk_ref.h"

// Appends model to obj's reload_queue and a new empty cursor list to its dc_update_queue, so
// that both keep the same length; answers the new index (-1 when obj has no model-update
// queues). Never tests whether the model is queued already.
long chd_add_model_for_update(Chd_obj& obj, Pelk_idable__Ref const& model);
// The index of model in obj's reload_queue, adding it for update when absent (-1 without
// queues).
long chd_find_or_add_model(Chd_obj& obj, Pelk_idable__Ref const& model);
// The version test: true when the stored version of object differs from the one in memory.
// False with the object store's codes in status when the stored version cannot be read.
bool chd_version_changed(Pelk_do__Ref const& object, Core_status& status);

// One object a viewpoint uses whose stored version differs from the one in memory.
struct Chd_changed_reference {
    Pelk_idable__Ref object;
    bool part_or_symbol;  // else a valid model
    bool gone;            // nothing is stored under its path any more
};
// What vpt's reference scan lists that changed, in the scan's order: symbols ("qel_symbol",
// looked up once per process) and parts, and valid models; other objects, and those whose
// stored version cannot be read, are left out.
std::vector<Chd_changed_reference> chd_changed_references(Orvo_design_viewpoint__Ref const& vpt);

// Counts the annotations a model update orphans in vpt (Orvo_ba_orphan): made before the
// update, report pushes CHD_RELOAD_BA_ORPHANED with their number onto a status that holds no
// error (an error stays on top; the orphans are in the managers either way).
class Chd_ba_orphan_count {
  public:
    explicit Chd_ba_orphan_count(Orvo_design_viewpoint__Ref vpt);
    void report(Core_status& status) const;

  private:
    Orvo_design_viewpoint__Ref vpt_;
    long before_;
};

// The model owners of obj as they stand now (callbacks may change the list), and whether client
// is still one of them.
std::vector<Chd_client*> chd_model_owners(Chd_obj const& obj);
bool chd_still_model_owner(Chd_obj const& obj, Chd_client* client);

#endif
