/// \file chd/chd_tool.h
/// Conveniences for tool writers, built on Chd_client and Chd_obj and usable beside them:
/// a scope object for a change operation, a client made of callables, and the text of a status.
///
/// Nothing here changes how an operation runs: Chd_change_scope calls begin_change,
/// change and end_change of the client it is given, and Chd_function_client is a Chd_client
/// whose callbacks call the functions a tool sets.
#ifndef CHD_CHD_TOOL_H
#define CHD_CHD_TOOL_H

#include <functional>
#include <string>

#include "chd/chd_client.h"
#include "chd/chd_export.h"

class Chd_change_list;
class Chd_obj;
class Core_status;
class Orvo_design_cursor;
class Orvo_prop;

/// A change operation that lives as long as a scope.
///
/// The constructor opens the operation on the current distributor (Chd_client::begin_change);
/// change() queues edits; commit() ends it (Chd_client::end_change: verify, pre-notify,
/// install, post-notify). Leaving the scope without a commit discards the queued edits, so a
/// tool can return early on an error without leaving an operation open:
///
/// \code
/// Chd_change_scope edit(editor, status);   // begin_change
/// edit.change(u1, delay, status);          // queued; a refused edit leaves its code
/// if (status.holds_error()) return;        // leaving the scope discards the edits
/// edit.commit(status);                     // the outcome is in status
/// \endcode
///
/// Scopes do not nest, as operations do not: opening a scope while an operation is open on
/// the current distributor is refused the way begin_change refuses it (CHD_CHANGE_ALREADY_OPEN,
/// and the open operation is discarded). The refused scope is not open; a scope whose
/// operation was discarded reports CHD_NO_CHANGE_OPEN on commit. A scope knows its operation
/// by the distributor and the queue it opened; a tool that ends that operation itself
/// (end_change, flush_change_queue) and opens another with begin_change while the scope lives
/// should not use the scope again.
class CHD_EXPORT Chd_change_scope {
  public:
    /// Opens a change operation for back-annotation manager ba_mgr_id through client (see
    /// Chd_client::begin_change for clear_ba and the codes). Whether it opened: is_open().
    Chd_change_scope(Chd_client& client, Core_status& status, long ba_mgr_id = 0,
                     bool clear_ba = false);
    /// Discards the queued edits when the operation is still open and uncommitted.
    ~Chd_change_scope();
    Chd_change_scope(Chd_change_scope const&) = delete;
    Chd_change_scope& operator=(Chd_change_scope const&) = delete;

    /// True while the operation this scope opened is open: after a successful begin and
    /// before commit() or discard(), and while nothing else ended it.
    bool is_open() const;

    /// Queues one edit (Chd_client::change). prop is the property as it is to be; for a
    /// deletion, a property with the name to delete. A refused edit leaves its code in status
    /// and the operation open. Without an open operation: CHD_NO_CHANGE_OPEN.
    void change(Orvo_design_cursor const& dc, Orvo_prop const& prop, Core_status& status,
                Chd_client::CHD_CHANGE_TYPE type = Chd_client::CHD_CHANGE_PROP,
                bool point = false, bool prim_exception = false, bool override_fixed = false);

    /// Ends the operation (Chd_client::end_change); the outcome is in status. The scope is
    /// closed afterwards whatever happened. Without an open operation: CHD_NO_CHANGE_OPEN; so
    /// too when another distributor became current since the scope began (its operation is
    /// then discarded, since the client calls would reach the other distributor).
    void commit(Core_status& status);

    /// Discards the queued edits now; nothing is verified, notified or installed.
    void discard();

  private:
    bool owns_operation() const;

    Chd_client& client_;
    Chd_obj* obj_ = nullptr;             // the distributor the operation was opened on
    Chd_change_list* queue_ = nullptr;   // its queue, to tell it from a later operation's
};

/// One queued edit as a notification or verification callback sees it.
struct Chd_edit {
    Orvo_design_cursor const& dc;  ///< the edited object (null cursor for list edits)
    Orvo_prop const& old_prop;     ///< the property as it was
    Orvo_prop const& new_prop;     ///< the property as it is to be
    bool point;                    ///< the edit applies at this position only
    Chd_client::CHD_CHANGE_TYPE change;
    bool conn_change;              ///< the operation holds a connectivity-sensitive edit
    bool undo = false;             ///< the edit belongs to an undo (Chd_client::undo)
    bool redo = false;             ///< the edit belongs to a redo (Chd_client::redo)
};

