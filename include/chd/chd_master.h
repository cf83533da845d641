// The master and the slave link: how one operation reaches every distributor of the process.
//
// One process holds one master (Chd_master, reached through Chd_master_obj__p). It drives every
// operation across the distributors: it hands the queued edits to each of them, runs each
// phase on each in turn and gathers their statuses. Each distributor is a slave of the master,
// reached only through its link (Chd_ipc), which the distributor owns and which registers itself
// in the master's slave list. The master walks its slaves in registration order.
//
// The link is the single seam between a distributor and the master, in both directions:
// inform_master_* and get_status_queue_from_master are called on a distributor's own link and
// reach the master; inform_slave_*, slave_to_*, ship_* and get_status_queue_from_slave are
// called by the master on each registered link and reach the link's distributor. Every link
// operation is virtual, so a derived link can carry the calls elsewhere (another process); this
// link makes them as direct calls: the master side goes to the master Chd_master_obj__p
// designates at the time of the call, the slave side to the link's own distributor. Arguments
// and results pass unchanged; the link adds no failure of its own. A master-side call while no
// master exists, or a slave-side call on a link without a distributor, does nothing (and
// answers null).
//
// Ownership: the master holds its viewpoint reference and its slave list (it owns the list's
// items, not the links). A link owns its name (a copy on the foundation's misc heap); its
// distributor owns the link.
#ifndef CHD_CHD_MASTER_H
#define CHD_CHD_MASTER_H

#include <typeinfo>
#include <vector>

#include "chd/chd_export.h"

#include "chd/chd_client.h"
#include "chd/core/core_heap.h"
#include "chd/core/core_string.h"
#include "chd/orvo/orvo_fwd.h"

class Chd_ipc;
class Chd_ipc_list;
class Chd_obj;
class Chd_operation;
class Chd_change_list;
class Chd_reload_list;
class Chd_partial_dc_list;
class Chd_status_list;
class Core_status;
class Trov_id;

class Chd_master;
// The master: set by every master construction; reset to null when that master is destroyed.
extern CHD_EXPORT Chd_master* Chd_master_obj__p;

class CHD_EXPORT Chd_master {
public:
    CORE_HEAP_OPERATORS

    // The empty string used as the argument of codes the master pushes.
    static Core_rstr const NULL_STRING;

    // A master for the null viewpoint (register_vpt gives it one), or for vpt; becomes
    // Chd_master_obj__p and starts with an empty slave list.
    Chd_master();
    explicit Chd_master(Orvo_design_viewpoint__Ref const& vpt);
    // Copies hold the same viewpoint and a slave list of their own with the same links.
    Chd_master(Chd_master const& other);
    Chd_master& operator=(Chd_master const& other);
    // Releases the viewpoint and frees the slave list (not the links); clears Chd_master_obj__p
    // when it designates this master.
    ~Chd_master();

    void register_vpt(Orvo_design_viewpoint__Ref const& vpt);
    Orvo_design_viewpoint__Ref const& viewpoint() const { return viewpoint_; }
    Chd_ipc_list* ipc_notify_list() const { return ipc_notify_list_; }

    // Appends link to the slave list (a link registered twice is listed twice; null is ignored).
    void register_slave_ipc(Chd_ipc const* link);
    // Removes the first entry designating link; nothing when it is not registered.
    void unregister_slave_ipc(Chd_ipc const* link);
    // Removes every entry designating link from the slave list of every master alive (the
    // current one, copies, and masters a newer one replaced as current): a destroyed link's
    // last act, so that no list keeps a freed link.
    static void forget_link(Chd_ipc const* link);
    // True while master designates a master that has been built and not yet destroyed.
    static bool is_live(Chd_master const* master);

    // Sends the deletion notice for id to every slave, in slave-list order.
    void distribute_deletion(Trov_id const& id);

