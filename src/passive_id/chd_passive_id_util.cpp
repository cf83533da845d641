// The process-wide pattern and placeholder of passive ids, and small cursor helpers.
#include "chd_passive_id_util.h"

#include "chd/chd_obj.h"
#include "core/core_reg_exp.h"
#include "orvo/orvo_model.h"

namespace chd_passive_id_util {

bool is_generated(Core_rstr const& name) {
    // Compiled once and kept for the life of the process, like the library heap it lives on.
    static Core_reg_exp const* pattern =
        new (chd__misc_heap) Core_reg_exp(Core_rstr("[INP]\\$"), chd__misc_heap, nullptr);
    return pattern->found_in(name);
}

Core_uuid const& placeholder_uid() {
    static Core_uuid const* placeholder = new Core_uuid(true);
    return *placeholder;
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
