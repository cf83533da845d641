// The design tree and the cursors that designate its objects.
//
// A viewpoint elaborates its top model into a tree of positions (`Orvo_design_link`): the root
// stands for the top model; below an expanded hierarchical position sit one position per
// instance and one per net of the model it is bound to. Hierarchical positions are expanded
// lazily: a new one has level kind 0; expanding it (`Orvo_design_cursor::descend`, a design-tree
// scanner, a path lookup through it) sets kind 2 and creates the children. A position with
// nothing to expand has its kind from the start (3 leaf instance by reference, 1 any other
// position: primitive instance or net), so a cursor on one tells its kind without a descent.
//
// An `Orvo_design_cursor` designates a position (compact form) or a pin of the instance at a
// position (extended form: position and pin index). Cursors hold a count on their position, so
// a cursor is always safe to keep: when the tree is rebuilt below a position, the old positions
// there are marked invalid and released by the tree; a cursor on one of them then answers
// `is_valid()` false, and every query answers as for the null cursor (empty names, null
// parent, null objects). Nothing a cursor is asked can touch freed memory.
//
// Ownership: a position owns its children; the viewpoint owns the root. A position's parent and
// viewpoint pointers are cleared when it leaves the tree. A cursor's one-word handle
// (`release()`) owns the cursor's count until `Orvo_design_cursor(void*)` takes it back; a
// handle can be taken back once, later attempts give the null cursor.
#ifndef ORVO_ORVO_CURSOR_H
#define ORVO_ORVO_CURSOR_H

#include "chd/orvo/orvo_export.h"

#include <cstdint>
#include <vector>

#include "chd/core/core_status.h"
#include "chd/core/core_string.h"
#include "chd/orvo/orvo_fwd.h"
#include "chd/orvo/orvo_globals.h"
#include "chd/orvo/orvo_model.h"
#include "chd/orvo/orvo_prop.h"
#include "chd/pelk/pelk_do.h"

// One position of the design tree. Reached through cursors; never built by callers.
// One slot of a position's index of its children by name (orvo_cursor.cpp).
struct Orvo_child_slot;

class CHD_ORVO_EXPORT Orvo_design_link {
  public:
    // Two low position flags: 0 an instance (or the root), 1 a net.
    enum { POS_INSTANCE = 0, POS_NET = 1 };
    enum { KIND_UNEXPANDED = 0, KIND_OTHER = 1, KIND_HIER = 2, KIND_LEAF = 3 };

    unsigned position_flags() const { return flags_ & 3u; }
    bool is_root() const { return (flags_ & ROOT) != 0; }
    int level_kind() const { return static_cast<int>((flags_ >> 3) & 3u); }
    bool is_valid() const { return (flags_ & VALID) != 0; }
    // True for a hierarchical instance (the kind it has or will have once expanded is 2; the
    // root counts as one when its top model is a model).
    bool is_hier_inst() const;
    // The model the tree holds here: the top model at the root, the bound model of a
    // hierarchical instance, the primitive model of a primitive instance; else null.
    Orvo_valid_model__Ref const& level_model() const { return level_model_; }
    Orvo_design_link* parent() const { return parent_; }       // null at the root and when invalid
    Orvo_design_viewpoint* viewpoint() const { return vpt_; }  // null when invalid
    // The instance or net here (null at the root and when invalid).
    Orvo_design_object* object() const { return is_valid() ? object_.get() : nullptr; }
    long depth() const { return depth_; }

    void leafname(Core_sbuf& buf) const;                 // "" at the root
    void int_leafname(Core_sbuf& buf) const;             // internal name; "" at the root
    void pathname(Core_sbuf& buf, bool internal) const;  // "/" at the root

