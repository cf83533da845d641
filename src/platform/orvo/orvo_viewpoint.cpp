// The design viewpoint: tree ownership, path lookup, change list, revalidation, model updates,
// back-annotation managers, primitive lists, parameters and references.
#include "chd/orvo/orvo_viewpoint.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <set>
#include <string_view>

#include "chd/core/core_fault.h"
#include "chd/orvo/orvo_ba_mgr.h"
#include "chd/orvo/orvo_ba_scnr.h"
#include "orvo_tree_internal.h"
#include "chd/pelk/pelk_store.h"

namespace {

Pelk_do* make_viewpoint(Core_rstr const& path, Pelk_store* store) {
    return new Orvo_design_viewpoint(path, store);
}

// 1: top model, lists, parameters, names. 2: the same, then the attached managers (path and
// write flag each), so that a viewpoint opened by path in another session has them again.
long const VIEWPOINT_CONTENT_VERSION = 2;

}  // namespace

Pelk_type_rep const Orvo_design_viewpoint__Pelk_type_rep("orvo_design_viewpoint",
                                                         &Pelk_idable__Pelk_type_rep,
                                                         &make_viewpoint);

void Orvo_object_change_list::add_root() {
    if (vpt_)
        add(vpt_->root_design_cursor());
}

Orvo_design_viewpoint::Orvo_design_viewpoint(Core_rstr const& path)
    : Pelk_idable(path), changes_(this) {}

Orvo_design_viewpoint::Orvo_design_viewpoint(Core_rstr const& path, Pelk_store* store)
    : Pelk_idable(path, store), changes_(this) {}

Orvo_design_viewpoint::~Orvo_design_viewpoint() {
    changes_.clear(true);
    drop_tree();
}

// --- the design tree ---------------------------------------------------------------

namespace {

void clear_pending(std::vector<Orvo_design_link*>& pending) {
    for (Orvo_design_link* l : pending) {
        Orvo_tree::set_pending(l, false);
        l->drop_count();
    }
    pending.clear();
}

}  // namespace

void Orvo_design_viewpoint::drop_tree() {
    clear_pending(pending_);
    Orvo_tree::drop(root_);
    root_ = nullptr;
}

void Orvo_design_viewpoint::set_top_model(Orvo_valid_model__Ref const& model) {
    Orvo::note_design_edit();
    drop_tree();
    top_ = model;
}

Orvo_design_cursor Orvo_design_viewpoint::root_design_cursor() {
    if (top_.null())
        return Orvo_design_cursor();
    if (!root_)
        root_ = Orvo_tree::make_root(this);
    return Orvo_design_cursor(root_);
}

namespace {

// The components of a path, one at a time, as views of the text: "/A/B" gives "A", "B".
class Path_parts {
  public:
    explicit Path_parts(std::string_view text)
        : text_(text), at_(!text.empty() && text[0] == '/' ? 1 : 0) {}
    // The components from offset from on (just past a "/" of the text).
    Path_parts(std::string_view text, std::size_t from) : text_(text), at_(from) {}
    // No components ("" or "/").
    bool none() const { return at_ >= text_.size(); }
    // False for an empty component ("//", a trailing "/").
    bool well_formed() const {
        if (none())
            return true;
        char const* const text = text_.data();
        std::size_t const size = text_.size();
        if (text[at_] == '/' || text[size - 1] == '/')
            return false;
        for (std::size_t i = at_ + 1; i < size; ++i) {
            if (text[i] == '/' && text[i - 1] == '/')
                return false;
        }
        return true;
    }
    // The next component; false after the last.
    bool next(std::string_view& part) {
        if (at_ > text_.size() || none_left_)
            return false;
        // Components are a few characters: a loop beats the library search's call.
        std::size_t j = at_;
        while (j < text_.size() && text_[j] != '/') ++j;
        if (j == text_.size()) {
            part = text_.substr(at_);
            none_left_ = true;
            return true;
        }
        part = text_.substr(at_, j - at_);
        at_ = j + 1;
        return true;
    }
    // True when part (from next) was the last component.
    bool at_last() const { return none_left_; }

  private:
    std::string_view text_;
    std::size_t at_;
    bool none_left_ = false;
};

}  // namespace

namespace {

// The length of the common prefix of a and b, eight bytes at a time.
std::size_t common_prefix(char const* a, char const* b, std::size_t n) {
    std::size_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && defined(__GNUC__)
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            return i + static_cast<std::size_t>(__builtin_ctzll(x ^ y)) / 8;
    }
#endif
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

}  // namespace

