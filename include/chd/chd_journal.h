// The journal of a viewpoint: its history written into the store beside it by a save, so that
// a later session that opens the same design can undo past the save.
//
// A distributor with the journal turned on (Chd_obj::set_journal) has every save of its
// viewpoint write, in the same store transaction as the managers' writes and the save's check
// (SQLite, PostgreSQL; the memory and dir: backends write it as one entry, dir: through a
// file renamed into place), one entry at journal_key(viewpoint path): a JSON document (format
// FORMAT_VERSION) holding
//   - where it ends: the viewpoint's uid and stored version and each attached manager's path
//     and stored version, as the save left them;
//   - the operations that moved the history (change, undo, redo: who, when, the edits with the
//     values before and after), oldest first;
//   - the history's entries (undo and redo sides) in their stream form, for restoring.
// Bounded like the history (Chd_history::set_limits): it holds what the history holds.
//
// Turning the journal on reads the stored journal back: when it ends at the design this session
// opened (the same viewpoint version, the same manager versions, no unsaved edits) and the
// history is still empty, the history is restored from it, and undo goes back past the save.
// A journal that does not end there is not applied (CHD_JOURNAL_NOT_MATCHING), nor a damaged
// one (CHD_JOURNAL_DAMAGED); the viewpoint is used as it is either way.
#ifndef CHD_CHD_JOURNAL_H
#define CHD_CHD_JOURNAL_H

#include "chd/chd_export.h"

#include <string>
#include <vector>

#include "chd/chd_history.h"
#include "chd/core/core_status.h"

class Orvo_design_viewpoint;
class Pelk_backend;

class CHD_EXPORT Chd_journal {
  public:
    static constexpr int FORMAT_VERSION = 1;
    // The stored entry's type name.
    static char const* const TYPE_NAME;
    // The store path of the journal of the viewpoint stored at vpt_path.
    static std::string journal_key(std::string const& vpt_path);

    struct Manager {
        std::string path;
        std::string version;
    };

    std::string viewpoint;          // the viewpoint's store path
    std::string viewpoint_uid;      // uuid text
    std::string viewpoint_version;  // uuid text: the stored version the journal ends at
    std::vector<Manager> managers;  // attached managers, in the viewpoint's order
    std::int64_t saved_ms = 0;      // wall-clock time of the save, ms since 1970 UTC
    std::vector<Chd_history_step> steps;
    std::vector<Chd_history_entry> undo;
    std::vector<Chd_history_entry> redo;

    // The journal of vpt as it stands (its versions) with what history holds (nothing when
    // null), saved now.
    static Chd_journal of(Orvo_design_viewpoint const& vpt, Chd_history const* history);

    std::string to_text() const;
    // Reads a document to_text wrote. False with CHD_JOURNAL_DAMAGED (vpt_path, what is wrong)
    // pushed on anything else (not JSON, another format or version, a missing or ill-typed
    // field, an entry record that does not read back); the journal is left as it was.
    bool from_text(std::string const& text, std::string const& vpt_path, Core_status& status);

    // True when the journal ends at the design vpt holds now.
    bool ends_at(Orvo_design_viewpoint const& vpt) const;

    // The operations, one block each: when (UTC), who, kind, then one line per edit.
    std::string describe() const;

    // Stores the journal at journal_key(viewpoint) through backend. False with the backend's
    // failure and CHD_JOURNAL_WRITE_FAILED pushed.
    bool store(Pelk_backend& backend, Core_status& status) const;
    // Reads the journal stored for vpt_path. False without a status entry when there is none
    // (found false); false with the failure (CHD_JOURNAL_DAMAGED, the backend's) otherwise.
    bool load(Pelk_backend& backend, std::string const& vpt_path, bool& found,
              Core_status& status);
};

#endif
