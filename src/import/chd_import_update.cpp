// Updating a stored design from a re-synthesised netlist: only the models whose content changed
// are written, while tools may hold the viewpoint open.
#include <algorithm>
#include <iterator>
#include <map>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chd/chd_import/chd_yosys_import.h"
#include "chd_import_internal.h"
#include "chd/orvo/orvo_ba_mgr.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/orvo/orvo_model.h"
#include "chd/orvo/orvo_viewpoint.h"
#include "chd/pelk/pelk_codes.h"
#include "chd/pelk/pelk_store.h"

namespace {

// How many earlier versions a model keeps generated names for: an id older than that through
// a generated name of the model fails even where its object stayed.
std::size_t const MAX_KEPT_VERSIONS = 16;

std::string leaf_of(std::string const& path) {
    std::string::size_type const slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name the importer generates (I$<k> for hidden cells, N$<bit> for unnamed bits), as ids
// tell them: one of I, N, P followed by "$".
bool generated(std::string const& name) {
    for (std::size_t i = 1; i < name.size(); ++i) {
        if (name[i] == '$' && (name[i - 1] == 'I' || name[i - 1] == 'N' || name[i - 1] == 'P'))
            return true;
    }
    return false;
}

// What a design object of a schematic under a generated name is: for an instance its kind,
// its model, its properties and the net of each of its pins; for a net its properties and its
// connections (instance and pin). refs: for a net, the generated instances it meets.
struct Generated_object {
    std::string description;
    std::vector<std::string> refs;
};

std::map<std::string, Generated_object> generated_objects(Orvo_schematic const& sch) {
    std::map<std::string, std::vector<std::string>> pins;  // instance -> "pin=net"
    std::map<std::string, Generated_object> out;
    for (Orvo_net__Ref const& n : sch.nets()) {
        std::string const name = n->obj_name().to_string();
        std::vector<std::string> conns;
        Generated_object net;
        for (Orvo_net::Conn const& c : n->conns()) {
            conns.push_back(c.inst + "/" + c.pin);
            if (generated(c.inst)) {
                pins[c.inst].push_back(c.pin + "=" + name);
                net.refs.push_back(c.inst);
            }
        }
        if (!generated(name))
            continue;
        std::sort(conns.begin(), conns.end());
        Core_btagstream d;
        n->prop_list().write(d);
        for (std::string const& c : conns) d << Core_rstr(c);
        net.description = d.take_bytes();
        out[name] = std::move(net);
    }
    for (Orvo_inst__Ref const& i : sch.insts()) {
        std::string const name = i->obj_name().to_string();
        if (!generated(name))
            continue;
        Orvo_inst::Binding const b = i->binding();
        Core_btagstream d;
        d << Core_rstr(i->type()->name()) << (b.model.null() ? Core_rstr("") : b.model->do_pathname())
          << i->int_name();
        i->prop_list().write(d);
        Generated_object inst;
        std::vector<std::string>& mine = pins[name];
        std::sort(mine.begin(), mine.end());
        for (std::string const& c : mine) d << Core_rstr(c);
        inst.description = d.take_bytes();
        out[name] = std::move(inst);
    }
    return out;
}

// The generated names whose object is the same in both versions: the same description, and
// for a net, every generated instance it meets the same by its own description (a net between
// gates that now carry other gates under the same names is not the same net). An instance is
// told by its kind, model, properties (Yosys's src among them) and net names. Sorted.
std::vector<std::string> same_objects(std::map<std::string, Generated_object> const& before,
                                      std::map<std::string, Generated_object> const& after) {
    std::set<std::string> described;
    for (auto const& [name, object] : after) {
        auto it = before.find(name);
        if (it != before.end() && it->second.description == object.description)
            described.insert(name);
    }
    std::vector<std::string> same;
    for (std::string const& name : described) {
        std::vector<std::string> const& refs = after.at(name).refs;
        if (std::all_of(refs.begin(), refs.end(),
                        [&](std::string const& r) { return described.count(r) != 0; }))
            same.push_back(name);
    }
    return same;
}

// The generated names of the new version that keep their object from the old one (stored
// under old_uid), and those the old version kept from earlier ones that still do.
std::vector<Orvo_valid_model::Kept_names> kept_names(Orvo_schematic const& old_model,
                                                     Core_uuid const& old_uid,
                                                     Orvo_schematic const& new_model) {
    Orvo_valid_model::Kept_names same{
        old_uid, same_objects(generated_objects(old_model), generated_objects(new_model))};
    std::vector<Orvo_valid_model::Kept_names> out;
    if (same.names.empty())
        return out;
    out.push_back(same);
    for (Orvo_valid_model::Kept_names const& earlier : old_model.kept_names()) {
        if (out.size() == MAX_KEPT_VERSIONS)
            break;
        Orvo_valid_model::Kept_names still{earlier.from, {}};
        std::set_intersection(earlier.names.begin(), earlier.names.end(), same.names.begin(),
                              same.names.end(), std::back_inserter(still.names));
        if (!still.names.empty())
            out.push_back(std::move(still));
    }
    return out;
}

// Whether a stored content holds the model a new build wrote: the same bytes, or those bytes
// followed by the generated names an earlier update kept (a content is read from its start
// and ends where its counts say, so a prefix that is a whole content is that content).
bool same_model(std::string const& stored, std::string const& built) {
    return stored.size() >= built.size() && stored.compare(0, built.size(), built) == 0;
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
    void keep_names(std::string const& path, Planned& p);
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
    Orvo_built_design built_;         // the netlist's design, in the scratch store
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
    return chd_import_internal::build_desc(desc, scratch_options, built_, summary, status_);
}

// A changed schematic's content with the generated names that kept their object from the
// stored version. A stored version that cannot be opened proves nothing: none are kept.
void Update::keep_names(std::string const& path, Planned& p) {
    Orvo_schematic* built = nullptr;
    for (auto const& [name, model] : built_.models) {
        if (model->do_pathname().to_string() == path)
            built = dynamic_cast<Orvo_schematic*>(model.get());
    }
    if (built == nullptr || p.before.damaged)
        return;
    Core_status ignored;
    auto old_model = Pelk_ref_cast<Orvo_schematic>(session_.open(Core_rstr(path), ignored));
    if (old_model.null())
        return;
    built->set_kept_names(kept_names(*old_model, p.before.uid, *built));
    if (built->kept_names().empty())
        return;
    Core_btagstream out;
    built->write_content(out);
    if (!out.failed())
        p.entry.content = out.take_bytes();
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
            same_model(p.before.content, p.entry.content))
            continue;  // the same model: left as it is
        if (p.existed) {
            // Another content under the same name: another identity, so that what named an
            // object of the old version by a generated name no longer finds it, unless the
            // new version records that the name kept its object.
            p.entry.uid = Core_uuid(true);
            keep_names(path, p);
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
    bool ok = false;
    try {
        ok = write_planned();
    } catch (std::bad_alloc const&) {
        ok = false;  // what was written goes back below
    }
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
    bool ok = false;
    try {
        Update update(target, options, result, status);
        ok = update.run(desc, summary);
    } catch (std::bad_alloc const&) {
        // Nothing is written before every comparison is made; the writes catch their own.
        status.push(CHD_IMPORT_BAD_NETLIST, "the document", "there is not enough memory for it");
    }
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
