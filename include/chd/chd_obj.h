// The change distributor of one design viewpoint, and the library's process-wide objects.
//
// A tool builds one Chd_obj per viewpoint. The newest distributor is the current one
// (Chd_obj__p); every client operation works on the distributor current at the time of the
// call. A distributor sorts its clients into notification lists: one pre-notification and one
// post-notification list per priority (1 to MAX_PRIORITIES - 1; priority 0 keeps a client out of
// that phase), the verify list that holds every registered client in registration order, and
// the verify-prim list. It also holds the queues of the operation in progress, its status queue
// and its link to the master (Chd_ipc).
//
// Ownership: the distributor owns its notify lists, the model-owner list, its link and its
// root-of-changes table with that table's heap, and frees them when it is destroyed. It does not
// own its clients or the status queue (whoever takes it). The operation queues are created and
// flushed by the operations that use them; a distributor destroyed while one is still open
// frees it. The library heap chd__misc_heap, the clock Chd_clock__p
// and the error manager Chd_obj::d_chd_error_mgr_p are process-wide: they outlive every
// distributor and are never freed (a replaced clock or error manager stays on the library heap).
//
// Fields carry the names of the distributor's data model with a trailing underscore; the
// accessors carry the bare names.
#ifndef CHD_CHD_OBJ_H
#define CHD_CHD_OBJ_H

#include "chd/chd_export.h"

#include "chd/chd_client.h"  // CHD_CHANGE_TYPE of the change operation
#include "chd/core/core_heap.h"
#include "chd/core/core_string.h"
#include "chd/orvo/orvo_fwd.h"

class Chd_client;
class Chd_ipc;
class Chd_errmgr;
class Chd_history;
class Chd_notify_list;
class Chd_change_list;
class Chd_reload_list;
class Chd_change_dc_list;
class Chd_model_dc_list;
class Chd_partial_dc_list;
class Chd_status_list;
class Core_cheap;
class Core_cpu_clock;
class Core_slist;
class Core_status;
class Core_strtable;
class Ref_blist;
class Trov_id;

class Chd_obj;
// The current distributor: set by every construction. Reset to null when the distributor it
// designates is destroyed, so that nothing reaches a destroyed distributor through it.
extern CHD_EXPORT Chd_obj* Chd_obj__p;
// The clock of the timing transcript; every construction creates a new one.
extern CHD_EXPORT Core_cpu_clock* Chd_clock__p;
// The library heap, a Core_cheap named "Chd misc heap"; created by the first construction.
extern CHD_EXPORT Core_heap* chd__misc_heap;

class CHD_EXPORT Chd_obj {
public:
    CORE_HEAP_OPERATORS

    // Priority slots in use: priorities 0 to MAX_PRIORITIES - 1.
    static int const MAX_PRIORITIES = 6;
    // Size of each priority array; entries from MAX_PRIORITIES up stay null.
    static int const PRIORITY_SLOTS = 10;
    // The error manager; every construction creates a new one (the previous one is kept).
    static Chd_errmgr* d_chd_error_mgr_p;

    // A distributor for the null viewpoint (give it one later with register_vpt), or for vpt.
    // Makes the new distributor current. When the library's message catalogue cannot be
    // pushed, writes the formatted status and "\n" to the output sink and ends the process
    // with exit code 4.
    Chd_obj();
    explicit Chd_obj(Orvo_design_viewpoint__Ref const& vpt);
    // Frees the lists, the root-of-changes table (giving back the cursors it still holds when
    // destroyed during an operation) and the link (which leaves the master's slave list first);
    // does not touch the clients or the process-wide objects.
    ~Chd_obj();
    // A copy would share the lists and the link it frees; distributors are not copied.
    Chd_obj(Chd_obj const&) = delete;
    Chd_obj& operator=(Chd_obj const&) = delete;

    // Adds client to pre_priority_list(pre) and post_priority_list(post), creating a list on
    // first use, and to verify_list whatever its priorities. A priority of 0 keeps the client
    // out of that phase. A priority outside 0 to MAX_PRIORITIES - 1 also keeps it out, with a
    // diagnostic line to the output sink; a null client is refused the same way. A client
    // registered twice is listed twice.
    void register_client(Chd_client* client, int pre, int post);
    // Removes the first entry of client from each of those lists; entries of other clients,
    // and empty lists, stay. Out-of-range priorities and strangers change nothing.
    void unregister_client(Chd_client* client, int pre, int post);

