// Models, parts, symbols, design objects and the layer's type records.
#include "chd/orvo/orvo_model.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "chd/orvo/orvo_globals.h"

namespace {

// Matches the factory slot of the type records below, which take its address. A type can use it
// only if it has a constructor taking a path and a store. The new object goes to the caller with
// no other owner.
template <class T>
Pelk_do* make_object(Core_rstr const& path, Pelk_store* store) {
    return new T(path, store);
}

// Version of the content layout written by this file.
long const CONTENT_VERSION = 1;
// Opens the kept generated names after a schematic's nets.
long const KEPT_NAMES_MARK = 0x4B455054;  // "KEPT"

// These numbers are written into stored schematics as the first field of every instance record and
// compared again in read_inst. Renumbering them would make existing contents open as the wrong
// kind; a new kind needs a fresh value and a branch in both write_content and read_inst.
enum InstKind : long { INST_BY_REF = 1, INST_MODEL = 2, INST_PRIM = 3 };

// Design objects are built with a null store, and other objects may be too, so the current store
// stands in whenever an object carries none.
Pelk_store* store_of(Pelk_do const* object) {
    return object->store() ? object->store() : Pelk_store::current();
}

// Opens the object stored at path in the store of owner; "" gives the null reference.
Pelk_do__Ref open_path(Pelk_do const* owner, std::string const& path, Core_status& status) {
    // An empty path yields null without pushing anything to status. Callers that accept "no
    // object" therefore have to test the path itself to tell this case from a failed open.
    if (path.empty())
        return Pelk_do__Ref();
    return store_of(owner)->open(Core_rstr(path), status);
}

std::string path_of(Pelk_do const* object) {
    return object ? object->do_pathname().to_string() : std::string();
}

// On failure out keeps its old value, as it is assigned only after the stream has been checked.
bool read_text(Core_btagstream& in, std::string& out) {
    Core_sstr s;
    in >> s;
    if (!in)
        return false;
    out = s.str();
    return true;
}

void push_bad_content(Core_status& status, Pelk_do const* object) {
    status.push(ORVO_BAD_CONTENT, object->do_pathname());
}

}  // namespace

// The quoted names are part of the stored format: a part writes the type name of each model entry
// and looks it up again through the type manager when read. Changing one would cut existing
// contents off from their type. The parent pointers matter as well, since is_derived_from on
// Orvo_model is what separates models with a hierarchy from primitive ones.
Pelk_type_rep const Orvo_valid_model__Pelk_type_rep("orvo_valid_model", &Pelk_idable__Pelk_type_rep,
                                                    &make_object<Orvo_valid_model>);
Pelk_type_rep const Orvo_model__Pelk_type_rep("orvo_model", &Orvo_valid_model__Pelk_type_rep,
                                              &make_object<Orvo_model>);
Pelk_type_rep const Orvo_schematic__Pelk_type_rep("orvo_schematic", &Orvo_model__Pelk_type_rep,
                                                  &make_object<Orvo_schematic>);
// The parent is Orvo_valid_model and not Orvo_model, so a primitive model fails the
// is_derived_from test in the binding methods and is not descended into.
Pelk_type_rep const Orvo_primitive_model__Pelk_type_rep("orvo_primitive_model",
                                                        &Orvo_valid_model__Pelk_type_rep,
                                                        &make_object<Orvo_primitive_model>);
Pelk_type_rep const Orvo_part__Pelk_type_rep("orvo_part", &Pelk_idable__Pelk_type_rep,
                                             &make_object<Orvo_part>);
Pelk_type_rep const Orvo_symbol__Pelk_type_rep("qel_symbol", &Pelk_idable__Pelk_type_rep,
                                               &make_object<Orvo_symbol>);
// This record and those of the instances and nets have no factory, because such objects are made
// from a name inside a schematic and not from a path and a store.
Pelk_type_rep const Orvo_design_object__Pelk_type_rep("orvo_design_object",
                                                      &Pelk_do__Pelk_type_rep);
Pelk_type_rep const Orvo_inst__Pelk_type_rep("orvo_inst", &Orvo_design_object__Pelk_type_rep);
Pelk_type_rep const Orvo_inst_by_ref__Pelk_type_rep("orvo_inst_by_ref", &Orvo_inst__Pelk_type_rep);
Pelk_type_rep const Orvo_model_inst__Pelk_type_rep("orvo_model_inst", &Orvo_inst__Pelk_type_rep);
Pelk_type_rep const Orvo_prim_inst__Pelk_type_rep("orvo_prim_inst", &Orvo_inst__Pelk_type_rep);
Pelk_type_rep const Orvo_net__Pelk_type_rep("orvo_net", &Orvo_design_object__Pelk_type_rep);
Pelk_type_rep const Orvo_none__Pelk_type_rep("orvo_none", nullptr);

// Ids start at 1, which leaves 0 free as the answer of Orvo_pin_list::dwid for a bad index. They
// are not written to contents: pins and objects that are read back get new ones, so an id must not
// be kept beyond the run.
long orvo_next_dwid() {
    static long next = 0;
    return ++next;
}

// --- pin lists ---------------------------------------------------------------

bool Orvo_pin_list::get_name(Core_sbuf& buf, long i) const {
    // Cleared before the range check, so a failed call leaves an empty buffer and not the name
    // from an earlier call.
    buf.clear();
    if (i < 0 || i >= count())
        return false;
    buf.assign(Core_rstr(pins_[static_cast<std::size_t>(i)].name));
    return true;
}

