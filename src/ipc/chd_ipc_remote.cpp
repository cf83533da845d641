// The distributor's side of the process link: a link whose master calls travel to the master's
// process, and the answering of the master's slave calls on this process's distributor.
#include <optional>

#include <capnp/rpc-twoparty.h>
#include <kj/debug.h>

#include "../change/chd_change_util.h"
#include "../framework/chd_operation.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_ipc_capnp.h"
#include "chd/chd_lists.h"
#include "chd/chd_obj.h"
#include "chd/chd_reload.h"
#include "chd/chd_status_list.h"
#include "chd_ipc_loop.h"
#include "chd_ipc_net.h"
#include "chd_ipc_tls.h"
#include "chd_ipc_wire.h"
#include "chd_link.capnp.h"
#include "core/core.h"
#include "orvo/orvo.h"

namespace {

using CHD_CHANGE_TYPE = Chd_client::CHD_CHANGE_TYPE;

// The transport of one connection; kept apart so that it can go after the link, once nothing
// runs on it.
struct Remote_transport {
    kj::Own<kj::AsyncIoStream> stream;
    Chd_ipc_tls_stream* tls = nullptr;  // stream, when the link is under TLS
    kj::Own<Chd_ipc_rpc> rpc;
    kj::Promise<void> watch = nullptr;

    // Why the connection ended: what TLS saw, when it ended it, else why.
    std::string reason(std::string const& why) const {
        return tls != nullptr && !tls->failure().empty() ? tls->failure() : why;
    }
};

}  // namespace

struct Chd_ipc_remote::Impl {
    Chd_ipc_remote* link = nullptr;
    std::string peer;
    long timeout_ms = 30000;
    // How long the tool waits for an operation of its own: its turn behind another tool's
    // operation (the master refuses it as busy past timeout_ms), then the operation itself.
    long operation_wait_ms = 150000;
    std::unique_ptr<Remote_transport> transport;
    ::Master::Client master{nullptr};
    bool lost = false;
    std::string reason;
    // The master's operation under way on this distributor: clients pre-notified and not yet
    // installed or recovered; queues received and not yet flushed.
    bool notified = false;
    bool in_operation = false;
    void operating(bool on) {
        in_operation = on;
        link->set_operation_under_way(on);
    }
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    Chd_obj* obj() const {
        return Chd_obj::is_live(link->chd_obj()) ? const_cast<Chd_obj*>(link->chd_obj()) : nullptr;
    }
    Orvo_design_viewpoint* viewpoint() const {
        Chd_obj* o = obj();
        return o == nullptr ? nullptr : o->Chd_viewpoint().get();
    }

    // Marks the master lost and ends what its operation left here; into (when not null) gets
    // the codes, otherwise they go to the distributor's status queue.
    void lose(std::string const& why, Core_status* into);
    // The recovery of pre-notified clients and the release of the operation's queues.
    void end_operation(Core_status* into);
    void push_lost(Core_status& status) {
        status.push(CHD_IPC_LINK_LOST, peer, reason);
        status.push(CHD_FAILED, "");
    }

    // The status the master answered replaces status. Cap'n Proto decodes as it is read: an
    // answer that does not decode loses the link, as a broken call does, and throws no further.
    template <class Response>
    void read_answer(Response& r, Core_status& status) {
        auto failure =
            kj::runCatchingExceptions([&] { chd_wire::read_status(r.getStatus(), status); });
        if (failure != nullptr)
            lose("undecodable answer", &status);
    }

    template <class Results, class Make>
    bool await(Core_status* status, kj::Maybe<capnp::Response<Results>>& out, Make&& make,
               long wait_ms = 0) {
        if (lost) {
            if (status != nullptr)
                push_lost(*status);
            return false;
        }
        std::string why;
        bool ok = false;
        auto failure = kj::runCatchingExceptions([&] {
            kj::Promise<capnp::Response<Results>> promise = make();
            ok = Chd_ipc_event_loop::get().await(kj::mv(promise), wait_ms > 0 ? wait_ms : timeout_ms,
                                                 out, why);
        });
        if (failure != nullptr) {
            why = "the request could not be built";
            ok = false;
        }
        if (ok)
            return true;
        lose(transport ? transport->reason(why) : why, status);
        return false;
    }
};

void Chd_ipc_remote::Impl::lose(std::string const& why, Core_status* into) {
    if (lost) {
        if (into != nullptr)
            push_lost(*into);
        return;
    }
    lost = true;
    reason = why;
    core_out() << "CHD: lost the link \"" << link->name() << "\" to the master at " << peer << ": "
               << why << "\n";
    core_out().flush();
    if (Chd_ipc_event_loop::get().inside_call()) {
        // A step of the master's operation is under way here (a callback's own call found the
        // master gone): its pass still walks the queues, so the recovery and the release wait
        // until it has unwound.
        if (into != nullptr)
            push_lost(*into);
        std::shared_ptr<bool> still = alive;
        Impl* self = this;
        Chd_ipc_event_loop::get().post([self, still] {
            if (*still)
                self->end_operation(nullptr);
        });
        return;
    }
    end_operation(into);
}

