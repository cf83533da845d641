// Tool-writer conveniences: the change scope, the client made of functions, status texts.
#include "chd/chd_tool.h"

#include <string>

#include "chd/chd_errmgr.h"
#include "chd/chd_obj.h"
#include "chd/core/core.h"

// ---------------------------------------------------------------------------------------------
// Chd_change_scope

Chd_change_scope::Chd_change_scope(Chd_client& client, Core_status& status, long ba_mgr_id,
                                   bool clear_ba)
    : client_(client) {
    // Read before begin_change, because the checks after it must compare with the distributor that
    // was current when the scope was built.
    Chd_obj* obj = Chd_obj__p;
    // A refused begin (operation already open, pending object changes, no distributor) leaves
    // no queue of this scope's own: the scope stays closed.
    bool already_open = obj != nullptr && obj->own_change_queue() != nullptr;
    // A constructor has no result to return, so a refused begin shows only in status and in
    // is_open() answering false.
    client_.begin_change(status, ba_mgr_id, clear_ba);
    // is_live comes before the last test because that test dereferences obj, which a callback may
    // have destroyed. The scope takes ownership only of a queue that was absent before this call
    // and is there after it, on a distributor that is still current.
    if (!already_open && obj != nullptr && Chd_obj::is_live(obj) && Chd_obj__p == obj &&
        obj->own_change_queue() != nullptr) {
        // The two members are set together and cleared together; owns_operation() needs both to
        // recognise the operation.
        obj_ = obj;
        queue_ = obj->own_change_queue();
    }
}

// A scope that ends without a commit drops its edits here. After commit() the members are null, so
// this does nothing.
Chd_change_scope::~Chd_change_scope() { discard(); }

// The liveness test must stay ahead of the queue test, which reads through obj_. Comparing the
// queue pointer notices when the operation was ended by other means: the distributor then has no
// queue, or a different one, and the scope must leave it alone.
bool Chd_change_scope::owns_operation() const {
    return obj_ != nullptr && Chd_obj::is_live(obj_) && obj_->own_change_queue() == queue_;
}

// Does not ask whether the scope's distributor is the current one. While another is current this
// can answer true although change() pushes CHD_NO_CHANGE_OPEN.
bool Chd_change_scope::is_open() const { return owns_operation(); }

void Chd_change_scope::change(Orvo_design_cursor const& dc, Orvo_prop const& prop,
                              Core_status& status, Chd_client::CHD_CHANGE_TYPE type, bool point,
                              bool prim_exception, bool override_fixed) {
    // The client calls work on the current distributor; the scope's edits go to its own
    // operation only, never to one opened elsewhere since.
    if (!owns_operation() || Chd_obj__p != obj_) {
        // The scope keeps its queue after this refusal, so once its distributor is current again
        // further edits are accepted. commit() differs: the same mismatch there throws the queue
        // away.
        status.push(CHD_NO_CHANGE_OPEN, Chd_client::NULL_STRING);
        return;
    }
    // The client takes point before type, the reverse of this method's own parameter order.
    client_.change(dc, prop, point, type, status, prim_exception, override_fixed);
}

// The scope is closed after this call whichever branch is taken, so a second commit() finds
// nothing owned and pushes CHD_NO_CHANGE_OPEN.
void Chd_change_scope::commit(Core_status& status) {
    if (!owns_operation() || Chd_obj__p != obj_) {
        // end_change would end the current distributor's operation, not this one: the scope's
        // own is discarded rather than left open.
        discard();
        status.push(CHD_NO_CHANGE_OPEN, Chd_client::NULL_STRING);
        return;
    }
    // Ownership is given up before end_change runs the operation and its callbacks. With the
    // members still set, a discard() made during that call could flush the queue being worked on.
    // It also means a failed end_change cannot be retried through this scope; its outcome is in
    // status.
    obj_ = nullptr;
    queue_ = nullptr;
    client_.end_change(status);
}

