// Type records of persistent objects and the process-wide type manager.
//
// Every class of persistent object names one Pelk_type_rep: a name and the
// record of the class it derives from. A record registers itself with the
// global type manager when it is constructed and leaves it when it is
// destroyed, so define records as objects with static storage duration
// (for example `Pelk_type_rep const Orvo_model__Pelk_type_rep("orvo_model",
// &Orvo_valid_model__Pelk_type_rep, ...)`) in the translation unit of their
// class, which every user of the class links in anyway. Records are never
// copied; the manager only points at them. The manager is a process-wide
// object that lives until exit. The design data layer defines the record named
// "qel_symbol" for its symbol objects.
#ifndef PELK_PELK_TYPE_H
#define PELK_PELK_TYPE_H

#include "chd/pelk/pelk_export.h"

#include <string>
#include <vector>

#include "chd/core/core_string.h"

class Pelk_do;
class Pelk_store;

// Builds a new, empty in-memory object of a type at path in store, as a
// store needs to open a stored object it has not loaded yet. The object is
// built with `new` and is owned by whoever wraps it in a reference.
using Pelk_factory = Pelk_do* (*)(Core_rstr const& path, Pelk_store* store);

class CHD_PELK_EXPORT Pelk_type_rep {
  public:
    // name must stay valid for the record's life (a literal); parent may be
    // null for a root type. factory may be null: objects of the type can then
    // be written and checked but not opened from the store by path alone.
    Pelk_type_rep(char const* name, Pelk_type_rep const* parent, Pelk_factory factory = nullptr);
    ~Pelk_type_rep();
    Pelk_type_rep(Pelk_type_rep const&) = delete;
    Pelk_type_rep& operator=(Pelk_type_rep const&) = delete;

    char const* name() const { return name_ ? name_ : ""; }
    Pelk_type_rep const* parent() const { return parent_; }
    Pelk_factory factory() const { return factory_; }

    // True when this record is other or derives from it, directly or not.
    bool is_derived_from(Pelk_type_rep const& other) const;
    // The same; false for a null other.
    bool is_derived_from(Pelk_type_rep const* other) const;

  private:
    char const* name_;
    Pelk_type_rep const* parent_;
    Pelk_factory factory_;
};

class CHD_PELK_EXPORT Pelk_type_mgr {
  public:
    // The process-wide manager (never null; lives until exit).
    static Pelk_type_mgr* global_type_mgr();

    // The record registered under name, or null. When several live records
    // share a name, the one registered first is answered.
    Pelk_type_rep const* get(Core_rstr const& name) const;
    Pelk_type_rep const* get(char const* name) const { return get(Core_rstr(name)); }

    // Every registered record, in registration order.
    std::vector<Pelk_type_rep const*> types() const { return types_; }

    // Called by the record's constructor and destructor; nothing happens for
    // a null record, a second add of the same record, or removing an absent one.
    void add(Pelk_type_rep const* type);
    void remove(Pelk_type_rep const* type);

  private:
    Pelk_type_mgr() = default;
    std::vector<Pelk_type_rep const*> types_;
};

// Records of the two base classes of the object store.
extern CHD_PELK_EXPORT Pelk_type_rep const Pelk_do__Pelk_type_rep;      // "pelk_do"
extern CHD_PELK_EXPORT Pelk_type_rep const Pelk_idable__Pelk_type_rep;  // "pelk_idable", derives from pelk_do

#endif
