// The master's search of the design tree for the design objects a model update touches: each
// is filed under the queued model that makes it change.
#include "../framework/chd_walk.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_reload.h"
#include "chd_reload_internal.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

namespace {

// The gate shared by the search, hier_inst and collect_primitive_positions: a cursor that fails it
// is passed over together with everything below it.
bool examined(Orvo_design_cursor const& cursor) {
    return cursor.is_compact() && cursor.position_flags() == 0;
}

// A null object, or one without a type, counts as not derived, so callers need no null check of
// their own.
bool derives(Pelk_do__Ref const& object, Pelk_type_rep const& type) {
    return !object.null() && object->type() != nullptr && object->type()->is_derived_from(type);
}

// The superseding interface of the leaf instance at cursor (null when there is none).
Orvo_part_interface const* interface_in_force(Orvo_design_cursor const& cursor) {
    Orvo_part_interface const* iface = cursor.part_interface();
    return iface == nullptr ? nullptr : iface->superseding_interface();
}

// An instance of a part in part_reload_queue (the changed-part rule of a whole-design search).
bool changed_part_instance(Chd_obj const& q, Orvo_design_cursor const& cursor) {
    if (!derives(cursor.current_object(), Orvo_inst_by_ref__Pelk_type_rep))
        return false;
    Orvo_part_interface const* iface = cursor.part_interface();
    Orvo_part__Ref const part = iface == nullptr ? Orvo_part__Ref() : iface->part();
    Chd_reload_list const* parts = q.part_reload_queue();
    return !part.null() && parts != nullptr && parts->index_of(part) != -1;
}

}  // namespace

// Appends to both lists together, because a model and its cursor list are paired by index: with
// two models queued, the new one gets index 2 in each. If either list is missing, neither is
// touched and -1 comes back. The cursor list is deleted later by free_reload_queues.
long chd_add_model_for_update(Chd_obj& obj, Pelk_idable__Ref const& model) {
    if (obj.reload_queue() == nullptr || obj.dc_update_queue() == nullptr)
        return -1;
    obj.reload_queue()->append(model);
    obj.dc_update_queue()->add(new Chd_model_dc_list);
    return obj.reload_queue()->count() - 1;
}

long chd_find_or_add_model(Chd_obj& obj, Pelk_idable__Ref const& model) {
    if (obj.reload_queue() == nullptr)
        return -1;
    long const index = obj.reload_queue()->index_of(model);
    if (index >= 0)
        return index;
    return chd_add_model_for_update(obj, model);
}

// Expands an unexpanded level as a side effect, so a level_kind read after this call can differ
// from one read before it. A failed descent is not reported: the level simply does not count as
// hierarchical.
bool Chd_master::hier_inst(Orvo_design_cursor const& cursor) {
    if (!examined(cursor))
        return false;
    if (cursor.level_kind() == Orvo_design_link::KIND_UNEXPANDED) {
        Core_status local;
        cursor.descend(local, Orvo_naming::BUS_BEHAVIOR);
    }
    if (cursor.level_kind() != Orvo_design_link::KIND_HIER)
        return false;
    Orvo_design_cursor const copy(cursor);
    return !copy.check_req_context();
}

// Sends each position to one handler, depth first. The order matters: a changed part's instance is
// dealt with before the general hierarchical case, and the leaf test relies on hier_inst having
// expanded the level.
void Chd_master::seek_changed_models(Orvo_design_cursor const& cursor, Core_status& status) {
    Chd_obj* q = Chd_obj__p;
    if (q == nullptr || q->reload_queue() == nullptr)
        return;
    if (!examined(cursor))
        return;
    bool const all = q->reload_queue()->reload_option == Chd_client::CHD_RELOAD_ALL;
    if (all && seek_at_changed_part_instance(*q, cursor, status))
        return;
    if (hier_inst(cursor)) {
        seek_at_hier_instance(*q, cursor, all, status);
        return;
    }
    if (cursor.level_kind() == Orvo_design_link::KIND_LEAF) {
        file_leaf_instance(*q, cursor);
        return;
    }
    seek_at_primitive(*q, cursor, all, status);
}

void Chd_master::seek_children(Orvo_design_cursor const& cursor, Core_status& status) {
    Orvo_dtree_scnr scnr(cursor, 0);
    while (++scnr) {
        seek_changed_models(scnr.curr(), status);
        if (status.holds_error())
            return;
    }
}

// Unlike the plain index_of lookups below, this queues the model if it is new, so the search
// itself can lengthen the reload queue. The cursor is filed through Chd_obj__p, so q has to be the
// current distributor.
void Chd_master::file_under_model(Chd_obj& q, Orvo_design_cursor const& dc,
                                  Orvo_valid_model__Ref const& model) {
    long const index = chd_find_or_add_model(q, model);
    if (index >= 0)
        queue_dc_for_model_update(dc, static_cast<int>(index));
}

// True means that the position has been dealt with, even if an error ended the work early; the
// caller must read status for that.
bool Chd_master::seek_at_changed_part_instance(Chd_obj& q, Orvo_design_cursor const& cursor,
                                               Core_status& status) {
    if (!changed_part_instance(q, cursor))
        return false;
    // The instance and the model that contains it change.
    bool const hier = hier_inst(cursor);
    if (hier) {
        Orvo_valid_model__Ref const m = cursor.level_model();
        if (!m.null())  // a null model would reach the clients' verify_reload
            file_under_model(q, cursor, m);
        // A null model fails this test as well, so the clients are asked in that case too.
        if (!derives(m, Orvo_schematic__Pelk_type_rep))
            broadcast_verify_implied_part_update(cursor, status);
    } else {
        broadcast_verify_implied_part_update(cursor, status);
    }
    if (status.holds_error())
        return true;
    file_enclosing_instance(q, cursor);
    if (hier)
        seek_children(cursor, status);
    return true;
}

