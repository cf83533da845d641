// A property: an interned name and one typed value.
//
// Value type codes (prop_type()):
//   0       no value (a property that is only a name)
//   2       a string
//   4, 7    integers (two kinds of integer property; the value is a long)
//   5       a real (double)
//   6       the null value (set_null_value)
//   0x100, 0x200, 0x400, 0x1000, 0x2000, 0x4000
//           extended string kinds: a text with a kind (set_extended_value);
//           0x4000 marks a deleted value, whose text is Orvo_prop::deleted_str
// A property owns its text: copies and assignments are deep and independent.
// Reading a value of another kind answers a defined neutral result (the null
// string, 0, 0.0) instead of failing.
#ifndef ORVO_ORVO_PROP_VALUE_H
#define ORVO_ORVO_PROP_VALUE_H

#include "chd/orvo/orvo_export.h"

#include <cstdint>
#include <string>

#include "chd/core/core_btagstream.h"
#include "chd/core/core_status.h"
#include "chd/core/core_string.h"
#include "chd/orvo/orvo_prop_name.h"

enum Orvo_prop_type : int {
    ORVO_PROP_NONE = 0,
    ORVO_PROP_STRING = 2,
    ORVO_PROP_INT = 4,
    ORVO_PROP_REAL = 5,
    ORVO_PROP_NULL = 6,
    ORVO_PROP_INT7 = 7,
    ORVO_PROP_EXT_100 = 0x100,
    ORVO_PROP_EXT_200 = 0x200,
    ORVO_PROP_EXT_400 = 0x400,
    ORVO_PROP_EXT_1000 = 0x1000,
    ORVO_PROP_EXT_2000 = 0x2000,
    ORVO_PROP_DELETED = 0x4000,
};

// Codes of the property family.
enum : uint32_t {
    ORVO_PROP_BAD_STREAM = 0x7C010201,  // what was being read: a property record is damaged
};

class CHD_ORVO_EXPORT Orvo_prop {
  public:
    // The design data layer's text for a deleted value: "<deleted>".
    static char const* const deleted_str;

    Orvo_prop() = default;  // no name, no value
    explicit Orvo_prop(Orvo_prop_name const& name) : name_(name) {}

    static Orvo_prop make_str(Orvo_prop_name const& name, Core_rstr const& text);
    static Orvo_prop make_int(Orvo_prop_name const& name, long value);  // code 4
    static Orvo_prop make_real(Orvo_prop_name const& name, double value);
    static Orvo_prop make_null(Orvo_prop_name const& name);
    // code must be an extended kind; any other code gives a string (code 2).
    static Orvo_prop make_extended(Orvo_prop_name const& name, Core_rstr const& text, int code);

    // True for 2 and the six extended kinds.
    static bool is_string_type(int code);
    // True for the six extended kinds.
    static bool is_extended_type(int code);
    // True for every code listed above.
    static bool is_valid_type(int code);

    Orvo_prop_name const& get_prop_name() const { return name_; }
    void set_prop_name(Orvo_prop_name const& name) { name_ = name; }

    int prop_type() const { return type_; }
    bool has_value() const { return type_ != ORVO_PROP_NONE; }

    // The text of a string or extended value; the null string for any other
    // kind. The answer views the property's own text: valid until its value
    // changes or the property goes.
    Core_rstr get_str_value() const;
    // Makes the value the string text (a null text reads as ""). keep_kind
    // true keeps the current extended kind when the property has one;
    // otherwise the code becomes 2.
    void set_str_value(Core_rstr const& text, bool keep_kind);
    // Makes the value text with the extended kind code. flag is accepted for
    // the callers' form and has no meaning here. False, and nothing changed,
    // when code is not an extended kind.
    bool set_extended_value(Core_rstr const& text, int code, bool flag);

    // The integer of a code 4 or 7 value; 0 for any other kind.
    long get_int_value() const;
    // Makes the value the integer value: kind 7 stays 7, anything else becomes 4.
    void set_int_value(long value);
    // The same with the kind given: kind 7 gives code 7, anything else 4.
    void set_int_value(long value, int kind);
    // The real of a code 5 value; 0.0 for any other kind.
    double get_real_value() const;
    void set_real_value(double value);
    void set_null_value();  // code 6
    void clear_value();     // code 0: only the name stays

    // The value as text, written into buf (cleared first); the answer views
    // buf. Strings and extended kinds: the text; integers: decimal; reals: the
    // shortest form that reads back to the same double; null and no value: "".
    Core_rstr value_text(Core_sbuf& buf) const;

    // Same name, code and value.
    bool operator==(Orvo_prop const& other) const;
    bool operator!=(Orvo_prop const& other) const { return !(*this == other); }
    // Same code and value, whatever the names.
    bool same_value(Orvo_prop const& other) const;

    // Appends name, code and value to out.
    void write(Core_btagstream& out) const;
    // Reads a property written by write. On a damaged record pushes
    // ORVO_PROP_BAD_STREAM, leaves this property unchanged and returns false.
    bool read(Core_btagstream& in, Core_status& status);

  private:
    Orvo_prop_name name_;
    int type_ = ORVO_PROP_NONE;
    std::string text_;
    long int_ = 0;
    double real_ = 0.0;
};

#endif
