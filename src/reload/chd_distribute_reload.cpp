// The master's model update: which models and parts are out of date, which design objects use
// them, the copies for the other distributors, verification and the three change phases, and
// the release of every distributor's reload queues.
#include <iostream>

#include "../framework/chd_operation.h"
#include "../framework/chd_walk.h"
#include "../status/chd_timing.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_reload.h"
#include "chd_reload_internal.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/pelk/pelk.h"

namespace {

using CHD_CHANGE_TYPE = Chd_client::CHD_CHANGE_TYPE;

// A link that receives copies of the master's queues: not flagged to skip them, and not the
// link of the distributor whose queues they are (copying its queues onto themselves would
// replace them while they are read).
bool ships_to(Chd_ipc const& link) {
    return !link.skip_reload_shipping() && link.chd_obj() != Chd_obj__p;
}

// Calls call(link) for every link of master's slave list, in order, walking the list in place
// (a slave that leaves it lets the walk step on to what follows; slaves added are reached);
// stops when call answers false or when a callback cut the running update short (outside an
// update: destroyed the master).
template <class Call>
void each_slave(Chd_master& master, Call&& call) {
    Chd_operation* op = chd_operation_of(master);
    bool const current = Chd_master_obj__p == &master;
    Chd_ipc_list* slaves = op != nullptr ? op->slaves() : master.ipc_notify_list();
    if (slaves == nullptr)
        return;
    Chd_ipc_walk walk(*slaves);
    while (walk.next()) {
        auto* link = const_cast<Chd_ipc*>(walk.item()->slave_client());
        if (op != nullptr)
            op->calling(link);
        bool const go_on = link == nullptr || call(*link);
        if (op != nullptr ? !op->intact() : current && Chd_master_obj__p != &master)
            return;
        if (walk.list_gone() || !go_on)
            return;
    }
}

// The models of a leaf instance's interface in force that changed; false when a version test
// failed (its codes in status).
bool add_changed_entries(Chd_obj& q, Orvo_design_cursor const& cursor, Core_status& status) {
    Orvo_part_interface const* iface = cursor.part_interface();
    if (iface != nullptr)
        iface = iface->superseding_interface();
    for (long j = 0; iface != nullptr && j < iface->model_entry_count(); ++j) {
        Orvo_model_entry const& entry = iface->model_entry(j);
        if (!entry.model_type()->is_derived_from(Orvo_valid_model__Pelk_type_rep))
            continue;
        bool const changed = chd_version_changed(entry.model(), status);
        if (status.holds_error())
            return false;
        if (changed)
            chd_add_model_for_update(q, entry.model());
    }
    return true;
}

// Every object the viewpoint references whose stored version changed: symbols and parts to
// part_reload_queue, valid models for update. An object whose stored version cannot be read
// is skipped.
void scan_references(Chd_obj& q, Orvo_design_viewpoint__Ref const& vpt) {
    for (Chd_changed_reference const& c : chd_changed_references(vpt)) {
        if (c.part_or_symbol)
            q.part_reload_queue()->append(c.object);
        else
            chd_add_model_for_update(q, c.object);
    }
}

// A callback that destroys this master, a distributor taking part or its link cuts the update
// short, with the loss on top of the status; one that makes another distributor current ends it
// with the generic failure. Either way every live distributor releases its queues and nothing
// destroyed is touched again. True when the update has ended.
bool update_ended(Chd_operation& op, Chd_obj* q, Core_status& status) {
    if (op.intact() && Chd_obj::is_live(q) && Chd_obj__p == q)
        return false;
    if (!op.report_loss(status) && !status.holds_error())
        status.push(CHD_FAILED, Chd_master::NULL_STRING);
    if (Chd_obj::is_live(q))
        q->flush_reload_queue();
    chd_flush_every_reload_queue(op.slaves(), status);
    return true;
}

bool update_alive(Chd_operation const& op, Chd_obj& q) {
    return op.intact() && Chd_obj::is_live(&q) && Chd_obj__p == &q;
}

// Fresh model-update queues on q, taking the requested reload option.
void start_reload_queues(Chd_obj& q, Chd_reload_list const* models) {
    if (q.reload_queue() != nullptr || q.part_reload_queue() != nullptr)
        q.flush_reload_queue();  // left by an update that never released them
    q.initialize_reload_queue();
    if (models != nullptr)
        q.reload_queue()->reload_option = models->reload_option;
}

// Requested models: the changed ones for update, the others to unchanged_model_queue. False
// when a version test failed (its codes in status).
bool queue_requested_models(Chd_obj& q, Chd_reload_list const* models, Core_status& status) {
    for (long i = 0; models != nullptr && i < models->count(); ++i) {
        Pelk_idable__Ref const m = models->index(i);
        bool const changed = chd_version_changed(m, status);
        if (status.holds_error())
            return false;
        if (changed) {
            chd_add_model_for_update(q, m);
        } else {
            q.unchanged_model_queue()->append(m);
        }
    }
    return true;
}

// The models model owners say need an update. False when a callback ended the update.
bool queue_owner_models(Chd_obj& q, Chd_operation& op, Core_status& status) {
    for (Chd_client* owner : chd_model_owners(q)) {
        if (!chd_still_model_owner(q, owner) || !owner->model_owner_update_needed())
            continue;
        if (update_ended(op, &q, status))
            return false;
        chd_add_model_for_update(q, owner->model_owner_ref());
    }
    return !update_ended(op, &q, status);
}

// Copies of q's model queues to every slave that takes them.
void ship_models(Chd_master& master, Chd_obj& q, Core_status& status) {
    Chd_trace_phase traced("hand-out");
    each_slave(master, [&q, &status](Chd_ipc& link) {
        if (ships_to(link))
            link.ship_models_to_slave_cd(q.reload_queue(), q.part_reload_queue(), status);
        return !status.holds_error();
    });
}

// One model's cursors as the link carries them: a cursor list of the reload operation's kind.
void ship_cursor_list(Chd_ipc& link, Chd_model_dc_list const* list, Core_status& status) {
    Chd_partial_dc_list entry;
    for (long k = 0; list != nullptr && k < list->count(); ++k)
        entry.append_dc((*list)[k]);
    link.ship_dc_to_slave_cd(&entry, status);
}

// Copies of q's cursor lists to every slave that takes them.
void ship_cursor_lists(Chd_master& master, Chd_obj& q, Core_status& status) {
    each_slave(master, [&q, &status](Chd_ipc& link) {
        if (!ships_to(link))
            return true;
        Chd_change_dc_list const* entries = q.dc_update_queue();
        for (long j = 0; entries != nullptr && j < entries->count(); ++j) {
            ship_cursor_list(link, entries->model_list(j), status);
            if (status.holds_error())
                break;
        }
        return true;
    });
}

}  // namespace

