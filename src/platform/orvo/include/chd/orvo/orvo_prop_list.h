// Property lists with fixed flags, and their scanner.
//
// An Orvo_prop_list holds at most one property per name, in the order the
// names were first added (replacing a value keeps its place), plus a fixed
// flag per name. The flags are kept apart from the values: a name may be
// fixed whether or not the list holds a property of that name, and deleting
// a property leaves its flag. The list does not enforce the flags: callers
// decide what a fixed property forbids. Lists copy deeply and can be written
// to and read from the tagged stream, so the objects that own them can be
// stored with their properties.
//
// Orvo_property_scnr walks a list in order. The list must outlive the
// scanner; it may change during a scan without harm (positions are checked
// on every step), though a pointer the scanner gave is valid only until the
// list next changes. A scanner that has reached the end stays there until
// reset(), even when properties are added afterwards.
#ifndef ORVO_ORVO_PROP_LIST_H
#define ORVO_ORVO_PROP_LIST_H

#include "chd/orvo/orvo_export.h"

#include <vector>

#include "chd/core/core_btagstream.h"
#include "chd/core/core_status.h"
#include "chd/orvo/orvo_prop_name.h"
#include "chd/orvo/orvo_prop_value.h"

class CHD_ORVO_EXPORT Orvo_prop_list {
  public:
    Orvo_prop_list() = default;
    Orvo_prop_list(Orvo_prop_list const&) = default;
    // Moving and assigning count as edits of the design (Orvo::design_edits) when a list
    // becomes empty or stops being empty; a moved-from list is empty.
    Orvo_prop_list(Orvo_prop_list&& other) noexcept;
    Orvo_prop_list& operator=(Orvo_prop_list const& other);
    Orvo_prop_list& operator=(Orvo_prop_list&& other) noexcept;
    ~Orvo_prop_list() = default;

    long count() const { return static_cast<long>(props_.size()); }
    bool empty() const { return props_.empty(); }
    // The property at index i (0-based, list order); null outside the list.
    Orvo_prop const* at(long i) const;
    // The property named name; null when absent or for no name.
    Orvo_prop const* find(Orvo_prop_name const& name) const;
    Orvo_prop* find(Orvo_prop_name const& name);
    bool contains(Orvo_prop_name const& name) const { return find(name) != nullptr; }

    // Adds prop, or replaces the property of the same name in its place.
    // False, nothing changed, for a property without a name.
    bool set_orvo_prop(Orvo_prop const& prop);
    // Removes the property named name; when removed is not null the removed
    // property is added to it. False when absent.
    bool delete_prop(Orvo_prop_name const& name, Orvo_prop_list* removed);
    // Replaces the value of the existing property named like prop; when
    // old_values is not null the previous property is added to it. False, and
    // nothing added, when the list has no such property.
    bool change_prop(Orvo_prop const& prop, Orvo_prop_list* old_values);
    // Finds the property named like prop and fills prop's value from it
    // (the name stays); when absent here, looks in fallback when given. False,
    // prop unchanged, when found nowhere.
    bool get_orvo_prop(Orvo_prop& prop, Orvo_prop_list const* fallback) const;

    // Fixed flags.
    bool fixed(Orvo_prop_name const& name) const;
    void set_fixed(Orvo_prop_name const& name, bool fixed);  // no name: nothing
    std::vector<Orvo_prop_name> fixed_names() const { return fixed_; }

    void clear();  // properties and flags

    bool operator==(Orvo_prop_list const& other) const;
    bool operator!=(Orvo_prop_list const& other) const { return !(*this == other); }

    // Appends the properties and the fixed names to out.
    void write(Core_btagstream& out) const;
    // Replaces the list by one written by write. On a damaged stream pushes
    // ORVO_PROP_BAD_STREAM, leaves the list unchanged and returns false.
    bool read(Core_btagstream& in, Core_status& status);

  private:
    long index_of(Orvo_prop_name const& name) const;

    std::vector<Orvo_prop> props_;
    std::vector<Orvo_prop_name> fixed_;
};

class CHD_ORVO_EXPORT Orvo_property_scnr {
  public:
    // A scan of list (a null list scans nothing).
    explicit Orvo_property_scnr(Orvo_prop_list const* list) : list_(list) {}
    explicit Orvo_property_scnr(Orvo_prop_list const& list) : list_(&list) {}

    // The next property, or null at the end.
    Orvo_prop const* next();
    Orvo_prop const* operator()() { return next(); }
    // The property next() gave last (null before the first and at the end).
    Orvo_prop const* curr() const;
    void reset() {
        next_ = 0;
        done_ = false;
    }

  private:
    Orvo_prop_list const* list_;
    long next_ = 0;
    bool done_ = false;
};

#endif
