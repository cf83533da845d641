// The design viewpoint: a configured view of a design, elaborated from its top model.
//
// An `Orvo_design_viewpoint` (a persistent object) owns the design tree (orvo_cursor.h) of its
// top model, the object change list (cursors of objects whose change is pending), the
// back-annotation managers attached to it by index 0..n-1, its primitive property list and
// primitive exception list, its global parameters, the names of its connectivity-sensitive
// properties, its stale references (models, parts, symbols to reload) and its active references
// (models that tools hold on to).
//
// The edit cycle: the change-distribution layer adds changed objects to the object change list,
// calls prepare_for_validity_checks (after which a cursor's to_be_invalid tells whether the
// pending changes will rebuild the tree above it), applies its edits and calls revalidate, which
// rebuilds the tree below every changed object (the changed position itself stays). A model
// update marks models and parts stale (add_stale_reference), then prepare_for_edits checks that
// their stored versions can be read and apply_edits loads them and rebuilds every position that
// uses them.
//
// Ownership: the viewpoint holds counts on its top model, managers, stale and active references;
// the tree positions hold counts on the objects they show. Destroying the viewpoint invalidates
// its whole tree; cursors held elsewhere stay safe (they report invalid).
#ifndef ORVO_ORVO_VIEWPOINT_H
#define ORVO_ORVO_VIEWPOINT_H

#include "chd/orvo/orvo_export.h"

#include <functional>
#include <map>
#include <string>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chd/core/core_status.h"
#include "chd/core/core_string.h"
#include "chd/orvo/orvo_cursor.h"
#include "chd/orvo/orvo_fwd.h"
#include "chd/orvo/orvo_model.h"
#include "chd/orvo/orvo_prop.h"
#include "chd/pelk/pelk_do.h"
#include "chd/pelk/pelk_ref_blist.h"

class Pelk_backend;

extern CHD_ORVO_EXPORT Pelk_type_rep const Orvo_design_viewpoint__Pelk_type_rep;  // "orvo_design_viewpoint"

// The object change list of a viewpoint: cursors of the objects whose change is pending.
class CHD_ORVO_EXPORT Orvo_object_change_list : public Orvo_design_cursor_blist {
  public:
    explicit Orvo_object_change_list(Orvo_design_viewpoint* vpt) : vpt_(vpt) {}
    void add(Orvo_design_cursor const& c) { append(c); }
    void add_root();  // adds the viewpoint's root cursor

  private:
    Orvo_design_viewpoint* vpt_;
};

class CHD_ORVO_EXPORT Orvo_design_viewpoint : public Pelk_idable {
  public:
    enum Orvo_ba_write_flag { BA_READ_ONLY = 0, BA_WRITE = 1 };
    // Kinds of hier_ref.
    enum { REF_NET = 0, REF_PIN = 1, REF_INSTANCE = 2 };
    // The design tree's deepest level: positions at this depth (the root is at 0) get no
    // children, and a path that goes below it is refused with ORVO_TOO_DEEP.
    static constexpr long MAX_TREE_DEPTH = 256;

    // A viewpoint at path in the current store session, without a top model yet.
    explicit Orvo_design_viewpoint(Core_rstr const& path);
    Orvo_design_viewpoint(Core_rstr const& path, Pelk_store* store);
    ~Orvo_design_viewpoint() override;
    Pelk_type_rep const* type() const override { return &Orvo_design_viewpoint__Pelk_type_rep; }

    // --- the design tree ------------------------------------------------------
    // Sets the top model and builds a new tree (cursors into the old one become invalid).
    void set_top_model(Orvo_valid_model__Ref const& model);
    Orvo_valid_model__Ref const& top_model() const { return top_; }
    // The root of the tree (the null cursor when there is no top model).
    Orvo_design_cursor root_design_cursor();
    // The object at path ("/" the root, "/I1/I2" an instance, "/I1/N$3" a net with kind 0,
    // "/I1/U1/A" pin A of /I1/U1 with kind 1, in extended form). start: a cursor the path is
    // relative to, or NULL_DC for the top. Not found: the null cursor and nothing pushed.
    // Failures, with the null cursor: the fault point "orvo.hier_ref"; ORVO_BAD_PATH for a text
    // that is no path; ORVO_BAD_ARGUMENT for another kind; ORVO_STALE_CURSOR for an invalid start;
    // ORVO_NO_TOP_MODEL (the viewpoint's name) when there is no tree to look in; ORVO_TOO_DEEP
    // (path, MAX_TREE_DEPTH) for a path through a hierarchical position at the deepest level.
    Orvo_design_cursor hier_ref(Core_rstr const& path, Core_status& status,
                                Orvo_design_cursor const& start, long kind);

