// An example tool: a client that keeps a live view of some design properties.
//
// The view is a table of (object path, property name) entries with the values the viewpoint
// shows for them, annotations included. The client takes no part in verification or
// pre-notification decisions; after each property change has been installed it notes the edits
// in post-notification, and when its post-notification ends it reads the values again from the
// viewpoint and prints what changed. An edited property it did not watch yet joins the view.
//
// Ownership: the client holds a counted reference on the viewpoint it reads; lines go to the
// stream given at construction, which must outlive the client.
#ifndef CHD_EXAMPLES_LIVE_VIEW_CLIENT_H
#define CHD_EXAMPLES_LIVE_VIEW_CLIENT_H

#include <ostream>
#include <string>
#include <vector>

#include "chd/chd_client.h"
#include "chd/orvo/orvo.h"

class Live_view_client : public Chd_client {
  public:
    Live_view_client(int pre, int post, std::string const& name,
                     Orvo_design_viewpoint__Ref const& vpt, std::ostream& out);

    // Adds (path, property) to the view and reads its value.
    void watch(std::string const& path, std::string const& property);
    // The value the view shows for (path, property); "" when it is not in the view.
    std::string shown(std::string const& path, std::string const& property) const;
    // Writes the whole view, one entry per line.
    void print_view() const;
    // Entries whose value changed at the end of the last post-notification.
    long last_update_count() const { return last_update_count_; }

    void post_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                     Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE change,
                     bool conn_change, Core_status& status) override;
    void end_notify(CHD_NOTIFY_TYPE notify, CHD_CHANGE_TYPE change, Core_status& status) override;

  private:
    struct Entry {
        std::string path;
        std::string property;
        std::string value;
    };
    Entry* find(std::string const& path, std::string const& property);
    std::string read(std::string const& path, std::string const& property) const;
    void refresh();

    Orvo_design_viewpoint__Ref vpt_;
    std::ostream& out_;
    std::vector<Entry> entries_;
    long noted_ = 0;
    long last_update_count_ = 0;
};

#endif
