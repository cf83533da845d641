/*
 * Keeps a list of path and property pairs with the value last read for each, and prints the ones
 * that change. post_notify only notes an edit and adds its pair to the list; the values are
 * compared later, in refresh(), when end_notify closes the post-notification round. Entries hold
 * paths, not cursors, so every read looks the object up again.
 */
#include "live_view_client.h"

#include "chd/core/core.h"
#include "edit_text.h"

using chd_examples::current_value;
using chd_examples::path_of;

Live_view_client::Live_view_client(int pre, int post, std::string const& name,
                                   Orvo_design_viewpoint__Ref const& vpt, std::ostream& out)
    : Chd_client(pre, post, Core_rstr(name)), vpt_(vpt), out_(out) {}

Live_view_client::Entry* Live_view_client::find(std::string const& path,
                                                std::string const& property) {
    for (Entry& e : entries_) {
        if (e.path == path && e.property == property)
            return &e;
    }
    return nullptr;
}

std::string Live_view_client::read(std::string const& path, std::string const& property) const {
    if (vpt_.null())
        return "(no viewpoint)";
    // A path names an instance or a net; the view does not know which, so it tries both.
    Core_status status;
    Orvo_design_cursor dc = vpt_->hier_ref(Core_rstr(path), status, Orvo_design_cursor::NULL_DC,
                                           Orvo_design_viewpoint::REF_INSTANCE);
    if (!dc.is_valid()) {
        // The failed instance lookup may have left an error in status; the net lookup starts with
        // a clear one.
        status.reset();
        dc = vpt_->hier_ref(Core_rstr(path), status, Orvo_design_cursor::NULL_DC,
                            Orvo_design_viewpoint::REF_NET);
    }
    if (!dc.is_valid())
        return "(no such object)";
    return current_value(dc, property);
}

void Live_view_client::watch(std::string const& path, std::string const& property) {
    // A pair is listed once, and watching it again keeps the stored value, so refresh() can still
    // see the difference.
    if (find(path, property) != nullptr)
        return;
    entries_.push_back(Entry{path, property, read(path, property)});
}

std::string Live_view_client::shown(std::string const& path, std::string const& property) const {
    for (Entry const& e : entries_) {
        if (e.path == path && e.property == property)
            return e.value;
    }
    return "";
}

void Live_view_client::print_view() const {
    for (Entry const& e : entries_)
        out_ << "    [" << name() << "]   " << e.path << " " << e.property << " = " << e.value
             << std::endl;
}

void Live_view_client::post_notify(Orvo_design_cursor const& dc, Orvo_prop const&,
                                   Orvo_prop const& new_prop, bool, CHD_CHANGE_TYPE, bool,
                                   Core_status&) {
    // A pair not yet listed enters with the value it has now. refresh() then reports it only if
    // the value differs by the end of the round.
    ++noted_;
    watch(path_of(dc), new_prop.get_prop_name().str());
}

void Live_view_client::refresh() {
    // Counts the entries changed by this call alone: 0 when every value read equals the stored
    // one.
    last_update_count_ = 0;
    for (Entry& e : entries_) {
        std::string now = read(e.path, e.property);
        if (now == e.value)
            continue;
        out_ << "    [" << name() << "] view updated: " << e.path << " " << e.property << " "
             << e.value << " -> " << now << std::endl;
        e.value = now;
        ++last_update_count_;
    }
}

void Live_view_client::end_notify(CHD_NOTIFY_TYPE notify, CHD_CHANGE_TYPE, Core_status&) {
    // Other rounds are passed over, as nothing is installed yet when they end.
    if (notify != CHD_POST_NOTIFY)
        return;
    out_ << "    [" << name() << "] told of " << noted_ << " installed edit(s); reading the design"
         << std::endl;
    noted_ = 0;
    refresh();
}
