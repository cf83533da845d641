// Passive ids: names of design objects that survive edits, reloads and processes.
//
// A design cursor is tied to the in-memory design tree and becomes invalid when the tree is
// rebuilt. A Chd_passive_id records instead the object's full path name, its kind (0 net, 1 pin,
// 2 instance, the kinds of Orvo_design_viewpoint::hier_ref) and, for every path component with a
// generated name (one holding I, N or P immediately followed by "$"), that name with the uid of
// the level model above it. current_object() looks the path up again in the viewpoint of the
// current distributor and refuses the result (NULL_DC) when one of the recorded models no longer
// has its uid, since a generated name may then stand for another object. An id is written to and
// read from a tagged stream as one record: type, path, n, then n pairs of leaf name and uid.
//
// Ownership: a passive id owns its path, its uid list and the list's items, all on the id's heap
// (the list itself lives inside the id, its storage on the heap), which must outlive the id; a
// uid item owns its leaf name (the items an id builds together share one block with their names,
// which the id frees). Chd_uid_list owns only its storage.
// Passive ids are not copied.
#ifndef CHD_CHD_PASSIVE_ID_H
#define CHD_CHD_PASSIVE_ID_H

#include "chd/chd_export.h"

#include <cstdint>

#include "chd/core/core_blist.h"
#include "chd/core/core_btagstream.h"
#include "chd/core/core_heap.h"
#include "chd/core/core_status.h"
#include "chd/core/core_string.h"
#include "chd/core/core_uuid.h"
#include "chd/orvo/orvo_cursor.h"

// One recorded component: a generated name and the uid of the level model above it.
class CHD_EXPORT Chd_uid_item {
  public:
    CORE_HEAP_OPERATORS

    // Copies uid, and leafname onto heap (null: the global heap).
    Chd_uid_item(Core_uuid uid, Core_rstr const& leafname, Core_heap* heap);
    ~Chd_uid_item();  // frees the name it owns
    Chd_uid_item(Chd_uid_item const&) = delete;
    Chd_uid_item& operator=(Chd_uid_item const&) = delete;

    Core_uuid old_uid() const { return old_uid_; }
    // The stored name (null when a null name was stored).
    Core_rstr leafname() const { return text_ != nullptr ? Core_rstr(text_, length_) : Core_rstr(); }

  private:
    friend class Chd_passive_id;
    // An item whose name (NUL-terminated, or null) lies in its id's block: it owns nothing.
    struct In_block {};
    Chd_uid_item(Core_uuid uid, char const* text, std::size_t length, In_block)
        : text_(text), length_(length), old_uid_(uid) {}

    char const* text_ = nullptr;
    std::size_t length_ = 0;
    bool owns_text_ = false;
    Core_uuid old_uid_;
};

// A block list whose entries are Chd_uid_item*; the items belong to the passive id.
class CHD_EXPORT Chd_uid_list : public Core_blist {
  public:
    using Core_blist::Core_blist;
    using Core_blist::operator=;

    // Entry i as an item (null out of range).
    Chd_uid_item* item(long i) const { return static_cast<Chd_uid_item*>(at(i)); }
};

class CHD_EXPORT Chd_passive_id {
  public:
    CORE_HEAP_OPERATORS

    // An empty id to be filled by read: no path, no uid list, kind NO_TYPE, heap chd__misc_heap.
    Chd_passive_id();
    // The id of the object dc designates. status is reset and nothing is reported. The path,
    // the list and its entries go on heap. During an operation, the operation's root-of-changes
    // table decides whether uids are recorded (none for a changed object, nor below one unless
    // the rest of the path has a generated name).
    Chd_passive_id(Orvo_design_cursor const& dc, Core_status& status, Core_heap* heap);
    ~Chd_passive_id();
    Chd_passive_id(Chd_passive_id const&) = delete;
    Chd_passive_id& operator=(Chd_passive_id const&) = delete;

