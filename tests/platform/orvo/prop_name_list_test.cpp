// Interned property names, property lists with fixed flags, the scanner and
// the stream form of lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chd/orvo/orvo_prop.h"

namespace {

// Lists property names in scan order, which the tests below use to check that edits and stream
// reads keep the order. Names come from one process-wide table, so the tests compare its count
// before and after and do not expect absolute numbers. Each PropList test starts from a new list
// holding A, B and C; properties and fixed flags are kept apart in it, and both take part in
// copying, comparison and streaming.
std::vector<std::string> names_of(Orvo_prop_list const& list) {
    std::vector<std::string> out;
    Orvo_property_scnr scan(list);
    while (Orvo_prop const* p = scan.next()) out.push_back(p->get_prop_name().str());
    return out;
}

TEST(PropName, InterningGivesOneNamePerText) {
    Orvo_prop_name_table& table = Orvo_prop_name_table::global();
    // With false the table only looks: an unknown text gives a null name and is not added, as
    // contains confirms. This needs a text that nothing else in the process interns.
    EXPECT_TRUE(table.get_name("never_seen_x", false).null());
    EXPECT_FALSE(table.contains("never_seen_x"));
    long const before = table.count();

    Orvo_prop_name a = table.get_name("COMP", true);
    // The text is assembled at run time, so its address differs from that of the literal. Equality
    // with a must come from the table.
    Orvo_prop_name b = Orvo_prop_name::get_name(std::string("CO") + "MP", true);
    Orvo_prop_name c("COMP");
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == c);
    EXPECT_EQ(a.str(), b.str());  // one interned text
    EXPECT_TRUE(table.get_name("COMP", false) == a);
    EXPECT_TRUE(a != Orvo_prop_name("comp"));  // exact texts
    // The new texts are "COMP" and "comp", so the count grows by at most two. It grows by less if
    // another test interned one of them earlier.
    EXPECT_LE(table.count(), before + 2);
    long const after = table.count();
    Orvo_prop_name again("COMP");  // interning a known text adds nothing
    EXPECT_EQ(table.count(), after);
    EXPECT_TRUE(again == a);
}

TEST(PropName, NullAndEmptyAreNoName) {
    for (Orvo_prop_name n :
         {Orvo_prop_name(), Orvo_prop_name(""), Orvo_prop_name(static_cast<char const*>(nullptr)),
          Orvo_prop_name::get_name(Core_rstr(), true)}) {
        EXPECT_TRUE(n.null());
        EXPECT_TRUE(n.text().is_null());
        // A null name still gives a readable empty string and not a null pointer, although its
        // text() is null.
        EXPECT_STREQ(n.str(), "");
        EXPECT_TRUE(n == Orvo_prop_name());
    }
}

TEST(PropName, ATextHoldingNulIsNoName) {
    // It would read as the shorter name before the NUL.
    Orvo_prop_name n(std::string("A\0B", 3));
    EXPECT_TRUE(n.null());
    EXPECT_NE(n, Orvo_prop_name("A"));
    Orvo_prop_list list;
    // The refusal follows from the null name: a list takes only named properties.
    EXPECT_FALSE(list.set_orvo_prop(Orvo_prop::make_int(n, 1)));
    EXPECT_TRUE(list.empty());
}

TEST(PropName, HostileTextsAreOrdinaryNames) {
    Orvo_prop_name n("%s%n%1 \"x\"");
    // The format directives and quotes must come back character for character, so the text may not
    // pass through a formatter on the way.
    EXPECT_STREQ(n.str(), "%s%n%1 \"x\"");
}

class PropList : public ::testing::Test {
  protected:
    void SetUp() override {
        list.set_orvo_prop(Orvo_prop::make_str("A", "1"));
        list.set_orvo_prop(Orvo_prop::make_int("B", 2));
        list.set_orvo_prop(Orvo_prop::make_real("C", 3.5));
    }
    Orvo_prop_list list;
};

TEST_F(PropList, SetAddsOnceAndReplacesInPlace) {
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"A", "B", "C"}));
    // Replacing also answers true, so the result does not tell an added property from a replaced
    // one. B changes from integer to string and keeps its place.
    EXPECT_TRUE(list.set_orvo_prop(Orvo_prop::make_str("B", "two")));
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(list.find("B")->prop_type(), ORVO_PROP_STRING);
    EXPECT_FALSE(list.set_orvo_prop(Orvo_prop()));  // a property needs a name
    EXPECT_EQ(list.count(), 3);
}

