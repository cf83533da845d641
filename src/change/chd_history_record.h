// Recording what an install makes of a viewpoint, for its history (chd/chd_history.h).
//
// The install asks the recorder before and after each item (and before a clear of back
// annotation); the recorder reads the state the item changes on both sides and, when the
// install ends, turns what it saw into the viewpoint's next history entry, or into the move
// of an undo or redo between the history's two sides.
//
// Internal to the library: included by the change sources, not installed.
#ifndef CHD_SRC_CHANGE_CHD_HISTORY_RECORD_H
#define CHD_SRC_CHANGE_CHD_HISTORY_RECORD_H

#include <string>
#include <vector>

#include "chd/chd_change.h"
#include "chd/chd_history.h"
#include "chd/orvo/orvo.h"

// The state of edit's property in vpt now (for an object edit, at cursor): into prop, with
// the edit's name (name only when absent); answers whether it is present.
bool chd_history_state(Orvo_design_viewpoint& vpt, Chd_history_edit const& edit,
                       Orvo_design_cursor const& cursor, Orvo_prop& prop);

class Chd_history_recorder {
  public:
    explicit Chd_history_recorder(Orvo_design_viewpoint& vpt) : vpt_(vpt) {}

    // Room for the edits of items changes (a hint: more still fit), so that recording them does
    // not move the edits made so far.
    void expect(long items);

    // Every annotation of manager m, before the install clears them.
    void clearing(long m);
    void before(Chd_change_item const& item);
    void after(Chd_change_item const& item);
    // The install ended (installed: without an error). A fresh change becomes an entry, an
    // undo or redo moves its entry; an install that failed after changing something ends the
    // history, which no longer describes the design.
    void commit(Chd_history& history, Chd_history_mark const& mark, bool installed);

  private:
    // The edit that item (or an annotation of the clearing) changes, found or added; -1 when
    // the item is nothing the history keeps.
    long edit_for(Chd_history_edit::Kind kind, Orvo_design_cursor const& cursor, long m,
                  Orvo_prop_name const& name);
    bool read_state(Chd_history_edit const& edit, Orvo_design_cursor const& cursor,
                    Orvo_prop& prop) {
        return chd_history_state(vpt_, edit, cursor, prop);
    }

    Orvo_design_viewpoint& vpt_;
    // The hash of what tells edits apart: kind, manager, object path and property name.
    static std::size_t hash_of(Chd_history_edit::Kind kind, long m, std::string const& path,
                               Orvo_prop_name const& name);
    void index_add(long at, std::size_t hash);
    static constexpr std::size_t FEW_EDITS = 8;

    std::vector<Chd_history_edit> edits_;
    // The edits edit_for made, in order (the clearing adds others); with more than FEW_EDITS
    // of them, index_ finds them by hash_of (open addressing, at most half full, -1 free),
    // else they are compared in place.
    std::vector<long> keyed_;
    std::vector<long> index_;
    long current_ = -1;
    Orvo_design_cursor current_cursor_;
};

#endif
