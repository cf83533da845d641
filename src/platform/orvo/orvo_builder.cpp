// Building design objects from a checked description.

#include "chd/orvo/orvo_builder.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "chd/orvo/orvo_globals.h"
#include "chd/pelk/pelk_store.h"

// The description's value codes are the property class's own.
constexpr bool same_code(long text_code, long prop_code) {
    // Taking both codes as long lets enumerators of two different types be compared without a cast
    // at each use.
    return text_code == prop_code;
}
// make_prop hands extended type codes on unchanged, so a number that differs between the two sets
// must stop the compilation.
static_assert(same_code(ORVO_TEXT_STRING, ORVO_PROP_STRING) &&
                  same_code(ORVO_TEXT_INTEGER, ORVO_PROP_INT) &&
                  same_code(ORVO_TEXT_REAL, ORVO_PROP_REAL) &&
                  same_code(ORVO_TEXT_NULL, ORVO_PROP_NULL) &&
                  same_code(ORVO_TEXT_INTEGER7, ORVO_PROP_INT7) &&
                  same_code(ORVO_TEXT_EXT_100, ORVO_PROP_EXT_100) &&
                  same_code(ORVO_TEXT_EXT_200, ORVO_PROP_EXT_200) &&
                  same_code(ORVO_TEXT_EXT_400, ORVO_PROP_EXT_400) &&
                  same_code(ORVO_TEXT_EXT_1000, ORVO_PROP_EXT_1000) &&
                  same_code(ORVO_TEXT_EXT_2000, ORVO_PROP_EXT_2000) &&
                  same_code(ORVO_TEXT_EXT_4000, ORVO_PROP_DELETED),
              "value type codes");

namespace {

// Gives the type that fill_parts records with an interface's model entry. Keep it in step with
// new_model, which makes objects of the same four kinds. The return after the switch serves values
// outside the enumeration.
Pelk_type_rep const* type_of_kind(Orvo_text_model_kind kind) {
    switch (kind) {
        case Orvo_text_model_kind::VALID:
            return &Orvo_valid_model__Pelk_type_rep;
        case Orvo_text_model_kind::MODEL:
            return &Orvo_model__Pelk_type_rep;
        case Orvo_text_model_kind::SCHEMATIC:
            return &Orvo_schematic__Pelk_type_rep;
        case Orvo_text_model_kind::PRIMITIVE:
            return &Orvo_primitive_model__Pelk_type_rep;
    }
    return &Orvo_valid_model__Pelk_type_rep;
}

// The caller owns the new object; make_objects puts it into a Ref at once.
Orvo_valid_model* new_model(Orvo_text_model_kind kind, Core_rstr const& path) {
    switch (kind) {
        case Orvo_text_model_kind::VALID:
            return new Orvo_valid_model(path);
        case Orvo_text_model_kind::MODEL:
            return new Orvo_model(path);
        case Orvo_text_model_kind::SCHEMATIC:
            return new Orvo_schematic(path);
        case Orvo_text_model_kind::PRIMITIVE:
            return new Orvo_primitive_model(path);
    }
    return new Orvo_valid_model(path);
}

Orvo_prop make_prop(Orvo_text_prop const& p) {
    Orvo_prop_name name(p.name);
    switch (p.type_code) {
        case ORVO_TEXT_INTEGER:
            return Orvo_prop::make_int(name, p.int_value);
        case ORVO_TEXT_INTEGER7: {
            // make_int takes no type code, so this variant starts from a bare property and sets
            // value and code together.
            Orvo_prop prop(name);
            prop.set_int_value(p.int_value, ORVO_PROP_INT7);
            return prop;
        }
        case ORVO_TEXT_REAL:
            return Orvo_prop::make_real(name, p.real_value);
        case ORVO_TEXT_NULL:
            return Orvo_prop::make_null(name);
        case ORVO_TEXT_STRING:
            return Orvo_prop::make_str(name, Core_rstr(p.text));
        default:
            // Every code without a case of its own ends here and is passed on as it stands, with
            // the value taken from the text.
            return Orvo_prop::make_extended(name, Core_rstr(p.text), static_cast<int>(p.type_code));
    }
}

// The property goes in before it is marked, since set_fixed finds it in the list by name.
void put_prop(Orvo_prop_list& list, Orvo_text_prop const& p) {
    list.set_orvo_prop(make_prop(p));
    if (p.fixed)
        list.set_fixed(Orvo_prop_name(p.name), true);
}

// One build: the objects made so far and the stored entries it replaced, so that a failure can
// leave everything as it was.
class Build {
  public:
    // spend: the same description when the caller gives it away: each part of it is freed
    // once its objects are made (a large design is not held twice), null to keep it.
    Build(Orvo_builder const& builder, Orvo_design_desc const& desc, Orvo_built_design& out,
          Core_status& status, Orvo_design_desc* spend = nullptr)
        : builder_(builder), desc_(desc), out_(out), status_(status), spend_(spend) {}

