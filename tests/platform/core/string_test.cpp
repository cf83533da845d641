/*
 * Checks the string types of the core library: Core_rstr as a view that tells null from empty, the
 * Core_sutil functions that build new text on a given heap, and the owners Core_sstr, Core_tstr,
 * Core_string and Core_sbuf. The tests use a private Core_cheap where block counts matter, so that
 * ownership can be proved by live_blocks() and qel_heap_of(). Several cases feed an object its own
 * text, which works only if the old storage outlives the copying.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "chd/core/core.h"

namespace {

TEST(Core_rstr, NullReadsAsEmptyButStaysDistinguishable) {
    Core_rstr null_text;
    Core_rstr from_null(static_cast<char const*>(nullptr));
    Core_rstr empty("");
    // EXPECT_EQ compares the addresses here, so null text must point at this one shared empty
    // array.
    EXPECT_EQ(null_text.str(), Core_rstr::EMPTY_CHAR_VEC);
    EXPECT_EQ(from_null.str(), Core_rstr::EMPTY_CHAR_VEC);
    EXPECT_TRUE(null_text.is_null());
    EXPECT_TRUE(from_null.is_null());
    EXPECT_FALSE(empty.is_null());
    EXPECT_EQ(null_text.length(), 0u);
    // Both have length 0, yet equality keeps null and empty apart.
    EXPECT_NE(null_text, empty);
    EXPECT_EQ(null_text, from_null);
    EXPECT_EQ(Core_rstr("abc"), Core_rstr(std::string("abc")));
    EXPECT_EQ(Core_rstr("abc")[7], '\0');  // out of range reads NUL

    std::ostringstream os;
    os << Core_rstr("a%sb") << '|' << null_text << '|';
    EXPECT_EQ(os.str(), "a%sb||");
}

TEST(Core_sutil, CompareTable) {
    struct Case {
        Core_rstr a;
        Core_rstr b;
        bool fold;
        // Expected sign of the result. A null sorts before an empty text, a prefix before the
        // longer text, and byte 0xff after 'a', which calls for comparing bytes as unsigned.
        int sign;
    } const cases[] = {
        {"abc", "abc", false, 0},
        {"abc", "abd", false, -1},
        {"abd", "abc", false, 1},
        {"ab", "abc", false, -1},
        {"ABC", "abc", false, -1},
        {"ABC", "abc", true, 0},
        {"a/B", "A/b", true, 0},
        {"", "", false, 0},
        {Core_rstr(), Core_rstr(), false, 0},
        {Core_rstr(), "", false, -1},
        {"", Core_rstr(), true, 1},
        {"\xff", "a", false, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.a << "\" vs \"" << c.b << '"');
        int r = Core_sutil::compare(c.a, c.b, c.fold);
        // Turns the result into -1, 0 or 1, as its size carries no promise: 25 and 1 both count as
        // greater.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
}

TEST(Core_sutil, CopySubCatAreBoundsSafe) {
    Core_cheap heap("strings");
    EXPECT_EQ(Core_sutil::copy(&heap, Core_rstr()), nullptr);
    char* c = Core_sutil::copy(&heap, "path");
    EXPECT_STREQ(c, "path");
    EXPECT_EQ(qel_heap_of(c), &heap);

    struct Case {
        long from;
        // Clipped to what is left: from 4 with length 10 gives "ef". A negative start counts as 0
        // without shortening the length, so -5 with 2 gives "ab"; a negative length gives empty
        // text.
        long length;
        char const* want;
    } const subs[] = {
        {0, 3, "abc"}, {2, 2, "cd"}, {4, 10, "ef"}, {6, 1, ""},  {60, 3, ""},
        {-5, 2, "ab"}, {1, -1, ""},  {0, 0, ""},    {5, 1, "f"},
    };
    for (auto const& s : subs) {
        SCOPED_TRACE(testing::Message() << s.from << "," << s.length);
        char* r = Core_sutil::sub(&heap, "abcdef", s.from, s.length);
        // An empty piece is still a real block, unlike the copy of a null text above.
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, s.want);
    }
    EXPECT_STREQ(Core_sutil::sub(&heap, Core_rstr(), 0, 4), "");
    EXPECT_STREQ(Core_sutil::cat(&heap, "ab", "cd"), "abcd");
    EXPECT_STREQ(Core_sutil::cat(&heap, Core_rstr(), "cd"), "cd");
    // No heap is named, so clearing the local heap cannot free this block; it is released by
    // qel_delete.
    char* own = Core_sutil::cat(nullptr, "x", Core_rstr());
    EXPECT_STREQ(own, "x");
    qel_delete(own);
    // Frees at once the pieces that the loop and the calls above left behind.
    heap.clear();
    EXPECT_EQ(heap.live_blocks(), 0);
}

TEST(Core_sstr, CopyOwnsItsTextOnItsHeap) {
    Core_cheap heap("sstr");
    std::string source = "leaf";
    Core_sstr s;
    EXPECT_TRUE(s.is_null());
    EXPECT_STREQ(s.str(), "");
    s.copy(&heap, source);
    source = "gone";
    EXPECT_STREQ(s.str(), "leaf");
    EXPECT_EQ(s.length(), 4u);
    EXPECT_EQ(qel_heap_of(s.str()), &heap);

    Core_sstr copy(s);
    EXPECT_STREQ(copy.str(), "leaf");
    EXPECT_NE(copy.str(), s.str());
    // The new text must be taken before the old block goes, since the argument points into that
    // block.
    s.copy(s.rstr());  // from its own text
    EXPECT_STREQ(s.str(), "leaf");
    s.copy(&heap, Core_rstr());
    EXPECT_TRUE(s.is_null());
    EXPECT_TRUE(s.rstr().is_null());
    Core_sstr empty(&heap, "");
    EXPECT_FALSE(empty.is_null());

    Core_sstr moved(std::move(copy));
    EXPECT_STREQ(moved.str(), "leaf");
    // A moved-from string is null and may be assigned again.
    EXPECT_TRUE(copy.is_null());
    copy = moved;
    EXPECT_STREQ(copy.str(), "leaf");
}

TEST(Core_tstr, TakesOverAndFreesSutilBlocks) {
    Core_cheap heap("tstr");
    {
        Core_tstr t(Core_sutil::sub(&heap, "abcdef", 2, 3));
        EXPECT_STREQ(t.str(), "cde");
        EXPECT_EQ(heap.live_blocks(), 1);
        // The block changes owner without a copy, so it is freed once, when the scope ends.
        Core_tstr moved(std::move(t));
        EXPECT_TRUE(t.is_null());
        EXPECT_EQ(moved.rstr(), Core_rstr("cde"));
    }
    EXPECT_EQ(heap.live_blocks(), 0);
    Core_tstr none;
    EXPECT_TRUE(none.rstr().is_null());
}

TEST(Core_string, AppendsAndViews) {
    Core_string s("ab");
    s += Core_rstr("cd");
    s += 'e';
    s += Core_rstr();
    EXPECT_STREQ(s.str(), "abcde");
    EXPECT_EQ(s.rstr().length(), 5u);
    s.clear();
    // Clearing leaves an empty text, not a null one.
    EXPECT_FALSE(s.rstr().is_null());
    EXPECT_EQ(s.length(), 0u);
}

TEST(Core_sbuf, StaysLocalUpTo256AndGrowsOnItsHeap) {
    Core_cheap heap("sbuf");
    Core_sbuf buf(&heap);
    buf << "/TOP" << '/' << 12L << "/" << 3;
    EXPECT_STREQ(buf.str(), "/TOP/12/3");
    buf.clear();
    EXPECT_STREQ(buf.str(), "");

    // Exactly 256 characters still fit inside the object; the 257th moves the text to the heap in
    // one block.
    buf.append(std::string(256, 'x'));
    EXPECT_FALSE(buf.on_heap());
    EXPECT_EQ(heap.live_blocks(), 0);
    buf.append('y');
    EXPECT_TRUE(buf.on_heap());
    EXPECT_EQ(heap.live_blocks(), 1);
    EXPECT_EQ(buf.length(), 257u);
    EXPECT_EQ(buf.str()[256], 'y');

    // 257 + 257 = 514, so index 513 holds the second 'y'. The source view must stay readable until
    // the larger block is filled.
    buf.append(buf.rstr());  // from its own text, across a regrowth
    EXPECT_EQ(buf.length(), 514u);
    EXPECT_EQ(buf.str()[513], 'y');

    buf.clear();
    buf.assign("abc");
    EXPECT_STREQ(buf.str(), "abc");
    Core_sbuf copy(buf);
    EXPECT_STREQ(copy.str(), "abc");
    // Source and target overlap: "bc" moves one place to the front.
    buf.assign(Core_rstr(buf.str() + 1));  // a view of itself
    EXPECT_STREQ(buf.str(), "bc");
    buf.truncate(1);
    EXPECT_STREQ(buf.str(), "b");
    // A limit beyond the length neither extends nor changes the text.
    buf.truncate(10);
    EXPECT_STREQ(buf.str(), "b");
}

}  // namespace
