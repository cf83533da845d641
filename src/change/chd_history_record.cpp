// What an install makes of a viewpoint, recorded for its history.
#include "chd_history_record.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string_view>

#include <unistd.h>
#include <utility>

#include "chd/chd_obj.h"
#include "chd/chd_passive_id.h"
#include "chd_change_util.h"
#include "chd/core/core.h"

namespace {

using Kind = Chd_history_edit::Kind;

bool kind_of(Chd_change_item const& item, Kind& kind) {
    switch (item.change_type()) {
        case Chd_client::CHD_ADD_PROP:
        case Chd_client::CHD_DELETE_PROP:
        case Chd_client::CHD_CHANGE_PROP:
            kind = Chd_history_edit::OBJECT;
            return true;
        case Chd_client::CHD_ADD_PRIM_PROP:
        case Chd_client::CHD_DELETE_PRIM_PROP:
        case Chd_client::CHD_CHANGE_PRIM_PROP:
            kind = item.prim_exception() ? Chd_history_edit::PRIMITIVE_EXCEPTION
                                         : Chd_history_edit::PRIMITIVE;
            return true;
        case Chd_client::CHD_ADD_PARAM:
        case Chd_client::CHD_DELETE_PARAM:
        case Chd_client::CHD_CHANGE_PARAM:
            kind = Chd_history_edit::PARAMETER;
            return true;
        default:
            return false;
    }
}

// The marker item of a clear installs nothing.
bool is_clear_marker(Chd_change_item const& item) {
    Orvo_prop const& prop = item.new_prop();
    return item.change_type() == Chd_client::CHD_ADD_PROP && prop.prop_type() == ORVO_PROP_NULL &&
           chd_rstr_equal(prop.get_prop_name().text(), CHD_CLEAR_BA_MARKER);
}

bool changed(Chd_history_edit const& edit) {
    if (edit.before_present != edit.after_present)
        return true;
    return edit.before_present && !edit.before.same_value(edit.after);
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The object an annotation of the clearing belongs to: annotations are keyed by path, which
// names an instance, a net or a pin.
Orvo_design_cursor object_at(Orvo_design_viewpoint& vpt, Core_rstr const& path) {
    static long const KINDS[] = {Orvo_design_viewpoint::REF_INSTANCE,
                                 Orvo_design_viewpoint::REF_NET, Orvo_design_viewpoint::REF_PIN};
    for (long kind : KINDS) {
        Core_status scratch;
        Orvo_design_cursor dc = vpt.hier_ref(path, scratch, Orvo_design_cursor::NULL_DC, kind);
        if (!scratch.holds_error() && !dc.is_null() && dc.is_valid())
            return dc;
    }
    return Orvo_design_cursor();
}

// The path and the passive id (stream form) of an object's position: every recorded edit of an
// object needs both, and the next operations mostly edit the same objects again. Forming them
// costs more than the rest of the edit's recording, so the last ones formed are kept by
// position, while the design is not edited (the path of a position and the ids of its
// components stand until then). Positions that share a slot take turns.
class Object_names {
  public:
    struct Names {
        std::string path;
        std::string id;
    };
    // The path and id of the position of cursor (valid, of viewpoint vpt); valid until the
    // next find.
    Names const& find(Orvo_design_viewpoint const& vpt, Orvo_design_cursor const& cursor) {
        Slot& slot = slots_[index(cursor.link(), cursor.pin_index())];
        std::uint64_t const edits = Orvo::design_edits();
        if (!(slot.used && slot.vpt == &vpt && slot.link == cursor.link() &&
              slot.pin == cursor.pin_index() && slot.design_edits == edits)) {
            Core_sbuf buffer(chd__misc_heap);
            cursor.pathname(buffer, false);
            slot.names.path = buffer.rstr().to_string();
            Core_status scratch;
            Chd_passive_id passive(cursor, scratch, chd__misc_heap);
            Core_btagstream bytes;
            passive.write(bytes);
            slot.names.id = bytes.take_bytes();
            // The count before: should forming the id have moved it, the next look forms again.
            slot.design_edits = edits;
            slot.used = true;
            slot.vpt = &vpt;
            slot.link = cursor.link();
            slot.pin = cursor.pin_index();
        }
        return slot.names;
    }

  private:
    static constexpr unsigned BITS = 10;
    struct Slot {
        bool used = false;
        Orvo_design_viewpoint const* vpt = nullptr;
        void const* link = nullptr;
        long pin = -1;
        std::uint64_t design_edits = 0;
        Names names;
    };
    static std::size_t index(void const* link, long pin) {
        std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(link)) ^
                          (static_cast<std::uint64_t>(pin) << 32);
        h *= 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(h >> (64 - BITS));
    }
    Slot slots_[std::size_t{1} << BITS];
};

Object_names& object_names() {
    static Object_names* names = new Object_names;  // never destroyed: recorders run at exit
    return *names;
}

// Whether the edits an undo (or redo) installed here are exactly entry's edits taken back
// (made again): then the entry moves between the sides. A step from another viewpoint's
// history may carry only part of what this entry holds.
bool reverses(Chd_history_entry const& entry, std::vector<Chd_history_edit> const& made,
              bool undo) {
    if (entry.edits.size() != made.size())
        return false;
    for (Chd_history_edit const& m : made) {
        bool found = false;
        for (Chd_history_edit const& e : entry.edits) {
            if (e.kind != m.kind || e.ba_mgr_id != m.ba_mgr_id || e.object_path != m.object_path ||
                !(e.name() == m.name()))
                continue;
            bool const from_present = undo ? e.after_present : e.before_present;
            Orvo_prop const& from = undo ? e.after : e.before;
            bool const to_present = undo ? e.before_present : e.after_present;
            Orvo_prop const& to = undo ? e.before : e.after;
            found = m.before_present == from_present && m.after_present == to_present &&
                    (!from_present || m.before.same_value(from)) &&
                    (!to_present || m.after.same_value(to));
            break;
        }
        if (!found)
            return false;
    }
    return true;
}

}  // namespace