    // Back-annotation edits of the object at cursor (which must designate this position, or a
    // pin of it; null: the position) in the viewpoint's manager m, keyed by the object's path.
    // add_ba_prop sets or replaces the annotation; delete_ba_prop removes it and drops the
    // object's list when it is left empty. Failures, nothing changed: the fault points
    // "orvo.add_ba_prop" / "orvo.delete_ba_prop"; ORVO_STALE_CURSOR for a position out of the
    // tree or a pin its instance no longer has; ORVO_BAD_ARGUMENT for a cursor of another position
    // or a property without a name; ORVO_BAD_BA_INDEX (m); ORVO_BA_READ_ONLY (m) for a manager
    // attached read-only; ORVO_NO_ANNOTATION (name, path) when there is nothing to delete.
    void add_ba_prop(Orvo_prop& prop, Core_status& status, long m, Orvo_design_cursor* cursor);
    void delete_ba_prop(Orvo_prop_name const& name, Core_status& status, long m,
                        Orvo_design_cursor* cursor);

    // Counting (cursors and the tree).
    void add_count() { ++count_; }
    void drop_count() {
        if (--count_ <= 0)
            release_last_count();
    }

  private:
    friend class Orvo_design_viewpoint;
    friend class Orvo_design_cursor;
    friend class Orvo_dtree_scnr;
    friend class Orvo_tree;
    enum : unsigned { ROOT = 4, VALID = 32, PENDING = 64 };

    Orvo_design_link() = default;
    ~Orvo_design_link();
    void release_last_count();  // frees the position

    // The fields a lookup by path reads at each level come first, so that they share a line.
    long count_ = 0;
    unsigned flags_ = VALID;
    int bound_kind_ = KIND_OTHER;  // the kind the position takes once expanded
    long depth_ = 0;
    // Each holds one count of the tree. Only a position expanded as KIND_HIER has any: expand
    // adds them to no other kind, and they are released before the kind is cleared.
    std::vector<Orvo_design_link*> children_;
    // The children by name and position flags, made on the first lookup among many children and
    // dropped with them; owned.
    Orvo_child_slot* index_ = nullptr;
    unsigned long gen_ = 0;  // grows whenever the children are rebuilt
    long dwid_ = 0;          // the root's own number (other positions use their object's)
    Orvo_design_link* parent_ = nullptr;
    Orvo_design_viewpoint* vpt_ = nullptr;
    Orvo_design_object__Ref object_;
    Orvo_valid_model__Ref level_model_;
};

class CHD_ORVO_EXPORT Orvo_design_cursor {
  public:
    static Orvo_design_cursor const NULL_DC;

