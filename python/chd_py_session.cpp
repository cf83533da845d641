// Sessions, clients, change operations, passive ids and the process link, from Python.
//
// A session holds the master, the distributor and the link of one viewpoint in this process (or
// the distributor and a link to a master in another process). It owns its clients: a Python
// Client is a handle, and dropping it leaves the client registered; closing the session (or
// its destruction) unregisters every client and destroys the distributor, the link and the
// master. Handles that outlive their session raise chd.Error (chd.CLOSED).
#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <mutex>

#include <pybind11/stl.h>

#include "chd_py.h"
#include "chd/chd_passive_id.h"
#include "chd/chd_status_list.h"
#include "chd/core/core_list.h"
#include "chd/core/core_btagstream.h"
#include "chd/orvo/trov_id.h"

#ifdef CHD_PY_IPC
#include "chd/chd_ipc_capnp.h"
#endif

namespace chd_py {

namespace {

// Recursive because a callback runs inside a library call and may start another call on the same
// thread, which then locks a second time. Each lock needs its own unlock, which Library_guard
// pairs up.
std::recursive_mutex& library_mutex() {
    static std::recursive_mutex* m = new std::recursive_mutex;  // never destroyed: used at exit
    return *m;
}

}  // namespace

// The caller holds the GIL. The uncontended or nested case is settled by try_lock without touching
// the GIL.
Library_guard::Library_guard() {
    if (library_mutex().try_lock())
        return;
    // Another thread has the mutex and may need the GIL to finish, for instance to run a callback.
    // Waiting here with the GIL held would deadlock both, so it is let go first and taken back
    // once the mutex is ours.
    py::gil_scoped_release unlocked;
    library_mutex().lock();
}

// Undoes one level of locking. After a nested call the thread still owns the mutex until its
// outermost guard goes.
Library_guard::~Library_guard() {
    library_mutex().unlock();
}

namespace {

// The callbacks a client may be given, by their keyword in Session.client.
enum Cb {
    VERIFY,
    PRE_NOTIFY,
    POST_NOTIFY,
    BEGIN_NOTIFY,
    END_NOTIFY,
    RECOVER,
    VERIFY_SAVE,
    PRE_NOTIFY_SAVE,
    POST_NOTIFY_SAVE,
    VERIFY_CONN_BA,
    PRE_NOTIFY_CONN_BA,
    POST_NOTIFY_CONN_BA,
    VERIFY_RELOAD,
    PRE_NOTIFY_RELOAD,
    POST_NOTIFY_RELOAD,
    BEING_DELETED,
    MODEL_USED_BY_PRIMITIVE,
    VERIFY_PRIM_MODEL_UPDATE,
    VERIFY_IMPLIED_PART_UPDATE,
    // Sizes both the table of names and each client's array of callables, so a new callback goes
    // above it.
    CB_COUNT
};
// Kept in the order of Cb: make_client finds a keyword at index i and stores its callable in slot
// i. "recover" stands at index 5, the value of RECOVER. A missing entry would leave a null pointer
// at the end, which the comparison with the keyword cannot take.
char const* const CB_NAMES[CB_COUNT] = {
    "verify",           "pre_notify",          "post_notify",
    "begin_notify",     "end_notify",          "recover",
    "verify_save",      "pre_notify_save",     "post_notify_save",
    "verify_conn_ba",   "pre_notify_conn_ba",  "post_notify_conn_ba",
    "verify_reload",    "pre_notify_reload",   "post_notify_reload",
    "being_deleted",    "model_used_by_primitive", "verify_prim_model_update",
    "verify_implied_part_update",
};

// Holds the id through a unique_ptr, so a Passive can be moved but not copied. The functions below
// read id without testing it, so one must be made together with its id.
struct Passive {
    std::unique_ptr<Chd_passive_id> id;
};

// What a rejection by this client pushes, after the reason, when a verification vetoes.
struct Rejection {
    uint32_t code = 0;  // 0: the library goes on without the model (reload)
    // When null, report pushes the code with the client's name as its first argument. Otherwise
    // the property comes first and the client second.
    char const* prop = nullptr;  // first argument, when the code names a property
};

// The GIL for a callback: taken when the library call it runs in let go of it (a call that may
// wait for another process); a call that cannot wait kept it.
class Gil {
  public:
    Gil() {
        // The same callback code runs in both kinds of call. With the GIL already held there is
        // nothing to take, and the destructor then leaves it held for the caller.
        if (!PyGILState_Check())
            acquired_.emplace();
    }

  private:
    // Empty when the thread already had the GIL. When filled, its destruction gives the GIL up
    // again, so a Gil must outlive every Python object handled in its scope.
    std::optional<py::gil_scoped_acquire> acquired_;
};

// Carries the library's virtual calls to Python callables. Each override first looks whether its
// slot is filled, before any GIL work: an empty one makes a notification do nothing, a
// verification accept and model_used_by_primitive answer false. Filled slots go through tell, or
// through ask when the answer is a verdict, and neither lets an exception back into the library.
class Py_client : public Chd_client {
  public:
    Py_client(int pre, int post, std::string const& name, Holder_ptr holder,
              std::array<py::object, CB_COUNT> callbacks)
        : Chd_client(pre, post, Core_rstr(name)),
          holder_(std::move(holder)),
          cb_(std::move(callbacks)) {}

    // Tests the stored pointer and runs no Python code.
    bool has(Cb which) const { return static_cast<bool>(cb_[which]); }