    Orvo_design_viewpoint__Ref const& Chd_viewpoint() const { return Chd_viewpoint_; }
    void register_vpt(Orvo_design_viewpoint__Ref const& vpt);
    Orvo_ba_mgr__Ref const& ba_for_connect() const { return ba_for_connect_; }
    void register_ba_for_connect(Orvo_ba_mgr__Ref const& ba);
    void unregister_ba_for_connect();

    // The link to the master; the distributor owns it and deletes it on destruction.
    void register_ipc(Chd_ipc* link) { ipc_ = link; }
    Chd_ipc* ipc() const { return ipc_; }

    void set_conn_change_flag(bool on) { conn_change_flag_ = on; }
    bool conn_change_flag() const { return conn_change_flag_; }
    void set_current_owner_of_vpt(bool on) { current_owner_of_vpt_ = on; }
    bool current_owner_of_vpt() const { return current_owner_of_vpt_; }
    void set_status_merged_flag(bool on) { status_merged_flag_ = on; }
    bool status_merged_flag() const { return status_merged_flag_; }
    void enable_timer();
    void disable_timer();
    bool timing_enabled() const { return timing_enabled_; }
    bool changes_prepared() const { return changes_prepared_; }

    // Entry i of a priority array: null when no client has that priority, and for any i
    // outside 0 to MAX_PRIORITIES - 1.
    Chd_notify_list* pre_priority_list(int i) const;
    Chd_notify_list* post_priority_list(int i) const;
    Chd_notify_list* verify_list() const { return verify_list_; }
    Chd_notify_list* verify_prim_list() const { return verify_prim_list_; }
    Core_slist* model_owner_list() const { return model_owner_list_; }

    // The edit history of this distributor's viewpoint (chd/chd_history.h): what each change
    // installed here, for undo and redo; its limits are set on it. Made on first use.
    Chd_history& history();
    // The history, or null when nothing has used it yet.
    Chd_history const* history_if_any() const { return history_; }
    // The journal (chd/chd_journal.h): with it on, every save of this distributor's viewpoint
    // also writes the history into the store beside it. Turning it on restores the history
    // from the stored journal when that ends at the design opened and the history is empty;
    // a journal that does not (CHD_JOURNAL_NOT_MATCHING) or is damaged (CHD_JOURNAL_DAMAGED)
    // is left unapplied, its code in status, and the journal stays on. Off by default.
    void set_journal(bool on, Core_status& status);
    bool journal() const { return journal_; }
    // The distributor whose history a save of vpt writes down: preferred, when it keeps a
    // journal of vpt, else the first live distributor of this process that does; null when none.
    static Chd_obj const* journal_keeper(Orvo_design_viewpoint const* vpt, Chd_obj const* preferred);

    // The operation queues (null when no operation holds them).
    Chd_change_list* change_queue() const { return change_queue_; }
    Chd_reload_list* reload_queue() const { return reload_queue_; }
    Ref_blist* unchanged_model_queue() const { return unchanged_model_queue_; }
    Chd_reload_list* part_reload_queue() const { return part_reload_queue_; }
    Ref_blist* unchanged_part_queue() const { return unchanged_part_queue_; }
    Chd_change_dc_list* dc_update_queue() const { return dc_update_queue_; }
    Chd_model_dc_list* model_dc_queue() const { return model_dc_queue_; }
    Chd_reload_list* partial_reload_queue() const { return partial_reload_queue_; }
    Chd_partial_dc_list* partial_dc_queue() const { return partial_dc_queue_; }
    // The root-of-changes table of the operation under way: key, the full path name of a
    // changed object; value, that object's design cursor as a one-word handle
    // (Orvo_design_cursor::release). Null before the first build. The table owns both: a client
    // reads a cursor with Orvo_design_cursor::peek(value), which gives a copy and leaves the
    // handle in place; building an Orvo_design_cursor(void*) from it would take it away.
    Core_strtable* root_of_changes_lst_p() const { return root_of_changes_lst_p_; }

    // Drops the status queue without freeing it: the list now belongs to whoever took it.
    void disconnect_status_queue() { status_queue_ = nullptr; }
    // Sets the prim_or_param flag of the open change queue; defined with the change queue.
    void set_prim_or_param(bool on);

