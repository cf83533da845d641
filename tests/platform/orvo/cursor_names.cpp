// Cursor forms, names, path lookup and the one-word handle.
#include <gtest/gtest.h>

#include "tree_fixture.h"

namespace {

// One lookup and the answers expected of its cursor. The kind says what the path names: 0 a net, 1
// a pin, 2 an instance. Only the pin rows expect an extended cursor.
struct Name_case {
    char const* path;
    long kind;
    bool extended;
    char const* leaf;
    char const* int_leaf;
};

TEST(CursorNames, InstancesNetsAndPinsIncludingGeneratedNames) {
    // No internal names are set in this design, so int_leaf equals leaf in each row. The next test
    // covers the case where they differ.
    Name_case const cases[] = {
        {"/I$5", 2, false, "I$5", "I$5"},   {"/I1/N$3", 0, false, "N$3", "N$3"},
        {"/U1/P$3", 1, true, "P$3", "P$3"}, {"/I$5/I$2/U9/A", 1, true, "A", "A"},
        {"/I1/G1/Y", 1, true, "Y", "Y"},
    };
    Tree_design d;
    for (Name_case const& c : cases) {
        SCOPED_TRACE(c.path);
        Orvo_design_cursor dc = d.at(c.path, c.kind);
        ASSERT_FALSE(dc.is_null());
        EXPECT_EQ(dc.is_extended(), c.extended);
        EXPECT_EQ(path_of(dc), c.path);
        EXPECT_EQ(leaf_of(dc), c.leaf);
        Core_sbuf b;
        dc.int_leafname(b);
        EXPECT_EQ(b.rstr().to_string(), c.int_leaf);
    }
}

TEST(CursorNames, InternalNamesShowInIntLeafnameAndInternalPaths) {
    Tree_design d;
    d.top->find_inst("U1")->set_int_name("I$77");
    Orvo_design_cursor pin = d.at("/U1/P$3", 1);
    // The parent of a pin is the instance it sits on, not the level around that instance.
    Orvo_design_cursor u1 = pin.parent();
    ASSERT_TRUE(u1.is_compact());
    EXPECT_EQ(leaf_of(u1), "U1");
    Core_sbuf b;
    u1.int_leafname(b);
    EXPECT_EQ(b.rstr().to_string(), "I$77");
    // With true, the path is built from internal names: /U1/P$3 becomes /I$77/P$3, and P$3 stays
    // because the pin was given no internal name. The buffer still held I$77 from the call before,
    // so pathname replaces the content and does not append.
    pin.pathname(b, true);
    EXPECT_EQ(b.rstr().to_string(), "/I$77/P$3");
    EXPECT_FALSE(u1.is_hier_inst());
    EXPECT_EQ(pin.pin_list(), u1.pin_list());
    EXPECT_EQ(pin.pin_index(), 1);
    // The pin's number differs from its instance's; both are non-zero.
    EXPECT_NE(pin.current_object_dwid(), 0);
    EXPECT_NE(pin.current_object_dwid(), u1.current_object_dwid());
    // A pin has no object of its own here. It shares its instance's object and is told apart by
    // its index and its number.
    EXPECT_EQ(pin.current_object(), u1.current_object());
}

// A well-formed path that names nothing is an ordinary answer, not an error. The status stays ok,
// so callers have to test the cursor for null. The same holds when the name exists but is of
// another kind, and for the root path asked as a net or a pin.
TEST(CursorNames, HierRefNotFoundGivesNullWithoutError) {
    Tree_design d;
    struct Miss {
        char const* path;
        long kind;
    } const misses[] = {
        {"/I9", 2}, {"/I1/NOPE", 0}, {"/U1/Z", 1}, {"/N$1", 2},    // a net asked as an instance
        {"/I1", 0}, {"/", 0},        {"/", 1},     {"/L1/G1", 2},  // below a leaf
    };
    for (Miss const& m : misses) {
        SCOPED_TRACE(m.path);
        Core_status st;
        EXPECT_TRUE(d.vpt->hier_ref(m.path, st, Orvo_design_cursor::NULL_DC, m.kind).is_null());
        EXPECT_TRUE(st.ok());
    }
}

// Errors are kept for input that cannot be a request at all: an empty path, an empty step, a
// trailing slash, or a kind outside 0 to 2. A path without a leading slash is refused here because
// the start cursor is null.
TEST(CursorNames, HierRefRejectsMalformedInputWithCodes) {
    Tree_design d;
    struct Bad {
        char const* path;
        long kind;
        uint32_t code;
    } const bads[] = {
        {"", 2, ORVO_BAD_PATH},     {"I1", 2, ORVO_BAD_PATH},      {"/I1//G1", 2, ORVO_BAD_PATH},
        {"/I1/", 2, ORVO_BAD_PATH}, {"/I1", 3, ORVO_BAD_ARGUMENT}, {"/I1", -1, ORVO_BAD_ARGUMENT},
    };
    for (Bad const& b : bads) {
        SCOPED_TRACE(b.path);
        Core_status st;
        EXPECT_TRUE(d.vpt->hier_ref(b.path, st, Orvo_design_cursor::NULL_DC, b.kind).is_null());
        EXPECT_EQ(st.code(), b.code);
    }
}

TEST(CursorNames, HierRefFromAStartCursor) {
    Tree_design d;
    Orvo_design_cursor i1 = d.at("/I1");
    Core_status st;
    // With a start cursor the path is relative and has no leading slash: I$2/U9 from /I1 gives the
    // same cursor as the full path /I1/I$2/U9.
    EXPECT_EQ(d.vpt->hier_ref("I$2/U9", st, i1, 2), d.at("/I1/I$2/U9"));
    EXPECT_EQ(d.vpt->hier_ref("N$3", st, i1, 0), d.at("/I1/N$3", 0));
    EXPECT_TRUE(st.ok());
    // A start cursor that was rebuilt away is refused.
    d.vpt->object_change_list().add_root();
    d.vpt->revalidate(st, false);
    d.vpt->object_change_list().clear(true);
    d.vpt->hier_ref("I$2", st, i1, 2);
    EXPECT_EQ(st.code(), ORVO_STALE_CURSOR);
}

// Release moves the cursor into a one-word handle and leaves the source null. Building a cursor
// from the handle takes it out again, and that works once: a second try gives a null cursor. A
// null cursor releases to a null pointer, and a null pointer gives back a null cursor.
TEST(CursorNames, HandleGivesTheCursorBackOnce) {
    Tree_design d;
    Orvo_design_cursor pin = d.at("/I1/G1/B", 1);
    Orvo_design_cursor copy = pin;
    void* h = copy.release();
    EXPECT_TRUE(copy.is_null());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Orvo_design_cursor::peek(h), pin);  // peeking leaves it parked
    Orvo_design_cursor back(h);
    EXPECT_EQ(back, pin);
    EXPECT_TRUE(back.is_extended());
    EXPECT_TRUE(Orvo_design_cursor(h).is_null());  // taken already
    EXPECT_TRUE(Orvo_design_cursor(static_cast<void*>(nullptr)).is_null());
    EXPECT_EQ(Orvo_design_cursor().release(), nullptr);
}