std::size_t Orvo_design_viewpoint::memo_depth(std::string_view text, long kind,
                                              std::size_t& from) const {
    Path_memo const& m = memo_;
    from = 1;
    if (m.depth == 0 || m.tree_changes != tree_changes_ || root_ == nullptr)
        return 0;
    // The memo's text is "/" and each component walked followed by "/". Component k may be
    // reused when the path holds it and its "/" with more to come, or, for an instance, when
    // the path ends with it: the tree is as it was, so the walk would find the same child.
    std::size_t const size = text.size();
    std::size_t const same = common_prefix(m.text.data(), text.data(), std::min(m.length, size));
    for (std::size_t k = m.depth; k > 0; --k) {
        std::size_t const end = m.ends[k - 1];
        if (end <= same && end < size) {
            from = end;
            return k;
        }
        if (kind == REF_INSTANCE && end - 1 == size && same >= size) {
            from = size;
            return k;
        }
    }
    return 0;
}

void Orvo_design_viewpoint::memo_restart(std::size_t reused) {
    Path_memo& m = memo_;
    if (m.tree_changes != tree_changes_) {
        m.tree_changes = tree_changes_;
        reused = 0;
    }
    m.depth = reused;
    m.length = reused == 0 ? 1 : m.ends[reused - 1];
    if (m.text.empty())
        m.text.resize(64);
    m.text[0] = '/';
}

void Orvo_design_viewpoint::memo_add(std::string_view part, Orvo_design_link* at) {
    Path_memo& m = memo_;
    if (m.depth > static_cast<std::size_t>(Orvo_tree::MAX_DEPTH))
        return;  // deeper than the tree goes
    std::size_t const length = m.length + part.size() + 1;
    if (m.text.size() < length)
        m.text.resize(2 * length);
    std::memcpy(&m.text[m.length], part.data(), part.size());
    m.text[length - 1] = '/';
    m.length = length;
    if (m.depth == m.chain.size()) {
        m.chain.push_back(at);
        m.ends.push_back(length);
    } else {
        m.chain[m.depth] = at;
        m.ends[m.depth] = length;
    }
    ++m.depth;
}

Orvo_design_cursor Orvo_design_viewpoint::hier_ref(Core_rstr const& path, Core_status& status,
                                                   Orvo_design_cursor const& start, long kind) {
    if (Core_fault::fail("orvo.hier_ref", status))
        return Orvo_design_cursor();
    return find_path(path, status, start, kind);
}

namespace {

// Where a lookup starts: the instance of start (its parent for an extended position), or for an
// absolute path the top, built first when unbuilt. False, with the code in status, when neither
// can be used; cur is then what the lookup answers.
bool lookup_start(Orvo_design_viewpoint* vpt, Core_rstr const& path, std::string_view text,
                  Orvo_design_cursor const& start, bool unbuilt, Orvo_design_cursor& cur,
                  Core_status& status) {
    if (!start.is_null()) {
        if (!start.is_valid() || start.link()->viewpoint() != vpt) {
            status.push(ORVO_STALE_CURSOR, path);
            return false;
        }
        cur = start.is_extended() ? start.parent() : start;
        return true;
    }
    if (text.empty() || text[0] != '/') {
        status.push(ORVO_BAD_PATH, path);
        return false;
    }
    if (unbuilt) {
        cur = vpt->root_design_cursor();
        if (cur.is_null()) {
            status.push(ORVO_NO_TOP_MODEL, vpt->name());
            return false;
        }
    }
    return true;
}

// Walks the instances of parts down from at, to the last component (included for an instance
// lookup), telling walked(component, instance) of each; last is the last component read. Null
// when one is not there or the tree ends above it (ORVO_TOO_DEEP).
template <class Walked>
Orvo_design_link* walk_instances(Path_parts& parts, Orvo_design_link* at, long kind,
                                 Walked&& walked, std::string_view& last, Core_rstr const& path,
                                 Core_status& status) {
    while (parts.next(last)) {
        if (parts.at_last() && kind != Orvo_design_viewpoint::REF_INSTANCE)
            break;
        // The tree ends at its deepest level: a path below it names nothing that exists.
        if (at->depth() >= Orvo_tree::MAX_DEPTH && at->is_hier_inst()) {
            status.push(ORVO_TOO_DEEP, path, Orvo_tree::MAX_DEPTH);
            return nullptr;
        }
        at = Orvo_tree::find_child(at, last, Orvo_design_link::POS_INSTANCE);
        if (!at)
            return nullptr;
        walked(last, at);
    }
    return at;
}

// The object of the kind asked for that name (the last component) designates at instance at.
Orvo_design_cursor object_at(Orvo_design_link* at, std::string_view name, long kind) {
    if (kind == Orvo_design_viewpoint::REF_INSTANCE)
        return Orvo_design_cursor(at);
    if (kind == Orvo_design_viewpoint::REF_NET) {
        Orvo_design_link* net = Orvo_tree::find_child(at, name, Orvo_design_link::POS_NET);
        return net ? Orvo_design_cursor(net) : Orvo_design_cursor();
    }
    Orvo_design_cursor cur(at);
    Orvo_pin_list const* pins = cur.pin_list();
    // The last component ends the text, so the view is a terminated string.
    long pin = pins ? pins->index_of(Core_rstr(name.data(), name.size())) : -1;
    return pin < 0 ? Orvo_design_cursor() : Orvo_design_cursor(cur.link(), pin);
}

}  // namespace

