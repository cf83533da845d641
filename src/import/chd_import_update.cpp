// Updating a stored design from a re-synthesised netlist: only the models whose content changed
// are written, while tools may hold the viewpoint open.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chd/chd_import/chd_yosys_import.h"
#include "chd_import_internal.h"
#include "chd/orvo/orvo_ba_mgr.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/orvo/orvo_viewpoint.h"
#include "chd/pelk/pelk_codes.h"
#include "chd/pelk/pelk_store.h"

namespace {

std::string leaf_of(std::string const& path) {
    std::string::size_type const slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One path the update writes: its new entry (none for a removal) and, to put it back should
// the batch fail on a backend without transactions, what was stored before.
struct Planned {
    std::string path;
    bool remove = false;
    bool by_object = false;  // the manager and the viewpoint: written as objects
    Pelk_entry entry;
    bool existed = false;
    Pelk_entry before;
};

class Update {
  public:
    Update(Pelk_store& target, Chd_import_options const& options, Chd_import_update& result,
           Core_status& status)
        : session_(target.shared_backend(), "chd-import --update"),
          backend_(session_.backend()),
          options_(options),
          builder_(builder_options(options)),
          result_(result),
          status_(status) {}

    bool run(Orvo_design_desc& desc, Chd_import_summary& summary);

  private:
    static Orvo_builder_options builder_options(Chd_import_options const& options) {
        Orvo_builder_options bo;
        bo.library = options.library;
        return bo;
    }
    bool stored(std::string const& path, Pelk_entry& entry);
    bool build_scratch(Orvo_design_desc& desc, Chd_import_summary& summary, Pelk_store& scratch);
    bool compare(Pelk_backend& built);
    bool plan_manager(Orvo_text_ba_mgr const& mgr);
    bool lock_all();
    bool write_all();
    bool write_planned();
    void put_back();
    bool failed(uint32_t code, std::string const& a, std::string const& b = std::string());

    Pelk_store session_;  // the update's own: its locks and the objects it opens are its alone
    Pelk_backend& backend_;
    Chd_import_options const& options_;
    Orvo_builder builder_;
    Chd_import_update& result_;
    Core_status& status_;
    std::string vpt_path_;
    std::vector<Planned> planned_;
    Orvo_design_viewpoint__Ref vpt_;  // opened only to attach a manager
    Orvo_ba_mgr__Ref mgr_;
};

bool Update::failed(uint32_t code, std::string const& a, std::string const& b) {
    if (b.empty())
        status_.push(code, a);
    else
        status_.push(code, a, b);
    return false;
}

// The entry at path; false when absent, or with the backend's reason pushed when it failed.
bool Update::stored(std::string const& path, Pelk_entry& entry) {
    if (backend_.get(path, entry))
        return true;
    Core_status local;
    if (backend_.take_failure(local))
        status_.push(local);
    return false;
}

// The netlist's design, written into a store of its own: its entries are what the target
// would hold after a full import.
bool Update::build_scratch(Orvo_design_desc& desc, Chd_import_summary& summary,
                           Pelk_store& scratch) {
    Chd_import_options scratch_options = options_;
    scratch_options.store = &scratch;
    scratch_options.write = true;
    Orvo_built_design built;
    return chd_import_internal::build_desc(desc, scratch_options, built, summary, status_);
}

// Every model of built against the target's: new, changed, or gone.
bool Update::compare(Pelk_backend& built) {
    std::string const models = options_.library + "/models/";
    std::set<std::string> in_netlist;
    for (std::string const& path : built.paths()) {
        if (path.rfind(models, 0) != 0)
            continue;
        in_netlist.insert(path);
        Planned p;
        p.path = path;
        built.get(path, p.entry);
        p.existed = stored(path, p.before);
        if (status_.holds_error())
            return false;
        if (p.existed && !p.before.damaged && p.before.type_name == p.entry.type_name &&
            p.before.content == p.entry.content)
            continue;  // the same model: left as it is
        if (p.existed) {
            // Another content under the same name: another identity, so that what named an
            // object of the old version by a generated name no longer finds it.
            p.entry.uid = Core_uuid(true);
            result_.changed.push_back(leaf_of(path));
        } else {
            result_.added.push_back(leaf_of(path));
        }
        p.entry.version = Core_uuid(true);
        planned_.push_back(std::move(p));
    }
    std::vector<std::string> const held = backend_.paths();
    Core_status local;
    if (backend_.take_failure(local)) {
        status_.push(local);
        return false;
    }
    for (std::string const& path : held) {
        if (path.rfind(models, 0) != 0 || in_netlist.count(path))
            continue;
        Planned p;
        p.path = path;
        p.remove = true;
        p.existed = stored(path, p.before);
        if (status_.holds_error())
            return false;
        result_.removed.push_back(leaf_of(path));
        planned_.push_back(std::move(p));
    }
    for (auto* names : {&result_.changed, &result_.added, &result_.removed})
        std::sort(names->begin(), names->end());
    return true;
}

// The manager to make and attach to the stored viewpoint, which must not have one of its name.
bool Update::plan_manager(Orvo_text_ba_mgr const& mgr) {
    std::string const path = builder_.ba_path(mgr);
    vpt_ = Pelk_ref_cast<Orvo_design_viewpoint>(session_.open(Core_rstr(vpt_path_), status_));
    if (vpt_.null()) {
        if (!status_.holds_error())
            status_.push(PELK_TYPE_MISMATCH, vpt_path_, "not a viewpoint");
        return false;
    }
    for (long i = 0; i < vpt_->ba_mgr_count(); ++i) {
        Orvo_ba_mgr__Ref m = vpt_->ba_mgr(i);
        if (!m.null() && (m->name().to_string() == mgr.name || m->do_pathname().to_string() == path))
            return failed(CHD_IMPORT_BA_TAKEN, mgr.name, vpt_path_);
    }
    Pelk_entry ignored;
    if (stored(path, ignored))
        return failed(CHD_IMPORT_BA_TAKEN, mgr.name, vpt_path_);
    if (status_.holds_error())
        return false;
    mgr_ = Orvo_ba_mgr__Ref(new Orvo_ba_mgr(Core_rstr(path), &session_));
    vpt_->add_ba(mgr_, status_, -1, Orvo_design_viewpoint::BA_WRITE);
    if (status_.holds_error())
        return false;
    for (std::string const& p : {path, vpt_path_}) {
        Planned object;
        object.path = p;
        object.by_object = true;
        object.existed = stored(p, object.before);
        planned_.push_back(std::move(object));
    }
    return !status_.holds_error();
}

// Every path to be written, locked for this session before anything is written: a lock of
// another holder refuses the whole update.
bool Update::lock_all() {
    for (Planned const& p : planned_) {
        std::string const& path = p.path;
        Core_status local;
        if (!session_.lock_path(Core_rstr(path), local).null())
            continue;
        status_.push(local);
        if (local.code() == PELK_LOCKED)
            return failed(CHD_IMPORT_UPDATE_LOCKED, path, backend_.lock_owner_name(path));
        return failed(CHD_IMPORT_UPDATE_FAILED, vpt_path_);
    }
    return true;
}

bool Update::write_planned() {
    for (Planned const& p : planned_) {
        if (p.by_object)
            continue;
        if (p.remove) {
            if (!backend_.remove(p.path) && backend_.take_failure(status_))
                return false;
            continue;
        }
        std::string holder;
        if (!backend_.put_unless_locked(p.path, p.entry, session_.session_id(), holder)) {
            if (!backend_.take_failure(status_))
                status_.push(PELK_LOCKED, p.path, holder);
            return false;
        }
    }
    if (mgr_.null())
        return true;
    mgr_->write(status_);
    if (!status_.holds_error())
        vpt_->write(status_);
    return !status_.holds_error();
}

// What a failed batch of a backend without transactions left written goes back.
void Update::put_back() {
    for (auto it = planned_.rbegin(); it != planned_.rend(); ++it) {
        if (it->existed)
            backend_.put(it->path, it->before);
        else
            backend_.remove(it->path);
    }
}

bool Update::write_all() {
    Core_status batch;
    if (!backend_.begin_batch(batch)) {
        status_.push(batch);
        return failed(CHD_IMPORT_UPDATE_FAILED, vpt_path_);
    }
    bool const ok = write_planned();
    if (!backend_.end_batch(ok, batch))
        status_.push(batch);
    if (ok && !batch.holds_error())
        return true;
    put_back();
    return failed(CHD_IMPORT_UPDATE_FAILED, vpt_path_);
}

bool Update::run(Orvo_design_desc& desc, Chd_import_summary& summary) {
    vpt_path_ = builder_.viewpoint_path(summary.top);
    Pelk_entry vpt_entry;
    if (!stored(vpt_path_, vpt_entry))
        return status_.holds_error() ? false : failed(CHD_IMPORT_NO_DESIGN, vpt_path_);
    std::vector<Orvo_text_ba_mgr> mgrs = std::move(desc.ba_mgrs);
    desc.ba_mgrs.clear();
    Pelk_store scratch(nullptr, "chd-import");
    if (!build_scratch(desc, summary, scratch) || !compare(scratch.backend()))
        return false;
    if (!mgrs.empty() && !plan_manager(mgrs.front()))
        return false;
    result_.ba_added = !mgr_.null();
    if (!result_.wrote())
        return true;  // nothing differs: nothing is written, nothing locked
    return lock_all() && write_all();
}

bool update_desc(Orvo_design_desc& desc, Chd_import_options const& options,
                 Chd_import_update& result, Chd_import_summary& summary, Core_status& status) {
    Pelk_store& target = options.store ? *options.store : *Pelk_store::current();
    Update update(target, options, result, status);
    bool const ok = update.run(desc, summary);
    desc = Orvo_design_desc();
    if (!ok) {
        result = Chd_import_update();
        summary = Chd_import_summary();
    }
    return ok;
}

}  // namespace

bool Chd_yosys_import::update_text(std::string const& json_text, Chd_import_options const& options,
                                   Chd_import_update& result, Chd_import_summary& summary,
                                   Core_status& status) {
    result = Chd_import_update();
    Orvo_design_desc desc;
    if (!convert(json_text, options, desc, summary, status))
        return false;
    return update_desc(desc, options, result, summary, status);
}

bool Chd_yosys_import::update_file(std::string const& path, Chd_import_options const& options,
                                   Chd_import_update& result, Chd_import_summary& summary,
                                   Core_status& status) {
    result = Chd_import_update();
    Orvo_design_desc desc;
    if (!chd_import_internal::convert_file(path, options, desc, summary, status))
        return false;
    return update_desc(desc, options, result, summary, status);
}
