/*
 * Holds one named property value whose type code decides which of the text, integer and real
 * fields counts. Setters empty all three fields before filling one, so the others stay at their
 * defaults, and getters answer a default when the code does not match. The type predicates steer
 * the getters, comparison, text output and streaming alike. Writing puts out name, code and
 * payload in that order, and reading must take them back in the same order.
 */
#include "chd/orvo/orvo_prop_value.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char const* const Orvo_prop::deleted_str = "<deleted>";

// The stream code copies a real into a long and back with memcpy using the long's size, so a size
// mismatch would run past the end of one of them.
static_assert(sizeof(long) == sizeof(double), "reals are streamed as the bits of a long");

Orvo_prop Orvo_prop::make_str(Orvo_prop_name const& name, Core_rstr const& text) {
    Orvo_prop p(name);
    p.set_str_value(text, false);
    return p;
}

Orvo_prop Orvo_prop::make_int(Orvo_prop_name const& name, long value) {
    Orvo_prop p(name);
    p.set_int_value(value);
    return p;
}

Orvo_prop Orvo_prop::make_real(Orvo_prop_name const& name, double value) {
    Orvo_prop p(name);
    p.set_real_value(value);
    return p;
}

Orvo_prop Orvo_prop::make_null(Orvo_prop_name const& name) {
    Orvo_prop p(name);
    p.set_null_value();
    return p;
}

// A code outside the extended set does not fail: the text is kept as a plain string property
// instead.
Orvo_prop Orvo_prop::make_extended(Orvo_prop_name const& name, Core_rstr const& text, int code) {
    Orvo_prop p(name);
    if (!p.set_extended_value(text, code, false))
        p.set_str_value(text, false);
    return p;
}

// The deleted code counts as extended, so a deleted property carries text and is compared and
// streamed like a string.
bool Orvo_prop::is_extended_type(int code) {
    switch (code) {
        case ORVO_PROP_EXT_100:
        case ORVO_PROP_EXT_200:
        case ORVO_PROP_EXT_400:
        case ORVO_PROP_EXT_1000:
        case ORVO_PROP_EXT_2000:
        case ORVO_PROP_DELETED:
            return true;
        default:
            return false;
    }
}

bool Orvo_prop::is_string_type(int code) {
    return code == ORVO_PROP_STRING || is_extended_type(code);
}

// Reading accepts only codes listed here, so a new type must be added or its stored values are
// rejected.
bool Orvo_prop::is_valid_type(int code) {
    switch (code) {
        case ORVO_PROP_NONE:
        case ORVO_PROP_STRING:
        case ORVO_PROP_INT:
        case ORVO_PROP_REAL:
        case ORVO_PROP_NULL:
        case ORVO_PROP_INT7:
            return true;
        default:
            return is_extended_type(code);
    }
}

Core_rstr Orvo_prop::get_str_value() const {
    if (!is_string_type(type_))
        return Core_rstr();
    return Core_rstr(text_);
}

void Orvo_prop::set_str_value(Core_rstr const& text, bool keep_kind) {
    // Must be worked out before the clear, which resets the type to none.
    int const code = (keep_kind && is_extended_type(type_)) ? type_ : ORVO_PROP_STRING;
    clear_value();
    text_ = text.to_string();
    type_ = code;
}

// A refused code returns before the clear, so the old value survives.
bool Orvo_prop::set_extended_value(Core_rstr const& text, int code, bool) {
    if (!is_extended_type(code))
        return false;
    clear_value();
    text_ = text.to_string();
    type_ = code;
    return true;
}

// Zero is also the answer for a property of another type; check the type to tell them apart.
long Orvo_prop::get_int_value() const {
    return (type_ == ORVO_PROP_INT || type_ == ORVO_PROP_INT7) ? int_ : 0;
}

void Orvo_prop::set_int_value(long value) {
    // An INT7 property keeps its kind when given a new number; any other type becomes a plain INT.
    set_int_value(value, type_ == ORVO_PROP_INT7 ? ORVO_PROP_INT7 : ORVO_PROP_INT);
}

void Orvo_prop::set_int_value(long value, int kind) {
    clear_value();
    int_ = value;
    type_ = kind == ORVO_PROP_INT7 ? ORVO_PROP_INT7 : ORVO_PROP_INT;
}

double Orvo_prop::get_real_value() const {
    return type_ == ORVO_PROP_REAL ? real_ : 0.0;
}

void Orvo_prop::set_real_value(double value) {
    clear_value();
    real_ = value;
    type_ = ORVO_PROP_REAL;
}

void Orvo_prop::set_null_value() {
    clear_value();
    type_ = ORVO_PROP_NULL;
}

