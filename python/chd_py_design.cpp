// Designs from Python: loading, viewpoints, design objects and their properties, models,
// back-annotation managers, passive ids, netlist import and the store tools.
#include <fstream>
#include <sstream>

#include <pybind11/stl.h>

#include "chd_py.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/orvo/orvo_design_text.h"
#include "chd/pelk/pelk_sqlite_backend.h"

#ifdef CHD_PY_IMPORT
#include "chd/chd_import/chd_yosys_import.h"
#endif

namespace chd_py {

// Drops vpt in the body instead of leaving it to member destruction. The locals of the body go
// first, so by the time the members are destroyed scope has already put the previous store back,
// and the viewpoint's objects would detach with the wrong store current.
Vpt_holder::~Vpt_holder() {
    // The viewpoint's objects detach from the store they were made in.
    Store_scope scope(this);
    vpt = Orvo_design_viewpoint__Ref();
}

// A null cursor has no path and gives "", so object_or_none, the bindings and messages can call
// this without testing first.
std::string path_of(Orvo_design_cursor const& dc) {
    if (dc.is_null())
        return "";
    Core_sbuf buf;
    dc.pathname(buf, false);
    return buf.str();
}

// The gate for every use of the tree through an Object. The check holds only at the moment of the
// call, and the result refers to the member dc, so callers take it afresh for each operation and
// never keep it beyond the Object.
Orvo_design_cursor const& Object::live() const {
    if (!dc.is_valid())
        raise_code(CHD_PY_STALE_OBJECT, path);
    return dc;
}

// Turns a failed lookup, or the parent of the root, into None. The path is taken now, while the
// cursor can still answer, because live() and repr need it after the object has left the tree.
py::object object_or_none(Holder_ptr const& holder, Orvo_design_cursor const& dc) {
    if (dc.is_null() || !dc.is_valid())
        return py::none();
    // The Object shares ownership of holder, so the viewpoint and its store outlast whatever
    // Python keeps. In the struct holder is declared before dc, hence the cursor is destroyed
    // first.
    return py::cast(Object{holder, dc, path_of(dc)});
}

namespace {

// Common start of loading, importing and updating: a holder with a store session but no viewpoint
// yet. backend may be null, when the caller named no store file.
Holder_ptr new_holder(std::shared_ptr<Pelk_backend> backend, char const* owner) {
    auto h = std::make_shared<Vpt_holder>();
    h->backend = std::move(backend);
    // Reads h->backend, not the parameter, which the move above has emptied.
    h->store = std::make_unique<Pelk_store>(h->backend, owner);
    return h;
}

// The tests run in order, pin, then root, then net, and whatever is left is called an instance.
// Apart from "root", these are the same words that find() accepts as kind, so keep the two in
// step.
char const* kind_of(Orvo_design_cursor const& dc) {
    if (dc.is_extended())
        return "pin";
    if (dc.is_root())
        return "root";
    return dc.position_flags() == Orvo_design_link::POS_NET ? "net" : "instance";
}

// The property name of the object, annotations laid over it; false when absent.
bool read_prop(Orvo_design_cursor const& dc, std::string const& name, Orvo_prop& prop) {
    // props_of already holds the guard when it calls here; that works because the guard is
    // recursive.
    Library_guard guard;
    // prop goes into the lookup carrying just its name and comes back with the value, so anything
    // the caller had in it is lost even when the result is false.
    prop = Orvo_prop(Orvo_prop_name::get_name(name.c_str(), true));
    // A property that is found but holds no value counts as absent: obj[name] then raises
    // KeyError, get() gives its default and "in" answers False.
    return dc.get_unevaluated_prop(prop, true) && prop.has_value();
}

// Works in two passes: collect names from the object's own list and from each manager's list for
// it, then read each name through read_prop, so that props() and obj[name] agree. With DELAY=5 on
// the object and a manager laying DELAY=7 and LOAD=2 over it, names is DELAY, DELAY, LOAD and the
// dict is {DELAY: 7, LOAD: 2}.
py::dict props_of(Object const& o) {
    Library_guard guard;
    Orvo_design_cursor const& dc = o.live();
    // Holds copies of the names, so the second pass does not depend on the lists staying as they
    // were. Duplicates are harmless: the same key is written again with the same value.
    std::vector<std::string> names;
    auto add_names = [&names](Orvo_prop_list const* list) {
        // A null list simply adds no names.
        if (list == nullptr)
            return;
        for (long i = 0; i < list->count(); ++i) {
            Orvo_prop const* p = list->at(i);
            char const* n = p ? p->get_prop_name().str() : nullptr;
            // Nameless entries are skipped, as there would be no key to read or store them under.
            if (n != nullptr && *n != '\0')
                names.emplace_back(n);
        }
    };
    add_names(dc.prop_list());
    Orvo_design_viewpoint* vpt = o.holder->vpt.get();
    // The null test lets a holder without a viewpoint through; just the object's own properties
    // are then listed.
    for (long m = 0; vpt != nullptr && m < vpt->ba_mgr_count(); ++m)
        add_names(dc.locate_ba_prop_list(m));
    py::dict out;
    for (std::string const& n : names) {
        Orvo_prop prop;
        // A name that yields no value is left out of the dict, not stored as None.
        if (read_prop(dc, n, prop))
            out[py::str(n)] = value_of(prop);
    }
    return out;
}

// Tries one kind after another and answers the first valid cursor. If "/A" names both an instance
// and a net, the plain lookup gives the instance, and kind="net" is needed to reach the net. A
// path that matches nothing gives a null cursor, which object_or_none turns into None.
Orvo_design_cursor find_in(Vpt_holder const& h, std::string const& path, py::object kind) {
    Orvo_design_viewpoint* vpt = h.vpt.get();
    if (vpt == nullptr)
        raise_code(CHD_PY_CLOSED, "viewpoint");
    Library_guard guard;  // a lookup may expand the tree
    // Comes after the guard, so the current store is switched while this thread owns the library,
    // and is put back before the guard lets another thread in. Keep this order.
    Store_scope scope(&h);
    // The order of this array is the order of the search that find() documents.
    long kinds[3] = {Orvo_design_viewpoint::REF_INSTANCE, Orvo_design_viewpoint::REF_NET,
                     Orvo_design_viewpoint::REF_PIN};
    int n = 3;
    if (!kind.is_none()) {
        // Goes through str(), so any object whose text is one of the three words is accepted.
        std::string const k = py::str(kind);
        // Only slot 0 is rewritten below, and n = 1 keeps the loop from reaching the others. For
        // "pin" the array becomes {PIN, NET, PIN}, and just the first PIN is looked up.
        n = 1;
        if (k == "instance")
            kinds[0] = Orvo_design_viewpoint::REF_INSTANCE;
        else if (k == "net")
            kinds[0] = Orvo_design_viewpoint::REF_NET;
        else if (k == "pin")
            kinds[0] = Orvo_design_viewpoint::REF_PIN;
        else
            raise_code(CHD_PY_BAD_ARGUMENT, "kind", "\"instance\", \"net\" or \"pin\"");
    }
    for (int i = 0; i < n; ++i) {
        // A fresh status for each kind, so that messages left by one lookup do not count against
        // the next.
        Core_status status;
        Orvo_design_cursor dc =
            vpt->hier_ref(Core_rstr(path), status, Orvo_design_cursor::NULL_DC, kinds[i]);
        // An error ends the search at once. A plain miss has to show as an invalid cursor with no
        // error in status, or the later kinds would never be tried.
        check(status);
        if (dc.is_valid())
            return dc;
    }
    return Orvo_design_cursor();
}

// Reads the whole file in binary mode, so line ends reach the parser unchanged on every platform.
// An empty file gives "": inserting an empty buffer marks s as failed, but s.str() still answers.
std::string read_text_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        raise_code(ORVO_TEXT_FILE_ERROR, path, "cannot be opened");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The store file's backend; raises with the store's reason.
std::shared_ptr<Pelk_sqlite_backend> open_store(std::string const& file, bool create) {
    // create decides whether a missing file may be made. Callers that read or repair existing data
    // pass false, so a mistyped name is not turned into a new, empty store.
    Core_status status;
    Pelk_sqlite_options options;
    options.create = create;
    std::shared_ptr<Pelk_sqlite_backend> backend = Pelk_sqlite_backend::open(file, status, options);
    if (!backend) {
        // A null backend may come without a reason. One is added here because raise_status expects
        // a status that holds an error.
        if (!status.holds_error())
            status.push(CHD_PY_BAD_ARGUMENT, file, "not a store file");
        raise_status(status);
    }
    return backend;
}

// Two routes share this function. With text or a file the design is built, into the store file if
// one is named; with neither, a stored viewpoint is opened from store at path. library matters
// only to the first route, path only to the second.
Holder_ptr load_design(py::object text, py::object file, py::object store, py::object path,
                       std::string const& library) {
    // The second route needs both store and path; either one alone is refused here, before any
    // file is touched.
    if (text.is_none() && file.is_none() && (store.is_none() || path.is_none()))
        raise_code(CHD_PY_BAD_ARGUMENT, "load_design",
                   "give the text, a file, or a store and the viewpoint's path in it");
    if (!text.is_none() && !file.is_none())
        raise_code(CHD_PY_BAD_ARGUMENT, "load_design", "give the text or a file, not both");
    std::shared_ptr<Pelk_backend> backend;
    // Opening a stored viewpoint needs an existing file, so create is false; building from text or
    // a file may start a new one, so create is true. load_design(store="s.db",
    // path="/design/board") gives false, load_design(text, store="s.db") gives true.
    if (!store.is_none())
        backend = open_store(py::str(store), text.is_none() && file.is_none() ? false : true);
    Holder_ptr h = new_holder(backend, "chd python");
    // Makes h's store current while objects are opened or built in it. Declared after h, so if
    // something below raises, the previous store is current again before h and its store are
    // destroyed.
    Store_scope scope(h.get());
    Core_status status;
    if (text.is_none() && file.is_none()) {
        std::string const p = py::str(path);
        Pelk_do__Ref object = h->store->open(Core_rstr(p), status);
        check(status);
        // A null result covers anything at the path that is not a viewpoint, and is reported as a
        // bad argument. On this route h->models stays empty, so model() answers None for every
        // name.
        h->vpt = Pelk_ref_cast<Orvo_design_viewpoint>(object);
        if (h->vpt.null())
            raise_code(CHD_PY_BAD_ARGUMENT, p, "no viewpoint is stored at this path");
        return h;
    }
    // Exactly one of text and file is set by now. The Python objects are turned into a std::string
    // here, so the builder works on plain C++ data.
    std::string const source = text.is_none() ? read_text_file(py::str(file))
                                               : std::string(py::str(text));
    Orvo_builder_options options;
    options.library = library;
    options.store = h->store.get();
    Orvo_built_design built;
    // Two failures meet here: the load itself fails, or it succeeds on a description without a
    // viewpoint. The second may leave no error in status, so one is pushed before raising.
    if (!Orvo_builder(options).load(source, built, status) || built.viewpoint.null()) {
        if (!status.holds_error())
            status.push(ORVO_TEXT_ERROR, 0L, "the description holds no viewpoint");
        raise_status(status);
    }
    // built is a local; copying its references into the holder is what keeps the viewpoint and the
    // models after the return.
    h->vpt = built.viewpoint;
    h->models = built.models;
    return h;
}

#ifdef CHD_PY_IMPORT
// Shared by import_netlist and update_netlist so that both read their arguments alike. store is
// borrowed from a holder, and the options must not be used after that holder is gone.
Chd_import_options import_options(std::string const& top, std::string const& library,
                                  Pelk_store* store, std::string const& ba_manager,
                                  bool require_modules) {
    Chd_import_options options;
    options.top = top;
    options.library = library;
    options.store = store;
    options.ba_manager = ba_manager;
    options.require_modules = require_modules;
    return options;
}

// Fills a new holder as load_design does, but from a netlist, and also records the summary. Unlike
// load_design it has no route that opens a stored design: store only says where the result is
// written.
Holder_ptr import_netlist(py::object json, py::object file, std::string const& top,
                          std::string const& library, std::string const& ba_manager,
                          bool require_modules, py::object store) {
    // True when both are given and when neither is, so one comparison refuses both cases.
    if (json.is_none() == file.is_none())
        raise_code(CHD_PY_BAD_ARGUMENT, "import_netlist", "give the JSON text or a file");
    std::shared_ptr<Pelk_backend> backend;
    // create is true: an import may start a new store file.
    if (!store.is_none())
        backend = open_store(py::str(store), true);
    Holder_ptr h = new_holder(backend, "chd python import");
    Store_scope scope(h.get());
    Chd_import_options const options =
        import_options(top, library, h->store.get(), ba_manager, require_modules);
    Orvo_built_design built;
    Chd_import_summary summary;
    Core_status status;
    bool ok = false;
    {
        // Both arguments become std::string before the GIL is released, since py::str may not run
        // without it. The one not given becomes "" and is not used.
        std::string const text = json.is_none() ? std::string() : std::string(py::str(json));
        std::string const path = file.is_none() ? std::string() : std::string(py::str(file));
        // Must be the last declaration before the call. The closing brace takes the GIL back,
        // which raising chd.Error and filling the summary dict below both need.
        py::gil_scoped_release unlocked;  // a large netlist takes a while
        ok = json.is_none() ? Chd_yosys_import::import_file(path, options, built, summary, status)
                            : Chd_yosys_import::import_text(text, options, built, summary, status);
    }
    if (!ok || built.viewpoint.null())
        raise_status(status);
    // The holder is filled only after success, so Python never receives a half-imported viewpoint.
    h->vpt = built.viewpoint;
    h->models = built.models;
    // import_summary hands out this same dict, not a copy, so a change made from Python shows the
    // next time it is read.
    h->summary["top"] = summary.top;
    h->summary["models"] = summary.models;
    h->summary["schematics"] = summary.schematics;
    h->summary["primitives"] = summary.primitives;
    h->summary["instances"] = summary.instances;
    h->summary["hier_instances"] = summary.hier_instances;
    h->summary["nets"] = summary.nets;
    h->summary["depth"] = summary.depth;
    return h;
}

// Brings a re-synthesised netlist into the store file that holds its design, as
// chd-import --update does, in a store session of its own: the tools that have the design
// open see the writes through their watches and reload.
py::object update_netlist(py::object json, py::object file, std::string const& store,
                          std::string const& top, std::string const& library,
                          std::string const& ba_manager, bool require_modules) {
    if (json.is_none() == file.is_none())
        raise_code(CHD_PY_BAD_ARGUMENT, "update_netlist", "give the JSON text or a file");
    // store is required here, because an update works on a design that is already stored.
    if (store.empty())
        raise_code(CHD_PY_BAD_ARGUMENT, "store", "the store file that holds the design");
    // create is false, as an update cannot start from nothing. h is a local, never returned: this
    // store session ends with the function, after the GIL is back, which the holder's py::dict
    // needs when it is destroyed.
    Holder_ptr h = new_holder(open_store(store, false), "chd python update");
    Chd_import_options const options =
        import_options(top, library, h->store.get(), ba_manager, require_modules);
    Chd_import_update result;
    Chd_import_summary summary;
    Core_status status;
    bool ok = false;
    {
        std::string const text = json.is_none() ? std::string() : std::string(py::str(json));
        std::string const path = file.is_none() ? std::string() : std::string(py::str(file));
        // The order of these three lines matters. The guard is taken while the GIL is held, so
        // that it can let go of it if it has to wait; then the store is made current; then the GIL
        // is released. At the brace they unwind in reverse: GIL, store, guard.
        Library_guard guard;
        Store_scope scope(h.get());
        py::gil_scoped_release unlocked;  // a large netlist takes a while; locks may wait
        ok = json.is_none() ? Chd_yosys_import::update_file(path, options, result, summary, status)
                            : Chd_yosys_import::update_text(text, options, result, summary, status);
    }
    // Raised outside the block, where the GIL is held again and the guard is free.
    if (!ok)
        raise_status(status);
    // The values are passed by position and must follow the field order given to add_record_type
    // in bind_design.
    return record_type("NetlistUpdate")(result.changed, result.added, result.removed,
                                        result.ba_added);
}
#endif

}  // namespace

void bind_design(py::module_& m) {
    // Registered with Holder_ptr as its holder type, so Python's reference and those inside
    // Object, Model and Ba_manager share one count, and the viewpoint goes when the last of them
    // does.
    py::class_<Vpt_holder, Holder_ptr> vpt(m, "Viewpoint", R"doc(
A design viewpoint: the hierarchical view of a design that sessions share.

Made by chd.load_design or chd.import_netlist; find() answers the design objects.
A viewpoint lives as long as anything Python holds refers to it (its objects,
a session).)doc");
    vpt.def_property_readonly(
           "name",
           [](Vpt_holder const& h) {
               // name and path give "" when there is no viewpoint, while root and find() raise
               // CLOSED.
               return h.vpt.null() ? std::string() : std::string(h.vpt->name().str());
           },
           "The viewpoint's name.")
        .def_property_readonly(
            "path",
            [](Vpt_holder const& h) {
                return h.vpt.null() ? std::string() : std::string(h.vpt->do_pathname().str());
            },
            "Its path in the object store.")
        .def(
            "find",
            [](Holder_ptr const& h, std::string const& path, py::object kind) {
                return object_or_none(h, find_in(*h, path, kind));
            },
            py::arg("path"), py::arg("kind") = py::none(),
            "The object at path (\"/U1\", \"/CORE/ALU\", a net \"/N1\", a pin \"/U1/A\"), or None.\n"
            "kind (\"instance\", \"net\", \"pin\") looks for that kind only; without it an\n"
            "instance is found first, then a net, then a pin.")
        .def_property_readonly(
            "root",
            [](Holder_ptr const& h) {
                if (h->vpt.null())
                    raise_code(CHD_PY_CLOSED, "viewpoint");
                Store_scope scope(h.get());
                return object_or_none(h, h->vpt->root_design_cursor());
            },
            "The root of the design tree (the top model).")
        .def_property_readonly(
            "ba_managers",
            [](Holder_ptr const& h) {
                // Built anew on each read, so it shows the managers attached at that moment. The
                // list is empty when there is no viewpoint.
                py::list out;
                for (long i = 0; !h->vpt.null() && i < h->vpt->ba_mgr_count(); ++i)
                    out.append(Ba_manager{h, h->vpt->ba_mgr(i)});
                return out;
            },
            "The attached back-annotation managers, by index (edits go to index 0 by default).")
        .def(
            "new_ba_manager",
            [](Holder_ptr const& h, std::string const& name) {
                if (h->vpt.null())
                    raise_code(CHD_PY_CLOSED, "viewpoint");
                // The name becomes the last component of a store path, so a "/" in it would place
                // the manager somewhere else.
                if (name.empty() || name.find('/') != std::string::npos)
                    raise_code(CHD_PY_BAD_ARGUMENT, name, "a manager's name, without \"/\"");
                Store_scope scope(h.get());
                // Beside the viewpoint, where a loaded design keeps its managers.
                std::string path = h->vpt->do_pathname().str();
                // Replaces the viewpoint's own last component. For "/design/board" and the name
                // "edits", rfind gives 7, substr keeps "/design", and the result is
                // "/design/ba/edits". For "/board" the prefix is empty and the result is
                // "/ba/edits".
                path = path.substr(0, path.rfind('/')) + "/ba/" + name;
                Orvo_ba_mgr__Ref mgr(new Orvo_ba_mgr(Core_rstr(path), h->store.get()));
                // Carries h beside the reference because the manager was made in h's store. In the
                // struct holder comes before mgr, so the manager's reference is dropped before the
                // store can go.
                return Ba_manager{h, mgr};
            },
            py::arg("name"),
            "A new, empty back-annotation manager in the viewpoint's store, not attached:\n"
            "a client's connect_ba attaches it.")
        .def_property_readonly(
            "params",
            [](Vpt_holder& h) {
                py::dict out;
                // No viewpoint gives an empty dict here, not an error.
                if (h.vpt.null())
                    return out;
                Orvo_prop_list& list = h.vpt->global_params();
                for (long i = 0; i < list.count(); ++i) {
                    Orvo_prop const* p = list.at(i);
                    if (p && p->get_prop_name().str())
                        out[py::str(p->get_prop_name().str())] = value_of(*p);
                }
                return out;
            },
            "The global parameters, by name.")
        .def(
            "model",
            [](Holder_ptr const& h, std::string const& name) -> py::object {
                // Looks among the names the load or import recorded. A design opened from a store
                // by path recorded none, so the answer is None even for models that are in its
                // tree.
                auto it = h->models.find(name);
                if (it == h->models.end() || it->second.null())
                    return py::none();
                return py::cast(Model{h, it->second});
            },
            py::arg("name"), "The model the load built under name, or None.")
        .def_property_readonly(
            "import_summary", [](Vpt_holder const& h) { return h.summary; },
            "What chd.import_netlist found (top, models, instances, nets, depth...); empty\n"
            "for a design that was not imported.")
        .def("__repr__", [](Vpt_holder const& h) {
            return "<chd.Viewpoint " +
                   (h.vpt.null() ? std::string("(none)") : std::string(h.vpt->name().str())) + ">";
        });

    // Members that ask the tree go through live() and raise once the object is stale. valid,
    // viewpoint, ==, hash and repr read the fields directly, so a stale object can still be
    // tested, printed and taken out of a set.
    py::class_<Object>(m, "Object", R"doc(
A design object: an instance, a net, a pin or the root.

obj["DELAY"] reads a property (annotations laid over the object's own value;
KeyError when absent), obj.get(name, default) likewise, obj.props() every one.
An object whose place in the tree was rebuilt away raises chd.Error
(chd.STALE_OBJECT); find it again by path.)doc")
        .def_property_readonly("path", [](Object const& o) { return path_of(o.live()); },
                               "The full path name (\"/\" for the root).")
        .def_property_readonly(
            "name",
            [](Object const& o) {
                Core_sbuf buf;
                o.live().leafname(buf);
                return std::string(buf.str());
            },
            "The last component of the path (\"\" for the root).")
        .def_property_readonly("kind", [](Object const& o) { return kind_of(o.live()); },
                               "\"instance\", \"net\", \"pin\" or \"root\".")
        .def_property_readonly("valid", [](Object const& o) { return o.dc.is_valid(); },
                               "False once the object's place in the tree was rebuilt.")
        .def_property_readonly(
            "parent", [](Object const& o) { return object_or_none(o.holder, o.live().parent()); },
            "The instance above (None at the root).")
        .def_property_readonly(
            "model",
            [](Object const& o) -> py::object {
                // A place in the tree may hold no model. The test matters because the Model
                // bindings dereference their reference without checking it.
                Orvo_valid_model__Ref model = o.live().level_model();
                if (model.null())
                    return py::none();
                return py::cast(Model{o.holder, model});
            },
            "The model the tree holds here (top, bound or primitive model), or None.")
        .def_property_readonly("viewpoint", [](Object const& o) { return o.holder; })
        .def(
            "__getitem__",
            [](Object const& o, std::string const& name) {
                Orvo_prop prop;
                // KeyError, not chd.Error, for an absent property, as Python code expects of a
                // mapping. A stale object still raises chd.Error, from live().
                if (!read_prop(o.live(), name, prop))
                    throw py::key_error(name);
                return value_of(prop);
            },
            py::arg("name"))
        .def(
            "__contains__",
            [](Object const& o, std::string const& name) {
                Orvo_prop prop;
                return read_prop(o.live(), name, prop);
            },
            py::arg("name"))
        .def(
            "get",
            [](Object const& o, std::string const& name, py::object dflt) {
                Orvo_prop prop;
                // The default stands in for an absent property only; a stale object raises here
                // too.
                if (!read_prop(o.live(), name, prop))
                    return dflt;
                return value_of(prop);
            },
            py::arg("name"), py::arg("default") = py::none(),
            "The property's value, or default when the object has none.")
        .def("props", &props_of, "Every property of the object, annotations laid over, by name.")
        .def("__eq__", [](Object const& a, Object const& b) { return a.dc == b.dc; })
        .def("__hash__",
             [](Object const& o) {
                 // Python needs equal objects to hash alike, so this has to stay in line with the
                 // cursor's ==. The pin index is mixed in so that cursors on the same link with
                 // different pins can hash apart.
                 return std::hash<void const*>()(o.dc.link()) ^
                        std::hash<long>()(o.dc.pin_index());
             })
        .def("__repr__", [](Object const& o) {
            // Prints the stored path, since a stale cursor cannot be asked for one, and the word
            // "stale" in place of the kind.
            return std::string("<chd.Object ") + (o.dc.is_valid() ? kind_of(o.dc) : "stale") +
                   " " + o.path + ">";
        });

    // Whoever makes a Model must give it a non-null reference: every member here follows it
    // without a test.
    py::class_<Model>(m, "Model", "A model of the design (reload names models).")
        .def_property_readonly("name",
                               [](Model const& mo) { return std::string(mo.model->name().str()); })
        .def_property_readonly(
            "path", [](Model const& mo) { return std::string(mo.model->do_pathname().str()); })
        .def(
            "touch",
            [](Model const& mo) {
                // Guard first, then store, as in find_in. The touch goes by the model's path to
                // the store of the holder this Model came from.
                Library_guard guard;
                Store_scope scope(mo.holder.get());
                Core_status status;
                mo.holder->store->touch(mo.model->do_pathname(), status);
                check(status);
            },
            "Records a newer stored version of the model, as another tool writing it would;\n"
            "a reload of every changed model then updates it.")
        .def("__eq__", [](Model const& a, Model const& b) { return a.model == b.model; })
        .def("__repr__", [](Model const& mo) {
            return "<chd.Model " + std::string(mo.model->do_pathname().str()) + ">";
        });

    py::class_<Ba_manager>(m, "BaManager", R"doc(
A back-annotation manager: property values laid over the design from outside it.
Property edits are installed as annotations of manager 0 unless the change names
another.)doc")
        .def_property_readonly("name",
                               [](Ba_manager const& b) { return std::string(b.mgr->name().str()); })
        .def_property_readonly(
            "path", [](Ba_manager const& b) { return std::string(b.mgr->do_pathname().str()); })
        .def_property_readonly(
            "index",
            [](Ba_manager const& b) -> py::object {
                // Asked afresh each time, so the answer follows attaching and detaching. 0 is a
                // real index, which is why the test is i < 0; Python callers should likewise
                // compare with None and not rely on truth.
                long const i = b.holder->vpt.null() ? -1 : b.holder->vpt->ba_mgr_index(b.mgr);
                return i < 0 ? py::none() : py::object(py::int_(i));
            },
            "Its index in the viewpoint, or None when it is not attached.")
        .def(
            "annotations",
            [](Ba_manager const& b, std::string const& path) {
                py::dict out;
                // The cast makes the call go to the const prop_list. A null list, for a path with
                // no annotations, gives an empty dict.
                Orvo_prop_list const* list =
                    static_cast<Orvo_ba_mgr const&>(*b.mgr).prop_list(Core_rstr(path));
                for (long i = 0; list != nullptr && i < list->count(); ++i) {
                    Orvo_prop const* p = list->at(i);
                    if (p && p->get_prop_name().str())
                        out[py::str(p->get_prop_name().str())] = value_of(*p);
                }
                return out;
            },
            py::arg("path"), "The annotations of the object at path, by name.")
        .def("__eq__", [](Ba_manager const& a, Ba_manager const& b) { return a.mgr == b.mgr; })
        .def("__repr__", [](Ba_manager const& b) {
            return "<chd.BaManager " + std::string(b.mgr->do_pathname().str()) + ">";
        });

    // Everything after text is keyword-only, so a lone positional string is taken as the
    // description itself, never as a file name.
    m.def("load_design", &load_design, py::arg("text") = py::none(), py::kw_only(),
          py::arg("file") = py::none(), py::arg("store") = py::none(),
          py::arg("path") = py::none(), py::arg("library") = "/design",
          R"doc(
Loads a design and answers its viewpoint.

    chd.load_design(text)                        # a design description (docs/design_format.md)
    chd.load_design(file="board.dsn")            # the same, from a file
    chd.load_design(store="s.db", path="/design/board")  # a viewpoint saved in a store file
    chd.load_design(text, store="s.db")          # built and written into a store file

library is the path prefix of the built objects. Every load has an object-store
session of its own (a store file's, else one in memory). Errors raise chd.Error
(chd.TEXT_ERROR with the line of each mistake).)doc");

#ifdef CHD_PY_IMPORT
    // The field order here is the order in which update_netlist passes its values; change both
    // together.
    add_record_type(m, "NetlistUpdate", {"changed", "added", "removed", "ba_added"},
                    "What update_netlist did, by model name, each list sorted: changed (stored "
                    "as a new\nversion under a new uid), added, removed; ba_added: the manager "
                    "was made and attached.");
    // Exposed as plain ints, so that scripts can compare them with the codes a chd.Error carries.
    m.attr("IMPORT_UPDATE_LOCKED") = py::int_(uint32_t(CHD_IMPORT_UPDATE_LOCKED));
    m.attr("IMPORT_NO_DESIGN") = py::int_(uint32_t(CHD_IMPORT_NO_DESIGN));
    m.attr("IMPORT_BA_TAKEN") = py::int_(uint32_t(CHD_IMPORT_BA_TAKEN));
    m.attr("IMPORT_UPDATE_FAILED") = py::int_(uint32_t(CHD_IMPORT_UPDATE_FAILED));
    // store has no default and must be named by keyword. ba_manager defaults to "", so an update
    // adds no manager unless asked, whereas import_netlist makes "edits".
    m.def("update_netlist", &update_netlist, py::arg("json") = py::none(), py::kw_only(),
          py::arg("file") = py::none(), py::arg("store"), py::arg("top") = "",
          py::arg("library") = "/design", py::arg("ba_manager") = "",
          py::arg("require_modules") = false,
          R"doc(
Brings a re-synthesised netlist into the store file that holds its design (what
chd-import --update does) and answers a chd.NetlistUpdate (changed, added, removed,
ba_added). A model whose stored content differs is stored as a new version; every
other entry is left as it is. ba_manager: a manager of that name made and attached
to the stored viewpoint (chd.IMPORT_BA_TAKEN when it has one). Tools that have the
design open see the writes through vpt.watch() and take them with
session.reload_changed(). chd.Error: chd.IMPORT_NO_DESIGN (the store holds no
viewpoint of the top), chd.IMPORT_UPDATE_LOCKED (nothing written), netlist faults.)doc");
    m.def("import_netlist", &import_netlist, py::arg("json") = py::none(), py::kw_only(),
          py::arg("file") = py::none(), py::arg("top") = "", py::arg("library") = "/design",
          py::arg("ba_manager") = "edits", py::arg("require_modules") = false,
          py::arg("store") = py::none(),
          R"doc(
Imports a synthesised netlist (the JSON of Yosys's write_json) and answers its
viewpoint. top: the top module (default: the one marked top). ba_manager: the
manager made for the edits (attached as index 0; "" for none). The GIL is
released while the netlist is read. Errors raise chd.Error.)doc");
#endif

    // The store tools: what chd-store does, as data.
    m.def(
        "store_entries",
        [](std::string const& file) {
            // Each store tool opens the file for its own call with create false, and backend
            // closes its share on return, so nothing stays open between calls.
            auto backend = open_store(file, false);
            Core_status status;
            std::vector<Pelk_sqlite_entry_info> entries;
            if (!backend->list_entries(entries, status))
                raise_status(status);
            py::list out;
            for (auto const& e : entries) {
                py::dict d;
                d["path"] = e.path;
                d["type"] = e.type_name;
                d["size"] = e.size;
                // Version and uid go out as text, so the dicts hold plain Python values and need
                // no further bound types.
                d["version"] = e.version.to_string();
                d["uid"] = e.uid.to_string();
                d["sound"] = e.sound;
                d["kept"] = e.kept;
                d["kept_sound"] = e.kept_sound;
                out.append(d);
            }
            return out;
        },
        py::arg("file"), "Every stored path of a store file, with its type, size and state.");
    m.def(
        "store_locks",
        [](std::string const& file) {
            auto backend = open_store(file, false);
            Core_status status;
            std::vector<Pelk_sqlite_lock_info> all;
            // A false return raises with the store's reason; an empty list therefore means that
            // there are no locks.
            if (!backend->list_locks(all, status))
                raise_status(status);
            py::list out;
            for (auto const& l : all) {
                py::dict d;
                d["path"] = l.path;
                d["owner"] = l.owner_name;
                d["pid"] = l.pid;
                d["session"] = l.session;
                d["alive"] = l.alive;
                out.append(d);
            }
            return out;
        },
        py::arg("file"), "The locks of a store file and their owners.");
    m.def(
        "store_check",
        [](std::string const& file) {
            auto backend = open_store(file, false);
            Core_status status;
            // Gathers from two sources: what the integrity check reports, then one line for each
            // entry that is not sound. If the check finds nothing and only "/design/b" is unsound,
            // the result is ["/design/b: damaged"].
            std::vector<std::string> problems;
            // False means the check itself could not be done and raises; the problems it finds
            // come back in the vector.
            if (!backend->integrity_check(problems, status))
                raise_status(status);
            std::vector<Pelk_sqlite_entry_info> entries;
            if (!backend->list_entries(entries, status))
                raise_status(status);
            for (auto const& e : entries)
                if (!e.sound)
                    problems.push_back(e.path + ": damaged");
            return problems;
        },
        py::arg("file"), "What is damaged in a store file (an empty list: everything is sound).");
    m.def(
        "store_salvage",
        [](std::string const& file, std::string const& path) {
            auto backend = open_store(file, false);
            Core_status status;
            // Answers nothing on success; failure shows only as the chd.Error raised here.
            if (!backend->salvage(path, status))
                raise_status(status);
        },
        py::arg("file"), py::arg("path"),
        "Brings back the last sound version of a damaged entry; chd.Error when it cannot.");
}

}  // namespace chd_py
