// Undo and redo in one process: every kind of edit taken back and made again through the
// phases, what clients see and may veto, what a failed step leaves, the redo side a new change
// drops, the refusals, a history that no longer matches the design, and two distributors.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history_fixture.h"

namespace change_test {
namespace {

using T = Chd_client;

class Undo_test : public History_fixture {
  public:
    // Everything a change can edit in v, one sorted line per property: the primitive lists,
    // the parameters and every annotation of every manager (the order within a list is not
    // part of the design).
    static std::string snapshot(Orvo_design_viewpoint__Ref const& v) {
        std::vector<std::string> lines;
        auto add = [&lines](std::string const& where, Orvo_prop_list const* list) {
            Orvo_property_scnr props(list);
            while (Orvo_prop const* p = props.next()) {
                Core_sbuf buf(nullptr);
                lines.push_back(where + " " + p->get_prop_name().text().to_string() + " " +
                                std::to_string(p->prop_type()) + " " +
                                p->value_text(buf).to_string());
            }
        };
        add("prim", &v->primitive_list());
        add("exc", &v->primitive_exception_list());
        add("param", &v->global_params());
        for (long m = 0; m < v->ba_mgr_count(); ++m) {
            Core_status status;
            Orvo_ba_scnr scanner(v->ba_mgr(m), status, Orvo::make_generic_heap());
            scanner.reset();
            while (scanner.advance())
                add(std::to_string(m) + " " + scanner.path().to_string(), scanner.prop_list());
        }
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (std::string const& line : lines) out += line + "\n";
        return out;
    }
    std::string snapshot() { return snapshot(vpt); }