    // Property change: hands queue to every slave but the
    // originator's (the link whose inform_master_of_changes made the call, else the slave whose
    // own queue it is), runs verify, pre-notify, install and post-notify over every slave, each
    // only while status holds no error, and releases what the operation put on every slave
    // whatever happened (a change a tool holds open there stays open).
    void distribute_changes(Chd_change_list const* queue, Core_status& status);
    // Error recovery: every slave's perform_error_recovery, in
    // slave-list order, until status holds an error.
    void broadcast_error_recovery(Core_status& status);

    // Status queues.
    // A list (on the global heap) of the entries of every slave's queue, in slave-list order,
    // skipping the link that is collecting; null when no slave holds a status. The caller
    // deletes the list, which leaves the statuses to the queues that hold them.
    Chd_status_list* collect_slave_status_queue();
    // Every slave's clear_status_queue / disconnect_status_queue, in slave-list order.
    void distribute_clear_status();
    void distribute_disconnect_status();

    // Save and back annotation.
    // Verifies and pre-notifies the save on every slave, writes the master's viewpoint, then
    // post-notifies; a failed write or notification runs error recovery.
    void distribute_save_vpt(bool flag, Core_status& status);
    // Verifies, pre-notifies, installs the connection (or disconnection) of ba on every
    // slave, post-notifies and flushes every slave's change queue.
    void distribute_conn_ba(Chd_client::CHD_CHANGE_TYPE type, Orvo_ba_mgr__Ref const& ba,
                            Core_status& status, bool write_flag, long ba_mgr_id);

    // Model reload: turns a reload operation's models and cursors into a model
    // update over every slave (verify, pre-notify, install, post-notify with change type 12) and
    // releases every slave's reload queues. Works in the queues of Chd_obj__p; everything it
    // reports is pushed onto status.
    void distribute_reload(Chd_reload_list const* models, Chd_partial_dc_list const* dcs,
                           Core_status& status);

private:
    // --- Model reload --------------------------------------------------------------------
    void broadcast_verify_reload(Core_status& status);
    // Steps of distribute_reload. Each answers false when the update stops there (a failed
    // step releases q's queues; one a callback ended releases every distributor's).
    bool queue_requested_cursors(Chd_obj& q, Chd_partial_dc_list const* dcs, Chd_operation& op,
                                 Core_status& status);
    bool find_update_cursors(Chd_obj& q, Chd_operation& op, Core_status& status);
    // Copies, verification and the three change phases; returns early when a callback ended
    // the update (the caller then finds it ended).
    void run_model_update(Chd_obj& q, Chd_operation& op, Core_status& status);
    // Forwarders to Chd_obj__p.
    void initialize_reload_queue();
    void flush_reload_queue();
    // Appends cursor to entry index of dc_update_queue and counts it (index must exist).
    void queue_dc_for_model_update(Orvo_design_cursor const& cursor, int index);
    // Primitive checks: ask the slaves that have verify-prim clients which models depend on
    // cursor, add those models for update and file cursor under them.
    void broadcast_verify_prim_update(Orvo_design_cursor const& cursor, Core_status& status);
    void broadcast_verify_implied_part_update(Orvo_design_cursor const& cursor,
                                              Core_status& status);
    void broadcast_verify_model_used_by_prim(Orvo_design_cursor const& cursor,
                                             Orvo_valid_model__Ref const& model,
                                             Core_status& status);
    // The changed-model search below cursor, and its test for hierarchical instances.
    bool hier_inst(Orvo_design_cursor const& cursor);
    void seek_changed_models(Orvo_design_cursor const& cursor, Core_status& status);
    // Steps of seek_changed_models, one for each kind of position in the design tree.
    void seek_children(Orvo_design_cursor const& cursor, Core_status& status);
    void file_under_model(Chd_obj& q, Orvo_design_cursor const& dc,
                          Orvo_valid_model__Ref const& model);
    // An instance of a part in part_reload_queue: true when cursor is one (then handled).
    bool seek_at_changed_part_instance(Chd_obj& q, Orvo_design_cursor const& cursor,
                                       Core_status& status);
    // Files the nearest enclosing instance under its model.
    void file_enclosing_instance(Chd_obj& q, Orvo_design_cursor const& cursor);
    void seek_at_hier_instance(Chd_obj& q, Orvo_design_cursor const& cursor, bool all,
                               Core_status& status);
    void file_leaf_instance(Chd_obj& q, Orvo_design_cursor const& cursor);
    void seek_at_primitive(Chd_obj& q, Orvo_design_cursor const& cursor, bool all,
                           Core_status& status);
    // The primitive positions a whole-design search of the tree below cursor puts to the
    // verify-prim clients, in the order it meets them; announced to every slave that has such
    // clients before the search (expect_prim_questions).
    void collect_primitive_positions(Chd_obj& q, Orvo_design_cursor const& cursor,
                                     std::vector<Orvo_design_cursor>& out);
    void announce_prim_questions(Chd_obj& q, Chd_ipc_list* slaves, Core_status& status);
    friend struct Chd_internal_access;  // private steps reached directly (an internal header)
    // --- end of model reload ----------------------------------------------------------------

