// Building a passive id from a design cursor.

#include "chd/chd_change.h"
#include "chd/chd_obj.h"
#include "chd/chd_passive_id.h"
#include "chd_passive_id_util.h"
#include "chd/core/core_hash.h"
#include "chd/core/core_reg_exp.h"
#include "chd/orvo/orvo_cursor.h"

using namespace chd_passive_id_util;

namespace {

enum class Root_test { GATHER, NO_UIDS };

// Whether path is key itself or the key's pattern is found in it; on a match, rest is the part
// of path after the match.
enum class Key_match { NONE, SAME, FOUND };

Key_match match_key(Core_rstr const& key, Core_rstr const& path, Core_heap* heap, Core_sstr& rest) {
    if (chd_rstr_equal(key, path))
        return Key_match::SAME;
    // The key is compiled as it stands: ids written by other processes carry entries made by
    // this same rule, so a key's "$" or "[" keeps its pattern meaning and the match may lie
    // anywhere in the path.
    Core_reg_exp pattern(key, heap, nullptr);
    long start = 0;
    long m = pattern.search_from(path, start);
    if (!pattern.matched())
        return Key_match::NONE;
    long length = static_cast<long>(path.length());
    // sub clamps the offset and the length to the path.
    char* text = Core_sutil::sub(heap, path, m, length - (m - start));
    rest.copy(heap, Core_rstr(text));
    qel_delete(text);
    return Key_match::FOUND;
}

// Consults the root-of-changes table of the operation under way, if any.
Root_test root_of_changes_test(Core_rstr const& path, Core_heap* heap) {
    if (Chd_obj__p == nullptr || Chd_obj__p->root_of_changes_lst_p() == nullptr)
        return Root_test::GATHER;
    Core_hashscan scan(Chd_obj__p->root_of_changes_lst_p());
    while (scan.next()) {
        Core_sstr rest(heap);
        Key_match match = match_key(Core_rstr(scan.str_key()), path, heap, rest);
        if (match == Key_match::SAME)
            return Root_test::NO_UIDS;
        if (match == Key_match::FOUND)
            return is_generated(rest.rstr()) ? Root_test::GATHER : Root_test::NO_UIDS;
    }
    return Root_test::GATHER;
}

int object_type_of(Orvo_design_cursor const& dc) {
    if (dc.is_extended())
        return Orvo_design_viewpoint::REF_PIN;
    if (!dc.is_compact())
        return Chd_passive_id::NO_TYPE;
    // As the cursor answers: the flags of its position, 0 for one out of the tree.
    Orvo_design_link const* l = dc.link();
    switch (l->is_valid() ? l->position_flags() : 0u) {
        case Orvo_design_link::POS_INSTANCE:
            return Orvo_design_viewpoint::REF_INSTANCE;
        case Orvo_design_link::POS_NET:
            return Orvo_design_viewpoint::REF_NET;
        default:
            return Chd_passive_id::NO_TYPE;
    }
}

}  // namespace

Chd_passive_id::Chd_passive_id(Orvo_design_cursor const& dc, Core_status& status, Core_heap* heap)
    : pathname_(heap), heap_(heap), own_uid_list_(Core_blist::DEFAULT_CAPACITY, heap) {
    status.reset();
    Core_sbuf path(heap);
    dc.pathname(path, false);
    pathname_.copy(heap, path.rstr());
    uid_list_ = &own_uid_list_;  // just made, empty
    object_type_ = object_type_of(dc);
    if (is_compact_root(dc))
        return;
    if (root_of_changes_test(pathname_.rstr(), heap) == Root_test::NO_UIDS)
        return;

    if (dc.is_compact()) {
        // An instance or a net: its own name, read in place, then the climb from the level above.
        record_climb(parent_at(dc.link()),
                     object_type_ != NO_TYPE ? leafname_at(dc.link()) : Core_rstr());
        return;
    }
    Core_sbuf a(heap);  // names of a pin and its instance, which are not read in place
    Orvo_design_link* at = nullptr;
    {
        Orvo_design_cursor c = dc.parent();
        if (object_type_ != NO_TYPE)
            object_name(dc, a);
        if (dc.is_extended() && is_generated(a.rstr())) {
            // The pin and its instance: the instance's own model (a placeholder when it has no
            // hierarchy, its name then being the internal one), then the level above the
            // instance.
            Core_sbuf b(heap);
            Core_uuid const u = pin_instance_entry(c, b);
            append_uid(u, a.rstr());
            c = c.parent();
            a.assign(b.rstr());
            c.leafname(b);
            append_uid(level_uid(c), a.rstr());
            c = c.parent();
            a.assign(b.rstr());
        }
        at = c.link();
    }
    record_climb(at, a.rstr());
}

void Chd_passive_id::record_climb(Orvo_design_link* at, Core_rstr name) {
    // The rest of the climb stands on positions without counting them and reads the names in
    // place (nothing changes the tree meanwhile). Its entries are gathered first, so that they
    // can go into one block.
    struct Found {
        Core_uuid const* uid;
        char const* text;
        std::size_t length;
    };
    constexpr int GATHERED = 32;
    Found found[GATHERED];
    int n = 0;
    std::size_t name_bytes = 0;
    auto flush = [&]() {
        reserve_uids(n, name_bytes);
        for (int k = 0; k < n; ++k)
            append_uid(*found[k].uid, Core_rstr(found[k].text, found[k].length));
        n = 0;
        name_bytes = 0;
    };
    while (at != nullptr) {
        if (is_generated(name.str(), name.length())) {
            if (n == GATHERED)
                flush();
            found[n++] = Found{&level_uid_at(at), name.str(), name.length()};
            name_bytes += name.length() + 1;
        }
        Core_rstr const above = leafname_at(at);
        if (is_root_at(at))
            break;
        at = parent_at(at);
        name = above;
    }
    flush();
}
