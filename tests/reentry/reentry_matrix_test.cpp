// Every operation stays sound whatever one of its callbacks does: the reentrancy matrix.
//
// A row is one callback a client receives in one operation (the brackets of each phase, the
// operation's own callbacks, recovery, the deletion notice, the primitive questions). A column is
// one disruptive thing that callback does, once. Each cell runs the operation twice on worlds
// built alike: once without the disruption (the baseline) and once with it, and compares them
// by the column's rule:
//   - destroying the client itself or a peer, or creating a client: the operation completes as
//     the baseline did, every other client hears exactly what it heard there;
//   - destroying the distributor, its link or the master: the operation is cut short and says
//     so (0x792F001D on top, beneath it what was lost); a deletion notice still reaches every
//     live distributor;
//   - a nested operation or a public flush: a change, model update, connect or disconnect is
//     refused (0x792F009B) while a change, model update, connect or disconnect runs, and a flush
//     of what that operation walks has no effect; the outer operation completes as the baseline
//     did. A save stands on nothing: it runs from any callback, and anything runs from a save's
//     callbacks; the outer operation then completes as the baseline did, beside what the nested
//     one did itself. Outside an operation (a deletion notice) the nested operation runs;
//   - failing with an error: the error stops the operation and stays in the status.
// After every cell the library is usable: on the world rebuilt where something was destroyed,
// a clean property change succeeds.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_history.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd_test/session_fixture.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/pelk/pelk.h"

namespace reentry_test {
namespace {

using T = Chd_client;
using Lines = std::vector<std::string>;
using Codes = std::vector<uint32_t>;
using chd_test::codes;

// Models and parts for the reloads, a property to change, an attached manager to disconnect and
// a detached one to connect.
char const* const DESIGN = R"(
model INV_P primitive
  pin A Y

model BUF_P primitive
  pin A Y

model NAND2_V valid
  pin A B Y

model NAND2_W valid
  pin A B Y

model HALF schematic
  pin X Y
  inst U1 prim INV_P
  inst P1 part NAND2

model TOP schematic
  inst H1 model HALF
  inst L1 part NAND2
  inst U1 prim INV_P
  inst U2 prim BUF_P
  net N1 U1.Y U2.A
  prop U1 DELAY real 1.5
  prop U2 LABEL string first

part NAND2
  pin A B Y
  interface std
    entry NAND2_V
    entry NAND2_W

viewpoint board top TOP

ba timing file /work/annot
  annot /U1 CAP real 0.5

ba extra file /work/more detached
  annot /U1 LOAD real 2.0
)";

uint32_t const X_FAILS = 0x7A0100FF;
uint32_t const D_FAILS = 0x7A0100FE;

// A client that logs "<tag> <callback>[ <args>]" for every callback and, the first time a line
// starts with its trigger, runs its action (which may destroy this client) and fails when the
// action says so.
class Matrix_client : public Chd_client {
  public:
    using Action = std::function<bool()>;  // true: the callback fails
    Matrix_client(std::string tag, Lines* log, int pre, int post)
        : Chd_client(pre, post, Core_rstr(tag)), tag_(std::move(tag)), log_(log) {}

    void arm(std::string trigger, Action action) {
        trigger_ = std::move(trigger);
        action_ = std::move(action);
    }
    void fail_in(std::string callback, uint32_t code) {
        fail_callback_ = std::move(callback);
        fail_code_ = code;
    }
    // While set, every matrix client hears nothing (the history an undo row needs is made).
    static inline bool paused = false;

    void begin_notify(CHD_NOTIFY_TYPE n, CHD_CHANGE_TYPE c, Core_status& st) override {
        hook("begin_notify " + num(n) + " " + num(c), &st);
    }
    void end_notify(CHD_NOTIFY_TYPE n, CHD_CHANGE_TYPE c, Core_status& st) override {
        hook("end_notify " + num(n) + " " + num(c), &st);
    }
    void pre_notify(Orvo_design_cursor const& dc, Orvo_prop const&, Orvo_prop const&, bool,
                    CHD_CHANGE_TYPE, bool, Core_status& st) override {
        hook("pre_notify " + path(dc), &st);
    }
    void post_notify(Orvo_design_cursor const& dc, Orvo_prop const&, Orvo_prop const&, bool,
                     CHD_CHANGE_TYPE, bool, Core_status& st) override {
        hook("post_notify " + path(dc), &st);
    }
    bool verify(Orvo_design_cursor const& dc, Orvo_prop const&, Orvo_prop const&, bool,
                CHD_CHANGE_TYPE, bool, Core_status& st) override {
        return !hook("verify " + path(dc), &st);
    }
    void pre_notify_reload(Orvo_design_cursor const& dc, Core_status& st) override {
        hook("pre_notify_reload " + path(dc), &st);
    }
    void post_notify_reload(Orvo_design_cursor const& dc, Core_status& st) override {
        hook("post_notify_reload " + path(dc), &st);
    }
    bool verify_reload(Orvo_valid_model__Ref const& m, Core_status& st) override {
        return !hook("verify_reload " + (m.null() ? std::string("-") : m->name().to_string()), &st);
    }
    void pre_notify_save_vpt(bool, Core_status& st) override { hook("pre_notify_save_vpt", &st); }
    void post_notify_save_vpt(bool, Core_status& st) override { hook("post_notify_save_vpt", &st); }
    bool verify_save_vpt(bool, Core_status& st) override { return !hook("verify_save_vpt", &st); }
    void pre_notify_conn_ba(CHD_CHANGE_TYPE c, Core_status& st) override {
        hook("pre_notify_conn_ba " + num(c), &st);
    }
    void post_notify_conn_ba(CHD_CHANGE_TYPE c, Core_status& st) override {
        hook("post_notify_conn_ba " + num(c), &st);
    }
    bool verify_conn_ba(CHD_CHANGE_TYPE c, Core_status& st) override {
        return !hook("verify_conn_ba " + num(c), &st);
    }
    void being_deleted(Trov_id const&) override { hook("being_deleted", nullptr); }
    void recover_from_notify_error(Core_status& st) override {
        hook("recover_from_notify_error", &st);
    }
    bool model_used_by_primitive(Orvo_design_cursor const& dc, Orvo_valid_model__Ref const&,
                                 Core_status& st) override {
        hook("model_used_by_primitive " + path(dc), &st);
        return false;
    }
    void verify_prim_model_update(Orvo_design_cursor const& dc, Core_status& st) override {
        hook("verify_prim_model_update " + path(dc), &st);
    }
    void verify_implied_part_update(Orvo_design_cursor const& dc, Core_status& st) override {
        hook("verify_implied_part_update " + path(dc), &st);
    }