void Chd_ipc_remote::Impl::end_operation(Core_status* into) {
    Core_status status;
    status.push(CHD_IPC_LINK_LOST, peer, reason);
    Chd_obj* o = obj();
    if (o != nullptr && notified) {
        // The clients were told of an edit the master will not finish.
        Core_status recovery;
        o->perform_error_recovery(recovery);
        if (recovery.holds_error())
            status.push(recovery);
    }
    notified = false;
    o = obj();
    // A copy the master handed here goes with the master, even when a later call of its (a
    // reload's flush) already took this distributor out of the operation.
    if (o != nullptr && (in_operation || o->holds_operation_copy())) {
        o->release_operation_change_queue();
        o->flush_reload_queue();
    }
    operating(false);
    status.push(CHD_FAILED, "");
    if (into != nullptr) {
        into->push(status);
        return;
    }
    o = obj();
    if (o != nullptr)
        o->add_status(status);
}

namespace {

// While the master's process keeps a timing transcript, this process's lines for it (the client
// lines of its passes) are written into the answer, not to this process's output.
class Timing_scope {
  public:
    explicit Timing_scope(bool timing) : timing_(timing) {
        if (!timing_)
            return;
        current_ = Chd_obj__p;
        if (current_ != nullptr) {
            was_enabled_ = current_->timing_enabled();
            current_->enable_timer();
        }
        // The client lines measure from the start of this pass.
        if (Chd_clock__p != nullptr)
            Chd_clock__p->start_timer();
        lines_.emplace();
    }
    ~Timing_scope() { restore(); }
    Timing_scope(Timing_scope const&) = delete;
    Timing_scope& operator=(Timing_scope const&) = delete;

    void finish(::Outcome::Builder out) {
        if (!timing_)
            return;
        std::string const text = lines_->stop();
        restore();
        out.setLines(kj::StringPtr(text.c_str(), text.size()));
    }

  private:
    void restore() {
        if (!timing_ || restored_)
            return;
        restored_ = true;
        if (lines_)
            lines_->stop();
        if (Chd_obj::is_live(current_) && !was_enabled_)
            current_->disable_timer();
    }

    bool timing_;
    bool restored_ = false;
    Chd_obj* current_ = nullptr;
    bool was_enabled_ = false;
    std::optional<Core_out_capture> lines_;
};

// Runs a verification pass of the model update and sends its answer; a reload the tool of this
// process has open keeps its own list (see Chd_ipc::set_aside_open_reload).
template <class Out, class Pass>
void answer_reload_list(Chd_ipc_remote::Impl& d, Out out, Pass pass) {
    std::shared_ptr<bool> const alive = d.alive;
    Chd_reload_list* const own = d.link->set_aside_open_reload();
    chd_wire::write_reload_list(pass(), out.initAnswer());
    if (*alive)
        d.link->drop_answer_and_restore(own);
    else
        delete own;  // the link went with its distributor during the pass
}

class Slave_impl final : public ::Slave::Server {
  public:
    explicit Slave_impl(Chd_ipc_remote::Impl* d) : d_(d), alive_(d->alive) {}

