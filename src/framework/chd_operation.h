// The record of one running operation: what it stands on (its master and the master's slave
// list, the distributor it was started from) and whether a callback has destroyed any of it.
//
// Every distributed operation (a change, a model update, a save, a connect or disconnect, a
// deletion notice) keeps one record on the stack of the master call that runs it. The
// destructors of masters, distributors and links mark every record that stands on them as cut
// short, naming what was lost: the master, the distributor the operation started from or the
// one being called, or the link of one of those (another distributor that goes, or loses its
// link, leaves the operation, which goes on with the others); the walks ask intact() once after
// each callback, which costs a load and a compare, and stop when the answer is no. The operation
// then ends with the loss in its caller's status (the loss's code, then 0x792F001D) after releasing
// what it still holds.
//
// A master destroyed under a running operation leaves its slave list to the outermost record
// that stands on it, which frees it when the operation ends: the operation can still run the
// error recovery of the clients it pre-notified, finish a deletion notice, and flush the queues
// of every distributor still alive. Links destroyed meanwhile leave that list as they leave a
// live master's.
//
// Each record says what of the distributors' state its walks stand on: the change queues, the
// model-update queues, and what both kinds of operation share (the root-of-changes table, the
// viewpoint's object change list, the connectivity flag). A change, model update, connect or
// disconnect started from a callback would free or rewrite that state, so it is refused while
// any running operation stands on something (refuse_nested); a save stands on nothing and
// changes none of it, so it starts from any callback, and anything starts from a save's. The
// tool's public flush of a queue that a running operation walks leaves it to the operation; a
// queue nobody walks is flushed (without the shared state, when a running operation stands on
// that). A deletion notice stands on nothing.
//
// Internal to the library: included by the framework and operation sources, not installed.
#ifndef CHD_SRC_FRAMEWORK_CHD_OPERATION_H
#define CHD_SRC_FRAMEWORK_CHD_OPERATION_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "chd/chd_export.h"
#include "chd_live_chain.h"
#include "chd/core/core_status.h"

class Chd_ipc;
class Chd_ipc_list;
class Chd_master;
class Chd_obj;

// Exported from a shared library for the process link (src/ipc), which runs operations too.
class CHD_EXPORT Chd_operation {
  public:
    // What the walks of an operation stand on, one bit each.
    enum Stands_on : unsigned {
        NOTHING = 0,         // a save, a deletion notice
        CHANGE_QUEUES = 1,   // the change queues of the distributors
        RELOAD_QUEUES = 2,   // the model-update queues
        SHARED_STATE = 4,    // root-of-changes table, object change list, connectivity flag
        CHANGE_OP = CHANGE_QUEUES | SHARED_STATE,
        RELOAD_OP = RELOAD_QUEUES | SHARED_STATE,
        CONNECT_OP = SHARED_STATE,
        EVERYTHING = CHANGE_QUEUES | RELOAD_QUEUES | SHARED_STATE,
    };

    // An operation run by master for the distributor origin (null: none in particular), whose
    // walks stand on what stands says.
    Chd_operation(Chd_master* master, Chd_obj const* origin, Stands_on stands);
    // blocks_nested: stands on everything (an operation of unknown kind, a change); false: on
    // nothing (a deletion notice, which is no operation of its own).
    Chd_operation(Chd_master* master, Chd_obj const* origin, bool blocks_nested)
        : Chd_operation(master, origin, blocks_nested ? EVERYTHING : NOTHING) {}
    ~Chd_operation();
    Chd_operation(Chd_operation const&) = delete;
    Chd_operation& operator=(Chd_operation const&) = delete;

    // Nothing the operation stands on has been destroyed.
    bool intact() const { return lost_ == 0; }
    // The code of what was lost first (0 while intact).
    uint32_t lost() const { return lost_; }
    // The slave list to walk: the master's, or the one it left behind (null without a master).
    Chd_ipc_list* slaves() const { return slaves_; }
    // The master while it lives, else null.
    Chd_master* master() const { return master_; }
    // The slave the master is calling now (one store per call): losing it, or the distributor
    // the operation started from, cuts the operation short; another distributor that goes
    // simply leaves it.
    void calling(Chd_ipc const* link) { calling_ = link; }
    // The link whose distributor started the operation (null when not known): a change is
    // handed to every other slave, whatever state their own queues are in.
    Chd_ipc const* origin_link() const { return origin_link_; }
    void set_origin_link(Chd_ipc const* link) { origin_link_ = link; }
    // The operation ends with the final flush of every change queue, whatever happens before
    // (a change): a slave that knows nothing else will reach it after its post-notification may
    // flush with that call.
    void set_ends_with_change_flush() { ends_with_change_flush_ = true; }
    bool ends_with_change_flush() const { return ends_with_change_flush_; }

    // Names the link whose master call the next record is built for, while it lives: the
    // link's own master calls announce themselves, so that the master never has to guess the
    // originator from the state of the queues.
    class Announce {
      public:
        explicit Announce(Chd_ipc const* link) : outer_(announce(link)) {}
        ~Announce() { announce(outer_); }
        Announce(Announce const&) = delete;
        Announce& operator=(Announce const&) = delete;