  private:
    static std::string num(int v) { return std::to_string(v); }
    static std::string path(Orvo_design_cursor const& dc) {
        if (dc.is_null())
            return "-";
        Core_sbuf buf;
        dc.pathname(buf, false);
        return buf.rstr().to_string();
    }
    // Logs the line, pushes the armed failure, runs the action once. Answers whether the
    // callback fails. Touches nothing of this client after the action, which may destroy it.
    bool hook(std::string what, Core_status* st) {
        if (paused)
            return false;
        log_->push_back(tag_ + " " + what);
        bool failed = false;
        if (st != nullptr && !fail_callback_.empty() && what.rfind(fail_callback_, 0) == 0) {
            st->push(fail_code_, tag_);
            failed = true;
        }
        if (trigger_.empty() || what.rfind(trigger_, 0) != 0)
            return failed;
        trigger_.clear();
        Action run = std::move(action_);
        if (run() && st != nullptr) {
            st->push(X_FAILS, Core_rstr("X"));
            return true;
        }
        return failed;
    }

    std::string tag_;
    Lines* log_;
    std::string trigger_;
    Action action_;
    std::string fail_callback_;
    uint32_t fail_code_ = 0;
};

enum class Op {
    CHANGE,
    RECOVERY,
    DELETION,
    SAVE,
    CONNECT,
    DISCONNECT,
    RELOAD,
    RELOAD_ALL,
    UNDO,  // the undo of a change made (unheard) before
    REDO,  // the redo of a change made and undone (unheard) before
};

enum class Act {
    SELF,
    EARLIER_PEER,
    LATER_PEER,
    CREATE_CLIENT,
    DESTROY_DISTRIBUTOR,
    DESTROY_MASTER,
    DESTROY_LINK,
    NESTED_CHANGE,
    NESTED_RELOAD,
    NESTED_SAVE,
    NESTED_CONNECT,
    FLUSH_CHANGE,
    FLUSH_RELOAD,
    NESTED_UNDO,
    NESTED_REDO,
    FAIL,
};

struct Row {
    char const* name;
    Op op;
    char const* trigger;  // the start of the line of X's callback that acts
};

// Bracket triggers read "begin_notify <notify type> <change type>".
Row const ROWS[] = {
    {"ChangeBeginVerify", Op::CHANGE, "begin_notify 1 3"},
    {"ChangeVerify", Op::CHANGE, "verify /U1"},
    {"ChangeEndVerify", Op::CHANGE, "end_notify 1 3"},
    {"ChangeBeginPre", Op::CHANGE, "begin_notify 2 3"},
    {"ChangePreNotify", Op::CHANGE, "pre_notify /U1"},
    {"ChangeEndPre", Op::CHANGE, "end_notify 2 3"},
    {"ChangeBeginPost", Op::CHANGE, "begin_notify 3 3"},
    {"ChangePostNotify", Op::CHANGE, "post_notify /U1"},
    {"ChangeEndPost", Op::CHANGE, "end_notify 3 3"},
    {"Recovery", Op::RECOVERY, "recover_from_notify_error"},
    {"DeletionNotice", Op::DELETION, "being_deleted"},
    {"SaveBeginVerify", Op::SAVE, "begin_notify 1 13"},
    {"SaveVerify", Op::SAVE, "verify_save_vpt"},
    {"SaveEndVerify", Op::SAVE, "end_notify 1 13"},
    {"SaveBeginPre", Op::SAVE, "begin_notify 2 13"},
    {"SavePreNotify", Op::SAVE, "pre_notify_save_vpt"},
    {"SaveEndPre", Op::SAVE, "end_notify 2 13"},
    {"SaveBeginPost", Op::SAVE, "begin_notify 3 13"},
    {"SavePostNotify", Op::SAVE, "post_notify_save_vpt"},
    {"SaveEndPost", Op::SAVE, "end_notify 3 13"},
    {"ConnectBeginVerify", Op::CONNECT, "begin_notify 1 10"},
    {"ConnectVerify", Op::CONNECT, "verify_conn_ba 10"},
    {"ConnectEndVerify", Op::CONNECT, "end_notify 1 10"},
    {"ConnectBeginPre", Op::CONNECT, "begin_notify 2 10"},
    {"ConnectPreNotify", Op::CONNECT, "pre_notify_conn_ba 10"},
    {"ConnectEndPre", Op::CONNECT, "end_notify 2 10"},
    {"ConnectBeginPost", Op::CONNECT, "begin_notify 3 10"},
    {"ConnectPostNotify", Op::CONNECT, "post_notify_conn_ba 10"},
    {"ConnectEndPost", Op::CONNECT, "end_notify 3 10"},
    {"DisconnectBeginVerify", Op::DISCONNECT, "begin_notify 1 10"},
    {"DisconnectVerify", Op::DISCONNECT, "verify_conn_ba 11"},
    {"DisconnectEndVerify", Op::DISCONNECT, "end_notify 1 10"},
    {"DisconnectBeginPre", Op::DISCONNECT, "begin_notify 2 10"},
    {"DisconnectPreNotify", Op::DISCONNECT, "pre_notify_conn_ba 11"},
    {"DisconnectEndPre", Op::DISCONNECT, "end_notify 2 10"},
    {"DisconnectBeginPost", Op::DISCONNECT, "begin_notify 3 10"},
    {"DisconnectPostNotify", Op::DISCONNECT, "post_notify_conn_ba 11"},
    {"DisconnectEndPost", Op::DISCONNECT, "end_notify 3 10"},
    {"ReloadBeginVerify", Op::RELOAD, "begin_notify 1 12"},
    {"ReloadVerify", Op::RELOAD, "verify_reload"},
    {"ReloadEndVerify", Op::RELOAD, "end_notify 1 12"},
    {"ReloadBeginPre", Op::RELOAD, "begin_notify 2 12"},
    {"ReloadPreNotify", Op::RELOAD, "pre_notify_reload"},
    {"ReloadEndPre", Op::RELOAD, "end_notify 2 12"},
    {"ReloadBeginPost", Op::RELOAD, "begin_notify 3 12"},
    {"ReloadPostNotify", Op::RELOAD, "post_notify_reload"},
    {"ReloadEndPost", Op::RELOAD, "end_notify 3 12"},
    {"ReloadModelUsedByPrimitive", Op::RELOAD, "model_used_by_primitive"},
    {"ReloadPrimUpdate", Op::RELOAD_ALL, "verify_prim_model_update"},
    {"ReloadImpliedPartUpdate", Op::RELOAD_ALL, "verify_implied_part_update"},
    {"UndoBeginVerify", Op::UNDO, "begin_notify 1 3"},
    {"UndoVerify", Op::UNDO, "verify /U1"},
    {"UndoPreNotify", Op::UNDO, "pre_notify /U1"},
    {"UndoPostNotify", Op::UNDO, "post_notify /U1"},
    {"RedoVerify", Op::REDO, "verify /U1"},
    {"RedoPreNotify", Op::REDO, "pre_notify /U1"},
    {"RedoPostNotify", Op::REDO, "post_notify /U1"},
    {"RedoEndPost", Op::REDO, "end_notify 3 3"},
};

Act const ACTS[] = {
    Act::SELF,
    Act::EARLIER_PEER,
    Act::LATER_PEER,
    Act::CREATE_CLIENT,
    Act::DESTROY_DISTRIBUTOR,
    Act::DESTROY_MASTER,
    Act::DESTROY_LINK,
    Act::NESTED_CHANGE,
    Act::NESTED_RELOAD,
    Act::NESTED_SAVE,
    Act::NESTED_CONNECT,
    Act::FLUSH_CHANGE,
    Act::FLUSH_RELOAD,
    Act::NESTED_UNDO,
    Act::NESTED_REDO,
    Act::FAIL,
};

char const* act_name(Act a) {
    switch (a) {
        case Act::SELF:
            return "DestroysItself";
        case Act::EARLIER_PEER:
            return "DestroysEarlierPeer";
        case Act::LATER_PEER:
            return "DestroysLaterPeer";
        case Act::CREATE_CLIENT:
            return "CreatesClient";
        case Act::DESTROY_DISTRIBUTOR:
            return "DestroysDistributor";
        case Act::DESTROY_MASTER:
            return "DestroysMaster";
        case Act::DESTROY_LINK:
            return "DestroysLink";
        case Act::NESTED_CHANGE:
            return "NestedChange";
        case Act::NESTED_RELOAD:
            return "NestedReload";
        case Act::NESTED_SAVE:
            return "NestedSave";
        case Act::NESTED_CONNECT:
            return "NestedConnect";
        case Act::FLUSH_CHANGE:
            return "FlushesChangeQueue";
        case Act::FLUSH_RELOAD:
            return "FlushesReloadQueue";
        case Act::NESTED_UNDO:
            return "NestedUndo";
        case Act::NESTED_REDO:
            return "NestedRedo";
        case Act::FAIL:
            return "Fails";
    }
    return "?";
}

struct Cell {
    Row row;
    Act act;
    bool second;  // X and its peers are on the second distributor (not the tool's)
};

void PrintTo(Cell const& cell, std::ostream* os) {
    *os << cell.row.name << "/" << act_name(cell.act) << (cell.second ? "/OnSecond" : "");
}

std::vector<Cell> all_cells() {
    std::vector<Cell> cells;
    for (bool second : {false, true}) {
        for (Row const& r : ROWS) {
            // Another distributor receives the cursor lists only after verification, so its
            // clients never see verify_reload.
            if (second && r.op == Op::RELOAD && std::string(r.trigger) == "verify_reload")
                continue;
            for (Act a : ACTS) {
                // A deletion notice has no status to fail in.
                if (r.op == Op::DELETION && a == Act::FAIL)
                    continue;
                cells.push_back({r, a, second});
            }
        }
    }
    return cells;
}

bool has(Codes const& c, uint32_t code) {
    return std::find(c.begin(), c.end(), code) != c.end();
}

std::string hex(Codes const& c) {
    std::string s;
    char buf[16];
    for (uint32_t v : c) {
        std::snprintf(buf, sizeof buf, "%08X ", v);
        s += buf;
    }
    return s;
}

// The lines of log whose client tag is not one of tags.
Lines without(Lines const& log, std::vector<std::string> const& tags) {
    Lines out;
    for (auto const& line : log) {
        std::string const tag = line.substr(0, line.find(' '));
        if (std::find(tags.begin(), tags.end(), tag) == tags.end())
            out.push_back(line);
    }
    return out;
}

// One world: the design on the first distributor (the tool's, where every operation starts), a
// second distributor on another design. Clients A, X, C (in that order; X acts) are on one of
// them (home), client D on the other.
class Reentry_matrix : public Chd_session_test, public ::testing::WithParamInterface<Cell> {
  protected:
    void TearDown() override { teardown(); }

