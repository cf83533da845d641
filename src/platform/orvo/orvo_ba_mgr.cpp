// Back-annotation managers and their scanner.

#include "chd/orvo/orvo_ba_mgr.h"

#include <string_view>
#include <utility>

#include "chd/core/core_fault.h"
#include "chd/orvo/orvo_ba_scnr.h"
#include "chd/orvo/orvo_globals.h"
#include "chd/pelk/pelk_store.h"

namespace {

// Paths are looked up as they stand: no string is built for a lookup.
std::string_view view_of(Core_rstr const& path) {
    // The view borrows the characters of path, so it may be used only while path is alive.
    return std::string_view(path.str(), path.length());
}

Pelk_do* make_ba_mgr(Core_rstr const& path, Pelk_store* store) {
    return new Orvo_ba_mgr(path, store);
}

}  // namespace

// Ties the type name to its parent type and to make_ba_mgr, which makes a manager from just a path
// and a store.
Pelk_type_rep const Orvo_ba_mgr__Pelk_type_rep("orvo_ba_mgr", &Pelk_idable__Pelk_type_rep,
                                               &make_ba_mgr);

Orvo_ba_mgr::Orvo_ba_mgr(Core_rstr const& path) : Pelk_idable(path) {}

Orvo_ba_mgr::Orvo_ba_mgr(Core_rstr const& path, Pelk_store* store) : Pelk_idable(path, store) {}

// Lists without properties do not count: after create_prop_list on a new path and nothing more,
// lists_ has one entry and this still returns true.
bool Orvo_ba_mgr::ba_file_empty() const {
    for (auto const& entry : lists_) {
        if (!entry.second.empty())
            return false;
    }
    return true;
}

long Orvo_ba_mgr::annotation_count() const {
    long n = 0;
    for (auto const& entry : lists_) n += entry.second.count();
    return n;
}

// The pointer leads into lists_ itself. It dies when the path is removed, on clear, and on a
// successful read_content.
Orvo_prop_list* Orvo_ba_mgr::prop_list(Core_rstr const& path) {
    auto it = lists_.find(view_of(path));
    return it == lists_.end() ? nullptr : &it->second;
}

Orvo_prop_list const* Orvo_ba_mgr::prop_list(Core_rstr const& path) const {
    auto it = lists_.find(view_of(path));
    return it == lists_.end() ? nullptr : &it->second;
}

Orvo_prop_list* Orvo_ba_mgr::create_prop_list(Core_rstr const& path) {
    if (path.empty())
        return nullptr;
    auto it = lists_.find(view_of(path));
    if (it != lists_.end())
        return &it->second;
    // Both counters move only when a path is really added. edits_ counts changes of content,
    // shape_ changes of the set of paths.
    ++edits_;
    ++shape_;
    return &lists_.emplace(path.to_string(), Orvo_prop_list()).first->second;
}

// On a new path edits_ rises by two, once in create_prop_list and once here; on a known path it
// rises by one and shape_ stays.
bool Orvo_ba_mgr::set_prop(Core_rstr const& path, Orvo_prop const& prop, bool fixed) {
    if (path.empty() || prop.get_prop_name().null())
        return false;
    Orvo_prop_list* list = create_prop_list(path);
    list->set_orvo_prop(prop);
    if (fixed)
        list->set_fixed(prop.get_prop_name(), true);
    ++edits_;
    return true;
}

Orvo_prop const* Orvo_ba_mgr::find_prop(Core_rstr const& path, Orvo_prop_name const& name) const {
    Orvo_prop_list const* list = prop_list(path);
    return list ? list->find(name) : nullptr;
}

// Taking the last property leaves an empty list under the path, so shape_ does not move. The list
// goes only through one of the removal methods below.
bool Orvo_ba_mgr::remove_prop(Core_rstr const& path, Orvo_prop_name const& name) {
    Orvo_prop_list* list = prop_list(path);
    if (!list || !list->delete_prop(name, nullptr))
        return false;
    ++edits_;
    return true;
}

bool Orvo_ba_mgr::remove_empty_list(Core_rstr const& path) {
    auto it = lists_.find(view_of(path));
    if (it == lists_.end() || !it->second.empty())
        return false;
    lists_.erase(it);
    ++edits_;
    ++shape_;
    return true;
}

bool Orvo_ba_mgr::remove_prop_list(Core_rstr const& path) {
    auto it = lists_.find(view_of(path));
    if (it == lists_.end())
        return false;
    lists_.erase(it);
    // remove_empty_list makes no such call, because it only erases lists that hold no property.
    Orvo::note_design_edit();  // annotations may have gone with the list
    ++edits_;
    ++shape_;
    return true;
}