  protected:
    kj::Promise<void> changes(ChangesContext ctx) override {
        return step<::Slave::ChangesParams, ::Slave::ChangesResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto, Core_status& status) {
                // The master hands the queue to every distributor but the originator's; a
                // change the tool has open here waits beside the copy.
                Chd_change_list queue;
                Orvo_design_viewpoint* vpt = d.viewpoint();
                bool const present = in.getQueue().getPresent();
                if (!present ||
                    chd_wire::read_change_queue(in.getQueue(), vpt, d.peer, queue, status)) {
                    queue.set_received_into(vpt);
                    d.operating(true);
                    d.link->Chd_ipc::inform_slave_of_changes(present ? &queue : nullptr, status);
                }
            });
    }
    kj::Promise<void> verify(VerifyContext ctx) override {
        return step<::Slave::VerifyParams, ::Slave::VerifyResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto, Core_status& status) {
                d.operating(true);
                CHD_CHANGE_TYPE change;
                if (change_of(in.getChange(), d, change, status))
                    d.link->Chd_ipc::inform_slave_of_verify(change, status);
            });
    }
    kj::Promise<void> prenotify(PrenotifyContext ctx) override {
        return step<::Slave::PrenotifyParams, ::Slave::PrenotifyResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto, Core_status& status) {
                d.operating(true);
                d.notified = true;
                CHD_CHANGE_TYPE change;
                if (change_of(in.getChange(), d, change, status))
                    d.link->Chd_ipc::inform_slave_of_prenotify(change, in.getPriority(), status);
            });
    }
    kj::Promise<void> postnotify(PostnotifyContext ctx) override {
        return step<::Slave::PostnotifyParams, ::Slave::PostnotifyResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto, Core_status& status) {
                d.notified = false;
                CHD_CHANGE_TYPE change;
                if (change_of(in.getChange(), d, change, status))
                    d.link->Chd_ipc::inform_slave_of_postnotify(change, in.getPriority(), status);
            });
    }
    kj::Promise<void> install(InstallContext ctx) override {
        return step<::Slave::InstallParams, ::Slave::InstallResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto, Core_status& status) {
                d.notified = false;
                CHD_CHANGE_TYPE change;
                if (change_of(in.getChange(), d, change, status))
                    d.link->Chd_ipc::inform_slave_to_install_change(change, status);
            });
    }
    kj::Promise<void> flushChangeQueue(FlushChangeQueueContext ctx) override {
        return step<::Slave::FlushChangeQueueParams, ::Slave::FlushChangeQueueResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto, auto, Core_status& status) {
                d.operating(false);
                d.notified = false;
                d.link->Chd_ipc::inform_slave_to_flush_change_queue(status);
            });
    }
    kj::Promise<void> verifyPrimUpdate(VerifyPrimUpdateContext ctx) override {
        return step<::Slave::VerifyPrimUpdateParams, ::Slave::VerifyPrimUpdateResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto out, Core_status& status) {
                answer_reload_list(d, out, [&]() -> Chd_reload_list* {
                    Orvo_design_cursor dc;
                    if (!d.link->verify_prim_registered() ||
                        !chd_wire::read_cursor(in.getCursor(), d.viewpoint(), d.peer, dc, status))
                        return nullptr;
                    return d.link->Chd_ipc::slave_to_verify_prim_update(dc, status);
                });
            });
    }
    kj::Promise<void> verifyImpliedPartUpdate(VerifyImpliedPartUpdateContext ctx) override {
        return step<::Slave::VerifyImpliedPartUpdateParams, ::Slave::VerifyImpliedPartUpdateResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto out, Core_status& status) {
                answer_reload_list(d, out, [&]() -> Chd_reload_list* {
                    Orvo_design_cursor dc;
                    if (!d.link->verify_prim_registered() ||
                        !chd_wire::read_cursor(in.getCursor(), d.viewpoint(), d.peer, dc, status))
                        return nullptr;
                    return d.link->Chd_ipc::slave_to_verify_implied_part_update(dc, status);
                });
            });
    }
    kj::Promise<void> verifyModelUsedByPrimitive(VerifyModelUsedByPrimitiveContext ctx) override {
        return step<::Slave::VerifyModelUsedByPrimitiveParams,
                    ::Slave::VerifyModelUsedByPrimitiveResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto out, Core_status& status) {
                answer_reload_list(d, out, [&]() -> Chd_reload_list* {
                    Orvo_design_cursor dc;
                    Pelk_idable__Ref model;
                    if (!d.link->verify_prim_registered() ||
                        !chd_wire::read_cursor(in.getCursor(), d.viewpoint(), d.peer, dc,
                                               status) ||
                        !chd_wire::read_stored(in.getModel(), d.peer, model, status))
                        return nullptr;
                    Orvo_valid_model__Ref vm = Pelk_ref_cast<Orvo_valid_model>(model);
                    return d.link->Chd_ipc::slave_to_verify_model_used_by_primitive(dc, vm,
                                                                                    status);
                });
            });
    }
    kj::Promise<void> shipModels(ShipModelsContext ctx) override {
        return step<::Slave::ShipModelsParams, ::Slave::ShipModelsResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto, Core_status& status) {
                Chd_reload_list models;
                Chd_reload_list parts;
                bool const has_models = in.getModels().getPresent();
                bool const has_parts = in.getParts().getPresent();
                if ((!has_models ||
                     chd_wire::read_reload_list(in.getModels(), d.peer, models, status)) &&
                    (!has_parts ||
                     chd_wire::read_reload_list(in.getParts(), d.peer, parts, status))) {
                    d.operating(true);
                    d.link->Chd_ipc::ship_models_to_slave_cd(has_models ? &models : nullptr,
                                                             has_parts ? &parts : nullptr, status);
                }
            });
    }
    kj::Promise<void> shipCursors(ShipCursorsContext ctx) override {
        return step<::Slave::ShipCursorsParams, ::Slave::ShipCursorsResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto, Core_status& status) {
                Chd_partial_dc_list cursors;
                bool const present = in.getCursors().getPresent();
                if (!present || chd_wire::read_cursor_list(in.getCursors(), d.viewpoint(), d.peer,
                                                           cursors, status)) {
                    d.operating(true);
                    d.link->Chd_ipc::ship_dc_to_slave_cd(present ? &cursors : nullptr, status);
                }
            });
    }
    kj::Promise<void> verifyReload(VerifyReloadContext ctx) override {
        return step<::Slave::VerifyReloadParams, ::Slave::VerifyReloadResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto, auto out, Core_status& status) {
                d.operating(true);
                answer_reload_list(d, out, [&] {
                    return d.link->Chd_ipc::inform_slave_of_verify_reload(status);
                });
            });
    }
    kj::Promise<void> flushReloadQueue(FlushReloadQueueContext ctx) override {
        return step<::Slave::FlushReloadQueueParams, ::Slave::FlushReloadQueueResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto, auto, Core_status& status) {
                d.operating(false);
                d.notified = false;
                d.link->Chd_ipc::inform_slave_to_flush_reload_queue(status);
            });
    }
    kj::Promise<void> verifySave(VerifySaveContext ctx) override {
        return step<::Slave::VerifySaveParams, ::Slave::VerifySaveResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto, Core_status& status) {
                d.link->Chd_ipc::inform_slave_of_verify_save_vpt(in.getFlag(), status);
            });
    }
    kj::Promise<void> prenotifySave(PrenotifySaveContext ctx) override {
        return step<::Slave::PrenotifySaveParams, ::Slave::PrenotifySaveResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto, Core_status& status) {
                d.notified = true;
                d.link->Chd_ipc::inform_slave_of_prenotify_save(in.getFlag(), in.getPriority(),
                                                                status);
            });
    }
    kj::Promise<void> postnotifySave(PostnotifySaveContext ctx) override {
        return step<::Slave::PostnotifySaveParams, ::Slave::PostnotifySaveResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto, Core_status& status) {
                d.link->Chd_ipc::inform_slave_of_postnotify_save(in.getFlag(), in.getPriority(),
                                                                 status);
                // The last priority ends the save here.
                if (in.getPriority() >= Chd_obj::MAX_PRIORITIES - 1 || status.holds_error())
                    d.notified = false;
            });
    }
    kj::Promise<void> installConnect(InstallConnectContext ctx) override {
        return step<::Slave::InstallConnectParams, ::Slave::InstallConnectResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto, Core_status& status) {
                Pelk_idable__Ref ref;
                CHD_CHANGE_TYPE change;
                if (change_of(in.getChange(), d, change, status) &&
                    chd_wire::read_stored(in.getBa(), d.peer, ref, status)) {
                    Orvo_ba_mgr__Ref ba = Pelk_ref_cast<Orvo_ba_mgr>(ref);
                    d.notified = false;
                    d.link->Chd_ipc::inform_slave_to_install_connect(
                        change, ba, status, in.getFlag(), static_cast<long>(in.getIndex()));
                }
            });
    }
    kj::Promise<void> deletion(DeletionContext ctx) override {
        return later<::Slave::DeletionParams, ::Slave::DeletionResults>(
            ctx,
            [](Chd_ipc_remote::Impl& d, auto in, auto) {
                // A notice sent from inside an operation of the master's process stands in
                // that operation here too.
                std::unique_ptr<Chd_operation> running;
                if (in.getBlocking())
                    running = std::make_unique<Chd_operation>(nullptr, nullptr, true);
                d.link->Chd_ipc::inform_slave_of_deletion(chd_wire::read_trov_id(in.getId()));
            },
            false);
    }
    kj::Promise<void> clearStatusQueue(ClearStatusQueueContext ctx) override {
        return later<::Slave::ClearStatusQueueParams, ::Slave::ClearStatusQueueResults>(
            ctx,
            [](Chd_ipc_remote::Impl& d, auto, auto) {
                d.link->Chd_ipc::inform_slave_clear_status_queue();
            },
            false);
    }
    kj::Promise<void> disconnectStatusQueue(DisconnectStatusQueueContext ctx) override {
        return later<::Slave::DisconnectStatusQueueParams, ::Slave::DisconnectStatusQueueResults>(
            ctx,
            [](Chd_ipc_remote::Impl& d, auto, auto) {
                d.link->Chd_ipc::inform_slave_disconnect_status_queue();
            },
            false);
    }
    kj::Promise<void> getStatusQueue(GetStatusQueueContext ctx) override {
        return later<::Slave::GetStatusQueueParams, ::Slave::GetStatusQueueResults>(
            ctx,
            [](Chd_ipc_remote::Impl& d, auto, auto out) {
                chd_wire::write_status_queue(d.link->Chd_ipc::get_status_queue_from_slave(),
                                             out.initQueue());
            },
            false);
    }
    kj::Promise<void> errorRecovery(ErrorRecoveryContext ctx) override {
        return step<::Slave::ErrorRecoveryParams, ::Slave::ErrorRecoveryResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto, auto, Core_status& status) {
                d.notified = false;
                d.link->Chd_ipc::inform_slave_error_recovery(status);
            });
    }

    kj::Promise<void> findStored(FindStoredContext ctx) override {
        return step<::Slave::FindStoredParams, ::Slave::FindStoredResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto, Core_status& status) {
                Pelk_idable__Ref ref;
                chd_wire::read_stored(in.getRef(), d.peer, ref, status);
            });
    }

    kj::Promise<void> ping(PingContext ctx) override {
        ctx.getResults().setValue(ctx.getParams().getValue());
        return kj::READY_NOW;
    }

  private:
    // The change type of a call; a value no operation has is refused, never cast.
    static bool change_of(int32_t change, Chd_ipc_remote::Impl const& d, CHD_CHANGE_TYPE& out,
                          Core_status& status) {
        if (change < Chd_client::CHD_ADD_PROP || change > Chd_client::CHD_SAVE_VPT) {
            status.push(CHD_IPC_UNKNOWN_OBJECT, "change type " + std::to_string(change), d.peer);
            status.push(CHD_FAILED, "");
            return false;
        }
        out = static_cast<CHD_CHANGE_TYPE>(change);
        return true;
    }
    // Whether the master's process keeps a transcript this call's lines belong to (calls that
    // print nothing carry no such flag).
    template <class In>
    static auto timing_of(In in, int) -> decltype(in.getTiming()) {
        return in.getTiming();
    }
    template <class In>
    static bool timing_of(In, long) {
        return false;
    }

    // A step of the master's operation: fn(d, params, results, status) runs on the status the
    // call carried, with this process's timing lines gathered for the master's transcript, and
    // the call answers the status fn left and those lines.
    template <class Params, class Results, class Context, class Fn>
    kj::Promise<void> step(Context ctx, Fn fn) {
        return later<Params, Results>(
            ctx, [fn](Chd_ipc_remote::Impl& d, auto in, auto out) mutable {
                Core_status status;
                chd_wire::read_status(in.getStatus(), status);
                Timing_scope timing(timing_of(in, 0));
                fn(d, in, out, status);
                timing.finish(out.initOutcome());
                chd_wire::write_status(status, out.getOutcome().initStatus());
                write_quiet(d, out.getOutcome());
            });
    }

    // Where a property change's notifications would do nothing here now, so that the master
    // leaves those calls out until its next call brings news. The first pre-notification also
    // prepares the install; below a priority with clients that call comes anyway, and nothing
    // runs here between the two, so the lower ones are left out too.
    static void write_quiet(Chd_ipc_remote::Impl& d, ::Outcome::Builder out) {
        Chd_obj const* obj = d.link->chd_obj();
        if (!Chd_obj::is_live(obj))
            return;
        uint64_t pre = 0, post = 0;
        bool const accepted = chd_queue_accepted(obj->change_queue());
        bool prepared_above = false;
        for (int p = Chd_obj::MAX_PRIORITIES - 1; p >= 0; --p) {
            bool const nobody = chd_no_one_to_walk(obj->pre_priority_list(p));
            if (chd_quiet_prenotify(*obj, p) || (accepted && nobody && prepared_above))
                pre |= uint64_t(1) << p;
            prepared_above = prepared_above || !nobody;
            if (chd_quiet_postnotify(*obj, p))
                post |= uint64_t(1) << p;
        }
        out.setQuietKnown(true);
        out.setQuietPre(pre);
        out.setQuietPost(post);
        // The primitive questions are answered only where the link is marked and a client listens.
        out.setNoPrimClients(!d.link->verify_prim_registered() ||
                             chd_no_one_to_walk(obj->verify_prim_list()));
    }

    // Every call of the master's process belongs to an operation it runs: answered whenever
    // this process pumps, also while it waits for a call of its own.
    // Calls that are steps of an operation of the master's process (every call but the deletion
    // notice and the status queues) run as that operation does in its own process: no other
    // operation can start from their callbacks here either.
    template <class Params, class Results, class Context, class Fn>
    kj::Promise<void> later(Context ctx, Fn fn, bool step = true) {
        Chd_ipc_remote::Impl* d = d_;
        std::shared_ptr<bool> alive = alive_;
        return chd_ipc_answer_later<Params, Results>(
            ctx, false,
            [d, alive, fn, step](typename Params::Reader in,
                                 typename Results::Builder out) mutable {
                if (!*alive || d->lost)
                    return;
                std::unique_ptr<Chd_operation> running;
                if (step)
                    running = std::make_unique<Chd_operation>(nullptr, nullptr, true);
                fn(*d, in, out);
            });
    }

    Chd_ipc_remote::Impl* d_;
    std::shared_ptr<bool> alive_;
};