bool chd_version_changed(Pelk_do__Ref const& object, Core_status& status) {
    Core_uuid loaded(false);
    Core_uuid stored(false);
    if (!object.null())
        loaded = object->version();
    Core_status local;
    Pelk_do::do_current_sequence_number(object, local, stored, nullptr, nullptr);
    if (local.holds_error()) {
        status.push(local);
        return false;
    }
    return loaded != stored;
}

void Chd_master::distribute_reload(Chd_reload_list const* models, Chd_partial_dc_list const* dcs,
                                   Core_status& status) {
    Chd_obj* q = Chd_obj__p;
    if (q == nullptr)
        return;
    Chd_operation op(this, q, Chd_operation::RELOAD_OP);
    Chd_trace_operation traced("reload", q, status);
    start_reload_queues(*q, models);
    if (!queue_requested_models(*q, models, status)) {
        q->flush_reload_queue();
        return;
    }
    // models is the operation's partial_reload_queue, which the primitive checks below
    // replace: it is not read again.
    models = nullptr;
    if (!queue_requested_cursors(*q, dcs, op, status))
        return;
    if (q->reload_queue()->reload_option == Chd_client::CHD_RELOAD_ALL)
        scan_references(*q, viewpoint_);
    if (!queue_owner_models(*q, op, status) || !find_update_cursors(*q, op, status))
        return;

    if (q->dc_update_queue()->dc_count <= 0) {
        status.push(CHD_NOTHING_TO_RELOAD, Chd_master::NULL_STRING);
    } else {
        run_model_update(*q, op, status);
        if (update_ended(op, q, status))
            return;
    }

    // Final release on every slave.
    if (Chd_obj::is_live(q))
        q->flush_reload_queue();
    chd_flush_every_reload_queue(op.slaves(), status);
}

