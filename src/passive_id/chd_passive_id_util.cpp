// The generated-name test and the placeholder uid of passive ids, and small cursor helpers.
#include "chd_passive_id_util.h"

#include "chd/chd_obj.h"
#include "orvo/orvo_model.h"

namespace chd_passive_id_util {

bool is_generated(Core_rstr const& name) {
    // The pattern "[INP]\$" (one of I, N, P, then a literal "$", anywhere in the name), read
    // directly: every component of every id is tested, and the pattern engine costs far more
    // than these few compares.
    char const* const text = name.str();
    std::size_t const length = name.length();
    for (std::size_t i = 1; i < length; ++i) {
        if (text[i] != '$')
            continue;
        char const before = text[i - 1];
        if (before == 'I' || before == 'N' || before == 'P')
            return true;
    }
    return false;
}

Core_uuid const& placeholder_uid() {
    // One value for the process; a static object needs no release and no destruction.
    static Core_uuid const placeholder(true);
    return placeholder;
}

Core_uuid level_uid(Orvo_design_cursor const& c) {
    Orvo_valid_model__Ref model = c.level_model();
    if (model.null())
        return Core_uuid(false);
    return model->uid();
}

Core_uuid const& level_uid_at(Orvo_design_link const* l) {
    static Core_uuid const nil(false);
    if (l == nullptr || !l->is_valid() || l->level_model().null())
        return nil;
    return l->level_model()->uid();
}

void object_name(Orvo_design_cursor const& c, Core_sbuf& buf) {
    buf.clear();
    if (!c.is_extended()) {
        c.leafname(buf);
        return;
    }
    Orvo_pin_list const* pins = c.pin_list();
    if (pins != nullptr)
        pins->get_name(buf, c.pin_index());
}

}  // namespace chd_passive_id_util
