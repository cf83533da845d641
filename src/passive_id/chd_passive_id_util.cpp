// The generated-name test and the placeholder uid of passive ids, and small cursor helpers.
#include "chd_passive_id_util.h"

#include "chd/chd_obj.h"
#include "chd/orvo/orvo_model.h"

namespace chd_passive_id_util {

bool is_generated(Core_rstr const& name) {
    return name.str() != nullptr && is_generated(name.str(), name.length());
}

Core_uuid const& placeholder_uid() {
    // A fixed value, the same in every process and session: ids are written to streams and
    // resolved elsewhere, and a per-process value would refuse every id of a generated pin on
    // an instance without a model there. Not nil, so that it differs from a level without a
    // model and from a missing entry of a damaged record.
    static uint8_t const bytes[Core_uuid::SIZE] = {0x5c, 0x1d, 0x0e, 0x7a, 0x3b, 0x94, 0x4f, 0x61,
                                                   0x8d, 0x2a, 0x6c, 0x15, 0xe0, 0x47, 0xb3, 0x98};
    static Core_uuid const placeholder(bytes);
    return placeholder;
}

Core_uuid level_uid(Orvo_design_cursor const& c) {
    Orvo_valid_model__Ref model = c.level_model();
    if (model.null())
        return Core_uuid(false);
    return model->uid();
}

Core_uuid pin_instance_entry(Orvo_design_cursor const& c, Core_sbuf& buf) {
    if (c.is_compact() && c.is_hier_inst()) {
        c.leafname(buf);
        return level_uid(c);
    }
    c.int_leafname(buf);
    return placeholder_uid();
}

Core_uuid const& nil_uid() {
    static Core_uuid const nil(false);
    return nil;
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