    void build(bool second = false) {
        ASSERT_TRUE(chd_test::load_built(DESIGN, design));
        vpt = design.viewpoint;
        start("a", true);
        Orvo_builder_options options;
        options.library = "/side";
        ASSERT_TRUE(chd_test::load_built(chd_test::SIDE_DESIGN, design2, options));
        vpt2 = design2.viewpoint;
        obj2 = make_distributor(vpt2, "b", false);
        Chd_obj__p = obj.get();
        tool = std::make_unique<Chd_test_tool>();
        second_ = second;
        a = add("A", home());
        x = add("X", home());
        c = add("C", home());
        d = add("D", second ? obj.get() : obj2.get());
    }

    void teardown() {
        if (obj)
            obj->flush_change_queue();
        mine.clear();
        release();
        design.clear();
        design2.clear();
        log.clear();
    }

    Matrix_client* add(char const* tag, Chd_obj* on) {
        Chd_obj* keep = Chd_obj__p;
        Chd_obj__p = on;
        mine.push_back(std::make_unique<Matrix_client>(tag, &log, 1, 1));
        mine.back()->register_verify_prim();
        Chd_obj__p = Chd_obj::is_live(keep) ? keep : on;
        return mine.back().get();
    }
    void destroy(Matrix_client* m) {
        for (auto& p : mine) {
            if (p.get() == m)
                p.reset();
        }
    }