std::uint64_t Chd_history::new_serial() {
    static std::uint64_t next = [] {
        std::uint64_t seed = static_cast<std::uint64_t>(now_ms()) << 16;
        seed ^= static_cast<std::uint64_t>(::getpid()) << 48;
        // A machine without an entropy source still gets numbers from the clock and the process.
        try {
            std::random_device device;
            seed ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
        } catch (...) {
        }
        return seed == 0 ? 1 : seed;
    }();
    std::uint64_t serial = next++;
    if (serial == 0)
        serial = next++;
    return serial;
}

Chd_history& Chd_obj::history() {
    if (history_ == nullptr)
        history_ = new Chd_history();
    return *history_;
}

void Chd_history_recorder::expect(long items) {
    if (items > 0) {
        edits_.reserve(static_cast<std::size_t>(items));
        keyed_.reserve(static_cast<std::size_t>(items));
    }
}

namespace {

bool same_edit(Chd_history_edit const& e, Kind kind, long m, std::string const& path,
               Orvo_prop_name const& name) {
    return e.kind == kind && e.ba_mgr_id == m && e.object_path == path &&
           chd_rstr_equal(e.name().text(), name.text());
}

std::string const& no_path() {
    static std::string const* empty = new std::string;  // never destroyed: recorders run at exit
    return *empty;
}

}  // namespace

