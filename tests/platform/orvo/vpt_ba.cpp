// Back-annotation managers attached to a viewpoint by index.
#include <gtest/gtest.h>

#include <functional>

#include "tree_fixture.h"

namespace {

// Walks the indexes from 0 up to the count, so the result shows both which managers are attached
// and in what order. The name is the last part of the path: "/ba/first" reads as "first".
std::vector<std::string> mgr_names(Orvo_design_viewpoint const& v) {
    std::vector<std::string> out;
    for (long i = 0; i < v.ba_mgr_count(); ++i) out.push_back(v.ba_mgr(i)->name().to_string());
    return out;
}

TEST(VptBa, AddAtAnIndexShiftsLaterManagersAndRemoveCloses) {
    Tree_design d;
    Orvo_ba_mgr__Ref c(new Orvo_ba_mgr("/ba/third"));
    Orvo_ba_mgr__Ref e(new Orvo_ba_mgr("/ba/fourth"));
    Core_status st;
    // The fixture attached "first" at 0 and "second" at 1, so an insert at 1 moves "second" to 2.
    // That makes the count 3, which is why index 3 in the next call is the end of the list.
    d.vpt->add_ba(c, st, 1, Orvo_design_viewpoint::BA_READ_ONLY);
    d.vpt->add_ba(e, st, 3, Orvo_design_viewpoint::BA_WRITE);  // n appends too
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(mgr_names(*d.vpt), (std::vector<std::string>{"first", "third", "second", "fourth"}));
    EXPECT_EQ(d.vpt->ba_write_flag(1), Orvo_design_viewpoint::BA_READ_ONLY);
    EXPECT_EQ(d.vpt->ba_write_flag(2), Orvo_design_viewpoint::BA_WRITE);
    EXPECT_EQ(d.vpt->ba_mgr_index(e), 3);
    d.vpt->remove_ba(c, st);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(mgr_names(*d.vpt), (std::vector<std::string>{"first", "second", "fourth"}));
    // The write flag moves together with its manager: index 1 was read-only while "third" stood
    // there, and now answers for "second".
    EXPECT_EQ(d.vpt->ba_write_flag(1), Orvo_design_viewpoint::BA_WRITE);
    EXPECT_EQ(d.vpt->ba_mgr_index(c), -1);
    // Three managers remain, at 0 to 2. An index beyond either end gives a null reference, so a
    // caller can probe without checking the count first.
    EXPECT_TRUE(d.vpt->ba_mgr(3).null());
    EXPECT_TRUE(d.vpt->ba_mgr(-1).null());
}

TEST(VptBa, RefusalsAreCodedAndChangeNothing) {
    Tree_design d;
    Orvo_ba_mgr__Ref other(new Orvo_ba_mgr("/ba/other"));
    // Each case pairs one refused operation with the code it must leave. With two managers
    // attached, -1 and 0 to 2 are accepted as insert positions, so 3 and -2 are the nearest values
    // outside the range.
    struct Case {
        char const* what;
        uint32_t code;
        std::function<void(Core_status&)> op;
    } const cases[] = {
        {"attach twice", ORVO_BA_ATTACHED,
         [&](Core_status& s) { d.vpt->add_ba(d.ba0, s, -1, Orvo_design_viewpoint::BA_WRITE); }},
        {"attach null", ORVO_NULL_MODEL,
         [&](Core_status& s) {
             // A null reference has its own code, kept apart from ORVO_BA_NOT_ATTACHED, which
             // answers for a real manager that this viewpoint does not hold.
             d.vpt->add_ba(Orvo_ba_mgr__Ref(), s, -1, Orvo_design_viewpoint::BA_WRITE);
         }},
        {"index past n", ORVO_BAD_BA_INDEX,
         [&](Core_status& s) { d.vpt->add_ba(other, s, 3, Orvo_design_viewpoint::BA_WRITE); }},
        {"index below -1", ORVO_BAD_BA_INDEX,
         [&](Core_status& s) { d.vpt->add_ba(other, s, -2, Orvo_design_viewpoint::BA_WRITE); }},
        {"remove unattached", ORVO_BA_NOT_ATTACHED,
         [&](Core_status& s) { d.vpt->remove_ba(other, s); }},
        {"remove null", ORVO_NULL_MODEL,
         [&](Core_status& s) { d.vpt->remove_ba(Orvo_ba_mgr__Ref(), s); }},
        {"clear unattached", ORVO_BA_NOT_ATTACHED,
         [&](Core_status& s) { d.vpt->clear_ba(other, s); }},
        {"clear by a bad index", ORVO_BAD_BA_INDEX,
         [&](Core_status& s) { d.vpt->clear_ba(7L, s); }},
    };
    // All cases share one design, so the list must still read "first", "second" after each refusal
    // for the next case to start from a known state.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Core_status s;
        c.op(s);
        EXPECT_EQ(s.code(), c.code);
        EXPECT_EQ(mgr_names(*d.vpt), (std::vector<std::string>{"first", "second"}));
    }
}

