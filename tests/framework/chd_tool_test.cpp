// The tool-writer conveniences: the change scope, the client made of functions, status texts.
#include "chd/chd_tool.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chd/chd_change.h"
#include "chd/chd_errmgr.h"
#include "chd_test/session_fixture.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

namespace {

using T = Chd_client;
using chd_test::codes;

char const* const DESIGN = R"(
model CELL primitive
model TOP schematic
  inst U1 prim CELL
  inst U2 prim CELL
  prop U1 DELAY real 0.5
  prop U2 DELAY real 0.7
  prop U2 LOCK string keep fixed
viewpoint scoped top TOP
ba edits
)";

class Tool_test : public Chd_session_test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(chd_test::load_text(DESIGN, vpt));
        start("tool");
        tool = std::make_unique<Chd_test_tool>();
        watcher = std::make_unique<Chd_function_client>(1, 1, "watcher");
        watcher->on_verify([this](Chd_edit const& e, Core_status&) {
            events.push_back("verify " + text(e));
            return true;
        });
        watcher->on_pre_notify(
            [this](Chd_edit const& e, Core_status&) { events.push_back("pre " + text(e)); });
        watcher->on_post_notify(
            [this](Chd_edit const& e, Core_status&) { events.push_back("post " + text(e)); });
        watcher->on_recover([this](Core_status&) { events.push_back("recover"); });
    }
    void TearDown() override {
        watcher.reset();
        end_change_and_release();
    }

    static std::string text(Chd_edit const& e) {
        Core_sbuf path, was, now;
        e.dc.pathname(path, false);
        return std::string(path.str()) + " " + std::string(e.new_prop.get_prop_name().str()) +
               " " + e.old_prop.value_text(was).to_string() + "->" +
               e.new_prop.value_text(now).to_string();
    }
    // The value the edits installed at path (annotations of manager 0), "" when none.
    std::string installed(char const* path, char const* name) {
        Orvo_prop const* p = vpt->ba_mgr(0)->find_prop(Core_rstr(path), Orvo_prop_name(name));
        Core_sbuf buf;
        return p == nullptr ? "" : p->value_text(buf).to_string();
    }
    Orvo_prop delay(double value) {
        return Orvo_prop::make_real(Orvo_prop_name::get_name("DELAY", true), value);
    }

    std::unique_ptr<Chd_function_client> watcher;
    std::vector<std::string> events;
};

// A committed scope is one history entry; its undo and redo reach the function client's
// callbacks marked as such.
TEST_F(Tool_test, AScopesChangeIsUndoneAndRedoneWithTheStepMarked) {
    std::vector<std::string> steps;
    watcher->on_post_notify([&](Chd_edit const& e, Core_status&) {
        steps.push_back(text(e) + (e.undo ? " undo" : "") + (e.redo ? " redo" : ""));
    });
    Core_status status;
    {
        Chd_change_scope edit(*tool, status);
        edit.change(cursor_in(vpt, "/U1"), delay(0.45), status);
        edit.commit(status);
    }
    tool->undo(status);
    EXPECT_EQ(installed("/U1", "DELAY"), "");
    tool->redo(status);
    EXPECT_TRUE(status.empty()) << chd_status_text(status);
    EXPECT_EQ(installed("/U1", "DELAY"), "0.45");
    EXPECT_EQ(steps, (std::vector<std::string>{"/U1 DELAY 0.5->0.45", "/U1 DELAY 0.45-> undo",
                                               "/U1 DELAY ->0.45 redo"}));
}

TEST_F(Tool_test, CommitRunsTheOperationAndClosesTheScope) {
    Core_status status;
    {
        Chd_change_scope edit(*tool, status);
        ASSERT_TRUE(edit.is_open());
        EXPECT_NE(obj->change_queue(), nullptr);
        edit.change(cursor_in(vpt, "/U1"), delay(0.45), status);
        edit.commit(status);
        EXPECT_FALSE(edit.is_open());
        EXPECT_TRUE(status.empty()) << chd_status_text(status);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"verify /U1 DELAY 0.5->0.45",
                                                "pre /U1 DELAY 0.5->0.45",
                                                "post /U1 DELAY 0.5->0.45"}));
    EXPECT_EQ(installed("/U1", "DELAY"), "0.45");
    EXPECT_EQ(obj->change_queue(), nullptr);

    // Committing twice, or queueing after the commit, finds no operation.
    Chd_change_scope again(*tool, status);
    again.commit(status);  // nothing queued: the library discards it
    again.commit(status);
    again.change(cursor_in(vpt, "/U1"), delay(0.4), status);
    EXPECT_EQ(codes(status),
              (std::vector<uint32_t>{CHD_NOTHING_QUEUED, CHD_NO_CHANGE_OPEN, CHD_NO_CHANGE_OPEN}));
}

