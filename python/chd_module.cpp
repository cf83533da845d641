// The module chd._chd: exceptions, property values, the library's codes and constants.
#include "chd_py.h"

#include <cmath>

#include "chd/chd_errmgr.h"
#include "chd/orvo/orvo_design_text.h"

#ifdef CHD_PY_IPC
#include "chd/chd_ipc_capnp.h"
#endif

namespace chd_py {

// Turns the library's statuses into Python exceptions, converts property values both ways and
// builds the extension module. The three type pointers below are null until module initialisation
// creates them, and the raising functions rely on them, so initialisation has to come first. A
// failure travels as a status: raise_code builds one, raise_status wraps it through error_of and
// throws, and check_reload decides whether a reload's status becomes a warning or an error. Values
// enter through make_prop, which reports what set_value refuses, and leave through value_of.
PyObject* error_type = nullptr;
PyObject* veto_type = nullptr;
PyObject* reload_warning_type = nullptr;

namespace {

// Message i of status alone, so that its text reads as the error manager prints it.
std::string message_text(Core_status_msg const* msg) {
    // Declared outside the loop so that the strings the arguments are built from stay alive until
    // the message has been formatted at the end.
    std::string texts[2];
    Core_ref_status_arg args[2];
    // At most two arguments are carried over: a message with three is rendered from its first two,
    // and one with none skips the loop.
    for (int j = 0; j < msg->nargs() && j < 2; ++j) {
        Core_status_arg const& a = msg->arg(j);
        if (a.is_long()) {
            args[j] = Core_ref_status_arg(a.value());
        } else if (a.is_text() && !a.text_is_null()) {
            texts[j] = a.text();
            args[j] = Core_ref_status_arg(texts[j]);
        } else {
            // A null text, or an argument that is neither long nor text, still takes its slot as a
            // null string. A second argument therefore stays second when the first one is null.
            args[j] = Core_ref_status_arg(static_cast<char const*>(nullptr));
        }
    }
    Core_status one;
    // The stored count picks the overload, so a null argument is still pushed, while a message
    // that had no arguments gets none.
    if (msg->nargs() >= 2)
        one.push(msg->code(), args[0], args[1]);
    else if (msg->nargs() == 1)
        one.push(msg->code(), args[0]);
    else
        one.push(msg->code());
    // Only the top message is asked for, and it is the only one this status holds.
    return chd_status_text(one, true);
}

}  // namespace

// Builds the exception object without raising it, so a caller can also hand it on as a value. The
// attributes set here belong to the instance and hide the class defaults given at module
// initialisation.
py::object error_of(Core_status const& status) {
    py::list codes;
    py::list messages;
    // The walk starts at the top message and goes to earlier ones, filling both lists in step:
    // codes[i] and messages[i] describe the same message, and index 0 is the newest.
    for (Core_status_msg const* m = status.top(); m != nullptr; m = m->earlier()) {
        codes.append(py::int_(m->code()));
        messages.append(py::str(message_text(m)));
    }
    // Borrowing adds a reference for the temporary object, which drops it again afterwards; the
    // reference held by the global pointer is untouched.
    py::object err = py::reinterpret_borrow<py::object>(error_type)(
        py::str(chd_status_text(status)));
    err.attr("code") = py::int_(status.code());
    err.attr("codes") = py::tuple(codes);
    err.attr("messages") = py::tuple(messages);
    // The status itself, so that a script can deposit the error in a status queue.
    err.attr("_status") = py::capsule(new Core_status(status), [](void* p) {
        // Runs when Python frees the capsule. The capsule owns a heap copy of the status, so it
        // stays valid after the caller's status has gone.
        delete static_cast<Core_status*>(p);
    });
    return err;
}

void raise_status(Core_status const& status) {
    py::object err = error_of(status);
    // The error indicator must be set before the throw, because py::error_already_set picks up the
    // pending Python error when it is constructed. PyErr_SetObject takes its own reference, so err
    // may be released during unwinding.
    PyErr_SetObject(error_type, err.ptr());
    throw py::error_already_set();
}

// Never returns normally. The argument count is inferred from the kinds, testing b first: with b
// given, both are pushed, even if a is of kind NONE. A null string is not the same as an argument
// left out.
void raise_code(uint32_t code, Core_ref_status_arg const& a, Core_ref_status_arg const& b) {
    Core_status status;
    if (b.kind() != Core_ref_status_arg::NONE)
        status.push(code, a, b);
    else if (a.kind() != Core_ref_status_arg::NONE)
        status.push(code, a);
    else
        status.push(code);
    raise_status(status);
}

// Returns quietly for an empty status. Only the orphaned-annotation and pending-edits codes count
// as warnings; one message with another code makes the whole status an error. For example,
// CHD_RELOAD_BA_ORPHANED on top of CHD_FAILED raises chd.Error, with both messages in it.
void check_reload(Core_status const& status) {
    if (status.empty())
        return;
    for (Core_status_msg const* m = status.top(); m != nullptr; m = m->earlier())
        if (m->code() != CHD_RELOAD_BA_ORPHANED && m->code() != CHD_RELOAD_WITH_PENDING)
            raise_status(status);
    // A nonzero result means that the warning itself became an exception, which Python has already
    // set, so it only needs to be thrown on.
    if (PyErr_WarnEx(reload_warning_type, chd_status_text(status).c_str(), 1) != 0)
        throw py::error_already_set();  // warnings turned into errors
}

// Creates a namedtuple class at run time and stores it in the module under the same name, where
// record_type finds it later.
void add_record_type(py::module_& m, char const* name, std::initializer_list<char const*> fields,
                     char const* doc) {
    py::list names;
    for (char const* f : fields) names.append(f);
    py::object type = py::module_::import("collections").attr("namedtuple")(name, names);
    type.attr("__doc__") = doc;
    // namedtuple would otherwise take the module name from the calling frame; this makes the class
    // present itself as part of the chd package.
    type.attr("__module__") = "chd";
    m.attr(name) = type;
}

// Looks the class up in the imported module on each call, so add_record_type must have run for
// that name; an unknown name raises AttributeError.
py::object record_type(char const* name) {
    return py::module_::import("chd._chd").attr(name);
}

// Both integer types give int, reals give float and string types give str, with a null text read
// as the empty string. A property of another type gives None.
py::object value_of(Orvo_prop const& prop) {
    int const type = prop.prop_type();
    if (type == ORVO_PROP_INT || type == ORVO_PROP_INT7)
        return py::int_(prop.get_int_value());
    if (type == ORVO_PROP_REAL)
        return py::float_(prop.get_real_value());
    if (Orvo_prop::is_string_type(type)) {
        Core_rstr const text = prop.get_str_value();
        return py::str(text.str() ? text.str() : "");
    }
    return py::none();
}

// Answers false for a value it cannot store, leaving prop untouched and no Python error pending,
// so that the caller can report the refusal with its own code. The checks go by Python type,
// subclasses included; objects that merely convert to a number are refused.
bool set_value(Orvo_prop& prop, py::handle value) {
    // bool is an int in Python; a flag is stored as 0 or 1.
    if (PyBool_Check(value.ptr())) {
        prop.set_int_value(value.ptr() == Py_True ? 1 : 0);
        return true;
    }
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        // Success is judged by overflow and not by the result, since -1 is also a valid value.
        // Where long has 64 bits, 2**63 sets overflow to 1 and is refused, while -1 leaves it 0
        // and is stored.
        long const v = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
        if (overflow != 0) {
            PyErr_Clear();
            return false;
        }
        prop.set_int_value(v);
        return true;
    }
    if (PyFloat_Check(value.ptr())) {
        prop.set_real_value(PyFloat_AS_DOUBLE(value.ptr()));
        return true;
    }
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        char const* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (text == nullptr) {
            PyErr_Clear();
            return false;
        }
        prop.set_str_value(Core_rstr(std::string(text, static_cast<std::size_t>(size))), false);
        return true;
    }
    // None stores a null value, which differs from the empty string: "" is handled by the text
    // branch above.
    if (value.is_none()) {
        prop.set_null_value();
        return true;
    }
    return false;
}

