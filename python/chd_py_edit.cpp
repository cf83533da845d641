// chd.Edit: the edit a verification or notification callback receives.
//
// One is made for every callback of every client, so it is a plain CPython type rather than a
// bound class: making one is an allocation and a few copies, and reading a field is a direct
// getter, which keeps a Python client's cost per callback near that of a plain Python call.
// It holds copies (the cursor is counted, the viewpoint held), so a script may keep it.
#include <new>

#include "chd_py.h"

namespace chd_py {

namespace {

struct Edit_data {
    Holder_ptr holder;
    Orvo_design_cursor dc;
    Orvo_prop old_prop;
    Orvo_prop new_prop;
    int kind;
    bool point;
    bool conn_change;
    int step;  // 0 a fresh change, 1 an undo, 2 a redo
};

struct Edit_object {
    PyObject_HEAD
    alignas(Edit_data) unsigned char storage[sizeof(Edit_data)];
    Edit_data& data() { return *std::launder(reinterpret_cast<Edit_data*>(storage)); }
};

PyTypeObject edit_type;

Edit_data& data_of(PyObject* self) {
    return reinterpret_cast<Edit_object*>(self)->data();
}

void edit_dealloc(PyObject* self) {
    data_of(self).~Edit_data();
    Py_TYPE(self)->tp_free(self);
}

// A getter made of f, which answers a py::object; nothing C++ leaves it.
template <class F>
PyObject* guarded(F&& f) {
    try {
        return f().release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (std::exception const& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

char const* name_of(Edit_data const& e) {
    char const* n = e.new_prop.get_prop_name().str();
    if (n == nullptr || *n == '\0')
        n = e.old_prop.get_prop_name().str();
    return n ? n : "";
}

PyObject* get_path(PyObject* self, void*) {
    return guarded([self] { return py::str(path_of(data_of(self).dc)); });
}
PyObject* get_name(PyObject* self, void*) {
    return PyUnicode_FromString(name_of(data_of(self)));
}
PyObject* get_old(PyObject* self, void*) {
    return guarded([self] { return value_of(data_of(self).old_prop); });
}
PyObject* get_new(PyObject* self, void*) {
    return guarded([self] { return value_of(data_of(self).new_prop); });
}
PyObject* get_kind(PyObject* self, void*) {
    return PyLong_FromLong(data_of(self).kind);
}
PyObject* get_point(PyObject* self, void*) {
    return PyBool_FromLong(data_of(self).point);
}
PyObject* get_conn_change(PyObject* self, void*) {
    return PyBool_FromLong(data_of(self).conn_change);
}
PyObject* get_undo(PyObject* self, void*) {
    return PyBool_FromLong(data_of(self).step == 1);
}
PyObject* get_redo(PyObject* self, void*) {
    return PyBool_FromLong(data_of(self).step == 2);
}
PyObject* get_object(PyObject* self, void*) {
    return guarded([self] {
        Edit_data& e = data_of(self);
        return object_or_none(e.holder, e.dc);
    });
}

PyObject* edit_repr(PyObject* self) {
    return guarded([self] {
        Edit_data& e = data_of(self);
        Core_sbuf was, now;
        return py::str("<chd.Edit " + path_of(e.dc) + " " + name_of(e) + ": " +
                       e.old_prop.value_text(was).str() + " -> " +
                       e.new_prop.value_text(now).str() + ">");
    });
}

PyGetSetDef edit_getset[] = {
    {"path", get_path, nullptr, "The edited object's path (\"\" for list and parameter edits).",
     nullptr},
    {"name", get_name, nullptr, "The property's name.", nullptr},
    {"old", get_old, nullptr, "The value before the edit (None when there was none).", nullptr},
    {"new", get_new, nullptr, "The value the edit installs (None for a deletion).", nullptr},
    {"kind", get_kind, nullptr, "chd.CHANGE_PROP, chd.ADD_PROP, chd.DELETE_PROP, ...", nullptr},
    {"point", get_point, nullptr, "The edit applies at this position only.", nullptr},
    {"conn_change", get_conn_change, nullptr,
     "The operation holds a connectivity-sensitive edit.", nullptr},
    {"undo", get_undo, nullptr, "The edit belongs to an undo (client.undo()).", nullptr},
    {"redo", get_redo, nullptr, "The edit belongs to a redo (client.redo()).", nullptr},
    {"object", get_object, nullptr, "The edited design object, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

py::object make_edit(Holder_ptr const& holder, Orvo_design_cursor const& dc,
                     Orvo_prop const& old_prop, Orvo_prop const& new_prop, int kind, bool point,
                     bool conn_change, int step) {
    PyObject* self = edit_type.tp_alloc(&edit_type, 0);
    if (self == nullptr)
        throw py::error_already_set();
    new (reinterpret_cast<Edit_object*>(self)->storage)
        Edit_data{holder, dc, old_prop, new_prop, kind, point, conn_change, step};
    return py::reinterpret_steal<py::object>(self);
}

void bind_edit(py::module_& m) {
    edit_type.tp_name = "chd.Edit";
    edit_type.tp_basicsize = sizeof(Edit_object);
    edit_type.tp_flags = Py_TPFLAGS_DEFAULT;
    edit_type.tp_doc =
        "One edit as a callback sees it: e.path, e.name, e.old, e.new, e.kind, e.point,\n"
        "e.conn_change, e.undo, e.redo, e.object. Values are int, float, str or None (no value). An edit\n"
        "may be kept after its callback.";
    edit_type.tp_dealloc = edit_dealloc;
    edit_type.tp_repr = edit_repr;
    edit_type.tp_getset = edit_getset;
    edit_type.tp_alloc = PyType_GenericAlloc;
    edit_type.tp_free = PyObject_Del;
    if (PyType_Ready(&edit_type) < 0)
        throw py::error_already_set();
    Py_INCREF(&edit_type);  // a static type: never freed
    Py_INCREF(&edit_type);
    m.attr("Edit") = py::handle(reinterpret_cast<PyObject*>(&edit_type));
}

}  // namespace chd_py