    Orvo_design_cursor at(char const* path) { return cursor_in(vpt, path); }

    void touch(Pelk_do__Ref const& object) {
        Core_status status;
        store.touch(object->do_pathname(), status);
        ASSERT_FALSE(status.holds_error());
    }

    // The operation of the row, started by the tool; its status (empty for a deletion notice).
    Core_status run(Op op) {
        Core_status status;
        switch (op) {
            case Op::RECOVERY:
                d->fail_in("pre_notify", D_FAILS);
                [[fallthrough]];
            case Op::CHANGE:
                tool->begin_change(status, 0, false);
                tool->change(at("/U1"), Orvo_prop::make_real("DELAY", 2.5), false,
                             T::CHD_CHANGE_PROP, status, false, false);
                tool->end_change(status);
                break;
            case Op::DELETION:
                tool->notify_being_deleted(Trov_id(Trov_id::MODEL, 3, ""));
                break;
            case Op::SAVE:
                tool->save_vpt(true, status);
                break;
            case Op::CONNECT:
                tool->connect_ba(design.ba_mgr("extra"), status, true, -1);
                break;
            case Op::DISCONNECT:
                tool->disconnect_ba(design.ba_mgr("timing"), status);
                break;
            case Op::RELOAD:
                touch(Pelk_do__Ref(design.model("NAND2_V")));
                tool->begin_reload(status);
                tool->reload_model(status, T::CHD_RELOAD_MODEL, Orvo_design_cursor::NULL_DC,
                                   design.model("NAND2_V"));
                tool->end_reload(status);
                break;
            case Op::UNDO:
            case Op::REDO: {
                Matrix_client::paused = true;
                Core_status before;
                tool->begin_change(before, 0, false);
                tool->change(at("/U1"), Orvo_prop::make_real("DELAY", 2.5), false,
                             T::CHD_CHANGE_PROP, before, false, false);
                tool->end_change(before);
                if (op == Op::REDO)
                    tool->undo(before);
                Matrix_client::paused = false;
                EXPECT_TRUE(before.empty()) << hex(codes(before));
                if (op == Op::UNDO)
                    tool->undo(status);
                else
                    tool->redo(status);
                break;
            }
            case Op::RELOAD_ALL:
                touch(Pelk_do__Ref(design.part("NAND2")));
                tool->begin_reload(status);
                tool->reload_model(status, T::CHD_RELOAD_ALL, Orvo_design_cursor::NULL_DC,
                                   Orvo_valid_model__Ref());
                tool->end_reload(status);
                break;
        }
        return status;
    }

