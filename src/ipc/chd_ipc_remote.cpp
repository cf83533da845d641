// The distributor's side of the process link: a link whose master calls travel to the master's
// process, and the answering of the master's slave calls on this process's distributor.
#include <optional>

#include <capnp/rpc-twoparty.h>
#include <kj/debug.h>

#include "chd/chd_errmgr.h"
#include "chd/chd_ipc_capnp.h"
#include "chd/chd_lists.h"
#include "chd/chd_obj.h"
#include "chd/chd_reload.h"
#include "chd/chd_status_list.h"
#include "chd_ipc_call.h"
#include "chd_ipc_loop.h"
#include "chd_ipc_net.h"
#include "chd_ipc_tls.h"
#include "chd_ipc_wire.h"
#include "chd_link_support.h"
#include "chd_link.capnp.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

namespace {

using CHD_CHANGE_TYPE = Chd_client::CHD_CHANGE_TYPE;

// The transport of one connection; kept apart so that it can go after the link, once nothing
// runs on it.
struct Remote_transport {
    kj::Own<kj::AsyncIoStream> stream;
    Chd_ipc_tls_stream* tls = nullptr;  // stream, when the link is under TLS
    kj::Own<Chd_ipc_rpc> rpc;
    // Null until connect has opened the gate. Holding the promise keeps the disconnect handler
    // armed, and assigning null to it cancels the handler.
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

    // Null once the distributor is gone. Callers ask again after each step that can run client
    // code instead of keeping the pointer, because such a step may end the distributor.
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
    // Adds the specific code first and the general CHD_FAILED after it, the order that the other
    // failure paths here keep too.
    void push_lost(Core_status& status) {
        status.push(CHD_IPC_LINK_LOST, peer, reason);
        status.push(CHD_FAILED, "");
    }