TEST_F(Tool_test, LeavingTheScopeWithoutCommitDiscardsTheEdits) {
    Core_status status;
    {
        Chd_change_scope edit(*tool, status);
        edit.change(cursor_in(vpt, "/U1"), delay(0.45), status);
        edit.change(cursor_in(vpt, "/U2"), delay(0.9), status);
        ASSERT_EQ(obj->change_queue()->nitems(), 2);
    }
    EXPECT_EQ(obj->change_queue(), nullptr);
    EXPECT_FALSE(obj->ipc()->change_queue_open());
    EXPECT_TRUE(status.empty());
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(installed("/U1", "DELAY"), "");

    // The next operation opens as if none had been.
    tool->begin_change(status, 0, false);
    EXPECT_TRUE(status.empty());
    tool->flush_change_queue();
}

TEST_F(Tool_test, AnErrorInsideLeavesNothingInstalled) {
    // A refused edit: the tool stops at the error and leaves the scope.
    Core_status refused;
    auto edit_u2_lock = [&] {
        Chd_change_scope edit(*tool, refused);
        edit.change(cursor_in(vpt, "/U1"), delay(0.45), refused);
        edit.change(cursor_in(vpt, "/U2"),
                    Orvo_prop::make_str(Orvo_prop_name::get_name("LOCK", true), "open"), refused);
        if (refused.holds_error())
            return;
        edit.commit(refused);
    };
    edit_u2_lock();
    EXPECT_EQ(refused.code(0), CHD_FIXED_PROP);
    EXPECT_EQ(obj->change_queue(), nullptr);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(installed("/U1", "DELAY"), "");

    // A veto during the commit: the library's outcome, and the scope is over.
    watcher->on_verify([](Chd_edit const&, Core_status&) { return false; });
    Core_status vetoed;
    {
        Chd_change_scope edit(*tool, vetoed);
        edit.change(cursor_in(vpt, "/U1"), delay(0.45), vetoed);
        edit.commit(vetoed);
        EXPECT_FALSE(edit.is_open());
    }
    EXPECT_EQ(vetoed.code(0), CHD_CHANGE_REJECTED);
    EXPECT_EQ(installed("/U1", "DELAY"), "");

    // A failure in a function client's pre-notification makes every client recover.
    watcher->on_verify(nullptr);
    watcher->on_pre_notify([](Chd_edit const&, Core_status& s) { s.push(0x7D000001, "late"); });
    Core_status failed;
    {
        Chd_change_scope edit(*tool, failed);
        edit.change(cursor_in(vpt, "/U1"), delay(0.45), failed);
        edit.commit(failed);
    }
    EXPECT_EQ(failed.code(0), CHD_RECOVERY_DONE);
    EXPECT_EQ(events, (std::vector<std::string>{"recover"}));
    EXPECT_EQ(installed("/U1", "DELAY"), "");
}

TEST_F(Tool_test, NestedScopesAreRefusedAsNestedOperationsAre) {
    // What the library does with a second begin_change while one is open ...
    Core_status plain;
    tool->begin_change(plain, 0, false);
    tool->change(cursor_in(vpt, "/U1"), delay(0.45), false, T::CHD_CHANGE_PROP, plain, false,
                 false);
    tool->begin_change(plain, 0, false);
    tool->end_change(plain);
    ASSERT_EQ(obj->change_queue(), nullptr);

    // ... the scopes do the same, and the outer scope knows its operation is gone.
    Core_status scoped;
    {
        Chd_change_scope outer(*tool, scoped);
        outer.change(cursor_in(vpt, "/U1"), delay(0.45), scoped);
        {
            Chd_change_scope inner(*tool, scoped);
            EXPECT_FALSE(inner.is_open());
            EXPECT_FALSE(outer.is_open());
            inner.change(cursor_in(vpt, "/U2"), delay(0.9), scoped);
        }
        outer.commit(scoped);
    }
    EXPECT_EQ(codes(plain), (std::vector<uint32_t>{CHD_CHANGE_ALREADY_OPEN, CHD_NO_CHANGE_OPEN}));
    EXPECT_EQ(codes(scoped), (std::vector<uint32_t>{CHD_CHANGE_ALREADY_OPEN, CHD_NO_CHANGE_OPEN,
                                                    CHD_NO_CHANGE_OPEN}));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(installed("/U1", "DELAY"), "");
}