    // --- object change list -----------------------------------------------------
    Orvo_object_change_list& object_change_list() { return changes_; }
    long changed_object_count() const { return changes_.count(); }
    Orvo_design_cursor changed_object(long i) const { return changes_[i]; }
    // Marks the positions the pending changes rebuild (those below each changed position).
    void prepare_for_validity_checks();
    // Rebuilds the tree below every changed position; with reexpand true the rebuilt positions
    // that were expanded are expanded again at once. The change list is left as it is (its
    // owner clears it). Fails only at the fault point "orvo.revalidate" (nothing rebuilt).
    void revalidate(Core_status& status, bool reexpand);
    // Positions rebuilt by revalidate and apply_edits since the viewpoint was made (for tests).
    long rebuild_count() const { return rebuilds_; }

    // --- model updates ----------------------------------------------------------
    // Null, repeats and this viewpoint itself are ignored.
    void add_stale_reference(Pelk_do__Ref const& object);
    Pelk_ref_blist<Pelk_do> const& stale_references() const { return stale_; }
    // Checks that every stale object's stored version can be read. check_all false skips the
    // objects whose stored version is the one in memory. Failures: the fault point
    // "orvo.prepare_for_edits" and the object store's codes; nothing changes.
    void prepare_for_edits(Core_status& status, bool check_all);
    // Loads the stored version of every stale object (prepared or not), rebuilds every position
    // that shows one of them or an object using one of them, and empties the stale list. With
    // reexpand true rebuilt positions that were expanded are expanded again. Failures: the fault
    // point "orvo.apply_edits" (nothing done); a load failure stops the loading (unless
    // edit_flags[1] is set); objects loaded stay loaded and their positions are rebuilt, the
    // others stay stale. Every annotation of an attached manager whose object the rebuild took
    // away (its path no longer leads to an object) or bound to another model is added to its
    // manager's orphans (orvo_ba_mgr.h); orphaned_ba_total counts them all.
    void apply_edits(Core_status& status, bool reexpand);
    // Orphans apply_edits added to managers since the viewpoint was made: the difference
    // across an update is that update's.
    long orphaned_ba_total() const { return orphaned_ba_; }
    // Marks model as held by a tool (on true) or not any more (false).
    void active_reference(Pelk_do__Ref const& model, Core_status& status, bool on);
    Pelk_ref_blist<Pelk_do> const& active_references() const { return active_; }

    // Written by the change-distribution layer on every install; this layer never resets it.
    int install_marker = 0;
    // Two flag bytes cleared before a model update is prepared: [0] asks apply_edits to
    // rebuild the whole tree, [1] asks it to go on loading after a failed load.
    unsigned char edit_flags[2] = {0, 0};
    void clear_edit_flags() { edit_flags[0] = edit_flags[1] = 0; }