Orvo_design_cursor Orvo_design_viewpoint::find_path(Core_rstr const& path, Core_status& status,
                                                    Orvo_design_cursor const& start, long kind) {
    if (kind < REF_NET || kind > REF_INSTANCE) {
        status.push(ORVO_BAD_ARGUMENT, "kind");
        return Orvo_design_cursor();
    }
    std::string_view const text(path.str(), path.length());
    Orvo_design_cursor cur;
    if (!lookup_start(this, path, text, start, root_ == nullptr || top_.null(), cur, status))
        return cur;
    // The walk below stands on positions without counting them; only the result is counted.
    Orvo_design_link* const top = start.is_null() ? root_ : cur.link();
    // A lookup from the top starts below the leading components it shares with the last one.
    bool const from_top = start.is_null();
    std::size_t from = 0;
    std::size_t const reused = from_top ? memo_depth(text, kind, from) : 0;
    if (reused == 0)
        from = !text.empty() && text[0] == '/' ? 1 : 0;
    Path_parts parts(text, from);
    if (!parts.well_formed()) {
        status.push(ORVO_BAD_PATH, path);
        return Orvo_design_cursor();
    }
    if (parts.none() && reused == 0)
        return kind == REF_INSTANCE ? Orvo_design_cursor(top) : Orvo_design_cursor();
    Orvo_design_link* at = reused == 0 ? top : memo_.chain[reused - 1];
    if (parts.none())
        return Orvo_design_cursor(at);  // the whole path was an instance walked last time
    if (from_top)
        memo_restart(reused);
    // Instances down to the last component; the last names the object of the kind asked for.
    std::string_view part;
    at = walk_instances(
        parts, at, kind,
        [this, from_top](std::string_view name, Orvo_design_link* link) {
            if (from_top)
                memo_add(name, link);
        },
        part, path, status);
    return at ? object_at(at, part, kind) : Orvo_design_cursor();
}

// --- object change list, validity checks, revalidation ---------------------------------

void Orvo_design_viewpoint::prepare_for_validity_checks() {
    clear_pending(pending_);
    for (long i = 0; i < changes_.count(); ++i) {
        Orvo_design_cursor const& c = changes_[i];
        if (!c.is_valid() || c.link()->viewpoint() != this)
            continue;
        Orvo_design_link* l = c.link();
        if (Orvo_tree::pending(l))
            continue;
        Orvo_tree::set_pending(l, true);
        l->add_count();
        pending_.push_back(l);
    }
}

void Orvo_design_viewpoint::revalidate(Core_status& status, bool reexpand) {
    if (Core_fault::fail("orvo.revalidate", status))
        return;
    // Copy first: rebuilding one entry may invalidate others listed below it.
    Orvo_design_cursor_blist work = changes_;
    for (long i = 0; i < work.count(); ++i) {
        Orvo_design_cursor const& c = work[i];
        if (!c.is_valid() || c.link()->viewpoint() != this)
            continue;
        Orvo_tree::rebuild(c.link(), reexpand);
        ++rebuilds_;
    }
    clear_pending(pending_);
}

// --- model updates -------------------------------------------------------------------

void Orvo_design_viewpoint::add_stale_reference(Pelk_do__Ref const& object) {
    if (object.null() || stale_.index_of(object) >= 0)
        return;
    // The viewpoint itself (a model update's list names whatever a peer or a stored list put
    // in it): holding a count on itself, it would never be freed.
    if (object.get() == this)
        return;
    stale_.append(object);
}

void Orvo_design_viewpoint::prepare_for_edits(Core_status& status, bool check_all) {
    if (Core_fault::fail("orvo.prepare_for_edits", status))
        return;
    for (long i = 0; i < stale_.count(); ++i) {
        Pelk_do__Ref const& obj = stale_[i];
        Core_status local;
        Core_uuid stored;
        Pelk_do::do_current_sequence_number(obj, local, stored, nullptr, nullptr);
        if (local.holds_error()) {
            status.push(local);
            return;
        }
        if (!check_all && stored == obj->version())
            continue;
        if (stored.is_nil()) {
            status.push(PELK_NOT_STORED, obj->do_pathname());
            return;
        }
    }
}