    // Runs the steps in order. On failure the store entries are put back, out_ is emptied and
    // false is returned.
    bool run(bool write);

  private:
    // Returns false in every case, so a step can report an error and stop in one statement.
    bool fail(int line, std::string const& what) {
        status_.push(ORVO_TEXT_ERROR, static_cast<long>(line), what);
        return false;
    }
    bool path_free(std::string const& path, int line);
    bool make_objects();
    bool fill_model_pins();
    bool add_pins(Orvo_pin_list& list, std::vector<Orvo_text_pin> const& pins,
                  std::string const& owner);
    bool fill_schematics();
    bool fill_model_props();
    Orvo_prop_list* model_prop_owner(Orvo_valid_model& m, Orvo_text_prop const& p);
    bool fill_parts();
    bool fill_schematic(Orvo_text_model const& tm, Orvo_schematic& sch);
    bool make_viewpoint();
    bool make_ba_mgrs();
    bool write_all();
    bool write_one(Pelk_idable& object, int line);
    void restore_store();

    Orvo_builder const& builder_;
    Orvo_design_desc const& desc_;
    Orvo_built_design& out_;
    Core_status& status_;
    // Points to the same object as desc_ when set. Whatever a step frees through it is gone from
    // desc_ too, so no later step may read that part.
    Orvo_design_desc* spend_;
    // Taken once, at construction. The store to build into must therefore be current before a
    // Build is made.
    Pelk_store* store_ = Pelk_store::current();
    // What the backend held at a path before this build wrote there. entry has meaning only when
    // existed is true; otherwise undoing means removing the path.
    struct Saved {
        std::string path;
        bool existed;
        Pelk_entry entry;
    };
    std::vector<Saved> saved_;
};

// Called before each object is constructed, and also when nothing will be written, so a build
// never makes a second object at a path in use.
bool Build::path_free(std::string const& path, int line) {
    if (store_->find(Core_rstr(path)).null())
        return true;
    return fail(line, "an object of the store already lives at " + path +
                          "; build into another library or session");
}

// Makes all symbols, models and parts while they are still empty. Later steps can then resolve
// names in any order: a schematic may hold an instance of a model described after it.
bool Build::make_objects() {
    for (auto const& ts : desc_.symbols) {
        std::string path = builder_.symbol_path(ts.name);
        if (!path_free(path, ts.line))
            return false;
        out_.symbols[ts.name] = Orvo_symbol__Ref(new Orvo_symbol(Core_rstr(path)));
    }
    for (auto const& tm : desc_.models) {
        std::string path = builder_.model_path(tm.name);
        if (!path_free(path, tm.line))
            return false;
        out_.models[tm.name] = Orvo_valid_model__Ref(new_model(tm.kind, Core_rstr(path)));
    }
    for (auto const& tp : desc_.parts) {
        std::string path = builder_.part_path(tp.name);
        if (!path_free(path, tp.line))
            return false;
        out_.parts[tp.name] = Orvo_part__Ref(new Orvo_part(Core_rstr(path)));
    }
    return true;
}

// Pins of every model first: instances take their pins from their models and parts.
bool Build::fill_model_pins() {
    for (auto const& tm : desc_.models) {
        // The subscript would insert a null Ref for an unknown name. Here make_objects has filled
        // an entry for each name, so it can be dereferenced.
        if (!add_pins(out_.models[tm.name]->pins(), tm.pins, "model " + tm.name))
            return false;
    }
    return true;
}

bool Build::add_pins(Orvo_pin_list& list, std::vector<Orvo_text_pin> const& pins,
                     std::string const& owner) {
    for (auto const& pin : pins) {
        // add answers with a negative number when it does not take the pin; the build stops at the
        // first one.
        if (list.add(Core_rstr(pin.name)) < 0)
            return fail(pin.line, "pin " + pin.name + " of " + owner);
    }
    return true;
}

bool Build::fill_schematics() {
    for (auto const& tm : desc_.models) {
        if (tm.kind != Orvo_text_model_kind::SCHEMATIC)
            continue;
        // new_model makes an Orvo_schematic for this kind, so the cast gives the object its own
        // type back.
        auto* sch = dynamic_cast<Orvo_schematic*>(out_.models[tm.name].get());
        if (!sch)
            return fail(tm.line, "schematic " + tm.name);
        if (!fill_schematic(tm, *sch))
            return false;
        if (spend_) {
            // tm is an element of the vector, so its distance from the start is its index: for the
            // third model, 2. spend_ is the same description, and the index names the same model
            // there.
            Orvo_text_model& spent = spend_->models[static_cast<std::size_t>(&tm - desc_.models.data())];
            // Swapping with an empty temporary gives the memory back at once; clear would keep the
            // capacity.
            std::vector<Orvo_text_inst>().swap(spent.insts);
            std::vector<Orvo_text_net>().swap(spent.nets);
        }
    }
    return true;
}

// Finds the list a property belongs to, or null when there is no such owner. A stated owner kind
// is searched in that one place only. AUTO tries the model itself, then its pins, then instances,
// nets and instance pins.
Orvo_prop_list* Build::model_prop_owner(Orvo_valid_model& m, Orvo_text_prop const& p) {
    std::string const& owner = p.owner;
    // Null for any model that is not a schematic; instance and net owners then find nothing.
    auto* sch = dynamic_cast<Orvo_schematic*>(&m);
    switch (p.owner_kind) {
        case Orvo_text_owner_kind::AUTO:
            break;
        case Orvo_text_owner_kind::MODEL:
            return &m.prop_list();
        case Orvo_text_owner_kind::PIN: {
            long pin = m.pins().index_of(Core_rstr(owner));
            return pin < 0 ? nullptr : m.pins().prop_list(pin);
        }
        case Orvo_text_owner_kind::INSTANCE: {
            Orvo_inst__Ref in = sch ? sch->find_inst(Core_rstr(owner)) : Orvo_inst__Ref();
            return in.null() ? nullptr : &in->prop_list();
        }
        case Orvo_text_owner_kind::NET: {
            Orvo_net__Ref net = sch ? sch->find_net(Core_rstr(owner)) : Orvo_net__Ref();
            return net.null() ? nullptr : &net->prop_list();
        }
    }
    if (owner == ".")
        return &m.prop_list();
    // A pin wins over an instance or net of the same name: with a pin A and a net A, the owner "A"
    // means the pin. The net can still be reached by stating its kind.
    long pin = m.pins().index_of(Core_rstr(owner));
    if (pin >= 0)
        return m.pins().prop_list(pin);
    if (!sch)
        return nullptr;
    // The first dot separates instance and pin: "U1.A" is pin A of U1, and "U1.A.B" asks U1 for a
    // pin "A.B". An instance whose own name has a dot is found only when its kind is stated.
    size_t dot = owner.find('.');
    if (dot == std::string::npos) {
        Orvo_inst__Ref in = sch->find_inst(Core_rstr(owner));
        if (!in.null())
            return &in->prop_list();
        Orvo_net__Ref net = sch->find_net(Core_rstr(owner));
        return net.null() ? nullptr : &net->prop_list();
    }
    Orvo_inst__Ref in = sch->find_inst(Core_rstr(owner.substr(0, dot)));
    // A missing instance gives -1 here, so in is dereferenced below only when it was found.
    long i = in.null() ? -1 : in->pins().index_of(Core_rstr(owner.substr(dot + 1)));
    return i < 0 ? nullptr : in->pins().prop_list(i);
}

// Needs finished schematics, because a property may belong to an instance, a net or an instance's
// pin. An owner that is not found ends the build with the property's line.
bool Build::fill_model_props() {
    for (auto const& tm : desc_.models) {
        Orvo_valid_model& m = *out_.models[tm.name];
        for (auto const& p : tm.props) {
            Orvo_prop_list* list = model_prop_owner(m, p);
            if (!list)
                return fail(p.line, "property " + p.name + " of " + p.owner);
            put_prop(*list, p);
        }
        if (spend_)
            std::vector<Orvo_text_prop>().swap(
                spend_->models[static_cast<std::size_t>(&tm - desc_.models.data())].props);
    }
    return true;
}

bool Build::fill_schematic(Orvo_text_model const& tm, Orvo_schematic& sch) {
    for (auto const& ti : tm.insts) {
        Orvo_inst__Ref in;
        if (ti.kind == Orvo_text_inst_kind::BY_REF) {
            Orvo_part__Ref const& part = out_.parts[ti.target];
            // A null part gives index -1 instead of being dereferenced.
            long itf = part.null() ? -1 : part->interface_index(Core_rstr(ti.interface_name));
            in = sch.add_inst_by_ref(Core_rstr(ti.name), part, itf, status_);
        } else if (ti.kind == Orvo_text_inst_kind::MODEL) {
            in = sch.add_model_inst(Core_rstr(ti.name), out_.models[ti.target], status_);
        } else {
            in = sch.add_prim_inst(Core_rstr(ti.name), out_.models[ti.target], status_);
        }
        // The add call had status_ for its own message; this error adds the line and the names
        // from the description.
        if (in.null())
            return fail(ti.line, "instance " + ti.name + " of model " + tm.name);
        if (ti.check_context)
            in->set_check_context(true);
        if (!ti.internal_name.empty())
            in->set_int_name(Core_rstr(ti.internal_name));
    }
    // Nets follow the instances because each connection names an instance and one of its pins.
    for (auto const& tn : tm.nets) {
        Orvo_net__Ref net = sch.add_net(Core_rstr(tn.name), status_);
        if (net.null())
            return fail(tn.line, "net " + tn.name + " of model " + tm.name);
        for (auto const& c : tn.conns) net->connect(Core_rstr(c.inst), Core_rstr(c.pin));
    }
    return true;
}

// Parts need every part to exist first: a superseding interface may be another part's.
bool Build::fill_parts() {
    for (auto const& tp : desc_.parts) {
        Orvo_part& part = *out_.parts[tp.name];
        if (!add_pins(part.pins(), tp.pins, "part " + tp.name))
            return false;
        // The symbol is optional; without a name the part's symbol is left as it was made.
        if (!tp.symbol.empty())
            part.set_symbol(out_.symbols[tp.symbol]);
        for (auto const& ti : tp.interfaces) {
            Orvo_part_interface* itf = part.add_interface(Core_rstr(ti.name));
            if (!itf)
                return fail(ti.line, "interface " + ti.name + " of part " + tp.name);
            for (auto const& e : ti.entries) {
                // The models were all made in make_objects, so an entry may name any of them,
                // though their schematics are still unfilled at this point.
                itf->add_model_entry(out_.models[e.model], type_of_kind(e.type));
            }
        }
        for (auto const& p : tp.props) {
            // For a part, "." means the part itself and any other owner must be one of its pins.
            if (p.owner == ".") {
                put_prop(part.prop_list(), p);
                continue;
            }
            long pin = part.pins().index_of(Core_rstr(p.owner));
            if (pin < 0)
                return fail(p.line, "property " + p.name + " of " + p.owner);
            put_prop(*part.pins().prop_list(pin), p);
        }
    }
    // The second pass starts once each part has its interfaces. The find below needs no null test,
    // since the first pass added that very interface or ended the build.
    for (auto const& tp : desc_.parts) {
        Orvo_part& part = *out_.parts[tp.name];
        for (auto const& ti : tp.interfaces) {
            if (ti.superseded_by.empty())
                continue;
            part.find_interface(Core_rstr(ti.name))
                ->set_superseding(out_.parts[ti.superseded_by_part], Core_rstr(ti.superseded_by));
        }
    }
    return true;
}

bool Build::make_viewpoint() {
    // A description without a viewpoint is valid: the objects are built and out_.viewpoint stays
    // null.
    if (!desc_.has_viewpoint)
        return true;
    Orvo_text_viewpoint const& tv = desc_.viewpoint;
    std::string path = builder_.viewpoint_path(tv.name);
    if (!path_free(path, tv.line))
        return false;
    out_.viewpoint = Orvo_design_viewpoint__Ref(new Orvo_design_viewpoint(Core_rstr(path)));
    Orvo_design_viewpoint& vpt = *out_.viewpoint;
    for (auto const& p : tv.primitive_props) put_prop(vpt.primitive_list(), p);
    for (auto const& p : tv.primitive_exceptions) put_prop(vpt.primitive_exception_list(), p);
    for (auto const& p : tv.params) put_prop(vpt.global_params(), p);
    for (auto const& n : tv.conn_sensitive) vpt.add_connectivity_sensitive_prop(Core_rstr(n.name));
    vpt.set_top_model(out_.models[tv.top]);
    return true;
}

bool Build::make_ba_mgrs() {
    for (auto const& tb : desc_.ba_mgrs) {
        std::string path = builder_.ba_path(tb);
        if (!path_free(path, tb.line))
            return false;
        Orvo_ba_mgr__Ref mgr(new Orvo_ba_mgr(Core_rstr(path)));
        // Added in the order of the description and without gaps, so that write_all can pair
        // object and description by index.
        out_.ba_mgrs.push_back(mgr);
        for (auto const& a : tb.annots) {
            // set_prop refuses an empty path and a null property name, and either ends the build.
            if (!mgr->set_prop(Core_rstr(a.owner), make_prop(a), a.fixed)) {
                return fail(a.line, "annotation " + a.name + " of " + a.owner);
            }
        }
        // A manager that is not attached still stays in out_ and is written with the others.
        if (!tb.attached || out_.viewpoint.null())
            continue;
        // The outcome is read from status_, so this step relies on status_ holding no error before
        // the call.
        out_.viewpoint->add_ba(mgr, status_, -1, Orvo_design_viewpoint::BA_WRITE);
        if (status_.holds_error()) {
            return fail(tb.line, "attaching back-annotation manager " + tb.name);
        }
    }
    return true;
}

bool Build::write_one(Pelk_idable& object, int line) {
    std::string path = object.do_pathname().to_string();
    Saved saved{path, false, Pelk_entry()};
    saved.existed = store_->backend().get(path, saved.entry);
    // Recorded before the write is tried, so that a write that fails halfway is undone as well.
    saved_.push_back(std::move(saved));
    object.write(status_);
    if (!status_.holds_error())
        return true;
    return fail(line, "writing " + path);
}

// The viewpoint is written last, after the models and managers it refers to, so its entry is never
// stored ahead of theirs.
bool Build::write_all() {
    for (auto const& ts : desc_.symbols) {
        if (!write_one(*out_.symbols[ts.name], ts.line))
            return false;
    }
    for (auto const& tm : desc_.models) {
        if (!write_one(*out_.models[tm.name], tm.line))
            return false;
    }
    for (auto const& tp : desc_.parts) {
        if (!write_one(*out_.parts[tp.name], tp.line))
            return false;
    }
    for (size_t i = 0; i < desc_.ba_mgrs.size(); ++i) {
        if (!write_one(*out_.ba_mgrs[i], desc_.ba_mgrs[i].line))
            return false;
    }
    if (out_.viewpoint.null())
        return true;
    return write_one(*out_.viewpoint, desc_.viewpoint.line);
}

void Build::restore_store() {
    // Goes backwards so that the oldest record wins: if a path was saved twice, the entry from
    // before the first write is put back last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->existed) {
            store_->backend().put(it->path, it->entry);
        } else {
            // The path was not in the backend before the build, so undoing means removing it.
            store_->backend().remove(it->path);
        }
    }
    saved_.clear();
}