void Chd_master::file_enclosing_instance(Chd_obj& q, Orvo_design_cursor const& cursor) {
    Orvo_design_cursor const root =
        viewpoint_.null() ? Orvo_design_cursor() : viewpoint_->root_design_cursor();
    if (cursor == root)
        return;
    Orvo_design_cursor up = cursor.parent();
    // Climbs past levels that are not instances by reference. For an object in such a level inside
    // instance A, it is A that gets filed, under A's own level model. The climb also stops at the
    // root, which is filed if it has a model.
    while (!up.is_null() && up != root &&
           !derives(up.current_object(), Orvo_inst_by_ref__Pelk_type_rep))
        up = up.parent();
    if (!up.is_null() && !up.level_model().null())
        file_under_model(q, up, up.level_model());
}

void Chd_master::seek_at_hier_instance(Chd_obj& q, Orvo_design_cursor const& cursor, bool all,
                                       Core_status& status) {
    Orvo_valid_model__Ref const m = cursor.level_model();
    // Only looks the model up: an instance whose model is not queued is not filed, but its
    // children are still searched.
    long const index = m.null() ? -1 : q.reload_queue()->index_of(m);
    if (index >= 0)
        queue_dc_for_model_update(cursor, static_cast<int>(index));
    // Outside a whole-design reload, a queued model replaces the whole subtree.
    if (!all && index >= 0)
        return;
    seek_children(cursor, status);
}

// Files the leaf once, under the first of its interface's models that is queued. If the entries
// are M5, M2 and M3 and the queue holds M3 at 0 and M2 at 1, the cursor goes under index 1,
// because entry order decides.
void Chd_master::file_leaf_instance(Chd_obj& q, Orvo_design_cursor const& cursor) {
    Orvo_part_interface const* iface = interface_in_force(cursor);
    for (long j = 0; iface != nullptr && j < iface->model_entry_count(); ++j) {
        Orvo_model_entry const& entry = iface->model_entry(j);
        if (!entry.model_type()->is_derived_from(Orvo_valid_model__Pelk_type_rep))
            continue;
        long const index = q.reload_queue()->index_of(entry.model());
        if (index < 0)
            continue;
        queue_dc_for_model_update(cursor, static_cast<int>(index));
        return;
    }
}

// In a whole-design reload the clients name the models that the primitive depends on. Otherwise
// they are asked about the queued models one by one, leaving out those derived from Orvo_model.
void Chd_master::seek_at_primitive(Chd_obj& q, Orvo_design_cursor const& cursor, bool all,
                                   Core_status& status) {
    if (all) {
        broadcast_verify_prim_update(cursor, status);
        return;
    }
    // The callbacks may change the current distributor or release its queue, so both are checked
    // before each question, the pointer first. The count is read anew because answers can add
    // models.
    for (long i = 0;
         Chd_obj__p == &q && q.reload_queue() != nullptr && i < q.reload_queue()->count(); ++i) {
        Pelk_idable__Ref const model = q.reload_queue()->index(i);
        if (derives(model, Orvo_model__Pelk_type_rep))
            continue;
        broadcast_verify_model_used_by_prim(cursor, Pelk_ref_cast<Orvo_valid_model>(model), status);
        if (status.holds_error())
            return;
    }
}

// Gathers, in search order, the positions where a whole-design search would put the primitive
// question. It repeats the decisions of seek_changed_models, so a change to the cases there has to
// be made here too.
void Chd_master::collect_primitive_positions(Chd_obj& q, Orvo_design_cursor const& cursor,
                                             std::vector<Orvo_design_cursor>& out) {
    // The whole-design search goes below every hierarchical instance, a changed part's too,
    // and asks nothing at a leaf or at an instance of a changed part that it does not enter.
    if (!examined(cursor))
        return;
    bool const changed_part = changed_part_instance(q, cursor);
    if (hier_inst(cursor)) {
        Orvo_dtree_scnr scnr(cursor, 0);
        while (++scnr) collect_primitive_positions(q, scnr.curr(), out);
        return;
    }
    if (changed_part || cursor.level_kind() == Orvo_design_link::KIND_LEAF)
        return;
    out.push_back(cursor);
}

void Chd_master::announce_prim_questions(Chd_obj& q, Chd_ipc_list* slaves, Core_status& status) {
    if (viewpoint_.null())
        return;
    std::vector<Orvo_design_cursor> positions;
    // A flag of its own rather than a test for an empty vector: a design without such positions
    // would otherwise be walked again for each slave.
    bool collected = false;
    chd_every_slave(slaves, status, [&](Chd_ipc& link, Core_status& local) {
        if (!link.verify_prim_registered())
            return;
        // The tree is walked only once a registered slave turns up, and later ones receive the
        // same list.
        if (!collected)
            collect_primitive_positions(q, viewpoint_->root_design_cursor(), positions);
        collected = true;
        link.expect_prim_questions(positions, local);
    });
}
