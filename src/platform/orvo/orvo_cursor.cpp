// The design tree's positions, cursors, cursor lists and the design-tree scanner.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "chd/core/core_fault.h"
#include "chd/orvo/orvo_ba_mgr.h"
#include "chd/orvo/orvo_cursor.h"
#include "chd/orvo/orvo_viewpoint.h"
#include "orvo_tree_internal.h"

// --- the tree -------------------------------------------------------------------

Orvo_design_link* Orvo_tree::make_root(Orvo_design_viewpoint* vpt) {
    Orvo_design_link* root = new Orvo_design_link();
    root->flags_ |= Orvo_design_link::ROOT;
    root->vpt_ = vpt;
    root->dwid_ = orvo_next_dwid();
    root->add_count();  // the viewpoint's
    // Comes last because compute_binding reads the ROOT flag and the viewpoint to find the top
    // model; bound earlier, the root would be taken for a position without an object.
    bind(root);
    return root;
}

namespace {

// The bound kind and level model of a position from its object (the top model at the root).
void compute_binding(Orvo_design_link* link, int& kind, Orvo_valid_model__Ref& model) {
    // The answer for whatever falls through below: nets, instances that are neither hierarchical
    // nor leaf, and a root whose viewpoint or top model is missing.
    kind = Orvo_design_link::KIND_OTHER;
    if (link->is_root()) {
        if (link->viewpoint())
            model = link->viewpoint()->top_model();
        if (!model.null() && model->type()->is_derived_from(Orvo_model__Pelk_type_rep))
            kind = Orvo_design_link::KIND_HIER;
        return;
    }
    auto* inst = dynamic_cast<Orvo_inst*>(link->object());
    if (!inst || link->position_flags() != Orvo_design_link::POS_INSTANCE)
        return;
    Orvo_inst::Binding b = inst->binding();
    model = b.model;
    if (b.hierarchical)
        kind = Orvo_design_link::KIND_HIER;
    // Tested after hierarchical, so leaf wins when a binding reports both.
    if (b.leaf)
        kind = Orvo_design_link::KIND_LEAF;
}

}  // namespace

// Records what the position could be, while level_kind stays KIND_UNEXPANDED for a hierarchical
// one until expand is called. bind and expand call each other, but only one level at a time: a new
// hierarchical child is left unexpanded, and any other child returns from expand before adding
// children.
void Orvo_tree::bind(Orvo_design_link* link) {
    // compute_binding leaves the model alone when it finds no binding, so without the reset a
    // rebuilt position could keep the model of its former binding.
    link->level_model_.reset();
    compute_binding(link, link->bound_kind_, link->level_model_);
    // Leaves, primitives and nets have nothing to expand: their kind holds from the start.
    if (link->bound_kind_ != Orvo_design_link::KIND_HIER)
        expand(link);
}

namespace {

// True when model is the level model of link or of a position above it (a hierarchy that
// contains itself would never end).
bool on_ancestor_chain(Orvo_design_link const* link, Orvo_valid_model const* model) {
    // Starts at the parent, since link's own level model is the one being looked for. With
    // schematic A holding an instance of B and B an instance of A, the inner A matches the outer
    // one and stays without children.
    for (Orvo_design_link const* a = link->parent(); a; a = a->parent()) {
        if (a->level_model().get() == model)
            return true;
    }
    return false;
}

}  // namespace