void Orvo_prop::clear_value() {
    type_ = ORVO_PROP_NONE;
    text_.clear();
    int_ = 0;
    real_ = 0.0;
}

namespace {

// The shortest text that reads back to the same value (0.102, not 0.10200000000000001; 5e-324),
// whatever the locale; laid out as %g lays it out, so whole numbers below 1e15 stay plain
// (25000000, not 2.5e+07).
void append_real(Core_sbuf& buf, double value) {
    char text[64];
    // One byte is held back for the terminator written at the end.
    char* const end = text + sizeof text - 1;
    // The scientific form is made first only to learn the exponent: 25000000 gives 2.5e+07,
    // exponent 7, and is then laid out again as fixed. 1e15 has exponent 15 and stays as it is.
    // Infinities and NaN contain no 'e' and are kept unchanged.
    std::to_chars_result r = std::to_chars(text, end, value, std::chars_format::scientific);
    char const* e = std::find(text, r.ptr, 'e');
    int exponent = 0;
    if (e != r.ptr) {
        // from_chars accepts a minus sign but not a plus, so the plus is skipped.
        char const* digits = e + 1 + (e[1] == '+' ? 1 : 0);
        std::from_chars(digits, r.ptr, exponent);
    }
    if (e != r.ptr && exponent >= -4 && exponent < 15)
        r = std::to_chars(text, end, value, std::chars_format::fixed);
    *r.ptr = '\0';
    buf.append(Core_rstr(text));
}

}  // namespace

// The buffer's earlier content is discarded. Null and unset properties both give empty text.
Core_rstr Orvo_prop::value_text(Core_sbuf& buf) const {
    buf.clear();
    if (is_string_type(type_)) {
        buf.append(Core_rstr(text_));
    } else if (type_ == ORVO_PROP_INT || type_ == ORVO_PROP_INT7) {
        buf.append(int_);
    } else if (type_ == ORVO_PROP_REAL) {
        append_real(buf, real_);
    }
    return buf.rstr();
}

// Types must match exactly, so an INT 5 differs from an INT7 5. Null and unset values have no
// payload and are equal by type alone.
bool Orvo_prop::same_value(Orvo_prop const& other) const {
    if (type_ != other.type_)
        return false;
    if (is_string_type(type_))
        return text_ == other.text_;
    if (type_ == ORVO_PROP_INT || type_ == ORVO_PROP_INT7)
        return int_ == other.int_;
    if (type_ == ORVO_PROP_REAL) {
        // The byte comparison makes a NaN equal to an identical NaN; the numeric one makes 0.0
        // equal to -0.0.
        return std::memcmp(&real_, &other.real_, sizeof real_) == 0 || real_ == other.real_;
    }
    return true;
}

bool Orvo_prop::operator==(Orvo_prop const& other) const {
    return name_ == other.name_ && same_value(other);
}

void Orvo_prop::write(Core_btagstream& out) const {
    out << name_.text() << static_cast<long>(type_);
    if (is_string_type(type_)) {
        out << Core_rstr(text_);
    } else if (type_ == ORVO_PROP_INT || type_ == ORVO_PROP_INT7) {
        out << int_;
    } else if (type_ == ORVO_PROP_REAL) {
        // Sending the bits rather than text brings back the exact value, including NaN and
        // negative zero.
        long bits = 0;
        std::memcpy(&bits, &real_, sizeof bits);
        out << bits;
    }
}

bool Orvo_prop::read(Core_btagstream& in, Core_status& status) {
    Core_sstr name;
    long code = 0;
    in >> name >> code;
    // Everything is read into a local property, so a failed read leaves this one unchanged.
    Orvo_prop p;
    // Comparing the code with its int cast rejects values that would only become valid by
    // truncation.
    if (in.good() && is_valid_type(static_cast<int>(code)) && code == static_cast<int>(code)) {
        p.set_prop_name(Orvo_prop_name(name.rstr()));
        int const type = static_cast<int>(code);
        if (is_string_type(type)) {
            Core_sstr text;
            in >> text;
            p.text_ = text.rstr().to_string();
        } else if (type == ORVO_PROP_INT || type == ORVO_PROP_INT7) {
            in >> p.int_;
        } else if (type == ORVO_PROP_REAL) {
            long bits = 0;
            in >> bits;
            std::memcpy(&p.real_, &bits, sizeof bits);
        }
        p.type_ = type;
    } else {
        in.fail();
    }
    // This one check also catches a stream that broke off in the payload, after a good name and
    // code.
    if (in.failed()) {
        status.push(ORVO_PROP_BAD_STREAM, "property");
        return false;
    }
    *this = p;
    return true;
}
