// Watching a viewpoint's store from Python: the writes other connections commit, polled from a
// script's loop, and what a model update left of the annotations.
#include "chd_py.h"

#include <poll.h>

#include "chd/orvo/orvo_ba_mgr.h"
#include "chd/pelk/pelk_codes.h"

namespace chd_py {

namespace {

// A watch on the store a viewpoint was loaded from. The backend keeps the announcements; the
// holder keeps the backend.
struct Store_watch {
    Holder_ptr holder;
};

// Fetches and removes nothing on the Python side: changes() calls it once, wait() calls it
// repeatedly until it yields something. An empty list is a normal answer; a failed fetch raises.
py::list take(Store_watch const& w) {
    std::vector<Pelk_change> changes;
    Core_status status;
    bool ok = false;
    {
        // The guard covers only the fetch into the local vector. It has ended before an error is
        // raised or the Python records are built.
        Library_guard guard;
        ok = w.holder->store->backend().take_changes(changes, status);
    }
    if (!ok)
        raise_status(status);
    py::object type = record_type("StoreChange");
    py::list out;
    // A nil version becomes None, so a removed path "a" arrives as StoreChange("a", None), and a
    // stored one carries its version as text.
    for (Pelk_change const& c : changes)
        out.append(type(c.path, c.version.is_nil() ? py::object(py::none())
                                                   : py::object(py::str(c.version.to_string()))));
    return out;
}

}  // namespace

void bind_watch(py::module_& m) {
    // take() fills these fields by position, so their order here and the argument order there must
    // change together.
    add_record_type(m, "StoreChange", {"path", "version"},
                    "A write another connection committed to the store: path, and the version "
                    "now stored\n(None: the path was removed). An empty path: announcements may "
                    "have been missed, so\nevery stored object in use may have changed.");
    // Filled by position as well, in the orphans() method below.
    add_record_type(m, "Orphan", {"path", "old_model", "new_model", "reason"},
                    "An annotation a model update left without its object: path, the model the "
                    "object was\nbound to (\"\" for a net or pin), the model bound now (reason "
                    "\"rebound\"), and reason\n(\"gone\": the path leads to no object any more; "
                    "\"rebound\").");
    m.attr("WATCH_POLL_MS") = PELK_WATCH_POLL_MS;
    m.attr("WATCH_UNSUPPORTED") = py::int_(uint32_t(PELK_WATCH_UNSUPPORTED));
    m.attr("WATCH_FAILED") = py::int_(uint32_t(PELK_WATCH_FAILED));

    py::class_<Store_watch>(m, "StoreWatch", R"doc(
A watch on the store a viewpoint was loaded from (vpt.watch()): what other connections
commit there, this process's other loads of the same file included, never what went
through this viewpoint's own store session.

    watch = vpt.watch()
    while running:
        if watch.wait(chd.WATCH_POLL_MS):    # the GIL let go meanwhile
            session.reload_changed()         # the models that changed, through every client

changes() answers the writes announced since the last call without waiting.)doc")
        .def("changes", &take, "The writes announced since the last call (chd.StoreChange).")
        .def(
            "fileno",
            [](Store_watch const& w) {
                Library_guard guard;
                return w.holder->store->backend().watch_descriptor();
            },
            "A descriptor that turns readable when changes() may have something new, for a\n"
            "select loop; -1 when the store has none (then call changes() every\n"
            "chd.WATCH_POLL_MS). Ask again after each changes(): it may change.")
        .def(
            "wait",
            [](Store_watch const& w, int timeout_ms) {
                // Zero is allowed: the loop is then never entered and wait() answers what was
                // already announced, as changes() does.
                if (timeout_ms < 0)
                    raise_code(CHD_PY_BAD_ARGUMENT, "timeout_ms", "not negative");
                // Taken before any waiting, so writes announced earlier are returned at once.
                py::list got = take(w);
                // Sums the steps asked of poll, not measured time; a step that ends early still
                // counts in full.
                int waited = 0;
                while (got.empty() && waited < timeout_ms) {
                    // Asked for again in each round, because the take() before it may have changed
                    // the descriptor.
                    int fd = -1;
                    {
                        Library_guard guard;
                        fd = w.holder->store->backend().watch_descriptor();
                    }
                    // The last step is cut to what remains. With a poll interval of 100 and a
                    // timeout of 250, for example, the steps would be 100, 100 and 50.
                    int const step = std::min(PELK_WATCH_POLL_MS, timeout_ms - waited);
                    {
                        // Only the poll runs without the GIL. The library guard ended with the
                        // block above, so it is not held during the wait either.
                        py::gil_scoped_release unlocked;
                        // Without a descriptor poll gets a count of 0 and merely sleeps for the
                        // step. Its result is not needed: readiness, timeout and interruption by a
                        // signal all lead to the checks below.
                        pollfd p{fd, POLLIN, 0};
                        ::poll(&p, fd < 0 ? 0 : 1, step);
                    }
                    waited += step;
                    // Lets Ctrl-C end a long wait. It needs the GIL back, and it comes before the
                    // next take() so that an exception cannot discard changes already fetched.
                    if (PyErr_CheckSignals() != 0)
                        throw py::error_already_set();
                    got = take(w);
                }
                return got;
            },
            py::arg("timeout_ms") = PELK_WATCH_POLL_MS,
            "Waits up to timeout_ms for writes made elsewhere and answers them (an empty list\n"
            "when none came), the GIL let go while it waits.");

    // Adds a method to a class bound elsewhere: Vpt_holder must be registered before bind_watch
    // runs, or the type lookup throws. is_method makes Python pass the viewpoint as the first
    // argument. Ba_manager below has the same requirement.
    py::type::of<Vpt_holder>().attr("watch") = py::cpp_function(
        [](Holder_ptr const& h) {
            Core_status status;
            bool ok = false;
            {
                Library_guard guard;
                ok = h->store->backend().watch(status);
            }
            if (!ok)
                raise_status(status);
            // The watch shares the holder, so the store stays alive for as long as Python keeps
            // the watch, even if the script drops the viewpoint.
            return Store_watch{h};
        },
        py::is_method(py::type::of<Vpt_holder>()),
        "Starts watching the store this viewpoint was loaded from; chd.Error\n"
        "(chd.WATCH_UNSUPPORTED) for a design held in memory only.");

    py::type::of<Ba_manager>().attr("orphans") = py::cpp_function(
        [](Ba_manager const& b) {
            py::object type = record_type("Orphan");
            py::list out;
            // Held through the whole loop, unlike in take(), because the records are built
            // straight from what the manager returns and not from a local copy.
            Library_guard guard;
            for (Orvo_ba_orphan const& o : static_cast<Orvo_ba_mgr const&>(*b.mgr).orphans())
                out.append(type(o.path, o.old_model, o.new_model,
                                o.reason == Orvo_ba_orphan::REBOUND ? "rebound" : "gone"));
            return out;
        },
        py::is_method(py::type::of<Ba_manager>()),
        "The annotations that model updates left without their object (chd.Orphan), oldest\n"
        "first; they stay in the manager under their path until the script decides.");
    py::type::of<Ba_manager>().attr("clear_orphans") = py::cpp_function(
        [](Ba_manager const& b) {
            // The binding's const covers only the wrapper; the manager it points to is changed,
            // hence the guard.
            Library_guard guard;
            b.mgr->clear_orphans();
        },
        py::is_method(py::type::of<Ba_manager>()), "Forgets the list orphans() answers.");
}

}  // namespace chd_py
