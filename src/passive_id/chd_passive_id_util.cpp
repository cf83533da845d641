// The process-wide pattern and placeholder of passive ids, and small cursor helpers.
#include "chd_passive_id_util.h"

#include "chd/chd_obj.h"
#include "core/core_reg_exp.h"
#include "orvo/orvo_model.h"

namespace chd_passive_id_util {

namespace {

Core_reg_exp const* make_generated_pattern() {
    Core_rstr const text("[INP]\\$");
    // Kept for the life of the process on the library heap; before any distributor made that
    // heap, on the C++ heap, so that leak checkers still see it as reachable.
    if (chd__misc_heap == nullptr)
        return ::new Core_reg_exp(text, nullptr, nullptr);
    return new (chd__misc_heap) Core_reg_exp(text, chd__misc_heap, nullptr);
}

}  // namespace

bool is_generated(Core_rstr const& name) {
    static Core_reg_exp const* pattern = make_generated_pattern();
    return pattern->found_in(name);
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
