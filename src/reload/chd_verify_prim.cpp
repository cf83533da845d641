// Primitive model-update verification: the verify-prim registration of clients, the
// distributor's questions to those clients, and the master's broadcasts that file primitives
// under the models they depend on.
#include <iostream>

#include "../framework/chd_walk.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_reload.h"
#include "chd_reload_internal.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

namespace {

// While a distributor asks its clients it is the current distributor, so that the answers they
// give with Chd_client::queue_model_for_update land in its own answer list. The previous
// current distributor comes back afterwards (unless a callback destroyed it).
class Current_scope {
  public:
    explicit Current_scope(Chd_obj* obj) : keep_(Chd_obj__p) { Chd_obj__p = obj; }
    ~Current_scope() { Chd_obj__p = Chd_obj::is_live(keep_) ? keep_ : nullptr; }
    Current_scope(Current_scope const&) = delete;
    Current_scope& operator=(Current_scope const&) = delete;

  private:
    Chd_obj* keep_;
};

// Asks each client of list in order with ask(client, status); the first that leaves an error
// gets code (its name, the cursor's object id) and ends the question.
template <class Ask>
void ask_clients(Chd_obj& obj, Chd_notify_list* list, Orvo_design_cursor const& cursor,
                 uint32_t code, Ask&& ask, Core_status& status) {
    if (list == nullptr)
        return;
    Chd_client_walk walk(obj, *list);
    for (Chd_client* client = walk.next(); client != nullptr; client = walk.next()) {
        std::string const kept_name = client->name().to_string();
        bool const stop = ask(*client, status);
        if (status.holds_error()) {
            status.push(code, Core_rstr(kept_name), cursor.current_object_dwid());
            return;
        }
        if (stop || !walk.obj_live())
            return;
        walk.advance();
    }
}

// Asks each client of list about cursor with one callback each, obj being the current
// distributor meanwhile; the first that leaves an error gets code.
using Chd_cursor_question = void (Chd_client::*)(Orvo_design_cursor const&, Core_status&);

void ask_each_about(Chd_obj& obj, Chd_notify_list* list, Orvo_design_cursor const& cursor,
                    uint32_t code, Chd_cursor_question question, Core_status& status) {
    Current_scope current(&obj);
    ask_clients(
        obj, list, cursor, code,
        [&cursor, question](Chd_client& c, Core_status& st) {
            (c.*question)(cursor, st);
            return false;
        },
        status);
}

}  // namespace

void Chd_client::register_verify_prim() {
    Chd_obj* obj = Chd_obj__p;
    if (obj == nullptr)
        return;
    obj->verify_prim_list_->append_client(this);
    if (obj->ipc() != nullptr)
        obj->ipc()->set_verify_prim_registered(true);
}

void Chd_client::unregister_verify_prim() {
    Chd_obj* obj = Chd_obj__p;
    if (obj == nullptr || obj->verify_prim_list_ == nullptr)
        return;
    obj->verify_prim_list_->remove_client(this);
}

Chd_reload_list* Chd_obj::verify_prim_update_with_clients(Orvo_design_cursor const& cursor,
                                                          Core_status& status) {
    flush_partial_reload_queue();
    initialize_partial_reload_queue();
    ask_each_about(*this, verify_prim_list_, cursor, CHD_VERIFY_PRIM_FAILED,
                   &Chd_client::verify_prim_model_update, status);
    return Chd_obj::is_live(this) ? partial_reload_queue_ : nullptr;
}

Chd_reload_list* Chd_obj::verify_implied_part_update_with_clients(Orvo_design_cursor const& cursor,
                                                                  Core_status& status) {
    flush_partial_reload_queue();
    initialize_partial_reload_queue();
    ask_each_about(*this, verify_prim_list_, cursor, CHD_VERIFY_IMPLIED_PART_FAILED,
                   &Chd_client::verify_implied_part_update, status);
    return Chd_obj::is_live(this) ? partial_reload_queue_ : nullptr;
}