// An empty answer can only mean a bad index, because both add and read refuse empty pin names.
Core_rstr Orvo_pin_list::name(long i) const {
    if (i < 0 || i >= count())
        return Core_rstr("");
    return Core_rstr(pins_[static_cast<std::size_t>(i)].name);
}

// Which lookup runs depends on the size alone: up to SMALL pins the index is not kept and must not
// be consulted, above it the index has to match pins_ exactly. Code that changes names or
// positions in pins_ therefore has to call reindex or extend the index itself, as add does.
long Orvo_pin_list::index_of(Core_rstr const& name) const {
    if (pins_.size() <= SMALL) {
        // A few pins (most instances): a scan costs less than an index.
        for (std::size_t i = 0; i < pins_.size(); ++i) {
            std::string const& n = pins_[i].name;
            if (n.size() == name.length() && n.compare(0, n.size(), name.str(), name.length()) == 0)
                return static_cast<long>(i);
        }
        return -1;
    }
    auto it = index_.find(name.to_string());
    return it == index_.end() ? -1 : it->second;
}

namespace {

// A name a path can hold as one component.
bool path_name(std::string const& name) {
    return !name.empty() && name.find('/') == std::string::npos;
}

}  // namespace

// Returns the position of the new pin, or -1 when the name is empty, contains a slash or is
// already in the list. The edit is noted before these checks, so a refused name counts as an edit
// too.
long Orvo_pin_list::add(Core_rstr const& name) {
    Orvo::note_design_edit();
    std::string text = name.to_string();
    if (!path_name(text) || index_of(name) >= 0)
        return -1;
    Pin pin;
    pin.name = text;
    pin.dwid = orvo_next_dwid();
    pins_.push_back(std::move(pin));
    // Crossing the limit indexes everything added so far; later pins add just themselves. With a
    // SMALL of 8, the ninth pin builds an index of nine names, and the tenth adds one entry with
    // position 9.
    if (pins_.size() == SMALL + 1)
        reindex();
    else if (pins_.size() > SMALL)
        index_.emplace(std::move(text), count() - 1);
    return count() - 1;
}

// Shrinking back to SMALL pins or fewer leaves the index empty, which is right because index_of
// then scans the list.
void Orvo_pin_list::reindex() {
    index_.clear();
    if (pins_.size() <= SMALL)
        return;
    for (std::size_t i = 0; i < pins_.size(); ++i)
        index_.emplace(pins_[i].name, static_cast<long>(i));
}

// The pointer leads into the pin vector. Adding a pin, taking over other names or reading a
// content can move or drop the element, so fetch it again after such a call.
Orvo_prop_list* Orvo_pin_list::prop_list(long i) {
    if (i < 0 || i >= count())
        return nullptr;
    return &pins_[static_cast<std::size_t>(i)].props;
}

Orvo_prop_list const* Orvo_pin_list::prop_list(long i) const {
    if (i < 0 || i >= count())
        return nullptr;
    return &pins_[static_cast<std::size_t>(i)].props;
}

long Orvo_pin_list::dwid(long i) const {
    if (i < 0 || i >= count())
        return 0;
    return pins_[static_cast<std::size_t>(i)].dwid;
}

// Makes the list match other in names and order while pins known by name keep their properties and
// id. For example, a list A, B, C taking the names C, D, A becomes C, D, A: C and A are moved over
// intact, D starts with a new id and no properties, and B is dropped together with its properties.
void Orvo_pin_list::take_names_of(Orvo_pin_list const& other) {
    Orvo::note_design_edit();
    std::vector<Pin> next;
    next.reserve(other.pins_.size());
    for (Pin const& want : other.pins_) {
        long old = index_of(Core_rstr(want.name));
        if (old >= 0) {
            next.push_back(std::move(pins_[static_cast<std::size_t>(old)]));
            continue;
        }
        Pin pin;
        pin.name = want.name;
        pin.dwid = orvo_next_dwid();
        next.push_back(std::move(pin));
    }
    pins_ = std::move(next);
    // Positions have changed even for the pins that were kept, so an index from before would point
    // at the wrong elements.
    reindex();
}

void Orvo_pin_list::write(Core_btagstream& out) const {
    out << count();
    for (Pin const& pin : pins_) {
        out << Core_rstr(pin.name);
        pin.props.write(out);
    }
}

// Fills a separate list and assigns it at the end, so damaged input leaves the present pins as
// they were. A bad or repeated name pushes its own code; a short stream or a negative count just
// answers false, and the caller adds the general code.
bool Orvo_pin_list::read(Core_btagstream& in, Core_status& status) {
    Orvo::note_design_edit();
    long n = 0;
    in >> n;
    if (!in || n < 0)
        return false;
    Orvo_pin_list next;
    for (long i = 0; i < n; ++i) {
        Pin pin;
        if (!read_text(in, pin.name))
            return false;
        if (!path_name(pin.name)) {
            status.push(ORVO_BAD_NAME, pin.name);
            return false;
        }
        if (next.index_of(Core_rstr(pin.name)) >= 0) {
            status.push(ORVO_DUPLICATE_NAME, pin.name);
            return false;
        }
        if (!pin.props.read(in, status))
            return false;
        std::string const name = pin.name;
        // The two checks above are the ones add makes, so it cannot answer -1 here and the
        // position is valid for the next line.
        long const at = next.add(Core_rstr(name));
        next.pins_[static_cast<std::size_t>(at)].props = std::move(pin.props);
    }
    *this = std::move(next);
    return true;
}

// --- design objects ------------------------------------------------------------

Orvo_design_object::Orvo_design_object(Core_rstr const& name)
    : Pelk_do(Core_rstr(""), nullptr), name_(name.to_string()), dwid_(orvo_next_dwid()) {}