bool Build::run(bool write) {
    // The chain stops at the first failing step, and the order matters. Pins come before the
    // instances that take them, parts before the instances that look up an interface, schematics
    // before properties on instances and nets, and the viewpoint before the managers attached to
    // it. Writing waits until everything is built.
    bool ok = make_objects() && fill_model_pins() && fill_parts() && fill_schematics() &&
              fill_model_props() && make_viewpoint() && make_ba_mgrs() && (!write || write_all());
    if (!ok) {
        // Does nothing when no write was reached, because saved_ is still empty then.
        restore_store();
        out_.clear();
        return false;
    }
    if (desc_.has_viewpoint) {
        // These names go to a setting outside the built design that restore_store does not cover,
        // so they are added only once nothing can fail any more.
        for (auto const& n : desc_.viewpoint.sld) Orvo::add_sld_prop(Core_rstr(n.name));
    }
    return true;
}

void push_errors(std::vector<Orvo_text_error> const& errors, Core_status& status) {
    for (auto const& e : errors) status.push(ORVO_TEXT_ERROR, static_cast<long>(e.line), e.message);
}

// Reads a whole file; descriptions are small, so a very large file is refused.
bool read_file(std::string const& path, std::string& text, Core_status& status) {
    // 64u << 20 is 67108864 bytes. A file of exactly that size is accepted, one byte more is
    // refused.
    std::size_t const limit = 64u << 20;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        status.push(ORVO_TEXT_FILE_ERROR, path, "cannot be opened");
        return false;
    }
    std::ostringstream buf;
    char chunk[4096];
    std::size_t total = 0;
    // The last chunk is usually short: read then fails but gcount is above zero. A file of 5000
    // bytes comes as 4096 and 904, and the next round gets 0 and ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        total += static_cast<std::size_t>(in.gcount());
        if (total > limit) {
            status.push(ORVO_TEXT_FILE_ERROR, path, "is larger than 64 MiB");
            return false;
        }
        buf.write(chunk, in.gcount());
    }
    // The end of the file sets the eof and fail flags, so only bad tells a real read error. text
    // is assigned after this test and keeps its old value on failure.
    if (in.bad()) {
        status.push(ORVO_TEXT_FILE_ERROR, path, "cannot be read");
        return false;
    }
    text = buf.str();
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Orvo_valid_model__Ref Orvo_built_design::model(std::string const& name) const {
    auto it = models.find(name);
    return it == models.end() ? Orvo_valid_model__Ref() : it->second;
}