    // Save and back-annotation phases over every slave.
    void broadcast_verify_save_vpt(bool flag, Core_status& status);
    void broadcast_prenotify_save_vpt(bool flag, Core_status& status);
    void broadcast_postnotify_save_vpt(bool flag, Core_status& status);
    void broadcast_install_connect(Chd_client::CHD_CHANGE_TYPE type, Orvo_ba_mgr__Ref const& ba,
                                   Core_status& status, bool write_flag, long ba_mgr_id);

    // The four phases, each over every slave; pre-notification answers the recovery marker
    // with error recovery. Shared by the operations that run these phases.
    void broadcast_verify(Chd_client::CHD_CHANGE_TYPE type, Core_status& status);
    void broadcast_prenotify(Chd_client::CHD_CHANGE_TYPE type, Core_status& status);
    void broadcast_install_change(Chd_client::CHD_CHANGE_TYPE type, Core_status& status);
    void broadcast_postnotify(Chd_client::CHD_CHANGE_TYPE type, Core_status& status);

    void link_live();
    void unlink_live();

    Orvo_design_viewpoint__Ref viewpoint_;
    Chd_ipc_list* ipc_notify_list_;
    Chd_master* next_live_ = nullptr;  // the chain of live masters (forget_link)
};

class CHD_EXPORT Chd_ipc {
public:
    CORE_HEAP_OPERATORS
    using CHD_CHANGE_TYPE = Chd_client::CHD_CHANGE_TYPE;

    // Copies name, records obj as the link's distributor and, when obj is a live distributor,
    // makes the link obj's ipc (obj then owns it). With register_now, registers with the master at
    // once (register_slave_with_master(skip_shipping)); otherwise skip_reload_shipping stays false
    // until the link registers.
    Chd_ipc(Chd_obj const* obj, Core_rstr const& name, bool skip_shipping, bool register_now);
    Chd_ipc(Chd_ipc const&) = delete;
    Chd_ipc& operator=(Chd_ipc const&) = delete;

    // The virtual operations, in this order (the order is part of the interface). "Master"
    // is Chd_master_obj__p at the time of the call, "slave" the link's distributor.

