// Properties of design objects with back annotation laid over them, and the design link's
// annotation edits.
#include <functional>

#include <gtest/gtest.h>

#include "tree_fixture.h"

namespace {

Orvo_prop str_prop(char const* name, char const* value) {
    return Orvo_prop::make_str(Orvo_prop_name(name), value);
}

// Absence has a text of its own because a property can be present with an empty value, which reads
// as "".
std::string read(Orvo_design_cursor const& c, char const* name) {
    Orvo_prop p{Orvo_prop_name(name)};
    if (!c.get_unevaluated_prop(p, false))
        return "<absent>";
    Core_sbuf b;
    return p.value_text(b).to_string();
}

// The cursor and the property are taken by value so that callers can pass temporaries, while the
// link gets the address of a real cursor. A failed assertion here leaves only this helper; the
// calling test goes on.
void annotate(Orvo_design_cursor c, long m, Orvo_prop p) {
    Core_status st;
    c.link()->add_ba_prop(p, st, m, &c);
    ASSERT_TRUE(st.ok()) << std::hex << st.code();
}

TEST(CursorProps, OwnPropertiesWithFixedFlagsOnEachKindOfObject) {
    Tree_design d;
    d.top->find_inst("I1")->prop_list().set_orvo_prop(Orvo_prop::make_int("WIDTH", 4));
    d.top->find_inst("I1")->prop_list().set_fixed("WIDTH", true);
    d.top->find_net("CLK")->prop_list().set_orvo_prop(str_prop("FREQ", "100"));
    // Each pin of an instance has a list of its own. Index 1 is P$3, so CAP must show there and
    // stay absent on pin A.
    d.top->find_inst("U1")->pins().prop_list(1)->set_orvo_prop(str_prop("CAP", "2p"));
    d.top->prop_list().set_orvo_prop(str_prop("TITLE", "top"));

    EXPECT_EQ(read(d.at("/I1"), "WIDTH"), "4");
    EXPECT_TRUE(d.at("/I1").prop_list()->fixed("WIDTH"));
    EXPECT_FALSE(d.at("/I$5").prop_list()->fixed("WIDTH"));
    EXPECT_EQ(read(d.at("/CLK", 0), "FREQ"), "100");
    EXPECT_EQ(read(d.at("/U1/P$3", 1), "CAP"), "2p");
    EXPECT_EQ(read(d.at("/U1/A", 1), "CAP"), "<absent>");
    EXPECT_EQ(read(d.vpt->root_design_cursor(), "TITLE"), "top");
}

// A read lets the last manager that has an entry decide, then earlier managers, then the object
// itself. The test builds the layers up and takes them off again, so DELAY reads own, first,
// second, absent, first, own.
TEST(CursorProps, AnnotationsOverlayInManagerOrderAndDeletedTextHides) {
    Tree_design d;
    Orvo_design_cursor i1 = d.at("/I1");
    d.top->find_inst("I1")->prop_list().set_orvo_prop(str_prop("DELAY", "own"));
    EXPECT_EQ(read(i1, "DELAY"), "own");
    annotate(i1, 0, str_prop("DELAY", "first"));
    EXPECT_EQ(read(i1, "DELAY"), "first");
    annotate(i1, 1, str_prop("DELAY", "second"));
    EXPECT_EQ(read(i1, "DELAY"), "second");  // the later manager wins
    // This replaces the entry "second" in the same manager, and the result is absence, not a fall
    // back to "first". A deletion hides the layers below it, the earlier manager's value included.
    annotate(i1, 1, Orvo_prop::make_extended("DELAY", Orvo_prop::deleted_str, ORVO_PROP_DELETED));
    EXPECT_EQ(read(i1, "DELAY"), "<absent>");
    Core_status st;
    // Deleting an annotation takes the entry out, unlike adding a deletion entry. One call is
    // enough to uncover "first", since the deletion had replaced the earlier value and not joined
    // it.
    i1.link()->delete_ba_prop("DELAY", st, 1, &i1);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(read(i1, "DELAY"), "first");
    i1.link()->delete_ba_prop("DELAY", st, 0, &i1);
    EXPECT_EQ(read(i1, "DELAY"), "own");
    // The object's own list is never touched by annotation edits.
    EXPECT_EQ(d.top->find_inst("I1")->prop_list().count(), 1);
}

// Which annotations read as a deletion of the property and which as a value of their own.
TEST(CursorProps, DeletionAnnotationsHideTheOwnProperty) {
    Orvo_prop null_value = Orvo_prop::make_null("DELAY");
    // The first three forms hide the own value. The null value is still a value and reads as empty
    // text, and an extended kind other than the deleted one reads as its own text. The last row is
    // ordinary text to a read, however much it looks like a marker.
    struct Case {
        char const* what;
        Orvo_prop annotation;
        char const* reads;
    } const cases[] = {
        {"deleted kind", Orvo_prop::make_extended("DELAY", Orvo_prop::deleted_str, 0x4000),
         "<absent>"},
        {"deleted text as a string", str_prop("DELAY", Orvo_prop::deleted_str), "<absent>"},
        {"a name without a value", Orvo_prop("DELAY"), "<absent>"},
        {"the null value", null_value, ""},
        {"another extended kind", Orvo_prop::make_extended("DELAY", "late", 0x100), "late"},
        {"the library's annotation marker", str_prop("DELAY", "<annot_deleted>"),
         "<annot_deleted>"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh design, so an annotation left by one row cannot decide the result
        // of the next.
        Tree_design d;
        Orvo_design_cursor i1 = d.at("/I1");
        d.top->find_inst("I1")->prop_list().set_orvo_prop(str_prop("DELAY", "own"));
        annotate(i1, 0, c.annotation);
        EXPECT_EQ(read(i1, "DELAY"), c.reads);
        // A later manager's value shows over an earlier deletion.
        annotate(i1, 1, str_prop("DELAY", "later"));
        EXPECT_EQ(read(i1, "DELAY"), "later");
    }
}

TEST(CursorProps, AnnotationsAreKeyedByFullPathSoRepeatedModelsStayApart) {
    Tree_design d;
    // Both cursors lead to U2 of the same model, once below I1 and once below I$5. Keeping
    // annotations on the shared object would show them at both places, so the full path is the
    // key.
    Orvo_design_cursor a = d.at("/I1/U2");
    Orvo_design_cursor b = d.at("/I$5/U2");
    Orvo_design_cursor pin = d.at("/I$5/U2/P$3", 1);
    annotate(a, 0, str_prop("LOC", "a"));
    annotate(pin, 0, str_prop("LOC", "pin"));
    EXPECT_EQ(read(a, "LOC"), "a");
    EXPECT_EQ(read(b, "LOC"), "<absent>");
    EXPECT_EQ(read(pin, "LOC"), "pin");
    ASSERT_NE(a.locate_ba_prop_list(0), nullptr);
    // The pointers are equal: the cursor hands out the list inside the manager and not a copy.
    EXPECT_EQ(a.locate_ba_prop_list(0), d.ba0->prop_list("/I1/U2"));
    EXPECT_EQ(pin.locate_ba_prop_list(0), d.ba0->prop_list("/I$5/U2/P$3"));
    EXPECT_EQ(b.locate_ba_prop_list(0), nullptr);
    // A manager with nothing for this path and an index with no manager behind it both answer
    // null. Code that must tell them apart has to check the index itself.
    EXPECT_EQ(a.locate_ba_prop_list(1), nullptr);
    EXPECT_EQ(a.locate_ba_prop_list(2), nullptr);
    EXPECT_EQ(a.locate_ba_prop_list(-1), nullptr);
}

TEST(CursorProps, AnnotationEditFailuresAreCodedAndChangeNothing) {
    Tree_design d;
    Core_status st;
    Orvo_design_cursor i1 = d.at("/I1");
    Orvo_design_cursor u1 = d.at("/U1");
    // The link stands for the position /I1. The third case passes a cursor at /U1, which is
    // refused because link and cursor must agree on the position.
    Orvo_design_link* link = i1.link();
    Orvo_prop p = str_prop("X", "1");
    struct Case {
        char const* what;
        long m;
        Orvo_design_cursor* cursor;
        uint32_t code;
    } const cases[] = {
        {"index past the end", 2, &i1, ORVO_BAD_BA_INDEX},
        {"negative index", -1, &i1, ORVO_BAD_BA_INDEX},
        {"cursor of another position", 0, &u1, ORVO_BAD_ARGUMENT},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Core_status s;
        link->add_ba_prop(p, s, c.m, c.cursor);
        EXPECT_EQ(s.code(), c.code);
        Core_status s2;
        link->delete_ba_prop("X", s2, c.m, c.cursor);
        EXPECT_EQ(s2.code(), c.code);
    }
    // The index and the cursor are good here but nothing is annotated, which has a code of its
    // own. The path of the object comes back as the status argument.
    link->delete_ba_prop("X", st, 0, &i1);
    EXPECT_EQ(st.code(), ORVO_NO_ANNOTATION);
    EXPECT_EQ(st.arg_text(0, 1), "/I1");
    EXPECT_TRUE(d.ba0->ba_file_empty());
    EXPECT_FALSE(d.vpt->ba_changed(0));

    // A manager attached read-only refuses edits.
    Orvo_ba_mgr__Ref ro(new Orvo_ba_mgr("/ba/ro"));
    Core_status s3;
    // Index -1 puts the manager after the two already attached, so it is number 2 in the edit
    // below.
    d.vpt->add_ba(ro, s3, -1, Orvo_design_viewpoint::BA_READ_ONLY);
    link->add_ba_prop(p, s3, 2, &i1);
    EXPECT_EQ(s3.code(), ORVO_BA_READ_ONLY);
    EXPECT_TRUE(ro->ba_file_empty());

    // An edit through a position that was rebuilt away.
    Orvo_design_cursor stale = d.at("/I1/G1");
    d.vpt->object_change_list().add_root();
    Core_status s4;
    d.vpt->revalidate(s4, true);
    d.vpt->object_change_list().clear(true);
    stale.link()->add_ba_prop(p, s4, 0, &stale);
    EXPECT_EQ(s4.code(), ORVO_STALE_CURSOR);

    // An edit of a pin its instance lost (its model now has one pin): the position is still in
    // the tree, the pin is not, and nothing is written.
    Orvo_design_cursor gone_pin = d.at("/U1/P$3", 1);
    // The model's pins are rebuilt with A alone, and sync_pins carries that over to the instance.
    // P$3 was at index 1, which is now past the end, while the link stays valid. An edit through a
    // pin cursor therefore has to check the pin as well as the link.
    d.inv->pins().clear();
    d.inv->pins().add("A");
    dynamic_cast<Orvo_prim_inst&>(*d.top->find_inst("U1")).sync_pins();
    ASSERT_TRUE(gone_pin.link()->is_valid());
    for (bool deleting : {false, true}) {
        SCOPED_TRACE(deleting ? "delete" : "add");
        Core_status s5;
        if (deleting)
            gone_pin.link()->delete_ba_prop("X", s5, 0, &gone_pin);
        else
            gone_pin.link()->add_ba_prop(p, s5, 0, &gone_pin);
        EXPECT_EQ(s5.code(), ORVO_STALE_CURSOR);
    }
    // These two checks cover all the failures above: a refused edit neither leaves an entry nor
    // marks the manager as changed.
    EXPECT_TRUE(d.ba0->ba_file_empty());
    EXPECT_FALSE(d.vpt->ba_changed(0));
}

TEST(CursorProps, EditsMarkTheManagerChanged) {
    Tree_design d;
    EXPECT_FALSE(d.vpt->ba_changed(0));
    annotate(d.at("/CLK", 0), 0, str_prop("SLEW", "fast"));
    EXPECT_TRUE(d.vpt->ba_changed(0));
    EXPECT_FALSE(d.vpt->ba_changed(1));
    // An index with no manager answers false and does not fail.
    EXPECT_FALSE(d.vpt->ba_changed(5));
    EXPECT_FALSE(d.ba0->ba_file_empty());
}

// An edit that follows a lookup of the same object's list (as an edit's check and its install
// do) writes the list that holds the object's path at the time of the edit, whatever changed the
// manager in between; the lookup of a pin's list is not taken for its instance's.
TEST(CursorProps, AnEditAfterALookupWritesTheListThePathHasThen) {
    // The step in between runs after a read has looked up the list of /U1 and before the next edit
    // of it. Any list remembered from that read may by then be gone, replaced or belong to another
    // object.
    struct Case {
        char const* what;
        std::function<void(Tree_design&)> between;
    } const cases[] = {
        {"nothing", [](Tree_design&) {}},
        {"the list removed", [](Tree_design& d) { d.ba0->remove_prop_list("/U1"); }},
        {"the manager cleared", [](Tree_design& d) { d.ba0->clear(); }},
        {"the annotation deleted and its list dropped",
         [](Tree_design& d) {
             Orvo_design_cursor u1 = d.at("/U1");
             Core_status st;
             u1.link()->delete_ba_prop("DELAY", st, 0, &u1);
             ASSERT_TRUE(st.ok());
             ASSERT_EQ(d.ba0->prop_list("/U1"), nullptr);
         }},
        {"the list emptied, looked up and dropped",
         [](Tree_design& d) {
             // Removing through the manager leaves an empty list in place, which the read then
             // finds, and a second call drops it. Deleting through the link, as in the case above,
             // drops the list in one go.
             ASSERT_TRUE(d.ba0->remove_prop("/U1", Orvo_prop_name("DELAY")));
             EXPECT_EQ(read(d.at("/U1"), "DELAY"), "<absent>");
             ASSERT_TRUE(d.ba0->remove_empty_list("/U1"));
         }},
        {"the annotation set through the manager",
         [](Tree_design& d) { d.ba0->set_prop("/U1", str_prop("DELAY", "aside")); }},
        {"the pin's list looked up", [](Tree_design& d) {
             // This makes the pin's list the latest one looked up. The pin sits at the same
             // position as its instance, so the edit that follows must not take the position alone
             // as proof that it has the right list.
             EXPECT_EQ(read(d.at("/U1/P$3", 1), "CAP"), "2p");
         }}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Tree_design d;
        Orvo_design_cursor u1 = d.at("/U1");
        // The pin gets an annotation first so that it has a list of its own. If the later edit
        // went to the wrong list, DELAY would turn up there.
        annotate(d.at("/U1/P$3", 1), 0, str_prop("CAP", "2p"));
        annotate(u1, 0, str_prop("DELAY", "old"));
        EXPECT_EQ(read(u1, "DELAY"), "old");
        c.between(d);
        annotate(u1, 0, str_prop("DELAY", "new"));
        EXPECT_EQ(read(u1, "DELAY"), "new");
        // The manager is asked by path as well, because a read through the cursor could agree with
        // a list that the manager no longer holds.
        Orvo_prop const* kept = d.ba0->find_prop("/U1", Orvo_prop_name("DELAY"));
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->get_str_value().to_string(), "new");
        EXPECT_EQ(d.ba0->find_prop("/U1/P$3", Orvo_prop_name("DELAY")), nullptr);
        EXPECT_TRUE(d.vpt->ba_changed(0));
    }
}

}  // namespace