    // What X does; answers whether its callback fails.
    bool act(Act what) {
        Core_status& ns = nested;
        nested_lines = log.size();
        bool const fails = act_once(what, ns);
        nested_lines = log.size() - nested_lines;
        return fails;
    }
    bool act_once(Act what, Core_status& ns) {
        switch (what) {
            case Act::SELF:
                destroy(x);
                break;
            case Act::EARLIER_PEER:
                destroy(a);
                break;
            case Act::LATER_PEER:
                destroy(c);
                break;
            case Act::CREATE_CLIENT:
                add("N", home());
                break;
            case Act::DESTROY_DISTRIBUTOR:
                (second_ ? obj2 : obj).reset();
                break;
            case Act::DESTROY_MASTER:
                master.reset();
                break;
            case Act::DESTROY_LINK:
                delete home()->ipc();
                break;
            case Act::NESTED_CHANGE:
                tool->begin_change(ns, 0, false);
                tool->change(at("/U2"),
                             Orvo_prop::make_str(Orvo_prop_name("LABEL"), Core_rstr("second")),
                             false, T::CHD_CHANGE_PROP, ns, false, false);
                tool->end_change(ns);
                break;
            case Act::NESTED_RELOAD:
                tool->begin_reload(ns);
                tool->reload_model(ns, T::CHD_RELOAD_MODEL, Orvo_design_cursor::NULL_DC,
                                   design.model("NAND2_W"));
                tool->end_reload(ns);
                break;
            case Act::NESTED_SAVE:
                tool->save_vpt(false, ns);
                break;
            case Act::NESTED_CONNECT:
                tool->connect_ba(design.ba_mgr("extra"), ns, false, -1);
                break;
            case Act::FLUSH_CHANGE:
                tool->flush_change_queue();
                break;
            case Act::FLUSH_RELOAD:
                tool->flush_reload_queue();
                break;
            case Act::NESTED_UNDO:
                tool->undo(ns);
                break;
            case Act::NESTED_REDO:
                tool->redo(ns);
                break;
            case Act::FAIL:
                return true;
        }
        return false;
    }

    // The world rebuilt where the cell destroyed something; a clean property change on it must
    // succeed.
    void expect_usable() {
        if (!master) {
            master = std::make_unique<Chd_master>(vpt);
            for (Chd_obj* o : {obj.get(), obj2.get()}) {
                if (o != nullptr && o->ipc() != nullptr)
                    o->ipc()->register_slave_with_master(o == obj.get());
            }
        }
        if (!obj)
            obj = make_distributor(vpt, "a", true);
        if (obj->ipc() == nullptr)
            new Chd_ipc(obj.get(), "a", true, true);  // owned by obj
        if (!obj2)
            obj2 = make_distributor(vpt2, "b", false);
        if (obj2->ipc() == nullptr)
            new Chd_ipc(obj2.get(), "b", false, true);  // owned by obj2
        Chd_obj__p = obj.get();
        d->fail_in("", 0);
        Core_status status;
        if (vpt->ba_mgr(0).null()) {
            // A disconnect took the manager the change goes to: it comes back first.
            tool->connect_ba(design.ba_mgr("timing"), status, true, 0);
            ASSERT_FALSE(status.holds_error()) << "reconnecting: " << hex(codes(status));
        }
        tool->begin_change(status, 0, false);
        tool->change(at("/U1"), Orvo_prop::make_real("DELAY", 4.5), false, T::CHD_CHANGE_PROP,
                     status, false, false);
        tool->end_change(status);
        EXPECT_FALSE(status.holds_error()) << "afterwards: " << hex(codes(status));
        Orvo_prop now(Orvo_prop_name("DELAY"));
        EXPECT_TRUE(at("/U1").get_unevaluated_prop(now, false));
        EXPECT_EQ(now.get_real_value(), 4.5);
    }

    Chd_obj* home() const { return second_ ? obj2.get() : obj.get(); }

