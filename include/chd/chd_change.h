// Change records and the change queue of a property-change operation.
//
// A property-change operation collects its edits before anything touches the viewpoint. Each
// edit is a Chd_change_item: the design object (a design cursor), the property before and after
// the edit, the change type and three flags. The queue, a Chd_change_list, also carries the
// settings of the operation: the back-annotation manager it belongs to, whether it holds
// primitive-or-parameter changes, and whether the back annotation is cleared first.
//
// Ownership: an item owns its cursor, its two properties and the private copies of their string
// values (on the library heap chd__misc_heap), so a queued edit does not depend on the caller's
// property objects once appended. A queue owns its items and frees them when it is destroyed.
// Copying an item or a queue duplicates what it owns, so an original and its copy can both be
// destroyed. The distributor owns the queue of its open operation (Chd_obj::change_queue()).
//
// Property names are compared throughout the library with chd_rstr_equal /
// chd_rstr_not_equal, in which a null string counts as the empty string.
#ifndef CHD_CHD_CHANGE_H
#define CHD_CHD_CHANGE_H

#include "chd/chd_export.h"

#include "chd/chd_client.h"
#include "chd/chd_history.h"
#include "chd/core/core_heap.h"
#include "chd/core/core_list.h"
#include "chd/core/core_string.h"
#include "chd/orvo/orvo.h"

// True when the two texts are identical, a null string reading as "".
CHD_EXPORT bool chd_rstr_equal(Core_rstr const& a, Core_rstr const& b);
// The negation of chd_rstr_equal.
CHD_EXPORT bool chd_rstr_not_equal(Core_rstr const& a, Core_rstr const& b);

class Chd_change_list;

// Pushes CHD_CHANGE_CONFLICT for queue's conflicting item (its property name and object path)
// and CHD_FAILED.
CHD_EXPORT void chd_push_change_conflict(Chd_change_list const& queue, Core_status& status);

class CHD_EXPORT Chd_change_item {
  public:
    CORE_HEAP_OPERATORS
    using CHD_CHANGE_TYPE = Chd_client::CHD_CHANGE_TYPE;

    // Copies dc and the two properties: each copy takes the source's name as interned in the
    // global property-name table; string values (code 2 and every code >= 0x100) are kept in a
    // private buffer of the item, integers and reals are copied by value, anything else by
    // assigning the whole property. to_be_invalid starts false.
    Chd_change_item(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                    Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE type, bool conn_change,
                    bool prim_exception, long ba_mgr_id);
    // Copies every field; the private string buffers are duplicated, not shared.
    Chd_change_item(Chd_change_item const& other);
    Chd_change_item& operator=(Chd_change_item const& other);
    // Frees the two string buffers, then the properties and the cursor go.
    ~Chd_change_item();

    Orvo_design_cursor const& design_cursor() const { return design_cursor_; }
    Orvo_prop const& old_prop() const { return old_prop_; }
    Orvo_prop const& new_prop() const { return new_prop_; }
    // The caller's flag, handed to the clients unchanged; the library does not read it.
    bool point() const { return point_; }
    // For primitive-property edits: the edit goes to the primitive exception list.
    bool prim_exception() const { return prim_exception_; }
    CHD_CHANGE_TYPE change_type() const { return change_type_; }
    // The edit is connectivity sensitive.
    bool conn_change() const { return conn_change_; }
    // Set while installing when the item's cursor is to become invalid; such items are then
    // removed from the queue.
    bool to_be_invalid() const { return to_be_invalid_; }
    void set_to_be_invalid(bool on) { to_be_invalid_ = on; }
    // An object edit of an operation whose primitive or parameter edits make the root a
    // changed object: revalidation rebuilds the whole tree, and the edit would be dropped with
    // its cursor although its object is still there. keep_across_rebuild records the path (and
    // the root of the object's viewpoint) while the cursor is valid; such an item is not
    // removed by the install, and relocate gives it the cursor its path leads to afterwards
    // (false when it leads nowhere, or when nothing was recorded and the cursor is invalid).
    void keep_across_rebuild();
    bool kept_across_rebuild() const { return !kept_root_.is_null(); }
    bool relocate();
    // Index of the back-annotation manager of the edit among the viewpoint's managers.
    long ba_mgr_id() const { return ba_mgr_id_; }
    // The private copies of the string values of new_prop and old_prop (null for values that
    // are not strings).
    char const* new_str_value() const { return new_str_value_; }
    char const* old_str_value() const { return old_str_value_; }
    // Replaces old_prop (and its private string copy) with value: the value the object holds
    // now, after another operation installed an edit of the same property.
    void set_old_prop(Orvo_prop const& value);

    // Writes seven lines to the output sink: "DWID: ", "    prop_name: ", "    old_val: ",
    // "    new_val: ", "    point: " (point), "    point: " (conn_change), "    ba_mgr_id: ".
    void dump() const;