TEST_F(Tool_test, AScopeLeavesOtherOperationsAlone) {
    Core_status status;
    auto scope = std::make_unique<Chd_change_scope>(*tool, status);
    scope->discard();
    // An operation opened after the scope's own ended is not the scope's to end or discard.
    tool->begin_change(status, 0, false);
    tool->change(cursor_in(vpt, "/U1"), delay(0.45), false, T::CHD_CHANGE_PROP, status, false,
                 false);
    scope->commit(status);
    scope.reset();
    ASSERT_NE(obj->change_queue(), nullptr);
    EXPECT_EQ(obj->change_queue()->nitems(), 1);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_NO_CHANGE_OPEN}));

    // Nor is an operation of another distributor, made current after the scope began.
    tool->flush_change_queue();
    Core_status other;
    {
        Chd_change_scope edit(*tool, other);
        Orvo_design_viewpoint__Ref side;
        ASSERT_TRUE(chd_test::load_text(chd_test::SIDE_DESIGN, side));
        auto second = make_distributor(side, "side", false);
        edit.change(cursor_in(side, "/B1"), delay(1.0), other);
        edit.commit(other);
        EXPECT_EQ(second->change_queue(), nullptr);
        EXPECT_EQ(obj->change_queue(), nullptr);  // the scope's own is discarded
        second.reset();
        Chd_obj__p = obj.get();
    }
    EXPECT_EQ(codes(other), (std::vector<uint32_t>{CHD_NO_CHANGE_OPEN, CHD_NO_CHANGE_OPEN}));
}

TEST_F(Tool_test, FunctionClientCallbacksWithoutFunctionsBehaveAsTheBaseClass) {
    Chd_function_client plain(1, 1, "plain");
    Core_status status;
    {
        Chd_change_scope edit(*tool, status);
        edit.change(cursor_in(vpt, "/U1"), delay(0.45), status);
        edit.commit(status);
    }
    EXPECT_TRUE(status.empty()) << chd_status_text(status);
    EXPECT_EQ(installed("/U1", "DELAY"), "0.45");

    // Save: a function that rejects is asked; the brackets reach their functions.
    std::vector<std::string> seen;
    plain.on_begin_notify([&](T::CHD_NOTIFY_TYPE n, T::CHD_CHANGE_TYPE c, Core_status&) {
        seen.push_back("begin " + std::to_string(n) + " " + std::to_string(c));
    });
    plain.on_verify_save([&](bool flag, Core_status&) {
        seen.push_back(std::string("verify save ") + (flag ? "1" : "0"));
        return false;
    });
    Core_status save;
    tool->save_vpt(true, save);
    EXPECT_EQ(save.code(0), CHD_SAVE_REJECTED);
    EXPECT_EQ(seen, (std::vector<std::string>{"begin 1 13", "verify save 1"}));
}

TEST(Chd_status_text, ReadsWithoutADistributor) {
    // Empty the process's registry stack, as before the first distributor.
    Core_strrgy_stk* registry = Core_glb_strrgy_stk_ini::top_p;
    ASSERT_NE(registry, nullptr);
    while (registry->depth() > 0) registry->pop();

    Core_status status;
    EXPECT_EQ(chd_status_text(status), "");
    status.push(CHD_FIXED_PROP, "LOCK", "/U2");
    status.push(CHD_FAILED, "");
    EXPECT_EQ(chd_status_text(status),
              "The operation failed\n"
              "Property \"LOCK\" is fixed on object \"/U2\" and cannot be changed");
    EXPECT_EQ(chd_status_text(status, true), "The operation failed");
    EXPECT_EQ(registry->depth(), 0);
    EXPECT_STREQ(Core_strrgy_file::pkg(), "vantor");

    // Codes no catalogue knows still read, with their arguments.
    Core_status unknown;
    unknown.push(0x7D000001, "late");
    EXPECT_NE(chd_status_text(unknown).find("0x7D000001"), std::string::npos);

    // Once a distributor pushed the catalogue, the registry in use formats the same text.
    Core_status pushed;
    registry->push("cd", pushed);
    ASSERT_TRUE(pushed.empty());
    EXPECT_EQ(chd_status_text(status, true), "The operation failed");
}

}  // namespace