namespace {

bool in_set(std::set<Pelk_do const*> const& loaded, Pelk_do const* o) {
    return o && loaded.count(o) != 0;
}

// True when the position shows an object that was loaded anew or uses one.
bool uses_loaded(Orvo_design_link* l, std::set<Pelk_do const*> const& loaded) {
    if (in_set(loaded, l->level_model().get()))
        return true;
    Orvo_design_object* o = l->object();
    if (auto* r = dynamic_cast<Orvo_inst_by_ref*>(o)) {
        Orvo_part const* part = r->part().get();
        if (in_set(loaded, part) || (part && in_set(loaded, part->symbol().get())))
            return true;
        Orvo_part_interface const* f = r->part_interface();
        if (f && in_set(loaded, f->superseding_part().get()))
            return true;
        Orvo_part_interface const* s = f ? f->superseding_interface() : nullptr;
        for (long j = 0; s && j < s->model_entry_count(); ++j) {
            if (in_set(loaded, s->model_entry(j).model().get()))
                return true;
        }
        return false;
    }
    if (auto* m = dynamic_cast<Orvo_model_inst*>(o))
        return in_set(loaded, m->model().get());
    if (auto* p = dynamic_cast<Orvo_prim_inst*>(o))
        return in_set(loaded, p->model().get());
    return false;
}

// Takes the pin names of reloaded parts and models into the instances of every schematic.
void sync_instances(std::vector<Pelk_do__Ref> const& models,
                    std::set<Pelk_do const*> const& loaded) {
    for (Pelk_do__Ref const& m : models) {
        auto* sch = dynamic_cast<Orvo_schematic*>(m.get());
        if (!sch)
            continue;
        for (Orvo_inst__Ref const& i : sch->insts()) {
            if (auto* r = dynamic_cast<Orvo_inst_by_ref*>(i.get())) {
                if (in_set(loaded, r->part().get()))
                    r->sync_pins();
            } else if (auto* mi = dynamic_cast<Orvo_model_inst*>(i.get())) {
                if (in_set(loaded, mi->model().get()))
                    mi->sync_pins();
            } else if (auto* p = dynamic_cast<Orvo_prim_inst*>(i.get())) {
                if (in_set(loaded, p->model().get()))
                    p->sync_pins();
            }
        }
    }
}

}  // namespace

Orvo_design_viewpoint::Ba_place Orvo_design_viewpoint::place_of(Core_rstr const& path) {
    Ba_place place;
    for (long kind : {long(REF_INSTANCE), long(REF_NET), long(REF_PIN)}) {
        Core_status local;
        Orvo_design_cursor const at = find_path(path, local, Orvo_design_cursor::NULL_DC, kind);
        if (at.is_null())
            continue;
        place.found = true;
        // What the instance object itself is of: its model, primitive model or part.
        Pelk_do__Ref const object = at.current_object();
        Pelk_do__Ref of;
        if (auto const* m = dynamic_cast<Orvo_model_inst const*>(object.get()))
            of = m->model();
        else if (auto const* p = dynamic_cast<Orvo_prim_inst const*>(object.get()))
            of = p->model();
        else if (auto const* r = dynamic_cast<Orvo_inst_by_ref const*>(object.get()))
            of = r->part();
        if (kind == REF_INSTANCE && !of.null())
            place.model = of->do_pathname().to_string();
        break;
    }
    return place;
}

std::vector<std::map<std::string, Orvo_design_viewpoint::Ba_place>>
Orvo_design_viewpoint::ba_places() {
    std::vector<std::map<std::string, Ba_place>> out(static_cast<std::size_t>(mgrs_.count()));
    for (long m = 0; m < mgrs_.count(); ++m) {
        Orvo_ba_mgr__Ref const mgr = mgrs_[m];
        for (std::string const& path : mgr->paths()) {
            Orvo_prop_list const* list = mgr->prop_list(Core_rstr(path));
            if (list != nullptr && !list->empty())
                out[static_cast<std::size_t>(m)][path] = place_of(Core_rstr(path));
        }
    }
    return out;
}

