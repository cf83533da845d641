// Strings of the foundation layer.
//
// Core_rstr is a read-only view of a NUL-terminated text owned by someone
// else; it never allocates. A null text reads as Core_rstr::EMPTY_CHAR_VEC (so
// str() is never null) but stays distinguishable through is_null(), which the
// tagged stream and Core_sutil::compare rely on. The owning strings copy their
// text onto a foundation heap and release it themselves:
//   Core_sstr   a nullable owned text on a chosen heap (copy(heap, text)).
//   Core_tstr   takes over a block made by Core_sutil (copy/sub/cat) and frees
//               it on destruction; for temporaries.
//   Core_string a plain value string on the global heap with append.
//   Core_sbuf   a text buffer with a 256-character local area; it takes heap
//               memory (on its heap) only for longer texts.
// Views into an owning string stay valid until that string changes or dies.
#ifndef CORE_CORE_STRING_H
#define CORE_CORE_STRING_H

#include "chd/core/core_export.h"

#include <cstddef>
#include <cstring>
#include <iosfwd>
#include <string>

#include "chd/core/core_heap.h"

class CHD_CORE_EXPORT Core_rstr {
  public:
    static char const EMPTY_CHAR_VEC[1];  // "" : what a null text reads as

    Core_rstr() : text_(EMPTY_CHAR_VEC), length_(0), null_(true) {}
    Core_rstr(char const* text);  // null gives the null string
    Core_rstr(std::string const& text) : text_(text.c_str()), length_(text.size()), null_(false) {}
    // A view of length characters at text; text[length] must be '\0'.
    Core_rstr(char const* text, std::size_t length);

    char const* str() const { return text_; }  // never null
    char const* c_str() const { return text_; }
    std::size_t length() const { return length_; }
    bool empty() const { return length_ == 0; }
    bool is_null() const { return null_; }
    char operator[](std::size_t i) const { return i < length_ ? text_[i] : '\0'; }
    std::string to_string() const { return std::string(text_, length_); }

  private:
    char const* text_;
    std::size_t length_;
    bool null_;
};

// Equal texts and equal nullness (null differs from ""), as compare(a, b, false) == 0.
CHD_CORE_EXPORT bool operator==(Core_rstr const& a, Core_rstr const& b);
inline bool operator!=(Core_rstr const& a, Core_rstr const& b) {
    return !(a == b);
}
CHD_CORE_EXPORT std::ostream& operator<<(std::ostream& os, Core_rstr const& s);  // a null string prints as ""

class CHD_CORE_EXPORT Core_sstr {
  public:
    CORE_HEAP_OPERATORS
    // A null string whose later copies go on heap (null: the global heap).
    explicit Core_sstr(Core_heap* heap = nullptr) : heap_(heap) {}
    Core_sstr(Core_heap* heap, Core_rstr const& text) : heap_(heap) { copy(heap, text); }
    Core_sstr(Core_sstr const& other);  // copies the text onto other's heap
    Core_sstr(Core_sstr&& other) noexcept;
    Core_sstr& operator=(Core_sstr const& other);  // copies onto this string's heap
    Core_sstr& operator=(Core_sstr&& other) noexcept;
    ~Core_sstr();

    // Replaces the text by a copy of text on heap (null: the global heap); a
    // null text makes the string null.
    void copy(Core_heap* heap, Core_rstr const& text);
    void copy(Core_rstr const& text) { copy(heap_, text); }
    void reset();  // back to the null string, freeing the text

    Core_rstr rstr() const { return text_ ? Core_rstr(text_, length_) : Core_rstr(); }
    operator Core_rstr() const { return rstr(); }
    char const* str() const { return text_ ? text_ : Core_rstr::EMPTY_CHAR_VEC; }
    std::size_t length() const { return length_; }
    bool is_null() const { return text_ == nullptr; }
    Core_heap* heap() const { return heap_; }

  private:
    Core_heap* heap_;
    char* text_ = nullptr;
    std::size_t length_ = 0;
};

class CHD_CORE_EXPORT Core_tstr {
  public:
    CORE_HEAP_OPERATORS
    Core_tstr() = default;
    // Takes over block, a NUL-terminated text from qel_new (e.g. Core_sutil::sub);
    // null gives the null string.
    explicit Core_tstr(char* block);
    Core_tstr(Core_tstr&& other) noexcept;
    Core_tstr& operator=(Core_tstr&& other) noexcept;
    Core_tstr(Core_tstr const&) = delete;
    Core_tstr& operator=(Core_tstr const&) = delete;
    ~Core_tstr();

