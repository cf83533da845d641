// Back-annotation managers: property values laid over a design from outside the design itself
// (timing results, layout values, edits made through the change library).
//
// An Orvo_ba_mgr is a persistent object of the object store. It holds annotations: one property
// list per design object, keyed by the object's full path in the design tree ("/I1/I2/N$3"; "/"
// is the root). A viewpoint attaches managers by index and lays their annotations over the
// properties of its objects; the manager itself knows nothing of viewpoints or trees, so an
// annotation may name an object that does not exist (yet). Its file is the object store's file of
// the manager's path: location, "/" and the manager's name give the path back. The whole content
// is stored and loaded through the object store's content hooks.
//
// Ownership: a manager is reached through counted references (Orvo_ba_mgr__Ref) and owns its
// lists. A pointer to a list stays valid until that path's list is removed, the manager is
// cleared, or a stored version is loaded into it. Lists are walked in byte order of their paths,
// which is the same in every process and for every order of insertion.
#ifndef ORVO_ORVO_BA_MGR_H
#define ORVO_ORVO_BA_MGR_H

#include "chd/orvo/orvo_export.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chd/core/core_btagstream.h"
#include "chd/core/core_status.h"
#include "chd/core/core_string.h"
#include "chd/orvo/orvo_fwd.h"

#include "chd/orvo/orvo_globals.h"
#include "chd/orvo/orvo_prop.h"
#include "chd/pelk/pelk_do.h"
#include "chd/pelk/pelk_type.h"

extern CHD_ORVO_EXPORT Pelk_type_rep const Orvo_ba_mgr__Pelk_type_rep;  // "orvo_ba_mgr" : pelk_idable

class Pelk_store;

// An annotation a model update left where it was though its object went or changed: its path
// no longer leads to an object, or the instance at its path is bound to another model now. The
// annotation itself stays in the manager under its path; the tool decides what becomes of it.
struct CHD_ORVO_EXPORT Orvo_ba_orphan {
    enum Reason { PATH_GONE = 1, REBOUND = 2 };
    std::string path;       // the annotated object's path
    std::string old_model;  // the path of the model the object was bound to ("" for a net or pin)
    std::string new_model;  // REBOUND: the model bound now
    Reason reason = PATH_GONE;
    // "path no longer exists" or "instance now binds another model"
    char const* reason_text() const;
};

class CHD_ORVO_EXPORT Orvo_ba_mgr : public Pelk_idable {
  public:
    // A manager at path in the current store session (Pelk_store::current()), or in store.
    explicit Orvo_ba_mgr(Core_rstr const& path);
    Orvo_ba_mgr(Core_rstr const& path, Pelk_store* store);
    Pelk_type_rep const* type() const override { return &Orvo_ba_mgr__Pelk_type_rep; }

    // True when no object carries an annotation (lists left empty do not count).
    bool ba_file_empty() const;
    long object_count() const { return static_cast<long>(lists_.size()); }  // empty lists too
    long annotation_count() const;  // properties over all lists

    // The annotation list of the object at path, or null when it has none.
    Orvo_prop_list* prop_list(Core_rstr const& path);
    Orvo_prop_list const* prop_list(Core_rstr const& path) const;
    // The list of path, created empty when there is none; null for an empty path.
    Orvo_prop_list* create_prop_list(Core_rstr const& path);
    // Sets or replaces one annotation of path (creating its list); fixed sets the property's fixed
    // flag in that list. False, nothing changed, for an empty path or a property without a name.
    bool set_prop(Core_rstr const& path, Orvo_prop const& prop, bool fixed = false);
    // A memo of the lists looked up for positions (a design link, and a pin index or -1):
    // recall_list answers the one kept for a position, in list (null: the position has none),
    // while neither the design (Orvo::design_edits) nor the set of this manager's lists (one
    // made or removed, the manager cleared or loaded) changed since remember_list; false when it
    // does not know. Edits inside a list leave the answers standing. Spares a lookup by the path
    // of the position: an edit's check and its install, and the next operation on the same
    // objects, find the same lists again. A table of a fixed number of slots, made at the first
    // remember_list; positions that share a slot take turns.
    bool recall_list(void const* link, long pin, Orvo_prop_list*& list) const {
        Memo const* slot = memo_.find(link, pin);
        if (slot == nullptr || slot->link != link || slot->pin != pin || slot->shape != shape_ ||
            slot->design_edits != Orvo::design_edits())
            return false;
        list = slot->list;
        return true;
    }
    void remember_list(void const* link, long pin, Orvo_prop_list* list) {
        Memo& slot = memo_.place(link, pin);
        slot.link = link;
        slot.pin = pin;
        slot.shape = shape_;
        slot.design_edits = Orvo::design_edits();
        slot.list = list;
    }
    // Sets or replaces one annotation in list, one of this manager's (found by prop_list or
    // recall_list): what set_prop does once it found the list.
    void set_prop_in(Orvo_prop_list& list, Orvo_prop const& prop) {
        list.set_orvo_prop(prop);
        ++edits_;
    }
    // The annotation name of path, or null.
    Orvo_prop const* find_prop(Core_rstr const& path, Orvo_prop_name const& name) const;
    // Removes the annotation name of path; false when there is none. The list stays, even empty.
    bool remove_prop(Core_rstr const& path, Orvo_prop_name const& name);
    // Removes path's list when it holds no property; true when it was removed.
    bool remove_empty_list(Core_rstr const& path);
    // Removes path's list whatever it holds; true when there was one.
    bool remove_prop_list(Core_rstr const& path);
    // Removes every list that holds no property; answers how many went.
    long remove_empty_lists();
    // Removes every annotation.
    void clear();