Orvo_part__Ref Orvo_built_design::part(std::string const& name) const {
    auto it = parts.find(name);
    return it == parts.end() ? Orvo_part__Ref() : it->second;
}

// Compares with the manager's own name. If two managers carry the same one, the first in the order
// of the description is returned.
Orvo_ba_mgr__Ref Orvo_built_design::ba_mgr(std::string const& name) const {
    for (auto const& m : ba_mgrs) {
        if (m->name().to_string() == name)
            return m;
    }
    return Orvo_ba_mgr__Ref();
}

void Orvo_built_design::clear() {
    // The viewpoint goes first: it holds the tree that holds the rest.
    viewpoint.reset();
    ba_mgrs.clear();
    models.clear();
    parts.clear();
    symbols.clear();
}

Orvo_builder::Orvo_builder(Orvo_builder_options options) : options_(std::move(options)) {}

// With library "lib" and name "inv" this gives "lib/models/inv". Parts and symbols have
// directories of their own, so all three may be called "inv".
std::string Orvo_builder::model_path(std::string const& name) const {
    return options_.library + "/models/" + name;
}

std::string Orvo_builder::part_path(std::string const& name) const {
    return options_.library + "/parts/" + name;
}

std::string Orvo_builder::symbol_path(std::string const& name) const {
    return options_.library + "/symbols/" + name;
}

