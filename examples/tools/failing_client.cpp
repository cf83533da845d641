/*
 * Prints each edit announced in pre-notification and fails those of the property named in
 * property_. A failure is counted and pushed onto the caller's status with a sentence as its
 * argument. Recovery only counts and prints; it pushes nothing, so it reports no error.
 */
#include "failing_client.h"

#include "chd/core/core.h"
#include "edit_text.h"

Failing_client::Failing_client(int pre, int post, std::string const& name,
                               std::string const& property, std::ostream& out)
    : Chd_client(pre, post, Core_rstr(name)), property_(property), out_(out) {}

void Failing_client::pre_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                                Orvo_prop const& new_prop, bool, CHD_CHANGE_TYPE, bool,
                                Core_status& status) {
    std::string edit = chd_examples::describe_edit(dc, old_prop, new_prop);
    // Whole names are compared. With property_ "DELAY", an edit of SLACK is printed and status is
    // left untouched.
    if (property_ != new_prop.get_prop_name().str()) {
        out_ << "    [" << name() << "]   prepares the netlist for " << edit << std::endl;
        return;
    }
    ++failures_;
    out_ << "    [" << name() << "]   cannot rewrite the netlist for " << edit << ": fails"
         << std::endl;
    std::string why =
        name().to_string() + ": the exported netlist cannot follow a change of " + property_;
    status.push(FAILING_CLIENT_CANNOT_FOLLOW, why);
}

void Failing_client::recover_from_notify_error(Core_status&) {
    ++recoveries_;
    out_ << "    [" << name() << "] recovering: drops the half-written netlist" << std::endl;
}