// Does its work once per position: the kind bits set here make later calls return at the first
// test, until rebuild clears them.
void Orvo_tree::expand(Orvo_design_link* link) {
    if (!link->is_valid() || link->level_kind() != Orvo_design_link::KIND_UNEXPANDED)
        return;
    // Noted only past the guard, so asking again for an expanded position does not count as an
    // edit.
    Orvo::note_design_edit();
    // The OR relies on the two kind bits being clear. The kind is stored before the limits below
    // are tested, so a position stopped by depth or by a hierarchy containing itself still counts
    // as expanded, with no children, and is not tried again.
    link->flags_ |= static_cast<unsigned>(link->bound_kind_) << 3;
    if (link->bound_kind_ != Orvo_design_link::KIND_HIER)
        return;
    auto* sch = dynamic_cast<Orvo_schematic*>(link->level_model_.get());
    if (!sch || link->depth_ >= MAX_DEPTH || on_ancestor_chain(link, sch))
        return;
    // Flags, parent, viewpoint, depth and object are filled in before bind, which reads the flags
    // and the object to work out the binding; the depth is what stops the child's own expansion at
    // MAX_DEPTH later.
    auto add_child = [link](Orvo_design_object__Ref const& obj, unsigned pos) {
        Orvo_design_link* c = new Orvo_design_link();
        c->flags_ |= pos;
        c->parent_ = link;
        c->vpt_ = link->vpt_;
        c->depth_ = link->depth_ + 1;
        c->object_ = obj;
        c->add_count();  // the tree's
        bind(c);
        link->children_.push_back(c);
    };
    // Instances go in before nets, and this order is visible outside: descend returns the first
    // child, so it lands on a net only when the schematic has no instances.
    for (Orvo_inst__Ref const& i : sch->insts()) add_child(i, Orvo_design_link::POS_INSTANCE);
    for (Orvo_net__Ref const& n : sch->nets()) add_child(n, Orvo_design_link::POS_NET);
}

// A position's children by name, instances and nets apart: open addressing over two
// power-of-two tables in one block, instances first, each slot holding the name's hash, its
// length, its first eight bytes and the child. Both tables are sized from the number of children,
// which the position holds in its own line, so a probe goes from the position straight to its slot
// and, for a name of at most eight bytes (most of them), to the child without reading the name's
// text. The first child of a name wins, as a search in order would find it.
struct Orvo_child_slot {
    std::uint64_t prefix;  // the name's first eight bytes, zero-padded
    std::uint32_t hash;
    std::uint32_t length;
    Orvo_design_link* child;  // null: an empty slot
};

Orvo_design_link::~Orvo_design_link() {
    delete[] index_;
}

namespace {

using Child_slot = Orvo_child_slot;

// Below this many children a search in order is as quick as the index.
std::size_t const INDEXED_CHILDREN = 8;

// The view outlives the local string, so it is good only while the object lives and keeps the same
// name text.
std::string_view name_view(Orvo_design_object const* o) {
    Core_rstr const name = o->obj_name();
    return std::string_view(name.str(), name.length());
}

// FNV-1a: names are short, and a few multiplies beat the general string hash's set-up.
inline std::uint32_t name_hash(std::string_view name) {
    std::uint64_t h = 1469598103934665603ull;
    for (char ch : name) {
        h ^= static_cast<unsigned char>(ch);
        h *= 1099511628211ull;
    }
    return static_cast<std::uint32_t>(h ^ (h >> 29));
}

inline std::uint64_t name_prefix(std::string_view name) {
    std::uint64_t p = 0;
    std::memcpy(&p, name.data(), std::min<std::size_t>(name.size(), 8));
    return p;
}

// The slots of each table: at most half full with every child in it, so probes stay short.
inline std::size_t table_size(std::size_t children) {
    std::size_t size = 16;
    while (size < 2 * children) size *= 2;
    return size;
}

inline bool same_name(Child_slot const& s, std::uint32_t hash, std::uint64_t prefix,
                      std::string_view name) {
    if (s.hash != hash || s.length != name.size() || s.prefix != prefix)
        return false;
    if (name.size() <= 8)
        return true;
    // Longer names: the rest of the text, from the child's own name.
    char const* const a = s.child->object()->obj_name().str();
    return std::memcmp(a + 8, name.data() + 8, name.size() - 8) == 0;
}

Child_slot* make_index(std::vector<Orvo_design_link*> const& children) {
    std::size_t const size = table_size(children.size());
    auto* slots = new Child_slot[2 * size];
    std::fill(slots, slots + 2 * size, Child_slot{0, 0, 0, nullptr});
    for (Orvo_design_link* c : children) {
        if (!c->object() || c->position_flags() > Orvo_design_link::POS_NET)
            continue;
        Child_slot* table = slots + c->position_flags() * size;
        std::string_view const name = name_view(c->object());
        std::uint32_t const h = name_hash(name);
        std::uint64_t const prefix = name_prefix(name);
        for (std::size_t i = h & (size - 1);; i = (i + 1) & (size - 1)) {
            Child_slot& s = table[i];
            if (s.child == nullptr) {
                s = Child_slot{prefix, h, static_cast<std::uint32_t>(name.size()), c};
                break;
            }
            if (same_name(s, h, prefix, name))
                break;  // an earlier child of the same name keeps the slot
        }
    }
    return slots;
}

}  // namespace

