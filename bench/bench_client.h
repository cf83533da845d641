// The client every distribution benchmark notifies: its callbacks do the least a real client
// does (count the call, accept the edit). They are defined in their own translation unit so that
// no variant can inline them: the library, the hand-written loop and the signal slots all make
// real virtual calls through Chd_client.
#ifndef CHD_BENCH_BENCH_CLIENT_H
#define CHD_BENCH_BENCH_CLIENT_H

#include "chd/chd_client.h"

class Bench_client : public Chd_client {
  public:
    Bench_client(int pre, int post);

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

    long calls = 0;  // callbacks received
};

#endif
