// An example tool: a client that writes one line per callback of a property change.
//
// It shows what a client is told and in which order: the begin_notify / end_notify brackets of
// each phase and every queued edit inside them, and error recovery. It accepts every edit and
// never fails. Lines go to the stream given at construction, which must outlive the client.
#ifndef CHD_EXAMPLES_LOGGING_CLIENT_H
#define CHD_EXAMPLES_LOGGING_CLIENT_H

#include <ostream>
#include <string>

#include "chd/chd_client.h"

class Logging_client : public Chd_client {
  public:
    Logging_client(int pre, int post, std::string const& name, std::ostream& out);

    void begin_notify(CHD_NOTIFY_TYPE notify, CHD_CHANGE_TYPE change, Core_status& status) override;
    void end_notify(CHD_NOTIFY_TYPE notify, CHD_CHANGE_TYPE change, Core_status& status) override;
    bool verify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop, Orvo_prop const& new_prop,
                bool point, CHD_CHANGE_TYPE change, bool conn_change, Core_status& status) override;
    void pre_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                    Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE change, bool conn_change,
                    Core_status& status) override;
    void post_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                     Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE change,
                     bool conn_change, Core_status& status) override;
    void recover_from_notify_error(Core_status& status) override;

    // Callbacks received so far, recovery included.
    long calls() const { return calls_; }
    long recoveries() const { return recoveries_; }

  protected:
    // Writes "    [name] text" and a new line.
    void line(std::string const& text);

  private:
    std::ostream& out_;
    long calls_ = 0;
    long recoveries_ = 0;
};

#endif