    Core_rstr rstr() const { return Core_rstr(text_); }
    operator Core_rstr() const { return rstr(); }
    char const* str() const { return text_ ? text_ : Core_rstr::EMPTY_CHAR_VEC; }
    bool is_null() const { return text_ == nullptr; }
    char* release();  // gives the block back to the caller; the string becomes null

  private:
    char* text_ = nullptr;
};

class CHD_CORE_EXPORT Core_string {
  public:
    CORE_HEAP_OPERATORS
    Core_string() = default;  // the empty (not null) string
    Core_string(Core_rstr const& text) : text_(text.str(), text.length()) {}
    Core_string(char const* text) : Core_string(Core_rstr(text)) {}

    Core_string& operator+=(Core_rstr const& text);
    Core_string& operator+=(char c);
    void clear() { text_.clear(); }

    Core_rstr rstr() const { return Core_rstr(text_); }
    operator Core_rstr() const { return rstr(); }
    char const* str() const { return text_.c_str(); }
    std::size_t length() const { return text_.size(); }
    std::string const& std_string() const { return text_; }

  private:
    std::string text_;
};

class CHD_CORE_EXPORT Core_sbuf {
  public:
    CORE_HEAP_OPERATORS
    static constexpr std::size_t LOCAL_SIZE = 256;  // characters kept without heap memory

    explicit Core_sbuf(Core_heap* heap = nullptr);  // null heap: the global heap
    Core_sbuf(Core_sbuf const& other);
    Core_sbuf& operator=(Core_sbuf const& other);
    ~Core_sbuf();

    void clear();  // empty text; keeps any heap area for reuse
    Core_sbuf& assign(Core_rstr const& text);
    Core_sbuf& append(Core_rstr const& text) { return append(text.str(), text.length()); }
    // Inline while the text fits: paths are formed from many short appends.
    Core_sbuf& append(char const* text, std::size_t length) {
        if (text != nullptr && length <= capacity_ - length_) {
            std::memmove(data_ + length_, text, length);  // text may lie in this buffer
            length_ += length;
            data_[length_] = '\0';
            return *this;
        }
        return append_growing(text, length);
    }
    Core_sbuf& append(char c) {
        if (length_ < capacity_) {
            data_[length_++] = c;
            data_[length_] = '\0';
            return *this;
        }
        return append_growing(&c, 1);
    }
    Core_sbuf& append(long value);  // decimal
    Core_sbuf& operator<<(Core_rstr const& text) { return append(text); }
    Core_sbuf& operator<<(char const* text) { return append(Core_rstr(text)); }
    Core_sbuf& operator<<(char c) { return append(c); }
    Core_sbuf& operator<<(long value) { return append(value); }
    Core_sbuf& operator<<(int value) { return append(static_cast<long>(value)); }
    // Shortens the text to length characters (longer lengths are ignored).
    void truncate(std::size_t length);

    Core_rstr rstr() const { return Core_rstr(data_, length_); }
    operator Core_rstr() const { return rstr(); }
    char const* str() const { return data_; }
    std::size_t length() const { return length_; }
    bool on_heap() const { return data_ != local_; }  // grown past the local area
    Core_heap* heap() const { return heap_; }

  private:
    void reserve(std::size_t length);
    Core_sbuf& append_growing(char const* text, std::size_t length);

    Core_heap* heap_;
    char* data_;
    std::size_t length_ = 0;
    std::size_t capacity_ = LOCAL_SIZE;  // characters that fit, without the '\0'
    char local_[LOCAL_SIZE + 1];
};

// String helpers returning NUL-terminated blocks from qel_new on heap (null: the
// global heap); the caller owns them (qel_delete, or a Core_cheap's clear).
struct CHD_CORE_EXPORT Core_sutil {
    // A copy of s; null when s is null.
    static char* copy(Core_heap* heap, Core_rstr const& s);
    // The characters [from, from + length) of s, clipped to s: a negative
    // from counts as 0, a negative length as 0, and a range past the end
    // stops at the end. Never null (an empty text when nothing is left).
    static char* sub(Core_heap* heap, Core_rstr const& s, long from, long length);
    // a followed by b (null reads as empty). Never null.
    static char* cat(Core_heap* heap, Core_rstr const& a, Core_rstr const& b);
    // <0, 0, >0 like strcmp on the texts. fold_case true compares ASCII
    // letters without regard to case. A null string is not the empty
    // string: null equals only null and sorts before every text.
    static int compare(Core_rstr const& a, Core_rstr const& b, bool fold_case);
};

// Text read from a file or a peer as it may be printed on a terminal: control characters
// (those of ASCII and the C1 range in UTF-8) become '?', so that the text cannot send escape
// sequences to the terminal. one_line: line feeds and tabs go too (one diagnostic line).
CHD_CORE_EXPORT std::string core_printable(std::string const& text, bool one_line);

#endif