void Orvo_design_viewpoint::apply_edits(Core_status& status, bool reexpand) {
    if (Core_fault::fail("orvo.apply_edits", status))
        return;
    // Where every annotation stands before the tree changes, to tell afterwards which lost
    // their object or now lie on an instance of another model: those are never moved
    // silently.
    Pelk_ref_blist<Orvo_ba_mgr> const mgrs = mgrs_;
    std::vector<std::map<std::string, Ba_place>> const before = ba_places();
    std::set<Pelk_do const*> loaded;
    Pelk_ref_blist<Pelk_do> left;
    bool failed = false;
    for (long i = 0; i < stale_.count(); ++i) {
        Pelk_do__Ref const& obj = stale_[i];
        if (failed) {
            left.append(obj);
            continue;
        }
        Core_status local;
        if (obj->load_stored(local)) {
            loaded.insert(obj.get());
            continue;
        }
        status.push(local);
        failed = edit_flags[1] == 0;
        left.append(obj);
    }
    stale_ = left;
    collect_references();
    sync_instances(refs_cache_, loaded);
    if (root_)
        rebuild_loaded(reexpand, loaded);
    clear_pending(pending_);
    for (long m = 0; m < mgrs.count(); ++m) {
        for (auto const& was : before[static_cast<std::size_t>(m)]) {
            if (!was.second.found)
                continue;  // detached already: nothing of it moved
            Ba_place const now = place_of(Core_rstr(was.first));
            if (now.found && now.model == was.second.model)
                continue;
            Orvo_ba_orphan orphan;
            orphan.path = was.first;
            orphan.old_model = was.second.model;
            orphan.new_model = now.model;
            orphan.reason = now.found ? Orvo_ba_orphan::REBOUND : Orvo_ba_orphan::PATH_GONE;
            mgrs[m]->add_orphan(std::move(orphan));
            ++orphaned_ba_;
        }
    }
}

void Orvo_design_viewpoint::rebuild_loaded(bool reexpand, std::set<Pelk_do const*> const& loaded) {
    if (edit_flags[0] || in_set(loaded, top_.get())) {
        Orvo_tree::rebuild(root_, reexpand);
        ++rebuilds_;
        return;
    }
    // Breadth first over the expanded tree; a rebuilt position's new children are up to date.
    std::deque<Orvo_design_cursor> queue;
    queue.emplace_back(root_);
    while (!queue.empty()) {
        Orvo_design_cursor c = std::move(queue.front());
        queue.pop_front();
        if (!c.is_valid())
            continue;
        Orvo_design_link* l = c.link();
        if (uses_loaded(l, loaded)) {
            Orvo_tree::rebuild(l, reexpand);
            ++rebuilds_;
            continue;
        }
        for (Orvo_design_link* k : Orvo_tree::children(l)) queue.emplace_back(k);
    }
}

void Orvo_design_viewpoint::active_reference(Pelk_do__Ref const& model, Core_status& status,
                                             bool on) {
    if (model.null()) {
        status.push(ORVO_NULL_MODEL, "");
        return;
    }
    long i = active_.index_of(model);
    if (on && i < 0)
        active_.append(model);
    if (!on && i >= 0)
        active_.remove_at(i);
}

// --- back annotation ---------------------------------------------------------------------

Orvo_ba_mgr__Ref Orvo_design_viewpoint::ba_mgr(long i) const {
    return mgrs_[i];
}

long Orvo_design_viewpoint::ba_mgr_index(Orvo_ba_mgr__Ref const& mgr) const {
    return mgr.null() ? -1 : mgrs_.index_of(mgr);
}

namespace {

// The fault point of a manager operation and its argument check; false with the code pushed.
bool manager_op_may_run(char const* point, Orvo_ba_mgr__Ref const& mgr, Core_status& status) {
    if (Core_fault::fail(point, status))
        return false;
    if (mgr.null()) {
        status.push(ORVO_NULL_MODEL, "");
        return false;
    }
    return true;
}

// The index of an attached manager for the operation at point; -1 with the code pushed.
long attached_index(Orvo_design_viewpoint const& vpt, char const* point,
                    Orvo_ba_mgr__Ref const& mgr, Core_status& status) {
    if (!manager_op_may_run(point, mgr, status))
        return -1;
    long i = vpt.ba_mgr_index(mgr);
    if (i < 0)
        status.push(ORVO_BA_NOT_ATTACHED, mgr->name());
    return i;
}

}  // namespace

void Orvo_design_viewpoint::add_ba(Orvo_ba_mgr__Ref const& mgr, Core_status& status, long id,
                                   Orvo_ba_write_flag write_flag) {
    if (!manager_op_may_run("orvo.add_ba", mgr, status))
        return;
    if (ba_mgr_index(mgr) >= 0) {
        status.push(ORVO_BA_ATTACHED, mgr->name());
        return;
    }
    long n = mgrs_.count();
    if (id < -1 || id > n) {
        status.push(ORVO_BAD_BA_INDEX, id);
        return;
    }
    long at = id < 0 ? n : id;
    Pelk_ref_blist<Orvo_ba_mgr> next;
    for (long i = 0; i < n; ++i) {
        if (i == at)
            next.append(mgr);
        next.append(mgrs_[i]);
    }
    if (at == n)
        next.append(mgr);
    mgrs_ = next;
    Orvo::note_design_edit();
    mgr_write_.insert(mgr_write_.begin() + at, write_flag);
    mgr_edits_.insert(mgr_edits_.begin() + at, mgr->edit_count());
}