    void cap(double value) {
        ASSERT_TRUE(run([&] {
                        edit("/U1", Orvo_prop::make_real("CAP", value), T::CHD_CHANGE_PROP);
                    }).empty());
    }
    double cap_now() {
        Orvo_prop const* p = annotation(0, "/U1", "CAP");
        return p == nullptr ? -1.0 : p->get_real_value();
    }
};

struct Step_case {
    char const* name;
    std::function<void(Undo_test&)> edits;
    bool clear_ba;
};

// GoogleTest would otherwise print the case's bytes, padding included.
void PrintTo(Step_case const& c, std::ostream* os) { *os << c.name; }

class Undo_kinds_test : public Undo_test, public ::testing::WithParamInterface<Step_case> {};

// Undo brings back exactly what the design held before the change; redo what it held after;
// and both can be repeated.
TEST_P(Undo_kinds_test, UndoRestoresBeforeAndRedoRestoresAfter) {
    Step_case const& c = GetParam();
    std::string const before = snapshot();
    ASSERT_TRUE(run([&] { c.edits(*this); }, c.clear_ba).empty());
    std::string const after = snapshot();
    ASSERT_NE(before, after);
    for (int round = 0; round < 2; ++round) {
        Core_status status;
        tool->undo(status);
        ASSERT_TRUE(status.empty()) << std::hex << status.code();
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(history().undo_count(), 0u);
        EXPECT_EQ(history().redo_count(), 1u);
        tool->redo(status);
        ASSERT_TRUE(status.empty()) << std::hex << status.code();
        EXPECT_EQ(snapshot(), after);
        EXPECT_EQ(history().undo_count(), 1u);
        EXPECT_EQ(history().redo_count(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Undo_kinds_test,
    ::testing::Values(
        Step_case{"SetAnnotation",
                  [](Undo_test& t) {
                      t.edit("/U1", Orvo_prop::make_real("CAP", 0.75), T::CHD_CHANGE_PROP);
                  },
                  false},
        Step_case{"AddProperty",
                  [](Undo_test& t) {
                      t.edit("/U2", Orvo_prop::make_str("NEW", "v"), T::CHD_ADD_PROP);
                  },
                  false},
        Step_case{"RemoveAnnotation",
                  [](Undo_test& t) {
                      t.edit("/U3", Orvo_prop(Orvo_prop_name("PLAIN")), T::CHD_DELETE_PROP);
                  },
                  false},
        // The deletion rule writes the deleted text over "<annot_deleted>"; undo brings the
        // annotation back as it was, redo writes the deleted text again.
        Step_case{"DeleteOverAnnotDeleted",
                  [](Undo_test& t) {
                      t.edit("/U3", Orvo_prop(Orvo_prop_name("WIRE")), T::CHD_DELETE_PROP);
                  },
                  false},
        Step_case{"DeleteOwnProperty",
                  [](Undo_test& t) {
                      t.edit("/U1", Orvo_prop(Orvo_prop_name("LABEL")), T::CHD_DELETE_PROP);
                  },
                  false},
        Step_case{"ConnectivitySensitive",
                  [](Undo_test& t) {
                      t.edit("/U2", Orvo_prop::make_str("NETTYPE", "bus"), T::CHD_CHANGE_PROP);
                  },
                  false},
        Step_case{"PrimitiveLists",
                  [](Undo_test& t) {
                      t.list_edit(Orvo_prop::make_str("TECH", "nmos"), T::CHD_CHANGE_PRIM_PROP);
                      t.list_edit(Orvo_prop::make_str("TECH2", "x"), T::CHD_ADD_PRIM_PROP);
                      t.list_edit(Orvo_prop(Orvo_prop_name("TECH")), T::CHD_DELETE_PRIM_PROP,
                                  true);
                  },
                  false},
        Step_case{"Parameters",
                  [](Undo_test& t) {
                      t.list_edit(Orvo_prop::make_real("VDD", 5.0), T::CHD_CHANGE_PARAM);
                      t.list_edit(Orvo_prop::make_int("VSS", 0), T::CHD_ADD_PARAM);
                  },
                  false},
        Step_case{"DeleteParameter",
                  [](Undo_test& t) {
                      t.list_edit(Orvo_prop(Orvo_prop_name("VDD")), T::CHD_DELETE_PARAM);
                  },
                  false},
        Step_case{"ClearBackAnnotation", [](Undo_test&) {}, true},
        Step_case{"ClearThenEdit",
                  [](Undo_test& t) {
                      t.edit("/U3", Orvo_prop::make_str("PLAIN", "new"), T::CHD_CHANGE_PROP);
                      t.edit("/U1", Orvo_prop::make_real("CAP", 0.75), T::CHD_CHANGE_PROP);
                  },
                  true},
        Step_case{"ObjectAndListEditsTogether",
                  [](Undo_test& t) {
                      t.edit("/H1/U1", Orvo_prop::make_real("DELAY", 2.0), T::CHD_CHANGE_PROP);
                      t.edit("/U1", Orvo_prop::make_real("CAP", 0.75), T::CHD_CHANGE_PROP);
                      t.list_edit(Orvo_prop::make_str("TECH", "nmos"), T::CHD_CHANGE_PRIM_PROP);
                  },
                  false}),
    [](auto const& info) { return std::string(info.param.name); });

// Several operations are undone newest first and redone in their order.
TEST_F(Undo_test, StepsWalkTheHistoryInOrder) {
    cap(1.0);
    cap(2.0);
    cap(3.0);
    Core_status status;
    tool->undo(status);
    tool->undo(status);
    ASSERT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(cap_now(), 1.0);
    tool->redo(status);
    EXPECT_EQ(cap_now(), 2.0);
    tool->undo(status);
    tool->undo(status);
    EXPECT_EQ(cap_now(), 0.5);
    ASSERT_TRUE(status.empty()) << std::hex << status.code();
    tool->undo(status);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_NOTHING_TO_UNDO}));
    EXPECT_EQ(history().redo_count(), 3u);
}

// Clients see an undo or a redo as a change of its own kind, with the values it goes from and
// to, and can tell it from a fresh change.
TEST_F(Undo_test, ClientsAreToldAndCanTellUndoFromRedo) {
    cap(0.75);
    std::vector<std::string> seen;
    Recording_client& c = client("C", 1, 1);
    auto note = [&](char const* phase) {
        seen.push_back(std::string(phase) + (c.undo_in_progress() ? " undo" : "") +
                       (c.redo_in_progress() ? " redo" : ""));
    };
    c.on("verify", [&] { note("verify"); });
    c.on("pre_notify", [&] { note("pre"); });
    c.on("post_notify", [&] { note("post"); });
    Core_status status;
    tool->undo(status);
    tool->redo(status);
    ASSERT_TRUE(status.empty()) << std::hex << status.code();
    cap(0.8);
    EXPECT_EQ(seen, (std::vector<std::string>{"verify undo", "pre undo", "post undo",
                                              "verify redo", "pre redo", "post redo", "verify",
                                              "pre", "post"}));
    EXPECT_FALSE(c.undo_in_progress());
    EXPECT_EQ(log.starting_with("C post_notify"),
              (std::vector<std::string>{"C post_notify /U1 CAP", "C post_notify /U1 CAP",
                                        "C post_notify /U1 CAP"}));
}

// A vetoed or failed undo leaves the design and the history as they were; so does a redo.
TEST_F(Undo_test, VetoedOrFailedStepsKeepTheHistory) {
    cap(0.75);
    cap(0.8);
    Core_status first;
    tool->undo(first);
    ASSERT_TRUE(first.empty());
    std::string const design = snapshot();
    Chd_history_entry const top = history().undo_entry(0);
    Chd_history_entry const next = history().redo_entry(0);
    auto unchanged = [&](char const* what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(snapshot(), design);
        ASSERT_EQ(history().undo_count(), 1u);
        ASSERT_EQ(history().redo_count(), 1u);
        EXPECT_EQ(history().undo_entry(0), top);
        EXPECT_EQ(history().redo_entry(0), next);
    };
    {
        Recording_client& vetoer = client("V", 1, 1);
        vetoer.answer_in("verify", false);
        for (bool undo : {true, false}) {
            Core_status status;
            undo ? tool->undo(status) : tool->redo(status);
            EXPECT_EQ(status.code(), CHD_CHANGE_REJECTED) << undo;
            unchanged(undo ? "vetoed undo" : "vetoed redo");
        }
        Recording_client& failing = client("F", 1, 1);
        vetoer.answer_in("verify", true);
        failing.fail_in("pre_notify", CORE_FAULT_INJECTED);
        Core_status status;
        tool->undo(status);
        EXPECT_TRUE(status.holds_error());
        unchanged("pre-notification failed");
        destroy(failing);
        destroy(vetoer);
    }
    Core_fault::arm("orvo.add_ba_prop", 1, CORE_FAULT_INJECTED, false);
    for (bool undo : {true, false}) {
        Core_status status;
        undo ? tool->undo(status) : tool->redo(status);
        EXPECT_TRUE(status.holds_error());
        Core_fault::arm("orvo.add_ba_prop", 1, CORE_FAULT_INJECTED, false);
        unchanged("install failed");
    }
    Core_fault::reset();
    Core_status status;
    tool->redo(status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(cap_now(), 0.8);
}

// A new change after an undo drops the redo side, in every distributor that it changes.
TEST_F(Undo_test, ANewChangeDropsTheRedoSide) {
    cap(0.75);
    cap(0.8);
    Core_status status;
    tool->undo(status);
    ASSERT_EQ(history().redo_count(), 1u);
    cap(0.9);
    EXPECT_EQ(history().redo_count(), 0u);
    EXPECT_EQ(history().undo_count(), 2u);
    tool->redo(status);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_NOTHING_TO_REDO}));
    status.reset();
    tool->undo(status);
    tool->undo(status);
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(cap_now(), 0.5);
}

