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
#include <unordered_map>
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

    // Room for the edits of a queue of n items.
    void expect(long n) {
        if (n <= 0)
            return;
        edits_.reserve(static_cast<std::size_t>(n));
        keys_.reserve(static_cast<std::size_t>(n));
    }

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
    std::vector<Chd_history_edit> edits_;
    // What makes two edits of one operation one edit: the object's position in the tree (null
    // for the lists), the kind, the manager and the interned name.
    struct Key {
        void const* link;
        long pin;
        int kind;
        long m;
        char const* name;
        bool operator==(Key const& o) const {
            return link == o.link && pin == o.pin && kind == o.kind && m == o.m && name == o.name;
        }
    };
    struct Key_hash {
        std::size_t operator()(Key const& k) const {
            std::size_t h = std::hash<void const*>()(k.link);
            for (std::size_t v : {std::hash<char const*>()(k.name), static_cast<std::size_t>(k.pin),
                                  static_cast<std::size_t>(k.kind), static_cast<std::size_t>(k.m)})
                h = h * 0x100000001B3ull ^ v;
            return h;
        }
    };
    // The key of each edit, in order; a search looks through them while there are few, and
    // through index_ (made when they become many) afterwards.
    static constexpr std::size_t FEW = 16;
    long find(Key const& key);
    std::vector<Key> keys_;
    std::unordered_map<Key, long, Key_hash> index_;
    long current_ = -1;
    Orvo_design_cursor current_cursor_;
};

#endif