void Orvo_design_viewpoint::remove_ba(Orvo_ba_mgr__Ref const& mgr, Core_status& status) {
    long i = attached_index(*this, "orvo.remove_ba", mgr, status);
    if (i < 0)
        return;
    mgrs_.remove_at(i);
    Orvo::note_design_edit();
    mgr_write_.erase(mgr_write_.begin() + i);
    mgr_edits_.erase(mgr_edits_.begin() + i);
}

void Orvo_design_viewpoint::clear_ba(Orvo_ba_mgr__Ref const& mgr, Core_status& status) {
    long i = attached_index(*this, "orvo.clear_ba", mgr, status);
    if (i < 0)
        return;
    if (ba_write_flag(i) != BA_WRITE) {
        status.push(ORVO_BA_READ_ONLY, i);
        return;
    }
    mgr->clear();
}

void Orvo_design_viewpoint::clear_ba(long i, Core_status& status) {
    Orvo_ba_mgr__Ref mgr = ba_mgr(i);
    if (mgr.null()) {
        if (Core_fault::fail("orvo.clear_ba", status))
            return;
        status.push(ORVO_BAD_BA_INDEX, i);
        return;
    }
    clear_ba(mgr, status);
}

bool Orvo_design_viewpoint::ba_changed(long i) const {
    if (i < 0 || i >= mgrs_.count())
        return false;
    return mgrs_[i]->edit_count() != mgr_edits_[static_cast<std::size_t>(i)];
}

Orvo_design_viewpoint::Orvo_ba_write_flag Orvo_design_viewpoint::ba_write_flag(long i) const {
    if (i < 0 || i >= static_cast<long>(mgr_write_.size()))
        return BA_READ_ONLY;
    return mgr_write_[static_cast<std::size_t>(i)];
}

void Orvo_design_viewpoint::note_ba_change(long /*i*/) {
    // The manager's own edit count records the change; nothing more to keep here.
}

void Orvo_design_viewpoint::attempt_ba_reattachment(Core_status& status) {
    if (Core_fault::fail("orvo.attempt_ba_reattachment", status))
        return;
    // Nothing the answer depends on changed since it was last found: the same answer. With a
    // fault point armed every scanner is built again, so that the points count their calls.
    if (reattach_known_ && reattach_edits_ == Orvo::design_edits() && !Core_fault::any_armed()) {
        if (detached_ba_ > 0)
            status.push(ORVO_DETACHED_BA, detached_ba_);
        return;
    }
    reattach_known_ = false;
    long detached = 0;
    Core_heap* heap = Orvo::make_generic_heap();
    for (long m = 0; m < mgrs_.count(); ++m) {
        Orvo_ba_scnr scnr(mgrs_[m], status, heap);
        if (scnr.failed())
            return;
        scnr.reset();
        while (scnr.advance()) {
            Orvo_prop_list* list = scnr.prop_list();
            if (!list || list->empty())
                continue;
            Core_rstr path = scnr.path();
            Core_status local;
            bool found = false;
            for (long kind : {long(REF_INSTANCE), long(REF_NET), long(REF_PIN)}) {
                if (!find_path(path, local, Orvo_design_cursor::NULL_DC, kind).is_null()) {
                    found = true;
                    break;
                }
                if (local.holds_error())
                    break;
            }
            if (!found)
                ++detached;
        }
    }
    detached_ba_ = detached;
    // Read after the walk: positions it expanded changed nothing it found.
    reattach_edits_ = Orvo::design_edits();
    reattach_known_ = true;
    if (detached > 0)
        status.push(ORVO_DETACHED_BA, detached);
}

// --- primitive lists, parameters, property names -------------------------------------

void Orvo_design_viewpoint::primitive_list_altered(Core_status& status) {
    if (Core_fault::fail("orvo.primitive_list_altered", status))
        return;
    ++prim_edits_;
}

void Orvo_design_viewpoint::primitive_exception_list_altered(Core_status& status) {
    if (Core_fault::fail("orvo.primitive_exception_list_altered", status))
        return;
    ++prim_exc_edits_;
}

bool Orvo_design_viewpoint::add_global_param(Orvo_prop& prop, bool /*notify*/) {
    if (Core_fault::check("orvo.add_global_param") != 0)
        return false;
    return params_.set_orvo_prop(prop);
}

bool Orvo_design_viewpoint::delete_global_param(Orvo_prop_name const& name, bool /*notify*/) {
    if (Core_fault::check("orvo.delete_global_param") != 0)
        return false;
    return params_.delete_prop(name, nullptr);
}

