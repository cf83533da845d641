// Resolving a passive id against the current design.
#include "chd/chd_change.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_obj.h"
#include "chd/chd_passive_id.h"
#include "chd_passive_id_util.h"
#include "chd/orvo/orvo_viewpoint.h"

#include <cstring>

using namespace chd_passive_id_util;

namespace {

// Entry i of the list, or null past its end: a damaged or foreign record may hold fewer
// entries than the current path has generated components, which counts as a failed check.
Chd_uid_item const* entry(Chd_uid_list const* list, long i) {
    if (list == nullptr)
        return nullptr;
    return list->item(i);
}

// The offset where the component of text that ends at end begins (just past its "/").
std::size_t component_start(char const* text, std::size_t end) {
    while (end > 0 && text[end - 1] != '/') --end;
    return end;
}

// The climb from position at upward, at being the level above the component of the path that
// ends at end: every generated component uses the next entry, whose uid must be the level
// model's of the position above it. The lookup matched each component against its position's
// name, so the components are read from the path text, in one pass from its end, instead of
// from the positions.
// Moves p (the end of a path component in text) back to the component's start: whether the
// component is a generated name. A "$" right after the component's "/" follows the "/", which
// is not one of I, N, P.
inline bool component_from_end(char const* text, std::size_t& p) {
    bool generated = false;
    for (; p > 0 && text[p - 1] != '/'; --p) {
        if (text[p - 1] == '$' && p >= 2) {
            char const before = text[p - 2];
            generated = generated || before == 'I' || before == 'N' || before == 'P';
        }
    }
    return generated;
}

bool climb_holds(char const* text, std::size_t end, Orvo_design_link const* at,
                 Chd_uid_list const* list, long i) {
    std::size_t p = end;
    while (at != nullptr) {
        bool const generated = component_from_end(text, p);
        if (generated) {
            Chd_uid_item const* next = entry(list, i++);
            if (next == nullptr || (next->old_uid() != level_uid_at(at) && !kept_at(at, *next)))
                return false;
        }
        if (is_root_at(at) || p == 0)
            return true;
        at = parent_at(at);
        --p;  // past the "/"
    }
    return true;
}

// The same climb as a plan: the number of parent steps from at to each level whose uid is
// checked, in order. The count of steps, or -1 when there are more than max.
int climb_plan(char const* text, std::size_t end, std::uint16_t* plan, int max) {
    std::size_t p = end;
    int n = 0;
    unsigned steps = 0;
    for (;;) {
        bool const generated = component_from_end(text, p);
        if (generated) {
            if (n == max)
                return -1;
            plan[n++] = static_cast<std::uint16_t>(steps);
            steps = 0;
        }
        if (p <= 1)
            return n;  // the first component: its level is the root, where the climb ends
        ++steps;
        --p;
    }
}

// Whether the uids are the same, compared in place (Core_uuid's equality is of the bytes).
inline bool same_uid(Core_uuid const& a, Core_uuid const& b) {
    return std::memcmp(a.bytes(), b.bytes(), Core_uuid::SIZE) == 0;
}

// dense, when not null, holds the list's items in list order (entry i is dense[i]).
bool plan_holds(std::uint16_t const* plan, int n, Orvo_design_link const* at,
                Chd_uid_list const* list, Chd_uid_item const* dense, long i) {
    long const count = list == nullptr ? 0 : list->count();
    for (int k = 0; k < n; ++k) {
        for (unsigned s = plan[k]; s > 0 && at != nullptr; --s) at = parent_at(at);
        if (at == nullptr)
            return true;  // out of the tree: the climb would have ended here
        if (i >= count)
            return false;  // fewer entries than generated components
        Chd_uid_item const* next = dense != nullptr ? &dense[i] : list->item(i);
        ++i;
        if (next == nullptr)
            return false;
        if (!same_uid(next->old_uid(), level_uid_at(at)) && !kept_at(at, *next))
            return false;
    }
    return true;
}

// The first steps for a pin with a generated name: its instance's own model (a placeholder
// when it has no hierarchy, its name then the internal one) and the level above the instance,
// against the first two entries. On success c is the position two levels above the instance.
bool generated_pin_holds(Orvo_design_cursor& c, Chd_uid_list const* list, Core_heap* heap) {
    Chd_uid_item const* pin_entry = entry(list, 0);
    Chd_uid_item const* inst_entry = entry(list, 1);
    if (pin_entry == nullptr || inst_entry == nullptr)
        return false;
    Core_sbuf b(heap);
    Core_uuid const u = pin_instance_entry(c, b);
    if (u != pin_entry->old_uid())
        return false;
    c = c.parent();
    if (level_uid(c) != inst_entry->old_uid())
        return false;
    if (chd_rstr_not_equal(b.rstr(), inst_entry->leafname()))
        return false;
    c = c.parent();
    return true;
}

}  // namespace

