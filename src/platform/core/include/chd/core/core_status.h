// Status objects: how every operation reports failure.
//
// A Core_status is a chain of coded messages, newest on top. Each message has
// a 32-bit code and zero to two arguments (a long or a text); a status "holds
// an error" when its top code is not 0, and a status without messages reads as
// code 0. Each message links to the earlier message below it; a message may
// carry the no-chain mark, which says that the messages below it are not part
// of its explanation (Core_status::below_top() then gives none). The status
// owns its messages and copies of their texts; a status without messages
// allocates nothing. Copying a status copies the whole chain.
//
// Walking from the newest to the oldest message:
//   for (Core_status_msg const* m = st.top(); m; m = m->earlier()) ...
// or by index: code(0) is the top, code(count() - 1) the oldest.
#ifndef CORE_CORE_STATUS_H
#define CORE_CORE_STATUS_H

#include "chd/core/core_export.h"

#include <cstdint>
#include <string>

#include "chd/core/core_heap.h"
#include "chd/core/core_string.h"

// Codes of the foundation layer itself (catalogue "core", always present).
enum : uint32_t {
    CORE_OK = 0,
    CORE_CATALOGUE_NOT_FOUND = 0x7A010001,  // catalogue name, package name
    CORE_BAD_PATTERN = 0x7A010002,          // pattern text, reason
    CORE_STREAM_FAILED = 0x7A010003,        // file path, reason
    CORE_FAULT_INJECTED = 0x7A010004,       // fault point name (for tests that need a code)
};

// One argument of a status message, converted from a long, a text or a
// Core_rstr; the status copies it when the message is pushed.
class CHD_CORE_EXPORT Core_ref_status_arg {
  public:
    enum Kind { NONE, LONG, TEXT };

    Core_ref_status_arg() : kind_(NONE) {}
    Core_ref_status_arg(long value) : kind_(LONG), value_(value) {}
    Core_ref_status_arg(int value) : kind_(LONG), value_(value) {}
    Core_ref_status_arg(unsigned value) : kind_(LONG), value_(static_cast<long>(value)) {}
    Core_ref_status_arg(unsigned long value) : kind_(LONG), value_(static_cast<long>(value)) {}
    Core_ref_status_arg(long long value) : kind_(LONG), value_(static_cast<long>(value)) {}
    Core_ref_status_arg(char const* text) : kind_(TEXT), text_(text) {}  // null: a null text
    Core_ref_status_arg(Core_rstr const& text) : kind_(TEXT), text_(text) {}
    Core_ref_status_arg(Core_sstr const& text) : kind_(TEXT), text_(text.rstr()) {}
    Core_ref_status_arg(std::string const& text) : kind_(TEXT), text_(text) {}
    Core_ref_status_arg(Core_tstr const& text) : kind_(TEXT), text_(text.rstr()) {}
    Core_ref_status_arg(Core_string const& text) : kind_(TEXT), text_(text.rstr()) {}
    Core_ref_status_arg(Core_sbuf const& text) : kind_(TEXT), text_(text.rstr()) {}

    Kind kind() const { return kind_; }
    long value() const { return value_; }
    Core_rstr const& text() const { return text_; }

  private:
    Kind kind_;
    long value_ = 0;
    Core_rstr text_;
};

// An argument as stored in a message (owns its text).
class CHD_CORE_EXPORT Core_status_arg {
  public:
    Core_status_arg() = default;
    explicit Core_status_arg(Core_ref_status_arg const& a);

    Core_ref_status_arg::Kind kind() const { return kind_; }
    bool is_long() const { return kind_ == Core_ref_status_arg::LONG; }
    bool is_text() const { return kind_ == Core_ref_status_arg::TEXT; }
    long value() const { return value_; }  // 0 unless a long
    // The text of a text argument ("" for a null text); a long as decimal
    // digits; "" for no argument.
    std::string text() const;
    bool text_is_null() const { return kind_ == Core_ref_status_arg::TEXT && null_; }

  private:
    Core_ref_status_arg::Kind kind_ = Core_ref_status_arg::NONE;
    long value_ = 0;
    std::string text_;
    bool null_ = false;
};

// One message of a status chain; owned by its status, which keeps it on the
// global heap.
class CHD_CORE_EXPORT Core_status_msg {
  public:
    CORE_HEAP_OPERATORS
    uint32_t code() const { return code_; }
    int nargs() const { return nargs_; }
    // Argument i (0 or 1); an empty NONE argument when i is out of range.
    Core_status_arg const& arg(int i) const;
    Core_status_msg const* earlier() const { return earlier_; }  // null for the oldest
    bool no_chain() const { return no_chain_; }

  private:
    friend class Core_status;
    Core_status_msg() = default;

    uint32_t code_ = 0;
    int nargs_ = 0;
    Core_status_arg args_[2];
    bool no_chain_ = false;
    Core_status_msg* earlier_ = nullptr;
};

class CHD_CORE_EXPORT Core_status {
  public:
    CORE_HEAP_OPERATORS
    Core_status() = default;
    Core_status(Core_status const& other);
    Core_status(Core_status&& other) noexcept;
    Core_status& operator=(Core_status const& other);
    Core_status& operator=(Core_status&& other) noexcept;
    ~Core_status();

    // Pushes a new top message with zero, one or two arguments.
    void push(uint32_t code);
    void push(uint32_t code, Core_ref_status_arg const& a);
    void push(uint32_t code, Core_ref_status_arg const& a, Core_ref_status_arg const& b);
    // Pushes copies of all messages of other, oldest first, so that other's
    // top becomes this status's top; marks are kept. Pushing a status onto
    // itself pushes a copy of its messages.
    void push(Core_status const& other);
    // Replaces the top message (pushes when there is none).
    void set(uint32_t code);
    void set(uint32_t code, Core_ref_status_arg const& a);
    void set(uint32_t code, Core_ref_status_arg const& a, Core_ref_status_arg const& b);
    void pop();    // removes the top message; nothing when empty
    void reset();  // removes every message: no error

    bool holds_error() const { return code() != 0; }
    bool ok() const { return code() == 0; }
    uint32_t code() const { return top_ ? top_->code_ : 0; }  // top code, 0 when empty
    long count() const { return count_; }                     // number of messages
    bool empty() const { return top_ == nullptr; }

    Core_status_msg const* top() const { return top_; }  // null when empty
    // The message below the top, or null when there is none or the top
    // carries the no-chain mark.
    Core_status_msg const* below_top() const;
    // Sets or clears the no-chain mark on the top message (nothing when empty).
    void set_no_chain(bool mark = true);

    // Message i counted from the top (0 = top); null when out of range.
    Core_status_msg const* message(long i) const;
    uint32_t code(long i) const;                // 0 when out of range
    std::string arg_text(long i, int j) const;  // argument j of message i as text
    long arg_long(long i, int j) const;         // argument j of message i as a long (0 if not)
    int nargs(long i) const;

    // True when some message has this code (walking from the top).
    bool contains(uint32_t code) const;

  private:
    void push_msg(uint32_t code, int nargs, Core_ref_status_arg const* a,
                  Core_ref_status_arg const* b);
    void copy_from(Core_status const& other);

    Core_status_msg* top_ = nullptr;
    long count_ = 0;
};

#endif