    // The error manager designated by d_chd_error_mgr_p, and its report of status.
    Chd_errmgr& errmgr() const;
    void report(Core_status const& status) const;

    // Tells every client of the verify list, in list order, that the object id is being
    // deleted. A client may create or destroy clients (or this distributor) from its callback:
    // every client still listed is told once, whichever clients left meanwhile, clients added
    // meanwhile are told too, and the walk ends when the distributor is destroyed.
    void distribute_deletion(Trov_id const& id);

    // True while obj designates a distributor that has been built and not yet destroyed.
    static bool is_live(Chd_obj const* obj);
    // Another process's operation may rebuild the tree of vpt while a tool of this process has
    // a change open on it: before the rebuild (before true) the object edits of every such open
    // change note their paths, after it (false) they find their objects again by path. An edit
    // whose object is gone keeps its stale cursor, and its change is refused when it ends.
    static void keep_open_changes_across_rebuild(Orvo_design_viewpoint const* vpt, bool before);

    // Change operation.
    // Creates an empty change queue with these settings (a queue left open is discarded) and
    // sets the link's change_queue_open.
    void initialize_change_queue(long ba_mgr_id, bool clear_ba);
    // Appends an item to the open queue without any check; nothing without an open queue.
    void append_change(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                       Orvo_prop const& new_prop, bool point, Chd_client::CHD_CHANGE_TYPE type,
                       bool conn_change, bool prim_exception, long ba_mgr_id);
    // Frees the open queue and its items, clears conn_change_flag and the link's
    // change_queue_open, and clears the root-of-changes table and the viewpoint's object change
    // list. May be called at any time.
    void flush_change_queue();
    // The tool's own open change queue (null when it has none): the queue its begin_change
    // opened, also while the queue of another distributor's operation stands in its place
    // (change_queue() then answers that one).
    Chd_change_list* own_change_queue() const {
        return operation_copy_ ? held_change_queue_ : change_queue_;
    }
    // The tool's own queue opens, or goes, without touching an operation's copy in its place.
    void open_own_change_queue(long ba_mgr_id, bool clear_ba);
    void flush_own_change_queue();
    // Frees only the tool's own queue, leaving the operation's preparation alone.
    void drop_own_change_queue();
    // The change queue enters an operation as the originating queue: the operation's release
    // frees it.
    void mark_change_queue_originating() { operation_origin_ = true; }
    // Whether the queue in place is a copy another distributor's operation handed here.
    bool holds_operation_copy() const { return operation_copy_; }
    // What an operation's final flush does here: frees the queue the operation used (its copy,
    // or the originating queue) and what it prepared, and gives the tool back its own open
    // queue, verified against what the operation installed. A queue of the tool's own that the
    // operation did not use stays open.
    void release_operation_change_queue();
    // Makes sure this process holds the object store's lock on the viewpoint, salvaging the
    // viewpoint's file when the store reports it damaged (a few rounds at most). Sets
    // current_owner_of_vpt on success; failures leave their codes in status.
    void lock_vpt(Core_status& status);

    // Phases of an operation, reached from the master through the link.
    // Copies the originating queue list into a change queue of this distributor (clear_ba
    // false); refused with CHD_OBJECT_CHANGES_PENDING while the viewpoint's object change list
    // holds entries. list is only read.
    void cache_changes(Chd_change_list const* list, Core_status& status);
    // Phase dispatchers: the operation's change type picks the pass.
    void verify_changes(Chd_client::CHD_CHANGE_TYPE type, Core_status& status);
    void prenotify_changes(Chd_client::CHD_CHANGE_TYPE type, int priority, Core_status& status);
    void postnotify_changes(Chd_client::CHD_CHANGE_TYPE type, int priority, Core_status& status);
    // Installs, then lets the viewpoint reattach back annotation (its outcome is discarded).
    void install_changes(Chd_client::CHD_CHANGE_TYPE type, Core_status& status);
    // Asks every client of the verify list to undo what it prepared; the first client that
    // leaves an error stops it, with CHD_RECOVERY_FAILED (its name) on top.
    void perform_error_recovery(Core_status& status);

