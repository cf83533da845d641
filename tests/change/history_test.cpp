// The history of a viewpoint: what each completed change records (every kind of edit, several
// edits of one property, back-annotation clearing), what a failed change leaves, the limits, and
// the stream form of an entry.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history_fixture.h"
#include "chd/chd_passive_id.h"

namespace change_test {
namespace {

using T = Chd_client;
using Edit = Chd_history_edit;

// A side of an edit as text: "(none)" when absent, else the value's text.
std::string side(bool present, Orvo_prop const& prop) {
    if (!present)
        return "(none)";
    Core_sbuf buf(nullptr);
    return prop.value_text(buf).to_string();
}

std::string describe(Edit const& e) {
    return std::to_string(e.kind) + " " + e.object_path + " " + e.name().text().to_string() +
           " " + side(e.before_present, e.before) + " -> " + side(e.after_present, e.after) +
           (e.cleared ? " cleared" : "");
}

class History_test : public History_fixture {
  public:
    std::vector<std::string> newest_edits() {
        std::vector<std::string> out;
        if (history().undo_count() == 0)
            return out;
        for (Edit const& e : history().undo_entry(history().undo_count() - 1).edits)
            out.push_back(describe(e));
        return out;
    }
};

struct Record_case {
    char const* name;
    std::function<void(History_test&)> edits;
    std::vector<std::string> recorded;
};

class History_record_test : public History_test,
                            public ::testing::WithParamInterface<Record_case> {};

TEST_P(History_record_test, OneEntryWithBothSidesOfEveryEdit) {
    Record_case const& c = GetParam();
    Core_status status = run([&] { c.edits(*this); });
    ASSERT_TRUE(status.empty()) << std::hex << status.code();
    ASSERT_EQ(history().undo_count(), 1u);
    EXPECT_EQ(newest_edits(), c.recorded);
    Chd_history_entry const& entry = history().undo_entry(0);
    EXPECT_NE(entry.serial, 0u);
    EXPECT_EQ(entry.who, "cd");  // the name of the tool's link
    EXPECT_GT(entry.when_ms, 1600000000000LL);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, History_record_test,
    ::testing::Values(
        Record_case{"ChangeAnnotation",
                    [](History_test& t) {
                        t.edit("/U1", Orvo_prop::make_real("CAP", 0.75), T::CHD_CHANGE_PROP);
                    },
                    {"0 /U1 CAP 0.5 -> 0.75"}},
        Record_case{"AddProperty",
                    [](History_test& t) {
                        t.edit("/U2", Orvo_prop::make_str("NEW", "v"), T::CHD_ADD_PROP);
                    },
                    {"0 /U2 NEW (none) -> v"}},
        Record_case{"DeleteAnnotation",
                    [](History_test& t) {
                        t.edit("/U3", Orvo_prop(Orvo_prop_name("PLAIN")), T::CHD_DELETE_PROP);
                    },
                    {"0 /U3 PLAIN abc -> (none)"}},
        // A deletion of the object's own property writes an annotation holding only the name.
        Record_case{"DeleteOwnProperty",
                    [](History_test& t) {
                        t.edit("/U1", Orvo_prop(Orvo_prop_name("LABEL")), T::CHD_DELETE_PROP);
                    },
                    {"0 /U1 LABEL (none) -> "}},
        Record_case{"Primitive",
                    [](History_test& t) {
                        t.list_edit(Orvo_prop::make_str("TECH", "nmos"), T::CHD_CHANGE_PRIM_PROP);
                        t.list_edit(Orvo_prop::make_str("TECH2", "x"), T::CHD_ADD_PRIM_PROP);
                        t.list_edit(Orvo_prop(Orvo_prop_name("TECH")), T::CHD_DELETE_PRIM_PROP,
                                    true);
                    },
                    {"1  TECH cmos -> nmos", "1  TECH2 (none) -> x", "2  TECH ttl -> (none)"}},
        Record_case{"Parameters",
                    [](History_test& t) {
                        t.list_edit(Orvo_prop::make_real("VDD", 5.0), T::CHD_CHANGE_PARAM);
                        t.list_edit(Orvo_prop::make_int("VSS", 0), T::CHD_ADD_PARAM);
                    },
                    {"3  VDD 3.3 -> 5", "3  VSS (none) -> 0"}},
        // Several edits of one property make one edit; one that changes nothing is left out.
        Record_case{"OnePropertyTwiceAndANoOp",
                    [](History_test& t) {
                        t.edit("/U1", Orvo_prop::make_real("CAP", 0.75), T::CHD_CHANGE_PROP);
                        t.edit("/U1", Orvo_prop::make_real("CAP", 0.9), T::CHD_CHANGE_PROP);
                        t.edit("/U3", Orvo_prop::make_str("PLAIN", "abc"), T::CHD_CHANGE_PROP);
                        t.list_edit(Orvo_prop::make_real("VDD", 3.3), T::CHD_CHANGE_PARAM);
                    },
                    {"0 /U1 CAP 0.5 -> 0.9"}}),
    [](auto const& info) { return std::string(info.param.name); });

// Clearing a manager's annotations records each one it removed, before the queued edits (an
// edit of a cleared annotation continues its edit).
TEST_F(History_test, ClearingRecordsEveryAnnotationRemoved) {
    Core_status status = run(
        [&] { edit("/U3", Orvo_prop::make_str("PLAIN", "new"), T::CHD_CHANGE_PROP); }, true);
    ASSERT_TRUE(status.empty()) << std::hex << status.code();
    std::vector<std::string> got = newest_edits();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"0 /U1 CAP 0.5 -> (none) cleared",
                                             "0 /U3 EMPTY  -> (none) cleared",
                                             "0 /U3 GONE <deleted> -> (none) cleared",
                                             "0 /U3 PLAIN abc -> new cleared",
                                             "0 /U3 WIRE <annot_deleted> -> (none) cleared"}));
}