void Orvo_tree::release_children(Orvo_design_link* link) {
    Orvo::note_design_edit();
    if (link->vpt_ != nullptr)
        ++link->vpt_->tree_changes_;
    delete[] link->index_;
    link->index_ = nullptr;
    std::vector<Orvo_design_link*> stack(std::move(link->children_));
    link->children_.clear();
    ++link->gen_;
    while (!stack.empty()) {
        Orvo_design_link* c = stack.back();
        stack.pop_back();
        c->flags_ &= ~static_cast<unsigned>(Orvo_design_link::VALID | Orvo_design_link::PENDING);
        c->parent_ = nullptr;
        c->vpt_ = nullptr;
        ++c->gen_;
        for (Orvo_design_link* g : c->children_) stack.push_back(g);
        c->children_.clear();
        delete[] c->index_;
        c->index_ = nullptr;
        c->drop_count();  // the tree's; cursors may still hold it
    }
}

// Keeps the link object, so its parent's child list and its place in the path are unchanged; only
// what lies below is thrown away and made anew.
void Orvo_tree::rebuild(Orvo_design_link* link, bool reexpand) {
    // Read before the kind bits are cleared, since afterwards the position looks unexpanded in any
    // case.
    bool was_expanded = link->level_kind() != Orvo_design_link::KIND_UNEXPANDED;
    release_children(link);
    link->flags_ &= ~(3u << 3);
    bind(link);
    // For a position that is no longer hierarchical, bind has already set the kind and this second
    // expand returns at once.
    if (reexpand && was_expanded)
        expand(link);
}

void Orvo_tree::drop(Orvo_design_link* root) {
    if (!root)
        return;
    Orvo::note_design_edit();
    // Must run while vpt_ is still set, because the viewpoint's tree_changes_ is counted through
    // it.
    release_children(root);
    root->flags_ &= ~static_cast<unsigned>(Orvo_design_link::VALID | Orvo_design_link::PENDING);
    root->vpt_ = nullptr;
    // Gives back the count taken in make_root; root may be gone after this line.
    root->drop_count();
}

Orvo_design_link* Orvo_tree::find_child(Orvo_design_link* l, std::string const& name,
                                        unsigned flags) {
    return find_child(l, std::string_view(name), flags);
}

Orvo_design_link* Orvo_tree::find_child(Orvo_design_link* l, std::string_view name,
                                        unsigned flags) {
    if (l->level_kind() == Orvo_design_link::KIND_UNEXPANDED)
        expand(l);
    std::vector<Orvo_design_link*> const& children = l->children_;
    if (children.size() < INDEXED_CHILDREN || flags > Orvo_design_link::POS_NET) {
        for (Orvo_design_link* c : children) {
            if (c->position_flags() != flags || !c->object_)
                continue;
            if (name_view(c->object_.get()) == name)
                return c;
        }
        return nullptr;
    }
    if (l->index_ == nullptr)
        l->index_ = make_index(children);
    // Names longer than any slot can hold cannot be there.
    if (name.size() > std::numeric_limits<std::uint32_t>::max())
        return nullptr;
    std::size_t const size = table_size(children.size());
    Child_slot const* table = l->index_ + flags * size;
    std::uint32_t const h = name_hash(name);
    std::uint64_t const prefix = name_prefix(name);
    for (std::size_t i = h & (size - 1);; i = (i + 1) & (size - 1)) {
        Child_slot const& s = table[i];
        if (s.child == nullptr)
            return nullptr;
        if (same_name(s, h, prefix, name))
            return s.child;
    }
}