    // The phase and the kind of change reach Python as plain ints, as they do in the other
    // callbacks that take them.
    void begin_notify(CHD_NOTIFY_TYPE notify, CHD_CHANGE_TYPE change, Core_status& st) override {
        if (cb_[BEGIN_NOTIFY])
            tell(BEGIN_NOTIFY, &st, [&] { return cb_[BEGIN_NOTIFY](int(notify), int(change)); });
    }
    void end_notify(CHD_NOTIFY_TYPE notify, CHD_CHANGE_TYPE change, Core_status& st) override {
        if (cb_[END_NOTIFY])
            tell(END_NOTIFY, &st, [&] { return cb_[END_NOTIFY](int(notify), int(change)); });
    }
    void pre_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                    Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE change,
                    bool conn_change, Core_status& st) override {
        // The Edit is built inside the lambda, so it is made after tell has the GIL, and a failure
        // to build it is handled like a failure of the callback.
        if (cb_[PRE_NOTIFY])
            tell(PRE_NOTIFY, &st, [&] {
                return call1(cb_[PRE_NOTIFY], edit(dc, old_prop, new_prop, point, change, conn_change));
            });
    }
    void post_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                     Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE change,
                     bool conn_change, Core_status& st) override {
        if (cb_[POST_NOTIFY])
            tell(POST_NOTIFY, &st, [&] {
                return call1(cb_[POST_NOTIFY], edit(dc, old_prop, new_prop, point, change, conn_change));
            });
    }
    bool verify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE change, bool conn_change,
                Core_status& st) override {
        if (!cb_[VERIFY])
            return true;
        // Because a property name is given, a chd.Veto ends up in the status as the reason, then
        // CHD_CHANGE_REJECTED with the property and the client.
        Rejection r{CHD_CHANGE_REJECTED, old_prop.get_prop_name().str()};
        return ask(VERIFY, st, r, [&] {
            return call1(cb_[VERIFY], edit(dc, old_prop, new_prop, point, change, conn_change));
        });
    }
    void pre_notify_reload(Orvo_design_cursor const& dc, Core_status& st) override {
        if (cb_[PRE_NOTIFY_RELOAD])
            tell(PRE_NOTIFY_RELOAD, &st,
                 [&] { return cb_[PRE_NOTIFY_RELOAD](object_or_none(holder_, dc)); });
    }
    void post_notify_reload(Orvo_design_cursor const& dc, Core_status& st) override {
        if (cb_[POST_NOTIFY_RELOAD])
            tell(POST_NOTIFY_RELOAD, &st,
                 [&] { return cb_[POST_NOTIFY_RELOAD](object_or_none(holder_, dc)); });
    }
    bool verify_reload(Orvo_valid_model__Ref const& model, Core_status& st) override {
        if (!cb_[VERIFY_RELOAD])
            return true;
        // A rejected model is left out of the update; the others go on.
        return ask(VERIFY_RELOAD, st, Rejection{}, [&] {
            // A null model is shown to the script as None. Otherwise the Model gets the holder as
            // well as the reference.
            return cb_[VERIFY_RELOAD](model.null() ? py::none() : py::cast(Model{holder_, model}));
        });
    }
    void pre_notify_save_vpt(bool flag, Core_status& st) override {
        if (cb_[PRE_NOTIFY_SAVE])
            tell(PRE_NOTIFY_SAVE, &st, [&] { return cb_[PRE_NOTIFY_SAVE](flag); });
    }
    void post_notify_save_vpt(bool flag, Core_status& st) override {
        if (cb_[POST_NOTIFY_SAVE])
            tell(POST_NOTIFY_SAVE, &st, [&] { return cb_[POST_NOTIFY_SAVE](flag); });
    }
    bool verify_save_vpt(bool flag, Core_status& st) override {
        if (!cb_[VERIFY_SAVE])
            return true;
        // Without a property name, the rejection code is pushed with the client's name alone.
        return ask(VERIFY_SAVE, st, Rejection{CHD_SAVE_REJECTED, nullptr},
                   [&] { return cb_[VERIFY_SAVE](flag); });
    }
    void pre_notify_conn_ba(CHD_CHANGE_TYPE change, Core_status& st) override {
        if (cb_[PRE_NOTIFY_CONN_BA])
            tell(PRE_NOTIFY_CONN_BA, &st, [&] { return cb_[PRE_NOTIFY_CONN_BA](int(change)); });
    }
    void post_notify_conn_ba(CHD_CHANGE_TYPE change, Core_status& st) override {
        if (cb_[POST_NOTIFY_CONN_BA])
            tell(POST_NOTIFY_CONN_BA, &st, [&] { return cb_[POST_NOTIFY_CONN_BA](int(change)); });
    }
    bool verify_conn_ba(CHD_CHANGE_TYPE change, Core_status& st) override {
        if (!cb_[VERIFY_CONN_BA])
            return true;
        // The code follows the direction of the change: CHD_CONNECT_BA gives CHD_CONNECT_REJECTED,
        // and any other kind is taken as a disconnection.
        Rejection r{change == CHD_CONNECT_BA ? CHD_CONNECT_REJECTED : CHD_DISCONNECT_REJECTED,
                    nullptr};
        return ask(VERIFY_CONN_BA, st, r, [&] { return cb_[VERIFY_CONN_BA](int(change)); });
    }
    void being_deleted(Trov_id const& id) override {
        // The library passes no status here, so there is nowhere to put a failure. The null tells
        // report to hand a Python exception to the interpreter's unraisable hook.
        if (cb_[BEING_DELETED])
            tell(BEING_DELETED, nullptr, [&] { return cb_[BEING_DELETED](id); });
    }
    void recover_from_notify_error(Core_status& st) override {
        if (cb_[RECOVER])
            tell(RECOVER, &st, [&] { return cb_[RECOVER](); });
    }
    bool model_used_by_primitive(Orvo_design_cursor const& dc,
                                 Orvo_valid_model__Ref const& model, Core_status& st) override {
        if (!cb_[MODEL_USED_BY_PRIMITIVE])
            return false;
        // A question, not a verdict: the answer is the callback's truth value.
        bool used = false;
        // Uses tell rather than ask, since False here is an ordinary answer and must not count as
        // a rejection.
        tell(MODEL_USED_BY_PRIMITIVE, &st, [&] {
            py::object r = cb_[MODEL_USED_BY_PRIMITIVE](
                object_or_none(holder_, dc),
                model.null() ? py::none() : py::cast(Model{holder_, model}));
            // Python truth, not identity with True: None, 0 and an empty list answer no, a
            // non-empty string answers yes. A __bool__ that raises gives -1, and the throw sends
            // its exception through tell's handlers.
            int const truth = PyObject_IsTrue(r.ptr());
            if (truth < 0)
                throw py::error_already_set();
            used = truth == 1;
            return r;
        });
        // Still false when the callback raised. The failure is then in st, so the caller has to
        // read both.
        return used;
    }
    void verify_prim_model_update(Orvo_design_cursor const& dc, Core_status& st) override {
        if (cb_[VERIFY_PRIM_MODEL_UPDATE])
            tell(VERIFY_PRIM_MODEL_UPDATE, &st,
                 [&] { return cb_[VERIFY_PRIM_MODEL_UPDATE](object_or_none(holder_, dc)); });
    }
    void verify_implied_part_update(Orvo_design_cursor const& dc, Core_status& st) override {
        if (cb_[VERIFY_IMPLIED_PART_UPDATE])
            tell(VERIFY_IMPLIED_PART_UPDATE, &st,
                 [&] { return cb_[VERIFY_IMPLIED_PART_UPDATE](object_or_none(holder_, dc)); });
    }

  private:
    // Needs the GIL, since it allocates a Python object. It is called from within tell and ask for
    // that reason.
    py::object edit(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                    Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE change,
                    bool conn_change) {
        // The numbers are those Edit tests: 1 makes e.undo true, 2 makes e.redo true, and 0 leaves
        // both false.
        int const step = undo_in_progress() ? 1 : redo_in_progress() ? 2 : 0;
        return make_edit(holder_, dc, old_prop, new_prop, int(change), point, conn_change, step);
    }

    // Turns the exception a callback raised into the client's failure in status: chd.Veto as
    // a rejection (its reason beneath the library's rejection code, when the phase has one),
    // anything else as CHD_PY_CALLBACK_FAILED with the exception's text. Without a status
    // (a deletion notice) the exception is reported as unraisable.
    void fail(py::error_already_set& e, Cb which, Core_status* st, Rejection const* rejection) {
        // Reading an exception's text runs Python code of its own, which may raise again. That
        // second exception must not escape into the library, since tell and ask call this from
        // inside a handler, where their other handlers do not apply.
        try {
            report(e, which, st, rejection);
        } catch (...) {
            // The exception's own text could not be had (a __str__ that raises, say).
            PyErr_Clear();
            // Uses a fixed text, so this path needs nothing more from the exception. A
            // verification still ends as a rejection, because ask returns false after any failure.
            if (st != nullptr)
                st->push(CHD_PY_CALLBACK_FAILED, name(), "an exception without a readable text");
        }
    }

    void report(py::error_already_set& e, Cb which, Core_status* st, Rejection const* rejection) {
        // A null name becomes an empty string, since std::string cannot be built from a null
        // pointer.
        std::string const client = name().str() ? name().str() : "";
        if (st == nullptr) {
            // The C++ exception had taken the error out of the interpreter. It has to be put back,
            // because PyErr_WriteUnraisable reports the interpreter's current error, naming the
            // callback as its source.
            e.restore();
            PyErr_WriteUnraisable(cb_[which].ptr());
            return;
        }
        // A notification passes no rejection, so a chd.Veto raised there is not a verdict. It
        // falls through to the general case and is recorded as a failed callback.
        if (rejection != nullptr && e.matches(veto_type)) {
            std::string const reason = py::str(e.value());
            // With code 0 the veto leaves no trace in the status and its reason is dropped. The
            // refusal travels only as the false that ask returns.
            if (rejection->code == 0)
                return;
            // The reason goes in first and the library's code after it, so the rejection lies on
            // top with its cause beneath.
            st->push(CHD_PY_VETOED, client, reason);
            if (rejection->prop != nullptr)
                st->push(rejection->code, rejection->prop, client);
            else
                st->push(rejection->code, client);
            return;
        }
        // Gives the text in the shape of a traceback's last line: ValueError("bad") becomes
        // "ValueError: bad", and ValueError() without arguments becomes just "ValueError".
        std::string text = py::str(py::handle(e.type()).attr("__name__"));
        std::string const what = py::str(e.value());
        if (!what.empty())
            text += ": " + what;
        st->push(CHD_PY_CALLBACK_FAILED, client, text);
    }

    // One argument, through the interpreter's fast call.
    static py::object call1(py::object const& fn, py::object const& arg) {
        // The result is a new reference, which the steal below takes over without counting it
        // again. Null means that an exception is pending, and error_already_set picks it up from
        // the interpreter.
        PyObject* r = PyObject_CallOneArg(fn.ptr(), arg.ptr());
        if (r == nullptr)
            throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }

    // Runs a callback whose return value does not matter and turns whatever it throws into an
    // entry in st. Nothing leaves it, so the library code that called the override goes on
    // normally and learns of the failure from the status.
    template <class F>
    void tell(Cb which, Core_status* st, F&& call) {
        // Declared outside the try block so that the handlers, and the exception objects they
        // destroy, still have the GIL.
        Gil gil;
        try {
            call();
        } catch (py::error_already_set& e) {
            // Must come before the std::exception handler, from which error_already_set derives.
            // Otherwise the exception's type and text would not be handled as a Python error.
            fail(e, which, st, nullptr);
        } catch (std::exception const& e) {
            if (st != nullptr)
                st->push(CHD_PY_CALLBACK_FAILED, name(), e.what());
        } catch (...) {
            if (st != nullptr)
                st->push(CHD_PY_CALLBACK_FAILED, name(), "an unknown exception");
        }
    }

    // A verification: False (or chd.Veto) rejects, anything else accepts.
    template <class F>
    bool ask(Cb which, Core_status& st, Rejection const& rejection, F&& call) {
        Gil gil;
        try {
            py::object r = call();
            // Compares with the False object itself, not with truth. A callback that ends without
            // a return gives None and accepts, and so do 0 and an empty string. Returning False
            // rejects without adding anything to the status.
            return r.ptr() != Py_False;
        } catch (py::error_already_set& e) {
            fail(e, which, &st, &rejection);
        } catch (std::exception const& e) {
            st.push(CHD_PY_CALLBACK_FAILED, name(), e.what());
        } catch (...) {
            st.push(CHD_PY_CALLBACK_FAILED, name(), "an unknown exception");
        }
        // Reached only after one of the handlers, so a verification that breaks refuses the
        // operation instead of letting it pass unchecked.
        return false;
    }

    // Handed to each Edit, Model and design object made for the callbacks, so that what a script
    // keeps from them has its viewpoint.
    Holder_ptr holder_;
    // Indexed by Cb. An empty object means the callback was not given, or was given as None.
    std::array<py::object, CB_COUNT> cb_;
};

