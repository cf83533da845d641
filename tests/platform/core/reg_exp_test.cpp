/*
 * Checks the searches of Core_reg_exp, whose result is the leftmost match and, at that start, the
 * longest one. A table pins down the dialect, separate tests cover unusable patterns, null values
 * and large inputs, and the last one compares random cases with std::regex. A search takes its
 * start offset by reference, returns the offset just past the match and moves the start to where
 * the match begins. A result of 0 can mean no match or an empty match at offset 0, so matched()
 * has to be asked to tell them apart.
 */
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "chd/core/core.h"

namespace {

struct Search_case {
    char const* pattern;
    char const* text;
    // Offsets count from the beginning of the text even when the search starts later: abc in
    // xxabcxabc from 3 skips the match at 2 and gives start 6, end 9.
    long from;
    long end;    // search_from's result
    long start;  // where the match begins (only checked on a match)
};

// end 0 means no match, except where an empty match at offset 0 is intended.
Search_case const SEARCHES[] = {
    {"[INP]\\$", "I$12", 0, 2, 0},
    {"[INP]\\$", "U1", 0, 0, 0},
    {"[INP]\\$", "AP$", 0, 3, 1},
    {"[INP]\\$", "N$", 0, 2, 0},
    {"[INP]\\$", "X$", 0, 0, 0},
    {"[INP]\\$", "I", 0, 0, 0},
    {"[INP]\\$", "/TOP/U1/P$3", 0, 10, 8},
    {"[INP]\\$", "I$1/N$2", 1, 6, 4},  // from past the first match
    {"abc", "xxabcxabc", 3, 9, 6},
    {"a.c", "abc", 0, 3, 0},
    {"a.c", "ac", 0, 0, 0},
    {"[a-c]+", "xxbcab!", 0, 6, 2},  // longest at the leftmost start
    {"[^a-z]", "abC", 0, 3, 2},
    {"[]x]", "a]", 0, 2, 1},
    {"[a-]", "x-", 0, 2, 1},
    {"[\\]]", "a]", 0, 2, 1},
    {"ab*c", "ac abbbc", 0, 2, 0},
    {"ab*c", "abbbc", 0, 5, 0},
    {"ab+c", "ac abbbc", 0, 8, 3},
    {"ab?c", "abbc abc", 0, 8, 5},
    {"a*+", "caaa", 1, 4, 1},
    {"^ab", "abab", 0, 2, 0},
    {"^ab", "abab", 1, 0, 0},
    {"ab$", "abab", 0, 4, 2},
    {"a^b$c", "xa^b$c", 0, 6, 1},  // not first / last: literal
    {"*a", "x*a", 0, 3, 1},        // nothing to repeat: literal
    {"/TOP/I$1(2)", "/TOP/I$1(2)/U3", 0, 11, 0},
    {"/TOP/I$1(2)/U[3]*", "/TOP/I$1(2)/U333/X", 0, 16, 0},
    {"x", "", 0, 0, 0},
    {"abc", "abc", 5, 0, 0},   // start past the end
    {"abc", "abc", -4, 3, 0},  // negative start counts as 0
};

TEST(Core_reg_exp, SearchFromTable) {
    for (Search_case const& c : SEARCHES) {
        SCOPED_TRACE(testing::Message() << c.pattern << " in " << c.text << " from " << c.from);
        Core_status st;
        Core_reg_exp re(c.pattern, Core_heap::global_heap(), &st);
        EXPECT_TRUE(re.ok());
        EXPECT_FALSE(st.holds_error());
        // A copy, because search_from overwrites its argument on a match and the row's own value
        // is needed for the comparison below.
        long start = c.from;
        EXPECT_EQ(re.search_from(c.text, start), c.end);
        // End 0 is read as no match here, so patterns that match empty at offset 0 belong in the
        // test that asks matched() directly.
        if (c.end != 0) {
            EXPECT_TRUE(re.matched());
            EXPECT_EQ(start, c.start);
        } else {
            EXPECT_FALSE(re.matched());
            EXPECT_EQ(start, c.from);  // unchanged without a match
        }
    }
}

TEST(Core_reg_exp, IntStartAndFoundIn) {
    Core_reg_exp re("[INP]\\$", nullptr, nullptr);
    int start = 0;
    // An int start is accepted as well as a long one and is updated in the same way.
    EXPECT_EQ(re.search_from("AP$", start), 3);
    EXPECT_EQ(start, 1);
    EXPECT_TRUE(re.found_in("xxN$"));
    EXPECT_FALSE(re.found_in("xx$N"));
}

TEST(Core_reg_exp, EmptyMatchesAreReportedThroughMatched) {
    Core_reg_exp re("x*", nullptr, nullptr);
    long start = 0;
    // The leftmost match of x* is the empty one before the a, so both the result and the start are
    // 0 and only matched() shows the success.
    EXPECT_EQ(re.search_from("abc", start), 0);
    EXPECT_TRUE(re.matched());
    EXPECT_EQ(start, 0);
    start = 2;
    EXPECT_EQ(re.search_from("abxx", start), 4);
    EXPECT_EQ(start, 2);
}

TEST(Core_reg_exp, UnusablePatternsAreReportedAndNeverMatch) {
    // These are classes left open, a backslash with nothing after it, and a range running
    // backwards. "[]" counts as open because a ] right after the [ is a member of the class, as
    // the table row for []x] shows.
    char const* bad[] = {"[abc", "abc\\", "[z-a]", "[\\", "[]", "[^"};
    for (char const* p : bad) {
        SCOPED_TRACE(p);
        Core_status st;
        Core_reg_exp re(p, nullptr, &st);
        EXPECT_FALSE(re.ok());
        EXPECT_EQ(st.code(), CORE_BAD_PATTERN);
        // The first argument of the error is the pattern itself. The second only has to be
        // non-empty, so its wording is free to change.
        EXPECT_EQ(st.arg_text(0, 0), p);
        EXPECT_FALSE(st.arg_text(0, 1).empty());
        long start = 0;
        // The text contains the pattern literally, so falling back to a plain text comparison
        // would be caught here.
        EXPECT_EQ(re.search_from(std::string(p) + "abc[", start), 0);
        EXPECT_FALSE(re.matched());
        Core_reg_exp quiet(p, nullptr, nullptr);  // no status: just never matches
        EXPECT_FALSE(quiet.found_in("anything"));
        Core_status by_reference;
        // The status can also be passed by reference, and must then report the same code as
        // through a pointer.
        Core_reg_exp reported(p, nullptr, by_reference);
        EXPECT_FALSE(reported.ok());
        EXPECT_EQ(by_reference.code(), CORE_BAD_PATTERN);
    }
    Core_status untouched;
    Core_reg_exp good("[INP]\\$", nullptr, untouched);
    EXPECT_TRUE(good.found_in("/TOP/I$1"));
    EXPECT_TRUE(untouched.empty());
}

TEST(Core_reg_exp, NullAndEmptyPatternsAndTexts) {
    // A null pattern counts as the empty pattern, not as an error.
    Core_reg_exp null_pattern(Core_rstr(), nullptr, nullptr);
    EXPECT_TRUE(null_pattern.ok());
    long start = 0;
    EXPECT_EQ(null_pattern.search_from("abc", start), 0);
    EXPECT_TRUE(null_pattern.matched());  // the empty pattern matches at once
    Core_reg_exp re("a", nullptr, nullptr);
    // A null text has no characters, so a pattern that needs one finds nothing.
    EXPECT_FALSE(re.found_in(Core_rstr()));
}

// Path-like texts full of pattern characters compile and search without
// trouble; sizes are large enough that backtracking would never finish.
TEST(Core_reg_exp, HostilePatternsAndLargeInputsFinish) {
    std::string path;
    for (int i = 0; i < 100; ++i) {
        path += "/I$" + std::to_string(i) + "(2)/U[3]*.+?^$\\[";
    }
    path += "]";
    Core_status st;
    Core_reg_exp from_path(path, nullptr, &st);
    std::string text(20000, 'U');
    long start = 0;
    from_path.search_from(text, start);  // may fail to compile or not match; must return

    std::string stars;
    for (int i = 0; i < 200; ++i) {
        stars += "a*";
    }
    stars += "b";
    Core_reg_exp nested(stars, nullptr, nullptr);
    ASSERT_TRUE(nested.ok());
    std::string as(5000, 'a');
    start = 0;
    // Without a b there is no match, but 200 starred atoms can share 5000 letters in an enormous
    // number of ways. Trying them one by one would not end.
    EXPECT_EQ(nested.search_from(as, start), 0);
    as += "b";
    start = 0;
    EXPECT_EQ(nested.search_from(as, start), static_cast<long>(as.size()));
    EXPECT_EQ(start, 0);

    Core_reg_exp generated("[INP]\\$", nullptr, nullptr);
    std::string long_path(200000, 'I');
    long_path += "$";
    start = 0;
    EXPECT_EQ(generated.search_from(long_path, start), static_cast<long>(long_path.size()));
    EXPECT_EQ(start, static_cast<long>(long_path.size()) - 2);
}

TEST(Core_reg_exp, EveryByteIsAnOrdinaryCharacter) {
    std::string all;
    // Zero is left out, which gives 255 bytes with byte c at index c - 1. The text includes the
    // newline, so .+ must run across it.
    for (int c = 1; c < 256; ++c) {
        all.push_back(static_cast<char>(c));
    }
    Core_reg_exp any(".+", nullptr, nullptr);
    long start = 0;
    EXPECT_EQ(any.search_from(all, start), 255);
    Core_reg_exp high("[\x80-\xff]", nullptr, nullptr);
    ASSERT_TRUE(high.ok());
    start = 0;
    // Byte 0x80 is 128 and sits at index 127. The class matches that single byte, so the end is
    // 128.
    EXPECT_EQ(high.search_from(all, start), 128);
    EXPECT_EQ(start, 127);
}

// The dialect's common ground with POSIX extended expressions (literals, '.',
// classes, * + ?, anchors) must find the same leftmost-longest match.
TEST(Core_reg_exp, AgreesWithPosixExtendedOnRandomCases) {
    // The fixed seed makes each run generate the same cases, so a failure can be repeated.
    std::mt19937 rng(7);
    char const* atoms[] = {"a", "b", "c", ".", "[ab]", "[^a]", "[b-c]"};
    // The empty string is listed twice, so on average two in five atoms stay without a quantifier.
    char const* quantifiers[] = {"", "", "*", "+", "?"};
    for (int iter = 0; iter < 1500; ++iter) {
        std::string pattern = rng() % 5 == 0 ? "^" : "";
        for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) {
            pattern += atoms[rng() % 7];
            pattern += quantifiers[rng() % 5];
        }
        if (rng() % 5 == 0) {
            pattern += "$";
        }
        std::string text;
        for (int i = 0, m = static_cast<int>(rng() % 8); i < m; ++i) {
            text += "abc"[rng() % 3];
        }
        // The range includes the text's size, so some searches start right at its end, where only
        // an empty match is possible.
        long from = static_cast<long>(rng() % (text.size() + 1));
        SCOPED_TRACE(testing::Message() << pattern << " on \"" << text << "\" from " << from);

        std::regex posix(pattern, std::regex::extended);
        std::smatch m;
        // A later start is not the beginning of the text. The flag tells std::regex that a
        // character precedes it, so ^ fails there just as it does in Core_reg_exp.
        auto flags =
            from > 0 ? std::regex_constants::match_prev_avail : std::regex_constants::match_default;
        bool want = std::regex_search(text.cbegin() + from, text.cend(), m, posix, flags);

        Core_reg_exp re(pattern, nullptr, nullptr);
        long start = from;
        long end = re.search_from(text, start);
        ASSERT_EQ(re.matched(), want);
        if (want) {
            // std::regex counts from the iterator it was given, so from is added to get an offset
            // in the whole text.
            ASSERT_EQ(start, from + m.position(0));
            ASSERT_EQ(end, start + m.length(0));
        }
    }
}

}  // namespace