bool connect_failed(Core_status& status, uint32_t code, std::string const& address,
                    std::string const& reason) {
    if (code == CHD_IPC_REFUSED || code == CHD_IPC_PLAIN_TCP_REFUSED)
        status.push(code, address);
    else
        status.push(code, address, reason);
    status.push(CHD_FAILED, "");
    return false;
}

}  // namespace

Chd_ipc_remote::Chd_ipc_remote(Chd_obj* obj, Core_rstr const& name)
    : Chd_ipc(obj, name, false, false), impl_(new Impl) {
    impl_->link = this;
}

Chd_ipc_remote::~Chd_ipc_remote() {
    *impl_->alive = false;
    // The transport may carry the call being answered right now: it goes once nothing runs.
    if (impl_->transport) {
        std::shared_ptr<Remote_transport> transport(impl_->transport.release());
        transport->watch = nullptr;
        impl_->master = nullptr;
        // The master's process learns at once that this distributor is gone.
        if (transport->stream.get() != nullptr)
            kj::runCatchingExceptions([&] { transport->stream->shutdownWrite(); });
        Chd_ipc_event_loop::get().sweep_later([transport]() mutable { transport.reset(); });
    }
}

Chd_ipc_remote* Chd_ipc_remote::connect(Chd_obj* obj, Core_rstr const& name, bool skip_shipping,
                                        Chd_ipc_options const& options, Core_status& status) {
    if (!Chd_ipc_event_loop::get().on_own_thread()) {
        status.push(CHD_IPC_CONNECT_FAILED, options.address, chd_ipc_other_thread);
        status.push(CHD_FAILED, "");
        return nullptr;
    }
    Chd_ipc_address addr;
    if (!chd_ipc_parse_address(options.address, addr, status) ||
        !chd_ipc_plain_tcp_allowed(addr, options.allow_plain_tcp, status))
        return nullptr;
    std::unique_ptr<Chd_ipc_tls_context> tls;
    if (addr.tls) {
        tls = Chd_ipc_tls_context::make(options, false, addr, status);
        if (tls == nullptr)
            return nullptr;
    }
    if (addr.tcp && !addr.tls && options.secret_file.empty()) {
        status.push(CHD_IPC_BAD_SECRET_FILE, "", "a TCP address needs a secret file");
        status.push(CHD_FAILED, "");
        return nullptr;
    }
    std::string secret;
    if (!options.secret_file.empty() && !chd_ipc_read_secret(options.secret_file, secret, status))
        return nullptr;
    Chd_ipc_event_loop& loop = Chd_ipc_event_loop::get();
    auto link = std::unique_ptr<Chd_ipc_remote>(new Chd_ipc_remote(obj, name));
    Impl& d = *link->impl_;
    d.peer = addr.text();
    d.timeout_ms = options.timeout_ms;
    d.operation_wait_ms = options.timeout_ms + options.operation_deadline();
    d.transport = std::make_unique<Remote_transport>();

    std::string reason;
    kj::Maybe<kj::Own<kj::AsyncIoStream>> stream;
    bool const reached = [&] {
        kj::Maybe<kj::Own<kj::NetworkAddress>> address;
        bool ok = false;
        auto failure = kj::runCatchingExceptions([&] {
            std::string const text = addr.tcp ? addr.where : "unix:" + addr.where;
            ok = loop.await(loop.io().provider->getNetwork().parseAddress(
                                kj::StringPtr(text.c_str(), text.size())),
                            d.timeout_ms, address, reason);
            KJ_IF_MAYBE (a, address) {
                ok = ok && loop.await((*a)->connect(), d.timeout_ms, stream, reason);
            }
        });
        return failure == nullptr && ok && stream != nullptr;
    }();
    if (!reached) {
        if (reason.empty())
            reason = "the address cannot be reached";
        connect_failed(status, CHD_IPC_CONNECT_FAILED, d.peer, reason);
        return nullptr;
    }
    KJ_IF_MAYBE (s, stream) {
        d.transport->stream = kj::mv(*s);
    }
    if (!addr.tcp) {
        // Whoever listens on the path must be this user (or of the allowed group): a socket in a
        // directory others may write could be theirs.
        long uid = -1;
        int fd = -1;
        KJ_IF_MAYBE (f, d.transport->stream->getFd()) {
            fd = *f;
        }
        if (fd < 0 || !chd_ipc_peer_allowed(fd, options.allowed_gid, uid)) {
            status.push(CHD_IPC_PEER_REFUSED, d.peer, std::to_string(uid));
            status.push(CHD_FAILED, "");
            return nullptr;
        }
    }
    Chd_ipc_tls_stream* tls_stream = nullptr;
    if (tls != nullptr) {
        // Nothing of the link crosses before the handshake: the master's certificate is checked
        // first, and the master checks this tool's.
        auto wrapped = kj::heap<Chd_ipc_tls_stream>(*tls, kj::mv(d.transport->stream));
        tls_stream = wrapped.get();
        d.transport->tls = tls_stream;
        d.transport->stream = kj::mv(wrapped);
        kj::Maybe<bool> shook;
        std::string why;
        bool const ok = loop.await(tls_stream->handshake().then([] { return true; }), d.timeout_ms,
                                   shook, why);
        if (!ok) {
            connect_failed(status, CHD_IPC_TLS_REFUSED, d.peer,
                           tls_stream->failure().empty() ? why : tls_stream->failure());
            return nullptr;
        }
    }
    bool opened = false;
    bool refused = false;
    auto failure = kj::runCatchingExceptions([&] {
        d.transport->rpc = kj::heap<Chd_ipc_rpc>(*d.transport->stream);
        ::Gate::Client gate = d.transport->rpc->bootstrap().castAs<::Gate>();
        // With a secret, both sides prove it without sending it: the master's process first, so
        // that nothing of this distributor is handed to a process that cannot.
        std::string proof;
        if (!secret.empty()) {
            std::string client_nonce;
            if (!chd_ipc_fresh_nonce(client_nonce)) {
                reason = "no random nonce could be drawn";
                return;
            }
            auto req = gate.challengeRequest();
            req.setClientNonce(chd_ipc_bytes(client_nonce));
            kj::Maybe<capnp::Response<::Gate::ChallengeResults>> out;
            std::string why;
            Chd_ipc_failure failed = Chd_ipc_failure::NONE;
            if (!loop.await(req.send(), d.timeout_ms, out, why,
                            Chd_ipc_event_loop::Clock::time_point::max(), &failed)) {
                reason = why;
                refused = failed == Chd_ipc_failure::REFUSED;
                return;
            }
            KJ_IF_MAYBE (r, out) {
                auto server_nonce = r->getServerNonce();
                std::string const expected = chd_ipc_proof(
                    secret, Chd_ipc_side::SERVER, chd_ipc_bytes(client_nonce), server_nonce);
                if (expected.empty() || !chd_ipc_same_proof(expected, r->getServerProof())) {
                    // Secrets that differ: the connection is refused, whichever side finds out.
                    reason = "the master's process did not prove the shared secret";
                    refused = true;
                    return;
                }
                proof = chd_ipc_proof(secret, Chd_ipc_side::CLIENT, chd_ipc_bytes(client_nonce),
                                      server_nonce);
            }
        }
        auto req = gate.openRequest();
        req.setProof(chd_ipc_bytes(proof));
        req.setName(kj::StringPtr(name.str(), name.length()));
        req.setSlave(kj::heap<Slave_impl>(&d));
        kj::Promise<capnp::Response<::Gate::OpenResults>> promise = req.send();
        kj::Maybe<capnp::Response<::Gate::OpenResults>> out;
        std::string why;
        Chd_ipc_failure failed = Chd_ipc_failure::NONE;
        if (loop.await(kj::mv(promise), d.timeout_ms, out, why,
                       Chd_ipc_event_loop::Clock::time_point::max(), &failed)) {
            KJ_IF_MAYBE (r, out) {
                d.master = r->getMaster();
                opened = true;
            }
        } else {
            reason = why;
            refused = failed == Chd_ipc_failure::REFUSED;
        }
    });
    chd_ipc_forget(secret);
    if (failure != nullptr || !opened) {
        // Under TLS 1.3 the master refuses this tool's certificate after the tool's side of the
        // handshake is done: its reason arrives with the first answer.
        if (tls_stream != nullptr && !tls_stream->failure().empty())
            connect_failed(status, CHD_IPC_TLS_REFUSED, d.peer, tls_stream->failure());
        else if (refused)
            connect_failed(status, CHD_IPC_REFUSED, d.peer, reason);
        else
            connect_failed(status, CHD_IPC_CONNECT_FAILED, d.peer,
                           reason.empty() ? "the connection failed" : reason);
        return nullptr;
    }
    Impl* impl = &d;
    std::shared_ptr<bool> alive = d.alive;
    d.transport->watch = d.transport->rpc->onDisconnect()
                             .then(
                                 [impl, alive] {
                                     if (*alive && !impl->lost)
                                         Chd_ipc_event_loop::get().post([impl, alive] {
                                             if (*alive)
                                                 impl->lose(impl->transport->reason(
                                                                "the connection closed"),
                                                            nullptr);
                                         });
                                 },
                                 [impl, alive](kj::Exception&& e) {
                                     std::string const why = Chd_ipc_event_loop::describe(e);
                                     if (*alive && !impl->lost)
                                         Chd_ipc_event_loop::get().post([impl, alive, why] {
                                             if (*alive)
                                                 impl->lose(impl->transport->reason(why),
                                                            nullptr);
                                         });
                                 })
                             .eagerlyEvaluate(nullptr);
    // The master's process takes the store's lock on the viewpoint for this distributor's
    // operations: processes that share a store must not contend for it.
    if (Chd_obj::is_live(obj))
        obj->set_current_owner_of_vpt(true);
    link->register_slave_with_master(skip_shipping);
    if (d.lost) {
        d.push_lost(status);
        return nullptr;
    }
    return link.release();
}