    // What the operation left in the world: the changed value, the managers attached, the
    // pending object changes of both viewpoints, the queues left open.
    std::string state(bool with_history = true) {
        std::string s;
        Orvo_prop now(Orvo_prop_name("DELAY"));
        s += at("/U1").get_unevaluated_prop(now, false) ? std::to_string(now.get_real_value())
                                                        : std::string("none");
        for (long m = 0; m < 3; ++m)
            s += vpt->ba_mgr(m).null() ? " -" : " " + vpt->ba_mgr(m)->name().to_string();
        s += " pending " + std::to_string(vpt->changed_object_count()) + " " +
             std::to_string(vpt2->changed_object_count());
        for (Chd_obj* o : {obj.get(), obj2.get()}) {
            if (o == nullptr)
                continue;
            Chd_history const* h = o->history_if_any();
            if (with_history)
                s += " history " + std::to_string(h == nullptr ? 0 : h->undo_count()) + "/" +
                     std::to_string(h == nullptr ? 0 : h->redo_count());
            s += o->change_queue() != nullptr ? " change-queue" : "";
            s += o->reload_queue() != nullptr ? " reload-queue" : "";
        }
        return s;
    }

    bool second_ = false;
    Orvo_built_design design;
    Orvo_built_design design2;
    Lines log;
    Core_status nested;
    std::size_t nested_lines = 0;  // the lines logged while X acted
    std::vector<std::unique_ptr<Matrix_client>> mine;
    Matrix_client* a = nullptr;
    Matrix_client* x = nullptr;
    Matrix_client* c = nullptr;
    Matrix_client* d = nullptr;
};

TEST_P(Reentry_matrix, CellIsSound) {
    Row const row = GetParam().row;
    Act const what = GetParam().act;
    bool const second = GetParam().second;
    bool const in_operation = row.op != Op::DELETION;

    // The baseline: the same operation on a world built alike, nobody disrupting it.
    build(second);
    Codes const base_codes = codes(run(row.op));
    Lines const base_log = log;
    std::string const base_state = state();
    std::string const base_plain_state = state(false);
    teardown();
    std::string const trigger = std::string("X ") + row.trigger;
    auto const at_trigger = [&trigger](Lines const& l) {
        return std::find_if(l.begin(), l.end(),
                            [&trigger](std::string const& s) { return s.rfind(trigger, 0) == 0; });
    };
    ASSERT_NE(at_trigger(base_log), base_log.end()) << "the row's callback never runs";

    build(second);
    x->arm(row.trigger, [this, what] { return act(what); });
    Codes const got = codes(run(row.op));
    Lines const got_log = log;
    std::string const got_state = state();
    std::string const got_plain_state = state(false);
    ASSERT_NE(at_trigger(got_log), got_log.end());
    std::size_t const cut = static_cast<std::size_t>(at_trigger(base_log) - base_log.begin()) + 1;
    Lines const base_before(base_log.begin(), base_log.begin() + cut);
    Lines const got_before(got_log.begin(), got_log.begin() + std::min(cut, got_log.size()));
    EXPECT_EQ(got_before, base_before);
    Lines const base_after(base_log.begin() + cut, base_log.end());
    Lines const got_after(got_log.begin() + std::min(cut, got_log.size()), got_log.end());
    Codes const base = base_codes;

    switch (what) {
        case Act::SELF:
        case Act::EARLIER_PEER:
        case Act::LATER_PEER:
        case Act::CREATE_CLIENT: {
            // Completed as the baseline did; a destroyed client hears nothing more, everyone
            // else all they heard there.
            EXPECT_EQ(hex(got), hex(base));
            std::vector<std::string> gone;
            if (what == Act::SELF)
                gone = {"X"};
            if (what == Act::EARLIER_PEER)
                gone = {"A"};
            if (what == Act::LATER_PEER)
                gone = {"C"};
            EXPECT_EQ(without(got_after, {"N"}), without(base_after, gone));
            EXPECT_EQ(got_state, base_state);
            // A created client hears each callback at most as often as its peer A does in a whole
            // operation (a cursor filed under two models is told twice).
            for (auto const& l : got_after) {
                if (l.rfind("N ", 0) != 0)
                    continue;
                std::string const as_a = "A " + l.substr(2);
                EXPECT_LE(std::count(got_after.begin(), got_after.end(), l),
                          std::count(base_log.begin(), base_log.end(), as_a))
                    << l;
            }
            break;
        }
        case Act::DESTROY_DISTRIBUTOR:
        case Act::DESTROY_MASTER:
        case Act::DESTROY_LINK: {
            uint32_t const lost = what == Act::DESTROY_MASTER        ? CHD_MASTER_LOST
                                  : what == Act::DESTROY_DISTRIBUTOR ? CHD_DISTRIBUTOR_LOST
                                                                     : CHD_LINK_LOST;
            // Nothing left pending or open, wherever the distributors survived.
            EXPECT_EQ(got_state.find("pending 0 0"), got_state.find("pending")) << got_state;
            EXPECT_EQ(got_state.find("queue"), std::string::npos) << got_state;
            // Cut short while clients were being prepared for the edit (a save's post-notification
            // recovers too): every client still alive on a live distributor recovers.
            std::string const t = row.trigger;
            bool const preparing = t.rfind("begin_notify 2", 0) == 0 ||
                                   t.rfind("end_notify 2", 0) == 0 ||
                                   t.rfind("pre_notify", 0) == 0 ||
                                   (row.op == Op::SAVE && (t.rfind("begin_notify 3", 0) == 0 ||
                                                           t.rfind("end_notify 3", 0) == 0 ||
                                                           t == "post_notify_save_vpt"));
            if (preparing && row.op != Op::RECOVERY) {
                std::vector<std::string> alive = {"D"};
                if (what != Act::DESTROY_DISTRIBUTOR)
                    alive = {"A", "X", "C", "D"};
                for (auto const& tag : alive) {
                    EXPECT_NE(std::find(got_after.begin(), got_after.end(),
                                        tag + " recover_from_notify_error"),
                              got_after.end())
                        << tag;
                }
            }
            if (in_operation) {
                ASSERT_FALSE(got.empty());
                EXPECT_EQ(got.back(), CHD_FAILED) << hex(got);
                ASSERT_GE(got.size(), 2u);
                EXPECT_EQ(got[got.size() - 2], lost) << hex(got);
            } else {
                // A deletion notice keeps reaching every live distributor's clients.
                std::vector<std::string> gone;
                if (what == Act::DESTROY_DISTRIBUTOR)
                    gone = {"A", "X", "C"};
                EXPECT_EQ(got_after, without(base_after, gone));
            }
            break;
        }
        case Act::NESTED_CHANGE:
        case Act::NESTED_RELOAD:
        case Act::NESTED_SAVE:
        case Act::NESTED_CONNECT:
        case Act::FLUSH_CHANGE:
        case Act::FLUSH_RELOAD:
        case Act::NESTED_UNDO:
        case Act::NESTED_REDO:
            if (in_operation && row.op == Op::SAVE &&
                (what == Act::NESTED_UNDO || what == Act::NESTED_REDO)) {
                // A save stands on nothing: the step runs, and finds its side of the history
                // empty (the world made no change). The save goes on as the baseline did.
                EXPECT_EQ(codes(nested), Codes{what == Act::NESTED_UNDO ? CHD_NOTHING_TO_UNDO
                                                                        : CHD_NOTHING_TO_REDO})
                    << hex(codes(nested));
                EXPECT_EQ(hex(got), hex(base));
                EXPECT_EQ(got_after, base_after);
                EXPECT_EQ(got_state, base_state);
            } else if (in_operation && (what == Act::NESTED_SAVE || row.op == Op::SAVE)) {
                // Runs; the outer operation goes on as the baseline did. What the nested one
                // made clients hear was logged while X acted.
                EXPECT_FALSE(has(codes(nested), CHD_OPERATION_RUNNING)) << hex(codes(nested));
                // (The nested update asks for a model nobody touched: it finds nothing; in the
                // recovery row D fails every pre-notification, the nested save's too.)
                if (what != Act::NESTED_RELOAD && row.op != Op::RECOVERY) {
                    EXPECT_TRUE(nested.empty()) << hex(codes(nested));
                }
                if (what != Act::FLUSH_CHANGE && what != Act::FLUSH_RELOAD &&
                    what != Act::NESTED_RELOAD) {
                    EXPECT_GT(nested_lines, 0u);
                }
                EXPECT_EQ(hex(got), hex(base));
                std::size_t const skip = std::min(nested_lines, got_after.size());
                EXPECT_EQ(Lines(got_after.begin() + skip, got_after.end()), base_after);
                if (what == Act::NESTED_CONNECT) {
                    EXPECT_NE(got_state.find(" extra"), std::string::npos) << got_state;
                } else if (what == Act::NESTED_CHANGE) {
                    // The nested change is in the history beside what the outer one left.
                    EXPECT_EQ(got_plain_state, base_plain_state);
                } else {
                    EXPECT_EQ(got_state, base_state);
                }
            } else if (in_operation) {
                // Refused, or no effect on the running operation.
                bool const flush = what == Act::FLUSH_CHANGE || what == Act::FLUSH_RELOAD;
                Codes const refused = codes(nested);
                EXPECT_EQ(refused.empty(), flush);
                for (uint32_t code : refused) EXPECT_EQ(code, CHD_OPERATION_RUNNING);
                EXPECT_EQ(hex(got), hex(base));
                EXPECT_EQ(got_after, base_after);
                EXPECT_EQ(got_state, base_state);
            } else {
                // Outside an operation the nested one runs; the notice still reaches everyone.
                EXPECT_FALSE(has(codes(nested), CHD_OPERATION_RUNNING)) << hex(codes(nested));
                Lines notices;
                for (auto const& l : got_after) {
                    if (l.find(" being_deleted") != std::string::npos)
                        notices.push_back(l);
                }
                Lines base_notices;
                for (auto const& l : base_after) {
                    if (l.find(" being_deleted") != std::string::npos)
                        base_notices.push_back(l);
                }
                EXPECT_EQ(notices, base_notices);
            }
            break;
        case Act::FAIL:
            EXPECT_TRUE(has(got, X_FAILS)) << hex(got);
            EXPECT_EQ(got_state.find("pending 0 0"), got_state.find("pending")) << got_state;
            EXPECT_EQ(got_state.find("queue"), std::string::npos) << got_state;
            break;
    }
    expect_usable();
}

// A reload client that only unregisters itself during its own failing callback is still alive:
// the code of its failure names it.
class Reentry_names : public Reentry_matrix {};

TEST_F(Reentry_names, ReloadClientThatUnregistersItselfIsStillNamed) {
    for (char const* callback : {"pre_notify_reload", "post_notify_reload"}) {
        SCOPED_TRACE(callback);
        build();
        x->arm(callback, [this] {
            obj->unregister_client(x, 1, 1);
            return true;
        });
        Core_status status = run(Op::RELOAD);
        uint32_t const code = std::string(callback) == "pre_notify_reload"
                                  ? CHD_PRE_NOTIFY_RELOAD_FAILED
                                  : CHD_POST_NOTIFY_RELOAD_FAILED;
        bool named = false;
        for (long i = 0; i < status.count(); ++i) {
            if (status.code(i) == code)
                named = status.arg_text(i, 0) == "X";
        }
        EXPECT_TRUE(named) << hex(codes(status));
        teardown();
    }
}

// Another distributor that loses its link, or is destroyed, while the first one's clients are
// pre-notified leaves the operation, which completes on the first; what the operation gave the
// one that left is released.
TEST_F(Reentry_names, AnotherDistributorLeavesAndTheOperationCompletes) {
    for (bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "destroyed" : "link destroyed");
        build();
        x->arm("pre_notify", [this, destroyed] {
            if (destroyed) {
                obj2.reset();
            } else {
                delete obj2->ipc();
            }
            return false;
        });
        Core_status status = run(Op::CHANGE);
        EXPECT_TRUE(status.empty()) << hex(codes(status));
        EXPECT_EQ(state().substr(0, 8), "2.500000");
        EXPECT_EQ(std::find(log.begin(), log.end(), "D pre_notify /U1"), log.end());
        if (obj2) {
            EXPECT_EQ(obj2->change_queue(), nullptr);
            EXPECT_EQ(vpt2->changed_object_count(), 0);
        }
        teardown();
    }
}