long Orvo_ba_mgr::remove_empty_lists() {
    long n = 0;
    for (auto it = lists_.begin(); it != lists_.end();) {
        if (!it->second.empty()) {
            ++it;
            continue;
        }
        // erase returns the next entry, so the loop must not step again here; stepping an erased
        // iterator would be invalid.
        it = lists_.erase(it);
        ++n;
    }
    // One sweep counts as one change: dropping three lists raises each counter by 1, dropping none
    // leaves both alone.
    if (n) {
        ++edits_;
        ++shape_;
    }
    return n;
}

void Orvo_ba_mgr::clear() {
    lists_.clear();
    Orvo::note_design_edit();
    ++edits_;
    ++shape_;
}

std::vector<std::string> Orvo_ba_mgr::paths() const {
    std::vector<std::string> out;
    out.reserve(lists_.size());
    for (auto const& entry : lists_) out.push_back(entry.first);
    return out;
}

bool Orvo_ba_mgr::next_path(Core_rstr const& after, bool first, std::string& out) const {
    // upper_bound finds the first path greater than after, whether or not after is still there.
    // With a, b and c, removing b and asking after b still gives c.
    auto it = first ? lists_.begin() : lists_.upper_bound(view_of(after));
    if (it == lists_.end())
        return false;
    out = it->first;
    return true;
}

// Writes the number of lists, then each path followed by its list. read_content expects exactly
// this order.
void Orvo_ba_mgr::write_content(Core_btagstream& out) const {
    out << static_cast<long>(lists_.size());
    for (auto const& entry : lists_) {
        out << Core_rstr(entry.first);
        entry.second.write(out);
    }
}

bool Orvo_ba_mgr::read_content(Core_btagstream& in, Core_status& status) {
    // Everything is read into a local map and swapped in at the end, so bad content leaves the
    // present annotations and counters untouched.
    decltype(lists_) lists;
    long n = -1;
    in >> n;
    bool ok = in.good() && n >= 0;
    for (long i = 0; ok && i < n; ++i) {
        Core_sstr path;
        in >> path;
        Orvo_prop_list list;
        ok = in.good() && !path.is_null() && path.length() > 0;
        if (!ok)
            break;
        Core_status local;
        // emplace reports false for a path that came before, so duplicates make the content bad.
        // Details in local are dropped; the caller gets ORVO_BAD_CONTENT with the manager's path.
        ok = list.read(in, local) && lists.emplace(path.str(), std::move(list)).second;
    }
    if (!ok) {
        status.push(ORVO_BAD_CONTENT, do_pathname());
        return false;
    }
    lists_.swap(lists);
    Orvo::note_design_edit();
    ++edits_;
    ++shape_;
    // What was just read matches the store, so it counts as stored.
    stored_edits_ = edits_;
    return true;
}

void Orvo_ba_mgr::write(Core_status& status) {
    // A separate status keeps an error the caller already holds from being taken for a failure of
    // this write.
    Core_status local;
    Pelk_idable::write(local);
    if (local.holds_error()) {
        status.push(local);
        return;
    }
    stored_edits_ = edits_;
}

void Orvo_ba_mgr::undo_write(Write_mark const& mark) {
    set_version(mark.version);
    stored_edits_ = mark.stored_edits;
}

// ---------------------------------------------------------------------------------------------

Orvo_ba_scnr::Orvo_ba_scnr(Orvo_ba_mgr__Ref const& mgr, Core_status& status, Core_heap* heap)
    : mgr_(mgr), path_(heap) {
    if (Core_fault::fail("orvo.ba_scnr", status)) {
        failed_ = true;
        return;
    }
    if (mgr_.null()) {
        status.push(ORVO_NULL_MODEL, "");
        failed_ = true;
    }
}

// failed_ is kept: a scanner whose construction failed stays at its end after a reset too.
void Orvo_ba_scnr::reset() {
    started_ = false;
    on_ = false;
    path_.reset();
}

bool Orvo_ba_scnr::advance() {
    if (failed_)
        return false;
    if (started_ && !on_)
        return false;  // at the end until reset
    std::string next;
    // The position is a path, not an iterator, so lists may be added or removed between two steps.
    bool found = mgr_->next_path(path_.rstr(), !started_, next);
    started_ = true;
    on_ = found;
    if (!found) {
        path_.reset();
        return false;
    }
    path_.copy(Core_rstr(next));
    return true;
}

Orvo_prop_list* Orvo_ba_scnr::prop_list() const {
    if (!on_)
        return nullptr;
    // Looked up anew on each call, so the result is null if the list was removed since the last
    // advance.
    return mgr_->prop_list(path_.rstr());
}

char const* Orvo_ba_orphan::reason_text() const {
    return reason == REBOUND ? "instance now binds another model" : "path no longer exists";
}