// --- positions --------------------------------------------------------------------

void Orvo_design_link::release_last_count() {
    delete this;
}

bool Orvo_design_link::is_hier_inst() const {
    if (!is_valid() || position_flags() != POS_INSTANCE)
        return false;
    // From the binding, so that the answer does not depend on whether someone expanded it yet.
    return bound_kind_ == KIND_HIER;
}

// The root is made without an object, so its leaf name is empty, as is that of an invalid
// position.
void Orvo_design_link::leafname(Core_sbuf& buf) const {
    buf.clear();
    if (is_valid() && object_)
        buf.assign(object_->obj_name());
}

void Orvo_design_link::int_leafname(Core_sbuf& buf) const {
    buf.clear();
    if (is_valid() && object_)
        buf.assign(object_->int_name());
}

namespace {

// Appends "/name" for every position from below the root down to l.
void append_path(Orvo_design_link const* l, Core_sbuf& buf, bool internal) {
    // The root adds nothing, so the path starts with the slash of the first level: instance A with
    // child B gives "/A/B".
    if (l == nullptr || l->is_root())
        return;
    append_path(l->parent(), buf, internal);
    buf.append('/');
    Orvo_design_object const* o = l->object();
    if (o)
        buf.append(internal ? o->int_name() : o->obj_name());
}

}  // namespace

void Orvo_design_link::pathname(Core_sbuf& buf, bool internal) const {
    buf.clear();
    if (!is_valid())
        return;
    // append_path would leave the root's path empty, so its "/" is written here.
    if (is_root()) {
        buf.append('/');
        return;
    }
    // Recursion as deep as the tree, which elaboration keeps to MAX_DEPTH levels.
    append_path(this, buf, internal);
}

namespace {

// The manager an annotation edit at link works on; false with a code pushed. The object's
// path is formed by ba_path.
bool ba_target(Orvo_design_link* link, Core_status& status, long m, Orvo_design_cursor* cursor,
               Orvo_ba_mgr__Ref& mgr) {
    Orvo_design_viewpoint* vpt = link->viewpoint();
    if (!link->is_valid() || !vpt) {
        status.push(ORVO_STALE_CURSOR, "");
        return false;
    }
    // A null cursor passes and counts as none. Any other must stand on this very link, because for
    // a pin the annotation path is taken from the cursor and not from the link.
    if (cursor && !cursor->is_null() && cursor->link() != link) {
        status.push(ORVO_BAD_ARGUMENT, "cursor");
        return false;
    }
    if (cursor && cursor->is_extended() && !cursor->is_valid()) {
        status.push(ORVO_STALE_CURSOR, "");  // a pin its instance no longer has
        return false;
    }
    // Both an unknown manager number and one the viewpoint has not opened for writing are refused
    // here, before the callers change anything.
    mgr = vpt->ba_mgr(m);
    if (mgr.null()) {
        status.push(ORVO_BAD_BA_INDEX, m);
        return false;
    }
    if (vpt->ba_write_flag(m) != Orvo_design_viewpoint::BA_WRITE) {
        status.push(ORVO_BA_READ_ONLY, m);
        return false;
    }
    return true;
}

// The path of the object an annotation edit at link works on.
void ba_path(Orvo_design_link* link, Orvo_design_cursor* cursor, Core_sbuf& path) {
    // A pin's annotations are filed under the pin's own path, which only the cursor can form.
    if (cursor && cursor->is_extended()) {
        cursor->pathname(path, false);
    } else {
        link->pathname(path, false);
    }
}

}  // namespace