// The pins are taken from the part at once, so a new instance has its full pin list before any
// properties are set on it. Later changes to the part's pins reach the instance only through
// another sync_pins.
Orvo_inst_by_ref::Orvo_inst_by_ref(Core_rstr const& name, Orvo_part__Ref const& part,
                                   long interface_index)
    : Orvo_inst(name), part_(part), interface_index_(interface_index) {
    sync_pins();
}

// The instance keeps a position and not a pointer, because a part deletes and rebuilds its
// interface objects when it reads its content. The position is looked up on each call and gives
// null if the part has no such interface.
Orvo_part_interface const* Orvo_inst_by_ref::part_interface() const {
    if (part_.null())
        return nullptr;
    return part_->interface_at(interface_index_);
}

// Follows the superseding chain first, then takes the first entry that has a model and whose
// recorded type derives from Orvo_model. With the entries null, primitive model, schematic, the
// first two are passed over and the schematic is bound. If no entry qualifies, or the chain cannot
// be resolved, the result is a leaf without a model.
Orvo_inst::Binding Orvo_inst_by_ref::binding() const {
    Binding b;
    b.leaf = true;
    Orvo_part_interface const* iface = part_interface();
    Orvo_part_interface const* in_force = iface ? iface->superseding_interface() : nullptr;
    if (!in_force)
        return b;
    for (long j = 0; j < in_force->model_entry_count(); ++j) {
        Orvo_model_entry const& e = in_force->model_entry(j);
        // The test uses the type recorded in the entry, which add_model_entry lets a caller
        // choose, and not the type of the model object itself.
        if (e.model().null() || !e.type()->is_derived_from(Orvo_model__Pelk_type_rep))
            continue;
        b.model = e.model();
        b.hierarchical = true;
        b.leaf = false;
        return b;
    }
    return b;
}

// With no part the pins stay as they are. Otherwise a pin that the part no longer has is dropped
// along with the properties set on it in this instance.
void Orvo_inst_by_ref::sync_pins() {
    if (!part_.null())
        pins_.take_names_of(part_->pins());
}

Orvo_model_inst::Orvo_model_inst(Core_rstr const& name, Orvo_valid_model__Ref const& model)
    : Orvo_inst(name), model_(model) {
    sync_pins();
}

// A model that is valid but does not derive from Orvo_model is still returned in the binding, only
// without the hierarchical mark, so callers have to check that mark before looking inside it.
Orvo_inst::Binding Orvo_model_inst::binding() const {
    Binding b;
    b.model = model_;
    b.hierarchical = !model_.null() && model_->type()->is_derived_from(Orvo_model__Pelk_type_rep);
    return b;
}

void Orvo_model_inst::sync_pins() {
    if (!model_.null())
        pins_.take_names_of(model_->pins());
}

Orvo_prim_inst::Orvo_prim_inst(Core_rstr const& name, Orvo_valid_model__Ref const& model)
    : Orvo_inst(name), model_(model) {
    sync_pins();
}

// Hierarchical is left unset whatever the type of the model, so a primitive instance is not
// descended into even if it refers to a schematic.
Orvo_inst::Binding Orvo_prim_inst::binding() const {
    Binding b;
    b.model = model_;
    return b;
}

void Orvo_prim_inst::sync_pins() {
    if (!model_.null())
        pins_.take_names_of(model_->pins());
}

// A connection is a pair of names and nothing is looked up, so it may be made before the instance
// exists. The same pair given twice is recorded twice.
void Orvo_net::connect(Core_rstr const& inst, Core_rstr const& pin) {
    conns_.push_back(Conn{inst.to_string(), pin.to_string()});
}

// --- models -----------------------------------------------------------------------

bool Orvo_valid_model::keeps_name(Core_uuid const& from, Core_rstr const& name) const {
    // The first block whose origin matches decides the answer. The binary search needs names in
    // ascending order, which read_kept_names enforces for stored contents; code that fills kept_
    // in another way has to sort them as well.
    for (Kept_names const& k : kept_) {
        if (k.from != from)
            continue;
        std::string const n = name.to_string();
        return std::binary_search(k.names.begin(), k.names.end(), n);
    }
    return false;
}

// A schematic writes these fields first and then appends its own, so their order is shared by both
// formats and has to match read_content step by step.
void Orvo_valid_model::write_content(Core_btagstream& out) const {
    out << CONTENT_VERSION;
    pins_.write(out);
    props_.write(out);
}

bool Orvo_valid_model::read_content(Core_btagstream& in, Core_status& status) {
    Orvo::note_design_edit();
    long version = 0;
    in >> version;
    Orvo_pin_list pins;
    Orvo_prop_list props;
    // The conditions run from left to right and stop at the first failure, which matters because
    // each read consumes the stream. An unknown version is refused before anything else is taken
    // from it.
    if (!in || version != CONTENT_VERSION || !pins.read(in, status) || !props.read(in, status)) {
        push_bad_content(status, this);
        return false;
    }
    pins_ = std::move(pins);
    props_ = std::move(props);
    return true;
}

// Instances and nets share one name index, so the cast does the sorting: asking for an instance by
// the name of a net gives null, as an unknown name does.
Orvo_inst__Ref Orvo_schematic::find_inst(Core_rstr const& name) const {
    auto it = names_.find(name.to_string());
    return Orvo_inst__Ref(it == names_.end() ? nullptr : dynamic_cast<Orvo_inst*>(it->second));
}

Orvo_net__Ref Orvo_schematic::find_net(Core_rstr const& name) const {
    auto it = names_.find(name.to_string());
    return Orvo_net__Ref(it == names_.end() ? nullptr : dynamic_cast<Orvo_net*>(it->second));
}