/// A client whose callbacks are functions, for tools that would rather not derive a class.
///
/// Set the functions a tool cares about; a callback without a function behaves as
/// Chd_client's (accepts, or does nothing). A function reports failure by pushing a code onto
/// the status it is given, exactly as an overriding callback would. Setters return the client,
/// so they chain:
///
/// \code
/// Chd_function_client watcher(0, 1, "watcher");
/// watcher.on_post_notify([](Chd_edit const& e, Core_status&) { show(e.dc, e.new_prop); })
///        .on_verify([](Chd_edit const& e, Core_status&) { return in_range(e.new_prop); });
/// \endcode
///
/// Registration is Chd_client's: the constructor registers with the current distributor.
class CHD_EXPORT Chd_function_client : public Chd_client {
  public:
    using Edit_fn = std::function<void(Chd_edit const&, Core_status&)>;
    using Verify_fn = std::function<bool(Chd_edit const&, Core_status&)>;
    using Status_fn = std::function<void(Core_status&)>;
    using Save_fn = std::function<void(bool save_flag, Core_status&)>;
    using Verify_save_fn = std::function<bool(bool save_flag, Core_status&)>;
    using Ba_fn = std::function<void(CHD_CHANGE_TYPE change, Core_status&)>;
    using Verify_ba_fn = std::function<bool(CHD_CHANGE_TYPE change, Core_status&)>;
    using Cursor_fn = std::function<void(Orvo_design_cursor const&, Core_status&)>;
    using Verify_reload_fn = std::function<bool(Orvo_valid_model__Ref const&, Core_status&)>;
    using Deleted_fn = std::function<void(Trov_id const&)>;
    using Bracket_fn = std::function<void(CHD_NOTIFY_TYPE, CHD_CHANGE_TYPE, Core_status&)>;

    /// Priorities and name as for Chd_client (0 keeps the client out of that phase).
    Chd_function_client(int pre, int post, Core_rstr const& name);
    ~Chd_function_client() override;

    /// Property edits: asked before anything is installed (false rejects the edit), told
    /// before and after each edit is installed.
    Chd_function_client& on_verify(Verify_fn fn);
    Chd_function_client& on_pre_notify(Edit_fn fn);
    Chd_function_client& on_post_notify(Edit_fn fn);
    /// The brackets around this client's part of each phase.
    Chd_function_client& on_begin_notify(Bracket_fn fn);
    Chd_function_client& on_end_notify(Bracket_fn fn);
    /// After a failure once clients were pre-notified: undo what was prepared.
    Chd_function_client& on_recover(Status_fn fn);
    /// Saving the viewpoint.
    Chd_function_client& on_verify_save(Verify_save_fn fn);
    Chd_function_client& on_pre_notify_save(Save_fn fn);
    Chd_function_client& on_post_notify_save(Save_fn fn);
    /// Connecting or disconnecting back annotation.
    Chd_function_client& on_verify_conn_ba(Verify_ba_fn fn);
    Chd_function_client& on_pre_notify_conn_ba(Ba_fn fn);
    Chd_function_client& on_post_notify_conn_ba(Ba_fn fn);
    /// Model reload: each reloaded model (false rejects it), each object using one.
    Chd_function_client& on_verify_reload(Verify_reload_fn fn);
    Chd_function_client& on_pre_notify_reload(Cursor_fn fn);
    Chd_function_client& on_post_notify_reload(Cursor_fn fn);
    /// An object is being deleted.
    Chd_function_client& on_being_deleted(Deleted_fn fn);

    void begin_notify(CHD_NOTIFY_TYPE notify, CHD_CHANGE_TYPE change,
                      Core_status& status) override;
    void end_notify(CHD_NOTIFY_TYPE notify, CHD_CHANGE_TYPE change, Core_status& status) override;
    void pre_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                    Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE change,
                    bool conn_change, Core_status& status) override;
    void post_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                     Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE change,
                     bool conn_change, Core_status& status) override;
    bool verify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE change, bool conn_change,
                Core_status& status) override;
    void pre_notify_reload(Orvo_design_cursor const& dc, Core_status& status) override;
    void post_notify_reload(Orvo_design_cursor const& dc, Core_status& status) override;
    bool verify_reload(Orvo_valid_model__Ref const& model, Core_status& status) override;
    void pre_notify_save_vpt(bool flag, Core_status& status) override;
    void post_notify_save_vpt(bool flag, Core_status& status) override;
    bool verify_save_vpt(bool flag, Core_status& status) override;
    void pre_notify_conn_ba(CHD_CHANGE_TYPE change, Core_status& status) override;
    void post_notify_conn_ba(CHD_CHANGE_TYPE change, Core_status& status) override;
    bool verify_conn_ba(CHD_CHANGE_TYPE change, Core_status& status) override;
    void being_deleted(Trov_id const& id) override;
    void recover_from_notify_error(Core_status& status) override;

  private:
    Verify_fn verify_;
    Edit_fn pre_notify_;
    Edit_fn post_notify_;
    Bracket_fn begin_notify_;
    Bracket_fn end_notify_;
    Status_fn recover_;
    Verify_save_fn verify_save_;
    Save_fn pre_notify_save_;
    Save_fn post_notify_save_;
    Verify_ba_fn verify_conn_ba_;
    Ba_fn pre_notify_conn_ba_;
    Ba_fn post_notify_conn_ba_;
    Verify_reload_fn verify_reload_;
    Cursor_fn pre_notify_reload_;
    Cursor_fn post_notify_reload_;
    Deleted_fn being_deleted_;
};

/// The text of status as the error manager would show it, without a distributor: every
/// message newest first, one per line (top_only: the top message alone). Codes of the library
/// read from its catalogue even before the first distributor is built; once one is, the
/// registry stack in use formats them (catalogues a tool pushed included). An empty status
/// gives "".
CHD_EXPORT std::string chd_status_text(Core_status const& status, bool top_only = false);

#endif