bool Orvo_design_viewpoint::change_global_param(Orvo_prop& prop, bool /*notify*/) {
    if (Core_fault::check("orvo.change_global_param") != 0)
        return false;
    if (params_.change_prop(prop, nullptr))
        return true;
    return params_.set_orvo_prop(prop);
}

bool Orvo_design_viewpoint::connectivity_sensitive_prop(Core_rstr const& name) const {
    std::string_view const n(name.str(), name.length());
    return !n.empty() &&
           std::find(conn_sensitive_.begin(), conn_sensitive_.end(), n) != conn_sensitive_.end();
}

void Orvo_design_viewpoint::add_connectivity_sensitive_prop(Core_rstr const& name) {
    if (name.empty() || connectivity_sensitive_prop(name))
        return;
    conn_sensitive_.push_back(name.to_string());
}

// --- storing -------------------------------------------------------------------------

void Orvo_design_viewpoint::write_content(Core_btagstream& out) const {
    out << VIEWPOINT_CONTENT_VERSION;
    out << (top_.null() ? Core_rstr("") : top_->do_pathname());
    prim_list_.write(out);
    prim_exc_list_.write(out);
    params_.write(out);
    out << static_cast<long>(conn_sensitive_.size());
    for (std::string const& n : conn_sensitive_) out << Core_rstr(n);
    out << mgrs_.count();
    for (long i = 0; i < mgrs_.count(); ++i)
        out << mgrs_[i]->do_pathname() << static_cast<long>(mgr_write_[static_cast<std::size_t>(i)]);
}

namespace {

// A manager as the stored viewpoint names it.
struct Stored_mgr {
    std::string path;
    Orvo_design_viewpoint::Orvo_ba_write_flag flag;
};

// The connectivity-sensitive names: a count, then each name. False on a short or bad stream.
bool read_names(Core_btagstream& in, std::vector<std::string>& names) {
    long n = -1;
    in >> n;
    for (long i = 0; in && i < n; ++i) {
        Core_sstr s;
        in >> s;
        names.push_back(s.str());
    }
    return in && n >= 0;
}

// The managers (from version 2 on): a count, then each one's path and write flag.
bool read_stored_mgrs(Core_btagstream& in, long version, std::vector<Stored_mgr>& mgrs) {
    long m = 0;
    if (version >= 2) {
        in >> m;
        if (!(in && m >= 0))
            return false;
    }
    for (long i = 0; i < m; ++i) {
        Core_sstr path;
        long flag = -1;
        in >> path >> flag;
        bool const ok = in && path.length() > 0 &&
                        (flag == Orvo_design_viewpoint::BA_READ_ONLY ||
                         flag == Orvo_design_viewpoint::BA_WRITE);
        if (!ok)
            return false;
        mgrs.push_back({path.str(), static_cast<Orvo_design_viewpoint::Orvo_ba_write_flag>(flag)});
    }
    return true;
}

// Opens the stored managers. False when one cannot be opened or is named twice.
bool open_stored_mgrs(Pelk_store* store, std::vector<Stored_mgr> const& stored, Core_status& status,
                      Pelk_ref_blist<Orvo_ba_mgr>& mgrs) {
    for (Stored_mgr const& s : stored) {
        Orvo_ba_mgr__Ref mgr = Pelk_ref_cast<Orvo_ba_mgr>(store->open(Core_rstr(s.path), status));
        if (mgr.null() || mgrs.index_of(mgr) >= 0)
            return false;
        mgrs.append(mgr);
    }
    return true;
}

}  // namespace

bool Orvo_design_viewpoint::read_content(Core_btagstream& in, Core_status& status) {
    Core_status local;
    long version = 0;
    in >> version;
    Core_sstr top_path;
    in >> top_path;
    Orvo_prop_list prim, exc, params;
    bool ok = in && (version == 1 || version == VIEWPOINT_CONTENT_VERSION) &&
              prim.read(in, local) && exc.read(in, local) && params.read(in, local);
    std::vector<std::string> names;
    ok = ok && read_names(in, names);
    std::vector<Stored_mgr> stored_mgrs;
    ok = ok && read_stored_mgrs(in, version, stored_mgrs);
    Pelk_store* store = this->store() ? this->store() : Pelk_store::current();
    Orvo_valid_model__Ref top;
    if (ok && top_path.length() > 0) {
        top = Pelk_ref_cast<Orvo_valid_model>(store->open(top_path.rstr(), local));
        ok = !top.null();
    }
    // A viewpoint opened by path has no managers yet and gets the stored ones; one that has
    // managers (a stored version loaded into a live viewpoint) keeps its own.
    Pelk_ref_blist<Orvo_ba_mgr> mgrs;
    bool const attach_stored = mgrs_.count() == 0;
    if (attach_stored)
        ok = ok && open_stored_mgrs(store, stored_mgrs, local, mgrs);
    if (!ok || local.holds_error()) {
        if (local.holds_error())
            status.push(local);
        status.push(ORVO_BAD_CONTENT, do_pathname());
        return false;
    }
    if (top != top_)
        set_top_model(top);
    prim_list_ = prim;
    prim_exc_list_ = exc;
    params_ = params;
    conn_sensitive_ = names;
    if (attach_stored && mgrs.count() > 0) {
        mgrs_ = mgrs;
        Orvo::note_design_edit();
        mgr_write_.clear();
        mgr_edits_.clear();
        for (long i = 0; i < mgrs.count(); ++i) {
            mgr_write_.push_back(stored_mgrs[static_cast<std::size_t>(i)].flag);
            mgr_edits_.push_back(mgrs[i]->edit_count());
        }
    }
    return true;
}