// An empty name counts as taken, which lets the add methods refuse it without a separate test.
bool Orvo_schematic::name_taken(Core_rstr const& name) const {
    return name.empty() || names_.count(name.to_string()) != 0;
}

namespace {

// The checks a new instance or net passes: a free name and, for an instance, the object it
// uses; false with the code pushed.
bool may_add(bool name_taken, Core_rstr const& name, bool has_target, Core_status& status) {
    // Checked first, so an empty name is reported as a duplicate and not as a bad name, since
    // name_taken is true for it. A free name with a slash, such as a/b, gets ORVO_BAD_NAME.
    if (name_taken) {
        status.push(ORVO_DUPLICATE_NAME, name);
        return false;
    }
    if (!path_name(name.to_string())) {
        status.push(ORVO_BAD_NAME, name);
        return false;
    }
    if (!has_target) {
        status.push(ORVO_NULL_MODEL, "");
        return false;
    }
    return true;
}

// Takes a new object into the schematic's list and name index; answers the reference to it.
template <class T, class Base>
Pelk_ref<T> keep(std::vector<Pelk_ref<Base>>& list,
                 std::unordered_map<std::string, Orvo_design_object*>& names, T* object) {
    // The list holds the counted reference that keeps the object alive, while the name index holds
    // a bare pointer. An object leaving the list must therefore leave the index too, or lookups
    // would reach a deleted object.
    Pelk_ref<T> ref(object);
    list.push_back(ref);
    names.emplace(object->obj_name().to_string(), object);
    return ref;
}

}  // namespace

Orvo_inst_by_ref__Ref Orvo_schematic::add_inst_by_ref(Core_rstr const& name,
                                                      Orvo_part__Ref const& part,
                                                      long interface_index, Core_status& status) {
    Orvo::note_design_edit();
    if (!may_add(name_taken(name), name, !part.null(), status))
        return Orvo_inst_by_ref__Ref();
    // Checked before the instance is made, so an instance added here starts with an interface that
    // exists. An index equal to the interface count is already out of range.
    if (!part->interface_at(interface_index)) {
        status.push(ORVO_BAD_ARGUMENT, "interface index");
        return Orvo_inst_by_ref__Ref();
    }
    return keep(insts_, names_, new Orvo_inst_by_ref(name, part, interface_index));
}

Orvo_model_inst__Ref Orvo_schematic::add_model_inst(Core_rstr const& name,
                                                    Orvo_valid_model__Ref const& model,
                                                    Core_status& status) {
    Orvo::note_design_edit();
    if (!may_add(name_taken(name), name, !model.null(), status))
        return Orvo_model_inst__Ref();
    return keep(insts_, names_, new Orvo_model_inst(name, model));
}

Orvo_prim_inst__Ref Orvo_schematic::add_prim_inst(Core_rstr const& name,
                                                  Orvo_valid_model__Ref const& model,
                                                  Core_status& status) {
    Orvo::note_design_edit();
    if (!may_add(name_taken(name), name, !model.null(), status))
        return Orvo_prim_inst__Ref();
    return keep(insts_, names_, new Orvo_prim_inst(name, model));
}

Orvo_net__Ref Orvo_schematic::add_net(Core_rstr const& name, Core_status& status) {
    Orvo::note_design_edit();
    if (!may_add(name_taken(name), name, true, status))
        return Orvo_net__Ref();
    return keep(nets_, names_, new Orvo_net(name));
}

// Searches the instances, then the nets; as a name is held once across both, the first match is
// the only one. Connections in nets refer to instances by name and are not touched, so removing an
// instance leaves the connections that mention it in place.
bool Orvo_schematic::remove_object(Core_rstr const& name) {
    Orvo::note_design_edit();
    std::string n = name.to_string();
    for (auto it = insts_.begin(); it != insts_.end(); ++it) {
        if ((*it)->obj_name().to_string() != n)
            continue;
        names_.erase(n);
        insts_.erase(it);
        return true;
    }
    for (auto it = nets_.begin(); it != nets_.end(); ++it) {
        if ((*it)->obj_name().to_string() != n)
            continue;
        names_.erase(n);
        nets_.erase(it);
        return true;
    }
    return false;
}

namespace {

// The internal name is written as empty when it equals the object name. The readers call
// set_int_name only for a non-empty text, so such an object comes back with its default.
void write_object_common(Core_btagstream& out, Orvo_design_object const& o) {
    out << o.obj_name();
    out << (o.int_name().to_string() == o.obj_name().to_string() ? Core_rstr("") : o.int_name());
    o.prop_list().write(out);
}

}  // namespace

