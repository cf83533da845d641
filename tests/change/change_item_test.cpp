// Change records and the change queue: private copies of values, the dump, queue order.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "change_fixture.h"
#include "chd_test/std_capture.h"

namespace change_test {
namespace {

using Item_test = Change_test;

// Each pair goes through both comparison functions, which must give opposite answers. Null matches
// null and the empty string but not x, and letter case and length count, so x differs from X and
// ab from abc.
TEST(Chd_rstr_equal, NullReadsAsEmpty) {
    struct Case {
        char const* a;
        char const* b;
        bool equal;
    };
    Case const cases[] = {
        {nullptr, nullptr, true}, {nullptr, "", true}, {"", nullptr, true},  {"x", "x", true},
        {nullptr, "x", false},    {"x", "X", false},   {"ab", "abc", false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(chd_rstr_equal(c.a, c.b), c.equal)
            << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
        EXPECT_EQ(chd_rstr_not_equal(c.a, c.b), !c.equal);
    }
}

// Every value type code: what the item keeps privately and what its copy reads.
TEST_F(Item_test, CopiesEachValueTypeAsItsCodeSays) {
    // The copy's code can differ from the one the property was built with: the 0x800 row comes
    // back as 2. A null private_ marks the rows without text: integer, real, null and a property
    // with only a name.
    struct Case {
        Orvo_prop prop;
        int code_after;        // the copy's type code
        char const* private_;  // the item's private text, or null
    };
    Orvo_prop_name n("P");
    Case const cases[] = {
        {Orvo_prop::make_str(n, "text"), 2, "text"},
        {Orvo_prop::make_extended(n, "e100", 0x100), 0x100, "e100"},
        {Orvo_prop::make_extended(n, "e4000", 0x4000), 0x4000, "e4000"},
        {Orvo_prop::make_extended(n, "e2000", 0x2000), 0x2000, "e2000"},
        // Another string kind with a non-zero upper byte is kept as a plain string.
        {Orvo_prop::make_extended(n, "e800", 0x800), 2, "e800"},
        {Orvo_prop::make_int(n, 42), 4, nullptr},
        {Orvo_prop::make_real(n, 2.5), 5, nullptr},
        {Orvo_prop::make_null(n), 6, nullptr},
        {Orvo_prop(n), 0, nullptr},
    };
    Orvo_prop seven(n);
    // The second argument is the type code, so this property holds the integer 9 under code 7; the
    // checks on item7 after the loop read both back.
    seven.set_int_value(9, 7);
    Orvo_design_cursor dc = at("/U1");
    for (Case const& c : cases) {
        // The same property serves as old and new value, so one expected text per row covers both
        // sides.
        Chd_change_item item(dc, c.prop, c.prop, false, Chd_client::CHD_CHANGE_PROP, false, false,
                             0);
        SCOPED_TRACE(c.code_after);
        EXPECT_EQ(item.new_prop().prop_type(), c.code_after);
        // A row that keeps its code can be compared as a whole value. The 0x800 row changes to 2,
        // so only its text can be compared.
        if (c.code_after == c.prop.prop_type()) {
            EXPECT_TRUE(item.new_prop().same_value(c.prop));
        } else {
            EXPECT_EQ(item.new_prop().get_str_value().to_string(), c.private_);
        }
        EXPECT_EQ(item.new_prop().get_prop_name(), n);
        if (c.private_ == nullptr) {
            EXPECT_EQ(item.new_str_value(), nullptr);
            EXPECT_EQ(item.old_str_value(), nullptr);
        } else {
            ASSERT_NE(item.new_str_value(), nullptr);
            EXPECT_STREQ(item.new_str_value(), c.private_);
            EXPECT_STREQ(item.old_str_value(), c.private_);
            // This compares addresses, not text: the item holds two separate buffers even though
            // both values came from one property.
            EXPECT_NE(item.new_str_value(), item.old_str_value());
        }
    }
    Chd_change_item item7(dc, seven, seven, false, Chd_client::CHD_CHANGE_PROP, false, false, 0);
    EXPECT_EQ(item7.new_prop().prop_type(), 7);
    EXPECT_EQ(item7.new_prop().get_int_value(), 9);
}

TEST_F(Item_test, StringValuesSurviveTheCallersProperty) {
    auto caller = std::make_unique<Orvo_prop>(Orvo_prop::make_str("LABEL", "before"));
    Chd_change_item item(at("/U1"), *caller, *caller, true, Chd_client::CHD_ADD_PROP, true, true,
                         2);
    // The caller's property is first changed and then destroyed. The new value is read after the
    // change and the old one after the destruction, so neither may depend on the caller's object.
    caller->set_str_value("after", false);
    EXPECT_EQ(item.new_prop().get_str_value().to_string(), "before");
    caller.reset();
    EXPECT_EQ(item.old_prop().get_str_value().to_string(), "before");
    EXPECT_STREQ(item.new_str_value(), "before");

    Chd_change_item copy(item);
    // The target starts with a null cursor, false flags and manager 0, the opposite of what item
    // holds, so the checks in the loop pass only if assignment carried each setting over.
    Chd_change_item assigned(Orvo_design_cursor(), Orvo_prop(), Orvo_prop(), false,
                             Chd_client::CHD_ADD_PROP, false, false, 0);
    assigned = item;
    for (Chd_change_item const* c : {&copy, &assigned}) {
        EXPECT_STREQ(c->new_str_value(), "before");
        EXPECT_NE(c->new_str_value(), item.new_str_value());  // own buffers: both free safely
        EXPECT_TRUE(c->point());
        EXPECT_TRUE(c->conn_change());
        EXPECT_TRUE(c->prim_exception());
        EXPECT_EQ(c->ba_mgr_id(), 2);
        EXPECT_EQ(c->design_cursor(), item.design_cursor());
        EXPECT_FALSE(c->to_be_invalid());
    }
}

TEST_F(Item_test, DumpWritesSevenLines) {
    Orvo_design_cursor dc = at("/U1");
    Chd_change_item item(dc, Orvo_prop("LABEL"), Orvo_prop::make_str("LABEL", "new text"), true,
                         Chd_client::CHD_ADD_PROP, false, false, 3);
    // The label point appears twice: first for the flag passed before the change kind, then for
    // the first flag after it. Here they are true and false, giving 1 and 0; the second item below
    // swaps them. The old value is empty because that property has only a name.
    std::string expected = "DWID: " + std::to_string(dc.current_object_dwid()) +
                           "\n"
                           "    prop_name: LABEL\n"
                           "    old_val: \n"
                           "    new_val: new text\n"
                           "    point: 1\n"
                           "    point: 0\n"
                           "    ba_mgr_id: 3\n";
    EXPECT_EQ(capture_of(Std_capture::OUT, [&] { item.dump(); }), expected);

    // A property without a name and a null cursor dump as empty texts and zero.
    Chd_change_item bare(Orvo_design_cursor(), Orvo_prop(), Orvo_prop::make_int("N", -7), false,
                         Chd_client::CHD_ADD_PROP, true, false, 0);
    // The name line follows the old property: the new one is called N, yet the line stays empty.
    // The integer -7 is still written as text.
    EXPECT_EQ(capture_of(Std_capture::OUT, [&] { bare.dump(); }),
              "DWID: 0\n    prop_name: \n    old_val: \n    new_val: -7\n    point: 0\n"
              "    point: 1\n    ba_mgr_id: 0\n");
}

TEST_F(Item_test, QueueKeepsOrderAndDumpsItemsBackToBack) {
    Chd_change_list list;
    EXPECT_EQ(list.ba_mgr_id(), 0);
    EXPECT_FALSE(list.prim_or_param());
    EXPECT_FALSE(list.clear_ba());
    // An index outside the queue gives null instead of failing; with two items queued, 2 and -1
    // are checked the same way below.
    EXPECT_EQ(list.item(0), nullptr);

    Orvo_prop first = Orvo_prop::make_str("A", "1");
    Orvo_prop second = Orvo_prop::make_str("B", "2");
    list.append_change(at("/U1"), first, first, false, Chd_client::CHD_ADD_PROP, false, false, 0);
    list.append_change(at("/U2"), second, second, false, Chd_client::CHD_CHANGE_PROP, false, false,
                       1);
    ASSERT_EQ(list.nitems(), 2);
    EXPECT_EQ(list.item(0)->new_prop().get_prop_name(), Orvo_prop_name("A"));
    EXPECT_EQ(list.item(1)->new_prop().get_prop_name(), Orvo_prop_name("B"));
    EXPECT_EQ(list.item(2), nullptr);
    EXPECT_EQ(list.item(-1), nullptr);
    EXPECT_FALSE(list.copied());

    // Each item is captured alone first, so the comparison shows that the queue's dump adds no
    // header or separator of its own.
    std::string one = capture_of(Std_capture::OUT, [&] { list.item(0)->dump(); });
    std::string two = capture_of(Std_capture::OUT, [&] { list.item(1)->dump(); });
    EXPECT_EQ(capture_of(Std_capture::OUT, [&] { list.dump(); }), one + two);

    // Copies of a queue hold items of their own with the same settings.
    list.set_ba_mgr_id(4);
    // These settings move away from the defaults checked at the top, so a copy that merely kept
    // its initial values would fail below.
    list.set_clear_ba(true);
    list.set_prim_or_param(true);
    list.set_copied(true);
    Chd_change_list copy(list);
    Chd_change_list assigned;
    assigned = list;
    for (Chd_change_list const* c : {&copy, &assigned}) {
        EXPECT_EQ(c->nitems(), 2);
        // Different item addresses with equal properties show that copying duplicates the items,
        // for construction and assignment alike.
        EXPECT_NE(c->item(0), list.item(0));
        EXPECT_EQ(c->item(1)->new_prop(), list.item(1)->new_prop());
        EXPECT_EQ(c->ba_mgr_id(), 4);
        EXPECT_TRUE(c->clear_ba());
        EXPECT_TRUE(c->prim_or_param());
        EXPECT_TRUE(c->copied());
    }
}

}  // namespace
}  // namespace change_test
