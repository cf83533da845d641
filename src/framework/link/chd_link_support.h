// What a link to another process (src/ipc, a library of its own) needs of the running
// operations and of a distributor's notification state: the one part of the library's insides
// such a link reaches, every piece exported and out of line, so that nothing of the link's
// reaches the library's hidden counters. Link implementations only: installed nowhere.
#ifndef CHD_SRC_FRAMEWORK_LINK_CHD_LINK_SUPPORT_H
#define CHD_SRC_FRAMEWORK_LINK_CHD_LINK_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <memory>

#include "chd/chd_export.h"

class Chd_ipc;
class Chd_obj;
class Chd_operation;
class Core_status;

// A running operation of this process that stands on everything, for as long as it lives: the
// far side's calls run inside one (an operation of unknown kind), so that what they start from
// a callback is refused as it is in one process.
class CHD_EXPORT Chd_link_operation {
  public:
    Chd_link_operation();
    ~Chd_link_operation();
    Chd_link_operation(Chd_link_operation const&) = delete;
    Chd_link_operation& operator=(Chd_link_operation const&) = delete;

  private:
    std::unique_ptr<Chd_operation> running_;
};

// Names link as the originator of the operation the master builds for the call made while it
// lives (the link's own master calls announce themselves).
class CHD_EXPORT Chd_link_announce {
  public:
    explicit Chd_link_announce(Chd_ipc const* link);
    ~Chd_link_announce();
    Chd_link_announce(Chd_link_announce const&) = delete;
    Chd_link_announce& operator=(Chd_link_announce const&) = delete;

  private:
    Chd_ipc const* outer_;
};

// A number of the outermost running operation, new for each (0 when nothing runs).
CHD_EXPORT uint64_t chd_link_outermost_serial();
// When the outermost running operation started (false when nothing runs).
CHD_EXPORT bool chd_link_operation_started(std::chrono::steady_clock::time_point& at);
// True while an operation runs that stands on something.
CHD_EXPORT bool chd_link_blocking_running();
// True, with 0x792F009B pushed onto status, while an operation runs that stands on something.
CHD_EXPORT bool chd_link_refuse_nested(Core_status& status);
// The link's distributor was lost while the master was not calling it (see
// Chd_operation::origin_lost).
CHD_EXPORT void chd_link_origin_lost(Chd_ipc const* link, Core_status const& lost);

// In the post-notification of a change that ends with the final flush: whether every slave
// after link in the master's list has nobody to post-notify of a property change, so that
// nothing reaches link's peer before its flush once its own clients are done. False outside
// such an operation, or when link is not in the list.
CHD_EXPORT bool chd_link_last_to_post_notify(Chd_ipc const* link);

// The priorities (bit p for priority p) at which a property change's pre- and
// post-notification of obj would do nothing now. The first pre-notification also prepares the
// install; below a priority with clients that call comes anyway, and nothing runs between the
// two, so the lower ones count as quiet too.
CHD_EXPORT void chd_link_quiet_priorities(Chd_obj const& obj, uint64_t& pre, uint64_t& post);
// Whether a property change's post-notification of obj at priority would do nothing.
CHD_EXPORT bool chd_link_quiet_postnotify(Chd_obj const& obj, int priority);
// No client of obj listens for the primitive questions.
CHD_EXPORT bool chd_link_no_prim_clients(Chd_obj const& obj);

#endif