void Orvo_schematic::write_content(Core_btagstream& out) const {
    Orvo_valid_model::write_content(out);
    out << static_cast<long>(insts_.size());
    for (Orvo_inst__Ref const& i : insts_) {
        Orvo_inst const* inst = i.get();
        if (auto const* r = dynamic_cast<Orvo_inst_by_ref const*>(inst)) {
            out << static_cast<long>(INST_BY_REF) << Core_rstr(path_of(r->part().get()))
                << r->interface_index();
        } else if (auto const* m = dynamic_cast<Orvo_model_inst const*>(inst)) {
            out << static_cast<long>(INST_MODEL) << Core_rstr(path_of(m->model().get())) << 0L;
        } else {
            // The cast is unchecked: whatever is neither of the two kinds tested above is taken to
            // be a primitive instance. A new instance class needs its own branch before this one.
            auto const* p = static_cast<Orvo_prim_inst const*>(inst);
            // The zero fills the place of the interface index, so that all three kinds have the
            // same fields and read_inst can read a record before it looks at the kind.
            out << static_cast<long>(INST_PRIM) << Core_rstr(path_of(p->model().get())) << 0L;
        }
        write_object_common(out, *inst);
        out << static_cast<long>(inst->check_context() ? 1 : 0);
        inst->pins().write(out);
    }
    out << static_cast<long>(nets_.size());
    for (Orvo_net__Ref const& n : nets_) {
        write_object_common(out, *n);
        out << static_cast<long>(n->conns().size());
        for (Orvo_net::Conn const& c : n->conns()) out << Core_rstr(c.inst) << Core_rstr(c.pin);
    }
    // Only when there is something to keep, so that a content without any reads as ever (and
    // an older reader, which stops after the nets, still reads it).
    if (kept_.empty())
        return;
    out << KEPT_NAMES_MARK << static_cast<long>(kept_.size());
    for (Kept_names const& k : kept_) {
        out << k.from << static_cast<long>(k.names.size());
        for (std::string const& n : k.names) out << Core_rstr(n);
    }
}

namespace {

// Reads one instance record; null (with a code) when it cannot be read or its target opened.
Orvo_inst__Ref read_inst(Pelk_do const* owner, Core_btagstream& in, Core_status& status) {
    // Reads the whole record before opening the target, in the order write_content uses: kind,
    // target path, index, name, internal name, properties, check flag, pins. The caller must pass
    // a status without errors, because one left from earlier would be taken for a failure to open.
    long kind = 0, index = 0, check = 0;
    std::string target, name, int_name;
    in >> kind;
    if (!read_text(in, target))
        return Orvo_inst__Ref();
    in >> index;
    if (!read_text(in, name) || !read_text(in, int_name))
        return Orvo_inst__Ref();
    Orvo_prop_list props;
    if (!props.read(in, status))
        return Orvo_inst__Ref();
    in >> check;
    Orvo_pin_list pins;
    if (!in || !pins.read(in, status))
        return Orvo_inst__Ref();
    Pelk_do__Ref obj = open_path(owner, target, status);
    if (status.holds_error())
        return Orvo_inst__Ref();
    Orvo_inst__Ref inst;
    if (kind == INST_BY_REF) {
        // A null after the cast covers an empty path as well as an object of another type; either
        // way the record is refused, since an instance has to have a target.
        Orvo_part__Ref part = Pelk_ref_cast<Orvo_part>(obj);
        if (part.null())
            return Orvo_inst__Ref();
        inst = Orvo_inst__Ref(new Orvo_inst_by_ref(Core_rstr(name), part, index));
    } else if (kind == INST_MODEL || kind == INST_PRIM) {
        Orvo_valid_model__Ref model = Pelk_ref_cast<Orvo_valid_model>(obj);
        if (model.null())
            return Orvo_inst__Ref();
        if (kind == INST_MODEL)
            inst = Orvo_inst__Ref(new Orvo_model_inst(Core_rstr(name), model));
        if (kind == INST_PRIM)
            inst = Orvo_inst__Ref(new Orvo_prim_inst(Core_rstr(name), model));
    } else {
        return Orvo_inst__Ref();
    }
    if (!int_name.empty())
        inst->set_int_name(Core_rstr(int_name));
    inst->prop_list() = std::move(props);
    inst->set_check_context(check != 0);
    // Keep the stored pin properties for the pins the target still has.
    Orvo_pin_list names = inst->pins();
    // The target decides which pins exist and in what order, the stored list supplies the
    // properties. If the content holds A and B and the target now has B and C, the instance gets B
    // with its stored properties and C with none.
    pins.take_names_of(names);
    inst->pins() = std::move(pins);
    return inst;
}

// May answer null without pushing a code. The caller notices that it holds fewer nets than
// announced and reports the content as bad.
Orvo_net__Ref read_net(Core_btagstream& in, Core_status& status) {
    std::string name, int_name;
    if (!read_text(in, name) || !read_text(in, int_name))
        return Orvo_net__Ref();
    Orvo_prop_list props;
    if (!props.read(in, status))
        return Orvo_net__Ref();
    long n = 0;
    in >> n;
    if (!in || n < 0)
        return Orvo_net__Ref();
    Orvo_net__Ref net(new Orvo_net(Core_rstr(name)));
    for (long i = 0; i < n; ++i) {
        std::string inst, pin;
        if (!read_text(in, inst) || !read_text(in, pin))
            return Orvo_net__Ref();
        net->connect(Core_rstr(inst), Core_rstr(pin));
    }
    if (!int_name.empty())
        net->set_int_name(Core_rstr(int_name));
    net->prop_list() = std::move(props);
    return net;
}

}  // namespace

namespace {

// The kept generated names after the nets, when the content has them; false when they are
// damaged (names out of order or twice, counts beyond what follows).
bool read_kept_names(Core_btagstream& in, std::vector<Orvo_valid_model::Kept_names>& kept) {
    // A content that ends after the nets is complete and simply has no kept names.
    if (in.at_end())
        return true;
    long mark = 0, n = -1;
    in >> mark >> n;
    if (!in || mark != KEPT_NAMES_MARK || n < 0)
        return false;
    for (long i = 0; i < n; ++i) {
        Orvo_valid_model::Kept_names k;
        long count = -1;
        in >> k.from >> count;
        // Compares the announced count with the bytes left before looping, so a damaged count is
        // refused at once and not after a long run of reads.
        if (!in || count < 0 || static_cast<std::size_t>(count) > in.remaining())
            return false;
        for (long j = 0; j < count; ++j) {
            std::string name;
            // Each name has to be strictly greater than the one before it: the sequence a, c, b
            // fails at b, and a, a fails at the second a. keeps_name relies on this order.
            if (!read_text(in, name) || (!k.names.empty() && !(k.names.back() < name)))
                return false;
            k.names.push_back(std::move(name));
        }
        kept.push_back(std::move(k));
    }
    // Bytes left over after the last block also make the content bad, so a further section cannot
    // be appended without changing this test.
    return in.good() && in.at_end();
}

}  // namespace

