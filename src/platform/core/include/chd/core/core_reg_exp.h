// Regular expressions for searching names and paths.
//
// Syntax (a small, fixed dialect, chosen so that most path names match
// themselves):
//   c        any other character matches itself, ( ) | { } included
//   .        any one character
//   [abc]    one of the listed characters; ranges a-z; [^...] negates; a ']'
//            right after '[' or '[^' and a '-' first or last are literal;
//            '\' escapes inside a class too
//   \c       the character c literally (so "\$" is a '$', "\\" a '\')
//   x* x+ x? zero or more, one or more, zero or one of the item x before
//            (a quantifier with no item before it is a literal character;
//            stacked quantifiers combine, "a*+" is "a*")
//   ^        start of the text when first in the pattern, else literal
//   $        end of the text when last in the pattern, else literal
// So "[INP]\$" is one of I, N, P followed by a literal '$', and the path
// "/TOP/I$1(2)/U[3]*" means "/TOP/I$1(2)/U" then any number of '3'.
//
// Matching is a set-of-states simulation: time is linear in the length of
// the text times the length of the pattern, whatever either holds; there is
// no backtracking and no recursion. A pattern that cannot be compiled (an
// unclosed '[', a trailing '\', a reversed range) is reported as
// CORE_BAD_PATTERN (pattern, reason) when a status is given; the expression
// then never matches. Nothing here throws.
#ifndef CORE_CORE_REG_EXP_H
#define CORE_CORE_REG_EXP_H

#include "chd/core/core_export.h"

#include <cstdint>
#include <vector>

#include "chd/core/core_heap.h"
#include "chd/core/core_status.h"
#include "chd/core/core_string.h"

class CHD_CORE_EXPORT Core_reg_exp {
  public:
    CORE_HEAP_OPERATORS
    // Compiles pattern. heap is accepted for the allocation of the object by
    // the caller; the automaton uses the global heap. status may be null.
    Core_reg_exp(Core_rstr const& pattern, Core_heap* heap, Core_status* status);
    // The same, reporting an unusable pattern in status.
    Core_reg_exp(Core_rstr const& pattern, Core_heap* heap, Core_status& status)
        : Core_reg_exp(pattern, heap, &status) {}
    ~Core_reg_exp();
    Core_reg_exp(Core_reg_exp const&) = delete;
    Core_reg_exp& operator=(Core_reg_exp const&) = delete;

    bool ok() const { return ok_; }  // compiled; false: never matches

    // Searches s for the leftmost match beginning at or after start (leftmost,
    // then longest). Returns 0 when there is none (start is unchanged);
    // otherwise the offset just past the match, with start set to where the
    // match begins. A start below 0 counts as 0; past the end of s there is no
    // match. An empty match at offset 0 also returns 0: use matched() to tell.
    long search_from(Core_rstr const& s, long& start) const;
    long search_from(Core_rstr const& s, int& start) const;
    // Whether the last search_from found a match.
    bool matched() const { return matched_; }
    // True when the pattern matches somewhere in s.
    bool found_in(Core_rstr const& s) const;

    long items() const { return static_cast<long>(items_.size()); }  // compiled pattern size

  private:
    struct Item {
        uint64_t set[4];  // the characters this item accepts, one bit each
        bool optional;    // '?' or '*'
        bool repeat;      // '+' or '*'
    };
    bool compile(Core_rstr const& pattern, char const*& reason);
    long longest_end(Core_rstr const& s, long from) const;

    std::vector<Item> items_;
    bool anchor_start_ = false;
    bool anchor_end_ = false;
    bool ok_ = false;
    mutable bool matched_ = false;
};

#endif
