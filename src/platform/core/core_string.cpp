/*
 * Implements non-owning text views, owning strings, a buffer that starts in local storage and
 * moves to the heap as it grows, and helpers that copy, slice, join and compare. Text comes in as
 * a view, and heap blocks come from qel_new and go back through qel_delete. Views and comparison
 * keep a null string distinct from an empty one. A view may point into the object being changed,
 * so copying, assigning and appending deal with that overlap before old characters are lost.
 */
#include "chd/core/core_string.h"

#include <cstdio>
#include <cstring>
#include <ostream>
#include <utility>

// Null views point here and not at nullptr, so their text can be passed to memcpy or write with
// length 0.
char const Core_rstr::EMPTY_CHAR_VEC[1] = {'\0'};

Core_rstr::Core_rstr(char const* text)
    : text_(text ? text : EMPTY_CHAR_VEC), length_(text ? std::strlen(text) : 0), null_(!text) {}

// A null pointer forces the length to 0, whatever was passed.
Core_rstr::Core_rstr(char const* text, std::size_t length)
    : text_(text ? text : EMPTY_CHAR_VEC), length_(text ? length : 0), null_(!text) {}

bool operator==(Core_rstr const& a, Core_rstr const& b) {
    return Core_sutil::compare(a, b, false) == 0;
}

std::ostream& operator<<(std::ostream& os, Core_rstr const& s) {
    // Writes by length, so the text needs no terminator and embedded NULs are output too.
    return os.write(s.str(), static_cast<std::streamsize>(s.length()));
}

namespace {

// The extra byte holds the terminator, so even an empty text takes a block. The caller owns the
// result.
char* dup_block(Core_heap* heap, char const* text, std::size_t length) {
    char* block = static_cast<char*>(qel_new(length + 1, heap));
    if (length) {
        std::memcpy(block, text, length);
    }
    block[length] = '\0';
    return block;
}

}  // namespace

// ---- Core_sstr

Core_sstr::Core_sstr(Core_sstr const& other) : heap_(other.heap_) {
    copy(heap_, other.rstr());
}

Core_sstr::Core_sstr(Core_sstr&& other) noexcept
    : heap_(other.heap_), text_(other.text_), length_(other.length_) {
    other.text_ = nullptr;
    other.length_ = 0;
}

Core_sstr& Core_sstr::operator=(Core_sstr const& other) {
    if (this != &other) {
        copy(heap_, other.rstr());
    }
    return *this;
}

// Takes over the other string's heap along with its block, whereas copy assignment duplicates the
// text into this string's own heap.
Core_sstr& Core_sstr::operator=(Core_sstr&& other) noexcept {
    if (this != &other) {
        reset();
        heap_ = other.heap_;
        text_ = other.text_;
        length_ = other.length_;
        other.text_ = nullptr;
        other.length_ = 0;
    }
    return *this;
}

Core_sstr::~Core_sstr() {
    reset();
}

// Null text leaves no block at all, while empty text gets a block with just the terminator.
void Core_sstr::copy(Core_heap* heap, Core_rstr const& text) {
    // Copy first: text may view this string's own storage.
    char* block = text.is_null() ? nullptr : dup_block(heap, text.str(), text.length());
    reset();
    heap_ = heap;
    text_ = block;
    length_ = block ? text.length() : 0;
}

// heap_ is kept, so a later copy assignment still allocates from it.
void Core_sstr::reset() {
    qel_delete(text_);
    text_ = nullptr;
    length_ = 0;
}

// ---- Core_tstr

Core_tstr::Core_tstr(char* block) : text_(block) {}

Core_tstr::Core_tstr(Core_tstr&& other) noexcept : text_(other.text_) {
    other.text_ = nullptr;
}

Core_tstr& Core_tstr::operator=(Core_tstr&& other) noexcept {
    if (this != &other) {
        qel_delete(text_);
        text_ = other.text_;
        other.text_ = nullptr;
    }
    return *this;
}

Core_tstr::~Core_tstr() {
    qel_delete(text_);
}

// Ownership passes to the caller, who has to free the block with qel_delete.
char* Core_tstr::release() {
    char* block = text_;
    text_ = nullptr;
    return block;
}

// ---- Core_string

Core_string& Core_string::operator+=(Core_rstr const& text) {
    text_.append(text.str(), text.length());
    return *this;
}

Core_string& Core_string::operator+=(char c) {
    text_.push_back(c);
    return *this;
}

// ---- Core_sbuf

Core_sbuf::Core_sbuf(Core_heap* heap) : heap_(heap), data_(local_) {
    // data_ stays at local_ until the text outgrows it, so data_ != local_ is the test for a heap
    // block that must be freed.
    local_[0] = '\0';
}

// Delegating first points data_ at this object's own local_; a copied pointer would refer to the
// other buffer's storage.
Core_sbuf::Core_sbuf(Core_sbuf const& other) : Core_sbuf(other.heap_) {
    assign(other.rstr());
}

Core_sbuf& Core_sbuf::operator=(Core_sbuf const& other) {
    if (this != &other) {
        assign(other.rstr());
    }
    return *this;
}

Core_sbuf::~Core_sbuf() {
    if (data_ != local_) {
        qel_delete(data_);
    }
}

void Core_sbuf::clear() {
    length_ = 0;
    data_[0] = '\0';
}