bool Orvo_schematic::read_content(Core_btagstream& in, Core_status& status) {
    Orvo::note_design_edit();
    // Read into a scratch model first so that a failure leaves this one unchanged.
    Orvo_valid_model head{Core_rstr(""), nullptr};
    // Collects only the errors of this read. The tests of holds_error would otherwise react to
    // something the caller's status already held.
    Core_status local;
    if (!head.read_content(in, local)) {
        status.push(local);
        push_bad_content(status, this);
        return false;
    }
    std::vector<Orvo_inst__Ref> insts;
    std::vector<Orvo_net__Ref> nets;
    long n = 0;
    in >> n;
    // A record that fails ends the loop, and the comparison of sizes below turns that into an
    // error. With n at 3 and a bad second record, one instance is held, m stays at -1 and the
    // content is refused. A negative n reads nothing and fails in the same way.
    for (long i = 0; in && i >= 0 && i < n; ++i) {
        Orvo_inst__Ref inst = read_inst(this, in, local);
        if (inst.null())
            break;
        insts.push_back(inst);
    }
    long m = -1;
    if (in && static_cast<long>(insts.size()) == n)
        in >> m;
    for (long i = 0; in && i < m; ++i) {
        Orvo_net__Ref net = read_net(in, local);
        if (net.null())
            break;
        nets.push_back(net);
    }
    std::vector<Kept_names> kept;
    if (!in || !read_kept_names(in, kept) || local.holds_error() || m < 0 ||
        static_cast<long>(nets.size()) != m) {
        if (local.holds_error())
            status.push(local);
        push_bad_content(status, this);
        return false;
    }
    // Every instance and net is a child of the design tree by name: a name no path can hold,
    // or held twice, would make paths resolve to the root, to nothing or to another object.
    std::unordered_map<std::string, Orvo_design_object*> names;
    // Instances and nets are claimed through one map, so a net named like an instance is refused
    // just as two equal instance names are. This is the rule may_add applies to objects added one
    // at a time.
    auto claim = [&](Orvo_design_object* o) {
        std::string const n = o->obj_name().to_string();
        if (!path_name(n)) {
            status.push(ORVO_BAD_NAME, n);
            return false;
        }
        if (!names.emplace(n, o).second) {
            status.push(ORVO_DUPLICATE_NAME, n);
            return false;
        }
        return true;
    };
    bool named = true;
    for (std::size_t i = 0; named && i < insts.size(); ++i) named = claim(insts[i].get());
    for (std::size_t i = 0; named && i < nets.size(); ++i) named = claim(nets[i].get());
    if (!named) {
        push_bad_content(status, this);
        return false;
    }
    // Nothing below can report a failure, so the object changes only once the whole content has
    // been accepted. The index and both lists have to be replaced together, as the index points at
    // the objects the lists hold.
    pins() = head.pins();
    prop_list() = head.prop_list();
    insts_ = std::move(insts);
    nets_ = std::move(nets);
    names_ = std::move(names);
    kept_ = std::move(kept);
    return true;
}

long Orvo_schematic::reference_count() const {
    return static_cast<long>(insts_.size());
}

// Positions run from 1 to reference_count, in the order of the instances. A model used by two
// instances appears at two positions, and a position outside the range gives null.
Pelk_do__Ref Orvo_schematic::referenced_object(long position) const {
    if (position < 1 || position > reference_count())
        return Pelk_do__Ref();
    Orvo_inst const* inst = insts_[static_cast<std::size_t>(position - 1)].get();
    if (auto const* r = dynamic_cast<Orvo_inst_by_ref const*>(inst))
        return r->part();
    if (auto const* m = dynamic_cast<Orvo_model_inst const*>(inst))
        return m->model();
    if (auto const* p = dynamic_cast<Orvo_prim_inst const*>(inst))
        return p->model();
    return Pelk_do__Ref();
}

// --- parts ---------------------------------------------------------------------------

Orvo_part__Ref Orvo_part_interface::part() const {
    return Orvo_part__Ref(part_);
}

// A bad index answers a shared empty entry, so callers get a valid reference and have to test its
// model for null.
Orvo_model_entry const& Orvo_part_interface::model_entry(long j) const {
    static Orvo_model_entry const none;
    if (j < 0 || j >= model_entry_count())
        return none;
    return entries_[static_cast<std::size_t>(j)];
}

// The type is stored as given and need not be that of the model; the binding of an instance by
// reference goes by this recorded type. The overload below takes the type from the model.
void Orvo_part_interface::add_model_entry(Orvo_valid_model__Ref const& model,
                                          Pelk_type_rep const* type) {
    Orvo::note_design_edit();
    entries_.emplace_back(model, type);
}

void Orvo_part_interface::add_model_entry(Orvo_valid_model__Ref const& model) {
    Orvo::note_design_edit();
    entries_.emplace_back(model, model.null() ? nullptr : model->type());
}

Orvo_part_interface const* Orvo_part_interface::superseding_interface() const {
    Core_status ignored;
    return superseding_interface(ignored);
}