      private:
        Chd_ipc const* outer_;
    };

    // Makes link the announced one; answers the one announced before (what Announce restores).
    static Chd_ipc const* announce(Chd_ipc const* link) {
        Chd_ipc const* outer = announced_;
        announced_ = link;
        return outer;
    }

    // A slave lost during a phase that goes on without it (an install under way, the
    // post-notification of what it installed): lost holds the codes its call left. The
    // operation's outcome stays what the survivors make it; the first loss is deposited in the
    // status queue of the current distributor when the operation ends, beneath
    // CHD_PEER_LEFT, so the tool can read which peer left and in which phase.
    void carry_loss(Core_status const& lost, char const* phase);
    // The broadcast of a phase that goes on past a lost slave has begun (phase: its name, as
    // for carry_loss): from now on the operation is carried to the survivors.
    void carrying(char const* phase) { carrying_ = phase; }
    // The final releases have begun: nothing that is lost changes the operation any more.
    void settle() { settled_ = true; }
    // The link of a distributor in another process was lost while the master was not calling
    // it (its own calls report their loss themselves). An operation that distributor started
    // ends as if its distributor had been destroyed in one process: before the install it is
    // cut short with the link's loss (lost is not used); from the install on it is carried to
    // every survivor, lost deposited beneath CHD_PEER_LEFT (carry_loss).
    static void origin_lost(Chd_ipc const* link, Core_status const& lost);

    // The recovery of the distributor whose link was lost: the master's list no longer reaches
    // it, so it is asked here (after the others), when it still exists.
    void recover_detached(Core_status& status) const;

    // When cut short: pushes the loss and 0x792F001D onto status, unless they are its top
    // already. Answers whether the operation was cut short.
    bool report_loss(Core_status& status) const;

    // When the outermost running operation started (false when nothing runs): the start of
    // what nested calls belong to, which they never move.
    static bool started(std::chrono::steady_clock::time_point& at);
    // A number of the outermost running operation, new for each (0 when nothing runs): what a
    // peer said during one operation is known for the rest of that operation only.
    static uint64_t outermost_serial();

    // The innermost running record (null when nothing runs).
    static Chd_operation* innermost() { return innermost_; }
    // True, with 0x792F009B pushed onto status, while an operation runs that stands on
    // something: a change, model update, connect or disconnect cannot start then.
    static bool refuse_nested(Core_status& status);
    // True while an operation runs that stands on something.
    static bool blocking_running();
    // True while a running operation stands on any of what.
    static bool running_stands_on(unsigned what);

    // Called by the destructors before they release anything.
    static void master_destroyed(Chd_master* master, Chd_ipc_list* slaves, bool& slaves_kept);
    static void obj_destroyed(Chd_obj const* obj);
    static void link_destroyed(Chd_ipc const* link);

  private:
    void mark(uint32_t code) {
        if (lost_ == 0)
            lost_ = code;
        ++chd_walk_epoch;  // the walks under way look again
    }
    bool stands_on(Chd_ipc const* link) const;
    static void release(Chd_obj& obj);

    Chd_master* master_;
    Chd_ipc_list* slaves_;
    Chd_obj const* origin_;
    Chd_ipc const* calling_ = nullptr;
    Chd_ipc const* origin_link_ = nullptr;
    bool ends_with_change_flush_ = false;
    char const* carrying_ = nullptr;  // the carried phase under way, or null before the install
    bool settled_ = false;
    unsigned stands_;
    bool owns_slaves_ = false;  // the master is gone and its list is this record's to free
    uint32_t lost_ = 0;
    std::string lost_link_;  // the name of a lost link, for its code
    Core_status carried_;     // the first loss carried past (carry_loss)
    char const* carried_phase_ = nullptr;
    // The distributor of a lost link: the master cannot reach it any more, so the record
    // releases what the operation prepared there when it ends.
    Chd_obj* detached_ = nullptr;
    // Distributors that left the operation with their links: released when it ends too (not
    // before: another distributor on the same viewpoint may still install).
    std::vector<Chd_obj*> left_;
    Chd_operation* outer_;
    std::chrono::steady_clock::time_point started_;
    uint64_t serial_ = 0;

    static Chd_operation* innermost_;
    static uint64_t last_serial_;
    static Chd_ipc const* announced_;
};

// The tool's flush of a queue (CHANGE_QUEUES or RELOAD_QUEUES) from a callback of a running
// operation that walks it: says on standard output that the queue is left to the operation, and
// answers true; false when no running operation walks that queue.
bool chd_leave_queue_to_operation(unsigned queue);

// The opening checks of a tool's call that starts an operation on the current distributor: it
// is refused from a callback of a running operation that stands on something when refuse is
// true (refuse_nested), and fails with CHD_FAILED without a current distributor. The
// distributor to work on, or null with the reason pushed onto status.
Chd_obj* chd_open_operation(Core_status& status, bool refuse);

#endif