    // Every call this link makes on the master goes through here: make() builds and sends the
    // request, the wait lasts wait_ms (0: the timeout), and reply(answer) reads an answer the
    // master's process did not refuse as dropped; true when it read one. Cap'n Proto decodes as
    // it is read: an answer that does not decode loses the link, as a broken call does, and
    // throws no further.
    template <class Make, class Reply>
    bool ask(Core_status* status, Make&& make, Reply&& reply, long wait_ms = 0) {
        using Results = typename Chd_ipc_results_of<decltype(make())>::type;
        kj::Maybe<capnp::Response<Results>> out;
        if (!await(status, out, make, wait_ms))
            return false;
        switch (chd_ipc_read_answer(out, reply)) {
            case Chd_ipc_reading::READ:
                return true;
            case Chd_ipc_reading::DROPPED:
                lose("the master's process no longer counts this link", status);
                return false;
            case Chd_ipc_reading::UNDECODABLE:
                break;
        }
        lose("undecodable answer", status);
        return false;
    }
    // An operation of this process's tool: fill(request) writes its own parameters; the status
    // and whether the call comes from a callback go with them, and the status the master
    // answered replaces status. The tool waits its turn, then the operation.
    template <class New, class Fill>
    void operation(Core_status& status, New&& new_request, Fill&& fill) {
        ask(
            &status,
            [&] {
                auto req = new_request();
                fill(req);
                chd_wire::write_status(status, req.initStatus());
                req.setNested(Chd_ipc_event_loop::get().inside_call());
                return req.send();
            },
            [&](auto& r) { chd_wire::read_status(r.getStatus(), status); }, operation_wait_ms);
    }
    // A call that is no operation (a deletion notice, a status queue call): its answer, when it
    // came, goes to reply.
    template <class New, class Fill, class Reply>
    bool notice(New&& new_request, Fill&& fill, Reply&& reply) {
        return ask(
            static_cast<Core_status*>(nullptr),
            [&] {
                auto req = new_request();
                fill(req);
                req.setNested(Chd_ipc_event_loop::get().inside_call());
                return req.send();
            },
            reply);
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

// Runs a verification pass of the model update and writes its answer into out; a reload the
// tool of this process has open keeps its own list (see Chd_ipc::set_aside_open_reload). False
// when the link went with its distributor during the pass.
template <class Pass>
bool answer_into(Chd_ipc_remote::Impl& d, ::ReloadList::Builder out, Pass pass) {
    std::shared_ptr<bool> const alive = d.alive;
    Chd_reload_list* const own = d.link->set_aside_open_reload();
    chd_wire::write_reload_list(pass(), out);
    if (*alive) {
        d.link->drop_answer_and_restore(own);
        return true;
    }
    delete own;  // the link went with its distributor during the pass
    return false;
}

template <class Out, class Pass>
void answer_reload_list(Chd_ipc_remote::Impl& d, Out out, Pass pass) {
    answer_into(d, out.initAnswer(), pass);
}

// The question verifyPrimUpdate asks, for one cursor.
Chd_reload_list* ask_prim_update(Chd_ipc_remote::Impl& d, ::Cursor::Reader cursor,
                                 Core_status& status) {
    Orvo_design_cursor dc;
    if (!d.link->verify_prim_registered() ||
        !chd_wire::read_cursor(cursor, d.viewpoint(), d.peer, dc, status))
        return nullptr;
    return d.link->Chd_ipc::slave_to_verify_prim_update(dc, status);
}

class Slave_impl final : public ::Slave::Server {
  public:
    // The master's process holds a reference to this server, so it can outlive the link. Hence the
    // share in alive beside the plain pointer.
    explicit Slave_impl(Chd_ipc_remote::Impl* d) : d_(d), alive_(d->alive) {}

  protected:
    kj::Promise<void> changes(ChangesContext ctx) override {
        return serve<::Slave::ChangesParams, ::Slave::ChangesResults>(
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
        return serve<::Slave::VerifyParams, ::Slave::VerifyResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto, Core_status& status) {
                d.operating(true);
                CHD_CHANGE_TYPE change;
                if (change_of(in.getChange(), d, change, status))
                    d.link->Chd_ipc::inform_slave_of_verify(change, status);
            });
    }
    kj::Promise<void> prenotify(PrenotifyContext ctx) override {
        return serve<::Slave::PrenotifyParams, ::Slave::PrenotifyResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto, Core_status& status) {
                d.operating(true);
                d.notified = true;
                CHD_CHANGE_TYPE change;
                if (change_of(in.getChange(), d, change, status))
                    d.link->Chd_ipc::inform_slave_of_prenotify(change, in.getPriority(), status);
            });
    }
    kj::Promise<void> postnotify(PostnotifyContext ctx) override {
        return serve<::Slave::PostnotifyParams, ::Slave::PostnotifyResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto out, Core_status& status) {
                d.notified = false;
                CHD_CHANGE_TYPE change;
                if (!change_of(in.getChange(), d, change, status))
                    return;
                d.link->Chd_ipc::inform_slave_of_postnotify(change, in.getPriority(), status);
                // Nothing would reach this distributor before the final flush: it flushes now.
                if (in.getFlushIfLast() && !status.holds_error() &&
                    nobody_listens_above(d, in.getPriority())) {
                    d.operating(false);
                    d.link->Chd_ipc::inform_slave_to_flush_change_queue(status);
                    out.getOutcome().setFlushed(true);
                }
            });
    }
    kj::Promise<void> install(InstallContext ctx) override {
        return serve<::Slave::InstallParams, ::Slave::InstallResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto, Core_status& status) {
                d.notified = false;
                CHD_CHANGE_TYPE change;
                if (change_of(in.getChange(), d, change, status))
                    d.link->Chd_ipc::inform_slave_to_install_change(change, status);
            });
    }
    kj::Promise<void> flushChangeQueue(FlushChangeQueueContext ctx) override {
        return serve<::Slave::FlushChangeQueueParams, ::Slave::FlushChangeQueueResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto, auto, Core_status& status) {
                d.operating(false);
                d.notified = false;
                d.link->Chd_ipc::inform_slave_to_flush_change_queue(status);
            });
    }
    kj::Promise<void> verifyPrimUpdate(VerifyPrimUpdateContext ctx) override {
        return serve<::Slave::VerifyPrimUpdateParams, ::Slave::VerifyPrimUpdateResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto out, Core_status& status) {
                answer_reload_list(
                    d, out, [&] { return ask_prim_update(d, in.getCursor(), status); });
            });
    }
    kj::Promise<void> verifyPrimUpdates(VerifyPrimUpdatesContext ctx) override {
        return serve<::Slave::VerifyPrimUpdatesParams, ::Slave::VerifyPrimUpdatesResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto out, Core_status& status) {
                auto const cursors = in.getCursors();
                auto answers = out.initAnswers(cursors.size());
                unsigned asked = 0;
                while (asked < cursors.size() && !status.holds_error()) {
                    auto const cursor = cursors[asked];
                    bool const live = answer_into(
                        d, answers[asked], [&] { return ask_prim_update(d, cursor, status); });
                    ++asked;
                    if (!live)
                        break;
                }
                out.setAsked(asked);
            });
    }
    kj::Promise<void> verifyImpliedPartUpdate(VerifyImpliedPartUpdateContext ctx) override {
        return serve<::Slave::VerifyImpliedPartUpdateParams, ::Slave::VerifyImpliedPartUpdateResults>(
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
        return serve<::Slave::VerifyModelUsedByPrimitiveParams,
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
        return serve<::Slave::ShipModelsParams, ::Slave::ShipModelsResults>(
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
        return serve<::Slave::ShipCursorsParams, ::Slave::ShipCursorsResults>(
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
        return serve<::Slave::VerifyReloadParams, ::Slave::VerifyReloadResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto, auto out, Core_status& status) {
                d.operating(true);
                answer_reload_list(d, out, [&] {
                    return d.link->Chd_ipc::inform_slave_of_verify_reload(status);
                });
            });
    }
    kj::Promise<void> flushReloadQueue(FlushReloadQueueContext ctx) override {
        return serve<::Slave::FlushReloadQueueParams, ::Slave::FlushReloadQueueResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto, auto, Core_status& status) {
                d.operating(false);
                d.notified = false;
                d.link->Chd_ipc::inform_slave_to_flush_reload_queue(status);
            });
    }
    kj::Promise<void> verifySave(VerifySaveContext ctx) override {
        return serve<::Slave::VerifySaveParams, ::Slave::VerifySaveResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto, Core_status& status) {
                d.link->Chd_ipc::inform_slave_of_verify_save_vpt(in.getFlag(), status);
            });
    }
    kj::Promise<void> prenotifySave(PrenotifySaveContext ctx) override {
        return serve<::Slave::PrenotifySaveParams, ::Slave::PrenotifySaveResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto, Core_status& status) {
                d.notified = true;
                d.link->Chd_ipc::inform_slave_of_prenotify_save(in.getFlag(), in.getPriority(),
                                                                status);
            });
    }
    kj::Promise<void> postnotifySave(PostnotifySaveContext ctx) override {
        return serve<::Slave::PostnotifySaveParams, ::Slave::PostnotifySaveResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto, Core_status& status) {
                d.link->Chd_ipc::inform_slave_of_postnotify_save(in.getFlag(), in.getPriority(),
                                                                 status);
                // The last priority ends the save here.
                if (in.getPriority() >= Chd_obj::MAX_PRIORITIES - 1 || status.holds_error())
                    d.notified = false;
            });
    }
    kj::Promise<void> installConnect(InstallConnectContext ctx) override {
        return serve<::Slave::InstallConnectParams, ::Slave::InstallConnectResults>(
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
        return serve<::Slave::DeletionParams, ::Slave::DeletionResults>(
            ctx,
            [](Chd_ipc_remote::Impl& d, auto in, auto) {
                // A notice sent from inside an operation of the master's process stands in
                // that operation here too.
                std::optional<Chd_link_operation> running;
                if (in.getBlocking())
                    running.emplace();
                d.link->Chd_ipc::inform_slave_of_deletion(chd_wire::read_trov_id(in.getId()));
            });
    }
    kj::Promise<void> clearStatusQueue(ClearStatusQueueContext ctx) override {
        return serve<::Slave::ClearStatusQueueParams, ::Slave::ClearStatusQueueResults>(
            ctx,
            [](Chd_ipc_remote::Impl& d, auto, auto) {
                d.link->Chd_ipc::inform_slave_clear_status_queue();
            });
    }
    kj::Promise<void> disconnectStatusQueue(DisconnectStatusQueueContext ctx) override {
        return serve<::Slave::DisconnectStatusQueueParams, ::Slave::DisconnectStatusQueueResults>(
            ctx,
            [](Chd_ipc_remote::Impl& d, auto, auto) {
                d.link->Chd_ipc::inform_slave_disconnect_status_queue();
            });
    }
    kj::Promise<void> getStatusQueue(GetStatusQueueContext ctx) override {
        return serve<::Slave::GetStatusQueueParams, ::Slave::GetStatusQueueResults>(
            ctx,
            [](Chd_ipc_remote::Impl& d, auto, auto out) {
                chd_wire::write_status_queue(d.link->Chd_ipc::get_status_queue_from_slave(),
                                             out.initQueue());
            });
    }
    kj::Promise<void> errorRecovery(ErrorRecoveryContext ctx) override {
        return serve<::Slave::ErrorRecoveryParams, ::Slave::ErrorRecoveryResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto, auto, Core_status& status) {
                d.notified = false;
                d.link->Chd_ipc::inform_slave_error_recovery(status);
            });
    }

    kj::Promise<void> findStored(FindStoredContext ctx) override {
        return serve<::Slave::FindStoredParams, ::Slave::FindStoredResults>(
            ctx, [](Chd_ipc_remote::Impl& d, auto in, auto, Core_status& status) {
                Pelk_idable__Ref ref;
                chd_wire::read_stored(in.getRef(), d.peer, ref, status);
            });
    }

    // Answered on the spot and not through later. It touches neither the link nor the distributor,
    // so it needs no test of alive and opens no operation.
    kj::Promise<void> ping(PingContext ctx) override {
        ctx.getResults().setValue(ctx.getParams().getValue());
        return kj::READY_NOW;
    }

  private:
    // No client of the distributor is to be post-notified of the change above priority.
    static bool nobody_listens_above(Chd_ipc_remote::Impl const& d, int priority) {
        Chd_obj const* obj = d.link->chd_obj();
        if (!Chd_obj::is_live(obj))
            return false;
        for (int p = priority + 1; p < Chd_obj::MAX_PRIORITIES; ++p) {
            if (!chd_link_quiet_postnotify(*obj, p))
                return false;
        }
        return true;
    }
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

    // Every call of the master's process is answered through here. It belongs to an operation
    // that process runs: answered whenever this process pumps, also while it waits for a call
    // of its own; a call for a link that is gone is answered as refused (dropped). A call that
    // carries a status is a step of that operation: fn(d, params, results, status) runs on the
    // status the call carried, as that operation does in its own process (no other operation
    // can start from its callbacks here either), with this process's timing lines gathered for
    // the master's transcript; the call answers the status fn left, those lines and the quiet
    // priorities. The others (the deletion notice, the status queues) run fn(d, params, results)
    // as calls of their own.
    template <class Params, class Results, class Context, class Fn>
    kj::Promise<void> serve(Context ctx, Fn fn) {
        Chd_ipc_remote::Impl* d = d_;
        std::shared_ptr<bool> alive = alive_;
        return chd_ipc_answer_later<Params, Results>(
            ctx, false,
            [d, alive, fn](typename Params::Reader in, typename Results::Builder out) mutable {
                if (!*alive || d->lost) {
                    chd_ipc_refuse(out, ::Refusal::DROPPED);
                    return;
                }
                run(*d, in, out, fn, 0);
            });
    }
    template <class In, class Out, class Fn>
    static auto run(Chd_ipc_remote::Impl& d, In in, Out out, Fn& fn, int)
        -> decltype(in.getStatus(), void()) {
        Chd_link_operation running;
        Core_status status;
        chd_wire::read_status(in.getStatus(), status);
        Timing_scope timing(timing_of(in, 0));
        ::Outcome::Builder outcome = out.initOutcome();
        fn(d, in, out, status);
        timing.finish(outcome);
        chd_wire::write_status(status, outcome.initStatus());
        write_quiet(d, outcome);
    }
    template <class In, class Out, class Fn>
    static void run(Chd_ipc_remote::Impl& d, In in, Out out, Fn& fn, long) {
        fn(d, in, out);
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
        chd_link_quiet_priorities(*obj, pre, post);
        out.setQuietKnown(true);
        out.setQuietPre(pre);
        out.setQuietPost(post);
        // The primitive questions are answered only where the link is marked and a client listens.
        out.setNoPrimClients(!d.link->verify_prim_registered() ||
                             chd_link_no_prim_clients(*obj));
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

// Raises the flag to all posted and pending work first, then takes the transport apart in steps. A
// link that never got as far as creating one has nothing more to do.
Chd_ipc_remote::~Chd_ipc_remote() {
    *impl_->alive = false;
    // The transport may carry the call being answered right now: it goes once nothing runs.
    if (impl_->transport) {
        std::shared_ptr<Remote_transport> transport(impl_->transport.release());
        // Cancels the disconnect handler before the stream is shut down, so that closing on
        // purpose is not handled as a loss.
        transport->watch = nullptr;
        // The capability belongs to the RPC system inside the transport and must be released
        // before that system goes.
        impl_->master = nullptr;
        // The master's process learns at once that this distributor is gone.
        if (transport->stream.get() != nullptr)
            kj::runCatchingExceptions([&] { transport->stream->shutdownWrite(); });
        // The closure holds the last share of the transport, so the RPC system and the stream live
        // until the loop sweeps.
        Chd_ipc_event_loop::get().sweep_later([transport]() mutable { transport.reset(); });
    }
}

namespace {

// What a connection needs before it dials: the address, TLS's context for a "tls:" address, the
// secret when the options name one. False with the codes when the options cannot be used.
struct Dial_plan {
    Chd_ipc_address addr;
    std::unique_ptr<Chd_ipc_tls_context> tls;
    std::string secret;
    ~Dial_plan() { chd_ipc_forget(secret); }
};

bool plan_dial(Chd_ipc_options const& options, Dial_plan& plan, Core_status& status) {
    if (!chd_ipc_parse_address(options.address, plan.addr, status) ||
        !chd_ipc_plain_tcp_allowed(plan.addr, options.allow_plain_tcp, status))
        return false;
    if (plan.addr.tls) {
        plan.tls = Chd_ipc_tls_context::make(options, false, plan.addr, status);
        if (plan.tls == nullptr)
            return false;
    }
    if (plan.addr.tcp && !plan.addr.tls && options.secret_file.empty()) {
        status.push(CHD_IPC_BAD_SECRET_FILE, "", "a TCP address needs a secret file");
        status.push(CHD_FAILED, "");
        return false;
    }
    return options.secret_file.empty() || chd_ipc_read_secret(options.secret_file, plan.secret, status);
}

// Opens the stream to the master's process.
bool dial(Chd_ipc_remote::Impl& d, Chd_ipc_address const& addr, Core_status& status) {
    Chd_ipc_event_loop& loop = Chd_ipc_event_loop::get();
    std::string reason;
    kj::Maybe<kj::Own<kj::AsyncIoStream>> stream;
    kj::Maybe<kj::Own<kj::NetworkAddress>> address;
    bool ok = false;
    auto failure = kj::runCatchingExceptions([&] {
        std::string const text = addr.tcp ? addr.where : "unix:" + addr.where;
        ok = loop.await(
            loop.io().provider->getNetwork().parseAddress(kj::StringPtr(text.c_str(), text.size())),
            d.timeout_ms, address, reason);
        KJ_IF_MAYBE (a, address) {
            ok = ok && loop.await((*a)->connect(), d.timeout_ms, stream, reason);
        }
    });
    KJ_IF_MAYBE (s, stream) {
        if (failure == nullptr && ok) {
            d.transport->stream = kj::mv(*s);
            return true;
        }
    }
    return connect_failed(status, CHD_IPC_CONNECT_FAILED, d.peer,
                          reason.empty() ? "the address cannot be reached" : reason);
}

// Whoever listens on a Unix socket must be this user (or of the allowed group): a socket in a
// directory others may write could be theirs.
bool listener_allowed(Chd_ipc_remote::Impl& d, long allowed_gid, Core_status& status) {
    long uid = -1;
    int fd = -1;
    KJ_IF_MAYBE (f, d.transport->stream->getFd()) {
        fd = *f;
    }
    if (fd >= 0 && chd_ipc_peer_allowed(fd, allowed_gid, uid))
        return true;
    status.push(CHD_IPC_PEER_REFUSED, d.peer, std::to_string(uid));
    status.push(CHD_FAILED, "");
    return false;
}

// Nothing of the link crosses before the handshake: the master's certificate is checked first,
// and the master checks this tool's.
bool shake_hands(Chd_ipc_remote::Impl& d, Chd_ipc_tls_context& tls, Core_status& status) {
    auto wrapped = kj::heap<Chd_ipc_tls_stream>(tls, kj::mv(d.transport->stream));
    Chd_ipc_tls_stream* tls_stream = wrapped.get();
    d.transport->tls = tls_stream;
    d.transport->stream = kj::mv(wrapped);
    kj::Maybe<bool> shook;
    std::string why;
    if (Chd_ipc_event_loop::get().await(tls_stream->handshake().then([] { return true; }),
                                        d.timeout_ms, shook, why))
        return true;
    return connect_failed(status, CHD_IPC_TLS_REFUSED, d.peer,
                          tls_stream->failure().empty() ? why : tls_stream->failure());
}

// How opening the gate went: why it failed, and whether the other side refused.
struct Gate_try {
    std::string reason;
    bool refused = false;
};

// A call on the gate; false with why it failed.
template <class Results>
bool ask_gate(capnp::RemotePromise<Results>&& sent, long timeout_ms,
              kj::Maybe<capnp::Response<Results>>& out, Gate_try& attempt) {
    Chd_ipc_failure failed = Chd_ipc_failure::NONE;
    if (Chd_ipc_event_loop::get().await(kj::Promise<capnp::Response<Results>>(kj::mv(sent)),
                                        timeout_ms, out, attempt.reason,
                                        Chd_ipc_event_loop::Clock::time_point::max(), &failed))
        return true;
    attempt.refused = failed == Chd_ipc_failure::REFUSED;
    return false;
}

// With a secret, both sides prove it without sending it: the master's process first, so that
// nothing of this distributor is handed to a process that cannot. proof gets this side's.
bool prove_secret(::Gate::Client& gate, std::string const& secret, long timeout_ms,
                  std::string& proof, Gate_try& attempt) {
    std::string client_nonce;
    if (!chd_ipc_fresh_nonce(client_nonce)) {
        attempt.reason = "no random nonce could be drawn";
        return false;
    }
    auto req = gate.challengeRequest();
    req.setClientNonce(chd_ipc_bytes(client_nonce));
    kj::Maybe<capnp::Response<::Gate::ChallengeResults>> out;
    if (!ask_gate(req.send(), timeout_ms, out, attempt))
        return false;
    KJ_IF_MAYBE (r, out) {
        auto server_nonce = r->getServerNonce();
        std::string const expected = chd_ipc_proof(secret, Chd_ipc_side::SERVER,
                                                   chd_ipc_bytes(client_nonce), server_nonce);
        if (expected.empty() || !chd_ipc_same_proof(expected, r->getServerProof())) {
            // Secrets that differ: the connection is refused, whichever side finds out.
            attempt.reason = "the master's process did not prove the shared secret";
            attempt.refused = true;
            return false;
        }
        proof = chd_ipc_proof(secret, Chd_ipc_side::CLIENT, chd_ipc_bytes(client_nonce),
                              server_nonce);
    }
    return true;
}

// Opens the gate with this distributor's slave side and keeps the master's side.
bool open_gate(Chd_ipc_remote::Impl& d, Core_rstr const& name, std::string const& secret,
               Core_status& status) {
    Gate_try attempt;
    bool opened = false;
    auto failure = kj::runCatchingExceptions([&] {
        d.transport->rpc = kj::heap<Chd_ipc_rpc>(*d.transport->stream);
        ::Gate::Client gate = d.transport->rpc->bootstrap().castAs<::Gate>();
        std::string proof;
        if (!secret.empty() && !prove_secret(gate, secret, d.timeout_ms, proof, attempt))
            return;
        auto req = gate.openRequest();
        req.setProof(chd_ipc_bytes(proof));
        req.setName(kj::StringPtr(name.str(), name.length()));
        req.setSlave(kj::heap<Slave_impl>(&d));
        kj::Maybe<capnp::Response<::Gate::OpenResults>> out;
        if (!ask_gate(req.send(), d.timeout_ms, out, attempt))
            return;
        KJ_IF_MAYBE (r, out) {
            d.master = r->getMaster();
            opened = true;
        }
    });
    if (failure == nullptr && opened)
        return true;
    // Under TLS 1.3 the master refuses this tool's certificate after the tool's side of the
    // handshake is done: its reason arrives with the first answer.
    Chd_ipc_tls_stream const* tls = d.transport->tls;
    if (tls != nullptr && !tls->failure().empty())
        return connect_failed(status, CHD_IPC_TLS_REFUSED, d.peer, tls->failure());
    if (attempt.refused)
        return connect_failed(status, CHD_IPC_REFUSED, d.peer, attempt.reason);
    return connect_failed(status, CHD_IPC_CONNECT_FAILED, d.peer,
                          attempt.reason.empty() ? "the connection failed" : attempt.reason);
}

// The link is lost once the connection ends, whatever ends it.
void watch_connection(Chd_ipc_remote::Impl& d) {
    Chd_ipc_remote::Impl* impl = &d;
    std::shared_ptr<bool> alive = d.alive;
    auto lose_later = [impl, alive](std::string why) {
        if (*alive && !impl->lost)
            Chd_ipc_event_loop::get().post([impl, alive, why] {
                if (*alive)
                    impl->lose(impl->transport->reason(why), nullptr);
            });
    };
    d.transport->watch =
        d.transport->rpc->onDisconnect()
            .then([lose_later] { lose_later("the connection closed"); },
                  [lose_later](kj::Exception&& e) { lose_later(Chd_ipc_event_loop::describe(e)); })
            .eagerlyEvaluate(nullptr);
}

}  // namespace

Chd_ipc_remote* Chd_ipc_remote::connect(Chd_obj* obj, Core_rstr const& name, bool skip_shipping,
                                        Chd_ipc_options const& options, Core_status& status) {
    if (!Chd_ipc_event_loop::get().on_own_thread()) {
        status.push(CHD_IPC_CONNECT_FAILED, options.address, chd_ipc_other_thread);
        status.push(CHD_FAILED, "");
        return nullptr;
    }
    Dial_plan plan;
    if (!plan_dial(options, plan, status))
        return nullptr;
    auto link = std::unique_ptr<Chd_ipc_remote>(new Chd_ipc_remote(obj, name));
    Impl& d = *link->impl_;
    d.peer = plan.addr.text();
    d.timeout_ms = options.timeout_ms;
    d.operation_wait_ms = options.timeout_ms + options.operation_deadline();
    d.transport = std::make_unique<Remote_transport>();
    if (!dial(d, plan.addr, status) ||
        (!plan.addr.tcp && !listener_allowed(d, options.allowed_gid, status)) ||
        (plan.tls != nullptr && !shake_hands(d, *plan.tls, status)))
        return nullptr;
    bool const opened = open_gate(d, name, plan.secret, status);
    chd_ipc_forget(plan.secret);
    if (!opened)
        return nullptr;
    watch_connection(d);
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

// Tells only what has been noticed so far: it sends nothing, and it stays true until a call fails
// or the disconnect handler has run.
bool Chd_ipc_remote::connected() const {
    return !impl_->lost;
}

std::string const& Chd_ipc_remote::peer_address() const {
    return impl_->peer;
}

bool Chd_ipc_remote::ping(Core_status& status) {
    return impl_->ask(
        &status,
        [&] {
            auto req = impl_->master.pingRequest();
            req.setValue(42);
            return req.send();
        },
        [](auto&) {});
}

void Chd_ipc_remote::register_slave_with_master(bool skip_shipping) {
    impl_->ask(
        static_cast<Core_status*>(nullptr),
        [&] {
            auto req = impl_->master.registerRequest();
            req.setSkipShipping(skip_shipping);
            return req.send();
        },
        [](auto&) {});
}

void Chd_ipc_remote::unregister_slave_from_master() {
    if (impl_->lost)
        return;
    impl_->ask(
        static_cast<Core_status*>(nullptr), [&] { return impl_->master.unregisterRequest().send(); },
        [](auto&) {});
}

namespace {

// Fills nothing but what every call of its kind carries.
auto const nothing_more = [](auto&) {};

}  // namespace

void Chd_ipc_remote::inform_master_of_changes(Chd_change_list const* changes, Core_status& status) {
    impl_->operation(
        status, [&] { return impl_->master.changesRequest(); },
        [&](auto& req) { chd_wire::write_change_queue(changes, req.initQueue()); });
}

void Chd_ipc_remote::inform_master_of_reload(Chd_reload_list const* models,
                                             Chd_partial_dc_list const* cursors,
                                             Core_status& status) {
    impl_->operation(
        status, [&] { return impl_->master.reloadRequest(); },
        [&](auto& req) {
            chd_wire::write_reload_list(models, req.initModels());
            chd_wire::write_cursor_list(cursors, req.initCursors());
        });
}

void Chd_ipc_remote::inform_master_of_save_vpt(bool flag, Core_status& status) {
    impl_->operation(
        status, [&] { return impl_->master.saveVptRequest(); },
        [&](auto& req) { req.setFlag(flag); });
}

void Chd_ipc_remote::inform_master_of_conn_ba(CHD_CHANGE_TYPE change, Orvo_ba_mgr__Ref const& ba,
                                              Core_status& status, bool flag, long index) {
    impl_->operation(
        status, [&] { return impl_->master.connBaRequest(); },
        [&](auto& req) {
            req.setChange(change);
            chd_wire::write_stored(ba, req.initBa());
            req.setFlag(flag);
            req.setIndex(index);
        });
}

void Chd_ipc_remote::inform_master_of_deletion(Trov_id const& id) {
    impl_->notice([&] { return impl_->master.deletionRequest(); },
                  [&](auto& req) { chd_wire::write_trov_id(id, req.initId()); }, nothing_more);
}

void Chd_ipc_remote::inform_master_clear_status_queue() {
    impl_->notice([&] { return impl_->master.clearStatusQueueRequest(); }, nothing_more,
                  nothing_more);
}

void Chd_ipc_remote::inform_master_disconnect_status_queue() {
    impl_->notice([&] { return impl_->master.disconnectStatusQueueRequest(); }, nothing_more,
                  nothing_more);
}

Chd_status_list* Chd_ipc_remote::get_status_queue_from_master() {
    Chd_status_list* list = nullptr;
    impl_->notice([&] { return impl_->master.getStatusQueueRequest(); }, nothing_more,
                  [&](auto& r) { list = chd_wire::read_status_queue(r.getQueue()); });
    return list;
}