// Capacity leaves out the terminator, hence the + 1 below. Growth at least doubles, which keeps
// repeated appends cheap: from capacity 100, a request for 120 gives 200 and one for 500 gives
// 500. Pointers into the old block end here.
void Core_sbuf::reserve(std::size_t length) {
    if (length <= capacity_) {
        return;
    }
    std::size_t capacity = capacity_ * 2;
    if (capacity < length) {
        capacity = length;
    }
    char* grown = static_cast<char*>(qel_new(capacity + 1, heap_));
    std::memcpy(grown, data_, length_ + 1);
    if (data_ != local_) {
        qel_delete(data_);
    }
    data_ = grown;
    capacity_ = capacity;
}

Core_sbuf& Core_sbuf::assign(Core_rstr const& text) {
    if (text.str() >= data_ && text.str() <= data_ + length_) {
        // A view of this buffer: keep the characters, drop what is before them.
        std::size_t offset = static_cast<std::size_t>(text.str() - data_);
        // Cut to the characters actually held: in "abcdef", a view at offset 4 with length 10
        // keeps "ef".
        std::size_t n = text.length() <= length_ - offset ? text.length() : length_ - offset;
        std::memmove(data_, data_ + offset, n);
        length_ = n;
        data_[length_] = '\0';
        return *this;
    }
    clear();
    return append(text);
}

Core_sbuf& Core_sbuf::append_growing(char const* text, std::size_t length) {
    if (!text || length == 0) {
        return *this;
    }
    // text may point into this buffer; remember its offset across a regrowth.
    bool inside = text >= data_ && text < data_ + capacity_ + 1;
    std::size_t offset = inside ? static_cast<std::size_t>(text - data_) : 0;
    reserve(length_ + length);
    char const* from = inside ? data_ + offset : text;
    // Appending "abc" to itself reads from offset 0 of the possibly new block and gives "abcabc".
    std::memmove(data_ + length_, from, length);
    length_ += length;
    data_[length_] = '\0';
    return *this;
}

Core_sbuf& Core_sbuf::append(long value) {
    char digits[32];
    // A 64-bit long needs at most 20 characters with its sign, so the digits always fit and n is
    // their full count.
    int n = std::snprintf(digits, sizeof digits, "%ld", value);
    return append(digits, static_cast<std::size_t>(n));
}

void Core_sbuf::truncate(std::size_t length) {
    if (length >= length_) {
        return;
    }
    length_ = length;
    data_[length_] = '\0';
}

// ---- Core_sutil

char* Core_sutil::copy(Core_heap* heap, Core_rstr const& s) {
    if (s.is_null()) {
        return nullptr;
    }
    return dup_block(heap, s.str(), s.length());
}

// Clamps instead of failing. From "abcdef", from 4 and length 10 give "ef", while from 9 or a
// length of 0 or less gives an empty block. A null s gives an empty block as well, not null.
char* Core_sutil::sub(Core_heap* heap, Core_rstr const& s, long from, long length) {
    std::size_t size = s.length();
    std::size_t begin = from <= 0 ? 0 : static_cast<std::size_t>(from);
    if (begin > size) {
        begin = size;
    }
    std::size_t left = size - begin;
    std::size_t n = length <= 0 ? 0 : static_cast<std::size_t>(length);
    if (n > left) {
        n = left;
    }
    return dup_block(heap, s.str() + begin, n);
}

char* Core_sutil::cat(Core_heap* heap, Core_rstr const& a, Core_rstr const& b) {
    char* block = static_cast<char*>(qel_new(a.length() + b.length() + 1, heap));
    std::memcpy(block, a.str(), a.length());
    std::memcpy(block + a.length(), b.str(), b.length());
    block[a.length() + b.length()] = '\0';
    return block;
}

namespace {

// Folds only ASCII letters, so the result does not depend on the locale and bytes from 0x80 up
// stay as they are.
unsigned char fold(unsigned char c, bool fold_case) {
    if (fold_case && c >= 'A' && c <= 'Z') {
        return static_cast<unsigned char>(c - 'A' + 'a');
    }
    return c;
}

}  // namespace

// Null equals null and sorts before any other string, even an empty one. Otherwise bytes compare
// as unsigned, so 0x80 and up come after ASCII, and a prefix comes first: "ab" before "abc".
int Core_sutil::compare(Core_rstr const& a, Core_rstr const& b, bool fold_case) {
    if (a.is_null() || b.is_null()) {
        return (a.is_null() ? 0 : 1) - (b.is_null() ? 0 : 1);
    }
    std::size_t n = a.length() < b.length() ? a.length() : b.length();
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = fold(static_cast<unsigned char>(a.str()[i]), fold_case);
        unsigned char y = fold(static_cast<unsigned char>(b.str()[i]), fold_case);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    if (a.length() == b.length()) {
        return 0;
    }
    return a.length() < b.length() ? -1 : 1;
}

std::string core_printable(std::string const& text, bool one_line) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char const c = static_cast<unsigned char>(text[i]);
        bool const kept_space = !one_line && (c == '\n' || c == '\t');
        if ((c < 0x20 && !kept_space) || c == 0x7F) {
            out += '?';
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C2 80 to C2 9F is the UTF-8 form of the control characters U+0080 to U+009F. The
            // pair becomes one '?', so its second byte is skipped. C2 A0 is outside the range and
            // is kept.
            out += '?';
            ++i;
        } else {
            // Other bytes from 0x80 up pass unchanged, which keeps multibyte characters whole.
            out += static_cast<char>(c);
        }
    }
    return out;
}
