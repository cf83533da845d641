/*
 * Checks how Core_status stacks messages, with index 0 as the newest and older ones behind it
 * through earlier() or a higher index. The tests push, set, pop, copy and move statuses, then read
 * codes and arguments back, mostly through the helper codes(), which flattens a status into a
 * vector. An error is judged by the code on top, whatever lies below. The memory test counts
 * blocks on the global heap, so it compares with a number taken at its start.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chd/core/core.h"

namespace {

// The codes of a status from the top down.
std::vector<uint32_t> codes(Core_status const& st) {
    // Follows earlier() from top() until null, so the newest code comes first and an empty status
    // gives an empty vector.
    std::vector<uint32_t> out;
    for (Core_status_msg const* m = st.top(); m; m = m->earlier()) {
        out.push_back(m->code());
    }
    return out;
}

TEST(Core_status, EmptyStatusHoldsNoErrorAndHasNoMessages) {
    Core_status st;
    EXPECT_FALSE(st.holds_error());
    EXPECT_EQ(st.code(), 0u);
    EXPECT_EQ(st.count(), 0);
    EXPECT_EQ(st.top(), nullptr);
    EXPECT_EQ(st.below_top(), nullptr);
    EXPECT_EQ(st.message(0), nullptr);
    // An index past the last message reads as code 0 and empty text, so callers may ask without
    // checking count() first.
    EXPECT_EQ(st.code(3), 0u);
    EXPECT_EQ(st.arg_text(0, 0), "");
    st.pop();  // harmless on an empty status
    EXPECT_EQ(st.count(), 0);
}

TEST(Core_status, OnlyMessagesTakeMemory) {
    Core_heap* heap = Core_heap::global_heap();
    long const before = heap->live_blocks();
    {
        Core_status a;
        Core_status b(a);
        Core_status c;
        c = a;
        Core_status d(std::move(b));
        // Pushing an empty status, popping an empty one and marking one that has no top must all
        // get by without a block.
        a.push(Core_status());
        a.pop();
        a.set_no_chain();
        a.reset();
        EXPECT_EQ(heap->live_blocks(), before);
    }
    Core_status st;
    st.push(1, "one");
    st.push(2, "two");
    // Two messages, each with a text argument, add exactly two blocks, so the argument text takes
    // no further block on this heap.
    EXPECT_EQ(heap->live_blocks(), before + 2);
    st.pop();
    EXPECT_EQ(heap->live_blocks(), before + 1);
    st.reset();
    EXPECT_EQ(heap->live_blocks(), before);
}

TEST(Core_status, PushKeepsNewestOnTopWithArgumentsCopied) {
    Core_status st;
    std::string name = "alpha";
    st.push(0x792F0001, name.c_str());
    st.push(0x792F0024, Core_rstr("prop"), "/TOP/I1");
    st.push(0x792F000B, 7L);
    name = "changed";  // the status owns its copy

    EXPECT_TRUE(st.holds_error());
    EXPECT_EQ(st.count(), 3);
    EXPECT_EQ(codes(st), (std::vector<uint32_t>{0x792F000B, 0x792F0024, 0x792F0001}));
    EXPECT_EQ(st.nargs(0), 1);
    EXPECT_TRUE(st.message(0)->arg(0).is_long());
    EXPECT_EQ(st.arg_long(0, 0), 7);
    // A long can be read as text too, printed in decimal.
    EXPECT_EQ(st.arg_text(0, 0), "7");
    EXPECT_EQ(st.nargs(1), 2);
    EXPECT_EQ(st.arg_text(1, 0), "prop");
    EXPECT_EQ(st.arg_text(1, 1), "/TOP/I1");
    EXPECT_EQ(st.arg_text(2, 0), "alpha");
    // Message 2 has one argument; asking for number 5 gives an argument of kind NONE and no
    // failure.
    EXPECT_EQ(st.message(2)->arg(5).kind(), Core_ref_status_arg::NONE);
}

TEST(Core_status, NullTextArgumentReadsEmptyButStaysNull) {
    Core_status st;
    st.push(1, static_cast<char const*>(nullptr));
    st.push(2, "");
    EXPECT_EQ(st.arg_text(0, 0), "");
    EXPECT_EQ(st.arg_text(1, 0), "");
    // The later push is at index 0, so this is the empty text and index 1 is the null one.
    EXPECT_FALSE(st.message(0)->arg(0).text_is_null());
    EXPECT_TRUE(st.message(1)->arg(0).text_is_null());
}

TEST(Core_status, SetReplacesTopAndPopRemovesIt) {
    Core_status st;
    st.push(1, "a");
    st.push(2, "b");
    // Replaces code 2 with 3 and leaves 1 below it, so the depth stays at two.
    st.set(3, "P");
    EXPECT_EQ(codes(st), (std::vector<uint32_t>{3, 1}));
    EXPECT_EQ(st.arg_text(0, 0), "P");
    st.pop();
    EXPECT_EQ(codes(st), (std::vector<uint32_t>{1}));
    st.pop();
    EXPECT_FALSE(st.holds_error());

    Core_status empty;
    empty.set(9, "x");  // nothing to replace: it becomes the only message
    EXPECT_EQ(codes(empty), (std::vector<uint32_t>{9}));
}

TEST(Core_status, PushOfStatusPutsAllItsMessagesOnTopInOrder) {
    Core_status st;
    st.push(1, "");
    st.push(2, "");
    Core_status other;
    other.push(10, "oldest");
    other.push(11, "");
    other.push(12, "newest");

    st.push(other);
    // The order inside the pushed status is kept: 12 was its newest and ends on top, with the old
    // 2 and 1 beneath.
    EXPECT_EQ(codes(st), (std::vector<uint32_t>{12, 11, 10, 2, 1}));
    EXPECT_EQ(st.arg_text(0, 0), "newest");
    EXPECT_EQ(st.arg_text(2, 0), "oldest");
    EXPECT_EQ(st.count(), 5);
    EXPECT_EQ(codes(other), (std::vector<uint32_t>{12, 11, 10}));  // source unchanged

    st.push(Core_status());  // an empty status adds nothing
    EXPECT_EQ(st.count(), 5);

    // Source and target are the same list, so the push must work from the five messages present at
    // the start; following the growing list would not end at 5 + 5 = 10.
    st.push(st);  // onto itself: a copy of every message
    EXPECT_EQ(st.count(), 10);
    EXPECT_EQ(codes(st), (std::vector<uint32_t>{12, 11, 10, 2, 1, 12, 11, 10, 2, 1}));
}

TEST(Core_status, CopiesAreDeepAndIndependent) {
    Core_status st;
    st.push(1, "one");
    st.push(2, "two", 3L);
    Core_status copy(st);
    Core_status assigned;
    // Gives the target a message of its own, which the assignment has to drop.
    assigned.push(99, "");
    assigned = st;
    // Changing the source after both copies shows that they share no message with it.
    st.set(5, "five");
    st.push(6, "");

    EXPECT_EQ(codes(copy), (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(codes(assigned), (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(copy.arg_text(0, 0), "two");
    EXPECT_EQ(copy.arg_long(0, 1), 3);

    Core_status moved(std::move(copy));
    EXPECT_EQ(codes(moved), (std::vector<uint32_t>{2, 1}));
    // The reference names the same object, so an assignment that freed the old messages before
    // copying would lose them.
    Core_status const& same = assigned;
    assigned = same;  // self-assignment keeps everything
    EXPECT_EQ(assigned.count(), 2);
}

TEST(Core_status, ResetClearsEverything) {
    Core_status st;
    for (long i = 0; i < 1000; ++i) {
        // Codes run from 1 to 1000, so 500 is found and 5000 is not; the argument stays one behind
        // its code.
        st.push(static_cast<uint32_t>(i + 1), i);
    }
    EXPECT_EQ(st.count(), 1000);
    EXPECT_TRUE(st.contains(500));
    EXPECT_FALSE(st.contains(5000));
    st.reset();
    EXPECT_EQ(st.count(), 0);
    EXPECT_FALSE(st.holds_error());
}

TEST(Core_status, ZeroCodeOnTopIsNoErrorEvenWithEarlierMessages) {
    Core_status st;
    st.push(0x792F001D, "");
    st.push(0, "");
    EXPECT_FALSE(st.holds_error());
    EXPECT_EQ(st.count(), 2);
}

TEST(Core_status, BelowTopAndTheNoChainMark) {
    Core_status st;
    st.push(1, "");
    EXPECT_EQ(st.below_top(), nullptr);  // one message: nothing below
    st.push(2, "");
    st.push(3, "");
    ASSERT_NE(st.below_top(), nullptr);
    EXPECT_EQ(st.below_top()->code(), 2u);
    EXPECT_EQ(st.below_top()->earlier()->code(), 1u);
    EXPECT_FALSE(st.top()->no_chain());

    // The mark on the top message hides what is below it from below_top(), but removes nothing.
    st.set_no_chain();
    EXPECT_TRUE(st.top()->no_chain());
    EXPECT_EQ(st.below_top(), nullptr);

    Core_status copy(st);  // the mark travels with copies and pushes
    EXPECT_EQ(copy.below_top(), nullptr);
    Core_status outer;
    outer.push(st);
    EXPECT_TRUE(outer.top()->no_chain());

    st.set_no_chain(false);
    // Message 2 shows again once the mark is cleared.
    EXPECT_EQ(st.below_top()->code(), 2u);
}

TEST(Core_status, IntegerArgumentsOfEveryWidthAreLongs) {
    Core_status st;
    // A plain 0 is also a null pointer constant, so the overloads must take it as an integer
    // without ambiguity. Index 3 below is this first push, index 0 the last.
    st.push(1, 0);
    st.push(2, 42u);
    st.push(3, static_cast<unsigned long>(9));
    st.push(4, -5LL);
    EXPECT_EQ(st.arg_long(3, 0), 0);
    EXPECT_EQ(st.arg_long(2, 0), 42);
    EXPECT_EQ(st.arg_long(1, 0), 9);
    EXPECT_EQ(st.arg_long(0, 0), -5);
}

}  // namespace