bool Chd_ipc_remote::connected() const {
    return !impl_->lost;
}

std::string const& Chd_ipc_remote::peer_address() const {
    return impl_->peer;
}

bool Chd_ipc_remote::ping(Core_status& status) {
    kj::Maybe<capnp::Response<::Master::PingResults>> out;
    return impl_->await(&status, out, [&] {
        auto req = impl_->master.pingRequest();
        req.setValue(42);
        return req.send();
    });
}

void Chd_ipc_remote::register_slave_with_master(bool skip_shipping) {
    kj::Maybe<capnp::Response<::Master::RegisterResults>> out;
    impl_->await(static_cast<Core_status*>(nullptr), out, [&] {
        auto req = impl_->master.registerRequest();
        req.setSkipShipping(skip_shipping);
        return req.send();
    });
}

void Chd_ipc_remote::unregister_slave_from_master() {
    if (impl_->lost)
        return;
    kj::Maybe<capnp::Response<::Master::UnregisterResults>> out;
    impl_->await(static_cast<Core_status*>(nullptr), out,
                 [&] { return impl_->master.unregisterRequest().send(); });
}

void Chd_ipc_remote::inform_master_of_changes(Chd_change_list const* changes, Core_status& status) {
    kj::Maybe<capnp::Response<::Master::ChangesResults>> out;
    if (!impl_->await(&status, out, [&] {
            auto req = impl_->master.changesRequest();
            chd_wire::write_change_queue(changes, req.initQueue());
            chd_wire::write_status(status, req.initStatus());
            req.setNested(Chd_ipc_event_loop::get().inside_call());
            return req.send();
        }, impl_->operation_wait_ms))
        return;
    KJ_IF_MAYBE (r, out) {
        impl_->read_answer(*r, status);
    }
}

