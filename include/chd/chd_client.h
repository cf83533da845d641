// The client base class: how a tool takes part in change distribution.
//
// A tool derives from Chd_client and overrides the callbacks it cares about. Constructing a
// client registers it with the current distributor (Chd_obj__p) under a pre-notification and a
// post-notification priority (0 to Chd_obj::MAX_PRIORITIES - 1; 0 keeps it out of that phase's
// lists, every client verifies); destroying it unregisters it. Verification callbacks return
// false to reject an edit; notification callbacks are told of each edit before and after it is
// installed; begin_notify / end_notify bracket each phase for the client. Every callback has a
// default body, so a client overrides only what it needs. A callback reports failure by pushing
// a code onto the status it is given.
//
// Ownership: the client owns its name (a private copy on the library heap). The distributor
// holds the client in its lists but does not own it; the client must be destroyed while the
// distributor it registered with is alive, or after it (its destructor then skips the
// unregistration there).
#ifndef CHD_CHD_CLIENT_H
#define CHD_CHD_CLIENT_H

#include "chd/chd_export.h"

#include "chd/core/core_heap.h"
#include "chd/core/core_string.h"
#include "chd/orvo/orvo_fwd.h"

class Chd_obj;
class Chd_status_list;
class Core_status;
class Orvo_prop;
class Trov_id;

class CHD_EXPORT Chd_client {
  public:
    CORE_HEAP_OPERATORS

    // The kind of an edit. 1 to 9 are change-queue items (4 to 9 primitive-or-parameter
    // changes); 10 and 11 back-annotation; 12 model update; 13 the save brackets.
    enum CHD_CHANGE_TYPE {
        CHD_ADD_PROP = 1,
        CHD_DELETE_PROP = 2,
        CHD_CHANGE_PROP = 3,
        CHD_ADD_PRIM_PROP = 4,
        CHD_DELETE_PRIM_PROP = 5,
        CHD_CHANGE_PRIM_PROP = 6,
        CHD_ADD_PARAM = 7,
        CHD_DELETE_PARAM = 8,
        CHD_CHANGE_PARAM = 9,
        CHD_CONNECT_BA = 10,
        CHD_DISCONNECT_BA = 11,
        CHD_MODEL_UPDATE = 12,
        CHD_SAVE_VPT = 13,
    };
    // The bracket that begin_notify / end_notify open and close.
    enum CHD_NOTIFY_TYPE {
        CHD_VERIFY_NOTIFY = 1,
        CHD_PRE_NOTIFY = 2,
        CHD_POST_NOTIFY = 3,
    };
    // What reload_model queues. A fixed underlying type: reload_model stores any other value
    // as the operation's option, so every int must be a valid value of the type.
    enum CHD_RELOAD_OPTION : int {
        CHD_RELOAD_ALL = 1,
        CHD_RELOAD_MODEL = 2,
        CHD_RELOAD_INSTANCE = 3,
    };

    // The null string, printed as empty: the argument of codes that carry no information.
    static Core_rstr const NULL_STRING;

    // Stores the priorities, copies name onto the library heap and registers the client with
    // the current distributor. Without a current distributor the client stays unregistered
    // (a diagnostic line to the output sink says so).
    Chd_client(int pre, int post, Core_rstr const& name);
    Chd_client(Chd_client const&) = delete;
    Chd_client& operator=(Chd_client const&) = delete;

    // The virtual operations, in this order (the order is part of the interface).