    // --- Status queue ----------------------------------------------------------------------
    // The queue holds copies of the statuses tools deposit; a merged read adds those of every
    // other distributor of the process.
    // Appends a copy of status, creating the queue on the library heap on first use.
    void add_status(Core_status& status);
    // The queue with the statuses of the other distributors merged in (once: again only after
    // some status queue of the process was created or destroyed); null when there is none.
    Chd_status_list* status_queue();
    // The queue as it is, without merging; null when there is none.
    Chd_status_list* pass_status_queue_to_master();
    // Destroys the queue (with the statuses no other queue holds) and forgets it.
    void clear_status_queue();

    // --- Save and back annotation, reached from the master through the link -----------------
    // One pass of a save over the verify list / the priority's pre- or post-notification list.
    void verify_save(bool flag, Core_status& status);
    void prenotify_save(bool flag, int priority, Core_status& status);
    void postnotify_save(bool flag, int priority, Core_status& status);
    // Connects (CHD_CONNECT_BA) or disconnects ba on this distributor's viewpoint and
    // revalidates it when objects changed. write_flag and ba_mgr_id are used by a connect only.
    void install_connect_ba(Chd_client::CHD_CHANGE_TYPE type, Orvo_ba_mgr__Ref ba,
                            Core_status& status, bool write_flag, long ba_mgr_id);
    // --- end of status queue, save and back annotation -------------------------------------

    // --- Model reload --------------------------------------------------------------------
    // Queue set-up and release. The initializers create empty queues (reload option 1) on the
    // library heap without releasing what the fields still hold: callers flush first.
    void initialize_reload_queue();
    void initialize_partial_reload_queue();
    void initialize_partial_dc_queue();
    // Appends to the open operation's lists (nothing without them); no duplicate test.
    void add_to_partial_reload_queue(Orvo_valid_model__Ref const& model);
    void add_to_partial_dc_queue(Orvo_design_cursor const& cursor);
    // Appends model to partial_reload_queue unless it is there already; status is not used.
    void queue_model_for_update(Orvo_valid_model__Ref const& model, Core_status& status);
    // Copies of the master's model and part queues / one cursor list of the master; refused
    // with CHD_OBJECT_CHANGES_PENDING (count) while the viewpoint has pending object changes.
    void cache_models(Chd_reload_list const* models, Chd_reload_list const* parts,
                      Core_status& status);
    void cache_design_cursors(Chd_partial_dc_list const* dcs, Core_status& status);
    void flush_partial_reload_queue();
    void flush_partial_dc_queue();
    // Frees the model-update queues (and their cursor lists), clears conn_change_flag and the
    // root-of-changes table; the partial queues stay.
    void flush_reload_queue();
    // The verification of a model update: the models this distributor's clients rejected.
    Chd_reload_list* verify_reload(Core_status& status);
    // Primitive verification passes; each answers the new partial_reload_queue.
    Chd_reload_list* verify_prim_update_with_clients(Orvo_design_cursor const& cursor,
                                                     Core_status& status);
    Chd_reload_list* verify_implied_part_update_with_clients(Orvo_design_cursor const& cursor,
                                                             Core_status& status);
    Chd_reload_list* verify_model_used_by_primitive(Orvo_design_cursor const& cursor,
                                                    Orvo_valid_model__Ref const& model,
                                                    Core_status& status);
    // --- end of model reload ----------------------------------------------------------------

private:
    // Model-update passes, reached through the phase dispatchers for type 12.
    Chd_reload_list* perform_reload_verification(Core_status& status);
    void perform_reload_prenotification(int priority, Core_status& status);
    void install_model_update(Core_status& status);
    // Steps of install_model_update: the reloaded models, parts and owners' child models made
    // stale; the viewpoint's rebuild with the model owners' updates (false where the install
    // stops: a failed revalidation, or a destroyed distributor).
    void mark_reloaded_stale(Orvo_design_viewpoint& vpt);
    bool revalidate_after_reload(Orvo_design_viewpoint& vpt, Core_status& status);
    void perform_reload_postnotification(int priority, Core_status& status);
    friend struct Chd_internal_access;  // private steps reached directly (an internal header)