Orvo_part_interface const* Orvo_part_interface::superseding_interface(Core_status& status) const {
    // A chain longer than this runs in a circle (or is not worth following).
    Orvo_part_interface const* cur = this;
    // The limit counts hops. If it were 2, a chain A, B, C would be followed to C and end there,
    // while A, B, C, D breaks off at step 2, where C still names a next one. Two interfaces that
    // supersede each other alternate until the same limit stops them.
    for (int step = 0; step <= MAX_SUPERSEDING; ++step) {
        Orvo_part const* target = cur->sup_target();
        if (!target)
            return cur;
        Orvo_part_interface const* next = target->find_interface(Core_rstr(cur->sup_name_));
        if (!next) {
            status.push(ORVO_BAD_ARGUMENT, "superseding interface");
            return nullptr;
        }
        // An interface that supersedes itself is the end of its chain and not a circle, so it is
        // returned as the one in force.
        if (next == cur)
            return cur;
        if (step == MAX_SUPERSEDING)
            break;
        cur = next;
    }
    status.push(ORVO_CHAIN_TOO_LONG, name(), static_cast<long>(MAX_SUPERSEDING));
    return nullptr;
}

void Orvo_part_interface::set_superseding(Orvo_part__Ref const& part,
                                          Core_rstr const& interface_name) {
    Orvo::note_design_edit();
    // A part naming itself keeps no count on itself (that would keep it alive forever).
    self_sup_ = !part.null() && part.get() == part_;
    sup_part_ = self_sup_ ? Orvo_part__Ref() : part;
    sup_name_ = part.null() ? std::string() : interface_name.to_string();
}

Orvo_part__Ref Orvo_part_interface::superseding_part() const {
    return Orvo_part__Ref(const_cast<Orvo_part*>(sup_target()));
}

Orvo_part::~Orvo_part() {
    clear_interfaces();
}

// The part owns its interfaces through bare pointers, and this is where they are deleted. Pointers
// handed out by interface_at, find_interface or add_interface are invalid afterwards, also when
// the call comes from read_content.
void Orvo_part::clear_interfaces() {
    Orvo::note_design_edit();
    for (Orvo_part_interface* i : interfaces_) delete i;
    interfaces_.clear();
}

Orvo_part_interface* Orvo_part::interface_at(long i) const {
    if (i < 0 || i >= interface_count())
        return nullptr;
    return interfaces_[static_cast<std::size_t>(i)];
}

Orvo_part_interface* Orvo_part::find_interface(Core_rstr const& name) const {
    long i = interface_index(name);
    return i < 0 ? nullptr : interfaces_[static_cast<std::size_t>(i)];
}

long Orvo_part::interface_index(Core_rstr const& name) const {
    for (std::size_t i = 0; i < interfaces_.size(); ++i) {
        if (interfaces_[i]->name_ == name.to_string())
            return static_cast<long>(i);
    }
    return -1;
}

// Answers null for an empty name or one already used, without a status code. Names have to be
// unique because superseding interfaces are found by name, and new ones go to the end so that the
// positions held by instances stay valid.
Orvo_part_interface* Orvo_part::add_interface(Core_rstr const& name) {
    Orvo::note_design_edit();
    if (name.empty() || interface_index(name) >= 0)
        return nullptr;
    interfaces_.push_back(new Orvo_part_interface(this, name));
    return interfaces_.back();
}

void Orvo_part::write_content(Core_btagstream& out) const {
    out << CONTENT_VERSION;
    pins_.write(out);
    props_.write(out);
    out << Core_rstr(path_of(symbol_.get()));
    out << interface_count();
    for (Orvo_part_interface const* i : interfaces_) {
        out << i->name() << i->model_entry_count();
        for (long j = 0; j < i->model_entry_count(); ++j) {
            Orvo_model_entry const& e = i->model_entry(j);
            out << Core_rstr(path_of(e.model().get())) << e.type()->name();
        }
        // A part superseding itself is written as "." so reading does not reopen it.
        std::string sup = i->self_sup_ ? std::string(".") : path_of(i->sup_part_.get());
        out << Core_rstr(sup) << Core_rstr(i->sup_name_);
    }
}

namespace {

// An interface as a stored part holds it, before its superseding part is opened.
struct Stored_interface {
    std::string name, sup_path, sup_name;
    std::vector<Orvo_model_entry> entries;
};

// The model entries of a stored interface: a count, then each model's path and type name.
bool read_entries(Pelk_do const* owner, Core_btagstream& in, Core_status& status,
                  std::vector<Orvo_model_entry>& entries) {
    long m = -1;
    in >> m;
    if (!(in && m >= 0))
        return false;
    for (long j = 0; j < m; ++j) {
        std::string model_path, type_name;
        if (!read_text(in, model_path) || !read_text(in, type_name))
            return false;
        Orvo_valid_model__Ref model =
            Pelk_ref_cast<Orvo_valid_model>(open_path(owner, model_path, status));
        Pelk_type_rep const* type = Pelk_type_mgr::global_type_mgr()->get(type_name.c_str());
        // An empty model path is a legal entry without a model. A path that is given has to open
        // as an Orvo_valid_model, otherwise the whole part is refused.
        bool const ok = !status.holds_error() && (model_path.empty() || !model.null());
        entries.emplace_back(model, type);
        if (!ok)
            return false;
    }
    return true;
}

// One stored interface: its name (neither empty nor among names, those read so far), its
// entries and what supersedes it.
bool read_interface(Pelk_do const* owner, Core_btagstream& in, Core_status& status,
                    std::set<std::string>& names, Stored_interface& f) {
    if (!read_text(in, f.name))
        return false;
    // Instances and superseding interfaces find an interface by name: add_interface's rule.
    if (f.name.empty() || !names.insert(f.name).second) {
        status.push(ORVO_DUPLICATE_NAME, f.name);
        return false;
    }
    return read_entries(owner, in, status, f.entries) && read_text(in, f.sup_path) &&
           read_text(in, f.sup_name);
}

// The part of each interface's superseding interface: null for none and for the part itself
// ("."). False when one cannot be opened.
bool open_superseding_parts(Pelk_do const* owner, std::vector<Stored_interface> const& ifaces,
                            Core_status& status, std::vector<Orvo_part__Ref>& parts) {
    for (Stored_interface const& f : ifaces) {
        Orvo_part__Ref sp;
        if (f.sup_path != "." && !f.sup_path.empty()) {
            sp = Pelk_ref_cast<Orvo_part>(open_path(owner, f.sup_path, status));
            if (sp.null())
                return false;
        }
        parts.push_back(sp);
    }
    return true;
}

}  // namespace

