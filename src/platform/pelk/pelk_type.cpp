/*
 * Keeps a process-wide registry of runtime type records, each linked to its parent. A record
 * enters the registry when constructed and leaves it when destroyed, so what a lookup by name
 * finds depends on which records exist at that moment. Ancestry tests follow the parent links
 * alone and never consult the registry.
 */
#include "chd/pelk/pelk_type.h"

#include <algorithm>
#include <cstring>

Pelk_type_rep const Pelk_do__Pelk_type_rep("pelk_do", nullptr);
Pelk_type_rep const Pelk_idable__Pelk_type_rep("pelk_idable", &Pelk_do__Pelk_type_rep);

Pelk_type_rep::Pelk_type_rep(char const* name, Pelk_type_rep const* parent, Pelk_factory factory)
    : name_(name), parent_(parent), factory_(factory) {
    // The manager is created on first use, so records built during static initialization can
    // register in any order.
    Pelk_type_mgr::global_type_mgr()->add(this);
}

Pelk_type_rep::~Pelk_type_rep() {
    Pelk_type_mgr::global_type_mgr()->remove(this);
}

bool Pelk_type_rep::is_derived_from(Pelk_type_rep const& other) const {
    // A chain longer than any real hierarchy means a cycle of parents; stop.
    int guard = 0;
    for (Pelk_type_rep const* t = this; t && guard < 1000; t = t->parent_, ++guard) {
        // Records match by address, not name, and the walk starts at this, so a type counts as
        // derived from itself.
        if (t == &other)
            return true;
    }
    return false;
}

bool Pelk_type_rep::is_derived_from(Pelk_type_rep const* other) const {
    return other && is_derived_from(*other);
}

Pelk_type_mgr* Pelk_type_mgr::global_type_mgr() {
    // Process-wide and never destroyed: records with static storage in any
    // unit may leave it during exit in any order.
    static Pelk_type_mgr* const mgr = new Pelk_type_mgr;
    return mgr;
}

Pelk_type_rep const* Pelk_type_mgr::get(Core_rstr const& name) const {
    if (name.is_null())
        return nullptr;
    for (Pelk_type_rep const* t : types_) {
        // When two records share a name, the one registered first wins.
        if (std::strcmp(t->name(), name.str()) == 0)
            return t;
    }
    return nullptr;
}

void Pelk_type_mgr::add(Pelk_type_rep const* type) {
    if (!type)
        return;
    if (std::find(types_.begin(), types_.end(), type) != types_.end())
        return;
    types_.push_back(type);
}

void Pelk_type_mgr::remove(Pelk_type_rep const* type) {
    auto it = std::find(types_.begin(), types_.end(), type);
    if (it != types_.end())
        types_.erase(it);
}