    // Unregisters from the current distributor, and from the distributor the client was
    // registered with when that one is another live distributor; takes every entry of the
    // client out of those distributors' verify-prim and model-owner lists, and, when the tool
    // registered it again (register_client) without unregistering, out of every list of every
    // live distributor; frees the name.
    virtual ~Chd_client();
    virtual void begin_notify(CHD_NOTIFY_TYPE notify, CHD_CHANGE_TYPE change, Core_status& status);
    virtual void end_notify(CHD_NOTIFY_TYPE notify, CHD_CHANGE_TYPE change, Core_status& status);
    // Once per queued edit before it is installed / after it is installed / before anything
    // is installed (false rejects the edit). The arguments are the fields of one change item.
    virtual void pre_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                            Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE change,
                            bool conn_change, Core_status& status);
    virtual void post_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                             Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE change,
                             bool conn_change, Core_status& status);
    virtual bool verify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                        Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE change,
                        bool conn_change, Core_status& status);
    // Model update: each design object using a reloaded model, before and after the update;
    // each reloaded model before anything is updated (false rejects it).
    virtual void pre_notify_reload(Orvo_design_cursor const& dc, Core_status& status);
    virtual void post_notify_reload(Orvo_design_cursor const& dc, Core_status& status);
    virtual bool verify_reload(Orvo_valid_model__Ref const& model, Core_status& status);
    // Adds this client to the current distributor's model-owner list and marks model as
    // actively referenced by its viewpoint; the unregister form undoes both.
    virtual void register_model_owner(Orvo_model__Ref& model);
    virtual void unregister_model_owner(Orvo_model__Ref& model);
    // A model owner's own update during a model update, when model_owner_update_needed().
    virtual void model_owner_update();
    virtual bool model_owner_update_needed();
    // The owned model, and a child model made stale with it (default: the null reference).
    virtual Orvo_model__Ref const& model_owner_ref();
    virtual Orvo_model__Ref const& model_owner_child_ref();
    // Saving the viewpoint.
    virtual void pre_notify_save_vpt(bool flag, Core_status& status);
    virtual void post_notify_save_vpt(bool flag, Core_status& status);
    virtual bool verify_save_vpt(bool flag, Core_status& status);
    // Connecting (CHD_CONNECT_BA) or disconnecting (CHD_DISCONNECT_BA) back annotation.
    virtual void pre_notify_conn_ba(CHD_CHANGE_TYPE change, Core_status& status);
    virtual void post_notify_conn_ba(CHD_CHANGE_TYPE change, Core_status& status);
    virtual bool verify_conn_ba(CHD_CHANGE_TYPE change, Core_status& status);
    // The object id is being deleted.
    virtual void being_deleted(Trov_id const& id);
    // Undo what was prepared for a failed operation; an error left in status stops recovery.
    virtual void recover_from_notify_error(Core_status& status);
    // Primitive model-update verification (for clients on the verify-prim list).
    virtual bool model_used_by_primitive(Orvo_design_cursor const& dc,
                                         Orvo_valid_model__Ref const& model, Core_status& status);
    virtual void verify_prim_model_update(Orvo_design_cursor const& dc, Core_status& status);
    virtual void verify_implied_part_update(Orvo_design_cursor const& dc, Core_status& status);

    // The name given at construction.
    Core_rstr name() const { return Core_rstr(name_); }
    int pre_priority() const { return pre_priority_; }
    int post_priority() const { return post_priority_; }
    // The current distributor's conn_change_flag: true while the operation being notified
    // holds a connectivity-sensitive change (false without a current distributor).
    bool conn_exists_in_change_notification() const;
    // Announces that the object id is being deleted: the current distributor's link tells the
    // master, which tells every client of every distributor. Nothing happens without a current
    // distributor or without its link.
    void notify_being_deleted(Trov_id const& id);

    // Change operation. Every call works on the current distributor and adds its
    // codes to status; a tool tests status after each call.
    // Opens a change operation for back-annotation manager ba_mgr_id (clear_ba: that manager's
    // annotations are cleared before the edits are installed) and locks the viewpoint unless
    // the distributor holds it already. Refused while an operation is open (which is then
    // discarded) or while the viewpoint's object change list holds entries.
    void begin_change(Core_status& status, long ba_mgr_id, bool clear_ba);
    // Queues one edit after checking it against the viewpoint; prop is the property as it is
    // to be (for a deletion, a property with the name to delete). A refused edit is not queued
    // and the operation stays open. Object edits need a valid cursor.
    void change(Orvo_design_cursor const& dc, Orvo_prop const& prop, bool point,
                CHD_CHANGE_TYPE type, Core_status& status, bool prim_exception,
                bool override_fixed);
    // As change for an edit of manager ba_mgr_id: no fixed test, and primitive or parameter
    // edits are queued without any check.
    void change_prop(Orvo_design_cursor const& dc, Orvo_prop const& prop, bool point,
                     CHD_CHANGE_TYPE type, Core_status& status, long ba_mgr_id);
    // Hands the queue through the distributor's link to the master, which verifies,
    // pre-notifies, installs and post-notifies it everywhere; the operation is over afterwards.
    // A queue with no edit and without clear_ba is discarded instead.
    void end_change(Core_status& status);
    // Discards the current distributor's open change operation.
    void flush_change_queue();

    // Undo and redo (docs/undo.md), on the current distributor's history (Chd_obj::history()).
    // undo runs, as one change operation through every phase, the edits that take the newest
    // entry's properties back to their values before it; redo makes the next undone entry
    // again. Either is verified and notified like any change, and may be vetoed; the history
    // moves only when the change is installed. Refused with CHD_NOTHING_TO_UNDO /
    // CHD_NOTHING_TO_REDO on an empty side, CHD_HISTORY_CHANGE_OPEN while the tool holds a
    // change open, 0x792F009B from a callback of a running operation. An edit whose object is
    // gone (CHD_HISTORY_ENDED) or whose property no longer holds what the history recorded
    // (CHD_HISTORY_DIVERGED) ends that side of the history at the entry, under CHD_FAILED;
    // nothing is applied.
    void undo(Core_status& status);
    void redo(Core_status& status);
    // True during the callbacks of a change that is an undo / a redo (read from the queue of
    // the distributor the client is registered with).
    bool undo_in_progress() const;
    bool redo_in_progress() const;

    // Status queues, on the current distributor. add_status
    // deposits a copy of status; status_queue answers the merged queue of the process (null
    // when no status was deposited anywhere); clear_status_queue destroys every distributor's
    // queue; disconnect_status_queue makes every distributor forget its queue (a list taken
    // earlier stays valid and belongs to its taker).
    void add_status(Core_status& status);
    Chd_status_list* status_queue();
    void clear_status_queue();
    void disconnect_status_queue();

    // Saving and back annotation, on the current distributor. Each locks the
    // viewpoint unless the distributor holds it, then runs verification, pre-notification, the
    // operation and post-notification over every client of every distributor; failures leave
    // their codes in status. save_flag reaches every save callback unchanged.
    void save_vpt(bool save_flag, Core_status& status);
    // Connects ba at manager index ba_mgr_id, writable when write_flag is true.
    void connect_ba(Orvo_ba_mgr__Ref const& ba, Core_status& status, bool write_flag,
                    long ba_mgr_id);
    void disconnect_ba(Orvo_ba_mgr__Ref const& ba, Core_status& status);

    // Model reload. Every call works on the current distributor.
    // Opens a reload operation (option 1, no models); refused with CHD_RELOAD_ALREADY_OPEN
    // while one is open (whose model list is then dropped). Pending object changes are only a
    // warning (CHD_RELOAD_WITH_PENDING). Locks the viewpoint unless the distributor holds it.
    void begin_reload(Core_status& status);
    // Names what to reload: option 1 everything changed, 2 model, 3 model or (with a null
    // model) cursor. The last call's option counts for the operation.
    void reload_model(Core_status& status, CHD_RELOAD_OPTION option,
                      Orvo_design_cursor const& cursor, Orvo_valid_model__Ref const& model);
    // Adds model to the open operation's models unless it is there already.
    void queue_model_for_update(Orvo_valid_model__Ref const& model, Core_status& status);
    // Runs the model update through the master and closes the operation, whatever happened.
    void end_reload(Core_status& status);
    // What a tool calls when its watch on the store fires: one reload operation of every
    // model the current distributor's viewpoint uses whose stored version differs from the
    // one in memory (option 2), made an option-1 operation when a part or symbol it uses
    // changed. The update runs as end_reload runs it: through the master, whichever process
    // holds it, with every client of every distributor told. Answers how many changed objects
    // it named (0: nothing changed, no operation run and status untouched). An object whose
    // stored version cannot be read, or that is no longer stored at all, is skipped.
    // CHD_FAILED without a current distributor.
    long reload_changed_models(Core_status& status);
    // Releases the current distributor's model-update queues.
    void flush_reload_queue();
    // Joins (again, when already there) / leaves the current distributor's verify-prim list.
    void register_verify_prim();
    void unregister_verify_prim();

  private:
    friend class Chd_obj;  // counts the registrations
    friend struct Chd_notify_chain;  // the client's list entries
    void forget_in(Chd_obj* obj);

    int pre_priority_;
    int post_priority_;
    char* name_;
    Chd_obj* registered_with_p_;  // the distributor the constructor registered with, or null
    long registrations_ = 0;      // verify-list entries of this client in all distributors
    void* notify_entries_ = nullptr;  // the newest of this client's notify-list entries
};

#endif