// Shared by the session's list and by every Python handle of the client. Closing resets the client
// inside the box, so all handles see it at once.
struct Client_box {
    // Null once the client or its session is closed. Client::live tests it before each use.
    std::unique_ptr<Py_client> client;
    // Kept apart from the client so that a closed handle can still show its name in its repr and
    // in the error it raises.
    std::string name;
};

struct Change;

// What a session owns, shared by the Session handles and all Client handles. Dropping the Session
// object therefore does not close anything while a client handle lives. The boxes hold no pointer
// back to the state, so the two do not keep each other alive.
struct Session_state : std::enable_shared_from_this<Session_state> {
    // Emptied by close, so code that follows it must first go through ensure_open or Client::live.
    Holder_ptr vpt;
    std::string name;
    // Null in a session made by connect, whose master lives in the other process.
    std::unique_ptr<Chd_master> master;
    std::unique_ptr<Chd_obj> obj;
#ifdef CHD_PY_IPC
    std::unique_ptr<Chd_ipc_server> server;
    Chd_ipc_remote* remote = nullptr;  // owned by obj
#endif
    std::vector<std::shared_ptr<Client_box>> clients;
    // Borrowed pointers: Python owns each Change. A Change enters the list when its block opens
    // and takes itself out in forget, at the latest from its destructor.
    std::vector<Change*> changes;  // open change scopes, closed before the clients go
    // A count and not a flag, since calls nest: a callback that starts another operation raises it
    // from 1 to 2. Closing is refused while it is above 0.
    int depth = 0;                 // library calls under way (callbacks run inside them)
    bool closed = false;

    ~Session_state() {
        // The last reference goes between library calls (each holds one while it runs), so
        // close() has nothing to refuse here; nothing may leave a destructor all the same.
        try {
            close();
        } catch (py::error_already_set&) {
        }
    }

    // Asks the library whether the distributor is still live and does not rely on the owned
    // pointer alone. Raises chd.Error with the session's name.
    void ensure_open() const {
        if (closed || !obj || !Chd_obj::is_live(obj.get()))
            raise_code(CHD_PY_CLOSED, "session \"" + name + "\"");
    }
    // Operations of the library work on the current distributor and master.
    void make_current() const {
        // Sets library-wide pointers that other sessions also set, so it must run with the
        // Library_guard held and again for each call. A connected session has no master of its own
        // and leaves the master pointer as it found it.
        if (obj && Chd_obj::is_live(obj.get()))
            Chd_obj__p = obj.get();
        if (master && Chd_master::is_live(master.get()))
            Chd_master_obj__p = master.get();
    }
    // True when an operation may wait for another process: this session listens for others or
    // is linked to a master elsewhere. Its calls then let go of the GIL while they run.
    bool may_wait() const {
#ifdef CHD_PY_IPC
        return server != nullptr || remote != nullptr;
#else
        // Without the process link there is nobody else to wait for, so operations that ask this
        // keep the GIL throughout.
        return false;
#endif
    }
    void close();
};

// The process link's event loop belongs to the thread that first used it: the link is used
// from that thread only (another thread's call would find no loop there).
void check_link_thread() {
    // Unset until the first use of the link, whose thread becomes the owner for the rest of the
    // process. The test and the assignment have no lock of their own and count on the caller
    // holding the GIL.
    static std::thread::id const* owner = nullptr;
    if (owner == nullptr) {
        owner = new std::thread::id(std::this_thread::get_id());  // kept for the process
        return;
    }
    if (*owner != std::this_thread::get_id())
        raise_code(CHD_PY_BAD_ARGUMENT, "thread",
                   "the process link is used from the thread that first used it");
}

// A library call of a session: the session stays alive through it (a callback may drop the
// last Python reference), its store and distributor are current, and with release_gil (the
// call may wait for another process) the GIL is let go, every callback taking it again.
template <class F>
void run_call(Session_state& s, bool release_gil, F&& f) {
    // Declared first so that it is destroyed last. If a callback drops the last handle, the
    // session is destroyed only after the depth, the store scope and the mutex have been released.
    std::shared_ptr<Session_state> keep = s.shared_from_this();
    s.ensure_open();
    if (s.may_wait())
        check_link_thread();
    // From here on the order matters: the mutex first, then the store and the current pointers,
    // which are shared by all sessions and would otherwise be switched under another thread's
    // call.
    Library_guard guard;
    Store_scope scope(s.vpt.get());
    s.make_current();
    // Counts through its constructor and destructor so that the depth comes back down when f
    // throws. A count left too high would make the session refuse to close for good.
    struct Depth {
        int& d;
        explicit Depth(int& depth) : d(depth) { ++d; }
        ~Depth() { --d; }
    } depth(s.depth);
    if (release_gil) {
        // While this lives, f must not touch a Python object; callbacks get the GIL through Gil.
        // It ends before the depth drops and the mutex is unlocked, also when f throws.
        py::gil_scoped_release unlocked;
        f();
    } else {
        f();
    }
}

// Weak references, so being listed does not keep a session alive. The vector is left allocated for
// the whole process, which lets _close_all use it late.
std::vector<std::weak_ptr<Session_state>>& live_sessions() {
    static auto* all = new std::vector<std::weak_ptr<Session_state>>;
    return *all;
}

// The handle Python holds. The state keeps the session's parts together and the box leads to the
// client, which may already be gone while the handle lives.
struct Client {
    std::shared_ptr<Session_state> state;
    std::shared_ptr<Client_box> box;

    // The entry check for operations on a client. The client is tested before the session, so
    // after a session is closed the error names the client. The reference holds until the client
    // is closed, which is refused while a call of the session runs.
    Py_client& live() const {
        if (!box->client)
            raise_code(CHD_PY_CLOSED, "client \"" + box->name + "\"");
        state->ensure_open();
        return *box->client;
    }
};

// One change operation. It is created without a scope by client.change(), gets one in __enter__,
// and loses it on commit, on discard or when the session closes. A null scope thus means either
// not yet begun or already finished.
struct Change {
    Client client;
    long ba = 0;
    bool clear_ba = false;
    std::unique_ptr<Chd_change_scope> scope;