// May be called repeatedly, and on a scope that never opened: the first call clears the members
// and later ones find nothing owned.
void Chd_change_scope::discard() {
    // When the distributor is gone or has another queue, the pointers are only forgotten, since
    // flushing would touch a dead object or drop the edits of a different operation.
    if (owns_operation())
        obj_->flush_own_change_queue();
    obj_ = nullptr;
    queue_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Chd_function_client

Chd_function_client::Chd_function_client(int pre, int post, Core_rstr const& name)
    : Chd_client(pre, post, name) {}

Chd_function_client::~Chd_function_client() = default;

// Each setter takes its function by value, moves it into the member and returns the client, so
// calls can be chained. Setting an empty function brings back the base class's behaviour, because
// the overrides below test the member at every call.
#define CHD_FUNCTION_CLIENT_SETTER(setter, member, type)      \
    Chd_function_client& Chd_function_client::setter(type fn) { \
        member = std::move(fn);                                 \
        return *this;                                           \
    }
// A new kind of callback needs a line here and an override below that tests the same member;
// without the override the stored function would not be called.
CHD_FUNCTION_CLIENT_SETTER(on_verify, verify_, Verify_fn)
CHD_FUNCTION_CLIENT_SETTER(on_pre_notify, pre_notify_, Edit_fn)
CHD_FUNCTION_CLIENT_SETTER(on_post_notify, post_notify_, Edit_fn)
CHD_FUNCTION_CLIENT_SETTER(on_begin_notify, begin_notify_, Bracket_fn)
CHD_FUNCTION_CLIENT_SETTER(on_end_notify, end_notify_, Bracket_fn)
CHD_FUNCTION_CLIENT_SETTER(on_recover, recover_, Status_fn)
CHD_FUNCTION_CLIENT_SETTER(on_verify_save, verify_save_, Verify_save_fn)
CHD_FUNCTION_CLIENT_SETTER(on_pre_notify_save, pre_notify_save_, Save_fn)
CHD_FUNCTION_CLIENT_SETTER(on_post_notify_save, post_notify_save_, Save_fn)
CHD_FUNCTION_CLIENT_SETTER(on_verify_conn_ba, verify_conn_ba_, Verify_ba_fn)
CHD_FUNCTION_CLIENT_SETTER(on_pre_notify_conn_ba, pre_notify_conn_ba_, Ba_fn)
CHD_FUNCTION_CLIENT_SETTER(on_post_notify_conn_ba, post_notify_conn_ba_, Ba_fn)
CHD_FUNCTION_CLIENT_SETTER(on_verify_reload, verify_reload_, Verify_reload_fn)
CHD_FUNCTION_CLIENT_SETTER(on_pre_notify_reload, pre_notify_reload_, Cursor_fn)
CHD_FUNCTION_CLIENT_SETTER(on_post_notify_reload, post_notify_reload_, Cursor_fn)
CHD_FUNCTION_CLIENT_SETTER(on_being_deleted, being_deleted_, Deleted_fn)
#undef CHD_FUNCTION_CLIENT_SETTER

void Chd_function_client::begin_notify(CHD_NOTIFY_TYPE notify, CHD_CHANGE_TYPE change,
                                       Core_status& status) {
    // A function that is set replaces the base class's handling instead of adding to it:
    // Chd_client::begin_notify is then not called. The other overrides follow the same rule.
    if (begin_notify_)
        begin_notify_(notify, change, status);
    else
        Chd_client::begin_notify(notify, change, status);
}

void Chd_function_client::end_notify(CHD_NOTIFY_TYPE notify, CHD_CHANGE_TYPE change,
                                     Core_status& status) {
    // Chosen independently of begin_notify_. With only one of the two set, a bracket opens in the
    // tool's function and closes in the base class, or the reverse.
    if (end_notify_)
        end_notify_(notify, change, status);
    else
        Chd_client::end_notify(notify, change, status);
}

namespace {

// The edit as the function client's callbacks see it, with whether it is an undo or a redo.
Chd_edit edit_of(Chd_client const& client, Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                 Orvo_prop const& new_prop, bool point, Chd_client::CHD_CHANGE_TYPE change,
                 bool conn_change) {
    // The fields are filled by position. point, conn_change and the two closing flags are all
    // bool, so swapping two of them would still compile. The undo and redo flags are read from the
    // client anew for each callback.
    return Chd_edit{dc,          old_prop, new_prop, point, change, conn_change,
                    client.undo_in_progress(), client.redo_in_progress()};
}

}  // namespace

void Chd_function_client::pre_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                                     Orvo_prop const& new_prop, bool point,
                                     CHD_CHANGE_TYPE change, bool conn_change,
                                     Core_status& status) {
    // The edit is a temporary built for this one call, and only when a function is set; the base
    // class gets the separate arguments.
    if (pre_notify_)
        pre_notify_(edit_of(*this, dc, old_prop, new_prop, point, change, conn_change), status);
    else
        Chd_client::pre_notify(dc, old_prop, new_prop, point, change, conn_change, status);
}

void Chd_function_client::post_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                                      Orvo_prop const& new_prop, bool point,
                                      CHD_CHANGE_TYPE change, bool conn_change,
                                      Core_status& status) {
    if (post_notify_)
        post_notify_(edit_of(*this, dc, old_prop, new_prop, point, change, conn_change), status);
    else
        Chd_client::post_notify(dc, old_prop, new_prop, point, change, conn_change, status);
}