// An object edit names its object by passive id: the id read back finds the object.
TEST_F(History_test, ObjectEditsNameTheirObjectByPassiveId) {
    ASSERT_TRUE(run([&] {
                    edit("/H1/U1", Orvo_prop::make_real("DELAY", 2.0), T::CHD_CHANGE_PROP);
                }).empty());
    ASSERT_EQ(history().undo_count(), 1u);
    Edit const& e = history().undo_entry(0).edits.at(0);
    Core_btagstream bytes(e.object_id);
    Chd_passive_id id;
    id.read(bytes);
    ASSERT_TRUE(bytes.good());
    EXPECT_EQ(id.pathname().to_string(), "/H1/U1");
    Core_status status;
    EXPECT_EQ(id.current_object(status), at("/H1/U1"));
}

// Many edits of several properties in one operation, each property edited more than once: one
// edit per property, from its first value before to its last value after, in the order first
// edited; the operation's journal step is its entry. The second case goes past the few edits
// told apart in place and past the first size of the index that finds the others.
TEST_F(History_test, ManyEditsOfOneOperationMergePerProperty) {
    struct Case {
        std::vector<std::string> names;
        std::vector<double> values;
        bool names_first;  // every object's edit of a name before the next name
    };
    std::vector<std::string> many;
    for (int i = 0; i < 12; ++i) many.push_back("MARK_" + std::to_string(i));
    std::vector<Case> const cases = {{{"MARK_A", "MARK_B", "MARK_C"}, {1.0, 2.0}, true},
                                     {many, {1.0, 2.0, 3.0}, false}};
    std::vector<std::string> const paths = {"/U1", "/U2", "/U3", "/H1/U1"};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.names.size());
        // The edits in the order made, each once: (path, name).
        std::vector<std::pair<std::string, std::string>> order;
        for (std::string const& outer : c.names_first ? c.names : paths) {
            for (std::string const& inner : c.names_first ? paths : c.names)
                order.emplace_back(c.names_first ? inner : outer, c.names_first ? outer : inner);
        }
        ASSERT_TRUE(run([&] {
                        for (double value : c.values) {
                            for (auto const& [p, n] : order)
                                edit(p, Orvo_prop::make_real(n.c_str(), value), T::CHD_ADD_PROP);
                        }
                    }).empty());
        std::string const last = std::to_string(static_cast<int>(c.values.back()));
        std::vector<std::string> expected;
        for (auto const& [p, n] : order) expected.push_back("0 " + p + " " + n + " (none) -> " + last);
        EXPECT_EQ(newest_edits(), expected);
        ASSERT_GE(history().step_count(), 1u);
        Chd_history_step const& step = history().step(history().step_count() - 1);
        EXPECT_EQ(step.kind, Chd_history_mark::FRESH);
        EXPECT_EQ(step.entry, history().undo_entry(history().undo_count() - 1));
    }
}