TEST(VptBa, ClearRemovesEveryAnnotationOfOneManager) {
    Tree_design d;
    d.ba0->set_prop("/I1", Orvo_prop::make_str("A", "1"));
    d.ba0->set_prop("/U1/P$3", Orvo_prop::make_str("B", "2"));
    d.ba1->set_prop("/I1", Orvo_prop::make_str("A", "3"));
    Core_status st;
    // A manager that was just attached and holds nothing does not count as changed; the attachment
    // alone must not mark it.
    d.vpt->add_ba(Orvo_ba_mgr__Ref(new Orvo_ba_mgr("/ba/fresh")), st, -1,
                  Orvo_design_viewpoint::BA_WRITE);
    EXPECT_FALSE(d.vpt->ba_changed(2));
    // The long argument picks the overload that clears by index; the other one takes the manager
    // itself.
    d.vpt->clear_ba(0L, st);
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(d.ba0->ba_file_empty());
    EXPECT_FALSE(d.ba1->ba_file_empty());
    EXPECT_TRUE(d.vpt->ba_changed(0));
    // The property starts with just a name, and the lookup fills in the value. Both managers
    // annotated A on /I1, so once the first is cleared the answer has to be the second one's "3".
    Orvo_prop p{Orvo_prop_name("A")};
    EXPECT_TRUE(d.at("/I1").get_unevaluated_prop(p, false));
    EXPECT_EQ(p.get_str_value().to_string(), "3");
}

TEST(VptBa, ReattachmentCountsAnnotationsWhoseObjectIsGone) {
    Tree_design d;
    // An instance, a net and a pin that exist, then a path that does not: three annotations attach
    // and one is detached.
    d.ba0->set_prop("/I1/G1", Orvo_prop::make_str("A", "1"));
    d.ba0->set_prop("/I1/N$3", Orvo_prop::make_str("A", "1"));
    d.ba0->set_prop("/U1/P$3", Orvo_prop::make_str("A", "1"));
    d.ba1->set_prop("/NOWHERE", Orvo_prop::make_str("A", "1"));
    Core_status st;
    d.vpt->attempt_ba_reattachment(st);
    EXPECT_EQ(st.code(), ORVO_DETACHED_BA);
    EXPECT_EQ(st.arg_text(0, 0), "1");
    EXPECT_EQ(d.vpt->detached_ba_count(), 1);
    // G1 leaves ALU: its annotation can no longer be attached.
    d.alu->remove_object("G1");
    // The removal changed the schematic, while the tree keeps its positions until it is rebuilt.
    // Marking the root and revalidating makes the lookup of /I1/G1 miss, which brings the count
    // from 1 to 2.
    d.vpt->object_change_list().add_root();
    Core_status rv;
    d.vpt->revalidate(rv, true);
    d.vpt->object_change_list().clear(true);
    Core_status st2;
    d.vpt->attempt_ba_reattachment(st2);
    EXPECT_EQ(st2.code(), ORVO_DETACHED_BA);
    EXPECT_EQ(st2.arg_text(0, 0), "2");
    EXPECT_EQ(d.vpt->detached_ba_count(), 2);
    // The annotation itself is kept: it attaches again when the object comes back, and with
    // every annotation attached nothing is reported.
    EXPECT_NE(d.ba0->prop_list("/I1/G1"), nullptr);
    d.ba1->remove_prop_list("/NOWHERE");
    d.ba0->remove_prop_list("/I1/G1");
    Core_status st3;
    d.vpt->attempt_ba_reattachment(st3);
    EXPECT_TRUE(st3.ok()) << std::hex << st3.code();
    EXPECT_EQ(d.vpt->detached_ba_count(), 0);
}