    // The kind of an id that designates no instance, net or pin (a default id, or a cursor that
    // is null or of another kind).
    static constexpr int NO_TYPE = -1;

    Core_rstr pathname() const { return pathname_.rstr(); }  // null when there is none
    int object_type() const { return object_type_; }
    // The recorded entries, from the object upward; null for a default id never read.
    Chd_uid_list const* uid_list() const { return uid_list_; }
    Core_heap* heap() const { return heap_; }

    // The object in the viewpoint of the current distributor, or NULL_DC when the path leads
    // nowhere, a recorded uid no longer matches, the id holds fewer entries than the path needs
    // or a pin id finds no pin. status is not reset; only the lookup adds to it. Without a
    // current distributor or viewpoint: NULL_DC, nothing reported.
    Orvo_design_cursor current_object(Core_status& status);
    // The same, and when the path still leads to an object that a check refuses (a model
    // holding a generated name of the path changed since the id was made: the name may now
    // stand for another object), CHD_PASSIVE_ID_STALE (the path) is pushed onto refusal.
    // status is used as above; refusal is not reset.
    Orvo_design_cursor current_object(Core_status& status, Core_status& refusal);

    // Writes the record: type (long), path (string, null stays null), n (long), then per entry
    // its leaf name and uid.
    void write(Core_btagstream& stream) const;
    // Reads one record. On success the id holds exactly the record's type, path and entries;
    // when the stream fails (truncated, damaged or foreign bytes) the id is left as it was and
    // the stream stays failed. A count of zero or less reads no entry.
    void read(Core_btagstream& stream);

  private:
    void append_uid(Core_uuid uid, Core_rstr const& leafname);
    // The climb of building from at, name being the component below at: an entry for every
    // generated component, with the uid of the level above it, up to the root.
    void record_climb(Orvo_design_link* at, Core_rstr name);
    void release_uids();  // frees every item and the list
    // Room for the next n items and name_bytes characters of their names (each with its '\0')
    // in one block on the heap, so that an id's items lie side by side (resolving reads their
    // uids in order) and its items and names cost one block instead of 2n.
    void reserve_uids(long n, std::size_t name_bytes);

    // The climb of current_object from at, the level above the path component that ends at
    // offset end of text, using entries from i on: true when every checked uid holds.
    bool climb_from(char const* text, std::size_t end, Orvo_design_link const* at, long i);
    // Whether the generated components of the path (text, length bytes) that found r still
    // name what the id recorded: the object's own, then the climb above it.
    bool generated_components_hold(Orvo_design_cursor const& r, char const* text,
                                   std::size_t length);
    // The list the id holds: its own, which lives inside it so that an id costs no block for
    // its list; emptied when a record replaces the entries.
    Chd_uid_list* fresh_uid_list();

    int object_type_ = NO_TYPE;
    Core_sstr pathname_;
    Chd_uid_list* uid_list_ = nullptr;  // null or own_uid_list_
    Core_heap* heap_ = nullptr;
    Chd_uid_list own_uid_list_;  // its block on heap_
    // The block of reserve_uids: slab_size_ items, the first slab_used_ of them built, then
    // names_size_ characters of their names, names_used_ of them taken; items outside it are
    // blocks of their own, with names of their own.
    Chd_uid_item* slab_ = nullptr;
    long slab_size_ = 0;
    long slab_used_ = 0;
    std::size_t names_size_ = 0;
    std::size_t names_used_ = 0;
    // The climb of current_object for this path: the parent steps between the levels whose
    // uids it checks, read from the path text once (-1: not yet, -2: more than fit here).
    static constexpr int MAX_CLIMB_PLAN = 16;
    std::uint16_t climb_plan_[MAX_CLIMB_PLAN] = {};
    int climb_plan_size_ = -1;
    // Whether the path holds a "$" (-1: not read yet); kept with the plan, for the same path.
    signed char path_has_dollar_ = -1;
    // The last current_object found an object and refused it on a check.
    bool refused_ = false;
};

#endif