bool Chd_function_client::verify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                                 Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE change,
                                 bool conn_change, Core_status& status) {
    // The function's answer is returned unchanged. What it pushes onto status travels separately
    // and does not alter that answer.
    if (verify_)
        return verify_(edit_of(*this, dc, old_prop, new_prop, point, change, conn_change), status);
    return Chd_client::verify(dc, old_prop, new_prop, point, change, conn_change, status);
}

// The model-update callbacks get the cursor alone, without a Chd_edit, so they are not told of an
// undo or redo unless they ask the client.
void Chd_function_client::pre_notify_reload(Orvo_design_cursor const& dc, Core_status& status) {
    if (pre_notify_reload_)
        pre_notify_reload_(dc, status);
    else
        Chd_client::pre_notify_reload(dc, status);
}

void Chd_function_client::post_notify_reload(Orvo_design_cursor const& dc, Core_status& status) {
    if (post_notify_reload_)
        post_notify_reload_(dc, status);
    else
        Chd_client::post_notify_reload(dc, status);
}

// Verification is given the model, whereas the two notifications above are given a cursor.
bool Chd_function_client::verify_reload(Orvo_valid_model__Ref const& model, Core_status& status) {
    if (verify_reload_)
        return verify_reload_(model, status);
    return Chd_client::verify_reload(model, status);
}

void Chd_function_client::pre_notify_save_vpt(bool flag, Core_status& status) {
    if (pre_notify_save_)
        pre_notify_save_(flag, status);
    else
        Chd_client::pre_notify_save_vpt(flag, status);
}

void Chd_function_client::post_notify_save_vpt(bool flag, Core_status& status) {
    if (post_notify_save_)
        post_notify_save_(flag, status);
    else
        Chd_client::post_notify_save_vpt(flag, status);
}

bool Chd_function_client::verify_save_vpt(bool flag, Core_status& status) {
    if (verify_save_)
        return verify_save_(flag, status);
    return Chd_client::verify_save_vpt(flag, status);
}

void Chd_function_client::pre_notify_conn_ba(CHD_CHANGE_TYPE change, Core_status& status) {
    if (pre_notify_conn_ba_)
        pre_notify_conn_ba_(change, status);
    else
        Chd_client::pre_notify_conn_ba(change, status);
}

void Chd_function_client::post_notify_conn_ba(CHD_CHANGE_TYPE change, Core_status& status) {
    if (post_notify_conn_ba_)
        post_notify_conn_ba_(change, status);
    else
        Chd_client::post_notify_conn_ba(change, status);
}

bool Chd_function_client::verify_conn_ba(CHD_CHANGE_TYPE change, Core_status& status) {
    if (verify_conn_ba_)
        return verify_conn_ba_(change, status);
    return Chd_client::verify_conn_ba(change, status);
}

// There is no status here, so the function has no way to report a failure to the caller.
void Chd_function_client::being_deleted(Trov_id const& id) {
    if (being_deleted_)
        being_deleted_(id);
    else
        Chd_client::being_deleted(id);
}

// The call carries no edit, so a function that has to undo pre-notified work must have kept its
// own record of that work.
void Chd_function_client::recover_from_notify_error(Core_status& status) {
    if (recover_)
        recover_(status);
    else
        Chd_client::recover_from_notify_error(status);
}

// ---------------------------------------------------------------------------------------------
// Status texts

std::string chd_status_text(Core_status const& status, bool top_only) {
    Core_strrgy_stk* registry = Core_glb_strrgy_stk_ini::top_p;
    // Both tests are needed: the pointer may be null, and a registry that exists may still be
    // empty, with no catalogue to format from.
    if (registry != nullptr && registry->depth() > 0)
        return registry->format(status, top_only).std_string();
    // No distributor has pushed the library's catalogue yet: format with a stack of our own,
    // leaving the process's registry and package selection as they were.
    Core_strrgy_stk local;
    // Copied into a string before set_pkg, since the pointer pkg() returned need not stay good
    // once the selection changes.
    std::string package = Core_strrgy_file::pkg() != nullptr ? Core_strrgy_file::pkg() : "";
    Core_strrgy_file::set_pkg("vantor");
    // A failed push is not reported: the text is then formatted with whatever the local stack
    // holds.
    Core_status ignored;
    local.push("cd", ignored);
    // The selection is switched only around the push and put back before formatting.
    Core_strrgy_file::set_pkg(Core_rstr(package));
    return local.format(status, top_only).std_string();
}
