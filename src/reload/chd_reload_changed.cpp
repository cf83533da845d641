// The step from "a model this viewpoint uses has a new stored version" to a model reload: what
// a tool calls when its watch on the store fires. It runs an ordinary reload operation, so the
// update goes through the master (in another process too) and every client of every
// distributor is told.

#include <utility>
#include <vector>

#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_obj.h"
#include "chd/chd_reload.h"
#include "chd_reload_internal.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/pelk/pelk.h"

namespace {

bool derives(Pelk_do__Ref const& object, Pelk_type_rep const* type) {
    return type != nullptr && !object.null() && object->type() != nullptr &&
           object->type()->is_derived_from(type);
}

}  // namespace

std::vector<Chd_changed_reference> chd_changed_references(Orvo_design_viewpoint__Ref const& vpt) {
    std::vector<Chd_changed_reference> out;
    if (vpt.null())
        return out;
    static Pelk_type_rep const* const symbol = Pelk_type_mgr::global_type_mgr()->get("qel_symbol");
    Pelk_do_reference_scanner scan(vpt);
    while (scan.advance()) {
        Pelk_do__Ref const object = scan.current();
        if (object.null())
            continue;
        // The version test of the update, keeping the stored version to tell a removal.
        Core_status local;
        Core_uuid stored(false);
        Pelk_do::do_current_sequence_number(object, local, stored, nullptr, nullptr);
        if (local.holds_error() || stored == object->version())
            continue;
        bool const part = derives(object, symbol) || derives(object, &Orvo_part__Pelk_type_rep);
        if (part || derives(object, &Orvo_valid_model__Pelk_type_rep))
            out.push_back({Pelk_ref_cast<Pelk_idable>(object), part, stored.is_nil()});
    }
    return out;
}

Chd_ba_orphan_count::Chd_ba_orphan_count(Orvo_design_viewpoint__Ref vpt)
    : vpt_(std::move(vpt)), before_(vpt_.null() ? 0 : vpt_->orphaned_ba_total()) {}

void Chd_ba_orphan_count::report(Core_status& status) const {
    long const orphaned = vpt_.null() ? 0 : vpt_->orphaned_ba_total() - before_;
    if (orphaned > 0 && !status.holds_error())
        status.push(CHD_RELOAD_BA_ORPHANED, orphaned);
}

long Chd_client::reload_changed_models(Core_status& status) {
    Chd_obj* obj = Chd_obj__p;
    if (obj == nullptr || obj->Chd_viewpoint().null()) {
        status.push(CHD_FAILED, NULL_STRING);
        return 0;
    }
    std::vector<Orvo_valid_model__Ref> models;
    bool part_changed = false;
    for (Chd_changed_reference const& c : chd_changed_references(obj->Chd_viewpoint())) {
        // A model removed from the store cannot be loaded again (its update would fail); the
        // models that used it changed too when the store is consistent, and their reload
        // lets it go.
        if (c.gone)
            continue;
        if (c.part_or_symbol)
            part_changed = true;
        else
            models.push_back(Pelk_ref_cast<Orvo_valid_model>(c.object));
    }
    if (models.empty() && !part_changed)
        return 0;

    begin_reload(status);
    if (obj->partial_reload_queue() == nullptr)
        return 0;  // not opened (refused, nested): the reason is in status
    for (Orvo_valid_model__Ref const& model : models)
        reload_model(status, CHD_RELOAD_MODEL, Orvo_design_cursor::NULL_DC, model);
    // A part or symbol is found only by the search of everything changed.
    if (part_changed)
        reload_model(status, CHD_RELOAD_ALL, Orvo_design_cursor::NULL_DC, Orvo_valid_model__Ref());
    end_reload(status);
    return static_cast<long>(models.size()) + (part_changed ? 1 : 0);
}
