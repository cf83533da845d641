/*
 * Turns cursors, properties and notification phases into the short texts the example tools print.
 * describe_edit() joins a path, the property name and two value_of() texts, while current_value()
 * first reads the property through the cursor and then formats it the same way.
 */
#include "edit_text.h"

namespace chd_examples {

std::string path_of(Orvo_design_cursor const& dc) {
    Core_sbuf buf;
    dc.pathname(buf, false);
    return buf.rstr().to_string();
}

std::string value_of(Orvo_prop const& prop) {
    if (!prop.has_value())
        return "(none)";
    if (prop.prop_type() == ORVO_PROP_NULL)
        return "(null)";
    Core_sbuf buf;
    return prop.value_text(buf).to_string();
}

std::string describe_edit(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                          Orvo_prop const& new_prop) {
    return path_of(dc) + " " + new_prop.get_prop_name().str() + ": " + value_of(old_prop) + " -> " +
           value_of(new_prop);
}

char const* notify_name(Chd_client::CHD_NOTIFY_TYPE notify) {
    switch (notify) {
        case Chd_client::CHD_VERIFY_NOTIFY:
            return "verify";
        case Chd_client::CHD_PRE_NOTIFY:
            return "pre-notify";
        case Chd_client::CHD_POST_NOTIFY:
            return "post-notify";
    }
    return "?";
}

std::string current_value(Orvo_design_cursor const& dc, std::string const& name) {
    // Starts with a name and no value; the name selects what get_unevaluated_prop() looks up and
    // fills in.
    Orvo_prop prop{Orvo_prop_name(name)};
    if (!dc.get_unevaluated_prop(prop, false))
        return "(absent)";
    return value_of(prop);
}

}  // namespace chd_examples