// Placed directly under the library, beside the directories for models, parts and symbols.
std::string Orvo_builder::viewpoint_path(std::string const& name) const {
    return options_.library + "/" + name;
}

std::string Orvo_builder::ba_path(Orvo_text_ba_mgr const& mgr) const {
    // Without a file the manager lands in the library: "lib/ba/m1" for library "lib". With file
    // "x/ann/" the path is "x/ann/m1"; one trailing slash is dropped so that it is not doubled.
    std::string location = mgr.file.empty() ? options_.library + "/ba" : mgr.file;
    if (!location.empty() && location.back() == '/')
        location.pop_back();
    return location + "/" + mgr.name;
}

// Leaves the description whole, so the caller can build from it again.
bool Orvo_builder::build(Orvo_design_desc const& desc, Orvo_built_design& out,
                         Core_status& status) {
    return build_from(desc, nullptr, out, status);
}

bool Orvo_builder::build(Orvo_design_desc&& desc, Orvo_built_design& out, Core_status& status) {
    // desc is passed twice, once to read from and once to free from. Its parts are released while
    // the build goes on.
    bool ok = build_from(desc, &desc, out, status);
    // A build that stops early has freed only some of the parts; this leaves the caller an empty
    // description in either case.
    desc = Orvo_design_desc();
    return ok;
}