    ~Change() {
        if (scope) {
            Library_guard guard;
            scope.reset();  // an operation never ended is discarded
        }
        // Without this the session's list would keep a pointer to a destroyed Change, which close
        // would later follow.
        forget();
    }
    // May be called repeatedly: leaving the block removes the entry, and the destructor then finds
    // nothing to erase. The state is null in a Change that was never given a client.
    void forget() {
        if (!client.state)
            return;
        auto& list = client.state->changes;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    Chd_change_scope& open_scope() {
        // Comes first so that a closed client or session is reported as such. Closing the session
        // also takes the scope away, and the script would otherwise be told merely that no change
        // is open.
        client.live();
        if (!scope || !scope->is_open())
            raise_code(CHD_NO_CHANGE_OPEN);
        return *scope;
    }
    // The one path by which every kind of edit is queued. The edit is put into the open scope and
    // a refusal raises at once, while the edits queued earlier stay in the scope.
    void edit(Orvo_design_cursor const& dc, Orvo_prop const& prop, Chd_client::CHD_CHANGE_TYPE type,
              bool point, bool override_fixed) {
        Chd_change_scope& s = open_scope();
        // Parameter and primitive edits come with the null cursor and skip the test. For the
        // others the viewpoints are compared by address, so an object from a second loaded copy of
        // the same design is refused.
        if (!dc.is_null() && dc.link()->viewpoint() != client.state->vpt->vpt.get())
            raise_code(CHD_PY_BAD_ARGUMENT, "obj", "an object of the session's viewpoint");
        Core_status status;
        // Keeps the GIL even in a linked session, unlike the commit, which asks may_wait.
        run_call(*client.state, false,
                 [&] { s.change(dc, prop, status, type, point, false, override_fixed); });
        check(status);
    }
};

void Session_state::close() {
    // A second close does nothing, so an explicit close, the end of a with block and the
    // destructor can follow one another.
    if (closed)
        return;
    // A callback that closed its own session would destroy the distributor and the clients beneath
    // the call that is running it.
    if (depth > 0)
        raise_code(CHD_PY_IN_CALLBACK, "closing the session");
    // Set before anything is taken down. Releasing the callbacks can run Python code, and code
    // that reaches this session then gets chd.CLOSED, or returns at once from a nested close.
    closed = true;
    Library_guard guard;
    Store_scope scope(vpt.get());
    make_current();
    // Scopes go before the clients they were opened with. The Change objects themselves belong to
    // Python and stay, with a null scope, so their destructors have nothing left to discard.
    for (Change* c : changes) c->scope.reset();  // discards what they queued
    changes.clear();
    // Clients unregister from the current distributor, which is this session's.
    for (auto& box : clients) box->client.reset();
    clients.clear();
#ifdef CHD_PY_IPC
    server.reset();
    // The distributor owns this object and destroys it just below, so the borrowed pointer is
    // cleared first.
    remote = nullptr;
#endif
    // The distributor goes before the master, the reverse of the order in which make_session
    // creates them.
    obj.reset();  // and its link
    master.reset();
    vpt.reset();
}

std::shared_ptr<Session_state> new_state(Holder_ptr const& vpt, std::string const& name) {
    // Stops a missing holder, or one without a viewpoint, before any part of the session is made
    // from it.
    if (!vpt || vpt->vpt.null())
        raise_code(CHD_PY_BAD_ARGUMENT, "viewpoint", "a loaded viewpoint");
    auto s = std::make_shared<Session_state>();
    s->vpt = vpt;
    s->name = name;
    auto& all = live_sessions();
    // Drops the entries of sessions that are gone, so the list does not grow with every session a
    // long script makes.
    all.erase(std::remove_if(all.begin(), all.end(), [](auto const& w) { return w.expired(); }),
              all.end());
    all.push_back(s);
    return s;
}

// A small value that can be copied freely. Copies share one state, so the object a with block
// yields and the one it was made from are closed together.
struct Session {
    std::shared_ptr<Session_state> state;
};

#ifdef CHD_PY_IPC
// The link's settings from keyword arguments named as the fields of Chd_ipc_options
// (docs/processes.md); an unknown keyword is refused.
Chd_ipc_options link_options(std::string const& address, py::kwargs const& kw) {
    // Fields not named by a keyword keep the defaults of Chd_ipc_options. A misspelt keyword such
    // as "timeout" raises TypeError instead of leaving the default in force unnoticed.
    Chd_ipc_options o;
    o.address = address;
    for (auto item : kw) {
        std::string const key = py::str(item.first);
        py::handle v = item.second;
        if (key == "secret_file") o.secret_file = py::cast<std::string>(v);
        else if (key == "timeout_ms") o.timeout_ms = py::cast<long>(v);
        else if (key == "operation_deadline_ms") o.operation_deadline_ms = py::cast<long>(v);
        else if (key == "max_unproven") o.max_unproven = py::cast<long>(v);
        else if (key == "proof_timeout_ms") o.proof_timeout_ms = py::cast<long>(v);
        else if (key == "allow_plain_tcp") o.allow_plain_tcp = py::cast<bool>(v);
        else if (key == "allowed_gid") o.allowed_gid = py::cast<long>(v);
        else if (key == "tls_certificate") o.tls_certificate = py::cast<std::string>(v);
        else if (key == "tls_key") o.tls_key = py::cast<std::string>(v);
        else if (key == "tls_ca_file") o.tls_ca_file = py::cast<std::string>(v);
        else if (key == "tls_peer_fingerprint") o.tls_peer_fingerprint = py::cast<std::string>(v);
        else if (key == "tls_server_name") o.tls_server_name = py::cast<std::string>(v);
        else throw py::type_error("unexpected keyword argument '" + key + "' for the link");
    }
    return o;
}
#endif

// Makes a session with its own master and, when listen is given, opens it to other processes.
// Every failure after the state exists ends in a closed session and an exception, so no half-made
// session reaches the script.
Session make_session(Holder_ptr const& vpt, std::string const& name, py::object listen,
                     py::kwargs link) {
    auto s = new_state(vpt, name);
    {
        // run_call cannot be used yet: its ensure_open needs the distributor made here. The mutex
        // and the store scope are therefore taken by hand, and released at the end of the block
        // before any listening starts.
        Library_guard guard;
        Store_scope scope(vpt.get());
        s->master = std::make_unique<Chd_master>(vpt->vpt);
        s->obj = std::make_unique<Chd_obj>(vpt->vpt);
        new Chd_ipc(s->obj.get(), Core_rstr(name), false, true);  // owned by the distributor
    }
    Session out{s};
    if (!listen.is_none()) {
#ifdef CHD_PY_IPC
        Chd_ipc_options options;
        // The distributor and the master already exist when the keywords are read, so a wrong one
        // must take them down before the exception goes on.
        try {
            options = link_options(py::str(listen), link);
        } catch (...) {
            s->close();
            throw;
        }
        check_link_thread();
        // Stored before the call, which makes may_wait true for this session from now on,
        // including for the listen call itself.
        s->server = std::make_unique<Chd_ipc_server>();
        Core_status status;
        bool ok = false;
        // Listening may wait, so the GIL is let go. The lambda uses C++ values alone and leaves
        // its outcome in ok and status, which are read once the GIL is back.
        run_call(*s, true, [&] { ok = s->server->listen(options, status); });
        if (!ok) {
            s->close();
            raise_status(status);
        }
#else
        (void)link;
        raise_code(CHD_PY_BAD_ARGUMENT, "listen", "this build has no process link");
#endif
    }
    return out;
}

// Checks the priorities and all the callbacks before a client is made, so a wrong argument raises
// without having registered anything.
Client make_client(Session const& session, std::string const& name, int pre, int post,
                   py::kwargs callbacks) {
    Session_state& s = *session.state;
    s.ensure_open();
    // Priorities are numbered from 0, so the highest one allowed is one below the library's count.
    int const max = Chd_obj::MAX_PRIORITIES - 1;
    if (pre < 0 || pre > max || post < 0 || post > max)
        raise_code(CHD_PY_BAD_ARGUMENT, "pre, post", "priorities from 0 to " + std::to_string(max));
    std::array<py::object, CB_COUNT> cbs;
    for (auto item : callbacks) {
        std::string const key = py::str(item.first);
        int which = -1;
        // Finds the slot whose name equals the keyword. Names in the table differ, so at most one
        // matches, and -1 left standing means an unknown keyword.
        for (int i = 0; i < CB_COUNT; ++i)
            if (key == CB_NAMES[i])
                which = i;
        if (which < 0)
            throw py::type_error("Session.client() got an unexpected keyword argument '" + key +
                                 "'");
        // Passing None is the same as leaving the callback out, which lets a script forward
        // optional callbacks unchanged.
        if (item.second.is_none())
            continue;
        if (!PyCallable_Check(item.second.ptr()))
            throw py::type_error("the " + key + " callback must be callable");
        // The keyword dictionary owns the callable only during this call, so the borrow adds a
        // reference that the client keeps.
        cbs[static_cast<std::size_t>(which)] = py::reinterpret_borrow<py::object>(item.second);
    }
    auto box = std::make_shared<Client_box>();
    box->name = name;
    run_call(s, false, [&] {
        // Built inside run_call so that this session's distributor is the current one while the
        // Chd_client constructor runs. The GIL is kept, as the callables are moved in.
        box->client = std::make_unique<Py_client>(pre, post, name, s.vpt, std::move(cbs));
        Py_client& c = *box->client;
        // A client is put down for the primitive questions only when it was given at least one of
        // the three callbacks that answer them.
        if (c.has(MODEL_USED_BY_PRIMITIVE) || c.has(VERIFY_PRIM_MODEL_UPDATE) ||
            c.has(VERIFY_IMPLIED_PART_UPDATE))
            c.register_verify_prim();
    });
    // Listed only after the construction succeeded. If it threw, the box is simply dropped and the
    // session is unchanged.
    s.clients.push_back(box);
    return Client{session.state, box};
}

// The reference points into the Python object, so it holds as long as obj does. The callers use it
// within the call whose argument obj is.
Orvo_design_cursor const& cursor_of(py::handle obj) {
    return py::cast<Object const&>(obj).live();
}

// An undo or a redo of the client (step is Chd_client::undo or redo); a failure raises.
void run_history_step(Client const& c, void (Chd_client::*step)(Core_status&)) {
    Py_client& client = c.live();
    Core_status status;
    run_call(*c.state, c.state->may_wait(), [&] { (client.*step)(status); });
    check(status);
}

// Shared by Client.reload_changed and Session.reload_changed. The count is filled in during the
// call, and the status is examined by check_reload before the count is returned.
long reload_changed(Session_state& s, Chd_client& client) {
    long named = 0;
    Core_status status;
    run_call(s, s.may_wait(), [&] { named = client.reload_changed_models(status); });
    check_reload(status);
    return named;
}

std::string trov_kind(Trov_id const& id) {
    switch (id.kind()) {
        case Trov_id::DESIGN_OBJECT: return "object";
        case Trov_id::MODEL: return "model";
        case Trov_id::PART: return "part";
        case Trov_id::VIEWPOINT: return "viewpoint";
        case Trov_id::BA_MGR: return "ba_manager";
        default: return "unknown";
    }
}

}  // namespace