    // Annotations that model updates of viewpoints this manager is attached to left behind, in
    // the order found (kept in memory only, until the tool clears them).
    std::vector<Orvo_ba_orphan> const& orphans() const { return orphans_; }
    void add_orphan(Orvo_ba_orphan orphan) { orphans_.push_back(std::move(orphan)); }
    void clear_orphans() { orphans_.clear(); }

    // Every path with a list, in walking order.
    std::vector<std::string> paths() const;
    // The first path in walking order that comes after `after` (with first true: the first path
    // of all, `after` unused) into out; false at the end. Safe while the manager changes between
    // calls, which is what the scanner relies on.
    bool next_path(Core_rstr const& after, bool first, std::string& out) const;

    // Grows with every change of the annotations (edits, clear, load); a viewpoint compares it
    // to tell whether a manager changed.
    long edit_count() const { return edits_; }
    // True when the annotations changed since they were last written or loaded: what a save
    // of a viewpoint the manager is attached to writes.
    bool has_unstored_edits() const { return edits_ != stored_edits_; }

    // Writes as Pelk_idable::write does and, when the write succeeds, counts the annotations
    // as stored.
    void write(Core_status& status) override;
    // What a write changes in memory, to be put back when the transaction it was part of is
    // rolled back.
    struct Write_mark {
        Core_uuid version;
        long stored_edits;
    };
    Write_mark write_mark() const { return Write_mark{version(), stored_edits_}; }
    void undo_write(Write_mark const& mark);

    // Stored form: the number of lists, then each path with its list.
    void write_content(Core_btagstream& out) const override;
    bool read_content(Core_btagstream& in, Core_status& status) override;

  private:
    std::map<std::string, Orvo_prop_list, std::less<>> lists_;  // found by a view of the path
    long edits_ = 0;
    long stored_edits_ = 0;
    long shape_ = 0;  // moves whenever a list is made or removed (the memo's validity)
    std::vector<Orvo_ba_orphan> orphans_;
    struct Memo {
        void const* link = nullptr;
        long pin = -1;
        long shape = -1;
        std::uint64_t design_edits = 0;
        Orvo_prop_list* list = nullptr;
    };
    class Memo_table {
      public:
        static constexpr unsigned BITS = 9;
        Memo_table() = default;
        // A copy of a manager has lists of its own: the memo stays behind.
        Memo_table(Memo_table const&) {}
        Memo_table& operator=(Memo_table const&) {
            slots_.reset();
            return *this;
        }
        Memo_table(Memo_table&&) = default;
        Memo_table& operator=(Memo_table&&) = default;
        Memo const* find(void const* link, long pin) const {
            return slots_ == nullptr ? nullptr : &slots_[index(link, pin)];
        }
        Memo& place(void const* link, long pin) {
            if (slots_ == nullptr)
                slots_.reset(new Memo[std::size_t{1} << BITS]);
            return slots_[index(link, pin)];
        }

      private:
        static std::size_t index(void const* link, long pin) {
            std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(link)) ^
                              (static_cast<std::uint64_t>(pin) << 32);
            h *= 0x9E3779B97F4A7C15ULL;
            return static_cast<std::size_t>(h >> (64 - BITS));
        }
        std::unique_ptr<Memo[]> slots_;
    };
    Memo_table memo_;
};

#endif