    // 0. The master unregisters the link, and every live master drops any entry left of it;
    //    the name is freed. When the link is still its distributor's ipc, the distributor
    //    forgets it (so it is not deleted twice).
    virtual ~Chd_ipc();
    // 1. Records skip_shipping in skip_reload_shipping, appends the link to the master's list.
    virtual void register_slave_with_master(bool skip_shipping);
    // 2. Master unregister_slave_ipc(this).
    virtual void unregister_slave_from_master();
    // 3. Master distribute_changes.
    virtual void inform_master_of_changes(Chd_change_list const* changes, Core_status& status);
    // 4. Slave cache_changes.
    virtual void inform_slave_of_changes(Chd_change_list const* changes, Core_status& status);
    // 5. Slave verify_changes.
    virtual void inform_slave_of_verify(CHD_CHANGE_TYPE change, Core_status& status);
    // 6. Slave prenotify_changes.
    virtual void inform_slave_of_prenotify(CHD_CHANGE_TYPE change, int priority,
                                           Core_status& status);
    // 7. Slave postnotify_changes.
    virtual void inform_slave_of_postnotify(CHD_CHANGE_TYPE change, int priority,
                                            Core_status& status);
    // 8. Slave install_changes.
    virtual void inform_slave_to_install_change(CHD_CHANGE_TYPE change, Core_status& status);
    // 9. Slave flush_change_queue(); the status is not used.
    virtual void inform_slave_to_flush_change_queue(Core_status& status);
    // 10. Master distribute_reload.
    virtual void inform_master_of_reload(Chd_reload_list const* models,
                                         Chd_partial_dc_list const* cursors, Core_status& status);
    // 11. Slave verify_prim_update_with_clients.
    virtual Chd_reload_list* slave_to_verify_prim_update(Orvo_design_cursor const& dc,
                                                         Core_status& status);
    // 12. Slave verify_implied_part_update_with_clients.
    virtual Chd_reload_list* slave_to_verify_implied_part_update(Orvo_design_cursor const& dc,
                                                                 Core_status& status);
    // 13. Slave verify_model_used_by_primitive.
    virtual Chd_reload_list* slave_to_verify_model_used_by_primitive(
        Orvo_design_cursor const& dc, Orvo_valid_model__Ref const& model, Core_status& status);
    // 14. Slave cache_models.
    virtual void ship_models_to_slave_cd(Chd_reload_list const* models,
                                         Chd_reload_list const* parts, Core_status& status);
    // 15. Slave cache_design_cursors.
    virtual void ship_dc_to_slave_cd(Chd_partial_dc_list const* cursors, Core_status& status);
    // 16. Slave verify_reload.
    virtual Chd_reload_list* inform_slave_of_verify_reload(Core_status& status);
    // 17. Slave flush_reload_queue(); the status is not used.
    virtual void inform_slave_to_flush_reload_queue(Core_status& status);
    // 18. Master distribute_save_vpt.
    virtual void inform_master_of_save_vpt(bool flag, Core_status& status);
    // 19. Slave verify_save.
    virtual void inform_slave_of_verify_save_vpt(bool flag, Core_status& status);
    // 20. Slave prenotify_save.
    virtual void inform_slave_of_prenotify_save(bool flag, int priority, Core_status& status);
    // 21. Slave postnotify_save.
    virtual void inform_slave_of_postnotify_save(bool flag, int priority, Core_status& status);
    // 22. Master distribute_conn_ba.
    virtual void inform_master_of_conn_ba(CHD_CHANGE_TYPE change, Orvo_ba_mgr__Ref const& ba,
                                          Core_status& status, bool flag, long index);
    // 23. Slave install_connect_ba (which takes its own copy of the reference).
    virtual void inform_slave_to_install_connect(CHD_CHANGE_TYPE change, Orvo_ba_mgr__Ref const& ba,
                                                 Core_status& status, bool flag, long index);
    // 24. Master distribute_deletion.
    virtual void inform_master_of_deletion(Trov_id const& id);
    // 25. Slave distribute_deletion.
    virtual void inform_slave_of_deletion(Trov_id const& id);
    // 26. Master distribute_clear_status.
    virtual void inform_master_clear_status_queue();
    // 27. Slave clear_status_queue.
    virtual void inform_slave_clear_status_queue();
    // 28. Master distribute_disconnect_status.
    virtual void inform_master_disconnect_status_queue();
    // 29. Drops the slave's status queue without freeing it (disconnect_status_queue).
    virtual void inform_slave_disconnect_status_queue();
    // 30. Sets collecting_status, takes master collect_slave_status_queue, clears
    //     collecting_status and returns the result.
    virtual Chd_status_list* get_status_queue_from_master();
    // 31. Slave pass_status_queue_to_master.
    virtual Chd_status_list* get_status_queue_from_slave();
    // 32. Slave perform_error_recovery.
    virtual void inform_slave_error_recovery(Core_status& status);

