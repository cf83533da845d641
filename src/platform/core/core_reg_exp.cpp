#include "chd/core/core_reg_exp.h"

#include <cstring>

namespace {

using Item_set = uint64_t[4];

// The 256 byte values are spread over four 64-bit words: the top two bits of c pick the word and
// the low six the bit. 'A' is 65, so it is bit 1 of word 1.
void set_bit(uint64_t* set, unsigned char c) {
    set[c >> 6] |= uint64_t{1} << (c & 63);
}

bool has_bit(uint64_t const* set, unsigned char c) {
    return (set[c >> 6] >> (c & 63)) & 1;
}

// Reads the class character at p (a backslash takes the next one literally) and
// moves p past it; false when the pattern ends inside an escape.
bool read_class_char(char const* text, std::size_t length, std::size_t& p, unsigned char& c,
                     char const*& reason) {
    c = static_cast<unsigned char>(text[p]);
    if (c == '\\') {
        if (p + 1 >= length) {
            reason = "the pattern ends with '\\'";
            return false;
        }
        c = static_cast<unsigned char>(text[++p]);
    }
    ++p;
    return true;
}

// Parses the class that begins after '[' at p; on success p is just past ']'.
bool parse_class(char const* text, std::size_t length, std::size_t& p, uint64_t* set,
                 char const*& reason) {
    bool negate = false;
    if (p < length && text[p] == '^') {
        negate = true;
        ++p;
    }
    uint64_t chosen[4] = {0, 0, 0, 0};
    // A ']' directly after '[' or '[^' is an ordinary member, so []a] holds ']' and 'a'.
    bool first = true;
    while (true) {
        if (p >= length) {
            reason = "the character class is not closed by ']'";
            return false;
        }
        if (text[p] == ']' && !first) {
            ++p;
            break;
        }
        first = false;
        unsigned char c = 0;
        if (!read_class_char(text, length, p, c, reason)) {
            return false;
        }
        // A range c-d, unless the '-' is the last character of the class.
        if (p + 1 < length && text[p] == '-' && text[p + 1] != ']') {
            ++p;
            unsigned char d = 0;
            if (!read_class_char(text, length, p, d, reason)) {
                return false;
            }
            if (d < c) {
                reason = "a range in a character class runs backwards";
                return false;
            }
            // v is wider than a byte so that the loop ends when d is 255; an unsigned char would
            // wrap to 0 and go on forever.
            for (unsigned v = c; v <= d; ++v) {
                set_bit(chosen, static_cast<unsigned char>(v));
            }
            continue;
        }
        // An escaped '-' ends up here as well: in [a\-z] the character after a is the backslash,
        // so no range starts and the class holds a, - and z.
        set_bit(chosen, c);
    }
    // Negation waits until the whole class is read and covers all byte values, so [^a] also
    // accepts a line break.
    for (int i = 0; i < 4; ++i) {
        set[i] = negate ? ~chosen[i] : chosen[i];
    }
    return true;
}

}  // namespace

Core_reg_exp::Core_reg_exp(Core_rstr const& pattern, Core_heap*, Core_status* status) {
    char const* reason = nullptr;
    ok_ = compile(pattern, reason);
    if (ok_) {
        return;
    }
    // Drops the items compiled before the error was found.
    items_.clear();
    if (status) {
        status->push(CORE_BAD_PATTERN, pattern, reason ? reason : "");
    }
}

Core_reg_exp::~Core_reg_exp() = default;

bool Core_reg_exp::compile(Core_rstr const& pattern, char const*& reason) {
    char const* text = pattern.str();
    std::size_t length = pattern.length();
    std::size_t p = 0;
    if (length > 0 && text[0] == '^') {
        anchor_start_ = true;
        p = 1;
    }
    bool have_item = false;  // the last thing compiled is an item a quantifier can apply to
    while (p < length) {
        unsigned char c = static_cast<unsigned char>(text[p]);
        // '$' is an anchor only as the last character; elsewhere it is taken literally. In a\$ the
        // escape branch has already consumed it.
        if (c == '$' && p + 1 == length) {
            anchor_end_ = true;
            break;
        }
        // With no item before it, a quantifier is an ordinary character, so *a looks for the text
        // "*a". Flags only add up: a+? becomes both repeating and optional, the same as a*.
        if ((c == '*' || c == '+' || c == '?') && have_item) {
            Item& last = items_.back();
            if (c == '*') {
                last.optional = true;
                last.repeat = true;
            } else if (c == '+') {
                last.repeat = true;
            } else {
                last.optional = true;
            }
            ++p;
            continue;
        }
        Item item{{0, 0, 0, 0}, false, false};
        if (c == '.') {
            std::memset(item.set, 0xFF, sizeof item.set);
            ++p;
        } else if (c == '[') {
            ++p;
            if (!parse_class(text, length, p, item.set, reason)) {
                return false;
            }
        } else if (c == '\\') {
            if (p + 1 >= length) {
                reason = "the pattern ends with '\\'";
                return false;
            }
            set_bit(item.set, static_cast<unsigned char>(text[p + 1]));
            p += 2;
        } else {
            set_bit(item.set, c);
            ++p;
        }
        items_.push_back(item);
        have_item = true;
    }
    // "x+" runs as "x x*", so that only optional items repeat.
    std::vector<Item> expanded;
    expanded.reserve(items_.size());
    for (Item const& it : items_) {
        // A thread in a repeating item re-enters that same item and gets past it only through the
        // optional step in enter, so a required repeat would never finish. ab+c becomes the four
        // items a, b, b*, c.
        if (it.repeat && !it.optional) {
            expanded.push_back(Item{{it.set[0], it.set[1], it.set[2], it.set[3]}, false, false});
            expanded.push_back(Item{{it.set[0], it.set[1], it.set[2], it.set[3]}, true, true});
            continue;
        }
        expanded.push_back(it);
    }
    items_.swap(expanded);
    return true;
}