bool Chd_master::queue_requested_cursors(Chd_obj& q, Chd_partial_dc_list const* dcs,
                                         Chd_operation& op, Core_status& status) {
    for (long i = 0; dcs != nullptr && i < dcs->count(); ++i) {
        Orvo_design_cursor const cursor = (*dcs)[i];
        if (cursor.is_compact() && cursor.level_kind() == Orvo_design_link::KIND_LEAF) {
            if (!add_changed_entries(q, cursor, status)) {
                q.flush_reload_queue();
                return false;
            }
            continue;
        }
        broadcast_verify_prim_update(cursor, status);
        if (update_ended(op, &q, status))
            return false;
        if (status.holds_error()) {
            q.flush_reload_queue();
            return false;
        }
    }
    return true;
}

bool Chd_master::find_update_cursors(Chd_obj& q, Chd_operation& op, Core_status& status) {
    if (q.reload_queue()->empty() && q.part_reload_queue()->empty()) {
        status.push(CHD_NOTHING_TO_RELOAD, Chd_master::NULL_STRING);
        q.flush_reload_queue();
        return false;
    }
    // The whole-design search's primitive questions go to another process in one message.
    if (q.reload_queue()->reload_option == Chd_client::CHD_RELOAD_ALL) {
        announce_prim_questions(q, op.slaves(), status);
        if (update_ended(op, &q, status))
            return false;
    }
    if (!viewpoint_.null() && !status.holds_error())
        seek_changed_models(viewpoint_->root_design_cursor(), status);
    if (update_ended(op, &q, status))
        return false;
    if (status.holds_error()) {
        q.flush_reload_queue();
        return false;
    }
    return true;
}

void Chd_master::run_model_update(Chd_obj& q, Chd_operation& op, Core_status& status) {
    ship_models(*this, q, status);
    chd_timing_stop_line("#    MODELS QUEUED:   ");
    if (!update_alive(op, q) || status.holds_error())
        return;
    broadcast_verify_reload(status);
    if (!update_alive(op, q))
        return;
    if (status.holds_error() || q.dc_update_queue()->dc_count <= 0)
        return;
    ship_cursor_lists(*this, q, status);
    CHD_CHANGE_TYPE const type = Chd_client::CHD_MODEL_UPDATE;
    if (!update_alive(op, q))
        return;
    if (!status.holds_error())
        broadcast_prenotify(type, status);
    if (!update_alive(op, q))
        return;
    if (!status.holds_error())
        broadcast_install_change(type, status);
    if (!update_alive(op, q))
        return;
    if (!status.holds_error())
        broadcast_postnotify(type, status);
}

void Chd_master::broadcast_verify_reload(Core_status& status) {
    chd_timing_line("#    VERIFY PHASE : (in seconds) \n");
    chd_timing_start();
    Chd_trace_phase traced("#    VERIFY PHASE : (in seconds) \n");
    bool failed = false;
    Chd_operation const* op = chd_operation_of(*this);
    bool const current = Chd_master_obj__p == this;
    auto take_rejected = [&status, &failed](Chd_reload_list const* rejected) {
        if (status.holds_error()) {
            failed = true;
            return false;
        }
        Chd_obj* q = Chd_obj__p;
        if (q == nullptr || q->reload_queue() == nullptr || q->dc_update_queue() == nullptr)
            return true;
        for (long k = 0; rejected != nullptr && k < rejected->count(); ++k) {
            long const index = q->reload_queue()->index_of(rejected->index(k));
            Chd_model_dc_list* list = q->dc_update_queue()->model_list(index);
            if (index < 0 || list == nullptr || list->empty())
                continue;
            q->dc_update_queue()->dc_count -= static_cast<int32_t>(list->count());
            list->clear(true);
        }
        return true;
    };
    each_slave(*this, [&status, &take_rejected, op](Chd_ipc& link) {
        // A distributor that is not the originator answers too when another process's reload
        // shipped it the models: its answer must not stay behind as an open reload.
        Chd_reload_list* const own = link.set_aside_open_reload();
        bool const go_on = take_rejected(link.inform_slave_of_verify_reload(status));
        if (op == nullptr || op->intact())
            link.drop_answer_and_restore(own);
        return go_on;
    });
    if (op != nullptr ? !op->intact() : current && Chd_master_obj__p != this)
        return;
    if (!failed)
        chd_timing_stop_line("#      Subtotal Cpu Time :   ");
}