Chd_reload_list* Chd_obj::verify_model_used_by_primitive(Orvo_design_cursor const& cursor,
                                                         Orvo_valid_model__Ref const& model,
                                                         Core_status& status) {
    flush_partial_reload_queue();
    initialize_partial_reload_queue();
    {
        Current_scope current(this);
        Chd_obj* self = this;
        // A true answer is final: an error the client left with it stays for the master.
        bool used = false;
        auto ask = [&](Chd_client& c, Core_status& st) {
            used = c.model_used_by_primitive(cursor, model, st);
            if (used && Chd_obj::is_live(self)) {
                Core_status scratch;
                self->queue_model_for_update(model, scratch);
            }
            return used;
        };
        if (verify_prim_list_ != nullptr) {
            Chd_client_walk walk(*this, *verify_prim_list_);
            for (Chd_client* client = walk.next(); client != nullptr; client = walk.next()) {
                std::string const name = client->name().to_string();
                if (ask(*client, status))
                    break;
                if (status.holds_error()) {
                    status.push(CHD_VERIFY_PRIM_FAILED, Core_rstr(name),
                                cursor.current_object_dwid());
                    break;
                }
                if (!walk.obj_live())
                    break;
                walk.advance();
            }
        }
    }
    return Chd_obj::is_live(this) ? partial_reload_queue_ : nullptr;
}

// --- The master's broadcasts.

namespace {

// Asks every link of master's slave list whose verify_prim_registered is set, in order, with
// ask(link, status) -> answer; files cursor under every model answered. Stops at the first
// error, and after the first answer holding a model when first_answer_ends.
template <class Ask>
void broadcast_prim_question(Chd_master& master, Orvo_design_cursor const& cursor,
                             bool first_answer_ends, Ask&& ask, Core_status& status,
                             void (*file)(Chd_master&, Orvo_design_cursor const&, int)) {
    // A callback that cuts the running update short (destroys the master, the distributor whose
    // queues are filled or the one asked, or a link of those) ends the question with the loss;
    // one that makes another distributor current, with the generic failure. Either ends the
    // search that asked it.
    Chd_operation* op = chd_operation_of(master);
    bool const current = Chd_master_obj__p == &master;
    Chd_obj* const q = Chd_obj__p;
    Chd_ipc_list* slaves = op != nullptr ? op->slaves() : master.ipc_notify_list();
    if (slaves == nullptr)
        return;
    // In place, as the phase broadcasts walk: a slave that leaves the list lets the walk step on
    // to whatever follows it now.
    Chd_ipc_walk walk(*slaves);
    while (walk.next()) {
        auto* link = const_cast<Chd_ipc*>(walk.item()->slave_client());
        if (link == nullptr || !link->verify_prim_registered())
            continue;
        if (op != nullptr)
            op->calling(link);
        Chd_reload_list const* answer = ask(*link, status);
        bool const cut_short =
            op != nullptr ? !op->intact() : current && Chd_master_obj__p != &master;
        if (cut_short || walk.list_gone() || !Chd_obj::is_live(q) || Chd_obj__p != q) {
            bool const reported = op != nullptr && op->report_loss(status);
            if (!reported && !status.holds_error())
                status.push(CHD_FAILED, "");
            return;
        }
        if (status.holds_error())
            return;
        for (long k = 0; q != nullptr && answer != nullptr && k < answer->count(); ++k) {
            long const index = chd_find_or_add_model(*q, answer->index(k));
            if (index < 0)
                continue;
            file(master, cursor, static_cast<int>(index));
        }
        if (first_answer_ends && answer != nullptr && answer->count() > 0)
            return;
    }
}

}  // namespace

void Chd_master::broadcast_verify_prim_update(Orvo_design_cursor const& cursor,
                                              Core_status& status) {
    broadcast_prim_question(
        *this, cursor, false,
        [&cursor](Chd_ipc& link, Core_status& st) {
            return link.slave_to_verify_prim_update(cursor, st);
        },
        status,
        [](Chd_master& m, Orvo_design_cursor const& c, int i) {
            m.queue_dc_for_model_update(c, i);
        });
}

void Chd_master::broadcast_verify_implied_part_update(Orvo_design_cursor const& cursor,
                                                      Core_status& status) {
    broadcast_prim_question(
        *this, cursor, false,
        [&cursor](Chd_ipc& link, Core_status& st) {
            return link.slave_to_verify_implied_part_update(cursor, st);
        },
        status,
        [](Chd_master& m, Orvo_design_cursor const& c, int i) {
            m.queue_dc_for_model_update(c, i);
        });
}

void Chd_master::broadcast_verify_model_used_by_prim(Orvo_design_cursor const& cursor,
                                                     Orvo_valid_model__Ref const& model,
                                                     Core_status& status) {
    broadcast_prim_question(
        *this, cursor, true,
        [&cursor, &model](Chd_ipc& link, Core_status& st) {
            return link.slave_to_verify_model_used_by_primitive(cursor, model, st);
        },
        status,
        [](Chd_master& m, Orvo_design_cursor const& c, int i) {
            m.queue_dc_for_model_update(c, i);
        });
}
