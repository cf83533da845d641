// The edit history of a viewpoint: what each completed change operation installed, for undo
// and redo (Chd_client::undo / redo) and for tools that write it down (a journal).
//
// Every distributor keeps the history of its own viewpoint (Chd_obj::history()). When a change
// operation's install succeeds there, the distributor appends one entry: who started the
// operation, when it was installed here, and every edit it made to this viewpoint with the
// value before and after. An object edit names its object by passive id, in the id's stream
// form, so that an object still in the design is found again after a reload that kept it.
// Several edits of one property in one operation make one edit, from the first value before to
// the last value after. Edits that changed nothing are left out.
//
// The history is two stacks: the entries undo would reach (newest last) and the entries that
// redo would reach again (the next one last). A fresh change empties the redo side. Limits on
// the number of entries and on their bytes drop the oldest entries first.
//
// Ownership: entries and edits are plain values; the history owns its entries.
#ifndef CHD_CHD_HISTORY_H
#define CHD_CHD_HISTORY_H

#include "chd/chd_export.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "chd/core/core_btagstream.h"
#include "chd/core/core_status.h"
#include "chd/orvo/orvo_prop.h"

// Which operation a change queue is, for the history: a fresh change, or the undo or redo of
// the entry numbered serial. Set on the queue by the distributor that opens it; every copy of
// the queue, in this process and in others, carries it.
struct Chd_history_mark {
    enum Step : int { FRESH = 0, UNDO = 1, REDO = 2 };
    Step step = FRESH;
    std::uint64_t serial = 0;  // 0: not numbered yet
    std::string who;           // the tool that started it (the link's name)
};

// One edit: the state of one property before and after the operation.
class CHD_EXPORT Chd_history_edit {
  public:
    enum Kind : int {
        OBJECT = 0,               // an annotation of a design object in one manager
        PRIMITIVE = 1,            // the viewpoint's primitive list
        PRIMITIVE_EXCEPTION = 2,  // the viewpoint's primitive exception list
        PARAMETER = 3,            // the viewpoint's global parameters
    };

    Kind kind = OBJECT;
    // OBJECT: the object's passive id as Chd_passive_id::write writes it, and its path when the
    // edit was recorded (for messages; the id decides). Empty for the other kinds.
    std::string object_id;
    std::string object_path;
    // OBJECT: the back-annotation manager index of the annotation.
    long ba_mgr_id = 0;
    // OBJECT: the annotation went with the clearing of its manager's back annotation.
    bool cleared = false;
    // The property before and after; a side that held no property has present false and a
    // property with only the name.
    bool before_present = false;
    Orvo_prop before;
    bool after_present = false;
    Orvo_prop after;

    // The property's name (the same on both sides).
    Orvo_prop_name const& name() const { return before.get_prop_name(); }
    // What the edit costs the history, roughly its bytes.
    std::size_t bytes() const;
    bool operator==(Chd_history_edit const& other) const;
    bool operator!=(Chd_history_edit const& other) const { return !(*this == other); }
};

// What one operation installed in one viewpoint.
class CHD_EXPORT Chd_history_entry {
  public:
    // The operation's number, the same in every distributor and process that installed it (an
    // undo or redo names the entry it reverses by it).
    std::uint64_t serial = 0;
    // The name of the tool (the link of the distributor that started the operation; empty when
    // not known).
    std::string who;
    // Wall-clock time of the install here, in milliseconds since 1970-01-01 UTC.
    std::int64_t when_ms = 0;
    std::vector<Chd_history_edit> edits;

    std::size_t bytes() const;
    bool operator==(Chd_history_entry const& other) const;
    bool operator!=(Chd_history_entry const& other) const { return !(*this == other); }

    // Appends the entry to stream as tagged records (serial as two longs, who, when, the edit
    // count, then per edit its kind, id bytes, path, manager, cleared flag and both sides).
    void write(Core_btagstream& stream) const;
    // Reads one entry written by write. On a damaged or foreign record pushes
    // CHD_HISTORY_BAD_RECORD, leaves the entry as it was and answers false.
    bool read(Core_btagstream& stream, Core_status& status);
};