    Core_rstr name() const { return Core_rstr(name_); }
    Chd_obj const* chd_obj() const { return chd_obj_; }

    // A verification pass of the model update (11 to 13, 16) answers through the slave's
    // partial_reload_queue, which is also the list of a reload the slave's tool has open.
    // A link that carries the answer to another process sets the tool's list aside before the
    // pass and, once the answer is sent, frees the answer and gives the list back: left in
    // place, the answer would read as an open reload and refuse the tool's next begin_reload.
    Chd_reload_list* set_aside_open_reload();
    void drop_answer_and_restore(Chd_reload_list* own);

    // Per-operation state of the link (see the operations that set and read each flag).
    bool change_queue_open() const { return change_queue_open_; }
    void set_change_queue_open(bool on) { change_queue_open_ = on; }
    bool verify_prim_registered() const { return verify_prim_registered_; }
    void set_verify_prim_registered(bool on) { verify_prim_registered_ = on; }
    bool skip_reload_shipping() const { return skip_reload_shipping_; }
    // Set by a link to another process while the master's operation holds queues on its
    // distributor (from the first step there to the final flush): the objects that operation
    // lists in the viewpoint meanwhile are its own, not changes left pending.
    bool operation_under_way() const { return operation_under_way_; }
    void set_operation_under_way(bool on) { operation_under_way_ = on; }
    // True only where the link knows that a property change's pre-notification (post: post-
    // notification) at priority would do nothing on its far side; such a call is left out. A
    // plain link is judged by its distributor instead, so this answers false.
    virtual bool known_quiet(bool post, int priority) const {
        (void)post;
        (void)priority;
        return false;
    }
    // Whether the link can hand ba to its distributor; false, with the reason pushed onto
    // status, where it cannot. A link to another process names a manager by its store path,
    // which that process may not find; a connect or disconnect is refused then, before any
    // distributor attaches or detaches the manager. A plain link reaches every manager.
    virtual bool can_name_ba(Orvo_ba_mgr__Ref const& ba, Core_status& status) {
        (void)ba;
        (void)status;
        return true;
    }
    // The primitive questions (11) a whole-design reload is about to ask this link, in order. A
    // link to another process asks them all in one message and answers each from it when it
    // comes (a question that differs from the one expected drops the rest, which are then asked
    // one by one); what asking met (a lost link) goes onto status. A plain link asks each when
    // it comes.
    virtual void expect_prim_questions(std::vector<Orvo_design_cursor> const& cursors,
                                       Core_status& status) {
        (void)cursors;
        (void)status;
    }
    bool collecting_status() const { return collecting_status_; }

protected:
    // The link's distributor for slave-side calls: null when the link has none, or when its
    // distributor has been destroyed (a link that outlived it, e.g. one replaced as the
    // distributor's ipc), so a slave-side call never reaches a destroyed distributor.
    Chd_obj* slave() const;

private:
    friend class Chd_idle_calls;  // leaves out calls a plain link would make to no effect
    // Whether this is a link of this very class, not a derived one (whose calls may go
    // elsewhere): asked of the dynamic type once, then read.
    bool plain() const {
        if (plain_ < 0)
            plain_ = typeid(*this) == typeid(Chd_ipc) ? 1 : 0;
        return plain_ != 0;
    }

    mutable signed char plain_ = -1;
    bool change_queue_open_ = false;
    bool verify_prim_registered_ = false;
    bool skip_reload_shipping_ = false;
    bool collecting_status_ = false;
    bool operation_under_way_ = false;
    Chd_obj const* chd_obj_ = nullptr;
    char* name_ = nullptr;
    // slave(): chd_obj_ was found live when the count of destroyed distributors stood here.
    mutable bool slave_live_ = false;
    mutable unsigned long slave_checked_destroyed_ = 0;
};

#endif