long Chd_history_recorder::edit_for(Kind kind, Orvo_design_cursor const& cursor, long m,
                                    Orvo_prop_name const& name) {
    if (name.null())
        return -1;
    Object_names::Names const* names = nullptr;
    if (kind == Chd_history_edit::OBJECT) {
        if (cursor.is_null() || !cursor.is_valid())
            return -1;
        names = &object_names().find(vpt_, cursor);
    } else {
        m = 0;
    }
    std::string const& path = names != nullptr ? names->path : no_path();
    // Most operations make a few edits: those are compared in place; past a few, by an index.
    std::size_t hash = 0;
    if (index_.empty()) {
        for (long at : keyed_) {
            if (same_edit(edits_[static_cast<std::size_t>(at)], kind, m, path, name))
                return at;
        }
    } else {
        hash = hash_of(kind, m, path, name);
        std::size_t const mask = index_.size() - 1;
        for (std::size_t i = hash & mask; index_[i] >= 0; i = (i + 1) & mask) {
            if (same_edit(edits_[static_cast<std::size_t>(index_[i])], kind, m, path, name))
                return index_[i];
        }
    }
    long const at = static_cast<long>(edits_.size());
    edits_.emplace_back();
    Chd_history_edit& edit = edits_.back();
    edit.kind = kind;
    edit.before = Orvo_prop(name);
    edit.after = Orvo_prop(name);
    if (names != nullptr) {
        edit.ba_mgr_id = m;
        edit.object_path = names->path;
        edit.object_id = names->id;
    }
    edit.before_present = read_state(edit, cursor, edit.before);
    keyed_.push_back(at);
    if (!index_.empty() || keyed_.size() > FEW_EDITS)
        index_add(at, hash);
    return at;
}

// The edit at (the last of keyed_) into the index. The index stays at most half full: before
// it would be more (or when it is made), it grows and every keyed edit is placed again.
void Chd_history_recorder::index_add(long at, std::size_t hash) {
    if (index_.size() < 2 * keyed_.size()) {
        std::size_t size = 64;
        while (size < 4 * keyed_.size())
            size *= 2;
        index_.assign(size, -1);
        std::size_t const mask = size - 1;
        for (long k : keyed_) {
            Chd_history_edit const& e = edits_[static_cast<std::size_t>(k)];
            std::size_t i = hash_of(e.kind, e.ba_mgr_id, e.object_path, e.name()) & mask;
            while (index_[i] >= 0)
                i = (i + 1) & mask;
            index_[i] = k;
        }
        return;
    }
    std::size_t const mask = index_.size() - 1;
    std::size_t i = hash & mask;
    while (index_[i] >= 0)
        i = (i + 1) & mask;
    index_[i] = at;
}

