/*
 * Checks the message catalogues that turn status codes into readable text. A catalogue is found by
 * package and name, pushed on a Core_strrgy_stk, and used by format() to fill a message's
 * arguments into its text; a built-in core catalogue answers even with an empty stack, and a code
 * found in neither prints as hex with its arguments. The current package is set by a static call
 * and so is shared by all stacks, which is why the tests set it before they push and put it back
 * after changing it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "chd/core/core.h"

namespace {

// A stack with the library catalogue pushed, independent of the global one.
class Strrgy : public ::testing::Test {
  protected:
    // Runs before each test. The package has to be set first, as push looks the name up in the
    // current package. The stack therefore starts at depth 1 in each test of this fixture.
    void SetUp() override {
        Core_strrgy_file::set_pkg("vantor");
        Core_status st;
        stack.push("cd", st);
        ASSERT_FALSE(st.holds_error());
    }
    // Formats a status holding just this one message; true asks for the top message without the
    // chain.
    std::string text(uint32_t code) {
        Core_status st;
        st.push(code);
        return stack.format(st, true).std_string();
    }
    std::string text(uint32_t code, Core_ref_status_arg a) {
        Core_status st;
        st.push(code, a);
        return stack.format(st, true).std_string();
    }
    // Arguments convert to Core_ref_status_arg on the way in, so tests can pass text and longs
    // alike.
    std::string text(uint32_t code, Core_ref_status_arg a, Core_ref_status_arg b) {
        Core_status st;
        st.push(code, a, b);
        return stack.format(st, true).std_string();
    }
    // Declared before the stack, so it is built first and destroyed last.
    Core_fault_scope faults;
    Core_strrgy_stk stack;
};

// A row of the table below, which has to be kept in step with the catalogue: a code added there
// needs a row here, or the count check fails.
struct Code_case {
    uint32_t code;
    int nargs;  // arguments that the text shows, in order
};

// Every code of the library catalogue, with the arguments it shows.
Code_case const LIBRARY_CODES[] = {
    {0x792F0001, 1}, {0x792F0002, 1}, {0x792F0003, 0}, {0x792F0004, 0}, {0x792F0005, 0},
    {0x792F0007, 1}, {0x792F0008, 1}, {0x792F0009, 0}, {0x792F000A, 0}, {0x792F000B, 1},
    {0x792F000C, 1}, {0x792F000D, 1}, {0x792F000E, 1}, {0x792F000F, 1}, {0x792F0010, 1},
    {0x792F0011, 2}, {0x792F0012, 2}, {0x792F0013, 1}, {0x792F0014, 1}, {0x792F0015, 1},
    {0x792F0016, 1}, {0x792F0017, 1}, {0x792F0018, 1}, {0x792F001A, 2}, {0x792F001B, 2},
    {0x792F001C, 1}, {0x792F001D, 0}, {0x792F001E, 0}, {0x792F001F, 0}, {0x792F0021, 1},
    {0x792F0022, 0}, {0x792F0024, 2}, {0x792F0081, 2}, {0x792F0082, 0}, {0x792F0083, 0},
    {0x792F0084, 0}, {0x792F0085, 1}, {0x792F0086, 1}, {0x792F0087, 1}, {0x792F0088, 0},
    {0x792F0089, 0}, {0x792F008B, 0}, {0x792F008C, 0}, {0x792F008D, 1}, {0x792F008E, 0},
    {0x792F008F, 0}, {0x792F0090, 0}, {0x792F0091, 1},
    {0x792F0098, 0}, {0x792F0099, 0}, {0x792F009A, 1}, {0x792F009B, 0},
    // The process link.
    {0x792F00A0, 2}, {0x792F00A1, 2}, {0x792F00A2, 2}, {0x792F00A3, 2}, {0x792F00A4, 1},
    {0x792F00A5, 2}, {0x792F00A6, 1}, {0x792F00B0, 2}, {0x792F00B1, 0}, {0x792F00B2, 1},
    {0x792F00C0, 2}, {0x792F00C1, 2}, {0x792F00C2, 1}, {0x792F00C3, 2}, {0x792F00C4, 2},
    // The Python module.
    {0x792F00E0, 2}, {0x792F00E1, 2}, {0x792F00E2, 1}, {0x792F00E3, 2}, {0x792F00E4, 1},
    {0x792F00E5, 1}, {0x792F00E6, 2}, {0x792F00E7, 1},
    // The history, undo and redo.
    {0x792F0100, 0}, {0x792F0101, 0}, {0x792F0102, 2}, {0x792F0103, 2}, {0x792F0104, 0},
    {0x792F0105, 1},
    // The trace.
    {0x792F0110, 2}, {0x792F0111, 2}, {0x792F0112, 1}, {0x792F0113, 1},
    // The passive id refused on a changed model.
    {0x792F0120, 1},
    // Back annotation across a model update.
    {0x792F0130, 1},
    // The process link's back-annotation managers.
    {0x792F0140, 2},
    // The journal a save writes.
    {0x792F0180, 1}, {0x792F0181, 2}, {0x792F0182, 1}, {0x792F0183, 1},
};

TEST_F(Strrgy, EveryLibraryCodeHasATextShowingItsArgumentsInOrder) {
    Core_strrgy const* cd = stack.top();
    ASSERT_NE(cd, nullptr);
    // Equal counts work together with the lookup of each row: as long as no row is repeated, the
    // catalogue holds no code that the table lacks.
    EXPECT_EQ(cd->count(), static_cast<long>(std::size(LIBRARY_CODES)));
    for (Code_case const& c : LIBRARY_CODES) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        ASSERT_NE(cd->lookup(c.code), nullptr);
        // Each code gets two arguments, even if its text shows fewer. Surplus ones must vanish
        // without a trace: 0x792F0003 shows none, so neither marker may turn up.
        std::string out = text(c.code, "ARGONE", "ARGTWO");
        EXPECT_EQ(out.find("Message 0x"), std::string::npos);  // not the fallback
        EXPECT_EQ(out.find('%'), std::string::npos);           // no placeholder left
        // Presence is what gets tested, not position, since a text may show its second argument
        // first, as 0x792F0011 does.
        std::size_t first = out.find("ARGONE");
        std::size_t second = out.find("ARGTWO");
        if (c.nargs == 0) {
            EXPECT_EQ(first, std::string::npos);
        } else {
            EXPECT_NE(first, std::string::npos);
        }
        // With nargs 1 the first marker must appear and the second must not, so a text that uses
        // the wrong argument is caught.
        if (c.nargs == 2) {
            ASSERT_NE(second, std::string::npos);
        } else {
            EXPECT_EQ(second, std::string::npos);
        }
    }
}

TEST_F(Strrgy, BuiltInTablesHaveUniqueCodesAndNonEmptyTexts) {
    // Neither table is taken from the fixture's stack: find() reaches a catalogue by package and
    // name without a push, and the core catalogue has its own accessor.
    Core_strrgy const* tables[] = {Core_strrgy_file::find("vantor", "cd"),
                                   &Core_strrgy_file::core_catalogue()};
    for (Core_strrgy const* t : tables) {
        ASSERT_NE(t, nullptr);
        SCOPED_TRACE(t->name());
        EXPECT_GT(t->count(), 0);
        std::set<uint32_t> codes;
        for (long i = 0; i < t->count(); ++i) {
            // insert() reports false for a code already in the set, so a repeated code fails here
            // and is printed in hex.
            EXPECT_TRUE(codes.insert(t->entry(i).code).second) << std::hex << t->entry(i).code;
            EXPECT_GT(std::strlen(t->entry(i).text), 10u);
            // Both sides are pointers, so lookup must return the very text of this entry; with a
            // repeated code it could give another entry's.
            EXPECT_EQ(t->lookup(t->entry(i).code), t->entry(i).text);
        }
    }
    // A wrong name and a wrong package each give null, so both parts of the key count.
    EXPECT_EQ(Core_strrgy_file::find("vantor", "nope"), nullptr);
    EXPECT_EQ(Core_strrgy_file::find("other", "cd"), nullptr);
}

TEST_F(Strrgy, TextsReadWellWithTheirArguments) {
    EXPECT_EQ(text(0x792F0081, "width", "router"),
              "Change of property \"width\" rejected by client \"router\"");
    EXPECT_EQ(text(0x792F0024, "value", "/TOP/I1"),
              "Property \"value\" is fixed on object \"/TOP/I1\" and cannot be changed");
    // A long fills the same kind of place as a text and is printed in decimal.
    EXPECT_EQ(text(0x792F000B, 3L),
              "The viewpoint has 3 changed object(s) pending; the operation was refused");
    // The arguments swap places: the object is passed first but named last, so the order of a push
    // follows the code's convention and not the sentence.
    EXPECT_EQ(text(0x792F0011, "/ba/file", "vpt"),
              "Viewpoint \"vpt\" refused to add back-annotation object \"/ba/file\"");
    EXPECT_EQ(text(0x792F001A, "prim", 1234L),
              "Client \"prim\" failed to verify the model update of primitive object 1234");
    EXPECT_EQ(text(0x792F001D, ""), "The operation failed");
    // A null argument does no harm where the text has no place for it.
    EXPECT_EQ(text(0x792F0003, static_cast<char const*>(nullptr)),
              "A client failed during post-notification of a property change");
}

TEST_F(Strrgy, HostileArgumentsArePrintedAsTheyStand) {
    // Inserted text must not be read again as a pattern: "%2%%" has to come out as the same four
    // characters. Both argument positions are tried, since the first is followed by more pattern
    // to fill and the second is not.
    char const* hostile[] = {"%s%s%s%n", "%1", "%2%%", "%[x]", "\"quoted\"\n", "%"};
    for (char const* h : hostile) {
        SCOPED_TRACE(h);
        EXPECT_EQ(text(0x792F0081, h, "c"),
                  std::string("Change of property \"") + h + "\" rejected by client \"c\"");
        EXPECT_EQ(text(0x792F0081, "p", h),
                  std::string("Change of property \"p\" rejected by client \"") + h + "\"");
    }
}

TEST_F(Strrgy, UnknownCodeFormatsAsCodeAndArguments) {
    EXPECT_EQ(text(0x12345678), "Message 0x12345678");
    // The fallback prints the code as eight upper-case hex digits, then the arguments in
    // parentheses, text quoted and longs bare. Without arguments the parentheses go as well, as in
    // the case above.
    EXPECT_EQ(text(0x792F00FF, "a%1", 5L), "Message 0x792F00FF (\"a%1\", 5)");
    // Code 0 means no error to a status, but format() still prints it.
    EXPECT_EQ(text(0x00000000, ""), "Message 0x00000000 (\"\")");
}

TEST_F(Strrgy, BuiltInCatalogueCoversStoreAndCoreCodesEvenWithAnEmptyStack) {
    Core_strrgy_stk empty;
    Core_status st;
    st.push(0x7B010314, "/lib/vpt");
    EXPECT_EQ(empty.format(st, true).std_string(), "The stored file \"/lib/vpt\" is damaged");
    // set() swaps the one message each time, so the status stays one deep. The same code has a
    // shorter wording when its argument is empty and a longer one with object and owner, so no
    // empty quotes are shown.
    st.set(0x7B010316, "");
    EXPECT_EQ(empty.format(st, true).std_string(), "The object is locked by another owner");
    st.set(0x7B010316, "/lib/vpt", "tool 2");
    EXPECT_EQ(empty.format(st, true).std_string(),
              "The object \"/lib/vpt\" is locked by another owner (\"tool 2\")");
    st.set(0x7C010101, 0L, "no top model");  // a long 0 is not empty
    EXPECT_EQ(empty.format(st, true).std_string(), "Design description, line 0: no top model");
    st.set(CORE_BAD_PATTERN, "[a", "why");
    EXPECT_EQ(empty.format(st, true).std_string(), "Pattern \"[a\" cannot be used: why");
    st.set(0x792F001D, "");  // library code without its catalogue: fallback
    EXPECT_EQ(empty.format(st, true).std_string(), "Message 0x792F001D (\"\")");
}

TEST_F(Strrgy, FormatOfAStatusGivesTopOnlyOrTheWholeChain) {
    Core_status st;
    // Nothing to format gives empty text and not the fallback for code 0.
    EXPECT_EQ(stack.format(st, true).std_string(), "");
    st.push(0x792F0085, "saver");
    st.push(0x792F001D, "");
    EXPECT_EQ(stack.format(st, true).std_string(), "The operation failed");
    // The chain runs from newest to oldest, one message per line, with no newline at the end.
    EXPECT_EQ(stack.format(st, false).std_string(),
              "The operation failed\nSave of the viewpoint rejected by client \"saver\"");
    // format() also takes a single message, here the older of the two, so a caller can walk the
    // chain by hand.
    EXPECT_EQ(stack.format(*st.below_top(), true).std_string(),
              "Save of the viewpoint rejected by client \"saver\"");
    Core_msgtxt t = stack.format(st, true);
    EXPECT_STREQ(t.text().str(), "The operation failed");
}

TEST_F(Strrgy, PushOfAnUnknownCatalogueFailsWithACode) {
    Core_status st;
    stack.push("nope", st);
    // The failure is reported through the status, with the name asked for and the package searched
    // as arguments.
    EXPECT_EQ(st.code(), CORE_CATALOGUE_NOT_FOUND);
    EXPECT_EQ(st.arg_text(0, 0), "nope");
    EXPECT_EQ(st.arg_text(0, 1), "vantor");
    // Still the one catalogue from SetUp: a failed push adds nothing.
    EXPECT_EQ(stack.depth(), 1);
    EXPECT_EQ(stack.format(st, true).std_string(),
              "Message catalogue \"nope\" was not found in package \"vantor\"");

    // The package is read at the time of the push, so changing it affects a stack that already
    // exists.
    Core_strrgy_file::set_pkg("other");
    Core_status st2;
    stack.push("cd", st2);  // "cd" exists only in package "vantor"
    EXPECT_EQ(st2.code(), CORE_CATALOGUE_NOT_FOUND);
    EXPECT_EQ(st2.arg_text(0, 1), "other");
    // The setting outlives this test, so it is put back for code that does not run SetUp.
    Core_strrgy_file::set_pkg("vantor");
}

TEST_F(Strrgy, FaultPointMakesPushFail) {
    // Arms the point for its first hit alone; the last argument false means that later hits pass.
    Core_fault::arm("core.strrgy_push", 1, 0x7A0100FF, false);
    Core_status st;
    stack.push("cd", st);
    EXPECT_EQ(st.code(), 0x7A0100FFu);
    EXPECT_EQ(stack.depth(), 1);
    Core_status st2;
    stack.push("cd", st2);  // fired once only
    EXPECT_FALSE(st2.holds_error());
    // Pushing a catalogue that is already on the stack is allowed and adds a second level.
    EXPECT_EQ(stack.depth(), 2);
}

TEST_F(Strrgy, PopReturnsTheCatalogueWhichStaysValid) {
    // Popping hands back the catalogue without destroying it, so the pointer may still be used
    // after the stack is empty.
    Core_strrgy* cd = stack.pop();
    ASSERT_NE(cd, nullptr);
    EXPECT_STREQ(cd->name(), "cd");
    EXPECT_STREQ(cd->package(), "vantor");
    EXPECT_EQ(stack.depth(), 0);
    EXPECT_EQ(stack.pop(), nullptr);
    // With the stack empty the library code has no text left and falls back to hex.
    EXPECT_EQ(text(0x792F001D, ""), "Message 0x792F001D (\"\")");
    EXPECT_NE(cd->lookup(0x792F001D), nullptr);  // still readable after the pop
}

TEST(Core_glb_strrgy_stk_ini, GlobalStackExistsAndServesTheLibrary) {
    // The stack must exist before any test asks for it; the check stops here, as the next line
    // would dereference a null pointer.
    ASSERT_NE(Core_glb_strrgy_stk_ini::top_p, nullptr);
    Core_strrgy_stk& stack = *Core_glb_strrgy_stk_ini::top_p;
    // Other code may have pushed on this shared stack, so the test compares with the depth it
    // found and pops its own push at the end.
    long depth = stack.depth();
    Core_strrgy_file::set_pkg("vantor");
    Core_status st;
    stack.push("cd", st);
    ASSERT_FALSE(st.holds_error());
    Core_status msg;
    msg.push(0x792F0090, "");
    EXPECT_EQ(stack.format(msg, true).std_string(), "Nothing is left to reload");
    stack.pop();
    EXPECT_EQ(stack.depth(), depth);
}

}  // namespace