void Chd_ipc_remote::inform_master_of_reload(Chd_reload_list const* models,
                                             Chd_partial_dc_list const* cursors,
                                             Core_status& status) {
    kj::Maybe<capnp::Response<::Master::ReloadResults>> out;
    if (!impl_->await(&status, out, [&] {
            auto req = impl_->master.reloadRequest();
            chd_wire::write_reload_list(models, req.initModels());
            chd_wire::write_cursor_list(cursors, req.initCursors());
            chd_wire::write_status(status, req.initStatus());
            req.setNested(Chd_ipc_event_loop::get().inside_call());
            return req.send();
        }, impl_->operation_wait_ms))
        return;
    KJ_IF_MAYBE (r, out) {
        impl_->read_answer(*r, status);
    }
}

void Chd_ipc_remote::inform_master_of_save_vpt(bool flag, Core_status& status) {
    kj::Maybe<capnp::Response<::Master::SaveVptResults>> out;
    if (!impl_->await(&status, out, [&] {
            auto req = impl_->master.saveVptRequest();
            req.setFlag(flag);
            chd_wire::write_status(status, req.initStatus());
            req.setNested(Chd_ipc_event_loop::get().inside_call());
            return req.send();
        }, impl_->operation_wait_ms))
        return;
    KJ_IF_MAYBE (r, out) {
        impl_->read_answer(*r, status);
    }
}