  private:
    // Copies src into dst as described for the constructor; answers the buffer kept, or null.
    static char* copy_prop(Orvo_prop const& src, Orvo_prop& dst);
    static char* copy_text(char const* text);
    void copy_fields(Chd_change_item const& other);

    Orvo_design_cursor design_cursor_;
    Orvo_prop old_prop_;
    Orvo_prop new_prop_;
    bool point_;
    bool prim_exception_;
    CHD_CHANGE_TYPE change_type_;
    bool conn_change_;
    bool to_be_invalid_;
    long ba_mgr_id_;
    char* new_str_value_;
    char* old_str_value_;
    Orvo_design_cursor kept_root_;  // keep_across_rebuild: the root of the object's viewpoint
    Core_string kept_path_;
    long kept_kind_ = 0;
};

// The change queue: Chd_change_item* entries, owned by the list, in the order appended.
class CHD_EXPORT Chd_change_list : public Core_slist {
  public:
    CORE_HEAP_OPERATORS
    using CHD_CHANGE_TYPE = Chd_client::CHD_CHANGE_TYPE;

    // An empty queue: ba_mgr_id 0, prim_or_param and clear_ba false.
    Chd_change_list();
    // A queue with copies of other's items and the same three settings.
    Chd_change_list(Chd_change_list const& other);
    Chd_change_list& operator=(Chd_change_list const& other);
    // Destroys and frees every item, then the list itself.
    ~Chd_change_list() override;

    // Builds an item from the arguments on chd__misc_heap and adds it at the end.
    void append_change(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                       Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE type,
                       bool conn_change, bool prim_exception, long ba_mgr_id);
    // The item at position i (0 the first), or null outside the queue.
    Chd_change_item* item(long i) const;
    // Writes the dump of every item, in queue order, with nothing between them.
    void dump() const;

    // The back-annotation manager of the operation.
    long ba_mgr_id() const { return ba_mgr_id_; }
    void set_ba_mgr_id(long id) { ba_mgr_id_ = id; }
    // The queue holds at least one primitive-property or parameter change.
    bool prim_or_param() const { return prim_or_param_; }
    void set_prim_or_param(bool on) { prim_or_param_ = on; }
    // The operation clears the back annotation of ba_mgr_id before installing; such a queue
    // may hold no item.
    bool clear_ba() const { return clear_ba_; }
    void set_clear_ba(bool on) { clear_ba_ = on; }
    // The queue is a distributor's copy of the queue another distributor opened
    // (Chd_obj::cache_changes). The object edits of a copy are installed by the distributor
    // that queued them, so that each is applied once; a copy installs its primitive and
    // parameter edits into its own viewpoint.
    bool copied() const { return copied_; }
    void set_copied(bool on) { copied_ = on; }
    // The queue came from another process, its cursors resolved in vpt: no distributor of this
    // process has applied its edits, so the distributor of vpt that copies it installs them all
    // (and clears back annotation when the queue says so), as the one that queued them did in
    // its own process. Null for a queue of this process.
    Orvo_design_viewpoint const* received_into() const { return received_into_; }
    void set_received_into(Orvo_design_viewpoint const* vpt) { received_into_ = vpt; }
    // Another operation removed a property that an edit of this still-open queue expects: the
    // queue's operation is refused with CHD_CHANGE_CONFLICT when it ends.
    bool conflict() const { return conflict_; }
    void set_conflict(bool on) { conflict_ = on; }
    // Gives every edit the old value its property holds now in vpt (the viewpoint of the
    // primitive lists and parameters; object edits read their objects), as the edit's check
    // read it when it was queued: another operation may have installed an edit of the same
    // property since. An edit whose property or object is gone sets conflict. Answers
    // !conflict().
    bool verify_against_design(Orvo_design_viewpoint* vpt);
    // The first edit that verify_against_design found impossible (null when none).
    Chd_change_item const* conflicting_item() const { return conflicting_; }

    // Which operation the queue is for the history (a fresh change, an undo or a redo).
    Chd_history_mark const& history_mark() const { return history_mark_; }
    void set_history_mark(Chd_history_mark const& mark) { history_mark_ = mark; }

    // A new queue on chd__misc_heap, as new (chd__misc_heap) Chd_change_list would make it
    // (freed with delete), from blocks the library keeps for queues.
    static Chd_change_list* make();

  protected:
    // Envelopes on the global heap come from blocks kept for them (freed as before).
    Core_list_envelope* allocate_envelope(void* item) override;

  private:
    void delete_items();
    void copy_items(Chd_change_list const& other);

    long ba_mgr_id_ = 0;
    bool prim_or_param_ = false;
    bool clear_ba_ = false;
    bool copied_ = false;
    bool conflict_ = false;
    Chd_change_item const* conflicting_ = nullptr;
    Orvo_design_viewpoint const* received_into_ = nullptr;
    Chd_history_mark history_mark_;
};

#endif