TEST_F(PropList, DeleteKeepsWhatItRemovedWhenAsked) {
    Orvo_prop_list removed;
    EXPECT_TRUE(list.delete_prop("B", &removed));
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"A", "C"}));
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.find("B")->get_int_value(), 2);
    EXPECT_FALSE(list.delete_prop("B", nullptr));
    EXPECT_FALSE(list.delete_prop(Orvo_prop_name(), nullptr));
    // The source and the destination are the same list, so the property has to be taken out before
    // it is appended: {A, C} becomes {C} and then {C, A}.
    EXPECT_TRUE(list.delete_prop("A", &list));  // into itself: comes back at the end
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"C", "A"}));
}

TEST_F(PropList, ChangeTouchesOnlyExistingProperties) {
    Orvo_prop_list old_values;
    // The previous value goes to old_values before it is overwritten. The kind may change too,
    // here from the string "1" to the integer 10.
    EXPECT_TRUE(list.change_prop(Orvo_prop::make_int("A", 10), &old_values));
    EXPECT_EQ(list.find("A")->get_int_value(), 10);
    EXPECT_STREQ(old_values.find("A")->get_str_value().str(), "1");
    EXPECT_FALSE(list.change_prop(Orvo_prop::make_int("Z", 1), &old_values));
    EXPECT_FALSE(list.contains("Z"));
    // The failed change of Z recorded nothing; the one entry is the old A.
    EXPECT_EQ(old_values.count(), 1);
}

TEST_F(PropList, GetFillsTheValueAndKeepsTheAskedName) {
    Orvo_prop asked("C");
    ASSERT_TRUE(list.get_orvo_prop(asked, nullptr));
    EXPECT_EQ(asked.prop_type(), ORVO_PROP_REAL);
    EXPECT_EQ(asked.get_real_value(), 3.5);
    EXPECT_STREQ(asked.get_prop_name().str(), "C");

    Orvo_prop missing = Orvo_prop::make_str("Q", "untouched");
    // On a miss the caller's property keeps its own value, so a default can be put there before
    // asking.
    EXPECT_FALSE(list.get_orvo_prop(missing, nullptr));
    EXPECT_STREQ(missing.get_str_value().str(), "untouched");

    Orvo_prop_list fallback;
    fallback.set_orvo_prop(Orvo_prop::make_int("Q", 7));
    EXPECT_TRUE(list.get_orvo_prop(missing, &fallback));
    EXPECT_EQ(missing.get_int_value(), 7);
    Orvo_prop b("B");
    fallback.set_orvo_prop(Orvo_prop::make_int("B", 99));
    EXPECT_TRUE(list.get_orvo_prop(b, &fallback));
    EXPECT_EQ(b.get_int_value(), 2);  // the list itself first
}

TEST_F(PropList, FixedFlagsArePerNameAndIndependentOfValues) {
    EXPECT_FALSE(list.fixed("A"));
    list.set_fixed("A", true);
    list.set_fixed("GHOST", true);  // no such property: still a flag
    list.set_fixed("A", true);
    EXPECT_TRUE(list.fixed("A"));
    EXPECT_TRUE(list.fixed("GHOST"));
    EXPECT_FALSE(list.fixed("B"));
    EXPECT_FALSE(list.fixed(Orvo_prop_name()));
    // Two names, A and GHOST: setting the flag of A twice does not store it twice.
    EXPECT_EQ(list.fixed_names().size(), 2u);

    list.delete_prop("A", nullptr);  // the flag stays with the name
    EXPECT_TRUE(list.fixed("A"));
    list.set_orvo_prop(Orvo_prop::make_str("A", "back"));
    EXPECT_TRUE(list.fixed("A"));
    EXPECT_TRUE(
        list.change_prop(Orvo_prop::make_str("A", "edited"), nullptr));  // not enforced here
    list.set_fixed("A", false);
    EXPECT_FALSE(list.fixed("A"));
}

TEST_F(PropList, CopiesAreDeep) {
    list.set_fixed("B", true);
    Orvo_prop_list copy = list;
    EXPECT_TRUE(copy == list);
    list.change_prop(Orvo_prop::make_str("A", "changed"), nullptr);
    // The flag is changed in the source as well, since a copy sharing the flag names would lose B
    // here.
    list.set_fixed("B", false);
    list.delete_prop("C", nullptr);
    EXPECT_STREQ(copy.find("A")->get_str_value().str(), "1");
    EXPECT_TRUE(copy.fixed("B"));
    EXPECT_TRUE(copy.contains("C"));
    EXPECT_TRUE(copy != list);
}