void Orvo_design_link::add_ba_prop(Orvo_prop& prop, Core_status& status, long m,
                                   Orvo_design_cursor* cursor) {
    if (Core_fault::fail("orvo.add_ba_prop", status))
        return;
    Orvo_ba_mgr__Ref mgr;
    if (!ba_target(this, status, m, cursor, mgr))
        return;
    if (prop.get_prop_name().null()) {
        status.push(ORVO_BAD_ARGUMENT, "property name");
        return;
    }
    // The object's list as the edit's check found it, while nothing changed since.
    Orvo_prop_list* known = nullptr;
    // Pins take the long way: the recall below uses -1, the key for the object itself, while
    // locate_ba_prop_list files a pin's list under its pin number.
    bool const plain = !(cursor && cursor->is_extended());
    // A recall can succeed with a null list, meaning the object is known to have no annotations.
    // There is then nothing to edit in place, and set_prop has to go by path.
    if (plain && mgr->recall_list(this, -1, known) && known != nullptr) {
        mgr->set_prop_in(*known, prop);
        // Remembered anew after the edit, so that the next property added to this object can again
        // skip forming the path.
        mgr->remember_list(this, -1, known);
        vpt_->note_ba_change(m);
        return;
    }
    Core_sbuf path;
    ba_path(this, cursor, path);
    if (!mgr->set_prop(path.rstr(), prop)) {
        status.push(ORVO_BAD_ARGUMENT, "annotation");
        return;
    }
    vpt_->note_ba_change(m);
}

void Orvo_design_link::delete_ba_prop(Orvo_prop_name const& name, Core_status& status, long m,
                                      Orvo_design_cursor* cursor) {
    if (Core_fault::fail("orvo.delete_ba_prop", status))
        return;
    Orvo_ba_mgr__Ref mgr;
    if (!ba_target(this, status, m, cursor, mgr))
        return;
    Core_sbuf path;
    ba_path(this, cursor, path);
    if (!mgr->remove_prop(path.rstr(), name)) {
        status.push(ORVO_NO_ANNOTATION, name.text(), path.rstr());
        return;
    }
    // The removed property may have been the last at this path, and a list with nothing in it is
    // not kept.
    mgr->remove_empty_list(path.rstr());
    vpt_->note_ba_change(m);
}

// --- cursors ------------------------------------------------------------------------

Orvo_design_cursor const Orvo_design_cursor::NULL_DC;

namespace {

// Handles are numbers standing for parked cursors, so that a handle taken back twice (or
// never given) finds nothing instead of a freed cursor. Process-wide, never released.
struct Handle_table {
    std::unordered_map<std::uintptr_t, Orvo_design_cursor> parked;
    std::uintptr_t next = 0;
};

// Made on first use and not destroyed at exit, so cursors can still be parked or taken back while
// static objects are being torn down.
Handle_table& handles() {
    static Handle_table* table = new Handle_table();
    return *table;
}

}  // namespace

// Taking a cursor back moves it out and erases its entry, so a handle works once; null, unknown
// and used handles all give a null cursor.
Orvo_design_cursor::Orvo_design_cursor(void* handle) {
    if (!handle)
        return;
    Handle_table& t = handles();
    auto it = t.parked.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.parked.end())
        return;
    *this = std::move(it->second);
    t.parked.erase(it);
}

void* Orvo_design_cursor::release() {
    if (!link_)
        return nullptr;
    Handle_table& t = handles();
    // Numbers count up from 1 and are not handed out again when an entry is erased, so an old
    // handle does not come to mean a newer cursor.
    std::uintptr_t id = ++t.next;
    if (id == 0)
        id = ++t.next;  // 0 is the null handle
    t.parked.emplace(id, std::move(*this));
    return reinterpret_cast<void*>(id);
}

// Copies the parked cursor and leaves the entry in place, so the handle can still be taken back
// afterwards.
Orvo_design_cursor Orvo_design_cursor::peek(void const* handle) {
    if (!handle)
        return Orvo_design_cursor();
    Handle_table& t = handles();
    auto it = t.parked.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == t.parked.end() ? Orvo_design_cursor() : it->second;
}