    // Save passes.
    void perform_save_verification(bool flag, Core_status& status);
    void perform_save_prenotification(bool flag, int priority, Core_status& status);
    void perform_save_postnotification(bool flag, int priority, Core_status& status);
    // Back-annotation passes, reached through the phase dispatchers.
    void perform_conn_ba_verification(Chd_client::CHD_CHANGE_TYPE type, Core_status& status);
    void perform_conn_ba_prenotification(Chd_client::CHD_CHANGE_TYPE type, int priority,
                                         Core_status& status);
    void perform_conn_ba_postnotification(Chd_client::CHD_CHANGE_TYPE type, int priority,
                                          Core_status& status);

    // Property-change passes over the client lists.
    void perform_verification(Core_status& status);
    void perform_prenotification(int priority, Core_status& status);
    void perform_postnotification(int priority, Core_status& status);
    // The first pre-notification of an operation: fills the object change list, prepares the
    // viewpoint and builds the root-of-changes table.
    void prepare_prop_changes();
    // The install of a queue copied from another viewpoint's distributor: only the items of
    // this distributor's viewpoint are applied.
    void install_own_items(Core_status& status);
    // Adds an entry to the root-of-changes table for every entry of the viewpoint's object
    // change list (without clearing the table first).
    void build_root_of_chgs_list();
    friend class Chd_client;
    friend class Chd_ipc;
    friend class Chd_master;
    friend class Chd_operation;  // releases what a cut-short operation prepared
    friend class Chd_idle_calls;  // reads the priority lists of a broadcast's quiet calls

    // Change operation.
    // Applies the open queue's edits to the viewpoint, revalidates it when objects changed and
    // drops the items whose cursor became invalid. The first failure prints one line and leaves
    // its codes in status; edits applied before it stay applied.
    void install_prop_changes(Core_status& status);
    // Releases the root-of-changes table's cursors and keys and empties the viewpoint's object
    // change list; the table and its heap stay allocated.
    void clear_root_of_chgs_list();
    // Frees the model-update queues and their cursor lists, touching neither the
    // root-of-changes table nor the viewpoint.
    void free_reload_queues();

    void open_message_registry();
    static void ensure_misc_heap();
    // Takes every entry of client out of the notify lists of every live distributor.
    static void forget_client_everywhere(Chd_client const* client);
    void add_to_phase(Chd_notify_list** lists, int priority, Chd_client* client, char const* phase);
    void remove_from_phase(Chd_notify_list** lists, int priority, Chd_client* client);
    void link_live();
    void unlink_live();

    Core_slist* model_owner_list_ = nullptr;
    Chd_notify_list* pre_priority_list_[PRIORITY_SLOTS] = {};
    Chd_notify_list* post_priority_list_[PRIORITY_SLOTS] = {};
    Chd_notify_list* verify_list_ = nullptr;
    Chd_notify_list* verify_prim_list_ = nullptr;
    Chd_change_list* change_queue_ = nullptr;
    // The tool's own open queue while an operation's copy stands in change_queue_, with the
    // connectivity flag its edits set.
    Chd_change_list* held_change_queue_ = nullptr;
    bool held_conn_change_ = false;
    bool operation_copy_ = false;    // change_queue_ is a copy an operation handed here
    bool operation_origin_ = false;  // change_queue_ is the queue of the running operation
    Chd_reload_list* reload_queue_ = nullptr;
    Ref_blist* unchanged_model_queue_ = nullptr;
    Chd_reload_list* part_reload_queue_ = nullptr;
    Ref_blist* unchanged_part_queue_ = nullptr;
    Chd_change_dc_list* dc_update_queue_ = nullptr;
    Chd_model_dc_list* model_dc_queue_ = nullptr;
    Chd_reload_list* partial_reload_queue_ = nullptr;
    Chd_partial_dc_list* partial_dc_queue_ = nullptr;
    Orvo_design_viewpoint__Ref Chd_viewpoint_;
    bool conn_change_flag_ = false;
    bool current_owner_of_vpt_ = false;
    bool timing_enabled_ = false;
    Chd_ipc* ipc_ = nullptr;
    Chd_status_list* status_queue_ = nullptr;
    Core_cheap* root_of_changes_heap_ = nullptr;
    Core_strtable* root_of_changes_lst_p_ = nullptr;
    bool status_merged_flag_ = false;
    Orvo_ba_mgr__Ref ba_for_connect_;
    bool changes_prepared_ = false;

    Chd_obj* next_live_ = nullptr;  // the chain of live distributors (is_live)
    Chd_history* history_ = nullptr;
    bool journal_ = false;
};

#endif