// Defined before its one caller and inline, so that the lookup pays no call for it.
inline bool Chd_passive_id::generated_components_hold(Orvo_design_cursor const& r, char const* text,
                                                      std::size_t length) {
    // Instances and nets: the object's own name is the last component. A pin's name is the
    // last component too, its instance the one before.
    std::size_t end = length;
    long i = 0;
    if (object_type_ == Orvo_design_viewpoint::REF_INSTANCE ||
        object_type_ == Orvo_design_viewpoint::REF_NET) {
        // The climb starts at the level above the object, stood on without counting it.
        return climb_from(text, end, parent_at(r.link()), i);
    }
    Orvo_design_cursor c = r.parent();
    if (object_type_ != Orvo_design_viewpoint::REF_PIN) {
        // Of no kind: the object's own name counts as empty; the climb goes on from the level
        // above.
        Orvo_design_link const* at = c.link();
        std::size_t const start = component_start(text, end);
        if (at == nullptr || is_root_at(at) || start == 0)
            return true;
        return climb_holds(text, start - 1, parent_at(at), uid_list_, i);
    }
    // A pin id that finds something other than a pin has found the wrong object.
    if (!r.is_extended())
        return false;
    std::size_t const pin_start = component_start(text, end);
    if (is_generated(text + pin_start, end - pin_start)) {
        if (!generated_pin_holds(c, uid_list_, heap_))
            return false;
        i = 2;
        // Next: the component above the instance, with the level above it.
        std::size_t const inst_start = pin_start == 0 ? 0 : component_start(text, pin_start - 1);
        if (inst_start == 0)
            return true;
        end = inst_start - 1;
    }
    return climb_from(text, end, c.link(), i);
}

Orvo_design_cursor Chd_passive_id::current_object(Core_status& status) {
    refused_ = false;
    if (Chd_obj__p == nullptr || Chd_obj__p->Chd_viewpoint().null())
        return Orvo_design_cursor::NULL_DC;
    Core_rstr const path = pathname_.rstr();
    Orvo_design_cursor r = Chd_obj__p->Chd_viewpoint()->hier_ref(
        path, status, Orvo_design_cursor::NULL_DC, object_type_);
    if (status.holds_error())
        return Orvo_design_cursor::NULL_DC;
    if (r.is_null())
        return Orvo_design_cursor::NULL_DC;
    if (is_compact_root(r) || uid_list_ == nullptr || uid_list_->count() == 0)
        return r;
    // A path without a "$" has no generated component: no entry is used, nothing to check.
    char const* const text = path.str();
    std::size_t const length = path.length();
    if (text == nullptr)
        return r;
    if (path_has_dollar_ < 0)
        path_has_dollar_ = std::memchr(text, '$', length) != nullptr ? 1 : 0;
    if (path_has_dollar_ == 0)
        return r;
    if (generated_components_hold(r, text, length))
        return r;
    // A pin id that found no pin has found the wrong kind, not a changed model.
    refused_ = object_type_ != Orvo_design_viewpoint::REF_PIN || r.is_extended();
    return Orvo_design_cursor::NULL_DC;
}

Orvo_design_cursor Chd_passive_id::current_object(Core_status& status, Core_status& refusal) {
    Orvo_design_cursor r = current_object(status);
    if (refused_)
        refusal.push(CHD_PASSIVE_ID_STALE, pathname_.rstr());
    return r;
}

bool Chd_passive_id::climb_from(char const* text, std::size_t end, Orvo_design_link const* at,
                                long i) {
    // The plan depends on the path and the kind only, which change only when a record is read.
    if (climb_plan_size_ == -1) {
        climb_plan_size_ = climb_plan(text, end, climb_plan_, MAX_CLIMB_PLAN);
        if (climb_plan_size_ < 0)
            climb_plan_size_ = -2;
    }
    if (climb_plan_size_ < 0)
        return climb_holds(text, end, at, uid_list_, i);
    // Items built in the id's block in list order are read from it directly.
    bool const dense = slab_ != nullptr && uid_list_ != nullptr && slab_used_ == uid_list_->count();
    return plan_holds(climb_plan_, climb_plan_size_, at, uid_list_, dense ? slab_ : nullptr, i);
}