Orvo_design_link* Orvo_design_cursor::live_pin_link() const {
    // A pin is gone when its instance no longer has that many pins (its part was reloaded).
    auto const* inst = dynamic_cast<Orvo_inst const*>(link_->object());
    // Pins count from 0: a cursor on pin 4 is gone once the instance has only 4 pins, and lives
    // again if a fifth returns.
    return inst && pin_ < inst->pins().count() ? link_ : nullptr;
}

unsigned Orvo_design_cursor::position_flags() const {
    Orvo_design_link* l = live_link();
    return l ? l->position_flags() : 0;
}

bool Orvo_design_cursor::is_root() const {
    Orvo_design_link* l = live_link();
    return l && l->is_root();
}

int Orvo_design_cursor::level_kind() const {
    Orvo_design_link* l = live_link();
    return l ? l->level_kind() : 0;
}

bool Orvo_design_cursor::is_hier_inst() const {
    Orvo_design_link* l = live_link();
    return l && l->is_hier_inst();
}

Orvo_valid_model__Ref Orvo_design_cursor::level_model() const {
    Orvo_design_link* l = live_link();
    return l ? l->level_model() : Orvo_valid_model__Ref();
}

// A pin shares the link of its instance, so its parent is that same link without the pin; only a
// cursor without a pin moves up the tree.
Orvo_design_cursor Orvo_design_cursor::parent() const {
    Orvo_design_link* l = live_link();
    if (!l)
        return Orvo_design_cursor();
    if (pin_ >= 0)
        return Orvo_design_cursor(l);
    return Orvo_design_cursor(l->parent());
}

namespace {

Orvo_inst* inst_of(Orvo_design_link* l) {
    return l ? dynamic_cast<Orvo_inst*>(l->object()) : nullptr;
}

}  // namespace

void Orvo_design_cursor::leafname(Core_sbuf& buf) const {
    buf.clear();
    Orvo_design_link* l = live_link();
    if (!l)
        return;
    if (pin_ < 0) {
        l->leafname(buf);
        return;
    }
    Orvo_inst* inst = inst_of(l);
    if (inst)
        inst->pins().get_name(buf, pin_);
}

void Orvo_design_cursor::int_leafname(Core_sbuf& buf) const {
    buf.clear();
    Orvo_design_link* l = live_link();
    if (!l)
        return;
    if (pin_ < 0) {
        l->int_leafname(buf);
        return;
    }
    leafname(buf);  // pins have one name
}

void Orvo_design_cursor::pathname(Core_sbuf& buf, bool internal) const {
    buf.clear();
    Orvo_design_link* l = live_link();
    if (!l)
        return;
    l->pathname(buf, internal);
    if (pin_ < 0)
        return;
    Orvo_inst* inst = inst_of(l);
    if (!inst)
        return;
    // A path of "/" alone already ends in the separator. Otherwise pin P1 of "/A" becomes "/A/P1".
    if (buf.length() > 1)
        buf.append('/');
    buf.append(inst->pins().name(pin_));
}

Pelk_do__Ref Orvo_design_cursor::current_object() const {
    Orvo_design_link* l = live_link();
    if (!l)
        return Pelk_do__Ref();
    // The root carries no object, so its top model answers for it. A pin cursor answers with its
    // instance.
    if (l->is_root())
        return l->level_model();
    return Pelk_do__Ref(l->object());
}

long Orvo_design_cursor::current_object_dwid() const {
    Orvo_design_link* l = live_link();
    if (!l)
        return 0;
    // The root uses the number drawn in make_root; other positions take theirs from the object or,
    // for a pin, from the instance's pin list. 0 means there is none.
    if (l->is_root())
        return l->dwid_;
    if (pin_ >= 0) {
        Orvo_inst* inst = inst_of(l);
        return inst ? inst->pins().dwid(pin_) : 0;
    }
    return l->object() ? l->object()->dwid() : 0;
}

