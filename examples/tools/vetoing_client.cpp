/*
 * Holds one named property within a range: verify() lets acceptable() judge the new value, and
 * counts and explains each veto.
 */
#include "vetoing_client.h"

#include "chd/core/core.h"
#include "edit_text.h"

Vetoing_client::Vetoing_client(int pre, int post, std::string const& name,
                               std::string const& property, double low, double high,
                               std::ostream& out)
    : Chd_client(pre, post, Core_rstr(name)),
      property_(property),
      low_(low),
      high_(high),
      out_(out) {}

bool Vetoing_client::acceptable(Orvo_prop const& new_prop) const {
    if (property_ != new_prop.get_prop_name().str())
        return true;
    // The type is checked before the value is read as a real.
    if (new_prop.prop_type() != ORVO_PROP_REAL)
        return true;  // deletions and other kinds are not this guard's business
    double value = new_prop.get_real_value();
    // Both bounds are allowed: with 1 to 5, 5 passes and 5.1 is vetoed. NaN fails both
    // comparisons, so it is vetoed too.
    return value >= low_ && value <= high_;
}

bool Vetoing_client::verify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                            Orvo_prop const& new_prop, bool, CHD_CHANGE_TYPE, bool, Core_status&) {
    if (acceptable(new_prop))
        return true;
    ++vetoes_;
    out_ << "    [" << name() << "] vetoes " << chd_examples::describe_edit(dc, old_prop, new_prop)
         << "  (allowed: " << low_ << " to " << high_ << ")" << std::endl;
    return false;
}