// Either returns a filled property or raises chd.Error; the empty name is refused before any name
// lookup.
Orvo_prop make_prop(std::string const& name, py::handle value) {
    if (name.empty())
        raise_code(CHD_PY_BAD_ARGUMENT, "name", "a property needs a name");
    Orvo_prop prop(Orvo_prop_name::get_name(name.c_str(), true));
    if (!set_value(prop, value)) {
        // The message names the Python type and not the value: a list is reported as "list", and
        // an integer too large for long as "int".
        std::string const type = py::str(py::type::handle_of(value).attr("__name__"));
        raise_code(CHD_PY_BAD_VALUE, name, type);
    }
    return prop;
}

}  // namespace chd_py

using namespace chd_py;

PYBIND11_MODULE(_chd, m) {
    m.doc() = "The compiled part of the chd package; import chd instead.";
    m.attr("__version__") = CHD_PY_VERSION;

    // Class-level defaults, so that a chd.Error a script creates itself still has all three
    // attributes: code 0 and two empty tuples.
    py::dict error_attrs;
    error_attrs["code"] = 0;
    error_attrs["codes"] = py::tuple();
    error_attrs["messages"] = py::tuple();
    // The new reference is kept in the global pointer and not released in this file, so the type
    // remains usable for raising even if a script deletes the module attribute.
    error_type = PyErr_NewExceptionWithDoc(
        "chd.Error",
        "A status of the library that holds an error.\n\n"
        "code: the top code (compare with chd.CHANGE_REJECTED and the other constants);\n"
        "codes: every code, newest first; messages: the text of each, newest first;\n"
        "str(err): the whole text as the library's error manager prints it.",
        PyExc_Exception, error_attrs.ptr());
    veto_type = PyErr_NewExceptionWithDoc(
        "chd.Veto",
        "Raised by a verification callback to reject an operation: Veto(reason).\n\n"
        "The operation fails with the library's rejection code; the reason is among the\n"
        "messages of the chd.Error the tool that started it receives.",
        PyExc_Exception, nullptr);
    reload_warning_type = PyErr_NewExceptionWithDoc(
        "chd.ReloadWarning",
        "A reload went through and left something to look at: annotations without their\n"
        "object (BaManager.orphans()) or edits not yet saved.",
        PyExc_UserWarning, nullptr);
    // A null pointer means that creation failed with a Python error set; throwing it makes the
    // import fail with that error.
    if (error_type == nullptr || veto_type == nullptr || reload_warning_type == nullptr)
        throw py::error_already_set();
    m.attr("Error") = py::handle(error_type);
    m.attr("Veto") = py::handle(veto_type);
    m.attr("ReloadWarning") = py::handle(reload_warning_type);

    // Status codes a script tests err.code against.
    struct Code {
        char const* name;
        uint32_t code;
    };
    // Each entry becomes a module attribute. The IPC names exist only in builds with CHD_PY_IPC,
    // so a script meant for both kinds of build must check for them before use.
    static Code const codes[] = {
        {"PROP_NOT_FOUND", CHD_PROP_NOT_FOUND},
        {"PRE_NOTIFY_FAILED", CHD_PRE_NOTIFY_FAILED},
        {"POST_NOTIFY_FAILED", CHD_POST_NOTIFY_FAILED},
        {"CHANGE_ALREADY_OPEN", CHD_CHANGE_ALREADY_OPEN},
        {"NO_CHANGE_OPEN", CHD_NO_CHANGE_OPEN},
        {"PRE_NOTIFY_RELOAD_FAILED", CHD_PRE_NOTIFY_RELOAD_FAILED},
        {"POST_NOTIFY_RELOAD_FAILED", CHD_POST_NOTIFY_RELOAD_FAILED},
        {"RELOAD_ALREADY_OPEN", CHD_RELOAD_ALREADY_OPEN},
        {"NO_RELOAD_OPEN", CHD_NO_RELOAD_OPEN},
        {"OBJECT_CHANGES_PENDING", CHD_OBJECT_CHANGES_PENDING},
        {"RELOAD_WITH_PENDING", CHD_RELOAD_WITH_PENDING},
        {"SAVE_WRITE_FAILED", CHD_SAVE_WRITE_FAILED},
        {"PRE_NOTIFY_SAVE_FAILED", CHD_PRE_NOTIFY_SAVE_FAILED},
        {"POST_NOTIFY_SAVE_FAILED", CHD_POST_NOTIFY_SAVE_FAILED},
        {"ADD_BA_FAILED", CHD_ADD_BA_FAILED},
        {"REMOVE_BA_FAILED", CHD_REMOVE_BA_FAILED},
        {"PRE_NOTIFY_CONNECT_FAILED", CHD_PRE_NOTIFY_CONNECT_FAILED},
        {"POST_NOTIFY_CONNECT_FAILED", CHD_POST_NOTIFY_CONNECT_FAILED},
        {"PRE_NOTIFY_DISCONNECT_FAILED", CHD_PRE_NOTIFY_DISCONNECT_FAILED},
        {"POST_NOTIFY_DISCONNECT_FAILED", CHD_POST_NOTIFY_DISCONNECT_FAILED},
        {"BEGIN_NOTIFY_FAILED", CHD_BEGIN_NOTIFY_FAILED},
        {"END_NOTIFY_FAILED", CHD_END_NOTIFY_FAILED},
        {"VERIFY_PRIM_FAILED", CHD_VERIFY_PRIM_FAILED},
        {"VERIFY_IMPLIED_PART_FAILED", CHD_VERIFY_IMPLIED_PART_FAILED},
        {"RECOVERY_FAILED", CHD_RECOVERY_FAILED},
        {"FAILED", CHD_FAILED},
        {"FIXED_PROP", CHD_FIXED_PROP},
        {"CHANGE_REJECTED", CHD_CHANGE_REJECTED},
        {"EMPTY_CHANGE_QUEUE", CHD_EMPTY_CHANGE_QUEUE},
        {"NOTHING_QUEUED", CHD_NOTHING_QUEUED},
        {"SAVE_REJECTED", CHD_SAVE_REJECTED},
        {"CONNECT_REJECTED", CHD_CONNECT_REJECTED},
        {"DISCONNECT_REJECTED", CHD_DISCONNECT_REJECTED},
        {"RECOVERY_DONE", CHD_RECOVERY_DONE},
        {"NOTHING_TO_RELOAD", CHD_NOTHING_TO_RELOAD},
        {"PARAM_EDIT_REFUSED", CHD_PARAM_EDIT_REFUSED},
        {"OPERATION_RUNNING", CHD_OPERATION_RUNNING},
        {"BUSY", CHD_BUSY},
        {"NOTHING_TO_UNDO", CHD_NOTHING_TO_UNDO},
        {"NOTHING_TO_REDO", CHD_NOTHING_TO_REDO},
        {"HISTORY_ENDED", CHD_HISTORY_ENDED},
        {"HISTORY_DIVERGED", CHD_HISTORY_DIVERGED},
        {"HISTORY_CHANGE_OPEN", CHD_HISTORY_CHANGE_OPEN},
        {"PASSIVE_ID_STALE", CHD_PASSIVE_ID_STALE},
        {"JOURNAL_NOT_MATCHING", CHD_JOURNAL_NOT_MATCHING},
        {"JOURNAL_DAMAGED", CHD_JOURNAL_DAMAGED},
        {"JOURNAL_WRITE_FAILED", CHD_JOURNAL_WRITE_FAILED},
        {"NO_JOURNAL", CHD_NO_JOURNAL},
        {"RELOAD_BA_ORPHANED", CHD_RELOAD_BA_ORPHANED},
        {"TEXT_ERROR", ORVO_TEXT_ERROR},
        {"TEXT_FILE_ERROR", ORVO_TEXT_FILE_ERROR},
#ifdef CHD_PY_IPC
        {"IPC_LINK_LOST", CHD_IPC_LINK_LOST},
        {"IPC_CONNECT_FAILED", CHD_IPC_CONNECT_FAILED},
        {"IPC_REFUSED", CHD_IPC_REFUSED},
        {"IPC_LISTEN_FAILED", CHD_IPC_LISTEN_FAILED},
        {"IPC_BAD_ADDRESS", CHD_IPC_BAD_ADDRESS},
        {"IPC_BAD_SECRET_FILE", CHD_IPC_BAD_SECRET_FILE},
        {"IPC_TLS_REFUSED", CHD_IPC_TLS_REFUSED},
        {"IPC_BAD_TLS_SETTING", CHD_IPC_BAD_TLS_SETTING},
        {"IPC_PLAIN_TCP_REFUSED", CHD_IPC_PLAIN_TCP_REFUSED},
        {"IPC_PEER_REFUSED", CHD_IPC_PEER_REFUSED},
#endif
        {"CALLBACK_FAILED", CHD_PY_CALLBACK_FAILED},
        {"VETOED", CHD_PY_VETOED},
        {"CLOSED", CHD_PY_CLOSED},
        {"BAD_VALUE", CHD_PY_BAD_VALUE},
        {"STALE_OBJECT", CHD_PY_STALE_OBJECT},
        {"IN_CALLBACK", CHD_PY_IN_CALLBACK},
        {"BAD_ARGUMENT", CHD_PY_BAD_ARGUMENT},
        {"BAD_BYTES", CHD_PY_BAD_BYTES},
    };
    for (Code const& c : codes) m.attr(c.name) = py::int_(c.code);

    // Kinds of an edit (e.kind) and of the operations the brackets name.
    m.attr("ADD_PROP") = int(Chd_client::CHD_ADD_PROP);
    // The casts turn the enumerators into plain Python integers, which scripts can compare without
    // a bound enum type.
    m.attr("DELETE_PROP") = int(Chd_client::CHD_DELETE_PROP);
    m.attr("CHANGE_PROP") = int(Chd_client::CHD_CHANGE_PROP);
    m.attr("ADD_PRIM_PROP") = int(Chd_client::CHD_ADD_PRIM_PROP);
    m.attr("DELETE_PRIM_PROP") = int(Chd_client::CHD_DELETE_PRIM_PROP);
    m.attr("CHANGE_PRIM_PROP") = int(Chd_client::CHD_CHANGE_PRIM_PROP);
    m.attr("ADD_PARAM") = int(Chd_client::CHD_ADD_PARAM);
    m.attr("DELETE_PARAM") = int(Chd_client::CHD_DELETE_PARAM);
    m.attr("CHANGE_PARAM") = int(Chd_client::CHD_CHANGE_PARAM);
    m.attr("CONNECT_BA") = int(Chd_client::CHD_CONNECT_BA);
    m.attr("DISCONNECT_BA") = int(Chd_client::CHD_DISCONNECT_BA);
    m.attr("MODEL_UPDATE") = int(Chd_client::CHD_MODEL_UPDATE);
    m.attr("SAVE_VPT") = int(Chd_client::CHD_SAVE_VPT);
    // The phases begin_notify / end_notify bracket.
    m.attr("VERIFY") = int(Chd_client::CHD_VERIFY_NOTIFY);
    m.attr("PRE_NOTIFY") = int(Chd_client::CHD_PRE_NOTIFY);
    m.attr("POST_NOTIFY") = int(Chd_client::CHD_POST_NOTIFY);
    m.attr("MAX_PRIORITY") = Chd_obj::MAX_PRIORITIES - 1;

    // Pushes the bare code onto a temporary status and formats that. A number outside the unsigned
    // 32-bit range is refused by the argument conversion with a TypeError before the lambda runs.
    m.def(
        "status_text",
        [](uint32_t code) {
            Core_status s;
            s.push(code);
            return chd_status_text(s, true);
        },
        py::arg("code"), "The library's text of a code, its arguments left empty.");

    // The binding functions run last, when the exception types and constants are in place, so code
    // reached from here can already raise chd.Error.
    bind_design(m);
    bind_session(m);
    bind_trace(m);
    bind_watch(m);
}