TEST_F(Undo_test, RefusalsApplyNothing) {
    Core_status status;
    tool->undo(status);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_NOTHING_TO_UNDO}));
    status.reset();
    tool->redo(status);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_NOTHING_TO_REDO}));
    cap(0.75);
    // The tool's open change is neither joined nor discarded.
    status.reset();
    tool->begin_change(status, 0, false);
    edit("/U2", Orvo_prop::make_str("NEW", "v"), T::CHD_ADD_PROP);
    tool->undo(status);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_HISTORY_CHANGE_OPEN}));
    EXPECT_EQ(queued(), 1);
    status.reset();
    tool->end_change(status);
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(history().undo_count(), 2u);
    // Without a current distributor.
    Chd_obj* const current = Chd_obj__p;
    Chd_obj__p = nullptr;
    status.reset();
    tool->undo(status);
    EXPECT_EQ(status.code(), CHD_FAILED);
    Chd_obj__p = current;
    EXPECT_EQ(cap_now(), 0.75);
}

// A property changed behind the history's back (not by a change operation) no longer holds
// what the history recorded: undoing it ends the history there, with a code and no edit.
TEST_F(Undo_test, ADesignThatLeftTheHistoryEndsIt) {
    cap(0.75);
    ASSERT_TRUE(run([&] {
                    edit("/U2", Orvo_prop::make_str("NEW", "v"), T::CHD_ADD_PROP);
                }).empty());
    Orvo_design_cursor u1 = at("/U1");
    Orvo_prop other = Orvo_prop::make_real("CAP", 9.0);
    Core_status direct;
    u1.link()->add_ba_prop(other, direct, 0, &u1);
    ASSERT_TRUE(direct.empty());
    Core_status status;
    tool->undo(status);  // the newest, on /U2, is fine
    ASSERT_TRUE(status.empty()) << std::hex << status.code();
    std::string const design = snapshot();
    tool->undo(status);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_FAILED, CHD_HISTORY_DIVERGED}));
    EXPECT_EQ(status.arg_text(1, 0), "CAP");
    EXPECT_EQ(status.arg_text(1, 1), "/U1");
    EXPECT_EQ(snapshot(), design);
    EXPECT_EQ(history().undo_count(), 0u);
    EXPECT_EQ(history().redo_count(), 1u);  // the redo side stays
    status.reset();
    tool->redo(status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
}