Orvo_part_interface const* Orvo_design_cursor::part_interface() const {
    Orvo_design_link* l = live_link();
    auto* r = l ? dynamic_cast<Orvo_inst_by_ref*>(l->object()) : nullptr;
    return r ? r->part_interface() : nullptr;
}

Orvo_pin_list const* Orvo_design_cursor::pin_list() const {
    Orvo_inst* inst = inst_of(live_link());
    return inst ? &inst->pins() : nullptr;
}

// Does not return null: when there is no list, callers get the shared empty one. Anything written
// to that one is lost at the next such call, so it must not be used to store properties.
Orvo_prop_list* Orvo_design_cursor::prop_list() const {
    static Orvo_prop_list* empty = new Orvo_prop_list();  // shared; emptied on every use
    Orvo_design_link* l = live_link();
    Orvo_prop_list* list = nullptr;
    // The three cases exclude each other: the root reads its model's list, an object its own, and
    // a pin the one its instance keeps for it.
    if (l && l->is_root() && !l->level_model().null())
        list = &l->level_model()->prop_list();
    if (l && !l->is_root() && pin_ < 0 && l->object())
        list = &l->object()->prop_list();
    if (l && pin_ >= 0 && inst_of(l))
        list = inst_of(l)->pins().prop_list(pin_);
    if (list)
        return list;
    empty->clear();
    return empty;
}

namespace {

// A deletion written as an annotation: the deleted kind or text, or a name without a value (what
// a deletion of a property that had no annotation leaves).
bool hides(Orvo_prop const& annotation) {
    if (annotation.prop_type() == ORVO_PROP_DELETED || !annotation.has_value())
        return true;
    return Orvo_prop::is_string_type(annotation.prop_type()) &&
           annotation.get_str_value().to_string() == Orvo_prop::deleted_str;
}

}  // namespace

// prop carries the wanted name in and the value out. Annotations come before the object's own
// property.
bool Orvo_design_cursor::get_unevaluated_prop(Orvo_prop& prop, bool /*evaluate*/) const {
    Orvo_design_link* l = live_link();
    if (!l || prop.get_prop_name().null())
        return false;
    Orvo_design_viewpoint* vpt = l->viewpoint();
    // The highest-numbered manager wins: with three, the order is 2, 1, 0 and then the object.
    // Without a viewpoint the loop starts at -1 and is skipped.
    for (long m = vpt ? vpt->ba_mgr_count() - 1 : -1; m >= 0; --m) {
        Orvo_prop_list* list = locate_ba_prop_list(m);
        Orvo_prop const* a = list ? list->find(prop.get_prop_name()) : nullptr;
        if (!a)
            continue;
        // A deletion ends the search, so neither a lower manager nor the object's own value shows
        // through.
        if (hides(*a))
            return false;
        prop = *a;
        return true;
    }
    return prop_list()->get_orvo_prop(prop, nullptr);
}

Orvo_prop_list* Orvo_design_cursor::locate_ba_prop_list(long m) const {
    Orvo_design_link* l = live_link();
    Orvo_design_viewpoint* vpt = l ? l->viewpoint() : nullptr;
    if (!vpt)
        return nullptr;
    Orvo_ba_mgr__Ref mgr = vpt->ba_mgr(m);
    if (mgr.null())
        return nullptr;
    Orvo_prop_list* list = nullptr;
    if (mgr->recall_list(l, pin_, list))
        return list;
    Core_sbuf path;
    pathname(path, false);
    list = mgr->prop_list(path.rstr());
    // A null result is remembered too, which spares forming the path again for objects without
    // annotations.
    mgr->remember_list(l, pin_, list);
    return list;
}

bool Orvo_design_cursor::to_be_invalid() const {
    if (!link_)
        return false;
    if (!live_link())
        return true;
    // Looks only at positions above, so a pending mark on the position itself does not count here.
    for (Orvo_design_link const* a = link_->parent(); a; a = a->parent()) {
        if (Orvo_tree::pending(a))
            return true;
    }
    return false;
}