// Every edit names its own object, also when the same objects are edited again and again and the
// tree is rebuilt in between (its positions then come back at other places, or the same).
TEST_F(History_test, ObjectEditsNameTheirObjectsAcrossRebuiltTrees) {
    std::vector<std::string> const paths = {"/U1", "/U2", "/U3", "/H1/U1"};
    for (std::size_t round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> order(paths);
        std::rotate(order.begin(), order.begin() + static_cast<long>(round % paths.size()),
                    order.end());
        ASSERT_TRUE(run([&] {
                        for (std::string const& p : order)
                            edit(p, Orvo_prop::make_real("MARK", 1.0 + static_cast<double>(round)),
                                 T::CHD_ADD_PROP);
                    }).empty());
        std::vector<Edit> const& edits = history().undo_entry(history().undo_count() - 1).edits;
        ASSERT_EQ(edits.size(), order.size());
        std::vector<std::string> named;
        for (Edit const& e : edits) {
            Core_btagstream bytes(e.object_id);
            Chd_passive_id id;
            id.read(bytes);
            ASSERT_TRUE(bytes.good());
            EXPECT_EQ(id.pathname().to_string(), e.object_path);
            Core_status status;
            EXPECT_EQ(id.current_object(status), at(e.object_path)) << e.object_path;
            named.push_back(e.object_path);
        }
        std::sort(named.begin(), named.end());
        std::vector<std::string> expected(paths);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(named, expected);
        if (round % 2 == 1)
            vpt->set_top_model(vpt->top_model());  // a new tree of new positions
    }
}

// A change that is vetoed or fails before its install leaves the history as it was; one whose
// install fails after changing the design ends it (it no longer describes the design).
TEST_F(History_test, FailedChangesRecordNothing) {
    ASSERT_TRUE(run([&] {
                    edit("/U1", Orvo_prop::make_real("CAP", 0.75), T::CHD_CHANGE_PROP);
                }).empty());
    Chd_history_entry const before = history().undo_entry(0);
    Chd_test_log log;
    {
        Recording_client vetoer("V", &log, 1, 1);
        vetoer.answer_in("verify", false);
        Core_status status =
            run([&] { edit("/U1", Orvo_prop::make_real("CAP", 0.8), T::CHD_CHANGE_PROP); });
        EXPECT_TRUE(status.holds_error());
    }
    ASSERT_EQ(history().undo_count(), 1u);
    EXPECT_EQ(history().undo_entry(0), before);

    // The second edit fails at the design data: the first was applied.
    Core_fault::arm("orvo.add_ba_prop", 2, CORE_FAULT_INJECTED, true);
    Core_status status = run([&] {
        edit("/U1", Orvo_prop::make_real("CAP", 0.8), T::CHD_CHANGE_PROP);
        edit("/U3", Orvo_prop::make_str("PLAIN", "p"), T::CHD_CHANGE_PROP);
    });
    EXPECT_TRUE(status.holds_error());
    EXPECT_EQ(history().undo_count(), 0u);
}

// Every distributor records what the change did to its own viewpoint, under the same number.
TEST_F(History_test, EachViewpointRecordsItsOwnEdits) {
    ASSERT_TRUE(chd_test::load_text(chd_test::SIDE_DESIGN, vpt2));
    obj2 = make_distributor(vpt2, "side", false);
    Chd_obj__p = obj.get();
    ASSERT_TRUE(run([&] {
                    edit("/U1", Orvo_prop::make_real("CAP", 0.75), T::CHD_CHANGE_PROP);
                    list_edit(Orvo_prop::make_str("TECH9", "x"), T::CHD_ADD_PRIM_PROP);
                }).empty());
    ASSERT_EQ(history().undo_count(), 1u);
    ASSERT_EQ(obj2->history().undo_count(), 1u);
    EXPECT_EQ(history().undo_entry(0).serial, obj2->history().undo_entry(0).serial);
    EXPECT_EQ(history().undo_entry(0).edits.size(), 2u);
    ASSERT_EQ(obj2->history().undo_entry(0).edits.size(), 1u);
    EXPECT_EQ(describe(obj2->history().undo_entry(0).edits[0]), "1  TECH9 (none) -> x");
    EXPECT_EQ(obj2->history().undo_entry(0).who, "cd");
}

// ---------------------------------------------------------------------------------------------
// The history itself.

Chd_history_entry entry_of(std::uint64_t serial, std::size_t text_bytes) {
    Chd_history_entry e;
    e.serial = serial;
    e.who = "t";
    Edit edit;
    edit.kind = Edit::PARAMETER;
    edit.before = Orvo_prop(Orvo_prop_name("P"));
    edit.after = Orvo_prop::make_str("P", Core_rstr(std::string(text_bytes, 'x')));
    edit.after_present = true;
    e.edits.push_back(edit);
    return e;
}