std::size_t Chd_history_recorder::hash_of(Kind kind, long m, std::string const& path,
                                          Orvo_prop_name const& name) {
    // The name as chd_rstr_equal compares it: up to its first '\0'.
    std::uint64_t h = std::hash<std::string_view>()(std::string_view(path));
    h ^= std::hash<std::string_view>()(std::string_view(name.text().str())) +
         0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    h ^= (static_cast<std::uint64_t>(m) << 3) ^ static_cast<std::uint64_t>(kind);
    h *= 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

bool chd_history_state(Orvo_design_viewpoint& vpt, Chd_history_edit const& edit,
                       Orvo_design_cursor const& cursor, Orvo_prop& prop) {
    Orvo_prop_name const name = edit.name();
    Orvo_prop const* now = nullptr;
    switch (edit.kind) {
        case Chd_history_edit::OBJECT:
            if (!cursor.is_null() && cursor.is_valid())
                now = chd_find_named_prop(cursor.locate_ba_prop_list(edit.ba_mgr_id), name.text());
            break;
        case Chd_history_edit::PRIMITIVE:
            now = vpt.primitive_list().find(name);
            break;
        case Chd_history_edit::PRIMITIVE_EXCEPTION:
            now = vpt.primitive_exception_list().find(name);
            break;
        case Chd_history_edit::PARAMETER:
            now = vpt.global_params().find(name);
            break;
    }
    if (now == nullptr) {
        prop = Orvo_prop(name);
        return false;
    }
    prop = *now;
    prop.set_prop_name(name);
    return true;
}

void Chd_history_recorder::clearing(long m) {
    Orvo_ba_mgr__Ref mgr = vpt_.ba_mgr(m);
    if (mgr.null())
        return;
    Core_heap* heap = Orvo::generic_heap_p != nullptr ? Orvo::generic_heap_p : Orvo::make_generic_heap();
    Core_status scratch;
    Orvo_ba_scnr scanner(mgr, scratch, heap);
    scanner.reset();
    while (scanner.advance()) {
        Orvo_prop_list const* list = scanner.prop_list();
        if (list == nullptr)
            continue;
        Orvo_design_cursor dc = object_at(vpt_, scanner.path());
        Orvo_property_scnr props(list);
        while (Orvo_prop const* prop = props.next()) {
            long at = -1;
            if (!dc.is_null()) {
                at = edit_for(Chd_history_edit::OBJECT, dc, m, prop->get_prop_name());
            } else {
                // No object answers to the path (the annotation is detached): the edit keeps
                // the path and no id, and undoing it ends the history.
                Chd_history_edit edit;
                edit.kind = Chd_history_edit::OBJECT;
                edit.ba_mgr_id = m;
                edit.object_path = scanner.path().to_string();
                edit.before_present = true;
                edit.before = *prop;
                edit.after = Orvo_prop(prop->get_prop_name());
                at = static_cast<long>(edits_.size());
                edits_.push_back(std::move(edit));
            }
            if (at < 0)
                continue;
            Chd_history_edit& edit = edits_[static_cast<std::size_t>(at)];
            edit.cleared = true;
            edit.after_present = false;
            edit.after = Orvo_prop(prop->get_prop_name());
        }
    }
}

void Chd_history_recorder::before(Chd_change_item const& item) {
    current_ = -1;
    Kind kind = Chd_history_edit::OBJECT;
    if (!kind_of(item, kind) || is_clear_marker(item))
        return;
    if (kind == Chd_history_edit::OBJECT)
        current_cursor_ = item.design_cursor();
    else
        current_cursor_ = Orvo_design_cursor();
    current_ = edit_for(kind, current_cursor_, kind == Chd_history_edit::OBJECT ? item.ba_mgr_id() : 0,
                        item.new_prop().get_prop_name());
}

void Chd_history_recorder::after(Chd_change_item const&) {
    if (current_ < 0)
        return;
    Chd_history_edit& edit = edits_[static_cast<std::size_t>(current_)];
    edit.after_present = read_state(edit, current_cursor_, edit.after);
    current_ = -1;
    current_cursor_ = Orvo_design_cursor();
}

void Chd_history_recorder::commit(Chd_history& history, Chd_history_mark const& mark,
                                  bool installed) {
    bool const touched = !edits_.empty();
    // The edits that changed nothing leave in place; the others move only over the gaps.
    edits_.erase(std::remove_if(edits_.begin(), edits_.end(),
                                [](Chd_history_edit const& edit) { return !changed(edit); }),
                 edits_.end());
    std::vector<Chd_history_edit> real = std::move(edits_);
    edits_.clear();
    keyed_.clear();
    index_.clear();
    if (!installed) {
        if (!real.empty())
            history.clear();
        return;
    }
    auto append_fresh = [&](std::uint64_t serial) {
        if (real.empty()) {
            if (touched)
                history.end_redo_side();
            return;
        }
        Chd_history_entry entry;
        entry.serial = serial != 0 ? serial : Chd_history::new_serial();
        entry.who = mark.who;
        entry.when_ms = now_ms();
        entry.edits = std::move(real);
        history.append_logged(std::move(entry));
    };
    if (mark.step == Chd_history_mark::FRESH) {
        append_fresh(mark.serial);
        return;
    }
    bool const undo = mark.step == Chd_history_mark::UNDO;
    std::size_t const count = undo ? history.undo_count() : history.redo_count();
    if (count > 0) {
        Chd_history_entry const& top =
            undo ? history.undo_entry(count - 1) : history.redo_entry(count - 1);
        if (top.serial == mark.serial && reverses(top, real, undo)) {
            Chd_history_step step;
            step.kind = mark.step;
            step.entry.serial = top.serial;
            step.entry.who = mark.who;
            step.entry.when_ms = now_ms();
            step.entry.edits = std::move(real);
            undo ? history.move_to_redo() : history.move_to_undo();
            history.log_step(std::move(step));
            return;
        }
    }
    // A step of another history (another viewpoint's, or one from before this process joined)
    // that does something else here is a change like any other here. Its number is derived
    // from the step's, the same wherever this happens.
    append_fresh(mark.serial ^ (undo ? 0x9E3779B97F4A7C15ull : 0xC2B2AE3D27D4EB4Full));
}