// The count of detached annotations, found again on every call: with a fault point armed (one
// that never fires here) nothing found earlier is reused.
long detached_found_afresh(Orvo_design_viewpoint& vpt) {
    Core_fault_scope faults;
    Core_fault::arm("orvo.revalidate", 1000000, 1, false);
    Core_status st;
    // The status is dropped on purpose, since it carries ORVO_DETACHED_BA whenever something is
    // detached; the count is what callers compare.
    vpt.attempt_ba_reattachment(st);
    return vpt.detached_ba_count();
}

// Unlike the helper above, this arms nothing, so the viewpoint is free to reuse its last answer.
// The status goes back to the caller, who checks the code as well.
long detached_now(Orvo_design_viewpoint& vpt, Core_status& st) {
    vpt.attempt_ba_reattachment(st);
    return vpt.detached_ba_count();
}

void rebuild_whole_tree(Tree_design& d) {
    // The root has to be in the change list before revalidate, which works from that list, and the
    // list is cleared once the rebuild is done.
    d.vpt->object_change_list().add_root();
    Core_status rv;
    d.vpt->revalidate(rv, true);
    d.vpt->object_change_list().clear(true);
}

// Reattachment answers from what it found last while nothing it reads has changed; every way
// the design or the annotations can change in between is seen by the next call.
TEST(VptBa, ReattachmentSeesEveryChangeOfWhatItReads) {
    struct Case {
        char const* what;
        std::function<void(Tree_design&)> change;
        long detached;  // after the change; /NEW and /U1/Q are detached before it
    } const cases[] = {
        {"nothing changed", [](Tree_design&) {}, 2},
        {"a value replaced in an annotation",
         [](Tree_design& d) { d.ba0->set_prop("/NEW", Orvo_prop::make_str("A", "2")); }, 2},
        {"an annotation list filled through its pointer",
         [](Tree_design& d) {
             // The list belongs to the manager but is filled behind its back, without set_prop, so
             // the change must be noticed through the list itself. /GONE joins /NEW and /U1/Q,
             // giving 3.
             d.ba0->create_prop_list("/GONE")->set_orvo_prop(Orvo_prop::make_str("A", "1"));
         },
         3},
        {"an annotation list emptied through its pointer",
         [](Tree_design& d) { d.ba0->prop_list("/NEW")->clear(); }, 1},
        {"an annotation deleted through its list",
         [](Tree_design& d) { d.ba0->prop_list("/NEW")->delete_prop(Orvo_prop_name("A"), nullptr); },
         1},
        {"an annotation list assigned an empty one",
         [](Tree_design& d) { *d.ba0->prop_list("/NEW") = Orvo_prop_list(); }, 1},
        {"an annotation list moved away",
         [](Tree_design& d) { Orvo_prop_list taken(std::move(*d.ba0->prop_list("/NEW"))); }, 1},
        {"an empty list given properties by assignment",
         [](Tree_design& d) {
             // The target list starts empty and an empty list counts for nothing, so it is the
             // assignment that raises the count to 3.
             Orvo_prop_list full;
             full.set_orvo_prop(Orvo_prop::make_str("A", "1"));
             *d.ba0->create_prop_list("/GONE") = full;
         },
         3},
        {"an annotation list removed", [](Tree_design& d) { d.ba0->remove_prop_list("/NEW"); }, 1},
        {"a manager cleared", [](Tree_design& d) { d.ba0->clear(); }, 1},
        {"a manager attached",
         [](Tree_design& d) {
             Orvo_ba_mgr__Ref more(new Orvo_ba_mgr("/ba/more"));
             // Annotated before it is attached, so the attachment is the one change the viewpoint
             // can notice.
             more->set_prop("/ELSEWHERE", Orvo_prop::make_str("A", "1"));
             Core_status st;
             d.vpt->add_ba(more, st, -1, Orvo_design_viewpoint::BA_WRITE);
         },
         3},
        {"a manager detached",
         [](Tree_design& d) {
             Core_status st;
             // The second manager takes /U1/Q away with it and leaves /NEW as the one detached
             // annotation.
             d.vpt->remove_ba(d.ba1, st);
         },
         1},
        {"a pin added to an instance",
         [](Tree_design& d) { d.top->find_inst("U1")->pins().add("Q"); }, 1},
        {"an instance's pins replaced",
         [](Tree_design& d) { d.top->find_inst("U1")->pins() = Orvo_pin_list(); }, 3},
        {"a net added and the tree rebuilt",
         [](Tree_design& d) {
             Core_status st;
             // A net of this name gives /NEW an object to attach to, once the rebuilt tree
             // contains it.
             d.top->add_net("NEW", st);
             rebuild_whole_tree(d);
         },
         1},
        {"an instance removed and the tree rebuilt",
         [](Tree_design& d) {
             d.alu->remove_object("G1");
             rebuild_whole_tree(d);
         },
         3},
        {"another top model",
         [](Tree_design& d) { d.vpt->set_top_model(Orvo_valid_model__Ref(d.alu.get())); }, 4},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A new design for each case keeps one change from leaking into the next.
        Tree_design d;
        // Two of these four attach, /I1/G1 and /U1/P$3. Replacing the pins of U1 loses P$3 as
        // well, giving 3; with ALU as top there is neither I1 nor U1, so all 4 are detached.
        d.ba0->set_prop("/I1/G1", Orvo_prop::make_str("A", "1"));
        d.ba0->set_prop("/NEW", Orvo_prop::make_str("A", "1"));
        d.ba1->set_prop("/U1/P$3", Orvo_prop::make_str("A", "1"));
        d.ba1->set_prop("/U1/Q", Orvo_prop::make_str("A", "1"));
        Core_status first;
        // This first call leaves an answer that could be reused. Without it the call after the
        // change would have nothing old to fall back on, and the case would prove nothing.
        ASSERT_EQ(detached_now(*d.vpt, first), 2);
        c.change(d);
        Core_status st;
        EXPECT_EQ(detached_now(*d.vpt, st), c.detached);
        if (c.detached > 0) {
            EXPECT_EQ(st.code(), ORVO_DETACHED_BA);
            EXPECT_EQ(st.arg_text(0, 0), std::to_string(c.detached));
        } else {
            EXPECT_TRUE(st.ok()) << std::hex << st.code();
        }
        // Checks the expected number against a full walk too, so a wrong figure in the table is
        // not mistaken for a stale answer.
        EXPECT_EQ(detached_found_afresh(*d.vpt), c.detached);
        // And again with nothing changed in between: the same answer.
        Core_status again;
        EXPECT_EQ(detached_now(*d.vpt, again), c.detached);
        EXPECT_EQ(again.code(), st.code());
    }
}

// A fault point of the walk still fires when the answer could have been reused.
TEST(VptBa, ReattachmentBuildsItsScannersWhenAFaultIsArmed) {
    Tree_design d;
    d.ba0->set_prop("/NEW", Orvo_prop::make_str("A", "1"));
    Core_status first;
    ASSERT_EQ(detached_now(*d.vpt, first), 1);
    Core_fault_scope faults;
    // One scanner is built for each manager and the fixture has two, so the second call of the
    // point is the scan of the second manager. Two calls counted below show that the walk really
    // ran.
    Core_fault::arm("orvo.ba_scnr", 2, 0x7C01FFFF, false);
    Core_status st;
    d.vpt->attempt_ba_reattachment(st);
    EXPECT_EQ(st.code(), 0x7C01FFFFu);
    EXPECT_EQ(Core_fault::calls("orvo.ba_scnr"), 2);
    EXPECT_EQ(d.vpt->detached_ba_count(), 1);
}

}  // namespace