void Chd_ipc_remote::inform_master_of_conn_ba(CHD_CHANGE_TYPE change, Orvo_ba_mgr__Ref const& ba,
                                              Core_status& status, bool flag, long index) {
    kj::Maybe<capnp::Response<::Master::ConnBaResults>> out;
    if (!impl_->await(&status, out, [&] {
            auto req = impl_->master.connBaRequest();
            req.setChange(change);
            chd_wire::write_stored(ba, req.initBa());
            chd_wire::write_status(status, req.initStatus());
            req.setFlag(flag);
            req.setIndex(index);
            req.setNested(Chd_ipc_event_loop::get().inside_call());
            return req.send();
        }, impl_->operation_wait_ms))
        return;
    KJ_IF_MAYBE (r, out) {
        impl_->read_answer(*r, status);
    }
}

void Chd_ipc_remote::inform_master_of_deletion(Trov_id const& id) {
    kj::Maybe<capnp::Response<::Master::DeletionResults>> out;
    impl_->await(static_cast<Core_status*>(nullptr), out, [&] {
        auto req = impl_->master.deletionRequest();
        chd_wire::write_trov_id(id, req.initId());
        req.setNested(Chd_ipc_event_loop::get().inside_call());
        return req.send();
    });
}

void Chd_ipc_remote::inform_master_clear_status_queue() {
    kj::Maybe<capnp::Response<::Master::ClearStatusQueueResults>> out;
    impl_->await(static_cast<Core_status*>(nullptr), out, [&] {
        auto req = impl_->master.clearStatusQueueRequest();
        req.setNested(Chd_ipc_event_loop::get().inside_call());
        return req.send();
    });
}

void Chd_ipc_remote::inform_master_disconnect_status_queue() {
    kj::Maybe<capnp::Response<::Master::DisconnectStatusQueueResults>> out;
    impl_->await(static_cast<Core_status*>(nullptr), out, [&] {
        auto req = impl_->master.disconnectStatusQueueRequest();
        req.setNested(Chd_ipc_event_loop::get().inside_call());
        return req.send();
    });
}

Chd_status_list* Chd_ipc_remote::get_status_queue_from_master() {
    kj::Maybe<capnp::Response<::Master::GetStatusQueueResults>> out;
    if (!impl_->await(static_cast<Core_status*>(nullptr), out, [&] {
            auto req = impl_->master.getStatusQueueRequest();
            req.setNested(Chd_ipc_event_loop::get().inside_call());
            return req.send();
        }))
        return nullptr;
    Chd_status_list* list = nullptr;
    KJ_IF_MAYBE (r, out) {
        kj::runCatchingExceptions([&] { list = chd_wire::read_status_queue(r->getQueue()); });
    }
    return list;
}
