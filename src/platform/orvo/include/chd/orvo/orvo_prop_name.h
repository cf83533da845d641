// Property names and the process-wide interned property-name table.
//
// An Orvo_prop_name is a small handle to one text interned in the global
// table: two names are equal exactly when their texts are equal, and copying
// a name copies a pointer. The default name is "no name"; building a name
// from a null or empty text, or from a text holding a NUL byte, also gives no
// name (so null and "" are one and the same absent name, and no name stands
// for a shorter one). Building a name from a text interns the text; the
// table's get_name(text, false) only looks a text up. The table is a
// process-wide object that lives until exit and never forgets a text, so the
// text of a name stays valid for the life of the process.
#ifndef ORVO_ORVO_PROP_NAME_H
#define ORVO_ORVO_PROP_NAME_H

#include "chd/orvo/orvo_export.h"

#include <string>

#include "chd/core/core_string.h"

class CHD_ORVO_EXPORT Orvo_prop_name {
  public:
    Orvo_prop_name() = default;  // no name
    // Interns text (null or "" give no name).
    Orvo_prop_name(char const* text);
    Orvo_prop_name(Core_rstr const& text);
    Orvo_prop_name(std::string const& text);

    // The interned name of text; with add false, no name when text was never
    // interned.
    static Orvo_prop_name get_name(Core_rstr const& text, bool add);

    bool null() const { return text_ == nullptr; }
    bool empty() const { return text_ == nullptr; }
    // The text; the null string for no name.
    Core_rstr text() const { return text_ ? Core_rstr(text_) : Core_rstr(); }
    // The text; "" for no name.
    char const* str() const { return text_ ? text_ : Core_rstr::EMPTY_CHAR_VEC; }

    bool operator==(Orvo_prop_name const& other) const { return text_ == other.text_; }
    bool operator!=(Orvo_prop_name const& other) const { return text_ != other.text_; }

  private:
    friend class Orvo_prop_name_table;
    char const* text_ = nullptr;  // owned by the table
};

class CHD_ORVO_EXPORT Orvo_prop_name_table {
  public:
    static Orvo_prop_name_table& global();  // the process-wide table

    // The interned name of text; with add true the text is interned when
    // it is new, with add false the answer is no name for a new text. A null
    // or empty text is no name either way.
    Orvo_prop_name get_name(Core_rstr const& text, bool add);
    bool contains(Core_rstr const& text) const;
    long count() const;  // interned texts

  private:
    Orvo_prop_name_table();
    struct Impl;
    Impl* impl_;  // lives until exit with the table
};

#endif