std::vector<std::uint64_t> serials(Chd_history const& h) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < h.undo_count(); ++i) out.push_back(h.undo_entry(i).serial);
    out.push_back(0);  // between the sides
    for (std::size_t i = 0; i < h.redo_count(); ++i) out.push_back(h.redo_entry(i).serial);
    return out;
}

TEST(History_limits, OldestEntriesGoFirst) {
    Chd_history h;
    h.set_limits(3, Chd_history::DEFAULT_MAX_BYTES);
    for (std::uint64_t s = 1; s <= 5; ++s) h.append(entry_of(s, 10));
    EXPECT_EQ(serials(h), (std::vector<std::uint64_t>{3, 4, 5, 0}));
    // Both sides count; the undo side's oldest go first.
    ASSERT_TRUE(h.move_to_redo());
    h.set_limits(2, Chd_history::DEFAULT_MAX_BYTES);
    EXPECT_EQ(serials(h), (std::vector<std::uint64_t>{4, 0, 5}));
    // A fresh entry drops the redo side.
    h.append(entry_of(6, 10));
    EXPECT_EQ(serials(h), (std::vector<std::uint64_t>{4, 6, 0}));

    std::size_t const one = entry_of(0, 1000).bytes();
    h.set_limits(100, 2 * one + one / 2);
    for (std::uint64_t s = 10; s <= 13; ++s) h.append(entry_of(s, 1000));
    EXPECT_EQ(serials(h), (std::vector<std::uint64_t>{12, 13, 0}));
    EXPECT_LE(h.bytes(), h.max_bytes());
    // An entry bigger than the limit is not kept, and nothing older can be undone past it.
    h.append(entry_of(14, 4000));
    EXPECT_EQ(serials(h), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(h.bytes(), 0u);

    h.set_limits(0, 1000000);  // off
    h.append(entry_of(15, 1));
    EXPECT_EQ(h.undo_count(), 0u);
}

TEST_F(History_test, LimitsHoldForRecordedChanges) {
    history().set_limits(2, Chd_history::DEFAULT_MAX_BYTES);
    for (double v : {1.0, 2.0, 3.0}) {
        ASSERT_TRUE(run([&] {
                        edit("/U1", Orvo_prop::make_real("CAP", v), T::CHD_CHANGE_PROP);
                    }).empty());
    }
    ASSERT_EQ(history().undo_count(), 2u);
    EXPECT_EQ(describe(history().undo_entry(0).edits.at(0)), "0 /U1 CAP 1 -> 2");
    history().set_limits(0, 0);
    ASSERT_TRUE(run([&] {
                    edit("/U1", Orvo_prop::make_real("CAP", 4.0), T::CHD_CHANGE_PROP);
                }).empty());
    EXPECT_EQ(history().undo_count(), 0u);
}

TEST_F(History_test, EntriesRoundTripThroughAStream) {
    ASSERT_TRUE(run([&] {
                    edit("/U1", Orvo_prop::make_real("CAP", 0.75), T::CHD_CHANGE_PROP);
                    edit("/U3", Orvo_prop(Orvo_prop_name("PLAIN")), T::CHD_DELETE_PROP);
                    list_edit(Orvo_prop::make_int("VSS", 7), T::CHD_ADD_PARAM);
                }, true).empty());
    Chd_history_entry const& recorded = history().undo_entry(0);
    Core_btagstream out;
    recorded.write(out);
    recorded.write(out);
    Core_btagstream in(out.bytes());
    Chd_history_entry first;
    Chd_history_entry second;
    Core_status status;
    ASSERT_TRUE(first.read(in, status));
    ASSERT_TRUE(second.read(in, status));
    EXPECT_TRUE(in.at_end());
    EXPECT_EQ(first, recorded);
    EXPECT_EQ(second, recorded);

    // Restored into another history, the entries are the same.
    Chd_history other;
    other.restore({first}, {second});
    EXPECT_EQ(other.undo_count(), 1u);
    EXPECT_EQ(other.redo_entry(0), recorded);

    // Every truncation of the record is refused and leaves the entry as it was.
    std::string const bytes = out.bytes().substr(0, out.bytes().size() / 2);
    for (std::size_t n = 0; n < bytes.size(); n += 7) {
        Core_btagstream cut(bytes.substr(0, n));
        Chd_history_entry kept = recorded;
        Core_status st;
        EXPECT_FALSE(kept.read(cut, st)) << n;
        EXPECT_EQ(st.code(), CHD_HISTORY_BAD_RECORD) << n;
        EXPECT_EQ(kept, recorded) << n;
    }
}

}  // namespace
}  // namespace change_test