    Orvo_design_cursor() = default;
    explicit Orvo_design_cursor(Orvo_design_link* link, long pin = -1)
        : link_(link), pin_(link && pin >= 0 ? pin : -1) {
        if (link_)
            link_->add_count();
    }
    // Takes back a handle from release(): the cursor it stood for, with the handle's count; a
    // handle already taken back (or null) gives the null cursor.
    explicit Orvo_design_cursor(void* handle);
    // Copies count the position; cursors are copied on every step of a walk, so these are inline.
    Orvo_design_cursor(Orvo_design_cursor const& other) : link_(other.link_), pin_(other.pin_) {
        if (link_)
            link_->add_count();
    }
    Orvo_design_cursor(Orvo_design_cursor&& other) noexcept
        : link_(other.link_), pin_(other.pin_) {
        other.link_ = nullptr;
        other.pin_ = -1;
    }
    Orvo_design_cursor& operator=(Orvo_design_cursor const& other) {
        Orvo_design_cursor copy(other);
        swap(copy);
        return *this;
    }
    Orvo_design_cursor& operator=(Orvo_design_cursor&& other) noexcept {
        if (this == &other)
            return *this;
        Orvo_design_cursor moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~Orvo_design_cursor() {
        if (link_)
            link_->drop_count();
    }

    // Gives this cursor's count to a one-word handle and makes this cursor null. The null
    // cursor gives the null handle.
    void* release();
    // A copy of the cursor a live handle stands for, leaving the handle as it is (null cursor
    // for a dead or null handle).
    static Orvo_design_cursor peek(void const* handle);

    // Form and state.
    bool is_null() const { return link_ == nullptr; }
    // Not null, its position still in the tree and, for a pin, the pin still on its instance.
    bool is_valid() const { return live_link() != nullptr; }
    bool is_compact() const { return link_ != nullptr && pin_ < 0; }
    bool is_extended() const { return link_ != nullptr && pin_ >= 0; }
    long pin_index() const { return link_ ? pin_ : -1; }  // -1 in compact form
    Orvo_design_link* link() const { return link_; }      // the design link (the pin's position)

    // Position facts (0 / false / null for a null or invalid cursor). For an extended cursor
    // they are those of the pin's position.
    unsigned position_flags() const;
    bool is_root() const;
    int level_kind() const;
    bool is_hier_inst() const;
    Orvo_valid_model__Ref level_model() const;
    // Compact: the position one level up (null at the root); extended: the pin's position.
    Orvo_design_cursor parent() const;

    // Names into buf (cleared first; "" for a null or invalid cursor). A pin's leafname is
    // the pin's name, its pathname the position's path, "/" and the pin name.
    void leafname(Core_sbuf& buf) const;
    void int_leafname(Core_sbuf& buf) const;
    // internal true: components by their internal names.
    void pathname(Core_sbuf& buf, bool internal) const;

    // The object designated: the instance or net (for a pin: its instance; at the root: the top
    // model); the null reference for a null or invalid cursor.
    Pelk_do__Ref current_object() const;
    // A number that identifies the designated object within the process (0 for none).
    long current_object_dwid() const;
    // The part interface of an instance by reference here (null otherwise).
    Orvo_part_interface const* part_interface() const;
    // The pin list of the instance here (null for nets, the root and invalid cursors).
    Orvo_pin_list const* pin_list() const;

    // The designated object's own property list; for a null or invalid cursor an empty list
    // that is shared and must not be changed.
    Orvo_prop_list* prop_list() const;
    // Reads the property named like prop into prop, annotations overlaid: the last attached
    // back-annotation manager annotating the name wins over earlier ones, any annotation over
    // the object's own list; an annotation holding Orvo_prop::deleted_str (as a string or with
    // the deleted kind 0x4000), or only a name without a value, hides the property.
    // False when the property is absent. `evaluate` is accepted for the callers' form; values
    // are stored evaluated.
    bool get_unevaluated_prop(Orvo_prop& prop, bool evaluate) const;
    // The annotation list of this object in manager m, or null.
    Orvo_prop_list* locate_ba_prop_list(long m) const;

    // True when the pending changes that the viewpoint was prepared for will rebuild the tree
    // above this cursor (or when the cursor is already invalid).
    bool to_be_invalid() const;
    // Expands the position (compact form) and answers its first child, or the null cursor;
    // a hierarchical position at the deepest level (Orvo_design_viewpoint::MAX_TREE_DEPTH) has
    // none and pushes ORVO_TOO_DEEP (path, limit).
    Orvo_design_cursor descend(Core_status& status, Orvo_naming::Orvo_bus_option option) const;
    // The requirement-context check of the instance here (false when it has none).
    bool check_req_context() const;

    bool operator==(Orvo_design_cursor const& o) const {
        return link_ == o.link_ && pin_index() == o.pin_index();
    }
    bool operator!=(Orvo_design_cursor const& o) const { return !(*this == o); }

  private:
    friend class Orvo_dtree_scnr;
    // Makes this a compact cursor on l (counted), releasing what it designated.
    void point_at(Orvo_design_link* l) {
        if (l)
            l->add_count();
        Orvo_design_link* old = link_;
        link_ = l;
        pin_ = -1;
        if (old)
            old->drop_count();
    }
    void swap(Orvo_design_cursor& other) noexcept {
        Orvo_design_link* l = link_;
        link_ = other.link_;
        other.link_ = l;
        long p = pin_;
        pin_ = other.pin_;
        other.pin_ = p;
    }
    // link_ when valid, else null.
    Orvo_design_link* live_link() const {
        if (!link_ || !link_->is_valid())
            return nullptr;
        return pin_ < 0 ? link_ : live_pin_link();
    }
    Orvo_design_link* live_pin_link() const;  // live_link of a pin

    Orvo_design_link* link_ = nullptr;
    long pin_ = -1;
};

// A list of cursors with holes: remove(i) leaves a null entry, squeeze() closes the holes.
class CHD_ORVO_EXPORT Orvo_design_cursor_blist {
  public:
    explicit Orvo_design_cursor_blist(long capacity = 10, Core_heap* heap = nullptr);
    virtual ~Orvo_design_cursor_blist() = default;
    Orvo_design_cursor_blist(Orvo_design_cursor_blist const&) = default;
    Orvo_design_cursor_blist& operator=(Orvo_design_cursor_blist const&) = default;