bool Orvo_builder::build_from(Orvo_design_desc const& desc, Orvo_design_desc* spend,
                              Orvo_built_design& out, Core_status& status) {
    // An earlier design in out is dropped even if the new build then fails.
    out.clear();
    Pelk_store* previous = nullptr;
    // Must come before Build is constructed, since Build picks up the current store there. Without
    // a store in the options the current one is used and nothing needs to be put back.
    if (options_.store)
        previous = Pelk_store::set_current(options_.store);
    bool ok = Build(*this, desc, out, status, spend).run(options_.write);
    if (options_.store)
        Pelk_store::set_current(previous);
    return ok;
}

bool Orvo_builder::load(std::string const& text, Orvo_built_design& out, Core_status& status) {
    out.clear();
    Orvo_design_desc desc;
    std::vector<Orvo_text_error> errors;
    // All errors the parser collected are passed on, and nothing is built from a text that has
    // any.
    if (!Orvo_design_text::parse(text, desc, errors)) {
        push_errors(errors, status);
        return false;
    }
    return build(desc, out, status);
}

bool Orvo_builder::load_file(std::string const& path, Orvo_built_design& out, Core_status& status) {
    // Done before reading, so that a file that cannot be read does not leave an earlier design in
    // out.
    out.clear();
    std::string text;
    if (!read_file(path, text, status))
        return false;
    return load(text, out, status);
}

Orvo_design_viewpoint__Ref Orvo_design_text::load(std::string const& text, Core_status& status) {
    Orvo_design_desc desc;
    std::vector<Orvo_text_error> errors;
    bool ok = parse(text, desc, errors);
    if (ok && !desc.has_viewpoint) {
        errors.push_back({0, "the description has no viewpoint"});
        ok = false;
    }
    if (!ok) {
        push_errors(errors, status);
        return Orvo_design_viewpoint__Ref();
    }
    Orvo_built_design built;
    // A builder with default options, so the default library and store settings apply.
    if (!Orvo_builder().build(desc, built, status))
        return Orvo_design_viewpoint__Ref();
    // built ends here. Objects that neither the viewpoint nor anyone else refers to are let go
    // with it.
    return built.viewpoint;
}

Orvo_design_viewpoint__Ref Orvo_design_text::load_file(std::string const& path,
                                                       Core_status& status) {
    std::string text;
    // read_file has already pushed the reason, so the null Ref needs no further error.
    if (!read_file(path, text, status))
        return Orvo_design_viewpoint__Ref();
    return load(text, status);
}
