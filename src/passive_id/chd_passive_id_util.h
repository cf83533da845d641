// Helpers shared by building and resolving passive ids: the generated-name test, the
// placeholder uid, the level uid of a position and the names of a cursor.
#ifndef CHD_SRC_PASSIVE_ID_CHD_PASSIVE_ID_UTIL_H
#define CHD_SRC_PASSIVE_ID_CHD_PASSIVE_ID_UTIL_H

#include "chd/chd_export.h"
#include "chd/chd_passive_id.h"
#include "chd/core/core_string.h"
#include "chd/core/core_uuid.h"
#include "chd/orvo/orvo_cursor.h"
#include "chd/orvo/orvo_model.h"

// Exported from a shared library for the library's own tests, which check these helpers.
namespace chd_passive_id_util {

// True when the length characters at text hold one of I, N, P immediately followed by "$".
// Read directly: every component of every id is tested, and the pattern engine costs far more
// than these few compares.
inline bool is_generated(char const* text, std::size_t length) {
    for (std::size_t i = 1; i < length; ++i) {
        if (text[i] != '$')
            continue;
        char const before = text[i - 1];
        if (before == 'I' || before == 'N' || before == 'P')
            return true;
    }
    return false;
}

// The same for a name.
CHD_EXPORT bool is_generated(Core_rstr const& name);

// The uid that stands for the level uid of a pin's instance without a hierarchy; one object for
// the process, made on first use and kept.
CHD_EXPORT Core_uuid const& placeholder_uid();

// The uid of the level model at c; the nil uuid when c has none (null or invalid cursors too).
CHD_EXPORT Core_uuid level_uid(Orvo_design_cursor const& c);

// The entry of a generated pin's instance, at c (the instance): its name into buf (the
// instance's own name when it is a hierarchical instance of a compact cursor, its internal
// name otherwise) and, answered, its uid (the instance's level model's, or the placeholder).
CHD_EXPORT Core_uuid pin_instance_entry(Orvo_design_cursor const& c, Core_sbuf& buf);

// The name of the object c designates for the walk: the pin's name for a pin, else the leaf name.
CHD_EXPORT void object_name(Orvo_design_cursor const& c, Core_sbuf& buf);

// The climb above an object reads positions in place, as a compact cursor on each would answer
// (a position out of the tree: empty name, no parent, not the root, the nil uid); names are
// views of the design objects' own, valid while the tree is not changed. The empty name is the
// null string, which reads as empty and costs no look at a text.
inline Core_rstr leafname_at(Orvo_design_link const* l) {
    if (l == nullptr || !l->is_valid() || l->object() == nullptr)
        return Core_rstr();
    return l->object()->obj_name();
}
inline Orvo_design_link* parent_at(Orvo_design_link const* l) {
    return l != nullptr && l->is_valid() ? l->parent() : nullptr;
}
inline bool is_root_at(Orvo_design_link const* l) {
    return l != nullptr && l->is_valid() && l->is_root();
}
// The uid of the level model at l (the nil uuid when it has none).
CHD_EXPORT Core_uuid const& nil_uid();
inline Core_uuid const& level_uid_at(Orvo_design_link const* l) {
    if (l == nullptr || !l->is_valid() || l->level_model().null())
        return nil_uid();
    return l->level_model()->uid();
}

// Whether the entry (a generated name, the uid of the model that held it) still holds at l
// although the uid differs: the level model there changed, but records that the name names
// the same object as in the version of that uid.
inline bool kept_at(Orvo_design_link const* l, Chd_uid_item const& entry) {
    if (l == nullptr || !l->is_valid() || l->level_model().null())
        return false;
    return l->level_model()->keeps_name(entry.old_uid(), entry.leafname());
}

// True at the root position of a compact cursor, where the climb ends.
inline bool is_compact_root(Orvo_design_cursor const& c) {
    return c.is_compact() && is_root_at(c.link());
}

}  // namespace chd_passive_id_util

#endif