// A flush of the tool's own open change from a callback of an operation that does not walk
// change queues (a save, a model update) discards it: the next end_change finds nothing open and
// the edit never reaches the viewpoint.
TEST_F(Reentry_names, AFlushFromAnOperationWithoutChangeQueuesDiscardsTheOpenChange) {
    struct Case {
        Op op;
        char const* trigger;
    } const cases[] = {{Op::SAVE, "verify_save_vpt"},
                       {Op::SAVE, "post_notify_save_vpt"},
                       {Op::RELOAD, "pre_notify_reload"}};
    for (Case const& k : cases) {
        SCOPED_TRACE(k.trigger);
        build();
        Core_status open;
        tool->begin_change(open, 0, false);
        tool->change(at("/U1"), Orvo_prop::make_real("DELAY", 9.5), false, T::CHD_CHANGE_PROP,
                     open, false, false);
        ASSERT_FALSE(open.holds_error()) << hex(codes(open));
        x->arm(k.trigger, [this] {
            tool->flush_change_queue();
            return false;
        });
        Core_status status = run(k.op);
        EXPECT_FALSE(has(codes(status), CHD_OPERATION_RUNNING)) << hex(codes(status));
        EXPECT_EQ(obj->change_queue(), nullptr);
        Core_status ended;
        tool->end_change(ended);
        EXPECT_EQ(codes(ended), Codes{CHD_NO_CHANGE_OPEN}) << hex(codes(ended));
        EXPECT_EQ(state().substr(0, 8), "1.500000");
        teardown();
    }
}