// The write of the viewpoint is a transaction of its own; this step is one more: every
// attached writable manager with edits not stored yet is written, and the viewpoint's stored
// version is checked, all or nothing. A manager written in a transaction that is rolled back
// gets its in-memory version back, so a later save writes it again; with a backend without
// transactions the writes made before a failure stay.
void Orvo_design_viewpoint::set_save_companion(
    std::function<void(Pelk_backend& backend, Core_status& status)> write) {
    save_companion_ = std::move(write);
}

void Orvo_design_viewpoint::complete_save(Core_status& status, bool flag) {
    auto companion = std::move(save_companion_);
    save_companion_ = nullptr;
    Pelk_store* store = this->store();
    if (!store) {
        Pelk_idable::complete_save(status, flag);
        return;
    }
    Pelk_backend& backend = store->backend();
    Core_status local;
    if (!backend.begin_batch(local)) {
        status.push(local);
        return;
    }
    std::vector<std::pair<Orvo_ba_mgr__Ref, Orvo_ba_mgr::Write_mark>> written;
    for (long i = 0; i < mgrs_.count() && !local.holds_error(); ++i) {
        Orvo_ba_mgr__Ref mgr = mgrs_[i];
        if (mgr_write_[static_cast<std::size_t>(i)] != BA_WRITE || !mgr->has_unstored_edits())
            continue;
        Orvo_ba_mgr::Write_mark mark = mgr->write_mark();
        mgr->write(local);
        written.emplace_back(mgr, mark);
    }
    if (!local.holds_error() && companion)
        companion(backend, local);
    if (!local.holds_error())
        Pelk_idable::complete_save(local, flag);
    bool const commit = !local.holds_error();
    if (!backend.end_batch(commit, local) || !commit) {
        // A backend without transactions kept what it wrote: only writes the store no longer
        // holds are undone in memory.
        for (auto& w : written) {
            Core_status ignored;
            Core_uuid stored;
            Pelk_do::do_current_sequence_number(w.first.get(), ignored, stored, nullptr, nullptr);
            if (ignored.holds_error() || stored != w.first->version())
                w.first->undo_write(w.second);
        }
        status.push(local);
    }
}

// --- references ------------------------------------------------------------------------

void Orvo_design_viewpoint::collect_references() const {
    refs_cache_.clear();
    // This viewpoint is never one of its own references, even when its lists name it.
    std::set<Pelk_do const*> seen{this};
    std::deque<Pelk_do__Ref> work;
    auto add = [&](Pelk_do__Ref const& r) {
        if (r.null() || !seen.insert(r.get()).second)
            return;
        refs_cache_.push_back(r);
        work.push_back(r);
    };
    add(top_);
    for (Pelk_do__Ref const& r : stale_) add(r);
    for (Pelk_do__Ref const& r : active_) add(r);
    // Models, parts and symbols name what they use; design objects are not listed. Another
    // viewpoint among them is walked through its own lists here (asking it would collect its
    // references, which may name this one, and so on without end).
    while (!work.empty()) {
        Pelk_do__Ref r = work.front();
        work.pop_front();
        if (auto const* v = dynamic_cast<Orvo_design_viewpoint const*>(r.get())) {
            add(v->top_);
            for (Pelk_do__Ref const& s : v->stale_) add(s);
            for (Pelk_do__Ref const& a : v->active_) add(a);
            continue;
        }
        for (long p = 1; p <= r->reference_count(); ++p) add(r->referenced_object(p));
    }
}

long Orvo_design_viewpoint::reference_count() const {
    collect_references();
    return static_cast<long>(refs_cache_.size());
}

Pelk_do__Ref Orvo_design_viewpoint::referenced_object(long position) const {
    if (refs_cache_.empty())
        collect_references();
    if (position < 1 || position > static_cast<long>(refs_cache_.size()))
        return Pelk_do__Ref();
    return refs_cache_[static_cast<std::size_t>(position - 1)];
}
