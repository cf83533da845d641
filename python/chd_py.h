// The pieces of the Python module shared by its source files.
//
// Python reaches the library only through these wrappers. Each wrapper holds what keeps its C++
// object alive (a viewpoint holder, a session's state) and checks, on every use, that the object
// is still there: a Python object never designates freed C++ memory, it raises chd.Error.
// Every library status that holds an error becomes a chd.Error carrying the codes and the
// messages; no C++ exception leaves a callback, and no Python exception crosses a C++ frame of the
// library (the callbacks catch everything and turn it into a status).
#ifndef CHD_PY_H
#define CHD_PY_H

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chd/chd.h"
#include "chd/pelk/pelk_store.h"

namespace py = pybind11;

// Codes of the Python module (texts in the library's catalogue).
enum : uint32_t {
    CHD_PY_CALLBACK_FAILED = 0x792F00E0,  // client name, the exception ("TypeError: ...")
    CHD_PY_VETOED = 0x792F00E1,           // client name, reason
    CHD_PY_CLOSED = 0x792F00E2,           // what is closed ("session \"checker\"")
    CHD_PY_BAD_VALUE = 0x792F00E3,        // property name, Python type name
    CHD_PY_STALE_OBJECT = 0x792F00E4,     // path the object had
    CHD_PY_IN_CALLBACK = 0x792F00E5,      // what cannot be done from a callback
    CHD_PY_BAD_ARGUMENT = 0x792F00E6,     // argument, what is wrong
    CHD_PY_BAD_BYTES = 0x792F00E7,        // what the bytes should hold
};

namespace chd_py {

// The Python exception classes, made at import.
extern PyObject* error_type;
extern PyObject* veto_type;

// A chd.Error for status, not raised; it carries a copy of status.
py::object error_of(Core_status const& status);
// Raises chd.Error for status (which should hold an error).
[[noreturn]] void raise_status(Core_status const& status);
// Raises chd.Error with one message.
[[noreturn]] void raise_code(uint32_t code, Core_ref_status_arg const& a = Core_ref_status_arg(),
                             Core_ref_status_arg const& b = Core_ref_status_arg());
// Raises when status holds an error.
inline void check(Core_status const& status) {
    if (status.holds_error())
        raise_status(status);
}

// The category of the library's warnings about a reload that did what was asked.
extern PyObject* reload_warning_type;
// Raises when status holds an error; a status that holds only the warnings a reload that went
// through may leave (orphaned annotations, pending changes) is said as chd.ReloadWarning.
void check_reload(Core_status const& status);

// A named tuple type of the module (chd.Orphan...), made at import, and one of them by name.
void add_record_type(py::module_& m, char const* name, std::initializer_list<char const*> fields,
                     char const* doc);
py::object record_type(char const* name);

// A property's value as a Python object (int, float, str or None) and back.
py::object value_of(Orvo_prop const& prop);
// Fills prop with value; false (prop untouched) for a type a property cannot hold.
bool set_value(Orvo_prop& prop, py::handle value);
Orvo_prop make_prop(std::string const& name, py::handle value);

// A design loaded into its own object-store session: the store outlives the design objects
// built in it. Members are destroyed bottom up: the viewpoint, then the store, then its backend.
struct Vpt_holder {
    std::shared_ptr<Pelk_backend> backend;
    std::unique_ptr<Pelk_store> store;
    Orvo_design_viewpoint__Ref vpt;
    py::dict summary;  // what an import found; empty otherwise
    std::map<std::string, Orvo_valid_model__Ref> models;  // what the load built, by name
    ~Vpt_holder();
};
using Holder_ptr = std::shared_ptr<Vpt_holder>;

// A design object of a viewpoint: its cursor and what keeps the viewpoint alive.
struct Object {
    Holder_ptr holder;
    Orvo_design_cursor dc;
    std::string path;  // as it was made, for messages once the object left the tree

    Orvo_design_cursor const& live() const;  // raises when the object left the tree
};
py::object object_or_none(Holder_ptr const& holder, Orvo_design_cursor const& dc);
std::string path_of(Orvo_design_cursor const& dc);

struct Model {
    Holder_ptr holder;
    Orvo_valid_model__Ref model;
};
struct Ba_manager {
    Holder_ptr holder;
    Orvo_ba_mgr__Ref mgr;
};

// The current object-store session for the duration of a library call.
class Store_scope {
  public:
    explicit Store_scope(Vpt_holder const* holder)
        : previous_(holder && holder->store ? Pelk_store::set_current(holder->store.get())
                                            : nullptr),
          set_(holder && holder->store) {}
    ~Store_scope() {
        if (set_)
            Pelk_store::set_current(previous_);
    }
    Store_scope(Store_scope const&) = delete;
    Store_scope& operator=(Store_scope const&) = delete;

  private:
    Pelk_store* previous_;
    bool set_;
};

// One thread at a time runs the library. Taken around every call into it; a thread that has to
// wait lets go of the GIL meanwhile, so that the thread inside the library can run its Python
// callbacks. Recursive: a callback calls into the library again on the same thread.
class Library_guard {
  public:
    Library_guard();
    ~Library_guard();
    Library_guard(Library_guard const&) = delete;
    Library_guard& operator=(Library_guard const&) = delete;
};

// A chd.Edit of these fields (copies).
py::object make_edit(Holder_ptr const& holder, Orvo_design_cursor const& dc,
                     Orvo_prop const& old_prop, Orvo_prop const& new_prop, int kind, bool point,
                     bool conn_change, int step = 0);

void bind_edit(py::module_& m);
void bind_design(py::module_& m);
void bind_session(py::module_& m);
void bind_trace(py::module_& m);
void bind_watch(py::module_& m);

}  // namespace chd_py

#endif