// A null or stale cursor pushes a code, while a pin or a position without children gives a null
// cursor and no code. Callers need the status to tell the two apart.
Orvo_design_cursor Orvo_design_cursor::descend(Core_status& status,
                                               Orvo_naming::Orvo_bus_option /*option*/) const {
    if (!link_) {
        status.push(ORVO_NULL_CURSOR, "");
        return Orvo_design_cursor();
    }
    Orvo_design_link* l = live_link();
    if (!l) {
        status.push(ORVO_STALE_CURSOR, "");
        return Orvo_design_cursor();
    }
    if (pin_ >= 0)
        return Orvo_design_cursor();
    // expand would stop silently at this depth, and a hierarchical instance would look empty; the
    // code tells the caller that the limit was the reason.
    if (l->depth() >= Orvo_tree::MAX_DEPTH && l->is_hier_inst()) {
        Core_sbuf path;
        l->pathname(path, false);
        status.push(ORVO_TOO_DEEP, path.rstr(), Orvo_tree::MAX_DEPTH);
        return Orvo_design_cursor();
    }
    Orvo_tree::expand(l);
    std::vector<Orvo_design_link*> const& kids = Orvo_tree::children(l);
    return kids.empty() ? Orvo_design_cursor() : Orvo_design_cursor(kids.front());
}

bool Orvo_design_cursor::check_req_context() const {
    Orvo_inst* inst = inst_of(live_link());
    return inst && pin_ < 0 && inst->check_context();
}

// --- cursor lists -------------------------------------------------------------------

Orvo_design_cursor_blist::Orvo_design_cursor_blist(long capacity, Core_heap* /*heap*/) {
    if (capacity > 0)
        items_.reserve(static_cast<std::size_t>(capacity));
}

// Indexing one past the end appends: with 3 items, [3] adds a null cursor to assign to, while [5]
// or [-1] gives the scratch cursor, which is reset on each such use. Appending may move the items,
// so references obtained earlier must not be kept across it.
Orvo_design_cursor& Orvo_design_cursor_blist::operator[](long i) {
    if (i == count())
        items_.emplace_back();
    if (i < 0 || i >= count()) {
        scratch_ = Orvo_design_cursor();
        return scratch_;
    }
    return items_[static_cast<std::size_t>(i)];
}

// The const form does not grow the list; an index out of range reads as the null cursor.
Orvo_design_cursor const& Orvo_design_cursor_blist::operator[](long i) const {
    if (i < 0 || i >= count())
        return Orvo_design_cursor::NULL_DC;
    return items_[static_cast<std::size_t>(i)];
}

// Leaves a null cursor in the slot, so count and the indexes of the other items stay as they are
// until squeeze closes the gaps.
bool Orvo_design_cursor_blist::remove(long i) {
    if (i < 0 || i >= count())
        return false;
    items_[static_cast<std::size_t>(i)] = Orvo_design_cursor();
    return true;
}

// Clears only the first equal item; later duplicates stay.
bool Orvo_design_cursor_blist::remove(Orvo_design_cursor const& c) {
    long i = index_of(c);
    return i >= 0 && remove(i);
}

long Orvo_design_cursor_blist::index_of(Orvo_design_cursor const& c) const {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i] == c)
            return static_cast<long>(i);
    }
    return -1;
}

// Keeps the order of what remains: A, null, B becomes A, B and the result is 2. Indexes taken
// before the call no longer hold.
long Orvo_design_cursor_blist::squeeze() {
    std::vector<Orvo_design_cursor> kept;
    kept.reserve(items_.size());
    for (Orvo_design_cursor& c : items_) {
        if (!c.is_null())
            kept.push_back(std::move(c));
    }
    items_ = std::move(kept);
    return count();
}

void Orvo_design_cursor_blist::clear(bool /*release_cursors*/) {
    items_.clear();
}

// --- design-tree scanner ------------------------------------------------------------

void Orvo_dtree_scnr::expand(Orvo_design_link* l) {
    // May be called for each position the scan visits, since an expanded or invalid link returns
    // at once.
    Orvo_tree::expand(l);
}