    long count() const { return static_cast<long>(items_.size()); }
    long nitems() const { return count(); }
    long last() const { return count() - 1; }
    bool empty() const { return items_.empty(); }
    void append(Orvo_design_cursor const& c) { items_.push_back(c); }
    // Entry i; i == count() appends a null entry. Out of range (i < 0 or i > count()): a
    // scratch null cursor the list never reads.
    Orvo_design_cursor& operator[](long i);
    Orvo_design_cursor const& operator[](long i) const;  // NULL_DC when out of range
    // Makes entry i null (false when out of range); the entry keeps its place until squeeze.
    bool remove(long i);
    // Removes the first entry equal to c (false when there is none), leaving a hole.
    bool remove(Orvo_design_cursor const& c);
    long index_of(Orvo_design_cursor const& c) const;  // -1 when absent
    // Removes the null entries; answers the number of entries left.
    long squeeze();
    // Removes every entry. release_cursors is accepted for the callers' form: entries always
    // release their counts.
    void clear(bool release_cursors);

  private:
    std::vector<Orvo_design_cursor> items_;
    Orvo_design_cursor scratch_;
};

// Children of a position, one cursor at a time: `while (++scnr) use(scnr.curr());`.
// Scan type 0: instances then nets; 1: instances only; 2: nets only. The scanner expands the
// position. If the position's children are rebuilt during the scan, the scan ends.
class CHD_ORVO_EXPORT Orvo_dtree_scnr {
  public:
    Orvo_dtree_scnr(Orvo_design_cursor const& parent, int scan_type)
        : parent_(parent.is_compact() ? parent : Orvo_design_cursor()), scan_type_(scan_type) {
        reset();
    }
    // Advances; false at the end. Inline: a scan of the tree takes one step per position. The
    // parent is compact or null (see the constructor), so its validity is its flag. Only a
    // hierarchical level ever holds children, so at a leaf, a primitive or a net the flags
    // answer without reading the children (most positions of a tree are such).
    bool operator++() {
        Orvo_design_link* l = parent_.link_;
        unsigned const live = Orvo_design_link::VALID |
                              static_cast<unsigned>(Orvo_design_link::KIND_HIER) << 3;
        if (l != nullptr && (l->flags_ & (Orvo_design_link::VALID | 3u << 3)) == live &&
            l->gen_ == generation_) {
            std::vector<Orvo_design_link*> const& kids = l->children_;
            std::size_t const size = kids.size();
            while (next_ < size) {
                Orvo_design_link* c = kids[next_++];
                if (scan_type_ != 0) {
                    bool const net = c->position_flags() == Orvo_design_link::POS_NET;
                    if ((scan_type_ == 1 && net) || (scan_type_ == 2 && !net))
                        continue;
                }
                curr_.point_at(c);
                return true;
            }
        }
        if (curr_.link_ != nullptr)
            curr_.point_at(nullptr);
        return false;
    }
    Orvo_design_cursor const& curr() const { return curr_; }
    Orvo_design_cursor const& operator*() const { return curr_; }
    void reset() {
        next_ = 0;
        if (curr_.link_ != nullptr)
            curr_.point_at(nullptr);
        Orvo_design_link* l = parent_.link_;
        if (l != nullptr && !l->is_valid())
            l = nullptr;
        if (l && l->level_kind() == Orvo_design_link::KIND_UNEXPANDED)
            expand(l);
        generation_ = l ? l->gen_ : 0;
    }

  private:
    static void expand(Orvo_design_link* l);  // Orvo_tree::expand
    Orvo_design_cursor parent_;
    int scan_type_;
    std::size_t next_ = 0;
    unsigned long generation_ = 0;
    Orvo_design_cursor curr_;
};

#endif