// A deletion notice stands on nothing, but one sent from inside a change stands in that change:
// what the change walks is still protected. A save, which frees nothing, runs from it.
TEST_F(Reentry_names, ANoticeInsideAChangeRefusesWhatTheChangeRefuses) {
    for (Act what : {Act::NESTED_CHANGE, Act::NESTED_RELOAD, Act::NESTED_CONNECT,
                     Act::NESTED_SAVE}) {
        SCOPED_TRACE(act_name(what));
        build();
        x->arm("pre_notify /U1", [this] {
            tool->notify_being_deleted(Trov_id(Trov_id::MODEL, 3, ""));
            return false;
        });
        c->arm("being_deleted", [this, what] { return act(what); });
        Core_status status = run(Op::CHANGE);
        EXPECT_TRUE(status.empty()) << hex(codes(status));
        EXPECT_EQ(state().substr(0, 8), "2.500000");
        if (what == Act::NESTED_SAVE) {
            EXPECT_TRUE(nested.empty()) << hex(codes(nested));
            EXPECT_GT(nested_lines, 0u);
        } else {
            EXPECT_TRUE(has(codes(nested), CHD_OPERATION_RUNNING)) << hex(codes(nested));
            for (uint32_t code : codes(nested)) EXPECT_EQ(code, CHD_OPERATION_RUNNING);
        }
        teardown();
        nested = Core_status();
    }
}

INSTANTIATE_TEST_SUITE_P(Cells, Reentry_matrix, ::testing::ValuesIn(all_cells()),
                         [](::testing::TestParamInfo<Cell> const& info) {
                             return std::string(info.param.row.name) + "_" +
                                    act_name(info.param.act) +
                                    (info.param.second ? "_OnSecond" : "");
                         });

}  // namespace
}  // namespace reentry_test