// Must run after Object has been bound, since passive_id is attached to its Python type here.
// DeletedId has to be known to Python before a being_deleted callback can be handed one.
void bind_session(py::module_& m) {
    bind_edit(m);

    py::class_<Trov_id>(m, "DeletedId", "What a deletion notice names: kind, number, path.")
        .def_property_readonly("kind", &trov_kind)
        .def_property_readonly("number", &Trov_id::number)
        .def_property_readonly("path", [](Trov_id const& id) { return id.path(); })
        .def("__repr__", [](Trov_id const& id) {
            return "<chd.DeletedId " + trov_kind(id) + " " + id.path() + ">";
        });

    py::class_<Passive>(m, "PassiveId", R"doc(
A name of a design object that survives edits, reloads and processes.

    pid = obj.passive_id()
    data = pid.to_bytes()                  # store it, send it
    pid2 = chd.PassiveId.from_bytes(data)
    obj2 = session.resolve(pid2)           # the object again, or None)doc")
        .def_property_readonly(
            "path",
            [](Passive const& p) {
                // Held in a local so that the text stays valid while it is copied. An id without a
                // path gives an empty string.
                Core_rstr const path = p.id->pathname();
                return std::string(path.str() ? path.str() : "");
            })
        .def_property_readonly(
            "kind",
            [](Passive const& p) -> py::object {
                // The numbers are the id's own type codes: 0, 1 and 2 name a net, a pin and an
                // instance, and anything else becomes None.
                switch (p.id->object_type()) {
                    case 0: return py::str("net");
                    case 1: return py::str("pin");
                    case 2: return py::str("instance");
                    default: return py::none();
                }
            },
            "\"instance\", \"net\", \"pin\", or None for an id that names none of them.")
        .def(
            "to_bytes",
            [](Passive const& p) {
                Core_btagstream out;
                p.id->write(out);
                return py::bytes(out.bytes());
            },
            "The id's record, as written to a stream.")
        .def_static(
            "from_bytes",
            [](py::bytes data) {
                std::string const bytes = data;
                Core_btagstream in(bytes);
                Passive p{std::make_unique<Chd_passive_id>()};
                p.id->read(in);
                // Both tests are needed: one catches a record that is cut short, the other a whole
                // record with bytes left over. A valid record with one extra byte is refused too.
                if (in.failed() || !in.at_end())
                    raise_code(CHD_PY_BAD_BYTES, "a passive id");
                return p;
            },
            py::arg("data"), "Reads an id written by to_bytes; chd.Error for other bytes.")
        .def("__repr__", [](Passive const& p) {
            Core_rstr const path = p.id->pathname();
            return "<chd.PassiveId " + std::string(path.str() ? path.str() : "") + ">";
        });

    // Object.passive_id lives here, beside PassiveId.
    py::type::of<Object>().attr("passive_id") = py::cpp_function(
        [](Object const& o) {
            // An Object knows its viewpoint but no session, so the mutex and the store are set up
            // here directly and not through run_call.
            Orvo_design_cursor const& dc = o.live();
            Library_guard guard;
            Store_scope scope(o.holder.get());
            Core_status status;
            Passive p{std::make_unique<Chd_passive_id>(dc, status, nullptr)};
            check(status);
            return p;
        },
        py::is_method(py::type::of<Object>()), "The object's passive id.");

    py::class_<Change>(m, "Change", R"doc(
A change operation, opened by client.change() and used as a context manager:

    with editor.change() as c:
        c.set(u1, "DELAY", 0.45)       # queued after the library checks it
    # leaving the block commits: verify, pre-notify, install, post-notify;
    # an exception inside the block discards the queued edits instead.

A refused edit or a failed commit raises chd.Error.)doc")
        .def("__enter__",
             [](Change& c) -> Change& {
                 Py_client& client = c.client.live();
                 // A scope still present means this object has been entered already. Entering it
                 // twice would replace an open operation and lose what it had queued.
                 if (c.scope)
                     raise_code(CHD_CHANGE_ALREADY_OPEN);
                 Core_status status;
                 run_call(*c.client.state, false, [&] {
                     c.scope = std::make_unique<Chd_change_scope>(client, status, c.ba, c.clear_ba);
                 });
                 // Opening can fail by an error in the status or by a scope that is not open. The
                 // scope is dropped before the raise, so the Change is back in its initial state
                 // and is not listed in the session.
                 if (status.holds_error() || !c.scope->is_open()) {
                     c.scope.reset();
                     raise_status(status);
                 }
                 c.client.state->changes.push_back(&c);
                 // The reference is to the object Python already has, so the name bound by "as" is
                 // the same Change and not a copy.
                 return c;
             })
        .def("__exit__",
             [](Change& c, py::object type, py::object, py::object) {
                 // The operation was committed or discarded within the block, or the session was
                 // closed there. Returning false lets an exception raised in the block go on, here
                 // and on the other paths.
                 if (!c.scope)
                     return false;
                 // Commits nothing after an exception, or once the client or the session is
                 // closed. The queued edits are dropped instead.
                 if (!type.is_none() || !c.client.box->client || c.client.state->closed) {
                     c.scope.reset();  // discards
                     c.forget();
                     return false;
                 }
                 Core_status status;
                 Chd_change_scope& s = *c.scope;
                 run_call(*c.client.state, c.client.state->may_wait(), [&] { s.commit(status); });
                 // The scope is released and taken off the session's list before the status is
                 // checked, since check may raise. A failed commit thus leaves no operation open
                 // behind it.
                 c.scope.reset();
                 c.forget();
                 check(status);
                 return false;
             })
        .def(
            "set",
            [](Change& c, py::handle obj, std::string const& name, py::handle value, bool point,
               bool override_fixed) {
                c.edit(cursor_of(obj), make_prop(name, value), Chd_client::CHD_CHANGE_PROP, point,
                       override_fixed);
            },
            py::arg("obj"), py::arg("name"), py::arg("value"), py::arg("point") = false,
            py::arg("override_fixed") = false,
            "Queues a change of property name of obj to value (int, float, str or None).")
        .def(
            "add",
            [](Change& c, py::handle obj, std::string const& name, py::handle value, bool point) {
                c.edit(cursor_of(obj), make_prop(name, value), Chd_client::CHD_ADD_PROP, point,
                       false);
            },
            py::arg("obj"), py::arg("name"), py::arg("value"), py::arg("point") = false,
            "Queues a new property of obj.")
        .def(
            "delete",
            [](Change& c, py::handle obj, std::string const& name, bool point) {
                // make_prop needs a value, so it gets None, and clear_value then leaves a property
                // that carries just the name to delete.
                Orvo_prop prop = make_prop(name, py::none());
                prop.clear_value();
                c.edit(cursor_of(obj), prop, Chd_client::CHD_DELETE_PROP, point, false);
            },
            py::arg("obj"), py::arg("name"), py::arg("point") = false,
            "Queues the deletion of property name of obj.")
        .def(
            "set_param",
            [](Change& c, std::string const& name, py::handle value) {
                // The null cursor stands for no object: the edit is not tied to a place in the
                // design, and Change::edit skips its viewpoint test.
                c.edit(Orvo_design_cursor::NULL_DC, make_prop(name, value),
                       Chd_client::CHD_CHANGE_PARAM, false, false);
            },
            py::arg("name"), py::arg("value"), "Queues a change of a global parameter.")
        .def(
            "add_param",
            [](Change& c, std::string const& name, py::handle value) {
                c.edit(Orvo_design_cursor::NULL_DC, make_prop(name, value),
                       Chd_client::CHD_ADD_PARAM, false, false);
            },
            py::arg("name"), py::arg("value"), "Queues a new global parameter.")
        .def(
            "delete_param",
            [](Change& c, std::string const& name) {
                Orvo_prop prop = make_prop(name, py::none());
                prop.clear_value();
                c.edit(Orvo_design_cursor::NULL_DC, prop, Chd_client::CHD_DELETE_PARAM, false,
                       false);
            },
            py::arg("name"), "Queues the deletion of a global parameter.")
        .def(
            "set_prim",
            [](Change& c, std::string const& name, py::handle value) {
                c.edit(Orvo_design_cursor::NULL_DC, make_prop(name, value),
                       Chd_client::CHD_CHANGE_PRIM_PROP, false, false);
            },
            py::arg("name"), py::arg("value"),
            "Queues a change of an entry of the viewpoint's primitive property list.")
        .def(
            "commit",
            [](Change& c) {
                // Ends the scope in the same order as __exit__, so leaving the block afterwards
                // finds no scope and does nothing. A second commit raises chd.NO_CHANGE_OPEN.
                Chd_change_scope& s = c.open_scope();
                Core_status status;
                run_call(*c.client.state, c.client.state->may_wait(), [&] { s.commit(status); });
                c.scope.reset();
                c.forget();
                check(status);
            },
            "Ends the operation now (what leaving the block does).")
        .def(
            "discard",
            [](Change& c) {
                c.scope.reset();
                c.forget();
            },
            "Drops the queued edits; nothing is verified, notified or installed.")
        .def_property_readonly("open",
                               [](Change const& c) { return c.scope && c.scope->is_open(); });

    py::class_<Client>(m, "Client", R"doc(
A client of a session (made by Session.client). It takes part in every operation
through the callbacks it was given, and starts operations: change(), save(),
connect_ba(), disconnect_ba(), reload(), announce_deletion().

The session owns the client: dropping this handle leaves it registered; close()
unregisters it, and so does closing the session. A handle of a closed client or
session raises chd.Error (chd.CLOSED).)doc")
        .def_property_readonly("name", [](Client const& c) { return c.box->name; })
        .def_property_readonly("pre", [](Client const& c) { return c.live().pre_priority(); })
        .def_property_readonly("post", [](Client const& c) { return c.live().post_priority(); })
        .def_property_readonly(
            "closed", [](Client const& c) { return !c.box->client || c.state->closed; })
        .def(
            "change",
            [](Client const& c, long ba, bool clear_ba) {
                // Raises here for a closed client, without waiting for the with statement to enter
                // the block.
                c.live();
                auto ch = std::make_unique<Change>();
                // Copies the handle, so the session's state stays alive as long as the Change
                // does. No operation is open yet: that happens in __enter__, with the values
                // stored here.
                ch->client = c;
                ch->ba = ba;
                ch->clear_ba = clear_ba;
                return ch;
            },
            py::arg("ba") = 0, py::arg("clear_ba") = false,
            "A change operation for back-annotation manager ba (clear_ba: its annotations are\n"
            "cleared first), to use in a with block.")
        .def(
            "save",
            [](Client const& c, bool flag) {
                Py_client& client = c.live();
                Core_status status;
                run_call(*c.state, c.state->may_wait(), [&] { client.save_vpt(flag, status); });
                check(status);
            },
            py::arg("flag") = true,
            "Saves the viewpoint through every client (verify_save, pre/post_notify_save with\n"
            "flag).")
        .def(
            "connect_ba",
            [](Client const& c, Ba_manager const& mgr, bool write, py::object index) {
                Py_client& client = c.live();
                // Managers are counted from 0, so the present count is the first free place: with
                // two attached, the new one goes to index 2. live() has run before this, which
                // ensures that the viewpoint is still there.
                long const i = index.is_none() ? c.state->vpt->vpt->ba_mgr_count()
                                               : py::cast<long>(index);
                Core_status status;
                run_call(*c.state, c.state->may_wait(), [&] { client.connect_ba(mgr.mgr, status, write, i); });
                check(status);
            },
            py::arg("manager"), py::arg("write") = true, py::arg("index") = py::none(),
            "Attaches a back-annotation manager at index (default: after the others).")
        .def(
            "disconnect_ba",
            [](Client const& c, Ba_manager const& mgr) {
                Py_client& client = c.live();
                Core_status status;
                run_call(*c.state, c.state->may_wait(), [&] { client.disconnect_ba(mgr.mgr, status); });
                check(status);
            },
            py::arg("manager"), "Detaches a back-annotation manager.")
        .def(
            "reload",
            [](Client const& c, std::vector<Model> const& models,
               std::vector<Object> const& objects) {
                Py_client& client = c.live();
                // All objects are checked before the reload begins, so a foreign one raises
                // without leaving an operation half open.
                for (Object const& o : objects)
                    if (o.live().link()->viewpoint() != c.state->vpt->vpt.get())
                        raise_code(CHD_PY_BAD_ARGUMENT, "objects",
                                   "objects of the session's viewpoint");
                Core_status status;
                // The lists were converted to C++ vectors on entry, so the lambda can run without
                // the GIL in a linked session.
                run_call(*c.state, c.state->may_wait(), [&] {
                    client.begin_reload(status);
                    // An operation that did not begin must not be ended, so the lambda leaves
                    // before end_reload.
                    if (status.holds_error())
                        return;
                    for (Model const& mo : models)
                        client.reload_model(status, Chd_client::CHD_RELOAD_MODEL,
                                            Orvo_design_cursor::NULL_DC, mo.model);
                    for (Object const& o : objects)
                        client.reload_model(status, Chd_client::CHD_RELOAD_INSTANCE, o.dc,
                                            Orvo_valid_model__Ref());
                    // The full reload is requested only when both lists are empty. Giving objects
                    // alone reloads for those objects and nothing more.
                    if (models.empty() && objects.empty())
                        client.reload_model(status, Chd_client::CHD_RELOAD_ALL,
                                            Orvo_design_cursor::NULL_DC, Orvo_valid_model__Ref());
                    // Reached whenever the reload began, even if naming a model put an error into
                    // the status, so begin_reload is matched by an end.
                    client.end_reload(status);
                });
                check_reload(status);
            },
            py::arg("models") = std::vector<Model>(), py::arg("objects") = std::vector<Object>(),
            "Reloads the models given (and those of the objects given), or every changed model:\n"
            "verify_reload per model, pre/post_notify_reload per object using one.")
        .def(
            "reload_changed",
            [](Client const& c) {
                Py_client& client = c.live();
                return reload_changed(*c.state, client);
            },
            "Reloads every model whose stored version differs from the one in memory (what a\n"
            "watch reports), through every client; answers how many changed objects it named\n"
            "(0: nothing changed, no operation run).")
        .def(
            "undo", [](Client const& c) { run_history_step(c, &Chd_client::undo); },
            "Takes back the newest change of the session's history: an ordinary change through\n"
            "every client (e.undo is true in its callbacks), which they may veto. Raises\n"
            "chd.Error (chd.NOTHING_TO_UNDO when there is nothing; HISTORY_ENDED,\n"
            "HISTORY_DIVERGED when it can no longer be undone).")
        .def(
            "redo", [](Client const& c) { run_history_step(c, &Chd_client::redo); },
            "Makes the change undone last again (e.redo in the callbacks); chd.NOTHING_TO_REDO\n"
            "when there is nothing to redo.")
        .def(
            "add_status",
            [](Client const& c, py::object err) {
                Py_client& client = c.live();
                py::object cap = py::getattr(err, "_status", py::none());
                // Being a chd.Error is not enough: one made by a script may lack the attribute,
                // which getattr then answers with None. The capsule must be there before its
                // pointer is read.
                if (!PyErr_GivenExceptionMatches(err.ptr(), error_type) ||
                    !py::isinstance<py::capsule>(cap))
                    raise_code(CHD_PY_BAD_ARGUMENT, "err", "a chd.Error the library raised");
                // Copies the status, so the exception keeps its own and can be deposited again.
                Core_status copy(*static_cast<Core_status*>(py::cast<py::capsule>(cap).get_pointer()));
                run_call(*c.state, false, [&] { client.add_status(copy); });
            },
            py::arg("err"), "Deposits a copy of the error's status in this distributor's queue.")
        .def(
            "status_queue",
            [](Client const& c) {
                Py_client& client = c.live();
                // Gathers plain copies during the call, when the GIL may be released and the queue
                // is in reach. The Python errors are made from them afterwards, with the GIL held.
                std::vector<Core_status> all;
                run_call(*c.state, c.state->may_wait(), [&] {
                    // A null queue means nothing was deposited, and the script gets an empty list.
                    Chd_status_list* q = client.status_queue();
                    if (q == nullptr)
                        return;
                    Core_slist_scanner scan(q);
                    while (scan.next())
                        if (auto const* st = static_cast<Core_status const*>(scan.curr()))
                            all.push_back(*st);
                });
                py::list out;
                for (Core_status const& st : all) out.append(error_of(st));
                return out;
            },
            "Every status deposited in the process (merged from every distributor's queue),\n"
            "each as a chd.Error, oldest first.")
        .def(
            "clear_status_queue",
            [](Client const& c) {
                Py_client& client = c.live();
                run_call(*c.state, c.state->may_wait(), [&] { client.clear_status_queue(); });
            },
            "Destroys every distributor's status queue.")
        .def(
            "queue_model",
            [](Client const& c, Model const& mo) {
                Py_client& client = c.live();
                Core_status status;
                // Meant to be called from a callback, so it nests inside the running reload: the
                // mutex is taken a second time by the same thread and the depth rises by one.
                run_call(*c.state, false, [&] { client.queue_model_for_update(mo.model, status); });
                check(status);
            },
            py::arg("model"),
            "Adds model to the reload under way (from a primitive question's callback: the\n"
            "model that a primitive's update needs).")
        .def(
            "announce_deletion",
            [](Client const& c, Object const& o) {
                Py_client& client = c.live();
                Orvo_design_cursor const& dc = o.live();
                // Built before the call from the object's number and path, so the callbacks
                // receive a description and not the object itself.
                Trov_id id(Trov_id::DESIGN_OBJECT, dc.current_object_dwid(), path_of(dc));
                run_call(*c.state, c.state->may_wait(), [&] { client.notify_being_deleted(id); });
            },
            py::arg("obj"), "Tells every client of every distributor that obj is being deleted.")
        .def(
            "close",
            [](Client const& c) {
                // Closing twice is allowed. This also covers a handle whose session was closed, as
                // that has reset the client already.
                if (!c.box->client)
                    return;
                // Destroying a client while an operation of its session runs could take away the
                // very object whose callback is on the stack.
                if (c.state->depth > 0)
                    raise_code(CHD_PY_IN_CALLBACK, "closing a client");
                Library_guard guard;
                Store_scope scope(c.state->vpt.get());
                // The client unregisters from whichever distributor is current, so this session's
                // must be set before the reset.
                c.state->make_current();
                c.box->client.reset();
                auto& list = c.state->clients;
                // Removes the session's share of the box. Other handles of the same client still
                // hold it and now report closed.
                list.erase(std::remove(list.begin(), list.end(), c.box), list.end());
            },
            "Unregisters the client; the handle is closed afterwards.")
        .def("__repr__", [](Client const& c) {
            return "<chd.Client \"" + c.box->name + "\"" +
                   (!c.box->client || c.state->closed ? " closed" : "") + ">";
        });

    py::class_<Session> session(m, "Session", R"doc(
The change distribution of one viewpoint in this process: its master, its
distributor and the link between them, and the clients registered there.

    session = chd.Session(vpt, name="checker")
    guard = session.client("delay-guard", verify=lambda e: e.name != "DELAY" or e.new > 0)
    editor = session.client("editor")
    with editor.change() as c:
        c.set(vpt.find("/U1"), "DELAY", 0.45)

Session(vpt, listen=ADDRESS, **link) also listens for tools in other processes (link:
secret_file, timeout_ms, tls_certificate, ... as for connect);
Session.connect(ADDRESS, vpt, **link) joins the master of another process instead.
close() (or leaving a with block on the session) unregisters every client and
destroys the distributor, the link and the master; the session's handles raise
chd.Error afterwards. poll(), run_for() and run_until() answer the calls of other
processes between operations, with the GIL released.)doc");
    session
        .def(py::init(&make_session), py::arg("viewpoint"), py::arg("name") = "session",
             py::kw_only(), py::arg("listen") = py::none())
        .def("client", &make_client, py::arg("name"), py::arg("pre") = 0, py::arg("post") = 0,
             R"doc(
Registers a client and answers its handle. pre / post: its priorities in pre- and
post-notification (1 to chd.MAX_PRIORITY; 0 keeps it out of that phase; every
client verifies). Callbacks, each optional:

  verify(e) / pre_notify(e) / post_notify(e)      property edits (e: chd.Edit)
  begin_notify(phase, kind) / end_notify(...)     brackets of each phase
  recover()                                       after a late failure: undo
  verify_save(flag) / pre_notify_save / post_notify_save
  verify_conn_ba(kind) / pre_notify_conn_ba / post_notify_conn_ba
  verify_reload(model) / pre_notify_reload(obj) / post_notify_reload(obj)
  being_deleted(deleted_id)
  model_used_by_primitive(obj, model) -> bool, verify_prim_model_update(obj),
  verify_implied_part_update(obj)                 primitive questions

A verification that returns False, or raises chd.Veto(reason), rejects; any other
exception fails the client with its text in the status (chd.CALLBACK_FAILED).)doc")
        .def_property_readonly("name", [](Session const& s) { return s.state->name; })
        .def_property_readonly("viewpoint", [](Session const& s) {
            // Needed because closing empties the holder, and the script would otherwise receive no
            // viewpoint instead of an error.
            s.state->ensure_open();
            return s.state->vpt;
        })
        .def_property_readonly("closed", [](Session const& s) { return s.state->closed; })
        .def_property(
            "timing",
            [](Session const& s) {
                s.state->ensure_open();
                return s.state->obj->timing_enabled();
            },
            [](Session const& s, bool on) {
                run_call(*s.state, false, [&] {
                    if (on)
                        s.state->obj->enable_timer();
                    else
                        s.state->obj->disable_timer();
                });
            },
            "True while the distributor writes the timing transcript of its operations to\n"
            "standard output (docs/change_phases.md).")
        .def_property(
            "journal",
            [](Session const& s) {
                s.state->ensure_open();
                return s.state->obj->journal();
            },
            [](Session const& s, bool on) {
                Core_status status;
                // The status is looked at once the call is over, so an error about the stored
                // journal raises without undoing the switch itself.
                run_call(*s.state, false, [&] { s.state->obj->set_journal(on, status); });
                check(status);
            },
            "True while every save also writes the viewpoint's history into the store beside it.\n"
            "Turning it on restores the history from the stored journal, so that undo reaches\n"
            "back past the save; a journal that does not end at this design\n"
            "(chd.JOURNAL_NOT_MATCHING) or is damaged (chd.JOURNAL_DAMAGED) raises chd.Error,\n"
            "is not applied, and the journal stays on.")
        .def_property_readonly("clients",
                               [](Session const& s) {
                                   // Makes new handles on the same boxes. They are different
                                   // Python objects from those client() returned, but closing one
                                   // closes the client for all.
                                   std::vector<Client> out;
                                   for (auto const& b : s.state->clients)
                                       out.push_back(Client{s.state, b});
                                   return out;
                               })
        .def(
            "resolve",
            [](Session const& s, Passive& p, bool strict) {
                Orvo_design_cursor dc;
                Core_status status;
                // Kept apart from status because the two mean different things: status tells of a
                // failure and raises in any case, while refusal explains why no object was
                // answered and raises only with strict.
                Core_status refusal;
                run_call(*s.state, false, [&] { dc = p.id->current_object(status, refusal); });
                check(status);
                if (strict)
                    check(refusal);
                // A null cursor becomes None, which is how an unresolved id appears without
                // strict.
                return object_or_none(s.state->vpt, dc);
            },
            py::arg("pid"), py::kw_only(), py::arg("strict") = false,
            "The object a passive id names in this session's viewpoint, or None. With\n"
            "strict=True, an id whose path still leads to an object that a model holding one of\n"
            "its generated names changed since the id was made (the name may stand for another\n"
            "object now) raises chd.Error (chd.PASSIVE_ID_STALE) instead of answering None.")
        .def(
            "reload_changed",
            [](Session const& s) {
                // Refused from within a callback, where an operation of this session is already
                // under way.
                if (s.state->depth > 0)
                    raise_code(CHD_PY_IN_CALLBACK, "a reload of the session");
                s.state->ensure_open();
                // The operation needs a client to start it; one of its own, so that none of
                // the script's clients is named as its starter.
                Library_guard guard;
                Store_scope scope(s.state->vpt.get());
                // The starter is constructed outside run_call, so the current distributor must be
                // set by hand for it to register with this session.
                s.state->make_current();
                // Declared after the guard and the store scope, so it unregisters while both still
                // hold, also when the reload raises. Its priorities of 0 keep it out of the
                // notification phases.
                Chd_client starter(0, 0, Core_rstr(s.state->name));
                // Enters run_call with the mutex already held by this thread, which the recursive
                // mutex allows.
                return reload_changed(*s.state, starter);
            },
            "Reloads every model whose stored version differs from the one in memory (what a\n"
            "watch reports), through every client; answers how many changed objects it named\n"
            "(0: nothing changed, no operation run). Warns chd.ReloadWarning when the update\n"
            "left annotations without their object (BaManager.orphans()).")
        .def("close", [](Session const& s) { s.state->close(); })
        .def("__enter__", [](Session const& s) { return s; })
        .def("__exit__",
             [](Session const& s, py::object, py::object, py::object) {
                 // Closes whether or not the block raised, and the false below lets an exception
                 // continue.
                 s.state->close();
                 return false;
             })
        .def("__repr__", [](Session const& s) {
            return "<chd.Session \"" + s.state->name + "\"" + (s.state->closed ? " closed" : "") +
                   ">";
        });

#ifdef CHD_PY_IPC
    session
        .def_static(
            "connect",
            [](std::string const& address, Holder_ptr const& vpt, std::string const& name,
               bool skip_shipping, py::kwargs link) {
                // Read before anything is created, so a wrong keyword leaves nothing to clean up.
                Chd_ipc_options options = link_options(address, link);
                // Asked for explicitly, because remote is still null when run_call starts:
                // may_wait is false then and run_call would skip the test.
                check_link_thread();
                auto s = new_state(vpt, name);
                {
                    Library_guard guard;
                    Store_scope scope(vpt.get());
                    // Creates a distributor but no master, since the master is the one in the
                    // other process.
                    s->obj = std::make_unique<Chd_obj>(vpt->vpt);
                }
                Core_status status;
                // Passes true outright, as connecting waits for the other process although
                // may_wait does not yet say so.
                run_call(*s, true, [&] {
                    s->remote = Chd_ipc_remote::connect(s->obj.get(), Core_rstr(name),
                                                        skip_shipping, options, status);
                });
                // A null answer is the sign of failure. The distributor is taken down first, and
                // the status, which is a local, is still there to raise from.
                if (s->remote == nullptr) {
                    s->close();
                    raise_status(status);
                }
                return Session{s};
            },
            py::arg("address"), py::arg("viewpoint"), py::arg("name") = "session",
            py::kw_only(), py::arg("skip_shipping") = false,
            "Joins the master of another process listening at address (\"unix:PATH\",\n"
            "\"tcp:HOST:PORT\" with a secret file, \"tls:HOST:PORT\" with certificates), with a\n"
            "distributor on viewpoint, which holds the same design as the master's. Keywords\n"
            "set the link: secret_file, timeout_ms, operation_deadline_ms, tls_certificate,\n"
            "tls_key, tls_ca_file, tls_peer_fingerprint, tls_server_name (docs/processes.md).")
        .def_property_readonly(
            "address",
            [](Session const& s) -> py::object {
                // A listening session has a server and a connected one a remote. A purely local
                // session has neither, nor does a closed one, and both answer None.
                if (s.state->server)
                    return py::str(s.state->server->address());
                if (s.state->remote)
                    return py::str(s.state->remote->peer_address());
                return py::none();
            },
            "The address listened at, or the master's for a connected session, or None.")
        .def_property_readonly(
            "connected",
            [](Session const& s) {
                if (s.state->closed)
                    return false;
                // An open session without a remote has no link to lose and counts as connected.
                // For a joined one, the link itself is asked.
                return s.state->remote == nullptr || s.state->remote->connected();
            },
            "False once a connected session lost the master's process.")
        .def_property_readonly("slave_count",
                               [](Session const& s) {
                                   return s.state->server ? s.state->server->slave_count() : 0L;
                               },
                               "Distributors of other processes registered with this master.")
        .def(
            "poll",
            [](Session const& s) { run_call(*s.state, true, [] { Chd_ipc_loop::poll(); }); },
            "Answers what other processes asked, without waiting.")
        .def(
            "run_for",
            [](Session const& s, long ms) {
                run_call(*s.state, true, [ms] { Chd_ipc_loop::run_for(ms); });
            },
            py::arg("ms"), "Answers the calls of other processes for ms milliseconds.")
        .def(
            "run_until",
            [](Session const& s, py::function done, long ms) {
                bool result = false;
                // Carries an exception of done() out of the event loop, so that it does not unwind
                // through the library's code.
                std::optional<py::error_already_set> failure;
                run_call(*s.state, true, [&] {
                    result = Chd_ipc_loop::run_until(
                        [&]() -> bool {
                            // The loop runs with the GIL released and calls this between the
                            // requests it answers, so the GIL is taken for each question and let
                            // go again afterwards.
                            py::gil_scoped_acquire gil;
                            try {
                                int const truth = PyObject_IsTrue(done().ptr());
                                if (truth < 0)
                                    throw py::error_already_set();
                                return truth == 1;
                            } catch (py::error_already_set& e) {
                                failure.emplace(e);  // raised once the loop is left
                                // Answering true ends the loop at once. The value does not reach
                                // the script, because the stored exception is raised instead.
                                return true;
                            }
                        },
                        ms);
                });
                // By now run_call has returned and the GIL is held again, so the exception can be
                // thrown on to Python.
                if (failure)
                    throw *failure;
                return result;
            },
            py::arg("done"), py::arg("ms"),
            "Answers calls until done() is true (asked after each) or ms milliseconds passed;\n"
            "True when done() answered true.");
#endif

    m.def("_close_all", [] {
        // Works on a copy, since closing releases callbacks, which can run Python code that makes
        // a session and so changes the list. Sessions with a call under way are passed over,
        // because their close would raise and stop the loop.
        auto all = live_sessions();
        for (auto const& w : all)
            if (auto s = w.lock())
                if (s->depth == 0)
                    s->close();
    });
}

}  // namespace chd_py