    // --- back annotation ------------------------------------------------------
    long ba_mgr_count() const { return mgrs_.count(); }
    Orvo_ba_mgr__Ref ba_mgr(long i) const;                 // null out of range
    long ba_mgr_index(Orvo_ba_mgr__Ref const& mgr) const;  // -1 when not attached
    Pelk_ref_blist<Orvo_ba_mgr> const& ba_mgrs() const { return mgrs_; }
    // Attaches mgr at index id (0..n inserts there, shifting later managers up; -1 appends).
    // Failures: the fault point "orvo.add_ba"; ORVO_NULL_MODEL; ORVO_BA_ATTACHED;
    // ORVO_BAD_BA_INDEX (id) for an index outside -1..n.
    void add_ba(Orvo_ba_mgr__Ref const& mgr, Core_status& status, long id,
                Orvo_ba_write_flag write_flag);
    // Detaches mgr. Failures: the fault point "orvo.remove_ba"; ORVO_NULL_MODEL;
    // ORVO_BA_NOT_ATTACHED.
    void remove_ba(Orvo_ba_mgr__Ref const& mgr, Core_status& status);
    // Removes every annotation of mgr (of manager index i). Failures: the fault point
    // "orvo.clear_ba"; ORVO_NULL_MODEL / ORVO_BAD_BA_INDEX; ORVO_BA_NOT_ATTACHED;
    // ORVO_BA_READ_ONLY.
    void clear_ba(Orvo_ba_mgr__Ref const& mgr, Core_status& status);
    void clear_ba(long i, Core_status& status);
    // True when manager i's annotations changed since it was attached; false out of range.
    bool ba_changed(long i) const;
    Orvo_ba_write_flag ba_write_flag(long i) const;  // BA_READ_ONLY out of range
    // Records an annotation change of manager i (the design link calls it).
    void note_ba_change(long i);
    // Checks every annotation of every manager against the tree: an annotation whose object
    // path no longer leads to an object is detached, one whose object is found again is
    // attached. Annotations left detached are reported as ORVO_DETACHED_BA (their count); the
    // annotations themselves are kept. Failures: the fault points "orvo.attempt_ba_reattachment"
    // and "orvo.ba_scnr".
    void attempt_ba_reattachment(Core_status& status);
    long detached_ba_count() const { return detached_ba_; }

    // --- primitive lists, parameters, property names ------------------------------
    Orvo_prop_list& primitive_list() { return prim_list_; }
    Orvo_prop_list& primitive_exception_list() { return prim_exc_list_; }
    // Notices that a list was edited; they count the edits. Failures: the fault points
    // "orvo.primitive_list_altered" and "orvo.primitive_exception_list_altered".
    void primitive_list_altered(Core_status& status);
    void primitive_exception_list_altered(Core_status& status);
    long primitive_list_edits() const { return prim_edits_; }
    long primitive_exception_list_edits() const { return prim_exc_edits_; }

    Orvo_prop_list& global_params() { return params_; }
    // Parameter edits: add sets the parameter (replacing one of that name), delete removes it
    // (false when absent), change replaces its value (adding it when absent). False, nothing
    // changed, for a property without a name and when the fault points "orvo.add_global_param",
    // "orvo.delete_global_param", "orvo.change_global_param" fire. notify is accepted for the
    // callers' form.
    bool add_global_param(Orvo_prop& prop, bool notify);
    bool delete_global_param(Orvo_prop_name const& name, bool notify);
    bool change_global_param(Orvo_prop& prop, bool notify);

    bool connectivity_sensitive_prop(Core_rstr const& name) const;
    bool connectivity_sensitive_prop(Orvo_prop_name const& name) const {
        return connectivity_sensitive_prop(name.text());
    }
    bool connectivity_sensitive_prop(char const* name) const {
        return connectivity_sensitive_prop(Core_rstr(name));
    }
    bool connectivity_sensitive_prop(std::string const& name) const {
        return connectivity_sensitive_prop(Core_rstr(name));
    }
    void add_connectivity_sensitive_prop(Core_rstr const& name);
    std::vector<std::string> const& connectivity_sensitive_props() const { return conn_sensitive_; }

    // --- storing -----------------------------------------------------------------
    // The top model's path, the primitive lists, the parameters, the connectivity-sensitive
    // names and the attached managers (path and write flag; their annotations are the
    // managers' own content). The tree is not stored. Reading a stored version into a
    // viewpoint without managers (one a session opened by path) attaches the stored ones,
    // opened in the viewpoint's session; a viewpoint with managers keeps its own.
    void write_content(Core_btagstream& out) const override;
    bool read_content(Core_btagstream& in, Core_status& status) override;