// Here the design is destroyed while the handle is still parked. The cursor taken back is not null
// but is no longer valid, so a test for null alone does not show that a cursor can be used.
TEST(CursorNames, ParkedHandleKeepsItsPositionAliveAfterTheViewpointIsGone) {
    void* h = nullptr;
    {
        Tree_design d;
        Orvo_design_cursor c = d.at("/I1/G1");
        h = c.release();
    }
    Orvo_design_cursor back(h);
    EXPECT_FALSE(back.is_null());
    EXPECT_FALSE(back.is_valid());
    EXPECT_EQ(path_of(back), "");
    EXPECT_TRUE(back.parent().is_null());
}

TEST(CursorNames, NullAndStaleCursorsAnswerEmpty) {
    Tree_design d;
    Orvo_design_cursor stale = d.at("/I1/G1");
    d.vpt->object_change_list().add_root();
    Core_status st;
    d.vpt->revalidate(st, true);
    d.vpt->object_change_list().clear(true);
    // A null and a stale cursor give the same empty answers to these queries. Only the code from
    // descend tells which of the two it was.
    struct Case {
        Orvo_design_cursor cursor;
        uint32_t descend_code;
    } const cases[] = {{Orvo_design_cursor(), ORVO_NULL_CURSOR}, {stale, ORVO_STALE_CURSOR}};
    for (Case const& k : cases) {
        Orvo_design_cursor const& c = k.cursor;
        SCOPED_TRACE(k.descend_code);
        EXPECT_FALSE(c.is_valid());
        EXPECT_EQ(path_of(c), "");
        EXPECT_EQ(leaf_of(c), "");
        EXPECT_TRUE(c.parent().is_null());
        EXPECT_TRUE(c.current_object().null());
        EXPECT_EQ(c.current_object_dwid(), 0);
        EXPECT_TRUE(c.level_model().null());
        EXPECT_EQ(c.part_interface(), nullptr);
        EXPECT_EQ(c.pin_list(), nullptr);
        // The property list can be used without a null check even on these cursors, since it comes
        // back empty. The annotation list below is different and comes back null.
        EXPECT_EQ(c.prop_list()->count(), 0);
        EXPECT_EQ(c.locate_ba_prop_list(0), nullptr);
        Orvo_prop p{Orvo_prop_name("X")};
        EXPECT_FALSE(c.get_unevaluated_prop(p, false));
        EXPECT_FALSE(c.check_req_context());
        Core_status ds;
        EXPECT_TRUE(c.descend(ds, Orvo_naming::BUS_BEHAVIOR).is_null());
        EXPECT_EQ(ds.code(), k.descend_code);
    }
    // A stale cursor also reports that it is to be invalid, while a null one does not, because it
    // has no position to lose.
    EXPECT_TRUE(stale.to_be_invalid());
    EXPECT_FALSE(Orvo_design_cursor().to_be_invalid());
}