// With two distributors, the undo of a change that edited both viewpoints takes back both, and
// both histories move; the distributor the change did not touch keeps its own history.
TEST_F(Undo_test, TwoDistributorsUndoTogether) {
    ASSERT_TRUE(chd_test::load_text(chd_test::SIDE_DESIGN, vpt2));
    obj2 = make_distributor(vpt2, "side", false);
    Chd_obj__p = obj.get();
    std::string const side_before = snapshot(vpt2);
    std::vector<std::string> seen;
    Recording_client& c2 = client("C2", 1, 1, obj2.get());
    c2.on("pre_notify", [&] { seen.push_back(c2.undo_in_progress() ? "undo" : "fresh"); });
    ASSERT_TRUE(run([&] {
                    edit("/U1", Orvo_prop::make_real("CAP", 0.75), T::CHD_CHANGE_PROP);
                    list_edit(Orvo_prop::make_str("TECH9", "x"), T::CHD_ADD_PRIM_PROP);
                }).empty());
    ASSERT_NE(snapshot(vpt2), side_before);
    Core_status status;
    tool->undo(status);
    ASSERT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(snapshot(vpt2), side_before);
    EXPECT_EQ(cap_now(), 0.5);
    EXPECT_EQ(obj2->history().undo_count(), 0u);
    EXPECT_EQ(obj2->history().redo_count(), 1u);
    EXPECT_EQ(seen, (std::vector<std::string>{"fresh", "fresh", "undo", "undo"}));
    // The second distributor redoes: its entry holds the primitive edit only, which its
    // change takes to both viewpoints; the first's history moves too.
    Chd_obj__p = obj2.get();
    tool->redo(status);
    Chd_obj__p = obj.get();
    ASSERT_TRUE(status.empty()) << std::hex << status.code();
    Orvo_prop tech(Orvo_prop_name("TECH9"));
    EXPECT_TRUE(vpt->primitive_list().get_orvo_prop(tech, nullptr));
    EXPECT_TRUE(vpt2->primitive_list().get_orvo_prop(tech, nullptr));
    EXPECT_EQ(cap_now(), 0.5);  // an edit of the first viewpoint, not in the second's entry
    EXPECT_EQ(obj2->history().undo_count(), 1u);
    EXPECT_EQ(history().undo_count(), 1u);
    EXPECT_EQ(history().redo_count(), 0u);
}

}  // namespace
}  // namespace change_test