    // The completing step of a save (after write): in one transaction of the store, writes
    // every attached manager with BA_WRITE whose annotations changed since they were stored,
    // and checks that the store holds the viewpoint's version (Pelk_do::complete_save). On any
    // failure nothing of it is stored (with a backend that has transactions) and the codes of
    // the manager's write or of the check are pushed.
    void complete_save(Core_status& status, bool flag) override;
    // One more write for the next completing step, run inside its transaction after the
    // managers are written and before the check (what is stored beside the viewpoint, such as
    // its journal, lands with the save or not at all). It pushes its failure onto the status
    // it is given. Run once: every completing step drops it, also one that fails before it.
    void set_save_companion(std::function<void(Pelk_backend& backend, Core_status& status)> write);

    // --- references (Pelk_do_reference_scanner) ----------------------------------
    // Every model, part and symbol the viewpoint uses (reachable from the top model, with the
    // stale and active references), each once, in a stable order.
    long reference_count() const override;
    Pelk_do__Ref referenced_object(long position) const override;

  private:
    friend class Orvo_design_link;
    friend class Orvo_design_cursor;
    friend class Orvo_dtree_scnr;
    friend class Orvo_tree;

    // hier_ref without its fault point, for the layer's own lookups.
    Orvo_design_cursor find_path(Core_rstr const& path, Core_status& status,
                                 Orvo_design_cursor const& start, long kind);
    // How many leading components of text (a path from the top) the memo holds as they are;
    // from is the offset of the first component after them. 0 when the tree changed since.
    std::size_t memo_depth(std::string_view text, long kind, std::size_t& from) const;
    // Keeps the memo's first reused positions (none when the tree changed) before a walk.
    void memo_restart(std::size_t reused);
    // Records that the walk went on through the instance part at at.
    void memo_add(std::string_view part, Orvo_design_link* at);
    void collect_references() const;
    void drop_tree();
    void rebuild_loaded(bool reexpand, std::set<Pelk_do const*> const& loaded);

    Orvo_valid_model__Ref top_;
    Orvo_design_link* root_ = nullptr;  // one count
    Orvo_object_change_list changes_;
    Pelk_ref_blist<Orvo_ba_mgr> mgrs_;
    std::vector<Orvo_ba_write_flag> mgr_write_;
    std::vector<long> mgr_edits_;  // each manager's edit count when it was attached
    std::function<void(Pelk_backend&, Core_status&)> save_companion_;
    long detached_ba_ = 0;
    long orphaned_ba_ = 0;
    // What an annotation stands on: whether its path leads to an object, and for an instance
    // the path of the model it is bound to.
    struct Ba_place {
        bool found = false;
        std::string model;
    };
    Ba_place place_of(Core_rstr const& path);
    // Per attached manager, the place of every annotated path (with a non-empty list).
    std::vector<std::map<std::string, Ba_place>> ba_places();
    // The design edit count (Orvo::design_edits) for which detached_ba_ was last found.
    std::uint64_t reattach_edits_ = 0;
    bool reattach_known_ = false;
    std::vector<Orvo_design_link*> pending_;  // marked by prepare_for_validity_checks (counted)
    Pelk_ref_blist<Pelk_do> stale_;
    Pelk_ref_blist<Pelk_do> active_;
    Orvo_prop_list prim_list_;
    Orvo_prop_list prim_exc_list_;
    Orvo_prop_list params_;
    std::vector<std::string> conn_sensitive_;
    long prim_edits_ = 0;
    long prim_exc_edits_ = 0;
    long rebuilds_ = 0;
    // Grows whenever positions leave the tree (a rebuild below any position, the tree dropped):
    // what a lookup remembered about positions holds while it stays the same.
    unsigned long tree_changes_ = 0;
    // The instances the last lookup from the top walked through, so that the next lookup of a
    // path with the same leading components starts at the deepest of them: the first length
    // characters of text are "/" and the depth components walked, each followed by "/";
    // ends[k] is the offset just past component k's "/" and chain[k] its position (not
    // counted: valid while tree_changes_ stays as it was when they were found). The buffers
    // only grow.
    struct Path_memo {
        std::string text;
        std::size_t length = 0;
        std::size_t depth = 0;
        std::vector<std::size_t> ends;
        std::vector<Orvo_design_link*> chain;
        unsigned long tree_changes = 0;
    };
    Path_memo memo_;
    mutable std::vector<Pelk_do__Ref> refs_cache_;
};

#endif