TEST_F(PropList, ScannerWalksInOrderAndSurvivesEdits) {
    Orvo_property_scnr scan(list);
    EXPECT_EQ(scan.curr(), nullptr);
    ASSERT_NE(scan.next(), nullptr);
    EXPECT_STREQ(scan.curr()->get_prop_name().str(), "A");
    // The scanner remembers a position number, not a property. A was position 0, so the next step
    // looks at position 1, but after both deletions only C is left, at position 0.
    list.delete_prop("A", nullptr);
    list.delete_prop("B", nullptr);
    Orvo_prop const* p = scan.next();  // position 1 of what is left: nothing
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(scan.next(), nullptr);
    list.set_orvo_prop(Orvo_prop::make_int("E", 1));  // after the end: not visited
    list.set_orvo_prop(Orvo_prop::make_int("F", 2));
    // Reaching the end is remembered. With C, E and F in the list position 1 exists again, yet the
    // scan stays finished until reset.
    EXPECT_EQ(scan.next(), nullptr);
    EXPECT_EQ(scan.curr(), nullptr);
    scan.reset();
    ASSERT_NE(scan.next(), nullptr);
    EXPECT_STREQ(scan.curr()->get_prop_name().str(), "C");
    EXPECT_STREQ(scan.next()->get_prop_name().str(), "E");
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"C", "E", "F"}));

    // The cast picks the pointer constructor. A null list scans like an empty one.
    Orvo_property_scnr none(static_cast<Orvo_prop_list const*>(nullptr));
    EXPECT_EQ(none.next(), nullptr);
    EXPECT_EQ(none.curr(), nullptr);
}

TEST_F(PropList, StreamRoundTripKeepsOrderValuesAndFlags) {
    list.set_orvo_prop(Orvo_prop::make_extended("D", "<deleted>", ORVO_PROP_DELETED));
    list.set_orvo_prop(Orvo_prop::make_null("E"));
    list.set_fixed("B", true);
    // A flag without a property must be written too, so the flags cannot be stored merely as a
    // mark on each property.
    list.set_fixed("NOPROP", true);
    Core_btagstream out;
    list.write(out);
    out << 12345L;  // whatever follows stays readable
    Core_btagstream in(out.bytes());
    Orvo_prop_list back;
    Core_status status;
    ASSERT_TRUE(back.read(in, status));
    EXPECT_TRUE(back == list);
    EXPECT_EQ(names_of(back), names_of(list));
    // The list has to consume exactly its own bytes; reading one value too many or too few would
    // spoil this number.
    long tail = 0;
    in >> tail;
    EXPECT_EQ(tail, 12345L);

    Orvo_prop_list empty;
    Core_btagstream e;
    empty.write(e);
    Core_btagstream ein(e.bytes());
    // Reading replaces and does not merge: back held five properties, A to E, and holds none after
    // the empty list is read.
    ASSERT_TRUE(back.read(ein, status));
    EXPECT_EQ(back.count(), 0);
}

TEST_F(PropList, DamagedStreamLeavesTheListUnchanged) {
    Core_btagstream out;
    list.write(out);
    std::string const good = out.bytes();
    Orvo_prop_list const before = list;
    // The cut stays below the full size, so each prefix is incomplete, starting with the empty
    // stream.
    for (std::size_t cut = 0; cut < good.size(); cut += 3) {
        Core_btagstream in(good.substr(0, cut));
        Core_status status;
        EXPECT_FALSE(list.read(in, status)) << cut;
        EXPECT_EQ(status.code(), ORVO_PROP_BAD_STREAM);
        // The order, values and flags must match the earlier copy, so a read may not fill the list
        // as it goes along and then fail.
        EXPECT_TRUE(list == before);
    }
    for (long count : {-1L, 1L << 40}) {  // hostile counts allocate nothing
        Core_btagstream hostile;
        // Nothing follows the count, so a reader that trusted it would reserve room for, or loop
        // over, records that do not exist.
        hostile << count;
        Core_btagstream in(hostile.bytes());
        Core_status status;
        EXPECT_FALSE(list.read(in, status));
        EXPECT_TRUE(list == before);
    }
}

}  // namespace