// One completed operation as a journal lists it: a fresh change, an undo or a redo, who ran it
// and when, and the edits it made here in the order it made them (an undo's edits go from the
// entry's after to its before). entry.serial is the entry's number.
struct Chd_history_step {
    Chd_history_mark::Step kind = Chd_history_mark::FRESH;
    Chd_history_entry entry;
};

class CHD_EXPORT Chd_history {
  public:
    // Default limits: entries held (both sides together) and their bytes. max_entries 0 turns
    // the history off: nothing is recorded.
    static constexpr long DEFAULT_MAX_ENTRIES = 100;
    static constexpr std::size_t DEFAULT_MAX_BYTES = 8u << 20;

    Chd_history() = default;

    // The entries undo reaches, oldest first (entry(undo_count() - 1) is undone next).
    std::size_t undo_count() const { return undo_.size(); }
    Chd_history_entry const& undo_entry(std::size_t i) const { return undo_[i].step->entry; }
    // The entries redo reaches, the next one last.
    std::size_t redo_count() const { return redo_.size(); }
    Chd_history_entry const& redo_entry(std::size_t i) const { return redo_[i].step->entry; }
    // The bytes both sides hold.
    std::size_t bytes() const { return bytes_; }

    long max_entries() const { return max_entries_; }
    std::size_t max_bytes() const { return max_bytes_; }
    bool enabled() const { return max_entries_ > 0; }
    // Sets the limits and drops what no longer fits. Negative counts count as 0.
    void set_limits(long max_entries, std::size_t max_bytes);

    // A new entry on the undo side, as a fresh change leaves it: the redo side goes, then the
    // oldest entries until the limits hold. An entry bigger than max_bytes by itself cannot be
    // kept, and then nothing older can be undone either: the undo side is emptied.
    void append(Chd_history_entry entry);
    // append(entry), then the fresh change's step, as log_step would log it; the entry and its
    // step are one copy (neither changes while the history holds it).
    void append_logged(Chd_history_entry entry);
    // Replaces both sides (a journal read back), then applies the limits.
    void restore(std::vector<Chd_history_entry> undo, std::vector<Chd_history_entry> redo);
    // Moves the newest undo entry to the redo side / the next redo entry back; false when the
    // side is empty.
    bool move_to_redo();
    bool move_to_undo();
    // Drops the newest undo entry and everything older (what can no longer be undone).
    void end_undo_side();
    // Drops the next redo entry and everything beyond it.
    void end_redo_side();
    void clear();

    // The operations that moved this history, oldest first, for a journal: every append is a
    // fresh change, every move of an entry an undo or redo (log_step, called by who moved it).
    // Bounded by the same limits as the entries (the oldest steps go first); cleared with the
    // history.
    std::size_t step_count() const { return steps_.size(); }
    Chd_history_step const& step(std::size_t i) const { return *steps_[i].step; }
    void log_step(Chd_history_step step);
    // Replaces the steps (a journal read back), then applies the limits.
    void restore_steps(std::vector<Chd_history_step> steps);

    // A number for a new operation, unlike any other this process hands out, and unlikely to
    // meet one another process hands out.
    static std::uint64_t new_serial();

  private:
    // An entry (the step's entry) or a step, and its bytes, counted once. A fresh change's
    // entry and its step share one.
    struct Held {
        std::shared_ptr<Chd_history_step const> step;
        std::size_t bytes = 0;
    };
    static Held hold(Chd_history_step step);
    void fit();
    void fit_steps();
    void recount();
    bool fresh(Chd_history_entry entry, Held& held);
    void append_held(Held held);
    void log_held(Held held);

    std::deque<Held> undo_;
    std::deque<Held> redo_;
    std::deque<Held> steps_;
    std::size_t step_bytes_ = 0;
    std::size_t bytes_ = 0;
    long max_entries_ = DEFAULT_MAX_ENTRIES;
    std::size_t max_bytes_ = DEFAULT_MAX_BYTES;
};

#endif
