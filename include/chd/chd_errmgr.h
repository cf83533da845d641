// The error manager and the library's status codes.
//
// Every operation of the library reports failure by pushing coded messages onto a Core_status
// the caller passes. The codes below (upper 16 bits 0x792F) take their texts from the message
// catalogue "cd" of package "vantor", which every distributor construction pushes onto the
// foundation's registry stack. Many failure paths push a specific code and then a generic one
// on top: CHD_FAILED, or CHD_RECOVERY_REQUEST when the master is to run error recovery.
//
// Chd_errmgr turns a status into text and shows it: report writes the earlier messages of a
// status to standard error, oldest first, and hands the whole status to the user interface's
// message manager. It has no state; the instance in use is Chd_obj::d_chd_error_mgr_p, created
// on the library heap by every distributor construction and never freed.
#ifndef CHD_CHD_ERRMGR_H
#define CHD_CHD_ERRMGR_H

#include "chd/chd_export.h"

#include <cstdint>

#include "chd/core/core_heap.h"
#include "chd/core/core_string.h"

class Core_status;
class Core_status_msg;
class Core_strrgy;

// Status codes of the library; the comment gives the arguments, in order ("empty": an empty
// string argument).
enum : uint32_t {
    CHD_PROP_NOT_FOUND = 0x792F0001,                 // property name
    CHD_PRE_NOTIFY_FAILED = 0x792F0002,              // client name
    CHD_POST_NOTIFY_FAILED = 0x792F0003,             // empty
    CHD_CHANGE_ALREADY_OPEN = 0x792F0004,            // empty
    CHD_NO_CHANGE_OPEN = 0x792F0005,                 // empty
    CHD_PRE_NOTIFY_RELOAD_FAILED = 0x792F0007,       // client name
    CHD_POST_NOTIFY_RELOAD_FAILED = 0x792F0008,      // client name
    CHD_RELOAD_ALREADY_OPEN = 0x792F0009,            // empty
    CHD_NO_RELOAD_OPEN = 0x792F000A,                 // empty
    CHD_OBJECT_CHANGES_PENDING = 0x792F000B,         // number of pending entries (long)
    CHD_RELOAD_WITH_PENDING = 0x792F000C,            // number of pending entries (long)
    CHD_SAVE_WRITE_FAILED = 0x792F000D,              // viewpoint name
    CHD_SAVE_COMPLETE_FAILED = 0x792F000E,           // viewpoint name
    CHD_PRE_NOTIFY_SAVE_FAILED = 0x792F000F,         // client name
    CHD_POST_NOTIFY_SAVE_FAILED = 0x792F0010,        // client name
    CHD_ADD_BA_FAILED = 0x792F0011,                  // back-annotation file path, viewpoint name
    CHD_REMOVE_BA_FAILED = 0x792F0012,               // back-annotation file path, viewpoint name
    CHD_PRE_NOTIFY_CONNECT_FAILED = 0x792F0013,      // client name
    CHD_POST_NOTIFY_CONNECT_FAILED = 0x792F0014,     // client name
    CHD_PRE_NOTIFY_DISCONNECT_FAILED = 0x792F0015,   // client name
    CHD_POST_NOTIFY_DISCONNECT_FAILED = 0x792F0016,  // client name
    CHD_BEGIN_NOTIFY_FAILED = 0x792F0017,            // client name
    CHD_END_NOTIFY_FAILED = 0x792F0018,              // client name
    CHD_VERIFY_PRIM_FAILED = 0x792F001A,             // client name, object id (long)
    CHD_VERIFY_IMPLIED_PART_FAILED = 0x792F001B,     // client name, object id (long)
    CHD_RECOVERY_FAILED = 0x792F001C,                // client name
    CHD_FAILED = 0x792F001D,                         // empty
    CHD_REVALIDATE_FAILED = 0x792F001E,              // empty
    CHD_SLD_PROP = 0x792F001F,                       // empty
    CHD_SALVAGE_FAILED = 0x792F0021,                 // viewpoint path name
    CHD_SAVE_LOCK_FAILED = 0x792F0022,               // empty
    CHD_FIXED_PROP = 0x792F0024,                     // property name, object path name
    CHD_CHANGE_REJECTED = 0x792F0081,                // property name, client name
    CHD_EMPTY_CHANGE_QUEUE = 0x792F0082,             // empty
    CHD_NOTHING_QUEUED = 0x792F0083,                 // empty
    CHD_NO_DC_QUEUED = 0x792F0084,                   // empty
    CHD_SAVE_REJECTED = 0x792F0085,                  // client name
    CHD_CONNECT_REJECTED = 0x792F0086,               // client name
    CHD_DISCONNECT_REJECTED = 0x792F0087,            // client name
    CHD_RECOVERY_DONE = 0x792F0088,                  // empty
    CHD_EMPTY_RELOAD_QUEUE = 0x792F0089,             // empty
    CHD_VPT_LOCKED = 0x792F008B,                     // empty
    CHD_LOCK_FAILED = 0x792F008C,                    // empty
    CHD_VPT_FILE_DAMAGED = 0x792F008D,               // viewpoint path name
    CHD_RECOVERY_REQUEST = 0x792F008E,               // empty
    CHD_VPT_SALVAGED = 0x792F008F,                   // empty
    CHD_NOTHING_TO_RELOAD = 0x792F0090,              // empty
    CHD_PARAM_EDIT_REFUSED = 0x792F0091,             // parameter name
    // An operation cut short by what a callback destroyed, beneath 0x792F001D; and a nested
    // operation that a callback tried to start.
    CHD_MASTER_LOST = 0x792F0098,        // empty
    CHD_DISTRIBUTOR_LOST = 0x792F0099,   // empty
    CHD_LINK_LOST = 0x792F009A,          // link name
    CHD_OPERATION_RUNNING = 0x792F009B,  // empty
    // Operations of several tools that meet: a tool's open change whose edit another operation
    // made impossible, and an operation refused because another runs (nothing was applied; the
    // tool may try again).
    CHD_CHANGE_CONFLICT = 0x792F00B0,  // property name, object path
    CHD_BUSY = 0x792F00B1,             // empty
    // A peer lost in a phase that went on for the others (the operation's own outcome is the
    // survivors'): on top of the loss's codes, in the current distributor's status queue.
    CHD_PEER_LEFT = 0x792F00B2,  // phase
    // Undo and redo (Chd_client::undo / redo) and the history they walk (chd/chd_history.h).
    CHD_NOTHING_TO_UNDO = 0x792F0100,     // empty
    CHD_NOTHING_TO_REDO = 0x792F0101,     // empty
    CHD_HISTORY_ENDED = 0x792F0102,       // object path, property name
    CHD_HISTORY_DIVERGED = 0x792F0103,    // property name, object path (empty for the lists)
    CHD_HISTORY_CHANGE_OPEN = 0x792F0104, // empty
    CHD_HISTORY_BAD_RECORD = 0x792F0105,  // what was being read
    // Why a passive id found no object although its path still leads to one: a model holding
    // a generated name of the path changed since the id was made (that name may now stand
    // for another object). Given by Chd_passive_id::current_object(status, refusal).
    CHD_PASSIVE_ID_STALE = 0x792F0120,  // object path
    // A warning on a model update's status: annotations whose path went or whose instance is
    // bound to another model now, listed by each manager (Orvo_ba_mgr::orphans).
    CHD_RELOAD_BA_ORPHANED = 0x792F0130,  // number of annotations (long)
    // The journal a save writes beside its viewpoint (chd/chd_journal.h). Not matching and
    // damaged are refusals to restore: the viewpoint opens and its history starts empty.
    CHD_JOURNAL_NOT_MATCHING = 0x792F0180,  // viewpoint path name
    CHD_JOURNAL_DAMAGED = 0x792F0181,       // viewpoint path name, what is wrong
    CHD_JOURNAL_WRITE_FAILED = 0x792F0182,  // viewpoint path name
    CHD_NO_JOURNAL = 0x792F0183,            // viewpoint path name
};

class CHD_EXPORT Chd_errmgr {
  public:
    CORE_HEAP_OPERATORS

    explicit Chd_errmgr(Core_rstr const&) {}
    Chd_errmgr(Chd_errmgr const&) = default;
    Chd_errmgr& operator=(Chd_errmgr const&) { return *this; }
    ~Chd_errmgr() {}

    // Loads the catalogue name and pushes it onto the registry stack; failures are reported in
    // status.
    void push(Core_rstr const& name, Core_status& status);
    // Removes the top catalogue of the registry stack and returns it (null when empty); the
    // stack keeps it alive.
    Core_strrgy* pop();
    // The text of status as the registry formats it with flag (true: the top message only).
    // The text stays readable until the next call of string.
    Core_rstr string(Core_status const& status, bool flag);
    // Writes every message below the top of status to standard error, oldest first, one per
    // line (messages with code 0 are skipped; a no-chain mark ends the chain), then hands the
    // whole status to the message manager ui__message_mgr_p and flushes the transcript
    // ui__transcript_ostr_p. A null manager or transcript is skipped.
    void report(Core_status const& status);

  private:
    static void print_status_chain(Core_status_msg const* message);
};

#endif