TEST(CursorNames, PartInterfaceAndRequirementContext) {
    Tree_design d;
    Orvo_design_cursor i1 = d.at("/I1");
    ASSERT_NE(i1.part_interface(), nullptr);
    EXPECT_EQ(i1.part_interface()->part(), d.alu_p);
    EXPECT_EQ(d.at("/I$5").part_interface(), nullptr);
    EXPECT_TRUE(i1.current_object()->type()->is_derived_from(Orvo_inst_by_ref__Pelk_type_rep));
    EXPECT_FALSE(
        d.at("/I$5").current_object()->type()->is_derived_from(Orvo_inst_by_ref__Pelk_type_rep));
    EXPECT_FALSE(i1.check_req_context());
    // The flag is set on the instance after i1 was fetched, and the same cursor sees it, so the
    // answer is read from the object at each call.
    d.top->find_inst("I1")->set_check_context(true);
    EXPECT_TRUE(i1.check_req_context());
}

TEST(CursorList, HolesSqueezeAndAppendByIndex) {
    Tree_design d;
    Orvo_design_cursor_blist list(10, nullptr);
    Orvo_design_cursor a = d.at("/I1"), b = d.at("/U1"), c = d.at("/N$1", 0);
    list.append(a);
    // With one entry in the list, index 1 is one past the end and the list grows to two.
    list[list.count()] = b;  // indexing one past the end appends
    list.append(c);
    EXPECT_EQ(list.count(), 3);
    EXPECT_EQ(list.index_of(b), 1);
    // Removing leaves a null entry so that the other indexes keep their meaning: c stays at 2
    // until squeeze closes the gap and moves it to 1. Squeeze returns the new count, 2 of the
    // former 3.
    EXPECT_TRUE(list.remove(b));
    EXPECT_EQ(list.count(), 3);  // a hole until squeezed
    EXPECT_TRUE(list[1].is_null());
    EXPECT_FALSE(list.remove(7));
    EXPECT_TRUE(list[42].is_null());  // out of range: a scratch entry
    EXPECT_EQ(list.count(), 3);
    EXPECT_EQ(list.squeeze(), 2);
    EXPECT_EQ(list[1], c);
    // The copy has entries of its own, so clearing the original leaves its two in place.
    Orvo_design_cursor_blist copy = list;
    list.clear(true);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.squeeze(), 0);
    EXPECT_EQ(copy.count(), 2);
    Orvo_design_cursor_blist const& cl = copy;
    // On a const list, an index out of range gives the shared null cursor.
    EXPECT_EQ(cl[-1], Orvo_design_cursor::NULL_DC);
}

}  // namespace