bool Orvo_part::read_content(Core_btagstream& in, Core_status& status) {
    Orvo::note_design_edit();
    // Takes the errors of this read alone, since the helpers treat any error in the status they
    // are given as their own failure.
    Core_status local;
    long version = 0;
    in >> version;
    Orvo_pin_list pins;
    Orvo_prop_list props;
    std::string symbol_path;
    long n = -1;
    bool ok = in && version == CONTENT_VERSION && pins.read(in, local) && props.read(in, local) &&
              read_text(in, symbol_path);
    if (ok)
        in >> n;
    ok = ok && in && n >= 0;
    Orvo_symbol__Ref symbol;
    if (ok && !symbol_path.empty()) {
        symbol = Pelk_ref_cast<Orvo_symbol>(open_path(this, symbol_path, local));
        ok = !symbol.null();
    }
    std::vector<Stored_interface> ifaces;
    std::set<std::string> iface_names;
    for (long i = 0; ok && i < n; ++i) {
        Stored_interface f;
        ok = read_interface(this, in, local, iface_names, f);
        ifaces.push_back(std::move(f));
    }
    std::vector<Orvo_part__Ref> sup_parts;
    ok = ok && open_superseding_parts(this, ifaces, local, sup_parts);
    if (!ok || local.holds_error()) {
        if (local.holds_error())
            status.push(local);
        push_bad_content(status, this);
        return false;
    }
    // From here on nothing can be refused, so the old interfaces may go. Everything that could
    // fail, including opening the symbol and the superseding parts, has been done on local values.
    clear_interfaces();
    pins_ = std::move(pins);
    props_ = std::move(props);
    symbol_ = symbol;
    for (std::size_t i = 0; i < ifaces.size(); ++i) {
        Orvo_part_interface* f = new Orvo_part_interface(this, Core_rstr(ifaces[i].name));
        f->entries_ = std::move(ifaces[i].entries);
        f->sup_part_ = sup_parts[i];
        // The stored "." becomes the flag; its entry in sup_parts is null, so the part again holds
        // no count on itself.
        f->self_sup_ = ifaces[i].sup_path == ".";
        f->sup_name_ = ifaces[i].sup_name;
        interfaces_.push_back(f);
    }
    return true;
}

// Counts what referenced_object can be asked for, and the two have to change together. Entries
// without a model are included, because they take up a position there as well.
long Orvo_part::reference_count() const {
    long n = symbol_.null() ? 0 : 1;
    for (Orvo_part_interface const* i : interfaces_) {
        n += i->model_entry_count() + (i->sup_part_.null() ? 0 : 1);
    }
    return n;
}

// Walks the references in a fixed order, lowering p by what it passes: the symbol, then for each
// interface its entries and its superseding part. With a symbol, a first interface of two entries
// and a superseding part, and a second of one entry, position 5 becomes 4 after the symbol, 2
// after the entries and 1 after the superseding part, which selects the entry of the second
// interface. Positions below 1 or past the end give null.
Pelk_do__Ref Orvo_part::referenced_object(long position) const {
    long p = position;
    if (!symbol_.null()) {
        if (p == 1)
            return symbol_;
        --p;
    }
    for (Orvo_part_interface const* i : interfaces_) {
        if (p >= 1 && p <= i->model_entry_count())
            return i->model_entry(p - 1).model();
        p -= i->model_entry_count();
        if (!i->sup_part_.null()) {
            if (p == 1)
                return i->sup_part_;
            --p;
        }
    }
    return Pelk_do__Ref();
}

void Orvo_symbol::write_content(Core_btagstream& out) const {
    out << CONTENT_VERSION;
    props_.write(out);
}

bool Orvo_symbol::read_content(Core_btagstream& in, Core_status& status) {
    long version = 0;
    in >> version;
    Orvo_prop_list props;
    Core_status local;
    if (!in || version != CONTENT_VERSION || !props.read(in, local)) {
        push_bad_content(status, this);
        return false;
    }
    // Replaced only after a complete read, so a bad content leaves the symbol with its earlier
    // properties.
    props_ = std::move(props);
    return true;
}

// Stores the content of donor as a new version under the path of target, and answers the id the
// store gives it. Target supplies only the store and the path; its own content is not written.
// Both should be of the same type, since the bytes are later read by the read_content of whatever
// object is opened at that path.
Core_uuid orvo_store_version_from(Pelk_do const& target, Pelk_do const& donor,
                                  Core_status& status) {
    Core_btagstream out;
    donor.write_content(out);
    return store_of(&target)->store_version(target.do_pathname(), out.bytes(), status);
}