namespace {

// The threads of the simulation: for each state, the earliest start of a
// thread in it (-1: none), plus the list of occupied states.
struct Thread_set {
    std::vector<long> start_of;
    std::vector<long> active;

    explicit Thread_set(std::size_t states) : start_of(states, -1) { active.reserve(states); }

    // Resets just the occupied slots, so a step costs as much as it has threads, not as much as
    // the pattern has states.
    void clear() {
        for (long s : active) {
            start_of[static_cast<std::size_t>(s)] = -1;
        }
        active.clear();
    }
};

// Enters state k (and the states after optional items) of items, n of them, for a thread begun
// at begin. Items is the expression's item list, whose type is private to it. These steps are
// forced inline: out of line, the search took 8% more instructions.
template <class Items>
[[gnu::always_inline]] inline void enter(Items const& items, long n, Thread_set& set, long k,
                                         long begin) {
    while (true) {
        long& slot = set.start_of[static_cast<std::size_t>(k)];
        if (slot != -1 && slot <= begin) {
            return;
        }
        if (slot == -1) {
            set.active.push_back(k);
        }
        slot = begin;
        if (k >= n || !items[static_cast<std::size_t>(k)].optional) {
            return;
        }
        ++k;
    }
}

// Moves the threads of cur whose item takes c on into next. Once a match is known (best_start
// not negative), a thread begun after its start can no longer win and stops.
template <class Items>
[[gnu::always_inline]] inline void step(Items const& items, long n, Thread_set const& cur,
                                        Thread_set& next, unsigned char c, long best_start) {
    for (long k : cur.active) {
        if (k >= n) {
            continue;
        }
        long begin = cur.start_of[static_cast<std::size_t>(k)];
        if (best_start >= 0 && begin > best_start) {
            continue;
        }
        auto const& it = items[static_cast<std::size_t>(k)];
        if (!has_bit(it.set, c)) {
            continue;
        }
        enter(items, n, next, it.repeat ? k : k + 1, begin);
    }
}

// Keeps the better of the best match so far and the one from accept_start to end: the leftmost,
// then the longest.
[[gnu::always_inline]] inline void keep_better(long accept_start, long end, long& best_start,
                                               long& best_end) {
    if (best_start < 0 || accept_start < best_start ||
        (accept_start == best_start && end > best_end)) {
        best_start = accept_start;
        best_end = end;
    }
}

}  // namespace

// Searches with a long copy, which selects the other overload, and leaves start untouched when
// nothing matches.
long Core_reg_exp::search_from(Core_rstr const& s, int& start) const {
    long from = start;
    long end = search_from(s, from);
    if (matched_) {
        start = static_cast<int>(from);
    }
    return end;
}

long Core_reg_exp::search_from(Core_rstr const& s, long& start) const {
    matched_ = false;
    if (!ok_) {
        return 0;
    }
    long length = static_cast<long>(s.length());
    long from = start < 0 ? 0 : start;
    if (from > length) {
        return 0;
    }
    long const n = static_cast<long>(items_.size());
    Thread_set cur(static_cast<std::size_t>(n + 1));
    Thread_set next(static_cast<std::size_t>(n + 1));

    long best_start = -1;
    long best_end = -1;
    for (long p = from;; ++p) {
        bool may_begin = best_start < 0 && (!anchor_start_ || p == 0);
        if (may_begin) {
            enter(items_, n, cur, 0, p);
        }
        long accept_start = cur.start_of[static_cast<std::size_t>(n)];
        if (accept_start >= 0 && (!anchor_end_ || p == length)) {
            keep_better(accept_start, p, best_start, best_end);
        }
        if (p >= length) {
            break;
        }
        if (cur.active.empty() && (best_start >= 0 || anchor_start_)) {
            break;
        }
        step(items_, n, cur, next, static_cast<unsigned char>(s.str()[p]), best_start);
        cur.clear();
        std::swap(cur, next);
    }
    if (best_start < 0) {
        return 0;
    }
    matched_ = true;
    start = best_start;
    return best_end;
}

bool Core_reg_exp::found_in(Core_rstr const& s) const {
    long start = 0;
    search_from(s, start);
    return matched_;
}
